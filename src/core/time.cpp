/*
 * Keeps the process-wide clock and converts instants to text and numbers and back. now() asks
 * whichever Clock a shared atomic pointer holds; set_clock and ScopedClock swap that pointer, so a
 * swap reaches every thread that calls now(). The text forms all go through civil, which splits an
 * instant into UTC calendar fields. parse_rfc3339 goes the other way, moving one cursor through
 * the text with small helpers.
 */
#include "core/time.h"

#include <fmt/format.h>

namespace tq::time {
namespace {

using namespace std::chrono;

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return system_clock::now(); }
};

// Built on first use and then shared, so going back to the system clock reuses the same object.
std::shared_ptr<const Clock> system_clock_instance() {
  static const auto instance = std::make_shared<const SystemClock>();
  return instance;
}

// Never destroyed, so a thread still asking for the time during exit finds it alive.
std::atomic<std::shared_ptr<const Clock>>& current_clock() {
  static auto* current = new std::atomic<std::shared_ptr<const Clock>>(system_clock_instance());
  return *current;
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

// Rounding down to the day, rather than toward zero, keeps the time of day from going negative
// before 1970: one nanosecond before the epoch gives 1969-12-31, 23:59:59 and 999999999
// nanoseconds.
Civil civil(TimePoint t) {
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> tod(ns - day);
  return {int(ymd.year()),
          unsigned(ymd.month()),
          unsigned(ymd.day()),
          unsigned(tod.hours().count()),
          unsigned(tod.minutes().count()),
          unsigned(tod.seconds().count()),
          tod.subseconds().count()};
}

std::string seconds_part(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// Reads exactly `width` ASCII digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char ch = text[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  pos += width;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char want) {
  if (pos >= text.size() || text[pos] != want) return false;
  ++pos;
  return true;
}

}  // namespace

// load() returns its own shared_ptr, which keeps the clock alive until the call ends even if
// another thread replaces it meanwhile.
TimePoint now() { return current_clock().load()->now(); }

void set_clock(std::shared_ptr<const Clock> clock) {
  current_clock().store(clock ? std::move(clock) : system_clock_instance());
}

// The instant is kept as a bare tick count so that it fits an atomic; set may then run while other
// threads read.
FixedClock::FixedClock(TimePoint at) : at_(at.time_since_epoch().count()) {}

TimePoint FixedClock::now() const { return TimePoint(TimePoint::duration(at_.load())); }

void FixedClock::set(TimePoint at) { at_.store(at.time_since_epoch().count()); }

SteppingClock::SteppingClock(TimePoint start, nanoseconds step) : start_(start), step_(step) {}

TimePoint SteppingClock::now() const {
  // fetch_add returns the count before the increment, so the first call answers `start_` itself.
  // With a step of one second the third call answers start + 2 s. Threads share the count, so each
  // call takes its own step.
  return start_ + duration_cast<TimePoint::duration>(step_ * calls_.fetch_add(1));
}

// One exchange installs the new clock and fetches the old, leaving no gap for another thread's
// change to be lost. A null clock installs the system clock.
ScopedClock::ScopedClock(std::shared_ptr<const Clock> clock)
    : previous_(current_clock().exchange(clock ? std::move(clock) : system_clock_instance())) {}

// Puts back what was current at construction, so nested scopes must end in reverse order;
// otherwise an older scope's clock would return.
ScopedClock::~ScopedClock() { current_clock().store(std::move(previous_)); }

std::string iso_seconds(TimePoint t) { return seconds_part(civil(t)) + "Z"; }

std::string rfc3339(TimePoint t) {
  Civil c = civil(t);
  std::string out = seconds_part(c);
  if (c.nanos == 0) {
  } else if (c.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", c.nanos / 1'000'000);
  } else if (c.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", c.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", c.nanos);
  }
  return out + "+00:00";
}

std::string rfc3339_millis(TimePoint t) {
  Civil c = civil(t);
  // Digits past the millisecond are cut, not rounded, so the text never names a later instant than
  // `t`.
  return fmt::format("{}.{:03}Z", seconds_part(c), c.nanos / 1'000'000);
}

Result<TimePoint> parse_rfc3339(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid RFC 3339 time: {:?}", text)); };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(text, pos, 4, y) || !expect(text, pos, '-') || !digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, d))
    return bad();
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return bad();
  ++pos;
  if (!digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, s))
    return bad();
  // The digit checks admit dates such as 02-30; ok() below refuses those that the calendar lacks.
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // Second 60 is a leap second; it is read as the first instant of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    // Worth of the first fraction digit in nanoseconds, a tenth of a second: ".25" adds 200000000
    // and 50000000. After nine digits it reaches 0.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    // A point needs at least one digit after it.
    if (pos == first) return bad();
  }

  seconds offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    // An offset says how far local time is ahead of UTC, so it is subtracted at the end:
    // 09:30+02:00 is 07:30 UTC.
    offset = sign * (hours(oh) + minutes(om));
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  // Outside the clock's range (about 1677 to 2262) the nanosecond count would overflow.
  auto first_day = ceil<days>(TimePoint::min()) + days(1);
  // The bounds are whole days, as is the parsed date, so comparing them cannot overflow. This must
  // come before the sum below, which counts in nanoseconds.
  auto last_day = floor<days>(TimePoint::max()) - days(1);
  if (sys_days(ymd) < first_day || sys_days(ymd) > last_day) return bad();
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
  return time_point_cast<TimePoint::duration>(local - offset);
}

std::int64_t unix_seconds(TimePoint t) {
  // A plain cast would round toward zero; floor puts half a second before the epoch at -1, not 0.
  return floor<seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis(TimePoint t) {
  return floor<milliseconds>(t.time_since_epoch()).count();
}

std::int64_t unix_nanos(TimePoint t) {
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// The value must fit the clock's range; with a nanosecond tick that is about 9.2 billion seconds
// either side of the epoch.
TimePoint from_unix_seconds(std::int64_t s) { return TimePoint(seconds(s)); }

TimePoint from_unix_millis(std::int64_t ms) {
  return TimePoint(duration_cast<TimePoint::duration>(milliseconds(ms)));
}

}  // namespace tq::time
