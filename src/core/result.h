#pragma once

#include <expected>
#include <string>

namespace tq {

// Errors are one-line messages passed upward unchanged to the command or route that reports them.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace tq

// Unwraps a Result, returning its error early from the enclosing function.
#define TQ_TRY(expr)                                             \
  ({                                                             \
    auto&& tq_try_result_ = (expr);                              \
    if (!tq_try_result_) return std::unexpected(std::move(tq_try_result_).error()); \
    std::move(tq_try_result_).value();                           \
  })

// For Result<void>: returns the error early, yields nothing.
#define TQ_CHECK(expr)                                           \
  do {                                                           \
    auto&& tq_check_result_ = (expr);                            \
    if (!tq_check_result_) return std::unexpected(std::move(tq_check_result_).error()); \
  } while (0)
