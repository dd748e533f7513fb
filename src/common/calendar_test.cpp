/*
 * Tests the calendar conversions against the C library and against tables of fixed answers, and
 * local time in zones whose clocks change. Zone switches the process's TZ for a scope and puts it
 * back, so a case doesn't inherit the zone of the one before. The environment is shared by the
 * whole process, so these tests must not run beside threads that use local time. The expected
 * values also need the system's zone database, including its "right/" zones.
 */
#include "common/calendar.hpp"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

// The process's time zone for one scope.
class Zone {
 public:
  explicit Zone(const char* name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // tzset after it matters because localtime_r isn't required to notice a changed TZ by itself.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", name, 1);
    ::tzset();
  }
  // A copy would restore TZ a second time, possibly in the middle of another scope.
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;
  ~Zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from set to an empty string; the destructor
  // then removes the variable.
  std::optional<std::string> old_;
};

// The C library's UTC calendar as the oracle, from before year 0 to past 9999.
TEST(Calendar, AgreesWithTheCLibraryInUtc) {
  // Around 1970, 2000-02-29, 0000-01-01 and the end of 9999.
  std::vector<std::int64_t> times = {0,         -1,           86399,        86400,
                                     951782400, -62167219200, 253402300799, 253402300800};
  // The step is 365 days, 3 hours and 61 seconds, so both the date and the time of day drift and
  // the samples don't keep hitting the same point of the year.
  for (std::int64_t t = -70000000000LL; t < 300000000000LL; t += 86400LL * 365 + 3 * 3600 + 61)
    times.push_back(t);
  for (const std::int64_t t : times) {
    SCOPED_TRACE(t);
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // A fatal check, since the comparisons below mean nothing without the library's fields.
    ASSERT_NE(::gmtime_r(&tt, &tm), nullptr);
    const CivilTime c = civil_from_seconds(t);
    EXPECT_EQ(c, civil_of(tm));
    EXPECT_EQ(seconds_from_civil(c), t);
    // Adds the time of day by hand, which tests days_from_civil directly and not just through
    // seconds_from_civil.
    EXPECT_EQ(
        days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second,
        t);
  }
}

TEST(Calendar, ValidDatesAndTimesOfDay) {
  struct Case {
    const char* name;
    CivilTime t;
    bool want;
  } const kCases[] = {
      {"ordinary", {2023, 6, 1, 12, 0, 0}, true},
      {"leap day", {2024, 2, 29, 0, 0, 0}, true},
      {"leap day of a century divisible by 400", {2000, 2, 29, 0, 0, 0}, true},
      {"no leap day in a common year", {2023, 2, 29, 0, 0, 0}, false},
      {"no leap day in 1900", {1900, 2, 29, 0, 0, 0}, false},
      {"30 February", {2024, 2, 30, 0, 0, 0}, false},
      {"31 April", {2024, 4, 31, 0, 0, 0}, false},
      {"31 December", {2024, 12, 31, 23, 59, 59}, true},
      {"month 0", {2024, 0, 1, 0, 0, 0}, false},
      {"month 13", {2024, 13, 1, 0, 0, 0}, false},
      {"day 0", {2024, 1, 0, 0, 0, 0}, false},
      {"hour 24", {2024, 1, 1, 24, 0, 0}, false},
      {"minute 60", {2024, 1, 1, 0, 60, 0}, false},
      {"a leap second", {2016, 12, 31, 23, 59, 60}, false},
      {"negative second", {2024, 1, 1, 0, 0, -1}, false},
  };
  // Plain aggregates let the table hold impossible dates; nothing rejects them before is_valid
  // does.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.t), c.want);
  }
}

TEST(LocalSeconds, GapsAndRepeatedHoursHaveNoAnswer) {
  struct Case {
    const char* zone;
    CivilTime t;
    // An optional, because -1 is a genuine instant here: 00:59:59 on 1970-01-01 in Berlin, one
    // hour ahead of UTC.
    std::optional<std::int64_t> want;
  } const kCases[] = {
      {"UTC", {2024, 3, 1, 12, 34, 56}, 1709296496},
      {"Europe/Berlin", {2023, 6, 1, 12, 0, 0}, 1685613600},
      {"Europe/Berlin", {1970, 1, 1, 0, 59, 59}, -1},
      {"Europe/Berlin", {2023, 3, 26, 2, 30, 0}, std::nullopt},   // skipped
      {"Europe/Berlin", {2023, 10, 29, 2, 30, 0}, std::nullopt},  // repeated
      {"Europe/Berlin", {2023, 10, 29, 3, 0, 0}, 1698544800},
      {"Europe/Berlin", {2023, 10, 29, 1, 59, 59}, 1698537599},
      {"Australia/Lord_Howe", {2024, 4, 7, 1, 45, 0}, std::nullopt},  // a repeated half hour
      {"Australia/Lord_Howe", {2024, 4, 7, 2, 15, 0}, 1712418300},
      // A step of the standard offset, with no daylight saving on either side.
      {"Europe/Moscow", {2014, 10, 26, 1, 30, 0}, std::nullopt},
      {"Europe/Moscow", {2014, 10, 26, 2, 30, 0}, 1414279800},
      // A zone that counts leap seconds: 27 of them lie between 1970 and 2023.
      {"right/Europe/Berlin", {2023, 6, 1, 12, 0, 0}, 1685613600 + 27},
      {"Europe/Berlin", {2023, 2, 29, 0, 0, 0}, std::nullopt},
      {"Europe/Berlin", {2023, 1, 1, 24, 0, 0}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.t.year) + "-" +
                 std::to_string(c.t.month) + "-" + std::to_string(c.t.day) + " " +
                 std::to_string(c.t.hour) + ":" + std::to_string(c.t.minute));
    // Built anew in each pass and destroyed at its end, so TZ is restored before the next zone is
    // set.
    Zone zone(c.zone);
    EXPECT_EQ(local_seconds(c.t), c.want);
  }
}

// Every instant around clock changes read as local time and back: it comes back itself, or
// nothing when another instant within the hour reads the same.
TEST(LocalSeconds, ReadsBackEveryInstantThatShowsOnce) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                           "Europe/Moscow", "right/Europe/Berlin"}) {
    SCOPED_TRACE(name);
    Zone zone(name);
    for (std::int64_t start :
         {1710000000LL, 1712000000LL, 1727500000LL, 1730000000LL, 1414000000LL}) {
      // 59 shares no factor with 60, so the samples run through every value of the seconds field
      // as well as moving through the minutes.
      for (std::int64_t t = start; t < start + 4 * 86400; t += 59) {
        const auto tt = static_cast<std::time_t>(t);
        std::tm tm{};
        ASSERT_NE(::localtime_r(&tt, &tm), nullptr);
        const CivilTime shown = civil_of(tm);
        const auto back = local_seconds(shown);
        if (back) {
          // An answer must be the very instant that was shown; the other reading of a repeated
          // hour would fail here.
          ASSERT_EQ(*back, t);
          continue;
        }
        // A missing answer has to be justified by a second instant with the same reading. Half an
        // hour is tried besides a full one because Lord Howe's clocks move by 30 minutes.
        bool twice = false;
        for (std::int64_t other : {t - 3600, t + 3600, t - 1800, t + 1800}) {
          const auto ot = static_cast<std::time_t>(other);
          std::tm o{};
          twice = twice || (::localtime_r(&ot, &o) != nullptr && civil_of(o) == shown);
        }
        ASSERT_TRUE(twice) << t;
      }
    }
  }
}

TEST(LocalTimeText, WrittenInTheZone) {
  {
    // The inner scope ends this zone before the next is set, so UTC doesn't linger.
    Zone zone("UTC");
    EXPECT_EQ(local_time_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(local_time_text(86400 - 1), "1970-01-01 23:59:59");
  }
  Zone zone("Europe/Berlin");
  // The two instants are 3600 seconds apart yet give the same text, so the text can't be turned
  // back into one of them; local_seconds answers none for this reading.
  EXPECT_EQ(local_time_text(1698539400), "2023-10-29 02:30:00");  // the first 02:30
  EXPECT_EQ(local_time_text(1698543000), "2023-10-29 02:30:00");  // the second
}

}  // namespace
}  // namespace common
