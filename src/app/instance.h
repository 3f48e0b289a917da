#pragma once

// What the process does before and around the application itself: its command line, the
// signals that end it, the one-instance lock on the data directory and the restart.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/shell.h"

namespace tq::instance {

// What the command line asks for. `text` goes to standard output when `status` is 0 and to
// standard error otherwise.
struct Arguments {
  bool start = true;  // false: print `text` and exit with `status`
  int status = 0;
  std::string text;
};
Arguments check_arguments(const std::vector<std::string_view>& args);

// The lock file inside the data directory: it names the holder's pid, for an earlier version.
inline constexpr std::string_view kLockFile = "tarnquiver.lock";

// Takes the advisory lock on the data directory itself (and on its lock file, which an earlier
// version locks) and keeps it until the process ends (the descriptors are close-on-exec, so the
// program a restart executes takes it again). The lock file is made anew by each start. Fails
// when another process holds the lock, naming its pid when the kernel's lock table shows it.
Status lock_data_dir(const std::filesystem::path& dir);

// SIGINT, SIGTERM and SIGHUP end the event loop, so the exit sequence runs. With
// `restart_on_usr1` SIGUSR1 sends the front end's "restart_app" (a test hook).
void end_on_signals(shell::AppHandle app, bool restart_on_usr1);

// Saves the program's arguments for the restart.
void remember_arguments(int argc, char** argv);

// Re-executes the program with its saved arguments after marking every descriptor above 2
// close-on-exec, so nothing of this process (its listening socket above all) reaches the next.
[[noreturn]] void restart_program();

}  // namespace tq::instance
