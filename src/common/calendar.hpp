#pragma once
// Dates on the proleptic Gregorian calendar, and local time: the one place that turns seconds
// into calendar fields and back, and that reads wall-clock times in the process's zone (TZ).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace common {

// A date and a time of day, with no zone.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool operator==(const CivilTime&) const = default;
};

// The fields of a broken-down time (localtime_r, gmtime_r, strptime).
CivilTime civil_of(const std::tm& tm);

bool is_leap_year(std::int64_t year);
// The days of `month` (1-12) in `year`.
int days_in_month(std::int64_t year, int month);
// A date that exists and a time of day from 00:00:00 to 23:59:59 (no leap second).
bool is_valid(const CivilTime& t);

// Days since 1970-01-01 (H. Hinnant's algorithms, howardhinnant.github.io/date_algorithms.html).
// REQUIRES: month 1-12, day 1-31.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// Seconds since 1970-01-01 00:00:00 read as calendar fields (UTC, no leap seconds), and back.
CivilTime civil_from_seconds(std::int64_t seconds);
std::int64_t seconds_from_civil(const CivilTime& t);

// The one instant whose local time reads `t`. None when `t` is not valid, when the clock skips
// it (a change to daylight saving time) and when it reads twice (the repeated hour).
std::optional<std::int64_t> local_seconds(const CivilTime& t);

// `unix_seconds` in local time, "%Y-%m-%d %H:%M:%S" as localtime_r and strftime write it; none
// when the C library cannot place it.
std::optional<std::string> local_time_text(std::int64_t unix_seconds);

}  // namespace common
