#pragma once

#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "core/result.h"

namespace tq::models {

// A blocking command body that throws still answers once, with its command's own task-failure
// message.
template <class F>
auto caught(std::string_view failure, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", failure, e.what()));
  } catch (...) {
    return fail(fmt::format("{}: unknown error", failure));
  }
}

}  // namespace tq::models
