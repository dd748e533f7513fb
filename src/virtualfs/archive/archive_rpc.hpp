#pragma once
// Reading zip and tar archives through random access: which family a name belongs to, the
// decoding of a compressed tar, the member index and the data of one member. The index keeps
// only the member list (and where each member's data lies), never the archive's bytes.
// Nothing here opens files; every function is synchronous and blocks while it reads: run it
// on the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/byte_source.hpp"
#include "archives/zip_reader.hpp"
#include "common/error.hpp"
#include "provider/file_system_rpc.hpp"

namespace virtualfs::archive_rpc {

// One member, in archive order (zip central directory, or tar stream).
struct ArchiveEntry {
  // As stored, backslashes turned into "/" and "." steps dropped ("./a/./b" is "a/b");
  // leading and trailing "/" kept.
  std::string path;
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
std::unique_ptr<client_archives::ByteSource> tar_reader_mem(std::string_view bytes);

class ArchiveIndex;
using IndexPtr = std::shared_ptr<const ArchiveIndex>;

// Scans the archive once and keeps its member list. Zip: fails only when the central directory
// cannot be read (AppError::Other with the reader's text, overlapping members included);
// members that cannot be opened are left out. Tar (compressed or not, chosen by content):
// a damaged header ends the list quietly; corrupt compressed data, and a decoded stream
// larger than kMaxInMemoryBytes, fail (AppError::Io). A plain tar is read in place, whatever
// its size, from header to header without reading member data.
[[nodiscard]] common::Result<IndexPtr> open_index(
    std::shared_ptr<const client_archives::RandomAccess> bytes, bool is_tar);

const std::vector<ArchiveEntry>& index_entries(const ArchiveIndex& index);

// A member's data, read in order; it keeps the index (and its bytes) alive.
struct MemberData {
  std::unique_ptr<client_archives::ByteSource> data;
  std::uint64_t size = 0;  // from the index, before any byte is decoded
};

// The first member whose path (backslashes as "/", "." steps and leading "/" dropped) equals
// `path` taken the same way; a trailing "/" counts. Failures: "File not found in archive: " + path,
// "Is a directory", the zip reader's text (AppError::Other); a tar walk that met a damaged
// header before finding the member gives that header's error (AppError::Io). While reading,
// corrupt or short data is AppError::Io.
[[nodiscard]] common::Result<MemberData> open_member(const IndexPtr& index,
                                                     std::string_view path);

// The whole member, at most kMaxInMemoryBytes (checked from the index first).
[[nodiscard]] common::Result<fm_core::Bytes> read_member(const IndexPtr& index,
                                                         std::string_view path);

// The same over bytes held in memory, which must outlive the call.
[[nodiscard]] common::Result<std::vector<ArchiveEntry>> scan_archive_from_memory(
    std::string_view bytes, bool is_tar);
[[nodiscard]] common::Result<fm_core::Bytes> read_file_from_archive_memory(std::string_view bytes,
                                                                           std::string_view path,
                                                                           bool is_tar);

}  // namespace virtualfs::archive_rpc
