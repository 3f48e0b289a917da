// A private folder and the scripted capture-import stand-in as the command-line tool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"

namespace tq::testing {

// The error of a failed step, or "<ok>".
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error();
}

class CaptureImportTool {
 public:
  CaptureImportTool() {
    env_.set("TARNQUIVER_BIN", std::string(TQ_FAKES_DIR) + "/capture_import_tool.js");
    env_.set("TQ_FAKE_ARGS_FILE", args_file().string());
    script({});
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path args_file() const { return dir_.path() / "tool-args.json"; }

  // The steps the tool runs at its next start.
  void script(const std::vector<std::string>& steps) { env_.set("TQ_FAKE_STEPS", json::write(json::Value(steps))); }
  // Steps by capture-import verb, for callers that run the tool more than once.
  void script_by_verb(const json::Value& steps) { env_.set("TQ_FAKE_STEPS_BY_VERB", json::write(steps)); }
  // The arguments of the last start, or an empty array when the tool did not run.
  json::Value last_args() const {
    if (!std::filesystem::exists(args_file())) return json::Value::array();
    return *json::parse(read_file(args_file()));
  }
  void forget_args() const { std::filesystem::remove(args_file()); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace tq::testing
