/*
 * Checks the text that passes between the page and the native side, calling the shell functions
 * directly with no window or page. Incoming text is parsed into a message or a list of probe
 * steps, or refused with an error; outgoing calls, events and drops are built as script text and
 * compared as strings. Two address checks decide which pages count as the application's own and
 * which links may leave it. Most tests walk a table of cases, with SCOPED_TRACE naming the failing
 * input.
 */
#include <gtest/gtest.h>

#include "platform/window.h"

namespace tq {
namespace {

TEST(Bridge, OnlyOurOwnOriginCountsAsOurs) {
  struct Case {
    std::string uri;
    bool ours;
  };
  // The file address holds the whole prefix further along, so a search anywhere in the string
  // would wrongly accept it.
  const Case cases[] = {
      {"tq://app/index.html", true},
      {"tq://app/", true},
      {"tq://app/design?x=1#top", true},
      {"tq://app", false},
      {"tq://app.example.com/index.html", false},
      {"tq://app@evil/index.html", false},
      {"tq://other/index.html", false},
      {"TQ://app/index.html", false},
      {"https://app/index.html", false},
      {"file:///tmp/tq://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shell::is_app_origin(c.uri), c.ours);
  }
}

// The id is the largest 64-bit unsigned value, 2^64 - 1. A parser that went through a double would
// round it to 2^64, so the exact comparison shows that it stays an integer throughout.
TEST(Bridge, ReadsACallAndKeepsItsChannelArgument) {
  std::optional<std::uint64_t> id;
  auto m = shell::parse_bridge_message(
      R"({"id":18446744073709551615,"cmd":"train","args":{"path":"a.csv","onEvent":{"__tq_channel":3}}})", &id);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->id, 18446744073709551615ull);
  // The out-parameter is filled on success too, not just when the message is refused.
  EXPECT_EQ(id, m->id);
  EXPECT_EQ(m->cmd, "train");
  EXPECT_EQ(m->args["onEvent"]["__tq_channel"], 3);

  // A caller with no use for the id may pass null, and a call without "args" gets an empty object,
  // so handlers can look up arguments without first testing for null.
  auto bare = shell::parse_bridge_message(R"({"id":1,"cmd":"status"})", nullptr);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->args.is_object() && bare->args.empty());
}

// The id is reported separately from the result, so a refusal can still be tied to its call. It
// must be a non-negative integer: -1, 1.5 and "7" leave it empty, while id 7 survives a missing
// command or arguments that are not an object.
TEST(Bridge, RefusesMalformedCallsAndKeepsTheIdWhenItCanBeRead) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"cmd":"status"})", std::nullopt},
      {R"({"id":-1,"cmd":"status"})", std::nullopt},
      {R"({"id":1.5,"cmd":"status"})", std::nullopt},
      {R"({"id":"7","cmd":"status"})", std::nullopt},
      {R"({"id":7})", 7},
      {R"({"id":7,"cmd":5})", 7},
      {R"({"id":7,"cmd":"status","args":[1]})", 7},
      {R"({"id":7,"cmd":"status","args":"x"})", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared afresh for each case, so an id left by an earlier one cannot satisfy the
    // comparison.
    std::optional<std::uint64_t> id;
    auto m = shell::parse_bridge_message(c.text, &id);
    EXPECT_FALSE(m.has_value());
    EXPECT_EQ(id, c.id);
  }
}

// The leading "window.__tq&&" makes a script do nothing on a page that has no receiver yet. The
// last argument is pasted in unquoted, so callers must pass text that is already valid JSON.
TEST(Bridge, DeliveryScriptsCallTheReceiverWithJsonArguments) {
  EXPECT_EQ(shell::reply_script(4, true, R"({"a":[1]})"), R"(window.__tq&&window.__tq.reply(4,true,{"a":[1]});)");
  EXPECT_EQ(shell::reply_script(5, false, R"("slot not found: x")"),
            R"(window.__tq&&window.__tq.reply(5,false,"slot not found: x");)");
  EXPECT_EQ(shell::channel_script(9, 0, "null"), "window.__tq&&window.__tq.channel(9,0,null);");
  // An event name is written as a JSON string, so a quote in it cannot end the script early.
  EXPECT_EQ(shell::event_script("check-for-updates", "null"),
            R"(window.__tq&&window.__tq.event("check-for-updates",null);)");
  // The name comes out with both quotes escaped, so the alert stays inside one string literal and
  // never runs.
  EXPECT_EQ(shell::event_script("a\");alert(1);(\"", "{}"),
            R"(window.__tq&&window.__tq.event("a\");alert(1);(\"",{});)");
}

// Schemes are matched in lower case at the very start, and something must follow them: "https:"
// alone is refused, as is an address behind a leading dash, which a command line could take for an
// option.
TEST(Bridge, OnlyMailTelephoneAndWebAddressesGoToTheOpener) {
  struct Case {
    std::string uri;
    bool open;
  };
  const Case cases[] = {
      {"https://example.com/docs", true},
      {"http://localhost:3000/", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"https:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ftp://example.com/", false},
      {"-https://x", false},
      {"HTTPS://EXAMPLE.COM", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shell::may_hand_to_opener(c.uri), c.open);
  }
}

// A lone object is one bridge message whose text is kept unchanged; an array is a sequence, even
// though its steps may include calls of the same form.
TEST(Probe, ReadsOneMessageOrAListOfSteps) {
  auto one = shell::parse_probe(R"({"id":7,"cmd":"status"})");
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_FALSE(one->sequence);
  ASSERT_EQ(one->steps.size(), 1u);
  EXPECT_EQ(one->steps[0].call_id, 7u);
  EXPECT_EQ(one->steps[0].message, R"({"id":7,"cmd":"status"})");

  auto many = shell::parse_probe(
      R"([{"id":1,"cmd":"add_slot"},{"wait_event":"residency-changed","contains":"running"},{"show":"#/chat"},)"
      R"({"show":"#/models","settle_ms":0}])");
  ASSERT_TRUE(many.has_value()) << many.error();
  EXPECT_TRUE(many->sequence);
  ASSERT_EQ(many->steps.size(), 4u);
  EXPECT_EQ(many->steps[0].kind, shell::ProbeStep::Kind::call);
  EXPECT_EQ(many->steps[0].call_id, 1u);
  EXPECT_EQ(many->steps[1].kind, shell::ProbeStep::Kind::wait_event);
  EXPECT_EQ(many->steps[1].event, "residency-changed");
  EXPECT_EQ(many->steps[1].contains, "running");
  EXPECT_EQ(many->steps[2].kind, shell::ProbeStep::Kind::show);
  EXPECT_EQ(many->steps[2].hash, "#/chat");
  // Without "settle_ms" a show step gets 1500 ms; the next step's explicit 0 must stay 0 and not
  // be taken for a missing value.
  EXPECT_EQ(many->steps[2].settle_ms, 1500u);
  EXPECT_EQ(many->steps[3].settle_ms, 0u);
}

// Page steps share the fields target, value and within, and a missing timeout becomes 15000 ms
// while an explicit 0 is kept. An empty select value is accepted, although leaving "value" out is
// an error.
TEST(Probe, ReadsThePageStepsAUserWouldTake) {
  auto probe = shell::parse_probe(
      R"([{"click":"Add slot"},{"click":"Warm","within":"Slot 1","timeout_ms":500},)"
      R"({"select":"Model","value":"m-1","within":"Slot 1"},{"select":"Model","value":""},)"
      R"({"fill":"Message","text":"Hi \"there\""},{"key":"Enter","in":"Message"},)"
      R"({"wait_text":"Running","within":"Slot 1","timeout_ms":0},{"inside":".tq-badge","within":"Results"},)"
      R"({"snapshot":"/tmp/x.png"}])");
  ASSERT_TRUE(probe.has_value()) << probe.error();
  using K = shell::ProbeStep::Kind;
  struct Want {
    K kind;
    std::string target, value, within;
    std::uint64_t timeout_ms;
  };
  const Want want[] = {
      {K::click, "Add slot", "", "", 15000},
      {K::click, "Warm", "", "Slot 1", 500},
      {K::select, "Model", "m-1", "Slot 1", 15000},
      {K::select, "Model", "", "", 15000},
      {K::fill, "Message", "Hi \"there\"", "", 15000},
      // The key is the step's value; the control it goes to, its target.
      {K::key, "Message", "Enter", "", 15000},
      {K::wait_text, "Running", "", "Slot 1", 0},
      {K::inside, ".tq-badge", "", "Results", 15000},
  };
  // The extra step is the snapshot, checked after the loop because it carries a path instead of a
  // target. Stopping here on a mismatch keeps the loop from indexing past the end.
  ASSERT_EQ(probe->steps.size(), std::size(want) + 1);
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& step = probe->steps[i];
    EXPECT_EQ(step.kind, want[i].kind);
    EXPECT_EQ(step.target, want[i].target);
    EXPECT_EQ(step.value, want[i].value);
    EXPECT_EQ(step.within, want[i].within);
    EXPECT_EQ(step.timeout_ms, want[i].timeout_ms);
  }
  EXPECT_EQ(probe->steps.back().kind, K::snapshot);
  EXPECT_EQ(probe->steps.back().path, "/tmp/x.png");

  // Texts reach the page script as JSON, so a quote in them cannot end the script's string.
  const std::string script = shell::probe_page_script(probe->steps[4], 5);
  // Index 4 is the fill step, and the 5 passed with it is its position counted from one.
  EXPECT_NE(script.find(R"("value":"Hi \"there\"")"), std::string::npos) << script;
  EXPECT_NE(script.find(R"("number":5)"), std::string::npos) << script;
  EXPECT_NE(script.find(R"("kind":"fill")"), std::string::npos) << script;
}

// The probe's drop raises the very event a real drop does, and a path cannot end the script.
TEST(Probe, DropRaisesTheFileDropEventWithItsPaths) {
  auto probe = shell::parse_probe(R"([{"drop":["/tmp/a b.csv","/tmp/q\"');x.csv"]}])");
  ASSERT_TRUE(probe.has_value()) << probe.error();
  ASSERT_EQ(probe->steps.size(), 1u);
  const auto& step = probe->steps[0];
  EXPECT_EQ(step.kind, shell::ProbeStep::Kind::drop);
  EXPECT_EQ(step.paths, (std::vector<std::string>{"/tmp/a b.csv", "/tmp/q\"');x.csv"}));
  EXPECT_EQ(shell::file_drop_script(step.paths),
            shell::event_script("file-drop", R"({"paths":["/tmp/a b.csv","/tmp/q\"');x.csv"]})"));
  // The probe's form waits for a listener, with the same payload.
  const std::string probe_form = shell::probe_drop_script(step.paths, std::chrono::seconds(30));
  EXPECT_NE(probe_form.find(R"(var p={"paths":["/tmp/a b.csv","/tmp/q\"');x.csv"]})"), std::string::npos) << probe_form;
  EXPECT_NE(probe_form.find(R"(window.__tq.event("file-drop",p))"), std::string::npos) << probe_form;
}

// Text that is an object is read as a bridge message, so its error names no step; errors inside a
// list count from one. A "cmd" key makes a step a call: {"id":2} is an unknown step, while
// {"id":1,"cmd":7} is a call with a bad command name.
TEST(Probe, RefusesAMalformedProbeNamingTheStep) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The texts are compared in full, so rewording an error means changing it here as well. One
  // relative path refuses a whole drop, even beside an absolute one.
  const Case cases[] = {
      {"[]", "the probe is neither a bridge message nor a list of steps"},
      {"7", "the probe is neither a bridge message nor a list of steps"},
      {R"({"cmd":"status"})", "bridge message has no call id"},
      {R"([{"id":1,"cmd":"a"},{"id":2}])", "probe step 2 is no step the probe knows"},
      {R"([{"id":1,"cmd":7}])", "probe step 1: bridge message has no command name"},
      {R"([{"wait_event":""}])", "probe step 1 names no event"},
      {R"([{"show":"/chat"}])", "probe step 1 shows no location hash"},
      {R"([{"show":"#/chat","settle_ms":-1}])", "probe step 1 has a settle time that is not a count of milliseconds"},
      {R"([1])", "probe step 1 is not an object"},
      {R"([{"click":""}])", "probe step 1 clicks no button"},
      {R"([{"click":"Warm","within":""}])", "probe step 1 names a container that is no aria-label"},
      {R"([{"click":"Warm","within":3}])", "probe step 1 names a container that is no aria-label"},
      {R"([{"select":"Model"}])", "probe step 1 picks no option"},
      {R"([{"select":7,"value":"m"}])", "probe step 1 names no select"},
      {R"([{"fill":"Message"}])", "probe step 1 has no text to type"},
      {R"([{"fill":"","text":"x"}])", "probe step 1 names no field to fill"},
      {R"([{"key":"Enter"}])", "probe step 1 presses its key in no control"},
      {R"([{"key":"","in":"Message"}])", "probe step 1 presses no key"},
      {R"([{"wait_text":"Running","timeout_ms":1.5}])", "probe step 1 has a timeout that is not a count of milliseconds"},
      {R"([{"wait_text":""}])", "probe step 1 waits for no text"},
      {R"([{"snapshot":""}])", "probe step 1 saves its snapshot nowhere"},
      {R"([{"drop":[]}])", "probe step 1 drops no files"},
      {R"([{"drop":"/tmp/a.csv"}])", "probe step 1 drops no files"},
      {R"([{"drop":["/tmp/a.csv","b.csv"]}])", "probe step 1 drops a path that is not absolute"},
      {R"([{"drop":[7]}])", "probe step 1 drops a path that is not absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto probe = shell::parse_probe(c.text);
    // Must stop the test, since reading error() from a successful result is not valid.
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error(), c.error);
  }
}

}  // namespace
}  // namespace tq
