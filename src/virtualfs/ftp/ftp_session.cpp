/*
 * Speaks FTP with blocking calls: each step starts one Asio operation on the session's own
 * io_context and runs that context until the operation ends or its time-out passes. Commands go
 * out through send_line and answers come back through read_reply, so replies must be read in the
 * order the commands were sent. A transfer goes through open_data, then read_data or write_data,
 * then finish_data, which collects the closing reply. Uploads that replace a file go to a
 * temporary name first and are then renamed, or written in place where a rename would lose an
 * owner or a link. The cached functions work on a shared session slot, while downloads and file
 * uploads open a connection of their own.
 */
#include "virtualfs/ftp/ftp_session.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/error.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/timeouts.hpp"

namespace virtualfs::fs_ftp {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The most one step of a transfer takes, from the data connection or from the local file.
constexpr std::size_t kDownloadChunk = 16384;
// A reply line longer than this, or a reply of more lines than this, is not an FTP reply.
constexpr std::size_t kMaxReplyLine = 64 * 1024;
constexpr std::size_t kMaxReplyLines = 1000;

// Errors of the system category carry errno values and get the shared errno text. Asio's
// end-of-file has a category of its own whose numbers are not errno values, so it is worded here.
std::string system_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::asio::error::get_system_category())
    return common::os_error_text(ec.value());
  if (ec == net::error::eof) return "connection closed by the server";
  return ec.message();
}

std::string connection_error(const error_code& ec) {
  return "Connection error: " + system_text(ec);
}

// Lies in the system category, so system_text words it like a time-out reported by the kernel, and
// connect_ftp can compare against it.
const error_code kTimedOut{ETIMEDOUT, boost::system::system_category()};

// A command ends at its line break, so a path or password with a CR or LF in it would be read by
// the server as a further command. Callers refuse such text before it is sent.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool accepts(std::initializer_list<int> accepted, int code) {
  for (int a : accepted)
    if (a == code) return true;
  return false;
}

// The reply text still starts with its code, so the code appears twice: "Invalid response: [550]
// 550 No such file or directory."
std::string invalid_response(const Reply& reply) {
  return "Invalid response: [" + std::to_string(reply.code) + "] " + reply.text;
}

// Closing the socket cancels its pending operation, whose handler then runs with an abort error;
// run_timed counts on that.
void stop(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}
// A lookup already running in the resolver's own thread still ends only when the system's
// resolver gives up on its own.
void stop(tcp::resolver& resolver) { resolver.cancel(); }

// Runs one asynchronous operation on `io` to its end or until `timeout`; on time-out the
// target is stopped (a connection is useless half-way through a reply) and ETIMEDOUT answered.
template <class Target, class Start>
error_code run_timed(net::io_context& io, Target& target,
                     std::optional<std::chrono::seconds> timeout, Start start) {
  // Stays empty until the handler has run, which is how a finished operation is told from one that
  // ran out of time.
  std::optional<error_code> outcome;
  start([&outcome](error_code ec, auto&&...) { outcome = ec; });
  // The previous operation left the context stopped for lack of work; without restart() the run
  // below would return at once and look like a time-out.
  io.restart();
  if (timeout) {
    io.run_for(*timeout);
  } else {
    io.run();
  }
  if (outcome) return *outcome;
  stop(target);
  // The aborted handler still refers to outcome and to buffers on the caller's stack. It has to
  // run here, before this function returns, or a later run of the context would write into dead
  // memory.
  io.restart();
  io.run();
  return kTimedOut;
}

// LF is left out because lines are cut at it before they are split into tokens.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The text is a view into the split line and is valid only as long as that line.
struct Token {
  std::string_view text;
  std::size_t end = 0;  // offset just past it
};

// The first `count` white-space separated tokens of `line` (fewer when it has fewer).
std::vector<Token> leading_tokens(std::string_view line, std::size_t count) {
  // Each token's end offset lets the caller pick up the raw rest of the line. For " ab  cd" the
  // result is "ab" ending at 3 and "cd" ending at 7.
  std::vector<Token> out;
  std::size_t i = 0;
  while (out.size() < count) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    out.push_back({line.substr(start, i - start), i});
  }
  return out;
}

// The name after the token ending at `end`: one separating blank skipped, the rest raw.
std::string_view rest_after(std::string_view line, std::size_t end) {
  // Only one blank is the separator; further ones belong to the name. After the time in "12:34  x"
  // the name is " x".
  if (end < line.size() && is_space(line[end])) ++end;
  return line.substr(end);
}

// Reads a size column and answers 0 for whatever is not wholly a number that fits: "+12" gives 12,
// while "12k", an empty token and a value beyond 64 bits give 0.
std::uint64_t size_token(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || ptr != token.data() + token.size()) return 0;
  return value;
}

// "drwxr-xr-x" and the like, optionally followed by an ACL mark.
bool is_unix_mode(std::string_view token) {
  if (token.size() < 10) return false;
  if (std::string_view("-dlbcps").find(token[0]) == std::string_view::npos) return false;
  for (std::size_t i = 1; i < 10; ++i)
    if (std::string_view("rwxsStTlL-").find(token[i]) == std::string_view::npos) return false;
  // Only the eleventh character is checked for a mark: "-rw-r--r--+" passes, "-rw-r--r--x" does
  // not.
  return token.size() == 10 || std::string_view("+@.").find(token[10]) != std::string_view::npos;
}

// Joins the tokens from `from` up to but not including `to`, which must not exceed their count.
// Single blanks replace the padding, so "Jan  5 12:34" becomes "Jan 5 12:34", a form
// parse_date_str knows.
std::string joined(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += tokens[i].text;
  }
  return out;
}

// The permission bits of "-rwsr-x--T": "s"/"S" and "t"/"T" are the set-ID and sticky bits,
// the lower-case ones with the execute bit.
std::uint32_t mode_bits(std::string_view token) {
  // Indexed by group: user, group, others. The token must have passed is_unix_mode, since ten
  // characters are read without a check. "-rwsr-x--T" gives 0700 and 04000 for the user, 050 for
  // the group and 01000 for "T" without its execute bit, 05750 in all.
  static constexpr std::uint32_t kSpecial[3] = {04000, 02000, 01000};
  std::uint32_t mode = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    const char c = token[i + 1];
    if (c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 't') mode |= 1u << (8 - i);
    // The positions 2, 5 and 8 are the execute places of the three groups, the only ones where a
    // special bit can stand.
    if (i % 3 == 2 && (c == 's' || c == 'S' || c == 't' || c == 'T')) mode |= kSpecial[i / 3];
  }
  return mode;
}

// A Unix listing line: its type, its tokens and its name (a link's target cut off). None for
// other lines, devices, pipes and sockets.
struct UnixLine {
  char type = '-';
  // These views and the name point into the line given to unix_line. for_each_line frees that line
  // after each call, so its callbacks copy what they keep.
  std::vector<Token> tokens;
  std::string_view name;
};

std::optional<UnixLine> unix_line(std::string_view line) {
  // Eight columns stand before the name: mode, links, owner, group, size and three for the date.
  // Only these are split, so blanks inside the name survive.
  auto tokens = leading_tokens(line, 8);
  if (tokens.size() < 8 || !is_unix_mode(tokens[0].text)) return std::nullopt;
  const char type = tokens[0].text[0];
  if (type != '-' && type != 'd' && type != 'l') return std::nullopt;
  std::string_view name = rest_after(line, tokens[7].end);
  if (type == 'l') {
    const auto arrow = name.find(" -> ");
    // The cut is made for links only; a plain file may have " -> " in its name and keeps it.
    if (arrow != std::string_view::npos) name = name.substr(0, arrow);
  }
  if (name.empty()) return std::nullopt;
  return UnixLine{type, std::move(tokens), name};
}

}  // namespace

namespace {

// Each line of a LIST reply, cut at line feeds (a CR before one dropped) and decoded as UTF-8
// with U+FFFD for invalid bytes; `on_line` answers false to stop.
template <class OnLine>
void for_each_line(std::string_view data, OnLine on_line) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    std::string_view raw =
        data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a line feed is still delivered, while data that ends with one gives no
    // extra empty line.
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string decoded = common::lossy_utf8(raw);
    if (!on_line(std::string_view(decoded))) return;
  }
}

}  // namespace

// Decides the format line by line: a first token that is a Unix mode makes it a Unix line,
// anything else with at least four tokens is read as DOS. Lines in neither form are skipped
// without an error.
Listing parse_listing(std::string_view data) {
  Listing out;
  for_each_line(data, [&out](std::string_view line) {
    auto tokens = leading_tokens(line, 8);
    // Drops the "total 12" line that many servers put first, as well as blank lines.
    if (tokens.size() < 4) return true;
    if (is_unix_mode(tokens[0].text)) {
      auto u = unix_line(line);  // devices, pipes, sockets and short lines give none
      // The entries for the folder itself and its parent must go: delete_ftp_recursive enters each
      // folder listed here and would otherwise climb out of the one it deletes.
      if (!u || u->name == "." || u->name == "..") return true;
      std::string date = joined(u->tokens, 5, 8);
      if (u->type == 'd') {
        out.folders.push_back({std::string(u->name), std::move(date)});
      } else {
        // Links land among the files whatever they point to, so a recursive delete removes the
        // link and does not enter its target.
        out.files.push_back(
            {std::string(u->name), size_token(u->tokens[4].text), std::move(date)});
      }
      return true;
    }
    // DOS: date, time, "<DIR>" or size, name. The size column is padded to a fixed width, so
    // the whole blank run before the name goes.
    std::string_view name = line.substr(tokens[2].end);
    while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    if (name.empty() || name == "." || name == "..") return true;
    std::string date = joined(tokens, 0, 2);
    if (tokens[2].text == "<DIR>") {
      out.folders.push_back({std::string(name), std::move(date)});
    } else {
      out.files.push_back({std::string(name), size_token(tokens[2].text), std::move(date)});
    }
    return true;
  });
  return out;
}

struct FtpSession::Impl {
  // Declared before the sockets that use it, so it is destroyed after them.
  net::io_context io;
  tcp::socket control{io};
  // Set by open_data and cleared by close_data. Its presence alone tells whether a transfer is
  // open.
  std::optional<tcp::socket> data;
  std::string buffer;  // control bytes read but not yet consumed
  // None means that replies and transfers are waited for without a limit.
  std::optional<std::chrono::seconds> timeout;
  std::string account;
  // The failure that ended the control connection. Every later command fails with it at
  // once: the connection is dead, and Asio would let a second write after a failed one wait
  // for a readiness event that never comes, until the time-out.
  std::optional<std::string> broken;

  // Records the failure and closes the socket in one step, so that broken and the socket's state
  // agree. The recorded text is the answer to this command and to the later ones.
  std::string broke(const error_code& ec) {
    broken = connection_error(ec);
    stop(control);
    return *broken;
  }

  // Answers one line without its line break. One read may bring several lines; what follows the
  // first stays in the buffer for the next call.
  Expected<std::string> read_line() {
    if (broken) return unexpected(*broken);
    for (;;) {
      const auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // The limit is tested only while no line feed is buffered, so it bounds one line and not the
      // sum of several replies that arrived together.
      if (buffer.size() > kMaxReplyLine)
        return unexpected(std::string("Response contains an invalid syntax"));
      std::array<char, 4096> chunk{};
      std::size_t got = 0;
      const error_code ec = run_timed(io, control, timeout, [&](auto handler) {
        control.async_read_some(net::buffer(chunk),
                                [&got, handler](error_code e, std::size_t n) mutable {
                                  got = n;
                                  handler(e);
                                });
      });
      // A server that closes the connection ends up here as well, as an end-of-file error.
      if (ec) return unexpected(broke(ec));
      buffer.append(chunk.data(), got);
    }
  }

  // Reads a whole reply, of one line or several, and leaves the buffer at the start of the next
  // one.
  Expected<Reply> read_reply() {
    auto first = read_line();
    if (!first) return unexpected(first.error());
    const std::string& line = *first;
    auto is_code = [](std::string_view l) {
      return l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
             std::isdigit(static_cast<unsigned char>(l[1])) &&
             std::isdigit(static_cast<unsigned char>(l[2]));
    };
    if (!is_code(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
      return unexpected(std::string("Response contains an invalid syntax"));
    Reply reply;
    reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    reply.text = line;
    if (line.size() > 3 && line[3] == '-') {
      // A reply that opens with "230-" runs until a line that starts with "230 " or is just "230".
      // Lines in between may start with other digits or with "230-" again and do not end it.
      const std::string closing = line.substr(0, 3) + ' ';
      for (std::size_t n = 0;; ++n) {
        if (n > kMaxReplyLines)
          return unexpected(std::string("Response contains an invalid syntax"));
        auto next = read_line();
        if (!next) return unexpected(next.error());
        reply.text += '\n';
        reply.text += *next;
        if (next->rfind(closing, 0) == 0 || *next == line.substr(0, 3)) break;
      }
    }
    // Trailing white space goes, as the text ends up in messages. The three digits of the code
    // remain in any case, which FtpSession::size relies on when it cuts them off.
    while (!reply.text.empty() && std::isspace(static_cast<unsigned char>(reply.text.back())))
      reply.text.pop_back();
    return reply;
  }

  Expected<void> send_line(std::string_view verb, std::string_view arg) {
    if (has_line_break(verb) || has_line_break(arg))
      return unexpected(std::string(kLineBreakRefused));
    std::string line(verb);
    // Without an argument no blank is sent: PWD goes out bare, and so does PASS for an empty
    // password.
    if (!arg.empty()) {
      line += ' ';
      line += arg;
    }
    line += "\r\n";
    if (broken) return unexpected(*broken);
    const error_code ec = run_timed(io, control, timeout, [&](auto handler) {
      net::async_write(control, net::buffer(line),
                       [handler](error_code e, std::size_t) mutable { handler(e); });
    });
    if (ec) return unexpected(broke(ec));
    return {};
  }

  // Takes exactly one reply. A code outside the accepted ones is an error for the caller, but the
  // reply has been consumed and the connection stays usable, unlike after a failure recorded in
  // broken.
  Expected<Reply> expect(std::initializer_list<int> accepted) {
    auto reply = read_reply();
    if (!reply) return reply;
    if (!accepts(accepted, reply->code)) return unexpected(invalid_response(*reply));
    return reply;
  }

  Expected<Reply> command(std::string_view verb, std::string_view arg,
                          std::initializer_list<int> accepted) {
    if (auto sent = send_line(verb, arg); !sent) return unexpected(sent.error());
    return expect(accepted);
  }

  void close_data() {
    if (!data) return;
    error_code ignored;
    // The shutdown tells the server that no more data will come. Errors do not matter here, since
    // the other side may have closed first.
    data->shutdown(tcp::socket::shutdown_both, ignored);
    data->close(ignored);
    data.reset();
  }
};

// Finds the plain file with exactly this name; folders and links of that name do not count. The
// first match ends the search.
std::optional<ListedFile> listed_file(std::string_view data, std::string_view name) {
  std::optional<ListedFile> found;
  for_each_line(data, [&](std::string_view line) {
    auto u = unix_line(line);
    if (!u || u->type != '-' || u->name != name) return true;
    ListedFile f;
    f.mode = mode_bits(u->tokens[0].text);
    // A link column that is not a number becomes 0, which prepare_replacement treats like a file
    // with a single name.
    f.links = common::parse_unsigned<unsigned>(u->tokens[1].text).value_or(0);
    f.owner = std::string(u->tokens[2].text);
    f.group = std::string(u->tokens[3].text);
    found = std::move(f);
    return false;
  });
  return found;
}

namespace {

// The port of a 227 reply: "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)".
Expected<std::uint16_t> passive_port(const Reply& reply) {
  std::string_view text = reply.text;
  // Skips the reply code, whose digits would otherwise be taken for the first of the six numbers.
  text.remove_prefix(std::min<std::size_t>(3, text.size()));
  // The search goes for the first digit and not for the parenthesis, so a reply without
  // parentheses is understood too.
  const auto start = text.find_first_of("0123456789");
  if (start == std::string_view::npos)
    return unexpected(std::string("Invalid address: no host and port in the reply"));
  std::array<unsigned, 6> numbers{};
  std::size_t i = start;
  for (std::size_t k = 0; k < 6; ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != ',')
        return unexpected(std::string("Invalid address: expected six numbers"));
      ++i;
    }
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec != std::errc() || value > 255)
      return unexpected(std::string("Invalid address: bad number"));
    i = static_cast<std::size_t>(ptr - text.data());
    numbers[k] = value;
  }
  // The port is p1 * 256 + p2: for "19,137" that is 4864 + 137 = 5001. The four address numbers
  // are checked but not used.
  return static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
}

}  // namespace

// These members are defined here because the unique_ptr needs the complete Impl to move or destroy
// it.
FtpSession::FtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FtpSession::FtpSession(FtpSession&&) noexcept = default;
FtpSession& FtpSession::operator=(FtpSession&&) noexcept = default;
FtpSession::~FtpSession() = default;

Expected<FtpSession> connect_ftp(const std::string& address, const std::string& user,
                                 const std::string& password) {
  if (has_line_break(user) || has_line_break(password))
    return unexpected(std::string(kLineBreakRefused));
  // The last colon separates the port, so "[::1]:2121" splits into "[::1]" and "2121"; the
  // brackets are then removed for the resolver. An address without a colon gets port 21.
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? "21" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  auto impl = std::make_unique<FtpSession::Impl>();
  // Two limits are at work: this one covers the look-up and the connect, each with its full
  // length, and the request time-out covers each later step on the connection.
  const auto connect_limit = common::connect_timeout();
  impl->timeout = common::request_timeout();

  tcp::resolver resolver(impl->io);
  tcp::resolver::results_type results;
  error_code ec = run_timed(impl->io, resolver, connect_limit, [&](auto handler) {
    resolver.async_resolve(
        host, port, [&results, handler](error_code e, tcp::resolver::results_type r) mutable {
          results = std::move(r);
          handler(e);
        });
  });
  if (ec == kTimedOut) return unexpected(connection_error(ec));
  if (ec) return unexpected(ec.message());
  if (results.empty()) return unexpected(std::string("DNS: no address for host"));

  if (connect_limit) {
    // With a time-out only the first address is tried, within it.
    const tcp::endpoint first = results.begin()->endpoint();
    ec = run_timed(impl->io, impl->control, connect_limit, [&](auto handler) {
      impl->control.async_connect(first, [handler](error_code e) mutable { handler(e); });
    });
  } else {
    // Without a limit all the addresses found are tried in turn until one accepts.
    ec = run_timed(impl->io, impl->control, std::nullopt, [&](auto handler) {
      net::async_connect(impl->control, results,
                         [handler](error_code e, const tcp::endpoint&) mutable { handler(e); });
    });
  }
  if (ec) return unexpected(connection_error(ec));

  // The server speaks first. Its greeting has to be read before USER, or it would be taken for the
  // answer to USER.
  if (auto greeting = impl->expect({220}); !greeting) return unexpected(greeting.error());
  // 230 means the account is logged in without a password, so PASS is sent only after 331.
  auto user_reply = impl->command("USER", user, {230, 331});
  if (!user_reply) return unexpected(user_reply.error());
  if (user_reply->code == 331) {
    if (auto pass = impl->command("PASS", password, {230}); !pass) return unexpected(pass.error());
  }
  // Binary transfers, so files arrive byte for byte whatever the server's default.
  if (auto type = impl->command("TYPE", "I", {200}); !type) return unexpected(type.error());
  // The key under which leftover temporary files are remembered. It holds user, host and port, so
  // that another account on the same server has its own list.
  impl->account = user + "@" + address;
  FtpSession session(std::move(impl));
  // Temporary files that earlier replacements on this account could not remove because
  // their connection broke; those this connection cannot remove either wait for the next.
  remote::tidy_leftovers(session.account(), [&session](const remote::Leftover& l) {
    (void)session.remove_file(l.temp);
    // What is reported is whether the server still answers, not whether DELE succeeded.
    return session.is_alive();
  });
  return session;
}

const std::string& FtpSession::account() const { return impl_->account; }

Expected<FtpSession> FtpSession::connect(const std::string& host, std::uint16_t port,
                                         const std::string& user, const std::string& password) {
  // A bare IPv6 address gets brackets so that the split at the last colon in connect_ftp finds the
  // port: "::1" and 2121 become "[::1]:2121".
  const bool ipv6 = host.find(':') != std::string::npos;
  const std::string address =
      (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(static_cast<unsigned>(port));
  return connect_ftp(address, user, password);
}

Expected<Reply> FtpSession::command(std::string_view verb, std::string_view arg,
                                    std::initializer_list<int> accepted) {
  return impl_->command(verb, arg, accepted);
}

// Costs a round trip, since only an answer proves that the connection still works. A server that
// refuses PWD counts as not alive.
bool FtpSession::is_alive() { return pwd().has_value(); }

Expected<std::string> FtpSession::pwd() {
  auto reply = command("PWD", "", {257});
  if (!reply) return unexpected(reply.error());
  // The path stands between the first and the last quote: 257 "/pub" is the current directory
  // gives /pub. A reply without a pair of quotes gives an empty path and no error.
  const auto first = reply->text.find('"');
  const auto last = reply->text.rfind('"');
  if (first == std::string::npos || last == first) return std::string();
  return reply->text.substr(first + 1, last - first - 1);
}

// Changes state that the server keeps for the session: LIST without an argument and relative names
// refer to this folder until the next CWD.
Expected<void> FtpSession::cwd(std::string_view path) {
  auto reply = command("CWD", path, {200, 250});
  if (!reply) return unexpected(reply.error());
  return {};
}

Expected<void> FtpSession::create_dir(std::string_view path) {
  auto reply = command("MKD", path, {257, 200});
  if (!reply) return unexpected(reply.error());
  return {};
}

Expected<void> FtpSession::rename(std::string_view old_path, std::string_view new_path) {
  // Checked before RNFR goes out. Once the server has accepted RNFR it expects RNTO next, so a
  // refusal between the two would leave the rename half begun.
  if (has_line_break(new_path)) return unexpected(std::string(kLineBreakRefused));
  if (auto from = command("RNFR", old_path, {350}); !from) return unexpected(from.error());
  if (auto to = command("RNTO", new_path, {250, 200}); !to) return unexpected(to.error());
  return {};
}

Expected<void> FtpSession::remove_file(std::string_view path) {
  auto reply = command("DELE", path, {250, 200});
  if (!reply) return unexpected(reply.error());
  return {};
}

Expected<void> FtpSession::remove_dir(std::string_view path) {
  auto reply = command("RMD", path, {250, 200});
  if (!reply) return unexpected(reply.error());
  return {};
}

Expected<std::uint64_t> FtpSession::size(std::string_view path) {
  auto reply = command("SIZE", path, {213});
  if (!reply) return unexpected(reply.error());
  // Cuts off the code, so "213 1234" leaves " 1234", which is trimmed and read as 1234.
  std::string_view rest = std::string_view(reply->text).substr(3);
  rest = common::trim(rest);
  auto value = common::parse_unsigned<std::uint64_t>(rest);
  if (!value) return unexpected(invalid_response(*reply));
  return *value;
}

// Opens the data connection and starts the transfer command on it. On success the caller must go
// through finish_data, because the server still owes the closing reply.
Expected<void> FtpSession::open_data(std::string_view command_verb, std::string_view arg) {
  if (impl_->data) return unexpected(std::string("Data connection is already open"));
  if (has_line_break(arg)) return unexpected(std::string(kLineBreakRefused));
  auto pasv = impl_->command("PASV", "", {227});
  if (!pasv) return unexpected(pasv.error());
  auto port = passive_port(*pasv);
  if (!port) return unexpected(port.error());
  error_code ec;
  const tcp::endpoint peer = impl_->control.remote_endpoint(ec);
  if (ec) return unexpected(connection_error(ec));

  // The command goes first: some servers accept the data connection only once they have it.
  if (auto sent = impl_->send_line(command_verb, arg); !sent) return unexpected(sent.error());
  impl_->data.emplace(impl_->io);
  // The data connection always goes to the control connection's server, whatever address
  // the 227 reply names, so a reply cannot aim it at another host.
  const tcp::endpoint target(peer.address(), *port);
  ec = run_timed(impl_->io, *impl_->data, common::connect_timeout(), [&](auto handler) {
    impl_->data->async_connect(target, [handler](error_code e) mutable { handler(e); });
  });
  // The answer to the transfer command is read even when the data connection failed, since an
  // unread reply would be taken for that of the next command. A refusal by the server is reported
  // in preference to the connection error.
  auto start = impl_->expect({125, 150});
  if (!start) {
    impl_->close_data();
    return unexpected(start.error());
  }
  if (ec) {
    impl_->close_data();
    return unexpected(connection_error(ec));
  }
  return {};
}

// Answers 0 at the end of the data and also when no transfer is open. A 0 does not yet mean that
// the file is whole: finish_data has to confirm that.
Expected<std::size_t> FtpSession::read_data(char* buffer, std::size_t size) {
  if (!impl_->data) return std::size_t{0};
  std::size_t got = 0;
  const error_code ec = run_timed(impl_->io, *impl_->data, impl_->timeout, [&](auto handler) {
    impl_->data->async_read_some(net::buffer(buffer, size),
                                 [&got, handler](error_code e, std::size_t n) mutable {
                                   got = n;
                                   handler(e);
                                 });
  });
  if (ec == net::error::eof) return std::size_t{0};
  if (ec) return unexpected(system_text(ec));
  return got;
}

Expected<void> FtpSession::write_data(std::string_view bytes) {
  if (!impl_->data) return unexpected(std::string("Data connection is not open"));
  const error_code ec = run_timed(impl_->io, *impl_->data, impl_->timeout, [&](auto handler) {
    // Sends the whole piece or fails; the time-out applies to the piece and not to the complete
    // upload.
    net::async_write(*impl_->data, net::buffer(bytes.data(), bytes.size()),
                     [handler](error_code e, std::size_t) mutable { handler(e); });
  });
  if (ec) return unexpected(connection_error(ec));
  return {};
}

Expected<void> FtpSession::finish_data() {
  // Closing comes first because the end of the connection is how the server learns that an upload
  // is complete. Waiting for the reply before that would last until the time-out.
  impl_->close_data();
  auto done = impl_->expect({226, 250});
  if (!done) return unexpected(done.error());
  return {};
}

// Lists the current folder, so the caller changes to it first. LIST gets no path, as some servers
// would read one with a leading hyphen or blanks as options.
Expected<std::string> FtpSession::list_raw() {
  if (auto opened = open_data("LIST", ""); !opened) return unexpected(opened.error());
  std::string all;
  std::array<char, 16384> chunk{};
  for (;;) {
    auto got = read_data(chunk.data(), chunk.size());
    if (!got) {
      impl_->close_data();
      return unexpected(got.error());
    }
    if (*got == 0) break;
    all.append(chunk.data(), *got);
  }
  if (auto done = finish_data(); !done) return unexpected(done.error());
  return all;
}

Expected<Listing> FtpSession::list_dir(std::string_view path) {
  // An empty path stands for the root.
  if (auto changed = cwd(path.empty() ? std::string_view("/") : path); !changed)
    return unexpected(changed.error());
  auto raw = list_raw();
  if (!raw) return unexpected(raw.error());
  return parse_listing(*raw);
}

Expected<void> FtpSession::store(std::string_view path,
                                 const std::function<Expected<std::string>()>& next) {
  if (auto opened = open_data("STOR", path); !opened) return unexpected(opened.error());
  for (;;) {
    auto piece = next();
    if (!piece) {
      impl_->close_data();
      return unexpected(piece.error());
    }
    // An empty piece from next() marks the end of the content, so an empty file is a STOR without
    // any data that finish_data then closes.
    if (piece->empty()) break;
    if (auto written = write_data(*piece); !written) {
      impl_->close_data();
      return unexpected(written.error());
    }
  }
  return finish_data();
}

Expected<void> FtpSession::quit() {
  auto reply = command("QUIT", "", {221});
  if (!reply) return unexpected(reply.error());
  return {};
}

namespace detail {

// Makes sure the slot holds a session that answers. Servers drop idle connections, so a cached one
// is asked with PWD before use and replaced when it fails.
Expected<void> ensure_session(SessionSlotState& slot, const Login& login) {
  if (slot.session && !slot.session->is_alive()) slot.session.reset();
  if (slot.session) return {};
  auto opened = FtpSession::connect(login.host, login.port, login.user, login.password);
  // The slot stays empty after a failed login, so the next operation tries to connect again.
  if (!opened) return unexpected(opened.error());
  slot.session.emplace(std::move(*opened));
  return {};
}

}  // namespace detail

Expected<Listing> list_ftp_directory_cached(const SessionSlot& slot, const Login& login,
                                            std::string_view path) {
  // Refused before a session is asked for, so a bad path costs no network traffic.
  if (has_line_break(path)) return unexpected(std::string(kLineBreakRefused));
  const std::string p(path);
  return with_cached_session<Listing>(slot, login, [&p](FtpSession& s) { return s.list_dir(p); });
}

Expected<void> create_ftp_directory_cached(const SessionSlot& slot, const Login& login,
                                           std::string_view path) {
  if (has_line_break(path)) return unexpected(std::string(kLineBreakRefused));
  const std::string p(path);
  return with_cached_session<void>(slot, login, [&p](FtpSession& s) { return s.create_dir(p); });
}

Expected<void> rename_ftp_entry_cached(const SessionSlot& slot, const Login& login,
                                       std::string_view old_path, std::string_view new_path) {
  if (has_line_break(old_path) || has_line_break(new_path))
    return unexpected(std::string(kLineBreakRefused));
  const std::string from(old_path);
  const std::string to(new_path);
  return with_cached_session<void>(slot, login, [&](FtpSession& s) { return s.rename(from, to); });
}

Expected<void> delete_ftp_entries_cached(const SessionSlot& slot, const Login& login,
                                         const std::vector<std::string>& paths) {
  // All paths are checked before the first delete, so one bad path in the list leaves everything
  // in place.
  for (const auto& p : paths)
    if (has_line_break(p)) return unexpected(std::string(kLineBreakRefused));
  return with_cached_session<void>(slot, login, [&paths](FtpSession& s) -> Expected<void> {
    for (const auto& p : paths)
      if (auto done = delete_ftp_recursive(s, p); !done) return done;
    return {};
  });
}

// Deletes a file, link or folder without knowing which it is. For /pub with new/f.txt in it the
// working steps are CWD /pub, CWD new, DELE f.txt, CWD /pub, RMD new, CWD /, RMD /pub.
Expected<void> delete_ftp_recursive(FtpSession& session, std::string_view path) {
  if (session.remove_file(path)) return {};
  // Remembered for the way back: in the recursive calls the path is a bare name that means
  // something only in the folder the call started in.
  auto here = session.pwd();
  if (!here) return unexpected(here.error());
  // What cannot be deleted as a file or entered is left to RMD, whose reply becomes the result. A
  // path that does not exist gets its error here.
  if (!session.cwd(path)) return session.remove_dir(path);
  Listing inside;
  // A listing that fails counts as empty. RMD has the last word, as a server refuses to remove a
  // folder that still has contents.
  if (auto raw = session.list_raw(); raw) inside = parse_listing(*raw);
  for (const auto& f : inside.files)
    if (auto done = session.remove_file(f.name); !done) return done;
  for (const auto& d : inside.folders)
    if (auto done = delete_ftp_recursive(session, d.name); !done) return done;
  (void)session.cwd(*here);
  // Works only from the starting folder, to which the step before has returned, since the path may
  // be relative to it.
  return session.remove_dir(path);
}

// Answers true when the target has to be written in place, because a rename would lose its other
// names or its owner. Otherwise it gives the temporary file the target's mode, where the server
// lets it, and answers false so that the caller renames. Called once the temporary file is
// complete.
bool prepare_replacement(FtpSession& session, std::string_view target, std::string_view temp) {
  if (!session.size(target)) return false;  // a new name
  const auto slash = target.rfind('/');
  if (slash != std::string_view::npos) {
    // For "/f.bin" the slash is at 0 and the folder is "/"; for "/w/f.bin" it is "/w".
    const std::string folder(slash == 0 ? std::string_view("/") : target.substr(0, slash));
    if (!session.cwd(folder)) return false;
  }
  auto raw = session.list_raw();
  if (!raw) return false;
  const auto base = [](std::string_view p) {
    const auto s = p.rfind('/');
    return s == std::string_view::npos ? p : p.substr(s + 1);
  };
  auto old = listed_file(*raw, base(target));
  if (!old) return false;
  // A rename would put the new content under this one name only, and the file's other names would
  // keep the old.
  if (old->links > 1) return true;
  // A server that hides dot files does not list the temporary file: its owner is unknown.
  if (auto mine = listed_file(*raw, base(temp));
      mine && (mine->owner != old->owner || mine->group != old->group)) {
    return true;
  }
  std::array<char, 8> digits{};
  // The mode goes out in octal without a prefix: 0640 becomes "640" and 04755 becomes "4755",
  // while 0040 gives "40" and is padded to "040".
  const auto end =
      std::to_chars(digits.data(), digits.data() + digits.size(), old->mode & 07777, 8).ptr;
  std::string octal(digits.data(), end);
  if (octal.size() < 3) octal.insert(0, 3 - octal.size(), '0');  // servers read 3 or 4 digits
  const std::string arg = "CHMOD " + octal + " " + std::string(temp);
  (void)session.command("SITE", arg, {200});
  return false;
}

// A refused delete on a working connection is left at that. Only when the connection is gone is
// the name remembered, so that the next login to this account can remove it.
void remove_temp(FtpSession& session, const std::string& temp) {
  if (session.remove_file(temp) || session.is_alive()) return;
  remote::remember_leftover(session.account(), {temp, {}, {}});
}

// Uploads beside the target and swaps the result in at the end, so a transfer that breaks off on
// the way leaves the old file whole. Where the server does not allow this, the target itself is
// written. next yields the content piece by piece and rewind takes it back to the start, because
// the content may be needed twice.
Expected<void> store_replacing(FtpSession& session, std::string_view path,
                               const std::function<Expected<std::string>()>& next,
                               const std::function<void()>& rewind) {
  if (has_line_break(path)) return unexpected(std::string(kLineBreakRefused));
  const std::string temp = remote::part_path_beside(path);
  if (auto opened = session.open_data("STOR", temp); !opened) {
    // A server that answers but will not take the new name (a folder the user may not add
    // to, a name rule): write in place. A broken connection fails.
    if (!session.is_alive()) {
      // The STOR may have reached the server before the connection broke, so the temporary file
      // may exist.
      remove_temp(session, temp);
      return unexpected(opened.error());
    }
    rewind();
    return session.store(path, next);
  }
  auto send_all = [&]() -> Expected<void> {
    for (;;) {
      auto piece = next();
      if (!piece) return unexpected(piece.error());
      if (piece->empty()) return {};
      if (auto written = session.write_data(*piece); !written) return written;
    }
  };
  auto sent = send_all();
  // The closing reply is read before the delete; left unread it would be taken for the answer to
  // DELE. The caller gets the first error, not the one from the clean-up.
  if (!sent) {
    (void)session.finish_data();  // the server's reply to the broken transfer
    remove_temp(session, temp);
    return sent;
  }
  // Without the server's confirmation the temporary file may be incomplete, so the target is not
  // touched.
  if (auto done = session.finish_data(); !done) {
    remove_temp(session, temp);
    return done;
  }
  if (prepare_replacement(session, path, temp)) {
    remove_temp(session, temp);
    // The first upload has used up the content. Without the rewind next() would report the end at
    // once and the target would be left empty.
    rewind();
    return session.store(path, next);
  }
  auto renamed = session.rename(temp, path);
  if (renamed) return {};
  // With the connection lost there is no way to write in place. A server that still answers has
  // merely refused the rename, for instance because the target exists, and the steps below write
  // onto the target.
  if (!session.is_alive()) {
    remove_temp(session, temp);
    return renamed;
  }
  (void)session.remove_file(temp);
  rewind();
  return session.store(path, next);
}

// Moves a file by copying it through this process and then deleting the source. A session holds
// one data connection, so the reading side logs in a second time while the writing side uses the
// given session.
Expected<void> copy_on_server(FtpSession& session, const Login& login, std::string_view from,
                              std::string_view to) {
  auto source = FtpSession::connect(login.host, login.port, login.user, login.password);
  if (!source) return unexpected(source.error());
  if (auto opened = source->open_data("RETR", from); !opened) return opened;
  if (auto opened = session.open_data("STOR", to); !opened) return opened;
  std::string chunk(kDownloadChunk, '\0');
  for (;;) {
    auto got = source->read_data(chunk.data(), chunk.size());
    if (!got) {
      (void)session.finish_data();
      return unexpected(got.error());
    }
    if (*got == 0) break;
    if (auto written = session.write_data(std::string_view(chunk.data(), *got)); !written) {
      (void)session.finish_data();
      return written;
    }
  }
  // The source is deleted only after both sides have confirmed the transfer: this reply shows that
  // everything was sent, the next that everything was stored.
  if (auto done = source->finish_data(); !done) {
    (void)session.finish_data();
    return done;
  }
  if (auto done = session.finish_data(); !done) return done;
  (void)session.remove_file(from);
  (void)source->quit();
  return {};
}

// Logs in and asks for the size on the calling thread, so a failed login is this function's own
// error. Whatever goes wrong after that reaches the receiver as a message through the sender.
Expected<std::optional<std::uint64_t>> start_ftp_download(const std::string& host, std::uint16_t port,
                                           const std::string& user, const std::string& password,
                                           const std::string& path,
                                           remote::ChunkSender sender) {
  if (has_line_break(path)) return unexpected(std::string(kLineBreakRefused));
  auto opened = FtpSession::connect(host, port, user, password);
  if (!opened) return unexpected(opened.error());
  std::optional<std::uint64_t> size;
  // The size is a bonus: a server that refuses SIZE gives none, and the download goes on.
  if (auto known = opened->size(path)) size = *known;
  // A thread of its own, not the blocking pool: a receiver that reads slowly holds this
  // transfer, and must not hold a pool thread that other work needs.
  std::thread transfer([session = std::move(*opened), sender = std::move(sender), path]() mutable {
    if (!session.open_data("RETR", path)) {
      sender.send(remote::ChunkMessage::error("Failed to start ftp RETR stream"));
      (void)session.quit();
      return;
    }
    std::string chunk(kDownloadChunk, '\0');
    for (;;) {
      auto got = session.read_data(chunk.data(), chunk.size());
      if (!got) {
        sender.send(remote::ChunkMessage::error(got.error()));
        return;  // the control connection may hold a late reply: close it without QUIT
      }
      if (*got == 0) break;
      // A failed send means that nobody receives any more. Returning destroys the session and
      // closes both connections, which stops the server from sending the rest.
      if (!sender.send(remote::ChunkMessage::chunk(chunk.substr(0, *got)))) return;
    }
    // The end counts only once the server confirms it; a server that broke the transfer off
    // says so here.
    if (auto done = session.finish_data(); !done) {
      sender.send(remote::ChunkMessage::error(done.error()));
      return;
    }
    sender.send(remote::ChunkMessage::end());
    (void)session.quit();
  });
  // The thread owns its session, its sender and a copy of the path, so it can outlive this call
  // without touching anything of the caller's.
  transfer.detach();
  return size;
}

Expected<void> upload_ftp_file(const std::string& host, std::uint16_t port, const std::string& user,
                               const std::string& password, const std::string& remote_path,
                               const std::string& local_path) {
  if (has_line_break(remote_path)) return unexpected(std::string(kLineBreakRefused));
  auto opened = FtpSession::connect(host, port, user, password);
  if (!opened) return unexpected(opened.error());
  const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(common::os_error_text(errno));
  // Closes the file on each of the return paths below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::string buffer(kDownloadChunk, '\0');
  auto next = [&]() -> Expected<std::string> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // At the end of the file read() gives 0 and the piece is empty, which is the end mark
      // store_replacing expects.
      if (n >= 0) return buffer.substr(0, static_cast<std::size_t>(n));
      // A read interrupted by a signal has taken nothing and is tried again.
      if (errno != EINTR) return unexpected(common::os_error_text(errno));
    }
  };
  // Sets the file back to its start for a second pass, when store_replacing has to write the
  // target in place.
  auto rewind = [fd] { (void)::lseek(fd, 0, SEEK_SET); };
  if (auto stored = store_replacing(*opened, remote_path, next, rewind); !stored) return stored;
  (void)opened->quit();
  return {};
}

}  // namespace virtualfs::fs_ftp
