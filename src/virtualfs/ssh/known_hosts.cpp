/*
 * Parses known_hosts text into entries and judges a server's key against them, without touching
 * files or the network. A caller parses the text once, builds the lookup name with
 * known_hosts_name, and passes both to check_host_key or recorded_key_types. Both of these select
 * lines through match_host_patterns and read key types out of the binary key blobs, not from the
 * type column of the file. The functions share no state. Malformed lines, keys and hashes lead to
 * a skipped line or a non-match, not to an error.
 */
#include "virtualfs/ssh/known_hosts.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace virtualfs::ssh {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Standard base64 with padding; anything else is not a key.
std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padded base64 comes in groups of four. An empty string is refused as well, which is how
  // parse_known_hosts drops a line without a key.
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // Padding counts only in the last group. An "=" anywhere else reaches value(), gives -1 and
    // rejects the whole input.
    const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
    // Four 6-bit values fill 24 bits from the top. For "TQ==", T is 19 and Q is 16, so group is 19
    // << 18 plus 16 << 12, which is 5046272; shifted right by 16 that is 77, the letter M, and a
    // pad of 2 suppresses the other two bytes.
    std::uint32_t group = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int v = value(in[i + static_cast<std::size_t>(k)]);
      if (v < 0) return std::nullopt;
      group |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

// OpenSSH's wildcard match: "*" any run of characters, "?" exactly one.
bool glob(std::string_view s, std::string_view p) {
  // star remembers the last "*" in the pattern and mark the place in s where its run ends so far.
  // On a mismatch the run grows by one character and matching resumes just after the star.
  // "host10" against "h*0" lets the star swallow "ost1" before the final 0 matches. Going back to
  // the latest star is enough, so no recursion is needed.
  std::size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up here, so the pattern matches only if nothing but stars was left of it.
  return pi == p.size();
}

// "|1|base64(salt)|base64(HMAC-SHA1(salt, name))", as HashKnownHosts writes it.
bool hashed_match(std::string_view name, std::string_view field) {
  constexpr std::string_view kMagic = "|1|";
  if (!field.starts_with(kMagic)) return false;
  field.remove_prefix(kMagic.size());
  const auto bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(field.substr(0, bar));
  auto hash = base64_decode(field.substr(bar + 1));
  // Both parts must be 20 bytes, the length of an SHA-1 digest.
  if (!salt || !hash || salt->size() != 20 || hash->size() != 20) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  // The name is hashed exactly as given, so it must already be in the lower-case form
  // known_hosts_name produces; a hash cannot be compared without regard to case.
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac.data(),
           &mac_len) == nullptr) {
    return false;
  }
  return mac_len == hash->size() && std::equal(hash->begin(), hash->end(), mac.begin(),
                                               [](char a, unsigned char b) {
                                                 return static_cast<unsigned char>(a) == b;
                                               });
}

// Cuts the next field off the front of rest, separated by blanks or tabs, and returns a view into
// the same text. At the end of the line it returns an empty view, so callers can ask for missing
// fields and test for them afterwards.
std::string_view next_field(std::string_view& rest) {
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find_first_of(" \t");
  const auto field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

}  // namespace

std::vector<KnownHost> parse_known_hosts(std::string_view text) {
  std::vector<KnownHost> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view rest = line;
    std::string_view first = next_field(rest);
    if (first.empty() || first.front() == '#') continue;
    KnownHost e;
    if (first.front() == '@') {
      if (first == "@revoked") {
        e.marker = KnownHostMarker::revoked;
      } else if (first == "@cert-authority") {
        e.marker = KnownHostMarker::cert_authority;
      } else {
        continue;  // a marker ssh does not know makes the line invalid
      }
      // After a marker the host field is the second one, so it is read again before type and key
      // are taken in order.
      first = next_field(rest);
    }
    const std::string_view type = next_field(rest);
    auto key = base64_decode(next_field(rest));
    // Whatever follows the key, such as a comment, is not read.
    if (first.empty() || type.empty() || !key) continue;
    e.hosts = std::string(first);
    e.key = std::move(*key);
    out.push_back(std::move(e));
  }
  return out;
}

// For example "Example.org" on port 2222 gives "[example.org]:2222", and on port 22 "example.org".
std::string known_hosts_name(std::string_view host, std::uint16_t port) {
  std::string h = lowered(host);
  return port == 22 ? h : "[" + h + "]:" + std::to_string(port);
}

int match_host_patterns(std::string_view name, std::string_view hosts) {
  // A hashed field holds a single name and is compared whole, before any splitting at commas.
  if (hosts.starts_with("|")) return hashed_match(name, hosts) ? 1 : 0;
  const std::string n = lowered(name);
  bool positive = false;
  while (!hosts.empty()) {
    const auto comma = hosts.find(',');
    std::string_view pattern = hosts.substr(0, comma);
    hosts.remove_prefix(comma == std::string_view::npos ? hosts.size() : comma + 1);
    const bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (!glob(n, lowered(pattern))) continue;
    // A negated match ends the search at once, while a positive one is only noted, so the order of
    // patterns does not matter. For "db.lan" both "*.lan,!db.lan" and "!db.lan,*.lan" give -1.
    if (negated) return -1;
    positive = true;
  }
  return positive ? 1 : 0;
}

// A key blob begins with a four-byte big-endian length and then the type name: 00 00 00 0b is 11,
// the length of "ssh-ed25519".
std::string key_type(std::string_view blob) {
  if (blob.size() < 4) return {};
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t len = std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 |
                          std::size_t{b[2]} << 8 | std::size_t{b[3]};
  // Compared by subtraction, since adding 4 to a huge length could wrap; size() is at least 4
  // here.
  if (len > blob.size() - 4) return {};
  return std::string(blob.substr(4, len));
}

HostKeyVerdict check_host_key(const std::vector<KnownHost>& entries, std::string_view name,
                              std::string_view key) {
  const std::string type = key_type(key);
  bool listed = false, other_key = false;
  for (const auto& e : entries) {
    if (e.marker == KnownHostMarker::cert_authority || match_host_patterns(name, e.hosts) != 1)
      continue;
    if (e.marker == KnownHostMarker::revoked) {
      if (e.key == key) return HostKeyVerdict::revoked;
      continue;
    }
    if (e.key == key) {
      // Only noted, not returned, because a later @revoked line for the same key must still win.
      listed = true;
    } else if (key_type(e.key) == type) {
      other_key = true;
    }
  }
  if (listed) return HostKeyVerdict::known;
  return other_key ? HostKeyVerdict::changed : HostKeyVerdict::unknown;
}

std::vector<std::string> recorded_key_types(const std::vector<KnownHost>& entries,
                                            std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // Revoked and authority lines are left out, since their keys are not ones the server should be
    // asked to present.
    if (e.marker != KnownHostMarker::none || match_host_patterns(name, e.hosts) != 1) continue;
    std::string t = key_type(e.key);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

}  // namespace virtualfs::ssh
