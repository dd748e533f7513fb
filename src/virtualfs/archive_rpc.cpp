/*
 * Lists and reads members of zip and tar archives held in memory. Each call opens the archive anew
 * and keeps nothing afterwards, so reading many members repeats the search each time. Tar bytes
 * first pass through a decoder chosen by their leading bytes and are then walked header by header;
 * zip members are found through the reader's entry list. Requested and stored names are compared
 * in one normalised form.
 */
#include "virtualfs/archive_rpc.hpp"

#include <algorithm>

#include "archives/tar_reader.hpp"
#include "archives/zip_reader.hpp"
#include "common/text.hpp"

namespace virtualfs::archive_rpc {
namespace {

// Works byte by byte, which is sound for UTF-8: a backslash byte never occurs inside a multi-byte
// character.
std::string slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// "//a\b/" becomes "a/b/", and a path of slashes only becomes empty. The trailing "/" stays, so
// "docs" does not match "docs/".
std::string lookup_name(std::string_view path) {
  std::string out = slashes(path);
  const std::size_t first = out.find_first_not_of('/');
  out.erase(0, first == std::string::npos ? out.size() : first);
  return out;
}

common::Result<std::vector<ArchiveEntry>> scan_zip(std::string_view bytes) {
  // Declared before `zip` so that it is destroyed after the reader opened on it.
  auto access = archives::memory_access(bytes);
  auto zip = archives::ZipReader::open(*access);
  if (!zip) return tl::unexpected(zip.error());
  std::vector<ArchiveEntry> out;
  const auto& entries = zip->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Opened only to see whether it can be; the result is dropped at once.
    if (!zip->open_member(i)) continue;  // encrypted, unknown method, damaged header
    const auto& e = entries[i];
    out.push_back({slashes(e.name), archives::zip_unix_mode(e), e.size,
                   archives::dos_local_time(e.dos_date, e.dos_time), e.is_dir()});
  }
  return out;
}

std::vector<ArchiveEntry> scan_tar(std::string_view bytes) {
  auto src = tar_reader_mem(bytes);
  archives::TarReader tar(*src);
  std::vector<ArchiveEntry> out;
  for (;;) {
    auto m = tar.next();
    // An error and the normal end both stop here, so the caller cannot tell a cut list from a
    // complete one.
    if (!m || !*m) break;  // a damaged header ends the list quietly
    out.push_back({slashes(common::lossy_utf8((*m)->path)), (*m)->mode, (*m)->size, (*m)->mtime,
                   (*m)->is_dir()});
  }
  return out;
}

common::AppError not_found(std::string_view path) {
  return common::other("File not found in archive: " + std::string(path));
}

common::Result<fm_core::Bytes> read_zip(std::string_view bytes, std::string_view path) {
  auto access = archives::memory_access(bytes);
  auto zip = archives::ZipReader::open(*access);
  if (!zip) return tl::unexpected(zip.error());
  const std::string target = lookup_name(path);
  const auto& entries = zip->entries();
  // Matched by name first, so an unreadable member elsewhere in the archive does not stop
  // this read.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const archives::ZipEntry& e) {
    return lookup_name(e.name) == target;
  });
  if (it == entries.end()) return tl::unexpected(not_found(path));
  if (it->is_dir()) return tl::unexpected(common::other("Is a directory"));
  // Tested on the declared size before the member is opened, so no data is decoded for an
  // oversized one.
  if (it->size > archives::kMaxInMemoryBytes) {
    return tl::unexpected(common::io(archives::too_large_text(archives::kMaxInMemoryBytes)));
  }
  auto member = zip->open_member(static_cast<std::size_t>(it - entries.begin()));
  if (!member) return tl::unexpected(member.error());
  return archives::read_all(**member);
}

common::Result<fm_core::Bytes> read_tar(std::string_view bytes, std::string_view path) {
  const std::string target = lookup_name(path);
  auto src = tar_reader_mem(bytes);
  archives::TarReader tar(*src);
  for (;;) {
    auto m = tar.next();
    // Unlike the scan, a read passes the header error on, since the member might lie behind the
    // damage.
    if (!m) return tl::unexpected(m.error());
    if (!*m) return tl::unexpected(not_found(path));
    if (lookup_name(common::lossy_utf8((*m)->path)) != target) continue;
    if ((*m)->is_dir()) return tl::unexpected(common::other("Is a directory"));
    // Has to run before another next(), while the walk still stands at this member.
    return tar.read_data_all();
  }
}

}  // namespace

bool is_tar_format_from_name(std::string_view name) {
  for (std::string_view suffix : {".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tbz", ".tar"}) {
    if (common::ends_with_ci_ascii(name, suffix)) return true;
  }
  return false;
}

std::unique_ptr<archives::ByteSource> tar_reader_mem(std::string_view bytes) {
  auto src = archives::memory_source(bytes);
  // The length is tested before indexing, so empty or one-byte input falls through unchanged.
  if (bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b') {
    return archives::gzip_source(std::move(src), 32768);
  }
  if (bytes.size() >= 4 && bytes.substr(0, 3) == "BZh" && bytes[3] >= '1' && bytes[3] <= '9') {
    return archives::bzip2_source(std::move(src), 8192);
  }
  return src;
}

common::Result<std::vector<ArchiveEntry>> scan_archive_from_memory(std::string_view bytes,
                                                                   bool is_tar) {
  // scan_tar returns a plain vector, so this branch always succeeds, with an empty list at worst.
  if (is_tar) return scan_tar(bytes);
  return scan_zip(bytes);
}

common::Result<fm_core::Bytes> read_file_from_archive_memory(std::string_view bytes,
                                                             std::string_view path, bool is_tar) {
  return is_tar ? read_tar(bytes, path) : read_zip(bytes, path);
}

}  // namespace virtualfs::archive_rpc
