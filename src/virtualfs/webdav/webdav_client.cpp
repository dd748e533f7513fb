/*
 * Speaks WebDAV through libcurl. The calls fill a Request and hand it to perform, which blocks its
 * thread, borrows an easy handle from a shared HttpClient, follows redirects itself and returns a
 * Reply or an error text; the caller then turns that into a listing, a success or a message.
 * Listings, simple changes and in-memory uploads run on the blocking pool, downloads on a thread
 * of their own that pushes chunks to a channel, and put_from_channel on whichever thread calls it.
 * What requests share is the client, with its idle handles and its DNS and TLS session caches, all
 * used under mutexes.
 */
#include "virtualfs/webdav/webdav_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <expat.h>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include "common/calendar.hpp"
#include "common/numbers.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/timeouts.hpp"

namespace virtualfs::fs_webdav {

using tl::unexpected;

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// A handle keeps at most one connection (see prepare), so this also bounds how many idle
// connections one client holds open.
constexpr std::size_t kIdleHandles = 10;
constexpr long kIdleConnectionSecs = 90;
constexpr int kMaxRedirects = 10;
// Upper limit of one read_cb answer for a streamed in-memory body, and so the largest step between
// two progress values.
constexpr std::size_t kSliceSize = 16384;

// libcurl and OpenSSL are set up while the process is still single-threaded, before the
// blocking pool exists. OpenSSL gets no exit handler: detached threads (tunnel pumps, download
// jobs) may still be inside libssh2 or libcurl while the process exits, and must not find
// OpenSSL torn down under them.
bool init_crypto_and_curl() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
  return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}
// Set during static initialisation. Callers go through global_init, which looks at this result
// before the first handle is made.
const bool kCurlReady = init_crypto_and_curl();

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One more try when the start-up attempt failed. Its result is not looked at: if libcurl still
    // cannot work, acquire gives a null handle and perform reports CURLE_FAILED_INIT.
    if (!kCurlReady) curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

// Idle easy handles are kept with their open connection, so the next request to the same
// server reuses it. Connections themselves are not shared between handles: libcurl's shared
// connection cache is not safe across threads, and requests run on several pool threads.
class HttpClient {
 public:
  explicit HttpClient(std::uint64_t connect_secs) : connect_secs_(connect_secs) {
    global_init();
    share_.reset(curl_share_init());
    // Without a share the client still works: prepare then leaves the option out, and handles keep
    // their own DNS and session caches.
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &HttpClient::lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
      // libcurl hands this pointer back to lock and unlock, so the object must keep its address.
      // The deleted copy operations also rule out moving.
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() {
    idle_.clear();  // before the share they refer to
  }

  // A handle reset to libcurl's defaults plus this client's own settings.
  EasyPtr acquire() {
    EasyPtr h;
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        // The handle released last is taken first, since its connection is the least likely to
        // have gone stale. Creating and resetting a handle happen outside the lock, so other
        // threads wait only for the pop.
        h = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!h) h.reset(curl_easy_init());
    if (h) prepare(h.get());
    return h;
  }

  void release(EasyPtr h) {
    if (!h) return;
    std::lock_guard lock(idle_mutex_);
    // With the pool full the handle is destroyed at the end of the call, which closes its
    // connection. Only handles whose exchange went through may come here; perform drops the
    // others.
    if (idle_.size() < kIdleHandles) idle_.push_back(std::move(h));
  }

  std::uint64_t connect_secs() const { return connect_secs_; }

 private:
  void prepare(CURL* h) const {
    curl_easy_reset(h);  // keeps the handle's live connection
    if (share_) curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    // Requests run on several threads, and libcurl's signal-based time-outs are not usable there.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    // A connection idle for longer than this is closed and opened anew rather than reused.
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSecs);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // 0 leaves libcurl's own connect time-out in force; it does not mean "no limit".
    if (connect_secs_ != 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_secs_));
    }
  }

  // The access kind is ignored, so readers exclude each other too. A plain mutex suffices because
  // libcurl pairs each lock with one unlock for the same data kind.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    // One mutex per kind of shared data, so a DNS lookup does not wait for a TLS session update.
    // The array has CURL_LOCK_DATA_LAST slots, so the remainder leaves libcurl's kinds as they are
    // and only keeps the index in range.
    return share_mutexes_[static_cast<std::size_t>(data) % share_mutexes_.size()];
  }

  std::uint64_t connect_secs_;
  SharePtr share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mutexes_;
  std::mutex idle_mutex_;
  std::vector<EasyPtr> idle_;
};

net::any_io_executor channel_executor() { return common::blocking_pool().get_executor(); }

// Gives one client for the process, so that idle connections are found again by later requests.
// Callers hold a shared_ptr, so a client replaced in the cache lives on until its last request is
// done.
std::shared_ptr<HttpClient> get_webdav_client() {
  static std::shared_mutex mutex;
  static std::optional<std::pair<std::uint64_t, std::shared_ptr<HttpClient>>> cache;
  const std::uint64_t secs = common::CONNECT_TIMEOUT_SECS;
  {
    std::shared_lock lock(mutex);
    if (cache && cache->first == secs) return cache->second;
  }
  // Built outside the lock. Two first callers may each make a client; the one stored last stays in
  // the cache, the other goes when its request ends.
  auto client = std::make_shared<HttpClient>(secs);
  std::unique_lock lock(mutex);
  cache.emplace(secs, client);
  return client;
}

// ---------------------------------------------------------------------------------------------
// URLs, decoding, status texts, dates

std::string request_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return url;
  url += '/';
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    // char may be signed: a byte such as 0xC3 would be negative, and the shift below would index
    // in front of kHex.
    const auto c = static_cast<unsigned char>(ch);
    // Works byte by byte, so "é" in UTF-8 (C3 A9) becomes "%C3%A9" and a space "%20". '/' stays,
    // as it separates components. '%' is encoded too, so the path must come in plain: "a%20b"
    // would turn into "a%2520b". The base is taken as it stands.
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::string percent_decode(std::string_view text) { return common::percent_decode(text); }

// Gives "404 Not Found" for a listed code and, for example, "599 <unknown status code>" for one
// outside the table, so the number is in the text either way.
std::string status_text(long code) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(code);
  out += ' ';
  for (const auto& [c, reason] : kReasons) {
    if (c == code) {
      out += reason;
      return out;
    }
  }
  out += "<unknown status code>";
  return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cursor over a text that it does not own. A step that does not match leaves the position where it
// was, so the caller can try something else or give up; the date parser below is built from these
// steps.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::string_view word() {
    const std::size_t start = i_;
    while (i_ < s_.size() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z')))
      ++i_;
    // Empty when no ASCII letter stands here; callers notice because the empty word matches no
    // name in their tables.
    return s_.substr(start, i_ - start);
  }
  // 1 to max_len digits.
  std::optional<int> number(std::size_t max_len, std::size_t* len = nullptr) {
    const std::size_t start = i_;
    int v = 0;
    // Stops at max_len even when more digits follow, and leaves those for the next step. With the
    // widths used here, 2 and 4, v stays far below the range of int.
    while (i_ < s_.size() && i_ - start < max_len && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    if (len) *len = i_ - start;
    return v;
  }
  bool at_end() const { return i_ == s_.size(); }
  // The '\0' at the end is neither a digit nor a sign, so callers need no separate end check.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Folds ASCII letters only and ignores the locale, which suits protocol words such as header
// names, month names and charsets.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Reads mail-style dates such as "Tue, 01 Jul 2003 10:52:37 +0200" into Unix seconds. Parts are
// taken strictly from left to right, and the first one that does not fit gives nullopt. The
// weekday must be a known name but is not compared with the date.
std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Scanner sc(text);
  sc.skip_space();
  // The weekday is optional, so a leading digit goes straight to the day. An empty text enters
  // this branch too and fails there, because its empty word is no weekday.
  if ((sc.peek() < '0' || sc.peek() > '9')) {
    const auto dow = sc.word();
    if (std::none_of(std::begin(kDays), std::end(kDays),
                     [&](std::string_view d) { return iequals(d, dow); })) {
      return std::nullopt;
    }
    sc.skip_space();
    if (!sc.eat(',')) return std::nullopt;
    sc.skip_space();
  }
  const auto day = sc.number(2);
  if (!day) return std::nullopt;
  sc.skip_space();
  const auto month_name = sc.word();
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (iequals(kMonths[m], month_name)) month = m + 1;
  }
  if (month == 0) return std::nullopt;
  sc.skip_space();
  std::size_t year_len = 0;
  auto year = sc.number(4, &year_len);
  if (!year) return std::nullopt;
  // Two digits split at 50: "49" reads as 2049 and "94" as 1994. Three digits count from 1900, so
  // "103" is 2003. Four digits stay as written.
  if (year_len == 2) *year += *year < 50 ? 2000 : 1900;  // obsolete two- and three-digit years
  if (year_len == 3) *year += 1900;
  sc.skip_space();
  const auto hour = sc.number(2);
  if (!hour || !sc.eat(':')) return std::nullopt;
  const auto minute = sc.number(2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (sc.eat(':')) {
    const auto s = sc.number(2);
    if (!s) return std::nullopt;
    second = *s;
  }
  sc.skip_space();
  int offset_minutes = 0;
  if (sc.peek() == '+' || sc.peek() == '-') {
    const bool minus = sc.peek() == '-';
    sc.eat(sc.peek());
    std::size_t len = 0;
    const auto hhmm = sc.number(4, &len);
    // The offset must have exactly four digits, so "+200" is refused. "-0530" gives 530, hence 5 *
    // 60 + 30 = 330 minutes, negated below.
    if (!hhmm || len != 4 || *hhmm % 100 > 59) return std::nullopt;
    offset_minutes = (*hhmm / 100) * 60 + *hhmm % 100;
    if (minus) offset_minutes = -offset_minutes;
  } else {
    static constexpr std::pair<std::string_view, int> kZones[] = {
        {"UT", 0},     {"GMT", 0},    {"UTC", 0},    {"Z", 0},      {"EST", -300}, {"EDT", -240},
        {"CST", -360}, {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420},
    };
    const auto zone = sc.word();
    bool known = false;
    for (const auto& [name, off] : kZones) {
      if (iequals(name, zone)) {
        offset_minutes = off;
        known = true;
      }
    }
    // Military letters carry no reliable meaning and count as an unknown offset, -0000.
    if (!known && !(zone.size() == 1 && zone != "J" && zone != "j")) return std::nullopt;
  }
  sc.skip_space();
  // Anything left after the zone, a comment in parentheses for instance, makes the whole date
  // unreadable.
  if (!sc.at_end()) return std::nullopt;
  if (second == 60) second = 59;  // a leap second reads as the last second of its minute
  const common::CivilTime t{*year, static_cast<int>(month), *day, *hour, *minute, second};
  if (!common::is_valid(t)) return std::nullopt;
  // The fields are local to the stated zone, so the offset is taken away to reach UTC: 10:00 +0200
  // is 08:00 UTC, and 10:00 EST (-300) is 15:00 UTC.
  return common::seconds_from_civil(t) - offset_minutes * 60;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The multistatus reader

constexpr char kNsSep = '\x01';
// With namespace handling on, expat reports "DAV:", the separator and the local name in one
// string, whichever prefix the server chose. dav_name splits that again, so "D:href" and "d:href"
// look the same here.
constexpr std::string_view kDav = "DAV:";

// Texts of one response element as they came, neither trimmed nor decoded. An unset optional means
// the element was absent, which is different from present but empty.
struct RawResponse {
  std::optional<std::string> href;
  bool collection = false;
  std::optional<std::string> modified;
  std::optional<std::string> length;
};

// Collects the response elements of a multistatus while expat walks the document. stack_ holds the
// local names of the open elements, empty for those outside DAV:, and text goes to the string
// text_target_ points at, if there is one.
class MultistatusReader {
 public:
  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<MultistatusReader*>(self)->start(name);
  }
  static void on_end(void* self, const XML_Char* name) {
    static_cast<MultistatusReader*>(self)->end(name);
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<MultistatusReader*>(self);
    // expat may deliver one text in several pieces, so each piece is appended.
    if (r->text_target_) r->text_target_->append(s, static_cast<std::size_t>(len));
  }

  std::vector<RawResponse> responses;
  std::string root;  // the document element's local name when in DAV:, else its whole name

 private:
  // The local name when the element is in the DAV: namespace, else empty.
  static std::string_view dav_name(std::string_view name) {
    const auto sep = name.find(kNsSep);
    if (sep == std::string_view::npos || name.substr(0, sep) != kDav) return {};
    return name.substr(sep + 1);
  }

  void start(std::string_view name) {
    const auto local = dav_name(name);
    // Only the document element meets an empty stack with root unset. A foreign name keeps its
    // namespace and separator, for parse_multistatus to put into its message.
    if (stack_.empty() && root.empty()) root = local.empty() ? std::string(name) : std::string(local);
    stack_.emplace_back(local);
    if (local == "response") {
      current_.emplace();
      return;
    }
    // Nothing outside a response is of interest, and while a text is being collected its child
    // elements must not redirect it.
    if (!current_ || text_target_) return;
    // The element itself is already on the stack, so its parent is the second from the top. An
    // href deeper down, for instance inside a property, must not be mistaken for the entry's
    // address.
    const bool in_response = stack_.size() >= 2 && stack_[stack_.size() - 2] == "response";
    if (local == "href" && in_response && !current_->href) {
      text_target_ = &current_->href.emplace();
    } else if (local == "collection") {
      current_->collection = true;
    } else if (local == "getlastmodified" && !current_->modified) {
      // The first value wins: a second propstat with the same property does not overwrite it.
      text_target_ = &current_->modified.emplace();
    } else if (local == "getcontentlength" && !current_->length) {
      text_target_ = &current_->length.emplace();
    }
    // The depth is remembered so that the end of a child element does not stop the collecting; end
    // compares it with the stack before popping.
    if (text_target_) text_depth_ = stack_.size();
  }

  void end(std::string_view) {
    if (text_target_ && stack_.size() == text_depth_) text_target_ = nullptr;
    if (!stack_.empty()) {
      if (stack_.back() == "response" && current_) {
        // A response is handed over at its end tag, so href, type, date and length may come in
        // whatever order the server likes.
        responses.push_back(std::move(*current_));
        current_.reset();
      }
      stack_.pop_back();
    }
  }

  std::vector<std::string> stack_;
  std::optional<RawResponse> current_;
  std::string* text_target_ = nullptr;
  std::size_t text_depth_ = 0;
};

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// The path of an href given as a full URL ("https://h/dav/a" -> "/dav/a").
std::string_view href_path(std::string_view href) {
  const auto scheme_end = href.find("://");
  if (scheme_end == std::string_view::npos || href.find('/') < scheme_end) return href;
  const auto path_start = href.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  auto path = href.substr(path_start);
  return path.substr(0, path.find_first_of("?#"));
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Outcome<Listing> parse_multistatus(std::string_view body, std::string_view self_path,
                                   std::string_view charset) {
  // A byte-order mark decides the encoding, else the reply's charset, else UTF-8.
  const char* encoding = nullptr;
  std::string text;
  // For UTF-16 with a byte-order mark encoding stays null, and expat works it out from the mark
  // itself.
  const bool utf16_bom = body.size() >= 2 && ((body[0] == '\xFF' && body[1] == '\xFE') ||
                                              (body[0] == '\xFE' && body[1] == '\xFF'));
  if (!utf16_bom) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    static constexpr std::string_view kKnown[] = {"utf-16", "iso-8859-1", "us-ascii"};
    for (const auto k : kKnown) {
      // The names are views of whole string literals, so data() ends in a NUL as expat needs.
      if (iequals(k, charset)) encoding = k.data();
    }
    if (iequals(charset, "latin1")) encoding = "iso-8859-1";
    if (!encoding) {
      encoding = "UTF-8";
      text = common::lossy_utf8(body);  // undecodable bytes become U+FFFD, as a reader would
      // body now looks into text, which therefore has to live until parsing is over.
      body = text;
    }
  }

  MultistatusReader reader;
  ParserPtr parser(XML_ParserCreateNS(encoding, kNsSep));
  if (!parser) return unexpected(std::string("WebDAV PROPFIND reply is not XML: out of memory"));
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &MultistatusReader::on_start, &MultistatusReader::on_end);
  XML_SetCharacterDataHandler(parser.get(), &MultistatusReader::on_text);
  // A body that is not a multistatus (an HTML page, garbage, nothing) lists nothing it could
  // show: saying so beats an empty folder.
  if (XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), 1) != XML_STATUS_OK) {
    const auto line = XML_GetCurrentLineNumber(parser.get());
    return unexpected(std::string("WebDAV PROPFIND reply is not XML: ") +
                      XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                      std::to_string(line));
  }
  if (reader.root != "multistatus") {
    // "{namespace}name" for an element outside DAV:.
    std::string root = reader.root;
    if (const auto sep = root.find(kNsSep); sep != std::string::npos)
      root = "{" + root.substr(0, sep) + "}" + root.substr(sep + 1);
    return unexpected("WebDAV PROPFIND reply is not a multistatus: its root element is " + root);
  }

  const std::string self = without_trailing_slashes(percent_decode(self_path));
  Listing out;
  for (auto& r : reader.responses) {
    if (!r.href) continue;
    const auto href_text = common::trim(*r.href);
    if (href_text.empty()) continue;
    const std::string decoded = without_trailing_slashes(percent_decode(href_path(href_text)));
    const auto slash = decoded.rfind('/');
    std::string name = slash == std::string::npos ? decoded : decoded.substr(slash + 1);
    // A Depth: 1 reply also lists the folder that was asked for, and this drops it. The server's
    // root shrinks to an empty name and is skipped by the first test.
    if (name.empty() || decoded == self) continue;

    ListedEntry e;
    e.name = std::move(name);
    if (r.modified) {
      const auto m = common::trim(*r.modified);
      // A date that cannot be read is still shown as the server wrote it, but modified_unix stays
      // unset.
      if (auto secs = parse_rfc2822(m)) {
        e.modified = common::local_time_text(*secs).value_or("");
        e.modified_unix = secs;
      } else {
        e.modified = std::string(m);
      }
    }
    if (r.collection) {
      out.folders.push_back(std::move(e));
    } else {
      if (r.length) {
        // A length that is no unsigned number counts as 0; without the element the field keeps its
        // default. Folders get no size.
        e.size = common::parse_unsigned<std::uint64_t>(common::trim(*r.length)).value_or(0);
      }
      out.files.push_back(std::move(e));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Requests

namespace {

bool is_redirect(long status) {
  // 304 and 300 are left out: they are answers to report, not places to go.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// scheme, host and port of a URL (the scheme's default port when none is written).
std::optional<std::string> origin_of(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string out;
  for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) return std::nullopt;
    out += v;
    out += '\n';
    curl_free(v);
  }
  return out;
}

// The path of a URL as written (still percent-encoded); the URL itself when it does not parse.
std::string url_path(const std::string& url) {
  UrlPtr u(curl_url());
  char* v = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PATH, &v, 0) != CURLUE_OK) {
    return url;
  }
  std::string out = v;
  curl_free(v);
  return out;
}

std::string curl_failure(CURLcode rc, const char* errbuf) {
  // The buffer has the detail of this very failure, such as the host name; the general text of the
  // code serves only when it is empty.
  if (errbuf && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

// One request, with redirects followed here rather than by libcurl: every method repeats
// itself on the new URL (a WebDAV method turned into GET would report success for work never
// done), credentials go only to the origin they were given for, and only http and https are
// ever reached.
struct Request {
  const char* method = "GET";
  std::string url;
  std::vector<std::string> headers;
  // Borrowed, like upload and progress below: the objects must outlive perform. The jobs see to it
  // by owning copies of what they point at.
  const WebDAVConfig* config = nullptr;
  const std::string* upload = nullptr;  // PUT body
  // A PUT body taken piece by piece as it comes (with `streamed`): fills the buffer and
  // answers the bytes written, 0 at the end, or CURL_READFUNC_ABORT.
  std::function<std::size_t(char*, std::size_t)> pull;
  bool streamed = false;                // chunked body of slices, cannot be sent again
  ProgressChannel* progress = nullptr;  // with `streamed`
  std::optional<std::chrono::seconds> total_timeout;
  // Aborts a transfer that moves no byte for this long; nothing bounds a slow but live one.
  std::optional<std::chrono::seconds> stall_timeout;
  // Reply head of the answer (not of a redirect being followed). May return false to abort.
  std::function<bool(CURL*, long status)> on_head;
  // Body bytes of the answer; returns false to abort.
  std::function<bool(const char*, std::size_t)> on_body;
};

struct Reply {
  long status = 0;
  // The address that really answered, after redirects; the listing needs it to recognise its own
  // folder.
  std::string final_url;
  std::string content_type;
};

// State of one hop, shared by the libcurl callbacks and perform. A new one per hop starts the
// upload at offset 0 again, so a redirected in-memory PUT sends its whole body.
struct Transfer {
  Request* req = nullptr;
  CURL* handle = nullptr;
  bool head_done = false;
  bool following = false;  // this reply is a redirect that will be followed
  // Set when a callback of the Request stopped the transfer. perform then answers an empty error
  // text, since the caller knows its own reason.
  bool aborted = false;
  std::size_t offset = 0;  // into the upload body
};

void send_blocking(ProgressChannel& ch, std::uint64_t value) {
  try {
    // Waits until the channel takes the value, so a slow progress reader slows the upload down
    // instead of losing values.
    ch.async_send(boost::system::error_code{}, value, net::use_future).get();
  } catch (...) {  // a closed receiver is no failure of the upload
  }
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  // One transfer can bring several heads, for instance "100 Continue" before the real one. Each
  // status line starts afresh, so a Location of an earlier head has no effect on this one.
  if (line.substr(0, 5) == "HTTP/") {
    t->head_done = false;
    t->following = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // The blank line ends a head. Statuses below 200 are interim and are not shown to on_head;
    // head_done keeps a later blank line, as after trailers, from reporting the head twice.
    if (status >= 200 && !t->head_done) {
      t->head_done = true;
      // A redirect about to be followed is hidden from the caller. A streamed body is already
      // spent and cannot be sent again, so there the redirect itself is the answer.
      if (t->following && !t->req->streamed) return size * n;
      t->following = false;
      if (t->req->on_head && !t->req->on_head(t->handle, status)) {
        t->aborted = true;
        // Fewer bytes than were offered make libcurl stop with an error, which is how both this
        // callback and write_cb abort.
        return 0;
      }
    }
  } else if (line.size() > 9 && iequals(line.substr(0, 9), "location:")) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->following = is_redirect(status);
  }
  return size * n;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->following && !t->req->streamed) return size * n;  // a redirect's own page
  if (t->req->on_body && !t->req->on_body(data, size * n)) {
    t->aborted = true;
    return 0;
  }
  return size * n;
}

std::size_t read_cb(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->pull) return t->req->pull(buffer, size * n);
  const std::string& body = *t->req->upload;
  std::size_t room = size * n;
  // Given enough room, a body of 40000 bytes goes out as 16384, 16384 and 7232 bytes, with
  // progress values 16384, 32768 and 40000. They count what libcurl has taken, not what the server
  // has confirmed.
  if (t->req->streamed) room = std::min(room, kSliceSize);
  const std::size_t len = std::min(room, body.size() - t->offset);
  if (len == 0) return 0;
  std::memcpy(buffer, body.data() + t->offset, len);
  t->offset += len;
  if (t->req->streamed && t->req->progress) {
    send_blocking(*t->req->progress, static_cast<std::uint64_t>(t->offset));
  }
  return len;
}

int seek_cb(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl rewinds when it has to send a body again, for example after a reused connection turned
  // out dead. Pulled and streamed bodies are refused first, also because a pulled one has no
  // upload to measure.
  if (t->req->streamed || t->req->pull || origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > t->req->upload->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs a request to its answer. Failures of the exchange come back as the client's
// description of them.
Outcome<Reply> perform(Request& req) {
  auto client = get_webdav_client();
  EasyPtr h = client->acquire();
  if (!h) return unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));

  using Clock = std::chrono::steady_clock;
  // One deadline covers all hops together; each hop gets only the time still left.
  const auto deadline =
      req.total_timeout ? std::optional(Clock::now() + *req.total_timeout) : std::nullopt;
  std::string url = req.url;
  const auto first_origin = origin_of(url);
  // Needs both user and password. Once switched off by a foreign origin it stays off, even if a
  // later redirect leads back.
  bool send_auth = req.config && req.config->user && req.config->pass;

  for (int hop = 0;; ++hop) {
    if (hop > 0) {
      // Acquiring resets the handle, which also clears the credentials set for the previous hop.
      // Without that they would go along to another origin although send_auth is false.
      client->release(std::move(h));
      h = client->acquire();
    }
    if (!h) return unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t{&req, c};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    SlistPtr headers;
    for (const auto& hd : req.headers) {
      curl_slist* next = curl_slist_append(headers.get(), hd.c_str());
      if (!next) return unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
      (void)headers.release();
      headers.reset(next);
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (req.upload || req.pull) {
      // Upload mode makes the request a PUT by itself, so req.method is not consulted in this
      // branch.
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_cb);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &seek_cb);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
      // A known size goes out as Content-Length. Without one, HTTP/1.1 sends the body in chunks,
      // which is what streamed bodies rely on.
      if (!req.streamed && req.upload) {
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.upload->size()));
      }
    } else if (std::strcmp(req.method, "GET") != 0) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method);
    }
    if (send_auth) {
      // Basic is the only scheme offered, so libcurl sends the credentials at once instead of
      // waiting for a 401, and a body need not be sent twice.
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_USERNAME, req.config->user->c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, req.config->pass->c_str());
    }
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // Must return also at exactly 0, because libcurl reads a time-out of 0 as "no limit".
      if (left.count() <= 0)
        return unexpected(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (req.stall_timeout) {
      // Less than one byte per second over the whole period counts as stalled.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout->count()));
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      std::string why = t.aborted ? std::string() : curl_failure(rc, errbuf);
      // A failed handle may hold a broken connection: let it go.
      return unexpected(std::move(why));
    }
    Reply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    reply.final_url = effective ? effective : url;
    char* ctype = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ctype);
    if (ctype) reply.content_type = ctype;
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    // Every status that is not followed comes back as a Reply, 4xx and 5xx included: judging it is
    // left to the caller. A redirect without a usable target ends here too.
    if (!is_redirect(reply.status) || !next || req.streamed) {
      client->release(std::move(h));
      return reply;
    }
    // Hops 0 to 9 may each lead on, so ten redirects are followed and an eleventh is an error.
    if (hop + 1 > kMaxRedirects) {
      client->release(std::move(h));
      return unexpected(std::string(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)));
    }
    // next belongs to the handle, so it is copied before the handle is given back at the top of
    // the loop.
    url = next;
    if (send_auth && origin_of(url) != first_origin) send_auth = false;
  }
}

// No value means success, which is every status from 200 to 299; otherwise the prefix and the
// status text form the whole message.
std::optional<std::string> auth_status_failure(const Reply& r, std::string_view prefix) {
  if (r.status >= 200 && r.status <= 299) return std::nullopt;
  return std::string(prefix) + status_text(r.status);
}

// For text/xml; charset="utf-8" this gives utf-8: parameters after the next ';' are cut off, then
// spaces, then the quotes. Empty when none is named, which parse_multistatus treats as UTF-8.
std::string charset_of(std::string_view content_type) {
  const auto at = content_type.find("charset=");
  if (at == std::string_view::npos) return {};
  auto v = content_type.substr(at + 8);
  v = v.substr(0, v.find(';'));
  v = common::trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Runs a blocking request job on the pool; a job the pool could not run gives the pool's text.
template <class T, class Job>
net::awaitable<Outcome<T>> on_pool(Job job) {
  // Two layers of failure: the outer one means the pool did not run the job, the inner one is the
  // job's own outcome and is passed on untouched.
  auto r = co_await common::run_blocking(std::move(job));
  if (!r) co_return unexpected(r.error().text());
  co_return std::move(*r);
}

// For methods whose answer body does not matter. `failure` prefixes only a broken exchange; a bad
// status has a fixed text of its own, the same for each method.
Outcome<void> simple_request(const char* method, const WebDAVConfig& config,
                             const std::string& path, std::vector<std::string> headers,
                             std::string_view failure) {
  Request req;
  req.method = method;
  req.url = request_url(config.host, path);
  req.headers = std::move(headers);
  req.config = &config;
  req.stall_timeout = common::request_timeout();
  auto reply = perform(req);
  if (!reply) return unexpected(std::string(failure) + reply.error());
  if (auto bad = auth_status_failure(*reply, "WebDAV returned error status: ")) {
    return unexpected(std::move(*bad));
  }
  return {};
}

}  // namespace

net::awaitable<Outcome<Listing>> list_webdav_directory(WebDAVConfig config, std::string path) {
  auto job = [config = std::move(config), path = std::move(path)]() -> Outcome<Listing> {
    Request req;
    req.method = "PROPFIND";
    req.url = request_url(config.host, path);
    // Depth 1 asks for the folder and its direct children. No request body is sent, which WebDAV
    // servers take as asking for all properties.
    req.headers = {"Depth: 1", "Content-Type: application/xml"};
    req.config = &config;
    // A listing is bounded as a whole, unlike the transfers, which are only required to keep
    // moving.
    req.total_timeout = common::request_timeout();
    std::string body;
    req.on_body = [&body](const char* d, std::size_t n) {
      body.append(d, n);
      return true;
    };
    auto reply = perform(req);
    if (!reply) {
      // A body that breaks off after a good head is a failure to read it.
      if (!body.empty()) return unexpected("Failed to read XML body: " + reply.error());
      return unexpected("HTTP PROPFIND failed: " + reply.error());
    }
    if (auto bad = auth_status_failure(*reply, "WebDAV returned error status: ")) {
      return unexpected(std::move(*bad));
    }
    // The path comes from the final URL: after a redirect the hrefs name the new place, and the
    // folder would otherwise show up inside itself.
    return parse_multistatus(body, url_path(reply->final_url), charset_of(reply->content_type));
  };
  co_return co_await on_pool<Listing>(std::move(job));
}

namespace {

using HeadChannel = net::experimental::concurrent_channel<void(
    boost::system::error_code, Outcome<std::optional<std::uint64_t>>)>;

// Reports in two stages: one message on `head`, the size or a failure, and after a good head the
// chunks followed by one error or end message on `sender`.
void run_download(const WebDAVConfig& config, const std::string& path,
                  remote::ChunkSender& sender, HeadChannel& head) {
  using remote::ChunkMessage;
  bool head_sent = false;
  bool reader_gone = false;
  long bad_status = 0;
  Request req;
  req.url = request_url(config.host, path);
  req.config = &config;
  req.stall_timeout = common::request_timeout();
  req.on_head = [&](CURL* c, long status) {
    if (status < 200 || status > 299) {
      bad_status = status;
      return true;  // the error page is read and dropped
    }
    curl_off_t len = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    std::optional<std::uint64_t> size;
    // libcurl gives -1 when the server named no length, as with a chunked reply; the size then
    // stays unset.
    if (len >= 0) size = static_cast<std::uint64_t>(len);
    // The channel holds one message and at most one is sent per download, so try_send has room
    // even when nobody is waiting yet.
    head.try_send(boost::system::error_code{}, size);
    head_sent = true;
    return true;
  };
  req.on_body = [&](const char* d, std::size_t n) {
    // Without a good head these bytes are an error page. They are read to the end, so the
    // connection stays usable.
    if (!head_sent) return true;
    if (!sender.send(ChunkMessage::chunk(std::string(d, n)))) {
      reader_gone = true;
      return false;
    }
    return true;
  };
  auto reply = perform(req);
  if (!head_sent) {
    std::string why = !reply ? "HTTP GET failed: " + reply.error()
                             : "WebDAV GET returned error status: " +
                                   status_text(bad_status ? bad_status : reply->status);
    head.try_send(boost::system::error_code{}, unexpected(std::move(why)));
    return;
  }
  // Checked before the reply, because stopping the transfer makes perform fail as well, and there
  // is nobody left to tell.
  if (reader_gone) return;
  if (!reply) {
    // A body that breaks off ends with an error and never with end(), so the reader can tell a
    // short file from a complete one.
    sender.send(ChunkMessage::error(reply.error()));
    return;
  }
  sender.send(ChunkMessage::end());
}

}  // namespace

net::awaitable<Outcome<std::optional<std::uint64_t>>> start_webdav_download(
    WebDAVConfig config, std::string path, remote::ChunkSender sender) {
  // Shared with the detached thread, which may still use the channel after this coroutine is gone.
  auto head = std::make_shared<HeadChannel>(channel_executor(), 1);
  auto job = [config = std::move(config), path = std::move(path), sender = std::move(sender),
              head]() mutable { run_download(config, path, sender, *head); };
  // A thread of its own, as for the other protocols: a receiver that reads slowly, or holds
  // its reader a while, holds this transfer, and must not hold a thread of the pool.
  std::thread(std::move(job)).detach();
  // Waits for the head only; the body goes on arriving through `sender` after this call has
  // answered.
  auto [ec, outcome] = co_await head->async_receive(net::as_tuple(net::use_awaitable));
  if (ec) co_return unexpected("HTTP GET failed: " + ec.message());
  co_return std::move(outcome);
}

namespace {

Outcome<void> put(const WebDAVConfig& config, const std::string& path, const std::string& bytes,
                  ProgressChannel* progress) {
  Request req;
  req.method = "PUT";
  req.url = request_url(config.host, path);
  req.config = &config;
  req.upload = &bytes;
  // With progress the body is sent in slices and only once, so a redirect comes back as an error
  // status. Without it the body can be repeated on the new URL.
  req.streamed = progress != nullptr;
  req.progress = progress;
  req.stall_timeout = common::request_timeout();
  auto reply = perform(req);
  if (!reply) return unexpected("HTTP PUT failed: " + reply.error());
  if (auto bad = auth_status_failure(*reply, "WebDAV returned error status: ")) {
    return unexpected(std::move(*bad));
  }
  return {};
}

}  // namespace

net::awaitable<Outcome<void>> upload_webdav_file(WebDAVConfig config, std::string path,
                                                 std::string bytes) {
  auto job = [config = std::move(config), path = std::move(path), bytes = std::move(bytes)] {
    return put(config, path, bytes, nullptr);
  };
  co_return co_await on_pool<void>(std::move(job));
}

net::awaitable<Outcome<void>> upload_webdav_file_with_progress(
    WebDAVConfig config, std::string path, std::string bytes,
    std::shared_ptr<ProgressChannel> progress) {
  auto job = [config = std::move(config), path = std::move(path), bytes = std::move(bytes),
              progress] {
    auto r = put(config, path, bytes, progress.get());
    try {
      // eof closes the sequence of progress values after success and failure alike; the result
      // itself is what the coroutine returns. If the receiver is gone, the exception is dropped
      // and the result stays.
      progress->async_send(net::error::eof, 0, net::use_future).get();
    } catch (...) {
    }
    return r;
  };
  co_return co_await on_pool<void>(std::move(job));
}

// Sends a body of unknown length as its pieces arrive. It blocks the calling thread, both on the
// network and in receive_blocking, so it must not run on an event loop.
Outcome<void> put_from_channel(const WebDAVConfig& config, const std::string& path,
                               remote::ChunkChannel& body) {
  std::string pending;
  std::size_t at = 0;
  bool ended = false;
  Request req;
  req.method = "PUT";
  req.url = request_url(config.host, path);
  req.config = &config;
  req.streamed = true;
  req.stall_timeout = common::request_timeout();
  req.pull = [&](char* buffer, std::size_t room) -> std::size_t {
    // A chunk may be larger than the room libcurl offers: the rest stays in pending and is served
    // by later calls before a new message is fetched.
    while (at == pending.size()) {
      if (ended) return 0;
      auto message = body.receive_blocking();
      // A closed channel or an error message aborts instead of ending, so that a half-sent body
      // does not pass for a complete file.
      if (!message || message->is_error) return CURL_READFUNC_ABORT;
      if (message->data.empty()) {
        ended = true;
        return 0;
      }
      pending = std::move(message->data);
      at = 0;
    }
    const std::size_t n = std::min(room, pending.size() - at);
    std::memcpy(buffer, pending.data() + at, n);
    at += n;
    return n;
  };
  auto reply = perform(req);
  // Done on every outcome and before a possible DELETE, as no further chunk will be taken.
  body.close_receiver();
  // A server may refuse before it has read the body: its status is the answer.
  if (reply) {
    if (auto bad = auth_status_failure(*reply, "WebDAV returned error status: ")) {
      return unexpected(std::move(*bad));
    }
  }
  // Also reached when the server answered with success before the end mark was read: the file
  // cannot be complete then. The outcome of the DELETE is ignored, since the upload has failed
  // either way.
  if (!ended) {
    // Given up half-way: whatever the server kept under the name goes.
    (void)simple_request("DELETE", config, path, {}, "HTTP DELETE failed: ");
    return unexpected(std::string("HTTP PUT failed: body not finished"));
  }
  if (!reply) return unexpected("HTTP PUT failed: " + reply.error());
  return {};
}

net::awaitable<Outcome<void>> create_webdav_directory(WebDAVConfig config, std::string path) {
  auto job = [config = std::move(config), path = std::move(path)] {
    return simple_request("MKCOL", config, path, {}, "HTTP MKCOL failed: ");
  };
  co_return co_await on_pool<void>(std::move(job));
}

net::awaitable<Outcome<void>> delete_webdav_entry(WebDAVConfig config, std::string path) {
  auto job = [config = std::move(config), path = std::move(path)] {
    return simple_request("DELETE", config, path, {}, "HTTP DELETE failed: ");
  };
  co_return co_await on_pool<void>(std::move(job));
}

net::awaitable<Outcome<void>> rename_webdav_entry(WebDAVConfig config, std::string from,
                                                  std::string to) {
  auto job = [config = std::move(config), from = std::move(from), to = std::move(to)] {
    // The target is a full URL, encoded by the same rules as the request's own. No Overwrite
    // header is sent, which WebDAV reads as leave to replace an existing target.
    std::vector<std::string> headers{"Destination: " + request_url(config.host, to)};
    return simple_request("MOVE", config, from, std::move(headers), "HTTP MOVE failed: ");
  };
  co_return co_await on_pool<void>(std::move(job));
}

}  // namespace virtualfs::fs_webdav
