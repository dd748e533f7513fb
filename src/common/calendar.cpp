#include "common/calendar.hpp"

namespace common {
namespace {

constexpr std::int64_t kDay = 86400;
// Years whose seconds stay far inside 64 bits; localtime_r places fewer still.
constexpr std::int64_t kYearLimit = std::int64_t{1} << 32;

std::optional<std::tm> local_fields(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

// The local wall-clock time of an instant, counted like seconds_from_civil.
std::optional<std::int64_t> local_wall(std::int64_t unix_seconds) {
  const auto tm = local_fields(unix_seconds);
  if (!tm) return std::nullopt;
  return seconds_from_civil(civil_of(*tm));
}

}  // namespace

CivilTime civil_of(const std::tm& tm) {
  return {
      tm.tm_year + std::int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
}

bool is_valid(const CivilTime& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= days_in_month(t.year, t.month) &&
         t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civil_from_seconds(std::int64_t seconds) {
  std::int64_t days = seconds / kDay;
  std::int64_t rest = seconds % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<int>(rest / 3600),
          static_cast<int>(rest % 3600 / 60),
          static_cast<int>(rest % 60)};
}

std::int64_t seconds_from_civil(const CivilTime& t) {
  return days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
             kDay +
         t.hour * 3600 + t.minute * 60 + t.second;
}

std::optional<std::int64_t> local_seconds(const CivilTime& t) {
  if (!is_valid(t) || t.year < -kYearLimit || t.year > kYearLimit) return std::nullopt;
  const std::int64_t wall = seconds_from_civil(t);
  // The zone's offsets two days either side and at the time itself cover any clock change
  // near it: the time reads once normally, never in a gap, twice in a repeated hour.
  std::optional<std::int64_t> found;
  for (const std::int64_t probe : {wall - 2 * kDay, wall, wall + 2 * kDay}) {
    const auto fields = local_fields(probe);
    if (!fields) continue;
    std::int64_t guess = wall - fields->tm_gmtoff;
    // A zone that counts leap seconds ("right/...") reads some seconds off its offset: step
    // by what is still missing. In a gap the steps swing across it and never land.
    for (int step = 0; step < 3; ++step) {
      const auto read = local_wall(guess);
      if (!read) break;
      if (*read == wall) {
        if (found && *found != guess) return std::nullopt;
        found = guess;
        break;
      }
      guess += wall - *read;
    }
  }
  return found;
}

std::optional<std::string> local_time_text(std::int64_t unix_seconds) {
  const auto tm = local_fields(unix_seconds);
  if (!tm) return std::nullopt;
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &*tm);
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

}  // namespace common
