#pragma once
// A tar stream reader: ustar, GNU (long names, base-256 numbers) and PAX (path, linkpath,
// and the decimal size, mtime, uid and gid). The archive ends at the first all-zero header block or at the end of the stream.

#include <cstdint>
#include <optional>
#include <string>

#include "archives/byte_source.hpp"

namespace client_archives {

struct TarMember {
  std::string path;       // after long-name and PAX records, raw bytes
  std::string link_name;  // hard and symbolic links
  char type = '0';
  std::optional<std::uint32_t> mode;  // absent when the field does not parse
  std::int64_t mtime = 0;             // 0 when the field does not parse; whole seconds
  std::optional<std::uint64_t> uid, gid;
  std::uint64_t size = 0;             // bytes of data that follow the header
  std::uint64_t data_offset = 0;      // where the data begins in the (decoded) tar stream

  bool is_dir() const { return type == '5'; }
};

class TarReader {
 public:
  explicit TarReader(ByteSource& src) : src_(src) {}

  // The next member, or none at the end of the archive; skips what is left of the previous
  // member's data first. Damaged headers and truncated streams are AppError::Io.
  [[nodiscard]] Result<std::optional<TarMember>> next();

  // Reads the current member's data; 0 at its end.
  [[nodiscard]] Result<std::size_t> read_data(char* buf, std::size_t n);

 private:
  Result<std::size_t> pull(char* buf, std::size_t n);  // src_.read, counted in pos_
  Result<bool> read_block(char* block);  // false at a clean end of stream
  Result<void> skip(std::uint64_t n);
  Result<std::string> read_extension(std::uint64_t size);

  ByteSource& src_;
  std::uint64_t data_left_ = 0;
  std::uint64_t pad_left_ = 0;
  std::uint64_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace client_archives
