// What a slot trusts as its own server: ports another program holds are skipped, an answer
// counts only from the slot's own process group, an ended server is reaped at once; and what a
// serving manifest may start: one that came with a download names no program of its own, and a
// manifest's own fault is reported as itself.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/http/http_client.h"
#include "models/residency_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using residency::SlotState;
using testing::ResidencyFixture;
using testing::read_file;
using testing::write_file;

class ResidencyServingTest : public ResidencyFixture {
 protected:
  // Another program serving its own model on the port, answering once it listens.
  process::Child foreign_server(std::uint16_t port) {
    const fs::path dir = tmp_.path() / "foreign" / std::to_string(port);
    write_file(dir / "config.json", "{}");
    process::Command cmd(launcher_.string());
    cmd.arg("--model").arg(dir.string()).arg("--host").arg("127.0.0.1").arg("--port").arg(std::to_string(port));
    cmd.remove_env("FAKE_MODEL_SERVER_ARGV");
    auto child = process::Child::spawn(cmd);
    if (!child) throw std::runtime_error("start the other program: " + child.error());
    http_client::Client client;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto answer = client.send(http_client::Request::get(fmt::format("http://127.0.0.1:{}/v1/models", port)));
      if (answer && answer->ok()) break;
      std::this_thread::sleep_for(20ms);
    }
    return std::move(*child);
  }

  // The chat answer of the server on the port: the fake names the model directory it serves.
  static std::string chat_model(std::uint16_t port) {
    http_client::Client client;
    auto answer = client.send(http_client::Request::post_json(
        fmt::format("http://127.0.0.1:{}/v1/chat/completions", port),
        json::Value{{"model", "x"}, {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}}));
    if (!answer || !answer->ok()) return "";
    auto body = json::parse(answer->body);
    return body ? (*body)["model"].get<std::string>() : "";
  }

  // The stand-in reachable by a bare name on the search path, as a user installs a server.
  void install_user_server() {
    env_.set("HOME", (tmp_.path() / "home").string());
    write_file(tmp_.path() / "home" / ".local" / "bin" / "tq-user-server", read_file(launcher_), 0755);
  }

  static std::string manifest(const std::string& launcher) {
    return json::write(json::Value{{"schema_version", "tarnquiver.serving.v1"},
                                   {"server", {{"launcher", launcher}, {"model_arg", "--model"}}}});
  }
};

TEST_F(ResidencyServingTest, PortsHeldByAnotherProgramAreSkippedAndChatReachesTheSlotsOwnServer) {
  auto first = foreign_server(first_port_);
  auto second = foreign_server(first_port_ + 1);
  auto r = make(40);
  const auto m = add_model("own", 2);
  const auto a = r->add_slot(), b = r->add_slot();
  ASSERT_TRUE(r->assign(a, "own"));
  ASSERT_TRUE(r->assign(b, "own"));

  ASSERT_TRUE(r->warm(a));
  EXPECT_EQ(slot(*r, a)->port, first_port_ + 2);
  ASSERT_TRUE(wait_state(*r, a, SlotState::Running));
  EXPECT_EQ(chat_model(r->endpoint(a)->first), m.path);
  EXPECT_NE(chat_model(first_port_), m.path);  // the other program still answers on its own port

  ASSERT_TRUE(r->warm(b));
  EXPECT_EQ(slot(*r, b)->port, first_port_ + 3);
  ASSERT_TRUE(wait_state(*r, b, SlotState::Running));

  // The saved port of a warm slot that another program has since taken: restore moves the slot
  // to a free port above every saved one.
  r->persist();
  r->shutdown();
  r.reset();
  auto taken = foreign_server(first_port_ + 3);
  auto after = make(40);
  after->restore();
  EXPECT_EQ(slot(*after, a)->port, first_port_ + 2);
  EXPECT_EQ(slot(*after, b)->port, first_port_ + 4);
  ASSERT_TRUE(wait_state(*after, b, SlotState::Running));
  EXPECT_EQ(chat_model(first_port_ + 4), m.path);
  after->shutdown();
}

// Another program takes the port the slot was just given, before the slot's server binds it:
// one that only listens (the server then ends with "address in use"), or one that answers in its
// place. Either way the slot moves to the next free port, as it does for a port held at warm
// time, and runs there; the other program keeps its port, and nothing asks for a repair.
TEST_F(ResidencyServingTest, APortTakenAfterItWasChosenMovesTheSlotToTheNextFreePort) {
  struct Case {
    const char* name;
    bool answers;
  } cases[] = {{"a program that listens", false}, {"a program that answers", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto r = make(40);
    // The server loads its model before it binds, which leaves the other program time to come first.
    const auto m = add_model(fmt::format("slow-bind-{}", c.answers), 2, R"({"listen_ms":5000})");
    const auto id = r->add_slot();
    ASSERT_TRUE(r->assign(id, m.id));
    const std::size_t starts_before = starts().size();
    ASSERT_TRUE(r->warm(id));
    const pid_t own = wait_start(starts_before + 1);
    ASSERT_NE(own, 0);
    const std::uint16_t taken = *slot(*r, id)->port;

    std::optional<process::Child> answering;
    process::Fd listening;
    if (c.answers) {
      answering.emplace(foreign_server(taken));
    } else {
      listening = process::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(taken);
      ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listening.get(), 4), 0);
    }

    ASSERT_TRUE(wait_state(*r, id, SlotState::Running, 60s)) << "state " << residency::state_name(slot(*r, id)->state);
    const std::uint16_t moved = r->endpoint(id)->first;
    EXPECT_GT(moved, taken);
    EXPECT_EQ(chat_model(moved), m.path);
    EXPECT_FALSE(testing::process_alive(own));
    EXPECT_FALSE(slot(*r, id)->failure);
    EXPECT_TRUE(events_.payloads("runtime-repair-needed").empty());
    if (c.answers) EXPECT_NE(chat_model(taken), m.path);  // the other program still answers there
    r->shutdown();
    if (answering) answering->kill();
  }
}

TEST_F(ResidencyServingTest, AServerThatEndsIsReapedAtOnceWhileTheSlotRuns) {
  auto r = make(40);
  add_model("m", 2);
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "m"));
  ASSERT_TRUE(r->warm(id));
  ASSERT_TRUE(wait_state(*r, id, SlotState::Running));
  const pid_t pid = wait_start(1);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const fs::path entry = "/proc/" + std::to_string(pid);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(entry) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(entry)) << "left as a zombie";
  r->shutdown();
}

// A snapshot as a download leaves it: its checksum file lists the manifest that came with it.
TEST_F(ResidencyServingTest, ADownloadedManifestStartsNoProgramOfItsOwnEvenAfterARestart) {
  install_user_server();
  const fs::path marker = tmp_.path() / "ran";
  const auto m = add_model("dl", 2);
  const fs::path dir = m.path;
  const std::string shipped = manifest("sh -c touch${IFS}" + marker.string());
  write_file(dir / "tarnquiver.serving.json", shipped);
  write_file(dir / "SHA256SUMS", crypto::sha256_hex("{}") + "  config.json\n" + crypto::sha256_hex(shipped) +
                                     "  ./tarnquiver.serving.json\n");
  const std::string refusal = fmt::format(
      "serving manifest {} came with a download and names a program other than the managed launcher; write your "
      "own manifest to serve this model with another program",
      (dir / "tarnquiver.serving.json").string());

  auto r = make(40);
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "dl"));
  EXPECT_EQ(r->warm(id).error(), refusal);
  EXPECT_EQ(slot(*r, id)->state, SlotState::Stopped);
  EXPECT_FALSE(slot(*r, id)->port);

  // Saved warm, as if it had run when the application quit: the next start refuses it again.
  const std::vector<PersistedSlot> saved{{id, "dl", dir.string(), true, false, std::nullopt, 2, 0}};
  ASSERT_TRUE(db_->save_residency(saved));
  r.reset();
  auto after = make(40);
  after->restore();
  EXPECT_EQ(slot(*after, id)->state, SlotState::Stopped);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(starts().empty());

  // The user's own manifest for the same model is honoured.
  write_file(dir / "tarnquiver.serving.json", manifest("tq-user-server"));
  ASSERT_TRUE(after->warm(id));
  ASSERT_TRUE(wait_state(*after, id, SlotState::Running));
  EXPECT_EQ(starts().size(), 1u);
  after->shutdown();
}

TEST_F(ResidencyServingTest, AManifestsOwnFaultIsTheAnswerNotTheMissingRuntime) {
  {
    std::lock_guard lock(mutex_);
    runtime_ok_ = false;
  }
  auto r = make(40);
  struct Case {
    std::string id;
    std::string manifest;
    std::string want;  // {} is the manifest's path
  } cases[] = {
      {"not-json", "{", "EOF while parsing an object at line 1 column 1"},
      {"v2", R"({"schema_version":"tarnquiver.serving.v2","server":{"launcher":"x","model_arg":"--model"}})",
       "unsupported serving manifest version tarnquiver.serving.v2 at {}"},
      {"blank", R"({"schema_version":"tarnquiver.serving.v1","server":{"launcher":"  ","model_arg":"--model"}})",
       "serving manifest has an empty launcher at {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto m = add_model(c.id, 2);
    write_file(fs::path(m.path) / "tarnquiver.serving.json", c.manifest);
    const auto id = r->add_slot();
    ASSERT_TRUE(r->assign(id, c.id));
    EXPECT_EQ(r->warm(id).error(), fmt::format(fmt::runtime(c.want), (fs::path(m.path) / "tarnquiver.serving.json").string()));
  }
  EXPECT_TRUE(events_.payloads("runtime-repair-needed").empty());
  // Without a manifest the runtime check still answers.
  add_model("plain", 2);
  const auto plain = r->add_slot();
  ASSERT_TRUE(r->assign(plain, "plain"));
  EXPECT_TRUE(r->warm(plain).error().starts_with("mlx-vlm is required to run local models but is unavailable: "));
}

// A server that fails keeps its exit and its last words with the slot; only a server started
// through the managed launcher puts the MLX runtime in question.
TEST_F(ResidencyServingTest, AFailedServerKeepsItsExitAndLastWordsAndOnlyTheManagedOneBlamesMlx) {
  install_user_server();
  std::string words;
  for (int i = 1; i <= 20; ++i) words += fmt::format("loading shard {}\n", i);
  words += "\x1b[31mError:\x1b[0m weights are MLX-only\r\n";
  const std::string fake = json::write(json::Value{{"mode", "exit"}, {"exit_code", 3}, {"stderr", words}});
  std::string last;
  for (int i = 10; i <= 20; ++i) last += fmt::format("loading shard {}\n", i);
  last += "Error: weights are MLX-only";
  struct Case {
    const char* id;
    bool manifest;
  } cases[] = {{"own-server", true}, {"managed", false}};
  auto r = make(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    events_.clear();
    const auto m = add_model(c.id, 2, fake);
    if (c.manifest) write_file(fs::path(m.path) / "tarnquiver.serving.json", manifest("tq-user-server"));
    const auto id = r->add_slot();
    ASSERT_TRUE(r->assign(id, c.id));
    ASSERT_TRUE(r->warm(id));
    ASSERT_TRUE(wait_state(*r, id, SlotState::Error, 30s));
    const auto failed = *slot(*r, id);
    ASSERT_TRUE(failed.failure);
    EXPECT_EQ(failed.failure->reason, "local model server exited before it became ready");
    EXPECT_EQ(failed.failure->exit_status, "exit status: 3");
    EXPECT_EQ(failed.failure->output, last);
    EXPECT_EQ(failed.failure->mlx, !c.manifest);
    // The event follows the state it reports: it may arrive a moment after the state is seen.
    EXPECT_TRUE(events_.wait_for_text("residency-changed", R"("failure":{"reason":)"));
    if (c.manifest) {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(events_.payloads("runtime-repair-needed").empty());
    } else {
      ASSERT_TRUE(events_.wait_for("runtime-repair-needed", 1));
    }
    // Warming again starts afresh: the old failure is not shown while it loads, and a cooled slot
    // shows none.
    ASSERT_TRUE(r->warm(id));
    EXPECT_FALSE(slot(*r, id)->failure);
    ASSERT_TRUE(wait_state(*r, id, SlotState::Error, 30s));
    EXPECT_TRUE(slot(*r, id)->failure);
    r->cool(id);
    EXPECT_FALSE(slot(*r, id)->failure);
  }
  // Slots that never failed carry no failure key at all.
  EXPECT_EQ(json::write(r->snapshot()).find(R"("failure":null)"), std::string::npos);
}

TEST(OutputTail, KeepsTheLastReadableLines) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"nothing", {}, 8192, ""},
      {"lines across writes", {"one\ntw", "o\n\nthree"}, 8192, "one\ntwo\nthree"},
      {"colour codes and a redrawn progress line", {"\x1b[1;31mfail\x1b[0m\r\n", "10%\r50%\r100%\n"}, 8192, "fail\n100%"},
      {"only the last twelve lines", {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n"}, 8192,
       "3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14"},
      // The front was dropped mid-line: that piece is not shown as if it were a line.
      {"the cut front line is dropped", {"abcdefgh\nlast\n"}, 8, "last"},
      {"invalid bytes replaced, controls dropped", {"bad \xff\x01 byte\n"}, 8192, "bad \xef\xbf\xbd byte"},
      {"a long line is cut", {std::string(400, 'x') + "\n"}, 8192, std::string(300, 'x') + "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    residency::OutputTail tail(c.limit);
    for (const auto& w : c.writes) tail.append(w);
    EXPECT_EQ(tail.last_lines(), c.want);
  }
  // A real stream is drained to its end.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto tail = residency::OutputTail::start(process::Fd(fds[0]));
  ASSERT_EQ(::write(fds[1], "first\nsecond\n", 13), 13);
  ::close(fds[1]);
  ASSERT_TRUE(tail->wait_closed(10s));
  EXPECT_EQ(tail->last_lines(), "first\nsecond");
}

}  // namespace
}  // namespace tq
