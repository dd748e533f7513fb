#pragma once
// Reading zip and tar archives held whole in memory: which family a name belongs to, the
// decoding of a compressed tar, the member list and the bytes of one member. Nothing here
// touches the disk; every function is synchronous and keeps no state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/byte_source.hpp"
#include "common/error.hpp"
#include "ui-common/fm-core/file_system_rpc.hpp"

namespace virtualfs::archive_rpc {

// One member, in archive order (zip central directory, or tar stream).
struct ArchiveEntry {
  std::string path;  // as stored, backslashes turned into "/", leading and trailing "/" kept
  std::optional<std::uint32_t> mode;
  std::uint64_t size = 0;     // uncompressed bytes
  std::int64_t modified = 0;  // Unix seconds; 0 when the archive gives no usable time
  bool is_dir = false;

  friend bool operator==(const ArchiveEntry&, const ArchiveEntry&) = default;
};

// .tar.gz .tgz .tar.bz2 .tbz2 .tbz .tar, any case. Every other name is read as a zip.
bool is_tar_format_from_name(std::string_view name);

// The tar stream inside `bytes`, chosen by content: gzip magic (first member only, trailer
// checked), "BZh1".."BZh9" (every stream), else the bytes unchanged. `bytes` must outlive
// the reader.
std::unique_ptr<archives::ByteSource> tar_reader_mem(std::string_view bytes);

// Zip: fails only when the central directory cannot be read (AppError::Other with the
// reader's text); members that cannot be opened are left out. Tar: never fails; a damaged
// header ends the list.
[[nodiscard]] common::Result<std::vector<ArchiveEntry>> scan_archive_from_memory(
    std::string_view bytes, bool is_tar);

// The first member whose path (backslashes as "/", leading "/" dropped) equals `path` taken
// the same way; a trailing "/" counts. Failures: "File not found in archive: " + path,
// "Is a directory", the zip reader's text (AppError::Other), corrupt data (AppError::Io).
[[nodiscard]] common::Result<fm_core::Bytes> read_file_from_archive_memory(std::string_view bytes,
                                                                           std::string_view path,
                                                                           bool is_tar);

}  // namespace virtualfs::archive_rpc
