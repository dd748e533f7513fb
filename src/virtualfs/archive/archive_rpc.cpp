#include "virtualfs/archive/archive_rpc.hpp"

#include <algorithm>

#include "archives/tar_reader.hpp"
#include "common/text.hpp"

namespace virtualfs::archive_rpc {

using client_archives::ByteSource;
using client_archives::RandomAccess;
using common::Result;

namespace {

// A member's path as listed and looked up: backslashes turned into "/" and "." steps
// dropped, so "./a/./b" is "a/b" (tar -C dir -czf x.tgz . writes such names); leading,
// trailing and doubled "/" stay.
std::string member_path(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  std::size_t i = 0;
  bool first = true;
  while (i <= stored.size()) {
    std::size_t end = i;
    while (end < stored.size() && stored[end] != '/' && stored[end] != '\\') ++end;
    const std::string_view piece = stored.substr(i, end - i);
    if (piece != ".") {
      if (!first) out += '/';
      out += piece;
      first = false;
    }
    i = end + 1;
  }
  return out;
}

std::string lookup_name(std::string_view path) {
  std::string out = member_path(path);
  const std::size_t first = out.find_first_not_of('/');
  out.erase(0, first == std::string::npos ? out.size() : first);
  return out;
}

common::AppError not_found(std::string_view path) {
  return common::other("File not found in archive: " + std::string(path));
}

enum class Codec { none, gzip, bzip2 };

Codec codec_of(const RandomAccess& bytes) {
  char head[4] = {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), 4));
  if (!bytes.read_at(0, head, n)) return Codec::none;
  if (n >= 2 && head[0] == '\x1f' && head[1] == '\x8b') return Codec::gzip;
  if (n >= 4 && std::string_view(head, 3) == "BZh" && head[3] >= '1' && head[3] <= '9') {
    return Codec::bzip2;
  }
  return Codec::none;
}

std::unique_ptr<ByteSource> tar_stream(const RandomAccess& bytes, Codec codec) {
  auto raw = client_archives::region_source(bytes, 0, bytes.size());
  switch (codec) {
    case Codec::gzip:
      return client_archives::gzip_source(std::move(raw), 32768);
    case Codec::bzip2:
      return client_archives::bzip2_source(std::move(raw), 8192);
    case Codec::none:
      break;
  }
  return raw;
}

// Between the stream and the tar reader while scanning: keeps the decoder's own failure
// apart from a damaged tar header, and bounds a decoded stream. A plain tar has no bound: it
// is read in place, and its member data is passed over without reading.
class ScanGuard final : public ByteSource {
 public:
  ScanGuard(ByteSource& in, bool decoded) : in_(in), decoded_(decoded) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (failure_) return tl::unexpected(*failure_);
    auto got = in_.read(buf, n);
    if (!got) {
      failure_ = got.error();
    } else if (decoded_ && *got > client_archives::kMaxInMemoryBytes - seen_) {
      failure_ = common::io(client_archives::too_large_text(client_archives::kMaxInMemoryBytes));
    } else {
      seen_ += *got;
      return got;
    }
    return tl::unexpected(*failure_);
  }
  Result<std::uint64_t> skip(std::uint64_t n) override {
    if (decoded_) return ByteSource::skip(n);  // decoded piece by piece, within the bound
    if (failure_) return tl::unexpected(*failure_);
    auto got = in_.skip(n);
    if (!got) failure_ = got.error();
    return got;
  }
  // Decodes what follows the end of the tar (its padding) up to the codec's end, so that a
  // damaged trailer is seen as before.
  Result<void> drain() {
    char buf[65536];
    for (;;) {
      auto got = read(buf, sizeof buf);
      if (!got) return tl::unexpected(got.error());
      if (*got == 0) return {};
    }
  }
  const std::optional<common::AppError>& failure() const { return failure_; }

 private:
  ByteSource& in_;
  bool decoded_;
  std::uint64_t seen_ = 0;
  std::optional<common::AppError> failure_;
};

// Exactly `size` bytes of one tar member, starting `skip` bytes into `in`.
class TarMemberSource final : public ByteSource {
 public:
  TarMemberSource(std::unique_ptr<ByteSource> in, std::uint64_t skip, std::uint64_t size)
      : in_(std::move(in)), skip_(skip), left_(size) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (skip_ > 0) {
      auto got = in_->skip(skip_);
      if (!got) return tl::unexpected(got.error());
      if (*got < skip_) return tl::unexpected(truncated());
      skip_ = 0;
    }
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    if (n == 0) return std::size_t{0};
    auto got = in_->read(buf, n);
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return tl::unexpected(truncated());
    left_ -= *got;
    return got;
  }

 private:
  static common::AppError truncated() { return common::io("unexpected end of tar archive"); }
  std::unique_ptr<ByteSource> in_;
  std::uint64_t skip_;
  std::uint64_t left_;
};

// Keeps the index, and so the bytes the member is read from, for the reader's life.
class Holding final : public ByteSource {
 public:
  Holding(IndexPtr index, std::unique_ptr<ByteSource> in)
      : index_(std::move(index)), in_(std::move(in)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override { return in_->read(buf, n); }

 private:
  IndexPtr index_;
  std::unique_ptr<ByteSource> in_;  // declared last: destroyed before the index it reads
};

struct TarSpot {
  std::string lookup;
  bool is_dir = false;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

}  // namespace

class ArchiveIndex {
 public:
  std::shared_ptr<const RandomAccess> bytes;
  bool is_tar = false;
  std::vector<ArchiveEntry> entries;
  // zip
  std::optional<client_archives::ZipReader> zip;
  // tar
  Codec codec = Codec::none;
  std::vector<TarSpot> spots;  // every member in stream order
  std::optional<common::AppError> walk_end;  // the damaged header that ended the scan
};

namespace {

common::Result<void> scan_zip(ArchiveIndex& idx) {
  auto zip = client_archives::ZipReader::open(*idx.bytes);
  if (!zip) return tl::unexpected(zip.error());
  const auto& entries = zip->entries();
  idx.entries.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!zip->data_offset(i)) continue;  // encrypted, unknown method, damaged header
    const auto& e = entries[i];
    idx.entries.push_back({member_path(e.name), client_archives::zip_unix_mode(e), e.size,
                           client_archives::dos_local_time(e.dos_date, e.dos_time), e.is_dir()});
  }
  idx.zip.emplace(std::move(*zip));
  return {};
}

// `quiet`: a failure of the decoder ends the list like a damaged header, as a walk over bytes
// already in memory always did.
common::Result<void> scan_tar(ArchiveIndex& idx, bool quiet) {
  idx.codec = codec_of(*idx.bytes);
  auto stream = tar_stream(*idx.bytes, idx.codec);
  ScanGuard guard(*stream, idx.codec != Codec::none);
  client_archives::TarReader tar(guard);
  for (;;) {
    auto m = tar.next();
    if (!m) {
      if (guard.failure() && !quiet) return tl::unexpected(*guard.failure());
      idx.walk_end = m.error();  // a damaged header ends the list quietly
      break;
    }
    if (!*m) break;
    const client_archives::TarMember& member = **m;
    std::string path = member_path(common::lossy_utf8(member.path));
    idx.spots.push_back(
        {lookup_name(path), member.is_dir(), member.data_offset, member.size});
    idx.entries.push_back({std::move(path), member.mode, member.size, member.mtime,
                           member.is_dir()});
  }
  if (idx.codec != Codec::none && !quiet) {
    if (auto r = guard.drain(); !r) return tl::unexpected(r.error());
  }
  return {};
}

common::Result<MemberData> open_zip_member(const IndexPtr& index, std::string_view path) {
  const std::string target = lookup_name(path);
  const auto& entries = index->zip->entries();
  // Matched by name first, so an unreadable member elsewhere in the archive does not stop
  // this read.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const client_archives::ZipEntry& e) {
    return lookup_name(e.name) == target;
  });
  if (it == entries.end()) return tl::unexpected(not_found(path));
  if (it->is_dir()) return tl::unexpected(common::other("Is a directory"));
  auto member = index->zip->open_member(static_cast<std::size_t>(it - entries.begin()));
  if (!member) return tl::unexpected(member.error());
  return MemberData{std::make_unique<Holding>(index, std::move(*member)), it->size};
}

common::Result<MemberData> open_tar_member(const IndexPtr& index, std::string_view path) {
  const std::string target = lookup_name(path);
  auto it = std::find_if(index->spots.begin(), index->spots.end(),
                         [&](const TarSpot& s) { return s.lookup == target; });
  if (it == index->spots.end()) {
    // Reading walks the stream in order: past the last member it meets what ended the scan.
    if (index->walk_end) return tl::unexpected(*index->walk_end);
    return tl::unexpected(not_found(path));
  }
  if (it->is_dir) return tl::unexpected(common::other("Is a directory"));
  std::unique_ptr<ByteSource> data;
  if (index->codec == Codec::none) {
    // Random access: only this member's bytes are read.
    const std::uint64_t total = index->bytes->size();
    const std::uint64_t offset = std::min(it->offset, total);
    const std::uint64_t avail = total - offset;
    data = std::make_unique<TarMemberSource>(
        client_archives::region_source(*index->bytes, offset, avail), 0, it->size);
  } else {
    // A compressed stream can only be decoded from its start up to the member.
    data = std::make_unique<TarMemberSource>(tar_stream(*index->bytes, index->codec),
                                             it->offset, it->size);
  }
  return MemberData{std::make_unique<Holding>(index, std::move(data)), it->size};
}

// A view of bytes the caller keeps alive for the call.
std::shared_ptr<const RandomAccess> borrowed(std::string_view bytes) {
  return std::shared_ptr<const RandomAccess>(client_archives::memory_access(bytes));
}

}  // namespace

bool is_tar_format_from_name(std::string_view name) {
  for (std::string_view suffix : {".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tbz", ".tar"}) {
    if (common::ends_with_ci_ascii(name, suffix)) return true;
  }
  return false;
}

std::unique_ptr<client_archives::ByteSource> tar_reader_mem(std::string_view bytes) {
  auto src = client_archives::memory_source(bytes);
  if (bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b') {
    return client_archives::gzip_source(std::move(src), 32768);
  }
  if (bytes.size() >= 4 && bytes.substr(0, 3) == "BZh" && bytes[3] >= '1' && bytes[3] <= '9') {
    return client_archives::bzip2_source(std::move(src), 8192);
  }
  return src;
}

namespace {

common::Result<IndexPtr> make_index(std::shared_ptr<const RandomAccess> bytes, bool is_tar,
                                    bool quiet) {
  auto idx = std::make_shared<ArchiveIndex>();
  idx->bytes = std::move(bytes);
  idx->is_tar = is_tar;
  auto scanned = is_tar ? scan_tar(*idx, quiet) : scan_zip(*idx);
  if (!scanned) return tl::unexpected(scanned.error());
  return IndexPtr(std::move(idx));
}

}  // namespace

common::Result<IndexPtr> open_index(std::shared_ptr<const RandomAccess> bytes, bool is_tar) {
  return make_index(std::move(bytes), is_tar, false);
}

const std::vector<ArchiveEntry>& index_entries(const ArchiveIndex& index) {
  return index.entries;
}

common::Result<MemberData> open_member(const IndexPtr& index, std::string_view path) {
  return index->is_tar ? open_tar_member(index, path) : open_zip_member(index, path);
}

common::Result<fm_core::Bytes> read_member(const IndexPtr& index, std::string_view path) {
  auto member = open_member(index, path);
  if (!member) return tl::unexpected(member.error());
  if (member->size > client_archives::kMaxInMemoryBytes) {
    return tl::unexpected(
        common::io(client_archives::too_large_text(client_archives::kMaxInMemoryBytes)));
  }
  return client_archives::read_all(*member->data);
}

common::Result<std::vector<ArchiveEntry>> scan_archive_from_memory(std::string_view bytes,
                                                                   bool is_tar) {
  auto index = make_index(borrowed(bytes), is_tar, true);
  if (!index) return tl::unexpected(index.error());
  return (*index)->entries;
}

common::Result<fm_core::Bytes> read_file_from_archive_memory(std::string_view bytes,
                                                             std::string_view path, bool is_tar) {
  auto index = make_index(borrowed(bytes), is_tar, true);
  if (!index) return tl::unexpected(index.error());
  return read_member(*index, path);
}

}  // namespace virtualfs::archive_rpc
