/*
 * Splits and joins paths purely as text and finds the user's home folder. Apart from home_folder
 * nothing here asks the system, so ".." is not resolved and links are not followed. Trailing
 * slashes are cut first by parent and file_name; extension and with_extension build on file_name
 * and so share its idea of a name.
 */
#include "common/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace common::paths {
namespace {

// Keeps the last character, so "///" becomes "/" and not "". The result is a view into the
// caller's text.
std::string_view strip_trailing(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  // An empty base adds no separator: "" + "x" stays relative.
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::optional<std::string> parent(std::string_view path) {
  std::string_view p = strip_trailing(path);
  if (p.empty() || p == "/") return std::nullopt;
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // Doubled separators leave slashes here: "/data//x" gives "/data/", which the loop cuts to
  // "/data".
  std::string_view up = p.substr(0, slash);
  while (up.size() > 1 && up.back() == '/') up.remove_suffix(1);
  if (up.empty()) return std::string("/");
  return std::string(up);
}

std::optional<std::string> file_name(std::string_view path) {
  std::string_view p = strip_trailing(path);
  if (p.empty() || p == "/") return std::nullopt;
  const auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  if (name == ".") return std::nullopt;
  return std::string(name);
}

std::optional<std::string> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string with_extension(std::string_view path, std::string_view ext) {
  std::string_view p = strip_trailing(path);
  auto name = file_name(p);
  if (!name) return std::string(path);
  std::string stem = *name;
  const auto dot = stem.rfind('.');
  // Only the last extension goes: "archive.tar.gz" keeps "archive.tar".
  if (dot != std::string::npos && dot != 0) stem.resize(dot);
  // Cut from the stripped path, so "/a/x/" contributes "/a/".
  std::string out(p.substr(0, p.size() - name->size()));
  out += stem;
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read-only use
  if (home != nullptr && home[0] == '/') return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means that the buffer is too small; it doubles from 16 KiB up to 1 MiB before giving
  // up.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1U << 20)) {
    buf.resize(buf.size() * 2);
  }
  // The strings of `pw` lie in `buf`, so the folder is copied out before returning.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return std::nullopt;
}

}  // namespace common::paths
