#include "webserver-app/local_time.hpp"

#include <ctime>

#include "common/calendar.hpp"

namespace omb_webserver {
namespace {

constexpr std::int64_t kBucketSeconds = 900;

// "YYYY-MM-DD HH:MM:SS"; none for a year strftime would not write as four digits.
std::optional<std::string> civil_text(const common::CivilTime& c) {
  if (c.year < 1000 || c.year > 9999) return std::nullopt;
  std::string out(19, ' ');
  auto put = [&out](std::size_t at, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, c.year, 4);
  out[4] = '-';
  put(5, c.month, 2);
  out[7] = '-';
  put(8, c.day, 2);
  put(11, c.hour, 2);
  out[13] = ':';
  put(14, c.minute, 2);
  out[16] = ':';
  put(17, c.second, 2);
  return out;
}

}  // namespace

std::optional<std::string> LocalTimeFormatter::operator()(std::int64_t unix_seconds) {
  if (unix_seconds == 0) return std::nullopt;
  std::int64_t bucket = unix_seconds / kBucketSeconds;
  if (unix_seconds % kBucketSeconds < 0) --bucket;
  if (bucket != bucket_ && bucket >= 0) {
    // One offset for the quarter hour when both its ends have it and the zone counts no leap
    // seconds (its fields are then the shifted UTC ones); otherwise each time the slow way.
    bucket_ = bucket;
    bucket_plain_ = false;
    const std::time_t first = static_cast<std::time_t>(bucket * kBucketSeconds);
    const std::time_t last = first + kBucketSeconds - 1;
    std::tm a{}, b{};
    if (::localtime_r(&first, &a) != nullptr && ::localtime_r(&last, &b) != nullptr &&
        a.tm_gmtoff == b.tm_gmtoff &&
        common::civil_from_seconds(first + a.tm_gmtoff) == common::civil_of(a) &&
        common::civil_from_seconds(last + b.tm_gmtoff) == common::civil_of(b)) {
      bucket_plain_ = true;
      offset_ = a.tm_gmtoff;
    }
  }
  if (bucket == bucket_ && bucket_plain_) {
    auto text = civil_text(common::civil_from_seconds(unix_seconds + offset_));
    if (text) return text;
  }
  return common::local_time_text(unix_seconds);
}

std::optional<std::string> format_local_time(std::int64_t unix_seconds) {
  LocalTimeFormatter format;
  return format(unix_seconds);
}

}  // namespace omb_webserver
