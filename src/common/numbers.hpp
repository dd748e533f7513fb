#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace common {

// An optional single leading "+", then one or more ASCII digits (leading zeros allowed), no
// spaces, no "-", and it must fit T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  static_assert(std::is_unsigned_v<T>);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace common
