#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/wait_until.h"

namespace tq::testing {

// Waits until a process just started shows its own environment: posix_spawn returns while exec
// is still setting the new program up, when /proc/<pid>/environ reads empty.
inline bool exec_settled(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return wait_until(
      [&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
        return in.get() != std::ifstream::traits_type::eof();
      },
      limit);
}

}  // namespace tq::testing
