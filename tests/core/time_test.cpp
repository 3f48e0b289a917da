/*
 * Checks how tq::time formats, parses and converts instants, and how its clock can be replaced.
 * Expected instants are built from Unix seconds and nanoseconds by one helper, independently of
 * the parser and formatters. A ScopedClock governs time::now() until it is destroyed, so the test
 * of the default clock relies on earlier overrides having ended with their scopes.
 */
#include <gtest/gtest.h>

#include "core/time.h"

namespace {

namespace time = tq::time;
using namespace std::chrono;

// The nanoseconds are added to the seconds, also before 1970: at(-1, 500'000'000) is half a second
// before the epoch, not one and a half. The cast allows for a clock whose ticks are coarser than a
// nanosecond.
time::TimePoint at(std::int64_t unix_s, std::int64_t nanos = 0) {
  return time::TimePoint(duration_cast<time::TimePoint::duration>(seconds(unix_s) + nanoseconds(nanos)));
}

TEST(Time, FormatsEachFormFromTheInjectedClock) {
  struct Case {
    std::int64_t unix_s, nanos;
    const char* store;
    const char* rfc3339;
    const char* millis;
  };
  // The store form drops the fraction, rfc3339 prints none or 3, 6 or 9 digits as needed, and
  // millis prints exactly three. Digits are cut, not rounded: 999'999'999 ns gives .999 and stays
  // in the same second.
  const Case cases[] = {
      {1741356309, 0, "2025-03-07T14:05:09Z", "2025-03-07T14:05:09+00:00", "2025-03-07T14:05:09.000Z"},
      {1772357400, 0, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00+00:00", "2026-03-01T09:30:00.000Z"},
      {1772357400, 120'000'000, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.120+00:00",
       "2026-03-01T09:30:00.120Z"},
      {1772357400, 120'500'000, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.120500+00:00",
       "2026-03-01T09:30:00.120Z"},
      {1772357400, 1, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.000000001+00:00",
       "2026-03-01T09:30:00.000Z"},
      {1772357400, 999'999'999, "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.999999999+00:00",
       "2026-03-01T09:30:00.999Z"},
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.000Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59.500Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00", "2000-02-29T00:00:00.000Z"},
      {7258118399, 0, "2199-12-31T23:59:59Z", "2199-12-31T23:59:59+00:00", "2199-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    // Holds now() still for the calls below and is undone at the end of each pass.
    time::ScopedClock pinned(std::make_shared<time::FixedClock>(at(c.unix_s, c.nanos)));
    EXPECT_EQ(time::iso_seconds(time::now()), c.store);
    EXPECT_EQ(time::rfc3339(time::now()), c.rfc3339);
    EXPECT_EQ(time::rfc3339_millis(time::now()), c.millis);
    // Only this form keeps all the nanoseconds, so it is the one that can be parsed back to the
    // same instant.
    EXPECT_EQ(time::parse_rfc3339(c.rfc3339).value(), time::now());
  }
}

TEST(Time, ScopedClockRestoresThePreviousClock) {
  // The test keeps its own pointer so that it can move the clock while it is installed.
  auto outer = std::make_shared<time::FixedClock>(at(100));
  time::ScopedClock a(outer);
  {
    time::ScopedClock b(std::make_shared<time::SteppingClock>(at(10), seconds(5)));
    // Each call returns the current instant and then advances it by five seconds, so the first
    // reading is the start itself.
    EXPECT_EQ(time::now(), at(10));
    EXPECT_EQ(time::now(), at(15));
    EXPECT_EQ(time::now(), at(20));
  }
  EXPECT_EQ(time::now(), at(100));
  outer->set(at(200));
  EXPECT_EQ(time::now(), at(200));
}

TEST(Time, DefaultClockIsTheSystemClock) {
  auto before = system_clock::now();
  auto t = time::now();
  // The reading must lie between two direct readings of the system clock, which a leftover fixed
  // clock would fail.
  EXPECT_LE(before, t);
  EXPECT_LE(t, system_clock::now());
}

TEST(Time, ParsesRfc3339WithOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::int64_t unix_s, nanos;
  };
  // The offset is subtracted to reach UTC: 10:30 at +01:00 and 04:00 at -05:30 are both 09:30.
  // Fraction digits past the ninth are dropped, and second 60 gives the same instant as the
  // following midnight.
  const Case cases[] = {
      {"2026-03-01T09:30:00Z", 1772357400, 0},
      {"2026-03-01t09:30:00z", 1772357400, 0},
      {"2026-03-01T10:30:00+01:00", 1772357400, 0},
      {"2026-03-01T04:00:00-05:30", 1772357400, 0},
      {"2026-03-01T09:30:00.5Z", 1772357400, 500'000'000},
      {"2026-03-01T09:30:00.123456789123Z", 1772357400, 123'456'789},
      {"2026-03-01T09:30:00.000+00:00", 1772357400, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = time::parse_rfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, at(c.unix_s, c.nanos));
  }
}

TEST(Time, RefusesMalformedRfc3339) {
  // The last entry is well formed and is refused only because TimePoint can't hold it; it must
  // give an error, not a wrapped value.
  const char* bad[] = {
      "",
      "2026-03-01",
      "2026-03-01T09:30:00",         // offset missing
      "2026-03-01 09:30:00Z",        // space separator
      "2026-3-01T09:30:00Z",         // short month
      "2026-13-01T09:30:00Z",        // month out of range
      "2026-02-29T09:30:00Z",        // not a leap year
      "2026-03-01T24:00:00Z",        // hour out of range
      "2026-03-01T09:60:00Z",        // minute out of range
      "2026-03-01T09:30:61Z",        // second out of range
      "2026-03-01T09:30:00.Z",       // empty fraction
      "2026-03-01T09:30:00+0100",    // offset without colon
      "2026-03-01T09:30:00+24:00",   // offset out of range
      "2026-03-01T09:30:00Z ",       // trailing characters
      " 2026-03-01T09:30:00Z",       // leading white space
      "9999-12-31T23:59:59Z",        // beyond the clock's range
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto got = time::parse_rfc3339(text);
    ASSERT_FALSE(got.has_value());
    // Matches just the common part of the message, so the rest of the wording may differ by cause.
    EXPECT_NE(got.error().find("invalid RFC 3339 time"), std::string::npos);
  }
}

TEST(Time, UnixUnitsRoundTowardNegativeInfinity) {
  EXPECT_EQ(time::unix_seconds(at(1772357400, 999'999'999)), 1772357400);
  EXPECT_EQ(time::unix_millis(at(1772357400, 999'999'999)), 1772357400999);
  EXPECT_EQ(time::unix_nanos(at(1772357400, 7)), 1772357400000000007);
  // This is -0.5 s. Rounding toward zero would give 0 and put it in the first second after the
  // epoch; rounding down gives -1.
  EXPECT_EQ(time::unix_seconds(at(-1, 500'000'000)), -1);
  // The same rule one unit down: half a millisecond before the epoch is -1 ms.
  EXPECT_EQ(time::unix_millis(at(-1, 999'500'000)), -1);
  EXPECT_EQ(time::from_unix_millis(1772357400123), at(1772357400, 123'000'000));
  EXPECT_EQ(time::from_unix_seconds(-86400), at(-86400));
}

}  // namespace
