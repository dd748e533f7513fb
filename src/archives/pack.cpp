// Packing one local file or folder into a zip, or a tar (plain, gzip, bzip2). Member data is
// streamed through fixed buffers; nothing is held whole in memory.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <bzlib.h>
#include <zlib.h>

#include "archives/client_archives.hpp"
#include "common/unique_fd.hpp"
#include "common/text.hpp"

namespace client_archives {
namespace {

using common::UniqueFd;
using common::AppError;
using common::Result;

// Call it directly after the failed system call, before anything else can overwrite errno.
AppError errno_error() { return common::from_errno(errno); }

// ---- output streams -----------------------------------------------------------------------

class Sink {
 public:
  virtual ~Sink() = default;
  // Chunks may have any length and need not match a file or block boundary. Output can be held
  // back, so success here does not mean the bytes have reached the file.
  [[nodiscard]] virtual Result<void> write(const char* p, std::size_t n) = 0;
  // Pushes out what is still held back. A codec's finish writes into the sink below but does not
  // finish that one, so the caller must finish the codec first and the file after it.
  [[nodiscard]] virtual Result<void> finish() = 0;
};

// Buffered writes to a file that also knows its position and can patch earlier bytes.
class FileSink final : public Sink {
 public:
  // The descriptor is borrowed and stays open afterwards. It should stand at the start of an empty
  // file, because positions are counted from 0 here and not asked of the system.
  explicit FileSink(int fd) : fd_(fd) { buf_.reserve(kSize); }
  Result<void> write(const char* p, std::size_t n) override {
    // Counts bytes as they are accepted, including those still in the buffer, so position() is the
    // offset the next byte will have in the file.
    pos_ += n;
    // With 60,000 bytes buffered, a write of 10,000 would exceed 65,536: the buffer is flushed and
    // the 10,000 start a new one. A chunk as large as the buffer that does not fit goes straight
    // to the file, after the flush, so the order is kept.
    if (buf_.size() + n > kSize) {
      if (auto r = flush(); !r) return r;
      if (n >= kSize) return write_fd(p, n);
    }
    buf_.insert(buf_.end(), p, p + n);
    return {};
  }
  Result<void> finish() override { return flush(); }
  std::uint64_t position() const { return pos_; }
  Result<void> patch(std::uint64_t at, const std::string& bytes) {
    // The bytes to change may still sit in the buffer, and a later flush would write the old
    // values over the patch. pwrite does not move the file position, so the writes that follow
    // still append.
    if (auto r = flush(); !r) return r;
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
        static_cast<ssize_t>(bytes.size())) {
      return tl::unexpected(errno_error());
    }
    return {};
  }

 private:
  static constexpr std::size_t kSize = 65536;
  Result<void> flush() {
    auto r = write_fd(buf_.data(), buf_.size());
    // The buffer is emptied even after a failed write, so an error is final: callers give the
    // archive up and do not try again.
    buf_.clear();
    return r;
  }
  Result<void> write_fd(const char* p, std::size_t n) {
    // write may take only part of the data, so the loop goes on from where it stopped. A call
    // interrupted by a signal before writing anything is repeated.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return tl::unexpected(errno_error());
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  int fd_;
  std::vector<char> buf_;
  std::uint64_t pos_ = 0;
};

// Low byte first, as zip and gzip store numbers: 0x032E becomes 2E 03. Bits above the lower 16 are
// dropped, so callers have to check or clamp the value before.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// The lower half goes first, so the signature 0x04034b50 comes out as 50 4B 03 04, the "PK" a zip
// begins with.
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// Raw deflate between a fixed member header (no name, comment or extra field, time 0,
// operating system 255) and the CRC-32 and length trailer.
class GzipSink final : public Sink {
 public:
  explicit GzipSink(Sink& out) : out_(out) {
    // A zeroed stream makes zlib use its own allocator. The negative window size asks for raw
    // deflate without zlib's wrapper, since this class writes the gzip header and trailer itself.
    // A failed start is only noted here and reported by the first write or finish.
    std::memset(&z_, 0, sizeof z_);
    ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipSink() override {
    if (ok_) deflateEnd(&z_);
  }
  Result<void> write(const char* p, std::size_t n) override {
    if (auto r = header(); !r) return r;
    // An empty chunk leaves checksum, length and encoder as they are, but the header above has
    // been written by then.
    if (n == 0) return {};
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    length_ += static_cast<std::uint32_t>(n);
    // The cast only satisfies zlib's older pointer type; deflate does not write to its input.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z_.avail_in = static_cast<uInt>(n);
    return pump(Z_NO_FLUSH);
  }
  Result<void> finish() override {
    // Also called here, so that a stream without a single write still gets its header.
    if (auto r = header(); !r) return r;
    z_.avail_in = 0;
    if (auto r = pump(Z_FINISH); !r) return r;
    // Checksum and length describe the data before compression. They can be written only after the
    // encoder has given its last byte, because the trailer follows the deflate data directly.
    std::string trailer;
    put32(trailer, static_cast<std::uint32_t>(crc_));
    put32(trailer, length_);
    return out_.write(trailer.data(), trailer.size());
  }

 private:
  Result<void> header() {
    if (!ok_) return tl::unexpected(common::io("gzip encoder could not start"));
    if (header_done_) return {};
    static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    header_done_ = true;
    return out_.write(kHeader, sizeof kHeader);
  }
  // Runs the encoder until it has nothing more to give for now. While data is coming in, space
  // left in the buffer shows that all input was taken, and a full buffer means more may be
  // waiting. At the end only Z_STREAM_END will do.
  Result<void> pump(int flush) {
    char buf[32768];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, flush);
      // Other codes are not failures here. Z_BUF_ERROR just means there was nothing left to do, as
      // happens when the previous round filled the buffer exactly.
      if (rc == Z_STREAM_ERROR) return tl::unexpected(common::io("gzip encoder failed"));
      if (auto r = out_.write(buf, sizeof buf - z_.avail_out); !r) return r;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) return {};
    }
  }
  Sink& out_;
  z_stream z_;
  bool ok_ = false;
  bool header_done_ = false;
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint32_t length_ = 0;  // modulo 2^32, as the format stores it
};

class Bzip2Sink final : public Sink {
 public:
  explicit Bzip2Sink(Sink& out) : out_(out) {
    ok_ = BZ2_bzCompressInit(&s_, 6, 0, 30) == BZ_OK;  // block size 600,000 bytes
  }
  ~Bzip2Sink() override {
    if (ok_) BZ2_bzCompressEnd(&s_);
  }
  Result<void> write(const char* p, std::size_t n) override {
    if (!ok_) return tl::unexpected(common::io("bzip2 encoder could not start"));
    // The encoder refuses a run step that has nothing to take (an empty file, no padding
    // after a member whose size is a multiple of 512).
    if (n == 0) return {};
    s_.next_in = const_cast<char*>(p);
    s_.avail_in = static_cast<unsigned>(n);
    return pump(BZ_RUN);
  }
  Result<void> finish() override {
    if (!ok_) return tl::unexpected(common::io("bzip2 encoder could not start"));
    s_.avail_in = 0;
    return pump(BZ_FINISH);
  }

 private:
  Result<void> pump(int action) {
    char buf[32768];
    for (;;) {
      s_.next_out = buf;
      s_.avail_out = sizeof buf;
      int rc = BZ2_bzCompress(&s_, action);
      if (rc < 0) return tl::unexpected(common::io("bzip2 encoder failed"));
      if (auto r = out_.write(buf, sizeof buf - s_.avail_out); !r) return r;
      // While running, it is enough that the input was taken; encoded bytes may stay in the
      // library until a later call. When finishing, the loop goes on until the library reports the
      // end of the stream.
      if (action == BZ_FINISH ? rc == BZ_STREAM_END : s_.avail_in == 0) return {};
    }
  }
  Sink& out_;
  bz_stream s_{};
  bool ok_ = false;
};

// ---- walking ------------------------------------------------------------------------------

struct FileId {
  // Device and inode number together identify a file whatever path or hard link leads to it, so
  // the comparison does not depend on how a path was spelled.
  dev_t dev;
  ino_t ino;
  bool same(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

// The archive being written and the file it replaces: neither is packed into the archive.
struct Skip {
  std::vector<FileId> ids;
  bool same(const struct stat& st) const {
    return std::any_of(ids.begin(), ids.end(), [&st](const FileId& id) { return id.same(st); });
  }
};

using Visit = std::function<Result<void>(const std::string& path, const std::string& name)>;

// The folder's children, depth first, in the order the file system lists them. Links are
// not descended into; folders that cannot be listed and entries that vanish are skipped; the
// archive being written is left out.
Result<void> walk_below(const std::string& dir, const std::string& name, const Skip& skip,
                        const Visit& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  // The names are collected and the folder closed before any child is visited, so a deep tree does
  // not keep one descriptor open per level.
  std::vector<std::string> children;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") children.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& child : children) {
    const std::string path = dir + (dir.ends_with('/') ? "" : "/") + child;
    // The name is empty when the source is "/", whose children then get names without a leading
    // slash.
    const std::string child_name = name.empty() ? child : name + "/" + child;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) continue;
    if (skip.same(lst)) continue;
    struct stat st {};
    // The second test follows links, so a link that points to the archive is left out as well. For
    // a dangling link stat fails, and the entry goes on to visit, which reports the error.
    if (::stat(path.c_str(), &st) == 0 && skip.same(st)) continue;
    // A folder is visited before its contents, so its entry comes first in the archive. The first
    // error ends the whole walk.
    if (auto r = visit(path, child_name); !r) return r;
    // Judged by lstat, so a link to a folder has been visited but is not entered. Otherwise a link
    // to a parent folder would make the walk go round in circles.
    if (S_ISDIR(lst.st_mode)) {
      if (auto r = walk_below(path, child_name, skip, visit); !r) return r;
    }
  }
  return {};
}

std::string trim_trailing_slashes(const std::string& p) {
  // "docs//" becomes "docs", while a lone "/" and an empty path stay as they are.
  std::string out = p;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The source's name inside the archive: its last component (names below it are relative to
// the source's parent); empty for "/", which has no parent.
std::string root_name(const std::string& source) {
  const std::string p = trim_trailing_slashes(source);
  if (p == "/") return {};
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The last component of a file path, as the single member's name.
std::optional<std::string> last_component(const std::string& source) {
  const std::string p = trim_trailing_slashes(source);
  const std::size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // Both "/" and an empty path leave an empty name here, and ".." names no file, so the caller
  // gets nothing and reports that no file name was found.
  if (name.empty() || name == "/" || name == "..") return std::nullopt;
  return name;
}

bool is_folder(const std::string& path) {
  // Follows links, so a link to a folder counts as one. A path that does not exist answers false,
  // and the open or stat that comes later reports the actual error.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The archive is written under a temporary name in the target's folder and renamed over the
// target only once complete, so a failed pack leaves no partial archive under that name.
class PendingArchive {
 public:
  static Result<PendingArchive> create(const std::string& archive_path) {
    PendingArchive p;
    p.target_ = archive_path;
    // The folder part keeps its slash, and is empty for a bare file name, which means the current
    // folder. Staying in the target's folder keeps the later rename within one file system.
    const std::size_t slash = archive_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : archive_path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? archive_path
                                                        : archive_path.substr(slash + 1);
    struct stat old {};
    const bool replaces = ::stat(archive_path.c_str(), &old) == 0;
    // A folder in the target's place is refused now; otherwise the rename would fail only after
    // everything had been packed.
    if (replaces && S_ISDIR(old.st_mode)) return tl::unexpected(common::from_errno(EISDIR));
    for (int attempt = 0;; ++attempt) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".%08x.tmp", std::random_device{}());
      // The name is cut to 200 bytes: with the dot in front and the 13 bytes of suffix it stays at
      // 214, below the usual limit of 255.
      p.temp_ = dir + "." + base.substr(0, 200) + suffix;
      // O_EXCL makes the open fail if the name is taken, so an existing file is not overwritten.
      // The loop then draws another number, for at most 102 tries; any other error ends it at
      // once.
      p.fd_ = UniqueFd(
          ::open(p.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (p.fd_) break;
      if (errno != EEXIST || attempt > 100) return tl::unexpected(errno_error());
    }
    struct stat st {};
    if (::fstat(p.fd_.get(), &st) != 0) return tl::unexpected(errno_error());
    // The new file may lie inside the folder being packed, and would then be read into itself
    // while growing. Its identity is known only now that it exists.
    p.skip_.ids.push_back({st.st_dev, st.st_ino});
    if (replaces) {
      p.skip_.ids.push_back({old.st_dev, old.st_ino});
      (void)::fchmod(p.fd_.get(), old.st_mode & 07777);  // an archive replaced keeps its mode
    }
    return p;
  }
  PendingArchive(PendingArchive&&) = default;
  PendingArchive& operator=(PendingArchive&&) = delete;
  PendingArchive(const PendingArchive&) = delete;
  ~PendingArchive() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  int fd() const { return fd_.get(); }
  const Skip& skip() const { return skip_; }

  // The written archive, made durable, takes the target's place.
  Result<void> commit() {
    // Data first, name second: after a crash the target should not name a file whose contents
    // never reached the disk. Whatever a FileSink still buffers is unknown here, so it has to be
    // finished before this call.
    if (::fsync(fd_.get()) != 0) return tl::unexpected(errno_error());
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return tl::unexpected(errno_error());
    // With no name left, the destructor has nothing to remove.
    temp_.clear();
    return {};
  }

 private:
  PendingArchive() = default;
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  Skip skip_;
};

// ---- zip ----------------------------------------------------------------------------------

struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = (1 << 5) | 1;  // 1980-01-01 00:00:00
};

DosStamp dos_now_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  DosStamp s;
  if (gmtime_r(&now, &tm) == nullptr) return s;
  const int year = tm.tm_year + 1900;
  // The year has seven bits counted from 1980, so 2107 is the last one. Outside that range the
  // default date is used.
  if (year < 1980 || year > 2107) return s;
  // Packs year, month and day into 7, 4 and 5 bits. For 2024-03-15 that is 44 << 9 | 3 << 5 | 15 =
  // 22639.
  s.date = static_cast<std::uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  // Seconds are halved to fit five bits: 12:30:45 gives 12 << 11 | 30 << 5 | 22 = 25558, which
  // reads back as 12:30:44.
  s.time = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return s;
}

bool is_ascii(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // below 0x80.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class ZipWriter {
 public:
  // Add the members first, then call finish once. The sink is only referenced and must outlive the
  // writer.
  ZipWriter(FileSink& out, DosStamp stamp) : out_(out), stamp_(stamp) {}

  Result<void> add_folder(const std::string& name) {
    // A folder has no data, so its zero checksum and sizes are already right and the header needs
    // no patch. The caller passes the name with its final "/", which is what marks it as a folder
    // to zip readers.
    Member m{name, 0, 0, 0, 0, 040755, 10, 0};
    if (auto r = start(m); !r) return r;
    members_.push_back(m);
    return {};
  }

  Result<void> add_file(const std::string& name, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tl::unexpected(errno_error());
    // Refused before anything is written for it. The value 0xFFFFFFFF itself is excluded, since
    // zip64 uses it as the sign that the real size is stored elsewhere.
    if (static_cast<std::uint64_t>(st.st_size) >= 0xFFFFFFFFu) {
      return tl::unexpected(
          common::other("file too large for a zip member (4 GiB or more): " + name));
    }
    Member m{name, 8, 0, 0, 0, 0100755, 20, 0};
    if (auto r = start(m); !r) return r;
    // One encoder and one pair of buffers for the whole archive: a folder of many small files
    // would otherwise spend its time setting them up.
    if (!z_ready_) {
      if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
          Z_OK) {
        return tl::unexpected(common::io("deflate encoder could not start"));
      }
      z_ready_ = true;
      in_.resize(65536);
      out_buf_.resize(65536);
    } else if (deflateReset(&z_) != Z_OK) {
      return tl::unexpected(common::io("deflate encoder could not start"));
    }
    if (auto r = deflate_file(z_, fd, m); !r) return r;
    // Checked again with the counted bytes, as the file may have grown while it was read and the
    // compressed size was not known before.
    if (m.size >= 0xFFFFFFFFu || m.compressed >= 0xFFFFFFFFu) {
      return tl::unexpected(
          common::other("file too large for a zip member (4 GiB or more): " + name));
    }
    std::string fix;
    put32(fix, m.crc);
    put32(fix, static_cast<std::uint32_t>(m.compressed));
    put32(fix, static_cast<std::uint32_t>(m.size));
    // The checksum lies 14 bytes into the local header, after the signature (4) and five 16-bit
    // fields (10). The compressed and the plain size follow it, so one patch of 12 bytes covers
    // all three.
    if (auto p = out_.patch(m.offset + 14, fix); !p) return p;
    members_.push_back(m);
    return {};
  }

  // The central directory. Offsets past 4 GiB and more than 65,534 members are written in
  // the zip64 form (an extra field per such member, the zip64 end record and its locator);
  // a member's own sizes always fit, as members of 4 GiB or more are refused.
  Result<void> finish() {
    const std::uint64_t cd_at = out_.position();
    for (const Member& m : members_) {
      const bool far = m.offset >= kMax32;
      // A copy, so that raising the version needed to 45 for zip64 affects this central entry and
      // not the stored member.
      Member central = m;
      if (far) central.version_needed = std::max<std::uint16_t>(central.version_needed, 45);
      std::string h;
      put32(h, 0x02014b50);
      put16(h, 3 << 8 | 46);  // made by Unix, version 4.6
      // The 12 bytes are the extra field written after the name: its id (2), its length (2) and
      // the 64-bit offset (8).
      common_fields(h, central, far ? 12 : 0);
      put16(h, 0);  // comment
      put16(h, 0);  // disk
      put16(h, 0);  // internal attributes
      // The Unix mode belongs in the upper 16 bits: 040755 is 0x41ED and is stored as 0x41ED0000.
      put32(h, m.mode << 16);
      put32(h, far ? kMax32 : static_cast<std::uint32_t>(m.offset));
      h += m.name;
      if (far) {
        put16(h, 0x0001);
        put16(h, 8);
        put64(h, m.offset);
      }
      if (auto r = out_.write(h.data(), h.size()); !r) return r;
    }
    const std::uint64_t cd_size = out_.position() - cd_at;
    const std::uint64_t count = members_.size();
    // 0xFFFF and 0xFFFFFFFF are themselves the markers for "see the zip64 record", so a value
    // equal to one of them already needs that form. 65,534 members still fit the old record,
    // 65,535 do not.
    const bool zip64 = count >= 0xFFFF || cd_at >= kMax32 || cd_size >= kMax32;
    std::string e;
    if (zip64) {
      const std::uint64_t z64_at = out_.position();
      put32(e, 0x06064b50);
      // The count leaves out the signature and this field: 2 + 2 + 4 + 4 for the versions and
      // disks and four numbers of 8 bytes make 44.
      put64(e, 44);           // size of the rest of the record
      put16(e, 3 << 8 | 46);  // made by
      put16(e, 45);           // needed
      put32(e, 0);            // this disk
      put32(e, 0);            // the directory's disk
      put64(e, count);
      put64(e, count);
      put64(e, cd_size);
      put64(e, cd_at);
      // The locator must stand directly before the end record, where readers look for it, and
      // leads them back to the zip64 record.
      put32(e, 0x07064b50);  // the locator
      put32(e, 0);
      put64(e, z64_at);
      put32(e, 1);  // disks in all
    }
    put32(e, 0x06054b50);
    put16(e, 0);
    put16(e, 0);
    // A value that does not fit is stored as its marker: 70,001 members are written as 65,535, and
    // the true count is in the zip64 record. Without zip64 the clamps change nothing.
    put16(e, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put16(e, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put32(e, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, kMax32)));
    put32(e, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_at, kMax32)));
    put16(e, 0);
    if (auto r = out_.write(e.data(), e.size()); !r) return r;
    return out_.finish();
  }

 private:
  struct Member {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    // Held in 64 bits, as is the plain size, so that a member that grew too large is noticed and
    // does not wrap around to a small number.
    std::uint64_t compressed;
    std::uint64_t size;
    std::uint32_t mode;
    std::uint16_t version_needed;
    std::uint64_t offset;
  };

  static constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

  // The run of fields that local and central headers share, from the version needed to the length
  // of the extra field. Writing both through one function keeps the two copies in agreement.
  void common_fields(std::string& h, const Member& m, std::uint16_t extra_len = 0) const {
    put16(h, m.version_needed);
    put16(h, is_ascii(m.name) ? 0 : 0x0800);  // UTF-8 names are flagged
    put16(h, m.method);
    put16(h, stamp_.time);
    put16(h, stamp_.date);
    put32(h, m.crc);
    put32(h, static_cast<std::uint32_t>(m.compressed));
    put32(h, static_cast<std::uint32_t>(m.size));
    put16(h, static_cast<std::uint32_t>(m.name.size()));
    put16(h, extra_len);
  }

  Result<void> start(Member& m) {
    // The length field has 16 bits, so a longer name would be stored with a wrong length and throw
    // readers off the following bytes.
    if (m.name.size() > 0xFFFF) return tl::unexpected(common::other("name too long: " + m.name));
    // Taken before the header is written, because the central directory and the later patch both
    // count from the header's first byte.
    m.offset = out_.position();
    std::string h;
    put32(h, 0x04034b50);
    common_fields(h, m);  // CRC and sizes are patched once the data is written
    h += m.name;
    return out_.write(h.data(), h.size());
  }

  Result<void> deflate_file(z_stream& z, int fd, Member& m) {
    std::vector<char>& in = in_;
    std::vector<char>& out = out_buf_;
    uLong crc = crc32(0, nullptr, 0);
    // Reads to the end of the file and not to a size asked for earlier, so the counts match the
    // bytes actually packed. The read that gives 0 bytes serves as the signal to finish the
    // stream, and an empty file goes straight there.
    for (bool end = false; !end;) {
      ssize_t got = ::read(fd, in.data(), in.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return tl::unexpected(errno_error());
      end = got == 0;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(got));
      m.size += static_cast<std::uint64_t>(got);
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(got);
      int rc = Z_OK;
      // A full output buffer means the encoder may hold more, so it is called again with the same
      // input state. On the last round only Z_STREAM_END ends the loop, or the member would be cut
      // off.
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return tl::unexpected(common::io("deflate encoder failed"));
        const std::size_t n = out.size() - z.avail_out;
        m.compressed += n;
        if (auto r = out_.write(out.data(), n); !r) return r;
      } while (end ? rc != Z_STREAM_END : z.avail_out == 0);
    }
    m.crc = static_cast<std::uint32_t>(crc);
    return {};
  }

  FileSink& out_;
  DosStamp stamp_;
  std::vector<Member> members_;
  z_stream z_{};
  bool z_ready_ = false;
  // Sized by the first add_file and then reused, so an archive of folders alone never allocates
  // them.
  std::vector<char> in_, out_buf_;

 public:
  ~ZipWriter() {
    if (z_ready_) deflateEnd(&z_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
};

// `in_walk`: the entry was found below the source folder (its backslashes become "/").
Result<void> add_zip_entry(ZipWriter& zip, const std::string& path, std::string name,
                           bool in_walk) {
  if (!common::is_valid_utf8(name)) return tl::unexpected(common::other("Invalid path encoding"));
  // Turns "w/in\side.txt" into "w/in/side.txt". A file packed by itself keeps its backslashes.
  if (in_walk) std::replace(name.begin(), name.end(), '\\', '/');
  if (is_folder(path)) return zip.add_folder(name + "/");  // a link to a folder counts as one
  // Non-blocking, so that a FIFO cannot hold the packing up; only regular files are read, as a
  // device or FIFO would never end or never start.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return tl::unexpected(errno_error());
  struct stat st {};
  // Asks the open descriptor and not the path, so the file that is checked is the one that will be
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno_error());
  if (!S_ISREG(st.st_mode)) {
    if (in_walk) return {};  // skipped like other entries that cannot be read
    return tl::unexpected(common::other("not a regular file: " + path));
  }
  // The flag was needed for the open alone. The read loop treats any error except an interruption
  // as final, so it should get an ordinary blocking descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return zip.add_file(name, fd.get());
}

Result<void> pack_zip(const std::string& source, const std::string& archive_path) {
  auto pending = PendingArchive::create(archive_path);
  if (!pending) return tl::unexpected(pending.error());
  const Skip& self = pending->skip();
  // Declared after pending, so the sink and the writer are gone before the descriptor is closed
  // and an unfinished archive removed.
  FileSink out(pending->fd());
  ZipWriter zip(out, dos_now_utc());  // one stamp for every member

  // Starts out as success. For the source "/" there is no root entry to add, and the walk begins
  // straight away.
  Result<void> added;
  if (is_folder(source)) {
    const std::string root = root_name(source);
    if (!root.empty()) added = add_zip_entry(zip, source, root, true);
    if (added) {
      Visit visit = [&zip](const std::string& path, const std::string& name) {
        return add_zip_entry(zip, path, name, true);
      };
      added = walk_below(source, root, self, visit);
    }
  } else if (auto name = last_component(source); !name) {
    added = tl::unexpected(common::other("No filename found"));
  } else {
    added = add_zip_entry(zip, source, *name, false);
  }
  if (!added) return added;  // the partial archive goes with `pending`
  // Writes the central directory and flushes the sink. The commit has to come after it, because it
  // puts the file in place as it stands.
  if (auto r = zip.finish(); !r) return r;
  return pending->commit();
}

// ---- tar ----------------------------------------------------------------------------------

constexpr std::size_t kBlock = 512;

// An octal field, or GNU base-256 when the value does not fit.
void put_number(char* field, std::size_t len, std::uint64_t v) {
  // One byte is kept for the closing NUL and each octal digit holds 3 bits: a field of 8 goes up
  // to 2,097,151 and one of 12 up to 8 GiB less one byte. The first case avoids shifting by 64
  // bits or more.
  const std::uint64_t max_octal =
      len - 1 >= 22 ? UINT64_MAX : (std::uint64_t{1} << (3 * (len - 1))) - 1;
  if (v <= max_octal) {
    std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1),
                  static_cast<unsigned long long>(v));
    return;
  }
  std::memset(field, 0, len);
  // The high bit of the first byte marks a binary number, which fills the field from its end. User
  // id 3,000,000 in a field of 8 becomes 80 00 00 00 00 2D C6 C0.
  field[0] = '\x80';
  for (std::size_t i = len - 1; i > 0 && v != 0; --i, v >>= 8) {
    field[i] = static_cast<char>(v & 0xFF);
  }
}

void finish_header(char* h) {
  // The checksum is defined with its own field read as spaces, so these are set before summing. It
  // then becomes six octal digits, a NUL and a space. This must be the last step, as a later
  // change to the header would make the sum wrong.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
}

void gnu_header(char* h, const std::string& name, char type) {
  std::memset(h, 0, kBlock);
  // A longer name is cut to 100 bytes here, and the long-name record before the header carries it
  // in full. A name of exactly 100 bytes fills the field without a NUL.
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  std::memcpy(h + 257, "ustar  ", 8);  // GNU magic and version, NUL-terminated
  h[156] = type;
}

class TarWriter {
 public:
  explicit TarWriter(Sink& out) : out_(out) {}

  // A GNU header filled from the file system; links are followed.
  Result<void> add(const std::string& path, std::string name) {
    struct stat st {};
    // Follows links, so a link is stored as what it points to. A dangling link fails here and
    // stops the packing.
    if (::stat(path.c_str(), &st) != 0) return tl::unexpected(errno_error());
    char type = '0';
    if (S_ISDIR(st.st_mode)) {
      type = '5';
      if (!name.ends_with('/')) name += '/';
    } else if (S_ISCHR(st.st_mode)) {
      type = '3';
    } else if (S_ISBLK(st.st_mode)) {
      type = '4';
    } else if (S_ISFIFO(st.st_mode)) {
      type = '6';
    } else if (S_ISSOCK(st.st_mode)) {
      return {};  // a socket has nothing a tar can hold
    }
    UniqueFd fd;
    // Opened before the header goes out, so an unreadable file fails without leaving a header
    // behind. The second fstat takes size and mode from the file actually opened. Devices and
    // FIFOs are not opened at all.
    if (type == '0') {
      fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) return tl::unexpected(errno_error());
      if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno_error());
    }
    if (name.size() > 100) {
      if (auto r = long_name(name); !r) return r;
    }
    char h[kBlock];
    gnu_header(h, name, type);
    put_number(h + 100, 8, st.st_mode & 07777);
    put_number(h + 108, 8, st.st_uid);
    put_number(h + 116, 8, st.st_gid);
    // Entries other than regular files carry no data, and a size other than 0 would make readers
    // skip over the following headers.
    const std::uint64_t size = type == '0' ? static_cast<std::uint64_t>(st.st_size) : 0;
    put_number(h + 124, 12, size);
    // Times before 1970 are stored as 0, since a negative one would turn into a huge unsigned
    // number.
    put_number(h + 136, 12, static_cast<std::uint64_t>(std::max<time_t>(st.st_mtime, 0)));
    if (type == '3' || type == '4') {
      put_number(h + 329, 8, major(st.st_rdev));
      put_number(h + 337, 8, minor(st.st_rdev));
    }
    finish_header(h);
    if (auto r = out_.write(h, kBlock); !r) return r;
    if (type == '0') return copy_data(fd.get(), size);
    return {};
  }

  // The end-of-archive marker, written once: two zero blocks, no record padding.
  Result<void> end() {
    if (ended_) return {};
    ended_ = true;
    static constexpr char kZeros[2 * kBlock] = {};
    return out_.write(kZeros, sizeof kZeros);
  }

 private:
  Result<void> long_name(const std::string& name) {
    char h[kBlock];
    // A pseudo member of type L whose data is the full name. Readers apply it to the next header,
    // so nothing may be written between the two.
    gnu_header(h, "././@LongLink", 'L');
    put_number(h + 100, 8, 0644);
    put_number(h + 108, 8, 0);
    put_number(h + 116, 8, 0);
    put_number(h + 124, 12, name.size() + 1);
    put_number(h + 136, 12, 0);
    finish_header(h);
    if (auto r = out_.write(h, kBlock); !r) return r;
    std::string data = name;
    // The recorded size includes a closing NUL, and the data is then filled to whole blocks. A
    // name of 180 bytes has size 181 and takes 512 bytes; one of 512 needs 513 and takes 1024.
    data.resize((name.size() + 1 + kBlock - 1) / kBlock * kBlock, '\0');
    return out_.write(data.data(), data.size());
  }

  // Exactly the size the header promised, even if the file changes meanwhile.
  Result<void> copy_data(int fd, std::uint64_t size) {
    std::vector<char> buf(65536);
    std::uint64_t left = size;
    while (left > 0) {
      ssize_t got = ::read(fd, buf.data(),
                           static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return tl::unexpected(errno_error());
      // The header with the larger size is already written, so the missing bytes cannot be made up
      // and the archive is given up.
      if (got == 0) return tl::unexpected(common::io("file shrank while it was being packed"));
      if (auto r = out_.write(buf.data(), static_cast<std::size_t>(got)); !r) return r;
      left -= static_cast<std::uint64_t>(got);
    }
    static constexpr char kZeros[kBlock] = {};
    // Fills the last block with zeros so that the next header starts on a block boundary: 5 bytes
    // of data are followed by 507 zeros.
    return out_.write(kZeros, (kBlock - size % kBlock) % kBlock);
  }

  Sink& out_;
  bool ended_ = false;
};

Result<void> pack_tar(const std::string& source, const std::string& archive_path) {
  auto pending = PendingArchive::create(archive_path);
  if (!pending) return tl::unexpected(pending.error());
  const Skip& self = pending->skip();
  FileSink file(pending->fd());
  // Declared after the file sink it writes into, so it is destroyed first. It stays empty for a
  // name without a gzip or bzip2 suffix, and the tar then goes straight to the file.
  std::unique_ptr<Sink> codec;
  if (is_gzip(archive_path)) {
    codec = std::make_unique<GzipSink>(file);
  } else if (is_bzip2(archive_path)) {
    codec = std::make_unique<Bzip2Sink>(file);
  }
  Sink& out = codec ? *codec : static_cast<Sink&>(file);
  TarWriter tar(out);

  Result<void> added;
  if (is_folder(source)) {
    const std::string root = root_name(source);
    if (!root.empty()) added = tar.add(source, root);
    if (added) {
      Visit visit = [&tar](const std::string& path, const std::string& name) {
        return tar.add(path, name);
      };
      added = walk_below(source, root, self, visit);
    }
  } else if (auto name = last_component(source); !name) {
    added = tl::unexpected(common::other("No filename found"));
  } else {
    added = tar.add(source, *name);
  }
  if (!added) return added;  // the partial archive goes with `pending`
  // The order matters: the end marker passes through the codec, the codec then closes its stream
  // into the file sink, and the sink flushes its buffer. Each step runs only if the one before
  // succeeded, and the archive is put in place only after all of them.
  Result<void> done = tar.end();
  if (done && codec) done = codec->finish();
  if (done) done = file.finish();
  if (!done) return done;
  return pending->commit();
}

Status to_status(const Result<void>& r) {
  if (r) return {};
  // Callers outside get only the text of the error, not its kind.
  return tl::unexpected(r.error().text());
}

}  // namespace

Status compress_zip(const std::string& source, const std::string& archive_path) {
  return to_status(pack_zip(source, archive_path));
}

Status compress_tar(const std::string& source, const std::string& archive_path) {
  return to_status(pack_tar(source, archive_path));
}

}  // namespace client_archives
