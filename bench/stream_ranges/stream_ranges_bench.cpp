// Load client for run.sh: range requests against the stream route of a running ombrel and
// against nginx serving the same file (or, given port 0, a minimal sendfile server of its own),
// with the same client, in the same run. Prints MiB/s of sequential 1 MiB ranges, random 64 KiB
// ranges and whole-file GETs for both, the ratio to the baseline, the server's
// resident memory before and after (VmRSS, VmHWM of its /proc status), and the time ombrel takes
// to refuse a file over its stream limit.
//
// Usage: stream_ranges_bench OMBREL_PORT OMBREL_PID FILE_PATH FILE_SIZE NGINX_PORT NGINX_URI
//        [BIG_FILE_PATH] [SECONDS] [CONNECTIONS]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Target {
  std::uint16_t port;
  std::string uri;
};

// One keep-alive connection that asks for ranges and checks each answer's length.
class Conn {
 public:
  explicit Conn(const Target& t) : target_(t), socket_(ioc_) { connect(); }
  // Bytes received for [start, start + len), or -1 on a wrong answer. A connection the server
  // closed (a keep-alive limit) is opened again once.
  long long get(std::uint64_t start, std::uint64_t len) {
    try {
      return get_once(start, len);
    } catch (const std::exception&) {
      connect();
      return get_once(start, len);
    }
  }

 private:
  void connect() {
    boost::system::error_code ec;
    socket_.close(ec);
    buffer_.clear();
    socket_.connect({net::ip::make_address("127.0.0.1"), target_.port});
  }

  // A whole-file request when `whole`, else the range; the body is counted, not kept, so the
  // client's memory does not grow with the answer.
  long long get_once(std::uint64_t start, std::uint64_t len, bool whole = false) {
    http::request<http::empty_body> req{http::verb::get, target_.uri, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(target_.port));
    if (!whole) {
      req.set(http::field::range,
              "bytes=" + std::to_string(start) + "-" + std::to_string(start + len - 1));
    }
    http::write(socket_, req);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(1ull << 32);
    http::read_header(socket_, buffer_, parser);
    std::uint64_t got = 0;
    while (!parser.is_done()) {
      parser.get().body().data = scratch_.data();
      parser.get().body().size = scratch_.size();
      boost::system::error_code ec;
      http::read(socket_, buffer_, parser, ec);
      if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
      got += scratch_.size() - parser.get().body().size;
    }
    const unsigned want_status = whole ? 200 : 206;
    if (parser.get().result_int() != want_status || got != len) return -1;
    return static_cast<long long>(len);
  }

 public:
  long long get_whole(std::uint64_t size) {
    try {
      return get_once(0, size, true);
    } catch (const std::exception&) {
      connect();
      return get_once(0, size, true);
    }
  }

 private:
  std::vector<char> scratch_ = std::vector<char>(1 << 20);
  Target target_;
  net::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// MiB/s over `seconds` with `conns` connections; sequential walks the file in `chunk` steps,
// random picks chunk-aligned-free offsets.
double run(const Target& t, std::uint64_t size, std::uint64_t chunk, bool sequential,
           double seconds, int conns) {
  std::atomic<long long> total{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      Conn c(t);
      std::mt19937_64 rng(1234 + i);
      std::uint64_t pos = (size / conns) * i / chunk * chunk;
      while (Clock::now() < end) {
        std::uint64_t start;
        if (sequential) {
          if (pos + chunk > size) pos = 0;
          start = pos;
          pos += chunk;
        } else {
          start = rng() % (size - chunk + 1);
        }
        const long long got = chunk == size ? c.get_whole(size) : c.get(start, chunk);
        if (got < 0) {
          failed = true;
          return;
        }
        total += got;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failed) return -1;
  return static_cast<double>(total.load()) / (1 << 20) / seconds;
}

std::string status_line(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      const auto digits = line.find_first_of("0123456789");
      return line.substr(digits);
    }
  }
  return "?";
}

long long kib(const std::string& s) { return s == "?" ? -1 : std::stoll(s); }

// The baseline when nginx is not installed: the least an HTTP/1.1 file server can do, one
// thread per keep-alive connection, Range parsed by hand, the bytes handed to sendfile.
// Serves `file` at any path; returns its port.
std::uint16_t start_sendfile_floor(const std::string& file) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("floor server");
    std::exit(1);
  }
  std::thread([listener, file] {
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, file] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        std::string in;
        char buf[4096];
        for (;;) {
          std::size_t end;
          while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) {
              ::close(fd);
              ::close(c);
              return;
            }
            in.append(buf, static_cast<std::size_t>(n));
          }
          std::string head = in.substr(0, end);
          in.erase(0, end + 4);
          for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::uint64_t first = 0, last = size - 1;
          std::string out;
          const auto r = head.find("range: bytes=");
          if (r != std::string::npos) {
            std::sscanf(head.c_str() + r + 13, "%" SCNu64 "-%" SCNu64, &first, &last);
            out = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                  "-" + std::to_string(last) + "/" + std::to_string(size) + "\r\n";
          } else {
            out = "HTTP/1.1 200 OK\r\n";
          }
          out += "Content-Length: " + std::to_string(last - first + 1) + "\r\n\r\n";
          if (::write(c, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
          off_t off = static_cast<off_t>(first);
          std::uint64_t left = last - first + 1;
          while (left > 0) {
            const ssize_t n = ::sendfile(c, fd, &off, left);
            if (n <= 0) break;
            left -= static_cast<std::uint64_t>(n);
          }
          if (left > 0) break;
        }
        ::close(fd);
        ::close(c);
      }).detach();
    }
  }).detach();
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s OMBREL_PORT OMBREL_PID FILE SIZE NGINX_PORT NGINX_URI "
                 "[BIG_FILE] [SECONDS] [CONNECTIONS]\n",
                 argv[0]);
    return 2;
  }
  const auto om_port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const int om_pid = std::stoi(argv[2]);
  const std::string file = argv[3];
  const std::uint64_t size = std::stoull(argv[4]);
  // Port 0: no nginx here, measure against the sendfile floor instead.
  auto ngx_port = static_cast<std::uint16_t>(std::stoi(argv[5]));
  const char* baseline = ngx_port == 0 ? "floor" : "nginx";
  if (ngx_port == 0) ngx_port = start_sendfile_floor(argv[3]);
  const std::string ngx_uri = argv[6];
  const std::string big = argc > 7 ? argv[7] : "";
  const double seconds = argc > 8 ? std::stod(argv[8]) : 5.0;
  const int conns = argc > 9 ? std::stoi(argv[9]) : 4;

  const Target om{om_port, "/api/panel/left/file/stream?path=" + encode(file)};
  const Target ngx{ngx_port, ngx_uri};
  const long long rss_before = kib(status_line(om_pid, "VmRSS"));

  std::printf("%d connections, %.0f s per run, 3 rounds, file of %llu bytes\n", conns, seconds,
              static_cast<unsigned long long>(size));
  struct Mode {
    const char* name;
    std::uint64_t chunk;
    bool sequential;
  };
  // Rounds alternate between the two servers so that load from elsewhere on the machine
  // falls on both alike; the median round of each is reported.
  constexpr int kRounds = 3;
  for (const Mode m : {Mode{"sequential 1 MiB ranges", 1 << 20, true},
                       Mode{"random 64 KiB ranges", 64 << 10, false},
                       Mode{"whole-file GETs", size, true}}) {
    std::vector<double> n, o;
    for (int r = 0; r < kRounds; ++r) {
      n.push_back(run(ngx, size, m.chunk, m.sequential, seconds, conns));
      o.push_back(run(om, size, m.chunk, m.sequential, seconds, conns));
    }
    std::sort(n.begin(), n.end());
    std::sort(o.begin(), o.end());
    const double nm = n[kRounds / 2];
    const double om_mid = o[kRounds / 2];
    std::printf("%-24s %s %9.1f MiB/s   ombrel %9.1f MiB/s   %.2fx\n", m.name, baseline, nm, om_mid,
                nm > 0 ? om_mid / nm : 0.0);
  }
  const long long rss_after = kib(status_line(om_pid, "VmRSS"));
  const long long hwm = kib(status_line(om_pid, "VmHWM"));
  std::printf(
      "ombrel VmRSS before %lld KiB, after %lld KiB (growth %lld KiB), peak VmHWM %lld KiB\n",
      rss_before, rss_after, rss_after - rss_before, hwm);

  if (!big.empty()) {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), om_port});
    http::request<http::empty_body> req{http::verb::get,
                                        "/api/panel/left/file/stream?path=" + encode(big), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(om_port));
    req.set(http::field::range, "bytes=0-1048575");
    const auto t0 = Clock::now();
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("file over the limit: %u %s in %.2f ms\n", res.result_int(), res.body().c_str(),
                ms);
  }
  return 0;
}
