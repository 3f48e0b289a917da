// Small builders shared by the training-plan tests: a workload root with its card, dataset
// files, and the command-line tool (real or scripted) reached through TARNQUIVER_BIN.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json/json.h"
#include "platform/shell_headless.h"
#include "shell/bin.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"

namespace tq::testing {

struct Workload {
  TempDir dir;
  std::filesystem::path root = dir.path() / "root";
  Workload() {
    std::filesystem::create_directories(root);
    write_file(root / "workload-card.json", "{}");
  }
  std::filesystem::path put(const std::string& name, const std::string& content) const {
    return write_file(dir.path() / name, content);
  }
};

inline std::filesystem::path real_cli() {
  return std::filesystem::path(TQ_FAKES_DIR) / ".." / ".." / "resources" / "tarnquiver-cli" / "bundle" /
         "tarnquiver.js";
}

// The command-line tool as TARNQUIVER_BIN names it, for the life of the object. The test program
// stands as the application: the build's reader program is linked beside it, where the tool looks.
class CliOverride {
 public:
  explicit CliOverride(const std::filesystem::path& program) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    bin::set_layout(bin::Layout{ec ? std::nullopt : std::optional(self), dir_.path() / "no-build-tree"});
    env_.set("TARNQUIVER_BIN", program.string());
  }
  ~CliOverride() { bin::set_layout(std::nullopt); }
  ScopedEnv& env() { return env_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The scripted tool: answers by argument list, logs every argument list.
class ScriptedTool : public CliOverride {
 public:
  explicit ScriptedTool(const json::Value& script) : CliOverride(fake("runtime-cli")) {
    write_file(dir() / "script.json", json::write(script));
    env().set("FAKE_RUNTIME_CLI_SCRIPT", (dir() / "script.json").string())
        .set("FAKE_RUNTIME_CLI_LOG", (dir() / "log.jsonl").string());
  }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir() / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      out.push_back(json::parse(line).value()["argv"].get<std::vector<std::string>>());
    }
    return out;
  }
};

// Phase records sent on a recording page's channels, parsed.
inline std::vector<json::Value> records_of(const shell::RecordingPage& page) {
  std::vector<json::Value> out;
  for (const auto& r : page.channel_records()) out.push_back(json::parse(r.json).value());
  return out;
}

// A classification table: `per_label` rows of each label, each row its own group.
inline std::string ticket_csv(int labels, int per_label) {
  std::string csv = "ticket,body,label\n";
  for (int l = 0; l < labels; ++l) {
    for (int i = 0; i < per_label; ++i) {
      csv += "T" + std::to_string(l * 1000 + i) + ",message " + std::to_string(i) + " of kind " +
             std::to_string(l) + ",kind" + std::to_string(l) + "\n";
    }
  }
  return csv;
}

}  // namespace tq::testing
