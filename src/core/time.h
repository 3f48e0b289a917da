#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::time {

using TimePoint = std::chrono::system_clock::time_point;

// Source of "now" for the whole process, so tests can pin or step time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The current time from the process-wide clock (the system clock unless a test replaced it).
TimePoint now();

// Replaces the process-wide clock; nullptr restores the system clock.
void set_clock(std::shared_ptr<const Clock> clock);

// Always answers the same instant until set again.
class FixedClock : public Clock {
 public:
  explicit FixedClock(TimePoint at);
  TimePoint now() const override;
  void set(TimePoint at);

 private:
  std::atomic<TimePoint::rep> at_;
};

// Answers start, start + step, start + 2 * step, ... on successive calls.
class SteppingClock : public Clock {
 public:
  SteppingClock(TimePoint start, std::chrono::nanoseconds step);
  TimePoint now() const override;

 private:
  TimePoint start_;
  std::chrono::nanoseconds step_;
  mutable std::atomic<std::int64_t> calls_{0};
};

// Installs a clock for the lifetime of a scope and restores the previous one afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<const Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<const Clock> previous_;
};

// "%Y-%m-%dT%H:%M:%SZ" in whole seconds (the store clock form): 2025-03-07T14:05:09Z.
std::string iso_seconds(TimePoint t);
// RFC 3339 with "+00:00" and as many fraction digits as needed: none, 3, 6 or 9.
std::string rfc3339(TimePoint t);
// RFC 3339 with exactly three fraction digits and "Z": 2026-03-01T09:30:00.000Z.
std::string rfc3339_millis(TimePoint t);

// Reads RFC 3339 date-time text (any offset, fraction up to nanoseconds kept).
Result<TimePoint> parse_rfc3339(std::string_view text);

// Whole units since the Unix epoch, rounded toward negative infinity.
std::int64_t unix_seconds(TimePoint t);
std::int64_t unix_millis(TimePoint t);
std::int64_t unix_nanos(TimePoint t);
TimePoint from_unix_seconds(std::int64_t seconds);
TimePoint from_unix_millis(std::int64_t millis);

}  // namespace tq::time
