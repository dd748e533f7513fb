#pragma once
// A zip reader over random-access bytes (memory or a file): the central directory with zip64,
// member data stored, deflated, bzip2- or zstd-compressed, CRC-32 and declared size checked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/byte_source.hpp"

namespace client_archives {

// Bytes that can be read at any offset. Failures are AppError::Io.
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  virtual std::uint64_t size() const = 0;
  [[nodiscard]] virtual Result<void> read_at(std::uint64_t offset, char* buf,
                                             std::size_t n) const = 0;
};

// Both keep a reference: the bytes (or the descriptor) must outlive the reader.
std::unique_ptr<RandomAccess> memory_access(std::string_view bytes);
std::unique_ptr<RandomAccess> fd_access(int fd, std::uint64_t size);

// `length` bytes from `offset`, read in order; `bytes` must outlive the reader.
std::unique_ptr<ByteSource> region_source(const RandomAccess& bytes, std::uint64_t offset,
                                          std::uint64_t length);

// The refusal of members whose data ranges overlap.
AppError overlapped();

// One central-directory record.
struct ZipEntry {
  std::string name;  // decoded: UTF-8 when flagged, code page 437 otherwise
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;

  // The name ends with "/" or a backslash.
  bool is_dir() const;
};

class ZipReader {
 public:
  // Locates and reads the central directory, also behind data in front of the archive (a
  // self-extractor's stub: offsets are corrected by its length). Members whose ranges overlap
  // fail the whole archive with overlapped(). Failures are AppError::Other texts beginning
  // "invalid Zip archive: ".
  [[nodiscard]] static Result<ZipReader> open(const RandomAccess& bytes);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // A reader of the member's uncompressed data. Refuses encrypted members ("Password required
  // to decrypt file"), unknown methods and damaged local headers (AppError::Other). While
  // reading, data past the declared size, data short of it and a CRC-32 mismatch are
  // AppError::Io.
  [[nodiscard]] Result<std::unique_ptr<ByteSource>> open_member(std::size_t index) const;
  // Where the member's data begins, after the checks open_member makes before decoding: a
  // cheap test of whether a member can be opened.
  [[nodiscard]] Result<std::uint64_t> data_offset(std::size_t index) const;

 private:
  explicit ZipReader(const RandomAccess& bytes) : bytes_(&bytes) {}
  const RandomAccess* bytes_;
  std::vector<ZipEntry> entries_;
};

// Permission bits from the external attributes and the "made by" host: absent when all
// attributes are zero or the host is neither MS-DOS nor Unix.
std::optional<std::uint32_t> zip_unix_mode(const ZipEntry& entry);

// The MS-DOS date and time read as local time, in Unix seconds; 0 for an invalid date or time
// and for a local time that does not exist or occurs twice.
std::int64_t dos_local_time(std::uint16_t date, std::uint16_t time);

std::string cp437_to_utf8(std::string_view bytes);

}  // namespace client_archives
