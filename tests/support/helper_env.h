// Shared pieces of the helper-program tests: a private temporary HOME with its own tool
// directory, environment variables restored when the test ends, and small file builders.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tq::testing {

// Sets and unsets environment variables, restoring every touched one on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::filesystem::path write_file(const std::filesystem::path& p, const std::string& content,
                                        unsigned mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
  return p;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::filesystem::path fake(const std::string& name) {
  return std::filesystem::path(TQ_FAKES_DIR) / name;
}

// A HOME of its own whose ~/.local/bin (searched before every system directory) holds the
// given fakes, and a PATH of one empty directory; the TARNQUIVER_ overrides are cleared.
class ToolHome {
 public:
  explicit ToolHome(const std::vector<std::string>& fakes = {}) {
    home_ = dir_.path() / "home";
    bin_ = home_ / ".local/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(dir_.path() / "path");
    env_.set("HOME", home_.string()).set("PATH", (dir_.path() / "path").string());
    for (const char* name : {"TARNQUIVER_BIN", "TARNQUIVER_BUNDLED_BIN", "TARNQUIVER_BUNDLED_PACKAGE_ROOT",
                             "TARNQUIVER_BUNDLED_NODE", "TARNQUIVER_MLX_VLM_SERVER"}) {
      env_.unset(name);
    }
    for (const auto& f : fakes) std::filesystem::create_symlink(fake(f), bin_ / f);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& bin() const { return bin_; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path home_, bin_;
};

}  // namespace tq::testing
