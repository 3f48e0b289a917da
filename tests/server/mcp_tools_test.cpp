/*
 * Checks the MCP tool layer from the inside out: first the argument readers, then the registry
 * that maps tool names to handlers, then real tools run through call_tool against a temporary
 * home. The argument and registry tests build their own input, while ServerTools supplies an App
 * and a Db, and ResidencyTools adds slots, downloads and a launchable model server on top. A tool
 * call runs as a coroutine on an io_context local to that call, which is run to completion before
 * the future is read. Answers are mostly compared as JSON text, so member order and number
 * formatting count as part of the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/free_port.h"
#include "models/downloads.h"
#include "models/knowledge.h"
#include "models/models.h"
#include "models/residency.h"
#include "models/residency_commands.h"
#include "platform/shell_headless.h"
#include "server/mcp.h"
#include "server/mcp_catalog.h"
#include "server/routes.h"
#include "store/db.h"
#include "temp_home.h"

namespace tq::server {
namespace {

namespace asio = boost::asio;

// A parse failure is recorded without ending the test, and the caller gets a null value to carry
// on with.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error();
  return value ? *value : json::Value();
}

// Each row feeds the same document to the string and the number reader, and at most one of them
// may accept it. The number edge is 32 bits: 4294967295 is taken and 4294967296 is refused. 3.0 is
// refused as well, although its value is whole, and so are array and null documents, which hold no
// members.
TEST(McpArguments, RequiredReadersTakeOnlyTheirOwnJsonType) {
  struct Case {
    const char* args;
    std::optional<std::string> text;      // required_str of "v"
    std::optional<std::uint32_t> number;  // required_u32 of "v"
  } cases[] = {
      {R"({"v":"abc"})", "abc", std::nullopt},
      {R"({"v":""})", "", std::nullopt},
      {R"({"v":" padded "})", " padded ", std::nullopt},
      {R"({"v":3})", std::nullopt, 3},
      {R"({"v":0})", std::nullopt, 0},
      {R"({"v":4294967295})", std::nullopt, 4294967295u},
      {R"({"v":4294967296})", std::nullopt, std::nullopt},
      {R"({"v":"3"})", "3", std::nullopt},
      {R"({"v":3.5})", std::nullopt, std::nullopt},
      {R"({"v":3.0})", std::nullopt, std::nullopt},
      {R"({"v":-1})", std::nullopt, std::nullopt},
      {R"({"v":true})", std::nullopt, std::nullopt},
      {R"({"v":null})", std::nullopt, std::nullopt},
      {R"({"w":"abc"})", std::nullopt, std::nullopt},
      {R"(["abc"])", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const json::Value args = parse(c.args);
    auto text = required_str(args, "v");
    auto number = required_u32(args, "v");
    // Turning the result into an optional lets one comparison cover both the value and the
    // refusal; the error text is checked separately below.
    EXPECT_EQ(text ? std::optional(*text) : std::nullopt, c.text);
    EXPECT_EQ(number ? std::optional(*number) : std::nullopt, c.number);
    // A missing member and one of the wrong type give the same message, so callers can't tell the
    // two apart by the text.
    if (!text) EXPECT_EQ(text.error(), "v is required");
    if (!number) EXPECT_EQ(number.error(), "v is required");
    // The optional readers see the same types, but only as present or absent.
    EXPECT_EQ(optional_str(args, "v"), c.text);
    // Checked only where the 32-bit reader succeeded, because the 64-bit one accepts more: the
    // 4294967296 row has no expected number here, yet optional_u64 reads that value, as the check
    // after the loop shows.
    if (c.number) EXPECT_EQ(optional_u64(args, "v"), std::optional<std::uint64_t>(*c.number));
  }
  EXPECT_EQ(optional_u64(parse(R"({"limit":4294967296})"), "limit"), std::optional<std::uint64_t>(4294967296u));
  EXPECT_EQ(optional_u64(parse(R"({"limit":"5"})"), "limit"), std::nullopt);
}

// The length limit is tested on both sides, with 200 bytes accepted and 201 refused. The accented
// case is two bytes of UTF-8 outside ASCII, and slashes, backslashes, spaces and newlines are
// refused too.
TEST(McpArguments, AgentIdsArePlainAsciiOfOneToTwoHundredBytes) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"classifier.my-run", true},
      {"a:b_c-d.E9", true},
      {std::string(200, 'x'), true},
      {std::string(201, 'x'), false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},
      {"a\nb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The second argument is the field name that opens the error message, so one validator can
    // serve differently named arguments.
    auto checked = validate_agent_id(c.id, "model_id");
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error(),
                "model_id must be 1-200 ASCII letters, digits, dots, colons, underscores, or hyphens");
    }
  }
}

// The smallest record that can fail in several ways: name has to be present, and count is
// unsigned, so a negative number can't be decoded into it.
struct Probe {
  std::string name;
  std::uint32_t count = 0;
};
TQ_JSON_RECORD(Probe, TQ_JSON_FIELD(name), TQ_JSON_FIELD(count))

TEST(McpArguments, RequestRecordsCarryTheToolsPrefix) {
  // The extra member shows that unknown names in a request are tolerated rather than refused.
  auto ok = request_record<Probe>(parse(R"({"name":"n","count":2,"extra":true})"), "invalid probe");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->count, 2u);
  // In turn: not an object, a required member missing, and a number outside the field's range.
  for (const char* bad : {"null", R"({"count":2})", R"({"name":"n","count":-1})"}) {
    SCOPED_TRACE(bad);
    auto refused = request_record<Probe>(parse(bad), "invalid probe");
    ASSERT_FALSE(refused);
    // The expected text is built from a direct decode of the same input, so this test fixes the
    // prefix and leaves the decoder free to change its wording.
    auto direct = json::from_value<Probe>(parse(bad));
    ASSERT_FALSE(direct);
    EXPECT_EQ(refused.error(), "invalid probe: " + direct.error());
  }
}

// Gives Tree an enum member, which is written by the names mapped below.
enum class Shade { Light, Dark };
TQ_JSON_ENUM(Shade, {Shade::Light, "light"}, {Shade::Dark, "dark"})

struct Leaf {
  float f = 0;
  std::optional<std::string> note;
};
// note disappears from the output when empty, while Tree's maybe carries no such mark, so both
// ways of declaring an optional field are exercised.
TQ_JSON_RECORD(Leaf, TQ_JSON_FIELD(f), TQ_JSON_FIELD(note).omitted_when_absent())

struct Tree {
  // Declared first although its name sorts last among the fields, so a writer that sorted its keys
  // would put it in a different place.
  std::string z_first;
  std::vector<Leaf> leaves;
  std::optional<Leaf> maybe;
  double d = 0;
  std::int64_t i = 0;
  json::Value raw;
  Shade shade = Shade::Light;
  std::vector<float> floats;
};
TQ_JSON_RECORD(Tree, TQ_JSON_FIELD(z_first), TQ_JSON_FIELD(leaves), TQ_JSON_FIELD(maybe), TQ_JSON_FIELD(d),
               TQ_JSON_FIELD(i), TQ_JSON_FIELD(raw), TQ_JSON_FIELD(shade), TQ_JSON_FIELD(floats))

// A tool written straight from its record answers byte for byte what the same record answers
// through a value tree, numbers at the edges of their plain forms included.
TEST(McpRegistry, WrittenToolsAnswerWhatTheirTreeWouldWrite) {
  const float inf = std::numeric_limits<float>::infinity();
  // The string needs escaping for a quote, a newline and a control character, and the two leaves
  // have note once present and once absent. Among the floats, 16777217 can't be held by a float
  // and becomes 16777216, negative zero keeps its sign, and infinity and NaN have no JSON number
  // form at all.
  Tree tree{"é\"\n\x01", {{37.5f, "n"}, {0.1f, std::nullopt}}, std::nullopt, 1e-6, -3,
            parse(R"({"b":[1,2.5e20],"a":null})"), Shade::Dark,
            {0.0f, -0.0f, 5e-6f, 2e-7f, 1e14f, 3e20f, 16777217.0f, inf, std::nanf("")}};
  // Three shapes: the full sample, a default Tree with its empty containers, and a variant whose
  // optional leaf is set while the list of leaves is empty.
  const std::vector<Tree> cases = {tree, Tree{}, [&] {
                                     Tree t = tree;
                                     t.maybe = Leaf{1e13f, std::nullopt};
                                     t.leaves.clear();
                                     return t;
                                   }()};
  for (const auto& c : cases) {
    // The reference answer goes the long way round: the record is written, parsed into an
    // order-keeping tree and written again.
    const std::string through_tree = json::write(json::Ordered::parse(json::write(c)));
    EXPECT_EQ(written(c), through_tree);

    // Two registries are needed because a registry refuses a name it already holds, and both
    // handlers have to answer to the same catalogue name.
    ToolRegistry direct, as_tree;
    // This handler is itself a coroutine, and a lambda's captures live in the closure object
    // rather than in the coroutine frame. The stored handler therefore has to outlive the run that
    // uses it.
    ASSERT_TRUE(direct.written_tool("ui_focus", [c](const Ctx&, const json::Value&) -> asio::awaitable<WrittenResult> {
      co_return written(c);
    }));
    ASSERT_TRUE(as_tree.tool("ui_focus", [c](const Ctx&, const json::Value&) -> ToolResult {
      return json::Ordered::parse(json::write(c));
    }));
    // Sends a complete JSON-RPC request through mcp_reply. The context runs on this thread, so
    // future.get() must come after run(); the other way round it would wait for work that nobody
    // executes.
    auto reply = [](const ToolRegistry& registry, RpcOptions options) {
      options.registry = &registry;
      asio::io_context io;
      auto body = parse(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ui_focus"}})");
      auto future = asio::co_spawn(io, mcp_reply(Ctx{}, body, options), asio::use_future);
      io.run();
      return future.get();
    };
    // The replies of the two registries are compared under both settings of the option, so neither
    // way of registering a tool may show through in the envelope.
    for (bool stream : {false, true}) {
      EXPECT_EQ(reply(direct, {.object_structured_content = stream}), reply(as_tree, {.object_structured_content = stream}));
    }
    // call_tool hands back a JSON value instead of text, so a written tool's answer has to survive
    // this path too, with the same member order when it is written out again.
    asio::io_context io;
    auto called = asio::co_spawn(io, call_tool(Ctx{}, "ui_focus", nullptr, direct), asio::use_future);
    io.run();
    auto value = called.get();
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(json::write(*value), through_tree);
  }
}

// A refused registration is both returned to the caller and kept in errors(), hence two entries
// after one duplicate and one unlisted name. The first registration stays in place after the
// duplicate is refused.
TEST(McpRegistry, TakesOnlyCatalogueNamesAndEachOnce) {
  ToolRegistry registry;
  auto ok = [](const Ctx&, const json::Value&) -> ToolResult { return generic(json::Value{{"ok", true}}); };
  EXPECT_TRUE(registry.tool("ui_focus", ok));
  auto again = registry.tool("ui_focus", ok);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "tool ui_focus is registered twice");
  auto unlisted = registry.tool("ui_focus2", ok);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), "tool ui_focus2 is not in the catalogue");
  EXPECT_EQ(registry.errors().size(), 2u);
  EXPECT_NE(registry.find("ui_focus"), nullptr);
  EXPECT_EQ(registry.find("chat_runs"), nullptr);
  // The process-wide registry holds this build's tools without complaint, and every one the
  // catalogue lists.
  EXPECT_EQ(tool_registry().errors(), std::vector<std::string>{});
  // Adding a catalogue row without registering its tool fails here, with the row's name in the
  // message.
  for (const auto& row : mcp_catalog::rows()) EXPECT_NE(tool_registry().find(row.name), nullptr) << row.name;
}

// ---------------------------------------------------------------------------------------------
// The server's own tools, called as the endpoint calls them.

class ServerTools : public ::testing::Test {
 protected:
  // The model home lies inside the temporary home, and both service addresses point at loopback,
  // so the tests depend on neither the user's models nor an outside service.
  ServerTools()
      : models_env_("TARNQUIVER_MODEL_HOME", (home_.path() / "models").string()),
        catalog_env_("TARNQUIVER_CATALOG_URL", "http://127.0.0.1:1/catalog"),
        aa_env_("TARNQUIVER_AA_URL", "http://127.0.0.1:1") {
    app_ = shell::App::create(std::make_unique<shell::HeadlessBackend>(
                                  shell::HeadlessBackend::Options{.handle_signals = false}),
                              {});
    auto db = Db::open(home_.path() / "data");
    EXPECT_TRUE(db) << (db ? "" : db.error());
    // gtest's fatal assertions can't be used in a constructor, so a failed open is recorded as a
    // failure and leaves db_ null, with no Db registered on the app.
    if (db) {
      db_ = *db;
      // The app and the fixture share one Db, so rows a test writes through db_ are the ones the
      // tools read.
      app_->manage<Db>(db_);
    }
  }

  // The tool's answer as its JSON text, or its error.
  Result<std::string> call(std::string_view name, const json::Value& args = nullptr, bool with_store = true) {
    // A fresh context per call: run() returns once the tool's coroutine is finished, so the result
    // is ready when the future is read.
    asio::io_context io;
    // Without the store the context has a null app, which lets a test see how a tool answers when
    // its state can't be found.
    Ctx ctx{with_store ? app_ : nullptr, "t"};
    auto future = asio::co_spawn(io, call_tool(ctx, name, args), asio::use_future);
    io.run();
    auto result = future.get();
    if (!result) return fail(result.error());
    return json::write(*result);
  }

  // Has to be declared before the environment members: they are initialised from its path, and
  // members are built in declaration order and destroyed in reverse.
  testing::TempHome home_;
  testing::EnvVar models_env_, catalog_env_, aa_env_;
  shell::AppHandle app_;
  std::shared_ptr<Db> db_;
};

TEST_F(ServerTools, ListsAnswerWithTheOperationsRecordsInTheirDeclaredOrder) {
  // Created in reverse, so the expected m1, m2 can't simply be the order of creation.
  for (const char* id : {"m2", "m1"}) {
    std::filesystem::create_directories(home_.path() / "models" / id);
    std::ofstream(home_.path() / "models" / id / "config.json") << "{}";
  }
  // The wanted text comes from calling the operation directly, which alone would miss a change of
  // order inside the operation itself; the written-out ids catch that.
  struct Case {
    const char* tool;
    std::string want;
    std::vector<std::string> ids;  // the order a caller may rely on, written out
  } cases[] = {
      {"list_models", json::write(models::ordered_list(models::list())), {"m1", "m2"}},
      {"knowledge_dossiers", json::write(models::ordered_list(commands::knowledge_dossiers())),
       {"google-gemma-4", "zai-glm-5-2", "google-gemma-4-tarnquiver-snapshots"}},
      {"list_snapshot_models", json::write(models::ordered_list(models::snapshots())),
       {"gemma-4-e2b-it-qat-mlx-vlm-tarnquiver", "gemma-4-e2b-it-mlx-vlm-4bit",
        "gemma-4-e4b-it-qat-mlx-vlm-tarnquiver", "gemma-4-e4b-it-mlx-vlm-4bit", "gemma-4-12b-it-mlx-vlm-4bit",
        "gemma-4-12b-it-mlx-vlm-bf16", "gemma-4-26b-a4b-it-qat-mlx-vlm-tarnquiver", "gemma-4-26b-a4b-it-mlx-vlm-bf16",
        "gemma-4-31b-it-mlx-vlm-bf16", "diffusiongemma-26b-a4b-it-mlx-vlm-4bit",
        "diffusiongemma-26b-a4b-it-mlx-vlm-bf16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // These tools take no arguments, and a stray one must not make them fail.
    auto got = call(c.tool, parse(R"({"ignored":1})"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->starts_with("[{\"id\":")) << got->substr(0, 100);
    EXPECT_EQ(*got, c.want);
    std::vector<std::string> ids;
    for (const auto& record : parse(*got)) ids.push_back(record["id"].get<std::string>());
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(ServerTools, LocalBenchmarksAreTheStoredRowsNewestFirst) {
  EXPECT_EQ(call("local_benchmarks"), "[]");
  // The older row has no speed, which has to come back as null and not as zero or a missing
  // member. The second insert must be listed first.
  ASSERT_TRUE(db_->record_benchmark("m-a", std::nullopt, 4.5f, 1200));
  ASSERT_TRUE(db_->record_benchmark("m-b", 31.25f, 9.0f, 800));
  auto got = call("local_benchmarks");
  ASSERT_TRUE(got) << got.error();
  auto rows = parse(*got);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["model"], "m-b");
  EXPECT_EQ(rows[1]["model"], "m-a");
  EXPECT_TRUE(rows[1]["tok_per_sec"].is_null());
  // The comparison stops at the opening quote of run_at, since the time of the run differs from
  // one run to the next. 31.25 has an exact binary form, so its text is stable.
  EXPECT_TRUE(got->starts_with(R"([{"model":"m-b","tok_per_sec":31.25,"mem_gb":9.0,"load_ms":800,"run_at":")")) << *got;
  EXPECT_EQ(call("local_benchmarks", nullptr, false).error(), "internal error: state Db is not registered");
}

TEST_F(ServerTools, MarketDataPassesTheOperationsAnswerAndErrorUnchanged) {
  // Without the user's key there is nothing to ask for.
  EXPECT_EQ(call("aa_models"), "[]");
  // With a key stored the tool does send a request, and it fails against the loopback address set
  // by the fixture. The error has to describe that failure without repeating the key.
  ASSERT_TRUE(db_->setting_set("aa_api_key", "k-secret"));
  auto refused = call("aa_models");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("AA request failed: ")) << refused.error();
  EXPECT_EQ(refused.error().find("k-secret"), std::string::npos);
}

// No trimming and no case folding, and the name comes back in the error exactly as it was given.
TEST_F(ServerTools, NamesAreMatchedExactly) {
  EXPECT_EQ(call("list_models ").error(), "unknown tool: list_models ");
  EXPECT_EQ(call("LIST_MODELS").error(), "unknown tool: LIST_MODELS");
  EXPECT_EQ(call("").error(), "unknown tool: ");
}

// The residency, status and download tools run the window's command bodies; a stand-in model
// server (tests/fakes) is the launcher, so warm_slot starts a real process.
class ResidencyTools : public ServerTools {
 protected:
  // Prepares what warming a slot needs: an executable launcher, a model directory named m, and a
  // Residency whose view of the machine is fixed.
  void SetUp() override {
    const std::string source = [] {
      std::ifstream in(std::filesystem::path(TQ_FAKES_DIR) / "model_server.mjs");
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    launcher_ = home_.path() / "bin" / "model_server.mjs";
    std::filesystem::create_directories(launcher_.parent_path());
    // Swaps the script's first line for one naming the configured Node binary. If the source has
    // no newline, find gives npos, and npos + 1 wraps to 0, so the whole text is kept. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // launched.
    std::ofstream(launcher_) << "#!" << TQ_NODE << "\n" << source.substr(source.find('\n') + 1);
    std::filesystem::permissions(launcher_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home_.path() / "models" / "m");
    std::ofstream(home_.path() / "models" / "m" / "config.json") << "{}";

    // Starts from the system options and overrides what depends on the machine: runtime
    // availability, free memory and the port, so warming is not refused for local reasons.
    residency::Options options = residency::system_options();
    options.runtime_status = [] { return models::MlxRuntimeStatus{true, "", std::nullopt, true, ""}; };
    options.available_memory_gb = [] { return 1000.0f; };
    options.first_port = testing::free_port();
    // The budget of 40 is what the residency tool reports as usable_gb.
    slots_ = std::make_shared<residency::Residency>(40, options);
    slots_->attach(residency::app_host(app_));
    app_->manage<residency::Residency>(slots_);
    app_->manage<agent_ops::Downloads>(std::make_shared<agent_ops::Downloads>());
  }
  // Runs before the fixture's members are destroyed, so the slots shut down while the launcher and
  // the temporary home still exist.
  void TearDown() override { slots_->shutdown(); }

  std::filesystem::path launcher_;
  testing::EnvVar server_env_{"TARNQUIVER_MLX_VLM_SERVER", std::nullopt};
  std::shared_ptr<residency::Residency> slots_;
};

TEST_F(ResidencyTools, SlotToolsAcknowledgeAndChangeTheSlots) {
  ::setenv("TARNQUIVER_MLX_VLM_SERVER", launcher_.c_str(), 1);
  auto status = call("status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->starts_with(R"({"connected":false,"services":[)")) << *status;
  EXPECT_NE(status->find(R"("local_base_url":"http://127.0.0.1:8089/v1"})"), std::string::npos) << *status;
  EXPECT_EQ(call("residency"), R"({"slots":[],"used_gb":0.0,"usable_gb":40.0})");
  EXPECT_EQ(call("add_slot"), R"({"ok":true,"slot_id":1})");
  EXPECT_EQ(call("assign_slot", parse(R"({"slot_id":1,"model_id":"m"})")), R"({"ok":true,"slot_id":1})");
  // The acknowledgement arrives while the slot is still loading and does not wait for the model
  // server, so a caller has to follow the state through the residency tool.
  EXPECT_EQ(call("warm_slot", parse(R"({"slot_id":1})")), R"({"ok":true,"slot_id":1,"state":"loading"})");
  EXPECT_NE(call("residency")->find(R"("state":"loading")"), std::string::npos);
  EXPECT_EQ(call("cool_slot", parse(R"({"slot_id":1})")), R"({"ok":true,"slot_id":1})");
  EXPECT_NE(call("residency")->find(R"("state":"stopped")"), std::string::npos);
  EXPECT_EQ(call("remove_slot", parse(R"({"slot_id":1})")), R"({"ok":true,"slot_id":1})");
  EXPECT_EQ(call("residency"), R"({"slots":[],"used_gb":0.0,"usable_gb":40.0})");
  // Removing the slot must also clear its stored row, not just the list in memory.
  EXPECT_EQ(db_->load_residency()->size(), 0u);
  // Operation errors pass unchanged.
  EXPECT_EQ(call("assign_slot", parse(R"({"slot_id":7,"model_id":"nope"})")).error(), "model not found: nope");
  EXPECT_EQ(call("warm_slot", parse(R"({"slot_id":7})")).error(), "slot not found: 7");
}

TEST_F(ResidencyTools, DownloadToolsAnswerTheRegistry) {
  EXPECT_EQ(call("list_model_downloads"), R"({"downloads":[]})");
  EXPECT_EQ(call("model_download_status", parse(R"({"download_id":"dl-x"})")).error(), "unknown download id: dl-x");
  // Each later step uses the id from this acknowledgement, since status and cancel take a download
  // id and not a model id.
  auto started = call("start_model_download", parse(R"({"model_id":"gemma-4-e2b-it-mlx-vlm-4bit"})"));
  ASSERT_TRUE(started) << started.error();
  auto ack = parse(*started);
  EXPECT_EQ(ack["ok"], true);
  EXPECT_EQ(ack["model_id"], "gemma-4-e2b-it-mlx-vlm-4bit");
  const std::string id = ack["download_id"];
  auto status = call("model_download_status", json::Value{{"download_id", id}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find(id), std::string::npos);
  auto listed = call("list_model_downloads");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->find(id), std::string::npos);
  auto cancelled = call("cancel_model_download", json::Value{{"download_id", id}});
  if (!cancelled) EXPECT_FALSE(cancelled.error().empty());  // may have failed already: no catalogue here
}

// No slot exists in this test, so a tool that acted before reading its arguments would answer with
// another error, such as a slot that isn't found. When assign_slot has a slot id but no model id,
// the missing argument is still what gets reported.
TEST_F(ResidencyTools, ArgumentsAreReadBeforeAnythingRuns) {
  struct Case {
    const char* tool;
    const char* args;
    const char* error;
  } cases[] = {
      {"warm_slot", R"({"slot_id":"3"})", "slot_id is required"},
      {"warm_slot", R"({"slot_id":3.5})", "slot_id is required"},
      {"warm_slot", R"({"slot_id":-1})", "slot_id is required"},
      {"cool_slot", R"({})", "slot_id is required"},
      {"remove_slot", R"({"slot_id":null})", "slot_id is required"},
      {"assign_slot", R"({"model_id":"m"})", "slot_id is required"},
      {"assign_slot", R"({"slot_id":1})", "model_id is required"},
      {"start_model_download", R"({"model_id":5})", "model_id is required"},
      {"model_download_status", R"({})", "download_id is required"},
      {"cancel_model_download", R"({"download_id":[]})", "download_id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    EXPECT_EQ(call(c.tool, parse(c.args)).error(), c.error);
  }
  // The refused calls must not have left a slot behind.
  EXPECT_TRUE(slots_->snapshot().slots.empty());
}

// warm_slot is in the catalogue and its arguments are valid, so only the empty registry can refuse
// it. The message differs from the one for an unknown name, which separates a tool missing from
// the build from a misspelt one.
TEST(McpDispatch, AListedToolThatNobodyRegisteredIsNotAvailable) {
  ToolRegistry empty;
  asio::io_context io;
  auto future = asio::co_spawn(io, call_tool(Ctx{}, "warm_slot", json::Value{{"slot_id", 1}}, empty), asio::use_future);
  io.run();
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tool warm_slot is not available in this build");
}

}  // namespace
}  // namespace tq::server
