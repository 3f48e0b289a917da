// The scripted command-line tool (tests/fakes/runtime-cli) in a private HOME, with the store's
// server token and port known, as the readiness and run tests use it.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "runtime/conversation_sidecar.h"
#include "runtime_fixtures.h"
#include "shell/bin.h"
#include "support/helper_env.h"

namespace tq::testing {

inline const std::string kServerToken(64, 'e');
inline constexpr const char* kServerPort = "17931";

class ScriptedCli {
 public:
  ScriptedCli() {
    // Only the scripted tool can be found: no copy from the source tree stands in.
    bin::set_layout(bin::Layout{std::nullopt, home_.root() / "no-build-tree"});
    home_.env()
        .set("TARNQUIVER_BIN", fake("runtime-cli").string())
        .set("FAKE_RUNTIME_CLI_SCRIPT", script_path().string())
        .set("FAKE_RUNTIME_CLI_LOG", log_path().string())
        .set("TARNQUIVER_SERVER_PORT", kServerPort)
        .unset("TARNQUIVER_API_KEY")
        .unset("TARNQUIVER_GATEWAY_URL");
    write_script();
  }
  ~ScriptedCli() { bin::set_layout(std::nullopt); }
  ScriptedCli(const ScriptedCli&) = delete;
  ScriptedCli& operator=(const ScriptedCli&) = delete;

  // Stores the local server's token, so server::info answers.
  void sign_server(AppWithStore& app) { ASSERT_TRUE(app.db->setting_set("server_token", kServerToken)); }

  void answer(const std::string& args, json::Value answer) {
    script_[args] = std::move(answer);
    write_script();
  }
  void status(const std::string& sub, const conversation_sidecar::CliRuntimeStatus& s, json::Value extra = json::Value::object()) {
    extra["out"] = json::write(s);
    answer("runtime " + sub + " --json", std::move(extra));
  }

  // One entry per call: {"argv": [...], "env": {...}}, or {"overlap": true}.
  std::vector<json::Value> calls() const {
    std::vector<json::Value> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
    return out;
  }
  std::vector<std::string> subcommands() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.contains("argv")) out.push_back(c["argv"][1].get<std::string>());
    }
    return out;
  }

  // A file under the private directory with the given text.
  std::string file(const std::string& name, const std::string& text) {
    return write_file(home_.root() / name, text).string();
  }

  ToolHome& home() { return home_; }

 private:
  std::filesystem::path script_path() const { return home_.root() / "cli-script.json"; }
  std::filesystem::path log_path() const { return home_.root() / "cli-calls.jsonl"; }
  void write_script() {
    json::Value all = json::Value::object();
    for (const auto& [k, v] : script_) all[k] = v;
    write_file(script_path(), json::write(all));
  }

  ToolHome home_;
  std::map<std::string, json::Value> script_;
};

// A status record the way a healthy runtime reports itself.
inline conversation_sidecar::CliRuntimeStatus ready_status(std::optional<std::string> tool_token_path,
                                                           std::optional<std::string> token_path = std::nullopt,
                                                           std::optional<std::string> base_url = std::string("http://127.0.0.1:9")) {
  conversation_sidecar::CliRuntimeStatus s;
  s.installed = s.running = s.healthy = true;
  s.runtime_version = "0.3.44";
  s.event_schema = std::string(kRuntimeEventSchema);
  s.detail = "runtime is running";
  s.base_url = std::move(base_url);
  s.token_path = std::move(token_path);
  s.tool_token_path = std::move(tool_token_path);
  return s;
}

}  // namespace tq::testing
