#pragma once
// Modification times as the panels show them: local time, written by hand for a listing's
// many entries.

#include <cstdint>
#include <optional>
#include <string>

namespace omb_webserver {

// "%Y-%m-%d %H:%M:%S" in local time; none for 0 or a time the calendar cannot hold.
std::optional<std::string> format_local_time(std::int64_t unix_seconds);

// format_local_time for many times in a row (a listing): the zone's offset is looked up once
// per quarter hour of times and the text is written by hand, giving the same text as
// localtime_r + strftime. Holds the zone as it was when first used: make one per listing.
class LocalTimeFormatter {
 public:
  std::optional<std::string> operator()(std::int64_t unix_seconds);

 private:
  std::int64_t bucket_ = -1;  // the quarter hour whose offset is cached, or -1
  bool bucket_plain_ = false;  // the offset holds for the whole quarter hour
  long offset_ = 0;           // seconds east of UTC
};

}  // namespace omb_webserver
