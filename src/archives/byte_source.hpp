#pragma once
// Sequential byte readers over memory, a file descriptor and the gzip and bzip2 codecs,
// shared by the in-memory archive reader and the on-disk unpacker.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace client_archives {

using common::AppError;
using common::Result;

// A pull reader. read() fills up to n bytes and answers how many it gave; 0 means the end.
// Corrupt compressed data and failed system reads are AppError::Io.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Passes over up to n bytes and answers how many; fewer only at the end. By default they
  // are read and dropped; a source over bytes at hand (memory, a file region) moves past them.
  [[nodiscard]] virtual Result<std::uint64_t> skip(std::uint64_t n);
};

// Reads the bytes in place; they must outlive the reader.
std::unique_ptr<ByteSource> memory_source(std::string_view bytes);
// Reads from the descriptor's current position; the caller keeps the descriptor open.
std::unique_ptr<ByteSource> fd_source(int fd);
// Decodes the first gzip member of `inner` and stops at its end; the trailer's CRC-32 and
// length are checked. Input is pulled `in_buf` bytes at a time.
std::unique_ptr<ByteSource> gzip_source(std::unique_ptr<ByteSource> inner,
                                        std::size_t in_buf = 32768);
// Decodes every bzip2 stream of `inner`, one after the other.
std::unique_ptr<ByteSource> bzip2_source(std::unique_ptr<ByteSource> inner,
                                         std::size_t in_buf = 8192);

// What one in-memory read may decode: a decompressed tar, or one member. Archives are held
// whole in memory, so a bomb or a size lie must stop here rather than exhaust memory.
inline constexpr std::uint64_t kMaxInMemoryBytes = std::uint64_t{1} << 30;
std::string too_large_text(std::uint64_t limit);

// Reads `src` to its end. More than `limit` bytes fails with too_large_text.
[[nodiscard]] Result<std::string> read_all(ByteSource& src,
                                           std::uint64_t limit = kMaxInMemoryBytes);

}  // namespace client_archives
