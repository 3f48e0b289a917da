/*
 * Checks the command table, the dispatcher that works from it and the parts of the application
 * object they use. A typical test registers small closures under names from the table, sends JSON
 * payloads through a Harness and compares the recorded reply, a success flag and JSON text, with
 * the exact text expected. Registration is checked against the table, so a closure's parameters
 * must fit the command whose name it borrows. Other tests use the global registry, which holds the
 * build's own commands. The rest cover pages that go away, state looked up by type, and the order
 * of exit sequence and restart.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "shell/command_order.h"
#include "support/shell_test_support.h"
#include "support/wait_until.h"
#include "store/db.h"

namespace tq {
namespace {

using testing::Harness;
using testing::json_string;

// The totals are written out, so adding or removing a command, or changing its mode, means
// changing them here too: 89 + 108 = 197.
TEST(CommandTable, Holds197UniqueNamesWith89SyncAnd108Async) {
  auto table = dispatcher::command_table();
  std::set<std::string_view> names;
  int sync = 0, async = 0;
  for (const auto& c : table) {
    // The set drops repeated names, so it matches the table's size only if every name is unique.
    names.insert(c.name);
    (c.mode == dispatcher::Mode::sync ? sync : async)++;
  }
  EXPECT_EQ(table.size(), 197u);
  EXPECT_EQ(names.size(), 197u);
  EXPECT_EQ(sync, 89);
  EXPECT_EQ(async, 108);
}

// A command that tells its thing apart by an argument names one of its own arguments, so that two
// slots (two sessions, two runs) never share a turn nor one slot's commands lose their order; only
// synchronous commands have an order.
TEST(CommandTable, EachCommandNamesItsThingByOneOfItsArguments) {
  for (const auto& c : dispatcher::command_table()) {
    SCOPED_TRACE(c.name);
    if (c.mode == dispatcher::Mode::async) {
      EXPECT_TRUE(c.order.thing.empty());
      continue;
    }
    // Without an argument to tell things apart there is no parameter to look for, whether or not
    // the command names a thing.
    if (c.order.by.empty()) continue;
    EXPECT_FALSE(c.order.thing.empty());
    bool named = false;
    // The parameter must be a required one: an optional one could be left out, and the call would
    // then not say which thing it is about.
    for (const auto& p : c.params) named = named || (p.key == c.order.by && p.kind == dispatcher::ParamKind::required);
    EXPECT_TRUE(named) << c.order.by;
  }
  // Works out the thing of a call that is never dispatched, so only the name and the payload are
  // filled in.
  const auto slot_of = [](const char* name, json::Value payload) {
    shell::Call call;
    call.name = name;
    call.payload = std::move(payload);
    return dispatcher::detail::order_thing(*dispatcher::find_command(name), call);
  };
  // The thing is a word plus the argument's value. Warming and cooling slot 2 give the same text
  // and so keep their order, while slot 3 gives another.
  EXPECT_EQ(slot_of("warm_slot", {{"slotId", 2}}), "slot 2");
  EXPECT_EQ(slot_of("cool_slot", {{"slotId", 2}}), "slot 2");
  EXPECT_NE(slot_of("cool_slot", {{"slotId", 3}}), "slot 2");
  // A command without a thing gives the empty string.
  EXPECT_EQ(slot_of("get_residency", json::Value::object()), "");
  // Both commands share one thing although their `key` arguments differ, "a" and "k", so the
  // argument plays no part here.
  EXPECT_EQ(slot_of("set_setting", {{"key", "a"}, {"value", "b"}}), slot_of("anthropic_key_set", {{"key", "k"}}));
}

// Every name the window may call reaches its subsystem's function: a listed command nobody
// registered would answer "not available in this build".
TEST(CommandTable, EveryCommandIsRegistered) {
  // Comparing with an empty list, rather than testing for emptiness, prints the messages when a
  // registration was refused.
  EXPECT_EQ(dispatcher::global().errors(), std::vector<std::string>{});
  for (const auto& command : dispatcher::command_table()) {
    EXPECT_TRUE(dispatcher::global().has(command.name)) << command.name;
  }
}

TEST(CommandTable, MatchesNamesExactly) {
  struct Case {
    std::string name;
    bool known;
  };
  // Near misses of two real names: other case, a space at either end, one letter short, one letter
  // long, and no name at all.
  const Case cases[] = {
      {"connect", true},
      {"compare_local_classification_with_frontier", true},
      {"Connect", false},
      {"connect ", false},
      {" connect", false},
      {"connec", false},
      {"connects", false},
      {"compare_local_classification_with_frontie", false},
      {"compare_local_classification_with_frontierx", false},
      {"GET_SETTING", false},
      {"", false},
  };
  // With nothing registered, known names fail as well, but with another message, and the message
  // shows whether the table knew the name.
  dispatcher::Registry empty;
  Harness h(&empty);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatcher::find_command(c.name) != nullptr, c.known);
    auto [ok, json] = h.reply(h.call(c.name, json::Value::object()));
    EXPECT_FALSE(ok);
    EXPECT_EQ(json, json_string(c.known ? fmt::format("command {} is not available in this build", c.name)
                                   : fmt::format("Command {} not found", c.name)));
  }
}

TEST(CommandTable, ChatStreamAndTrainingEnvironmentKeepTheirParameterOrder) {
  // Writes a parameter list as text: a plain key is required, "?" marks an optional one and "@" a
  // channel.
  auto keys = [](std::string_view name) {
    std::vector<std::string> out;
    for (auto p : dispatcher::find_command(name)->params) {
      out.push_back(std::string(p.key) + (p.kind == dispatcher::ParamKind::optional  ? "?"
                                          : p.kind == dispatcher::ParamKind::channel ? "@"
                                                                                      : ""));
    }
    return out;
  };
  // The order matters because a closure's parameters are matched to the table by position, not by
  // name.
  EXPECT_EQ(keys("chat_stream"),
            (std::vector<std::string>{"messages", "route", "slotId?", "sessionId?", "onEvent@"}));
  EXPECT_EQ(keys("captures_list"),
            (std::vector<std::string>{"projectId", "workloadId?", "cursor?", "limit?"}));
  EXPECT_TRUE(keys("supervision_tiebreaker_status").empty());
}

TEST(Dispatcher, ReportsArgumentErrorsBeforeTheCommandRuns) {
  dispatcher::Registry registry;
  int runs = 0;
  // The closure counts its runs, so the test can tell a call refused for its arguments from one
  // whose command ran and then failed.
  ASSERT_TRUE(registry.command("set_slot_thinking", [&](std::uint32_t slot, bool thinking) {
    ++runs;
    return fmt::format("{}:{}", slot, thinking);
  }));
  Harness h(&registry);
  const std::string prefix = "invalid args `slotId` for command `set_slot_thinking`: ";
  struct Case {
    std::string payload;
    std::string error;  // empty: success
  };
  // The first case shows that unknown keys such as `extra` are ignored. 4294967296 is one more
  // than the largest 32-bit unsigned value, so it is refused instead of wrapping round to 0.
  const Case cases[] = {
      {R"({"slotId":7,"thinking":true,"extra":[1,2]})", ""},
      {R"({"thinking":true})", prefix + "command set_slot_thinking missing required key slotId"},
      {R"({"slotId":"a","thinking":true})", prefix + "invalid type: string \"a\", expected u32"},
      {R"({"slotId":-1,"thinking":true})", prefix + "invalid value: integer `-1`, expected u32"},
      {R"({"slotId":4294967296,"thinking":true})",
       prefix + "invalid value: integer `4294967296`, expected u32"},
      {R"({"slotId":1.5,"thinking":true})", prefix + "invalid type: floating point `1.5`, expected u32"},
      {R"({"slotId":null,"thinking":true})", prefix + "invalid type: null, expected u32"},
      {R"({"slotId":1,"thinking":"yes"})",
       "invalid args `thinking` for command `set_slot_thinking`: invalid type: string \"yes\", expected a boolean"},
      {R"({"slotId":1,"thinking":{}})",
       "invalid args `thinking` for command `set_slot_thinking`: invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    int before = runs;
    auto [ok, json] = h.reply(h.call("set_slot_thinking", *json::parse(c.payload)));
    if (c.error.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(json, "\"7:true\"");
      EXPECT_EQ(runs, before + 1);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(json, json_string(c.error));
      // The count must not have moved: arguments are checked before the closure is entered.
      EXPECT_EQ(runs, before);
    }
  }
  // A string given as the payload goes out as raw bytes, which have no keys to look up, so the
  // first parameter is the one reported.
  auto [ok, json] = h.reply(h.call("set_slot_thinking", std::string("\x01\x02")));
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, json_string(prefix + "command set_slot_thinking expected a value for key slotId but "
                                  "the IPC call used a bytes payload"));
}

TEST(Dispatcher, OptionalArgumentSentAsNullIsAbsent) {
  dispatcher::Registry registry;
  // The closure echoes what it was given, writing null for an absent value, so the reply shows how
  // each argument arrived.
  ASSERT_TRUE(registry.command("chat_sessions_list", [](std::optional<std::uint32_t> limit,
                                                        std::optional<bool> archived) {
    json::Value v;
    v["limit"] = limit ? json::Value(*limit) : json::Value(nullptr);
    v["archived"] = archived ? json::Value(*archived) : json::Value(nullptr);
    return v;
  }));
  Harness h(&registry);
  struct Case {
    std::string payload, want;
  };
  // A missing key, a null value and a payload that is null as a whole all arrive as absent, while
  // false arrives as a value. Keys come out in alphabetical order, not in the order they were set.
  const Case cases[] = {
      {R"({})", R"({"archived":null,"limit":null})"},
      {R"({"limit":null,"archived":null})", R"({"archived":null,"limit":null})"},
      {R"({"limit":5,"archived":false})", R"({"archived":false,"limit":5})"},
      {R"(null)", R"({"archived":null,"limit":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto [ok, json] = h.reply(h.call("chat_sessions_list", *json::parse(c.payload)));
    EXPECT_TRUE(ok);
    EXPECT_EQ(json, c.want);
  }
  // Optional covers only absence: a value of the wrong type is still an error and does not count
  // as absent.
  auto [ok, json] = h.reply(h.call("chat_sessions_list", *json::parse(R"({"limit":"5"})")));
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, json_string("invalid args `limit` for command `chat_sessions_list`: invalid type: "
                         "string \"5\", expected u32"));
}

TEST(Dispatcher, RepliesWithResultsAndErrorsUnchanged) {
  dispatcher::Registry registry;
  // A Status carries no value, so its success is answered with null and its failure with the
  // message alone.
  ASSERT_TRUE(registry.command("remove_slot", [](std::uint32_t slot) -> Status {
    if (slot == 0) return fail("slot 0 not found");
    return {};
  }));
  ASSERT_TRUE(registry.command("add_slot", []() -> Result<std::uint32_t> { return 3u; }));
  ASSERT_TRUE(registry.command("list_models", []() -> std::vector<std::string> { return {"a", "b"}; }));
  // An exception does not escape the dispatcher; it becomes an error reply with "internal error: "
  // before its text.
  ASSERT_TRUE(registry.command("aa_attribution", []() -> std::string { throw std::runtime_error("boom"); }));
  Harness h(&registry);
  struct Case {
    std::string name, payload;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"remove_slot", R"({"slotId":0})", false, json_string("slot 0 not found")},
      {"remove_slot", R"({"slotId":1})", true, "null"},
      {"add_slot", "{}", true, "3"},
      {"list_models", "{}", true, R"(["a","b"])"},
      {"aa_attribution", "{}", false, json_string("internal error: boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.payload);
    auto [ok, json] = h.reply(h.call(c.name, *json::parse(c.payload)));
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(json, c.json);
  }
  EXPECT_EQ(h.page->replies().size(), std::size(cases)) << "exactly one reply per call";
}

TEST(Dispatcher, ChannelRecordsArriveInOrderAndMalformedIdsFail) {
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.command("compile_dropped_workload", [](std::string path, shell::Channel ch) {
    // The arguments after the channel are phase, current, total and message, as the record checked
    // below shows.
    for (int i = 0; i < 50; ++i) shell::send_event(ch, "scan", i, 50, path);
    return json::Value("done");
  }));
  Harness h(&registry);
  // A channel travels as an object holding its number; the 9 given here comes back as the
  // channel_id of every record.
  auto id = h.call("compile_dropped_workload",
                   *json::parse(R"({"path":"/tmp/w.csv","onEvent":{"__tq_channel":9}})"));
  auto [ok, json] = h.reply(id);
  EXPECT_TRUE(ok);
  EXPECT_EQ(json, "\"done\"");
  auto records = h.page->channel_records();
  ASSERT_EQ(records.size(), 50u);
  // The index counts a channel's records from 0 without gaps, so a lost, doubled or reordered
  // record shows up here.
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].channel_id, 9u);
    EXPECT_EQ(records[i].index, i);
  }
  EXPECT_EQ(records[3].json,
            R"({"current":3,"message":"/tmp/w.csv","phase":"scan","total":50,"type":"phase"})");

  // No channel at all, a plain number in place of the object, and an id that is not a number.
  for (const char* bad : {R"({"path":"p"})", R"({"path":"p","onEvent":5})",
                          R"({"path":"p","onEvent":{"__tq_channel":"x"}})"}) {
    SCOPED_TRACE(bad);
    auto [bad_ok, bad_json] = h.reply(h.call("compile_dropped_workload", *json::parse(bad)));
    EXPECT_FALSE(bad_ok);
    // The error is itself a JSON string, so it is parsed before its start is compared. The rest of
    // the message is left open.
    EXPECT_TRUE(json::parse(bad_json)->get<std::string>().starts_with(
        "invalid args `onEvent` for command `compile_dropped_workload`: "))
        << bad_json;
  }
}

TEST(Dispatcher, TwoCallsOfOneAsyncCommandRunTogether) {
  dispatcher::Registry registry;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  // Waiting on the condition variable gives up the mutex, which lets the second call in to raise
  // the count to 2 and wake the first.
  ASSERT_TRUE(registry.command("predict_local_classification", [&](std::string path, std::string text) {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    // Each call waits for the other: only concurrent calls both get here.
    bool both = cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; });
    // Run in turn, the first call would wait out its 30 seconds and answer "alone", which fails
    // the comparison below.
    return json::Value(both ? path + ":" + text : std::string("alone"));
  }));
  Harness h(&registry);
  auto a = h.call("predict_local_classification", *json::parse(R"({"runManifestPath":"a","text":"x"})"));
  auto b = h.call("predict_local_classification", *json::parse(R"({"runManifestPath":"b","text":"y"})"));
  EXPECT_EQ(h.reply(a), std::make_pair(true, std::string("\"a:x\"")));
  EXPECT_EQ(h.reply(b), std::make_pair(true, std::string("\"b:y\"")));
}

TEST(Dispatcher, AsyncCommandErrorsAreTheTaskReply) {
  dispatcher::Registry registry;
  // A returned error and a thrown exception take different ways out of the command, yet both must
  // end as its failure reply.
  ASSERT_TRUE(registry.command("open_trace", [](std::string id) -> Result<json::Value> {
    if (id == "throw") throw std::logic_error("bad state");
    return fail("trace " + id + " not found");
  }));
  Harness h(&registry);
  EXPECT_EQ(h.reply(h.call("open_trace", *json::parse(R"({"id":"t1"})"))),
            std::make_pair(false, json_string("trace t1 not found")));
  EXPECT_EQ(h.reply(h.call("open_trace", *json::parse(R"({"id":"throw"})"))),
            std::make_pair(false, json_string("internal error: bad state")));
  // A missing argument is reported in the same form as for synchronous commands, and the closure
  // does not run.
  EXPECT_EQ(h.reply(h.call("open_trace", *json::parse(R"({})"))),
            std::make_pair(false, json_string("invalid args `id` for command `open_trace`: command "
                                         "open_trace missing required key id")));
}

// A call's caller is the page that sent it: when that page goes (another loads in its place),
// every call it sent that still runs is told its caller left, and nothing it answers reaches the
// page now shown, which numbers its calls and channels from the start again. The new page's calls
// run on.
TEST(Dispatcher, ACallIsToldItsCallerLeftWhenItsPageGoes) {
  using namespace std::chrono_literals;
  dispatcher::Registry registry;
  std::atomic<int> left{0};
  // The token comes from the dispatcher, not from the payload, which carries only `path` and
  // `onEvent`.
  ASSERT_TRUE(registry.command("compile_dropped_workload",
                               [&](tasks::CancelToken leave, std::string path, shell::Channel ch) {
                                 // This first record tells the test that the command is running
                                 // before the page is taken away.
                                 shell::send_event(ch, "scan", 0, 1, path);
                                 // True as soon as the caller has left, false if 30 seconds pass
                                 // without that.
                                 if (path == "waits" && leave.wait_for(30s)) {
                                   ++left;
                                   // Sent when the page has already gone, so this record must not
                                   // turn up among those checked at the end.
                                   shell::send_event(ch, "scan", 1, 1, "left");
                                   return json::Value("left");
                                 }
                                 return json::Value(leave.cancelled() ? "left" : "here");
                               }));
  Harness h(&registry);
  // Doubled braces are fmt's way to write single ones: "now" gives
  // {"path":"now","onEvent":{"__tq_channel":1}}.
  const auto args = [](const char* path) {
    return *json::parse(fmt::format(R"({{"path":"{}","onEvent":{{"__tq_channel":1}}}})", path));
  };
  const auto first = h.call("compile_dropped_workload", args("waits"));
  // The page may go only once the command has started; otherwise the test would not show that a
  // running call is told.
  ASSERT_TRUE(testing::wait_until([&] { return h.page->channel_records().size() == 1; }, 10s));
  h.page->gone();
  ASSERT_TRUE(testing::wait_until([&] { return left == 1; }, 10s)) << "the call outlived its page";

  // The next call reuses the first one's id, and its channel is 1 again, so anything late from the
  // old call would pass for an answer to the new one.
  h.next_id = first;
  EXPECT_EQ(h.reply(h.call("compile_dropped_workload", args("now"))), std::make_pair(true, std::string("\"here\"")));
  // Gives a late reply or record from the old call time to arrive before they are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.page->replies().size(), 1u) << "the old page's answer reached the new one";
  const auto records = h.page->channel_records();
  // One record was sent by the old call before its page went, the other by the new call; the
  // "left" record is missing.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].json.find("\"now\""), std::string::npos) << records[1].json;
}

TEST(Dispatcher, SharedStateComesFromTheApplication) {
  struct Counter {
    int value = 41;
  };
  dispatcher::Registry registry;
  // State can be taken by reference or as a shared_ptr. Both are found by type and, like the App,
  // are not payload arguments.
  ASSERT_TRUE(registry.command("get_residency", [](Counter& c) { return ++c.value; }));
  ASSERT_TRUE(registry.command("add_slot", [](std::shared_ptr<Counter> c) { return c->value; }));
  Harness h(&registry);
  // Nothing is registered yet, so the call is answered with an error and the closure never gets a
  // Counter.
  EXPECT_FALSE(h.reply(h.call("get_residency", json::Value::object())).first);
  ASSERT_TRUE(h.app->manage(std::make_shared<Counter>()));
  // The refused second Counter does not replace the first.
  EXPECT_FALSE(h.app->manage(std::make_shared<Counter>())) << "a type registers once";
  // The Counter starts at 41 and is raised once, giving 42. The next command reads 42 as well, so
  // both see the same object.
  EXPECT_EQ(h.reply(h.call("get_residency", json::Value::object())), std::make_pair(true, std::string("42")));
  EXPECT_EQ(h.reply(h.call("add_slot", json::Value::object())), std::make_pair(true, std::string("42")));
}

// Each N makes a distinct type, and its value repeats N, so a lookup that returned another type's
// object would be noticed.
template <int N>
struct Registered {
  int value = N;
};

// Lookups run on every server thread while start-up may still register: each type is found,
// as the object registered, from the moment it is registered on, past the first 64 types too.
TEST(Shell, RegisteredStateIsFoundFromEveryThreadWhileMoreIsRegistered) {
  constexpr int kTypes = 80;
  // No registry is needed, as this test looks up state and calls no command.
  Harness h(nullptr);
  const shell::App& app = *h.app;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  auto look = [&]<int... N>(std::integer_sequence<int, N...>) {
    // Once found, a type stays found: `seen` only grows.
    std::array<bool, kTypes> seen{};
    // Each pass looks up all 80 types in turn. `seen` belongs to one reader, so it needs no lock.
    while (!done.load()) {
      (
          [&] {
            // The borrowed lookup has to come first. Null and then found is allowed, as a
            // registration may fall in between; found and then null, or a different object, is
            // wrong.
            const auto* borrowed = app.state<Registered<N>>();
            const auto shared = app.try_state<Registered<N>>();
            // Looked up one after the other: a type may be registered in between, never lost.
            const bool agree = !borrowed || (borrowed == shared.get() && borrowed->value == N);
            // Counts two faults: lookups that disagree, and a type that this reader found on an
            // earlier pass and now finds no more.
            if (!agree || (seen[N] && !borrowed)) ++wrong;
            seen[N] = seen[N] || borrowed;
          }(),
          ...);
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) readers.emplace_back([&] { look(std::make_integer_sequence<int, kTypes>()); });
  // A braced list is evaluated from left to right, so the types are registered in the order 0 to
  // 79 while the readers run.
  const auto added = [&]<int... N>(std::integer_sequence<int, N...>) {
    return std::vector<bool>{h.app->manage(std::make_shared<Registered<N>>())...};
  }(std::make_integer_sequence<int, kTypes>());
  // Set only after the last registration, so the readers can overlap with all of them; the joins
  // then make the total final.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(added, std::vector<bool>(kTypes, true));
  // A type that is not found gives -1, so a failure shows which one is missing from the expected 0
  // to 79.
  const auto found = [&]<int... N>(std::integer_sequence<int, N...>) {
    return std::vector<int>{(app.state<Registered<N>>() ? app.state<Registered<N>>()->value : -1)...};
  }(std::make_integer_sequence<int, kTypes>());
  std::vector<int> expected(kTypes);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(found, expected);
  // Registered<80> was never registered, so both kinds of lookup must answer null, even though the
  // types before it are found.
  EXPECT_EQ(app.state<Registered<kTypes>>(), nullptr);
  EXPECT_EQ(app.try_state<Registered<kTypes>>(), nullptr);
  EXPECT_FALSE(h.app->manage(std::make_shared<Registered<kTypes - 1>>())) << "a type registers once";
  // The refused second Registered<79> leaves no trace in the order, which stays at 80 entries.
  EXPECT_EQ(app.state_order().size(), static_cast<std::size_t>(kTypes));
}

TEST(Dispatcher, RefusesRegistrationsThatDisagreeWithTheTable) {
  dispatcher::Registry registry;
  // A refused registration returns false and adds one entry to errors(), which is how the total of
  // five comes about at the end.
  EXPECT_FALSE(registry.command("no_such_command", [] { return 1; }));
  EXPECT_FALSE(registry.command("warm_slot", [] { return 1; })) << "missing slotId";
  EXPECT_FALSE(registry.command("warm_slot", [](std::optional<std::uint32_t>) { return 1; }))
      << "slotId is required";
  EXPECT_FALSE(registry.command("compile_dropped_workload", [](std::string, std::string) { return 1; }))
      << "onEvent is a channel";
  // The App parameter is not compared with the table, so only slotId counts. This succeeds after
  // two refusals under the same name: a refused closure does not take the name.
  EXPECT_TRUE(registry.command("warm_slot", [](shell::App&, std::uint32_t) { return 1; }));
  EXPECT_FALSE(registry.command("warm_slot", [](std::uint32_t) { return 1; })) << "registered twice";
  EXPECT_EQ(registry.errors().size(), 5u);
}

TEST(Dispatcher, BuildRegistersItsCommandsWithoutErrors) {
  EXPECT_TRUE(dispatcher::global().errors().empty());
  for (const char* name : {"restart_app", "get_setting", "training_thread_save", "chat_session_save",
                           "chat_sessions_archive_all", "chat_attachments_store"}) {
    EXPECT_TRUE(dispatcher::global().has(name)) << name;
  }
}

TEST(Dispatcher, StoreCommandsRunAgainstTheRegisteredDb) {
  // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/tq-dispatch-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  shell::AppOptions options;
  // Sends calls to the global registry instead of one made for the test, so the build's own store
  // commands answer.
  options.commands = [](shell::Call&& call) { return dispatcher::dispatch(std::move(call)); };
  Harness h(nullptr, std::move(options));
  // The database must be registered before the first call, since the commands find it in the
  // application's state.
  ASSERT_TRUE(h.app->manage(*Db::open(dir)));
  struct Case {
    std::string name, payload;
    bool ok;
    std::string json;
  };
  // The cases share one database and run in this order: the second reads what the first stored. A
  // key that was never set is a success with null, not an error. The only session save is refused,
  // so archiving finds 0 sessions.
  const Case cases[] = {
      {"set_setting", R"({"key":"theme","value":"dark"})", true, "null"},
      {"get_setting", R"({"key":"theme"})", true, "\"dark\""},
      {"get_setting", R"({"key":"missing"})", true, "null"},
      {"chat_session_save", R"({"sessionId":"s1","messages":{}})", false,
       json_string("chat transcript must be an array")},
      {"chat_sessions_archive_all", "{}", true, "0"},
      {"set_setting", R"({"key":"theme"})", false,
       json_string("invalid args `value` for command `set_setting`: command set_setting missing required key value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.payload);
    EXPECT_EQ(h.reply(h.call(c.name, *json::parse(c.payload))), std::make_pair(c.ok, c.json));
  }
  std::filesystem::remove_all(dir);
}

TEST(Shell, OwnCommandsAnswerOnlyWindowMainShowingOurPages) {
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.command("aa_attribution", [] { return std::string("data"); }));
  Harness h(&registry);
  // Each of these two pages misses one of the two conditions: the first has our content in a
  // window with another name, the second has the right name and foreign content.
  auto other = std::make_shared<shell::RecordingPage>("second", true);
  auto foreign = std::make_shared<shell::RecordingPage>("main", false);
  EXPECT_EQ(h.reply(h.call("aa_attribution", json::Value::object(), other), other),
            std::make_pair(false, json_string("Command aa_attribution not allowed")));
  EXPECT_EQ(h.reply(h.call("aa_attribution", json::Value::object(), foreign), foreign),
            std::make_pair(false, json_string("Command aa_attribution not allowed")));
  // The Harness's own page meets both conditions, so the refusals above come from the page and not
  // from the command.
  EXPECT_EQ(h.reply(h.call("aa_attribution", json::Value::object())),
            std::make_pair(true, std::string("\"data\"")));
}

// The command runs off the loop, so the restart ends the loop and the exit sequence runs before
// the new program starts.
TEST(Shell, RestartAppReplacesTheProcessAfterTheExitSequenceWithoutReplying) {
  std::vector<std::string> steps;
  shell::AppOptions options;
  // Stands in for the real restart, which would replace the test process, and records when it is
  // called.
  options.restarter = [&] { steps.push_back("restart"); };
  // The vector lists the two steps in the order they happen, and "exit" is added only after the
  // commands have been stopped.
  options.on_event = [&](shell::App& app, shell::RunEvent e) {
    if (e != shell::RunEvent::exit) return;
    dispatcher::stop_commands(app);
    steps.push_back("exit");
  };
  options.commands = [](shell::Call&& call) { return dispatcher::dispatch(std::move(call)); };
  Harness h(nullptr, std::move(options));
  std::uint64_t id = 0;
  // Posted before run(), so the call is made once the loop turns. The id is read after run() has
  // returned.
  h.app->post([&] { id = h.call("restart_app", json::Value::object()); });
  EXPECT_EQ(h.app->run(), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"exit", "restart"}));
  // A zero timeout is enough: the whole sequence is over, so a reply would be recorded by now.
  EXPECT_FALSE(h.page->wait_reply(id, std::chrono::milliseconds(0)));
}

TEST(Shell, RestartFromAnotherThreadRunsTheExitSequenceFirst) {
  std::vector<std::string> steps;
  shell::AppOptions options;
  options.restarter = [&] { steps.push_back("restart"); };
  options.on_event = [&](shell::App&, shell::RunEvent e) {
    if (e == shell::RunEvent::exit) steps.push_back("exit");
  };
  options.setup = [](shell::App& app) {
    // The thread takes a handle and not the App reference, and is detached because nothing here
    // joins it. The restart may come at any moment from setup on.
    std::thread([handle = app.handle()] { handle->restart(); }).detach();
    return Status{};
  };
  Harness h(nullptr, std::move(options));
  // The restarter returns here instead of replacing the process, so run() comes back as well, with
  // 0.
  EXPECT_EQ(h.app->run(), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"exit", "restart"}));
}

}  // namespace
}  // namespace tq
