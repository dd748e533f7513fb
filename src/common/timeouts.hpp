#pragma once
// Connect and request time-outs of the remote clients. 0 would mean none.

#include <chrono>
#include <cstdint>
#include <optional>

namespace common {

inline constexpr std::uint64_t CONNECT_TIMEOUT_SECS = 20;
inline constexpr std::uint64_t REQUEST_TIMEOUT_SECS = 20;

inline std::optional<std::chrono::seconds> connect_timeout() {
  if (CONNECT_TIMEOUT_SECS == 0) return std::nullopt;
  return std::chrono::seconds(CONNECT_TIMEOUT_SECS);
}

inline std::optional<std::chrono::seconds> request_timeout() {
  if (REQUEST_TIMEOUT_SECS == 0) return std::nullopt;
  return std::chrono::seconds(REQUEST_TIMEOUT_SECS);
}

}  // namespace common
