#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "app/assets.h"
#include "app/config.h"
#include "core/result.h"

namespace tq {

// The application context: the configuration record, the front end's permission table and the
// embedded front end.
struct Context {
  config::AppConfig config;
  config::PackageInfo package;
  std::span<const std::string_view> allowed_plugin_commands;
  std::span<const assets::CompressedAsset> assets;
};

// The context constructor.
Result<Context> run_inner(std::span<const assets::CompressedAsset> assets);

// Builds the context on a thread of its own with an 8 MiB stack. A constructor that fails (or
// throws) ends the process with status 101 after one line on standard error.
Context create_context_or_exit(const std::function<Result<Context>()>& constructor);

// True for `--headless`, or when neither $DISPLAY nor $WAYLAND_DISPLAY is set.
bool wants_headless(int argc, char** argv);

// Builds the application and runs it until it exits; returns the process exit status.
int run(int argc, char** argv);

}  // namespace tq
