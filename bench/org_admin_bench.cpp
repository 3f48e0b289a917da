// The organisation commands that send several requests at once, against the gateway stand-in
// with every one of those requests delayed by 200 ms: `setup_info` (three requests) and
// `billing_overview` (four), each against one request delayed alike, in one run.
//
//   build/debug/bench/bench_org_admin_bench [runs=5]
//
// Needs node on PATH. Target: each command within 1.3x of the single request.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "account/billing.h"
#include "account/org_setup.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/process/process.h"

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "org admin bench: %s\n", why.c_str());
  std::exit(1);
}

// Returns the fastest of the runs, since other load on the machine can only lengthen a run. One
// failed call ends the benchmark, so an error that returns early can't pass for a fast time.
double best_seconds(int runs, const std::function<bool()>& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!fn()) die("a call failed");
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  process::ignore_sigpipe();

  // mkdtemp replaces the X characters in place, so it needs a writable string, and home is taken
  // from it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "tq-org-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path home = tmpl;

  process::Command service("node");
  service.arg(std::string(TQ_SOURCE_DIR) + "/tests/fakes/org_gateway.mjs");
  service.stdin_mode = process::Stdio::pipe();
  service.stdout_mode = process::Stdio::pipe();
  service.stderr_mode = process::Stdio::inherit();
  auto child = process::Child::spawn(service);
  if (!child) die(child.error());
  process::Fd service_stdin = child->take_stdin();  // the service ends when this closes
  process::LineReader lines(child->take_stdout());
  // The first line on the service's stdout is JSON that carries its port, so waiting for it also
  // waits for the service to start.
  auto first = lines.next({}, std::chrono::seconds(30));
  if (!first || !*first) die("the gateway stand-in did not start");
  const int port = json::parse(**first).value_or(json::Value::object()).value("port", 0);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  fs::create_directories(home / ".tarnquiver");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a command can read it. HOME is pointed at this directory below, and the two variables are
  // unset so that the environment holds no other key or gateway.
  std::ofstream(home / ".tarnquiver" / "credentials.json")
      << json::write(json::Value{{"orgs", {{"org-1", {{"api_key", "tq-test-key"}, {"gateway_url", base}}}}}});
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("TARNQUIVER_API_KEY");
  ::unsetenv("TARNQUIVER_GATEWAY_URL");

  const std::string org = "/admin/v1/orgs/org-1/";
  json::Value faults = json::Value::array();
  // The list includes models, the path of the single request timed below, so the baseline carries
  // the same 200 ms as the commands' requests.
  for (const char* path : {"api_keys", "projects", "models", "billing/balance", "billing/summary", "billing/usage-by-model",
                           "billing/trend"}) {
    faults.push_back({{"path", org + path}, {"delay_ms", 200}});
  }
  // The delays must be in place before the first timing; without them the ratios would compare
  // undelayed calls.
  auto set = http_client::Client().send(http_client::Request::get(base + "/__faults").with_method("PUT").json_body(faults));
  if (!set || set->status != 200) die("could not script the delays");

  http_client::Client client;
  auto single = http_client::Request::get(base + org + "models");
  single.bearer("tq-test-key");
  // The baseline for both ratios. Three delayed requests sent one after another would take about
  // 3x this time, four about 4x, so a ratio near 1 shows that they overlap.
  const double one = best_seconds(runs, [&] { auto r = client.send(single); return r && r->ok(); });
  const double setup = best_seconds(runs, [] { return org_setup::setup_info().has_value(); });
  const double billing = best_seconds(runs, [] { return billing::billing_overview("2026-01-01", "2026-01-31").has_value(); });

  std::printf("one delayed request   %.3f s\n", one);
  std::printf("setup_info            %.3f s  (%.2fx, target <= 1.30x)\n", setup, setup / one);
  std::printf("billing_overview      %.3f s  (%.2fx, target <= 1.30x)\n", billing, billing / one);
  std::error_code ec;
  fs::remove_all(home, ec);
  // Exits with 0 when both ratios are within the target and 2 when either is over, apart from the
  // 1 that die uses. With a baseline of 0.210 s, 0.260 s gives 1.24x and passes.
  return setup / one <= 1.3 && billing / one <= 1.3 ? 0 : 2;
}
