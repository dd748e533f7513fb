/*
 * Pulls bytes from memory, a descriptor, or a gzip or bzip2 decoder stacked on another source, all
 * through the same read call. A result of 0 for a non-empty request means the end, so the decoders
 * keep working until they have at least one byte, an error or the end. Each decoder owns its inner
 * source and takes compressed input from it through a Refill buffer. skip and read_all are built
 * on read and rely on that meaning of 0 to stop.
 */
#include "archives/byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <bzlib.h>
#include <zlib.h>

namespace client_archives {
namespace {

// Holds a view, not a copy: the bytes must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    n = std::min(n, rest_.size());
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }
  Result<std::uint64_t> skip(std::uint64_t n) override {
    // The smaller value is taken in 64 bits before narrowing, so a huge n cannot be cut short by
    // the cast. With 10 bytes left, a skip of 25 moves 10 and returns 10.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, rest_.size()));
    rest_.remove_prefix(k);
    return std::uint64_t{k};
  }

 private:
  std::string_view rest_;
};

// Does not close the descriptor, which stays the caller's. Reading starts at its current position,
// and skipping goes through the read loop of ByteSource::skip.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      // A read interrupted by a signal before any data arrived is simply tried again; other errors
      // go to the caller.
      if (errno != EINTR) return tl::unexpected(common::from_errno(errno));
    }
  }

 private:
  int fd_;
};

// Input staging shared by the two decoders.
class Refill {
 public:
  Refill(std::unique_ptr<ByteSource> inner, std::size_t size)
      : inner_(std::move(inner)), buf_(size) {}
  // Makes more input available; false at the end of the inner source.
  Result<bool> fill() {
    // Overwrites the buffer from its start, so it may be called only once size() is 0; otherwise
    // unread input would be lost.
    auto got = inner_->read(buf_.data(), buf_.size());
    if (!got) return tl::unexpected(got.error());
    begin_ = 0;
    end_ = *got;
    return *got != 0;
  }
  char* data() { return buf_.data() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  // n must not exceed size(), or the unsigned difference there would wrap. The decoders pass the
  // drop in avail_in, which keeps within it.
  void consume(std::size_t n) { begin_ += n; }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class GzipSource final : public ByteSource {
 public:
  GzipSource(std::unique_ptr<ByteSource> inner, std::size_t in_buf)
      : in_(std::move(inner), in_buf) {
    // zlib reads the allocator fields during initialization; null ones select its default
    // allocator.
    std::memset(&z_, 0, sizeof z_);
    // A constructor cannot return a Result, so a failed start is remembered here and reported by
    // read.
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip wrapper only, trailer checked
  }
  ~GzipSource() override {
    if (ok_) inflateEnd(&z_);
  }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (!ok_) return tl::unexpected(common::io("gzip decoder could not start"));
    if (done_ || n == 0) return std::size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is narrower than size_t on 64-bit platforms; without the cap, a request of 4 GiB
    // would be cast to 0. A capped call just returns fewer bytes.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    // One round may consume only header bytes and produce nothing. Returning 0 then would look
    // like the end, so the loop goes on until output appears or the stream ends.
    while (!done_ && z_.next_out == reinterpret_cast<Bytef*>(buf)) {
      if (in_.size() == 0) {
        auto more = in_.fill();
        if (!more) return tl::unexpected(more.error());
        // Input that runs out before the stream's end is an error, so a truncated file does not
        // pass for a shorter one.
        if (!*more) return tl::unexpected(common::io("unexpected end of gzip stream"));
      }
      z_.next_in = reinterpret_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(in_.size());
      const uInt before = z_.avail_in;
      int rc = inflate(&z_, Z_NO_FLUSH);
      // Drops only what inflate took. When the output fills first, the rest stays buffered for the
      // next read.
      in_.consume(before - z_.avail_in);
      if (rc == Z_STREAM_END) {
        done_ = true;                                // later members are not ours to decode
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {  // Z_BUF_ERROR: needs more input
        return tl::unexpected(common::io(std::string("corrupt gzip stream: ") +
                                         (z_.msg ? z_.msg : "inflate failed")));
      }
    }
    return static_cast<std::size_t>(reinterpret_cast<char*>(z_.next_out) - buf);
  }

 private:
  Refill in_;
  z_stream z_;
  bool ok_ = false;
  bool done_ = false;
};

std::string bz_error_text(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR_MAGIC:
      return "corrupt bzip2 stream: bad magic";
    case BZ_DATA_ERROR:
      return "corrupt bzip2 stream: data integrity error";
    case BZ_MEM_ERROR:
      return "bzip2 decoder out of memory";
    default:
      return "bzip2 decoder failed (" + std::to_string(rc) + ")";
  }
}

// Decodes concatenated bzip2 streams as one run of bytes, with a new decoder for each. open_ tells
// whether s_ currently holds decoder state that must be released.
class Bzip2Source final : public ByteSource {
 public:
  Bzip2Source(std::unique_ptr<ByteSource> inner, std::size_t in_buf)
      : in_(std::move(inner), in_buf) {}
  ~Bzip2Source() override { end_stream(); }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t produced = 0;
    while (produced == 0 && n != 0 && !done_) {
      if (in_.size() == 0) {
        auto more = in_.fill();
        if (!more) return tl::unexpected(more.error());
        if (!*more) {
          // Input that is empty from the start also ends here, giving no bytes and no error.
          if (!open_) {
            done_ = true;  // the end falls between two streams
            break;
          }
          return tl::unexpected(common::io("unexpected end of bzip2 stream"));
        }
      }
      // A decoder is started only once input is at hand, so the end check above can tell a
      // finished stream from a truncated one. Bytes after a stream that do not begin another one
      // therefore fail as corrupt data.
      if (!open_) {
        std::memset(&s_, 0, sizeof s_);
        int rc = BZ2_bzDecompressInit(&s_, 0, 0);
        if (rc != BZ_OK) return tl::unexpected(common::io(bz_error_text(rc)));
        open_ = true;
      }
      s_.next_in = in_.data();
      s_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in_.size(), 1u << 30));
      s_.next_out = buf;
      s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30));
      const unsigned before = s_.avail_in;
      int rc = BZ2_bzDecompress(&s_);
      // Bytes left over after a stream's end belong to the next stream and stay buffered for its
      // decoder.
      in_.consume(before - s_.avail_in);
      produced = static_cast<std::size_t>(s_.next_out - buf);
      if (rc == BZ_STREAM_END) {
        // The last call may also have produced output. The loop then stops and returns it, and the
        // next read opens the following stream.
        end_stream();  // another stream may follow
      } else if (rc != BZ_OK) {
        return tl::unexpected(common::io(bz_error_text(rc)));
      }
    }
    return produced;
  }

 private:
  void end_stream() {
    // Runs at each stream's end and again from the destructor; the flag keeps the same state from
    // being released twice.
    if (open_) BZ2_bzDecompressEnd(&s_);
    open_ = false;
  }

  Refill in_;
  bz_stream s_{};
  bool open_ = false;
  bool done_ = false;
};

}  // namespace

// Reads and discards. For n = 100000 the first request is at most 65536 bytes, and if that is
// filled the next is 34464. A result below n means the source ended early.
Result<std::uint64_t> ByteSource::skip(std::uint64_t n) {
  char buf[65536];
  std::uint64_t done = 0;
  while (done < n) {
    auto got = read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n - done, sizeof buf)));
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

std::unique_ptr<ByteSource> memory_source(std::string_view bytes) {
  return std::make_unique<MemorySource>(bytes);
}
std::unique_ptr<ByteSource> fd_source(int fd) { return std::make_unique<FdSource>(fd); }
// in_buf must not be 0: an empty buffer makes the inner read return 0, which is taken for the end
// of the input.
std::unique_ptr<ByteSource> gzip_source(std::unique_ptr<ByteSource> inner, std::size_t in_buf) {
  return std::make_unique<GzipSource>(std::move(inner), in_buf);
}
std::unique_ptr<ByteSource> bzip2_source(std::unique_ptr<ByteSource> inner, std::size_t in_buf) {
  return std::make_unique<Bzip2Source>(std::move(inner), in_buf);
}

std::string too_large_text(std::uint64_t limit) {
  return "archive data larger than the in-memory limit of " + std::to_string(limit) + " bytes";
}

// The limit is inclusive. With a limit of 10 and 10 bytes collected, one more byte is requested:
// getting it is an error, getting none returns the 10 bytes. On failure, what was collected is
// dropped.
Result<std::string> read_all(ByteSource& src, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    // Never more than one byte past the limit is asked for: enough to know it is exceeded.
    const std::uint64_t room = limit - out.size() + 1;
    auto got = src.read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return out;
    // Checked before appending, so out never grows past the limit and the subtraction for room
    // cannot go below zero.
    if (out.size() + *got > limit) return tl::unexpected(common::io(too_large_text(limit)));
    out.append(buf, *got);
  }
}

}  // namespace client_archives
