#pragma once

#include <chrono>
#include <thread>

namespace tq::testing {

// Polls `done` every 20 ms until it holds (true) or `limit` has passed (false): for tests that
// wait on another process or a server's threads, where there is nothing to be notified by.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tq::testing
