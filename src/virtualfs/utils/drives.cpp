/*
 * Lists mounted drives by reading the kernel's mount table as text and keeping the lines whose
 * second field lies under one of three directories. get_drives only loads the table; parse_mounts
 * does the rest on plain text, so it also works on a fixed table. Nothing is cached between calls.
 */
#include "virtualfs/utils/drives.hpp"

#include <fstream>
#include <iterator>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace virtualfs::utils {
namespace {

// An empty result means fewer than two fields. '\r' counts as a space, so a CRLF line end never
// sticks to a field.
std::string_view second_field(std::string_view line) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  for (int field = 0; field < 2; ++field) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (start == i) return {};
    if (field == 1) return line.substr(start, i - start);
  }
  return {};
}

std::string unescape_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // compare clips at the end of the text, so a cut-off "\04" is copied unchanged.
    if (s.compare(i, 4, "\\040") == 0) {
      out += ' ';
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<DriveInfo> parse_mounts(std::string_view mounts) {
  std::vector<DriveInfo> drives;
  if (!common::is_valid_utf8(mounts)) return drives;
  for (std::string_view line : common::split_lines(mounts)) {
    std::string_view mount_point = second_field(line);
    if (mount_point.empty()) continue;
    if (!mount_point.starts_with("/media/") && !mount_point.starts_with("/mnt/") &&
        !mount_point.starts_with("/run/media/")) {
      continue;
    }
    DriveInfo d;
    d.path = unescape_spaces(mount_point);
    // For "/mnt/" the name comes from "/mnt" and is "mnt", while path keeps its slash.
    std::string_view trimmed = d.path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto name = common::paths::file_name(trimmed);
    if (name && *name != ".") {
      d.name = common::lossy_utf8(*name);
    } else {
      d.name = d.path;
    }
    drives.push_back(std::move(d));
  }
  return drives;
}

std::vector<DriveInfo> get_drives() {
  std::ifstream in("/proc/mounts", std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_mounts(text);
}

}  // namespace virtualfs::utils
