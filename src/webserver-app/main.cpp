#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

// "+8080" and "0008080" are 8080; anything else that is not a 16-bit number gives the default.
std::uint16_t parse_port(int argc, char** argv) {
  constexpr std::uint16_t kDefault = 8090;
  if (argc < 2) return kDefault;
  std::string_view s = argv[1];
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return kDefault;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const std::uint16_t port = parse_port(argc, argv);
  std::printf("Ombrel console web-server \u2192 http://127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  return 0;
}
