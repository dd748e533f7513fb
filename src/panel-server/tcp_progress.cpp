// Kept apart from every Asio header: the kernel's struct tcp_info (with the acknowledged byte
// count) clashes with the C library's older one that Asio brings in.

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace panel_server {

std::optional<std::uint64_t> acknowledged_bytes(int fd) {
  struct tcp_info info {};
  socklen_t size = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills less than the whole record; without the count there is no telling.
  if (size < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

}  // namespace panel_server
