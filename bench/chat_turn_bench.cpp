// What a chat turn costs beyond its model: POST /api/chat/completion on a warm slot, through the
// running router of a headless application, the real command-line tool's runtime check and the
// real conversation runtime, against the same request sent straight to the stand-in model server
// the slot runs, and against a bare `node -e 0` without NODE_EXTRA_CA_CERTS (the process start
// every turn's check pays, which the desktop starts without that file). The three take turns,
// every round. Target: the turn's overhead (its time less the direct request's) at most the bare
// start plus 20 ms, the median of the rounds' ratios, whether the variable is set or not. Where it
// is set, a bare start with it is shown beside, as a fourth.
//   bench_chat_turn_bench [rounds=15]

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "chat/local_slots.h"
#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "core/process/process.h"
#include "platform/shell_headless.h"
#include "server/routes.h"
#include "store/db.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hs = tq::http_server;
namespace http = tq::http_client;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'c');
const fs::path kSource = TQ_SOURCE_DIR;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;

  // A private HOME: the runtime's state, the store and the model live there.
  char home_template[] = "/tmp/tq-chat-turn-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (!home) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  ::unsetenv("TARNQUIVER_API_KEY");
  ::setenv("TARNQUIVER_BIN", (kSource / "resources/tarnquiver-cli/bundle/tarnquiver.js").c_str(), 1);

  // The stand-in model server the warm slot runs.
  const fs::path model_dir = fs::path(home) / "models" / "bench-model";
  fs::create_directories(model_dir);
  std::ofstream(model_dir / "config.json") << "{}";
  std::ofstream(model_dir / "fake-server.json") << R"({"reply":["The tide ","comes in ","twice a day."]})";
  const std::uint16_t model_port = free_port();
  tq::process::Command serve("node");
  serve.arg((kSource / "tests/fakes/model_server.mjs").string())
      .arg("--model").arg(model_dir.string()).arg("--host").arg("127.0.0.1").arg("--port")
      .arg(std::to_string(model_port));
  auto model_server = tq::process::Child::spawn(serve);
  if (!model_server) {
    std::fprintf(stderr, "model server: %s\n", model_server.error().c_str());
    return 1;
  }
  const std::string model_url = "http://127.0.0.1:" + std::to_string(model_port);
  http::Client client(http::Settings{.connect_timeout = std::chrono::seconds(3)});
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto answer = client.send(http::Request::get(model_url + "/v1/models"));
    up = answer && answer->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::fprintf(stderr, "the model server did not come up\n");
    return 1;
  }

  auto app = tq::shell::App::create(
      std::make_unique<tq::shell::HeadlessBackend>(tq::shell::HeadlessBackend::Options{.handle_signals = false}),
      tq::shell::AppOptions{});
  auto db = tq::Db::open(fs::path(home) / "app");
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().c_str());
    return 1;
  }
  app->manage<tq::Db>(*db);
  if (!(*db)->setting_set("server_token", kToken)) return 1;
  tq::chat::LocalSlot slot;
  slot.id = 1;
  slot.model_id = "bench-model";
  slot.model_path = model_dir.string();
  slot.state = "running";
  slot.port = model_port;
  slot.mem_gb = 1.0;
  app->manage<tq::chat::LocalSlots>(std::make_shared<tq::chat::FixedSlots>(std::vector<tq::chat::LocalSlot>{slot}));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i) {
    workers.emplace_back([&io] { io.run(); });
  }
  auto server = hs::Server::start(io.get_executor(), 0, tq::server::router(tq::server::Ctx{app, kToken}));
  if (!server) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  // The runtime's tool callback and the tool credential name this server.
  ::setenv("TARNQUIVER_SERVER_PORT", std::to_string(server->port()).c_str(), 1);
  const std::string api = "http://127.0.0.1:" + std::to_string(server->port());

  int turn_number = 0;
  auto turn = [&]() -> double {
    tq::json::Value body{{"slot_id", 1}, {"prompt", "When does the tide come in?"},
                         {"session_id", "bench-" + std::to_string(turn_number++)}, {"max_tokens", 64}};
    auto start = Clock::now();
    auto answer = client.send(http::Request::post_json(api + "/api/chat/completion", body).bearer(kToken));
    const double ms = ms_since(start);
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "turn failed: %s\n", answer ? answer->body.c_str() : answer.error().c_str());
      std::exit(1);
    }
    return ms;
  };
  auto direct = [&]() -> double {
    tq::json::Value body{{"model", model_dir.string()},
                         {"messages", tq::json::Value::array({tq::json::Value{{"role", "user"},
                                                                               {"content", "When does the tide come in?"}}})},
                         {"stream", true},
                         {"max_tokens", 64}};
    auto start = Clock::now();
    auto answer = client.send(http::Request::post_json(model_url + "/v1/chat/completions", body));
    const double ms = ms_since(start);
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "direct request failed\n");
      std::exit(1);
    }
    return ms;
  };
  // A bare start, without the certificate file node would load, as the check's own start is; or
  // as the environment runs it.
  auto bare_node = [&](bool with_extra_ca = false) -> double {
    tq::process::Command cmd = tq::process::Command::from_argv({"node", "-e", "0"});
    if (!with_extra_ca) cmd.remove_env("NODE_EXTRA_CA_CERTS");
    auto start = Clock::now();
    auto out = tq::process::run(std::move(cmd));
    const double ms = ms_since(start);
    if (!out || !out->status.success()) std::exit(1);
    return ms;
  };
  const char* extra_ca = ::getenv("NODE_EXTRA_CA_CERTS");
  const bool extra_ca_set = extra_ca && *extra_ca;

  // The first turn starts the runtime; the next ones find it warm.
  turn();
  turn();
  std::vector<double> turns, directs, nodes, with_extra_ca;
  for (int r = 0; r < rounds; ++r) {
    // The direct request follows the bare start, so the model server has idled about as long
    // before it as before the turn's own call, which follows the tool's run.
    turns.push_back(turn());
    nodes.push_back(bare_node());
    directs.push_back(direct());
    if (extra_ca_set) with_extra_ca.push_back(bare_node(true));
  }
  const double t = median(turns), d = median(directs), n = median(nodes);
  const double overhead = t - d;
  std::printf("%-44s %10s %10s %10s\n", "", "p50 ms", "min ms", "max ms");
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("%-44s %10.1f %10.1f %10.1f\n", name, median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  };
  row("POST /api/chat/completion (warm slot)", turns);
  row("the same request straight to the model", directs);
  row("node -e 0 (without NODE_EXTRA_CA_CERTS)", nodes);
  std::printf("turn overhead %.1f ms against node -e 0 + 20 ms = %.1f ms: %.2fx of the medians\n", overhead, n + 20,
              overhead / (n + 20));
  // This machine's process starts drift by tens of milliseconds between rounds, and a turn holds
  // one: the target is judged round by round, each turn against the start and request beside it.
  std::vector<double> paired;
  for (int r = 0; r < rounds; ++r) paired.push_back((turns[r] - directs[r]) / (nodes[r] + 20));
  const double ratio = median(paired);
  std::printf("turn overhead against node -e 0 + 20 ms, round by round: p50 %.2fx, min %.2fx, max %.2fx "
              "(target <= 1x: %s)\n",
              ratio, *std::min_element(paired.begin(), paired.end()), *std::max_element(paired.begin(), paired.end()),
              ratio <= 1 ? "met" : "MISSED");
  if (extra_ca_set) row("node -e 0 with NODE_EXTRA_CA_CERTS", with_extra_ca);

  server->stop();
  work.reset();
  io.stop();
  for (auto& th : workers) th.join();
  // The runtime outlives its start command; stop the one this run started.
  std::ifstream state(fs::path(home) / ".tarnquiver/runtime/conversation/runtime.json");
  std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  if (auto parsed = tq::json::parse(text); parsed && parsed->contains("pid")) ::kill((*parsed)["pid"].get<pid_t>(), SIGTERM);
  model_server->terminate();
  std::error_code ec;
  fs::remove_all(home, ec);
  return ratio <= 1 ? 0 : 2;
}
