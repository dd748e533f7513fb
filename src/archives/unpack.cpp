// Unpacking into a destination folder. Every file-system step goes through descriptors
// (openat, mkdirat, O_NOFOLLOW for outputs), and every folder opened on the way is checked to
// lie inside the destination, so neither "..", absolute names nor a link that leads outside
// can place anything outside it.

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archives/client_archives.hpp"
#include "archives/tar_reader.hpp"
#include "archives/zip_reader.hpp"
#include "common/unique_fd.hpp"

namespace client_archives {
namespace {

using common::UniqueFd;
using common::AppError;
using common::Result;
using Components = std::vector<std::string>;

// Reads errno at the moment of the call, so it has to follow the failed system call before
// anything else can overwrite the value.
AppError errno_error() { return common::from_errno(errno); }

// Asks the kernel, through /proc, for the path of an open descriptor, with links already resolved.
// A result that fills the buffer may be cut short and counts as unknown.
std::optional<std::string> fd_path(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<void> create_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // 0777 before the umask
  if (ec) return tl::unexpected(common::from_error_code(ec));
  return {};
}

// The folder that unpacking writes into.
class Destination {
 public:
  // The real path is taken from the opened descriptor, not from `target`, which may be relative or
  // lead through links. inside() then compares two paths that come from the same source.
  static Result<Destination> open(const std::string& target) {
    if (auto r = create_all(target); !r) return tl::unexpected(r.error());
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return tl::unexpected(errno_error());
    auto real = fd_path(fd.get());
    if (!real) return tl::unexpected(common::io("cannot resolve the destination folder"));
    return Destination(target, std::move(fd), std::move(*real));
  }

  AppError outside() const {
    return common::other("trying to unpack outside of destination path: " + target_);
  }

  // Opens the folder reached by `steps` from the destination, creating missing folders when
  // `create`. Links inside the destination are followed; a step that resolves outside it
  // fails with outside() before anything is created there.
  Result<UniqueFd> open_dir(std::span<const std::string> steps, bool create) const {
    // A duplicate, so that replacing `cur` on the way down never closes root_. With no steps the
    // result is the destination itself.
    UniqueFd cur(::dup(root_.get()));
    if (!cur) return tl::unexpected(errno_error());
    for (const std::string& step : steps) {
      // EEXIST is fine whether a folder, a file or a link is there; the openat below decides if it
      // can be entered. ".." exists in any folder and is never created.
      if (create && step != ".." && ::mkdirat(cur.get(), step.c_str(), 0777) != 0 &&
          errno != EEXIST) {
        return tl::unexpected(errno_error());
      }
      UniqueFd next(::openat(cur.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!next) return tl::unexpected(errno_error());
      // Checked after opening, because openat follows links here, and before the next round's
      // mkdirat, so that nothing is made in a folder beyond the destination.
      if (!inside(next.get())) return tl::unexpected(outside());
      cur = std::move(next);
    }
    return cur;
  }

  const std::string& target() const { return target_; }

  // A hard link's name as seen from the destination: a relative name as it is; an absolute
  // one only when it begins with the destination folder (as given or resolved), without that
  // part. None when it points elsewhere.
  std::optional<std::string> relative_link_name(const std::string& name) const {
    if (!name.starts_with('/')) return name;
    for (const std::string* base : {&real_, &target_}) {
      std::string prefix = *base;
      while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
      if (prefix == "/") return name.substr(1);
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
          name[prefix.size()] == '/') {
        return name.substr(prefix.size() + 1);
      }
    }
    return std::nullopt;
  }

 private:
  Destination(std::string target, UniqueFd root, std::string real)
      : target_(std::move(target)), root_(std::move(root)), real_(std::move(real)) {}

  // With real_ "/tmp/out", "/tmp/out/a" is inside, but "/tmp/outer" is not: it shares the prefix,
  // yet its character at index 8 is 'e' and not '/'. A path that cannot be resolved counts as
  // outside.
  bool inside(int fd) const {
    auto p = fd_path(fd);
    if (!p) return false;
    if (*p == real_ || real_ == "/") return true;
    return p->size() > real_.size() && p->compare(0, real_.size(), real_) == 0 &&
           (*p)[real_.size()] == '/';
  }

  std::string target_;
  UniqueFd root_;
  std::string real_;
};

Result<void> write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return tl::unexpected(errno_error());
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Pulls from `read` until it returns 0. For zip members that last call matters: it is where the
// length and checksum are verified. Bytes written before a failure stay in the file.
template <class Read>
Result<void> copy_into(int fd, Read&& read) {
  std::vector<char> buf(65536);
  for (;;) {
    Result<std::size_t> got = read(buf.data(), buf.size());
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return {};
    if (auto r = write_all(fd, buf.data(), *got); !r) return r;
  }
}

// A missing leaf is fine. A folder is left alone, and the create call that follows then fails on
// it with its own error.
Result<void> unlink_leaf(int dir, const std::string& leaf) {
  if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
    return tl::unexpected(errno_error());
  }
  return {};
}

Result<void> set_times(int fd, std::int64_t mtime) {
  const timespec t{static_cast<time_t>(mtime), 0};
  const timespec times[2] = {t, t};
  if (::futimens(fd, times) != 0) return tl::unexpected(errno_error());
  return {};
}

// ---- zip ------------------------------------------------------------------------------

// The steps of an enclosed name, "." dropped and ".." kept; none when the name is not
// enclosed (a NUL, a leading "/", or ".." above the top).
std::optional<Components> enclosed_steps(std::string_view name) {
  // "a/../b//c" gives a, .., b, c with depth going 1, 0, 1, 2, while "a/../../b" reaches -1 and is
  // refused. ".." stays in the list because `a` may be a link, and open_dir has to walk and check
  // the real folders.
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  Components out;
  int depth = 0;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t slash = name.find('/', i);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view piece = name.substr(i, slash - i);
    i = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (--depth < 0) return std::nullopt;
    } else {
      ++depth;
    }
    out.emplace_back(piece);
  }
  return out;
}

struct FolderMode {
  std::string key;
  Components steps;
  std::uint32_t mode;
};

// A zip output is truncated in place, but never through a link: a link there is replaced.
Result<UniqueFd> create_zip_output(int dir, const std::string& leaf) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dir, leaf.c_str(), kFlags, 0666));
  // ELOOP is how O_NOFOLLOW reports a link at the leaf. The link itself is removed, and O_EXCL
  // makes the second open fail if something has taken the name again.
  if (!fd && errno == ELOOP) {
    if (::unlinkat(dir, leaf.c_str(), 0) != 0) return tl::unexpected(errno_error());
    fd = UniqueFd(::openat(dir, leaf.c_str(), kFlags | O_EXCL, 0666));
  }
  if (!fd) return tl::unexpected(errno_error());
  return fd;
}

Result<void> unpack_zip(const std::string& archive_path, const std::string& target) {
  UniqueFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return tl::unexpected(errno_error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return tl::unexpected(errno_error());
  auto access = client_archives::fd_access(file.get(), static_cast<std::uint64_t>(st.st_size));
  auto zip = client_archives::ZipReader::open(*access);
  if (!zip) return tl::unexpected(zip.error());
  auto dest = Destination::open(target);
  if (!dest) return tl::unexpected(dest.error());

  std::vector<FolderMode> folder_modes;
  const auto& entries = zip->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const client_archives::ZipEntry& e = entries[i];
    auto member = zip->open_member(i);
    if (!member) return tl::unexpected(member.error());
    auto steps = enclosed_steps(e.name);
    if (!steps) continue;  // not enclosed: skipped without a message
    // A name such as "./" means the destination itself, which is not the archive's to change.
    if (steps->empty()) continue;
    const auto mode = client_archives::zip_unix_mode(e);
    if (e.is_dir()) {
      auto dir = dest->open_dir(*steps, true);
      if (!dir) return tl::unexpected(dir.error());
      // Applied after every member, so a read-only folder does not refuse its own contents.
      if (mode) folder_modes.push_back({e.name, *steps, *mode & 0777});
      continue;
    }
    const std::string leaf = steps->back();
    auto parent = dest->open_dir(std::span(*steps).first(steps->size() - 1), true);
    if (!parent) return tl::unexpected(parent.error());
    auto out = create_zip_output(parent->get(), leaf);
    if (!out) return tl::unexpected(out.error());
    ByteSource& src = **member;
    auto copied = copy_into(out->get(), [&src](char* b, std::size_t n) { return src.read(b, n); });
    if (!copied) return copied;
    if (mode) (void)::fchmod(out->get(), *mode & 0777);  // a failure here is ignored
  }
  std::sort(folder_modes.begin(), folder_modes.end(),
            [](const FolderMode& a, const FolderMode& b) { return a.key > b.key; });
  for (const FolderMode& f : folder_modes) {
    auto dir = dest->open_dir(f.steps, false);
    if (dir) (void)::fchmod(dir->get(), f.mode);
  }
  return {};
}

// ---- tar ------------------------------------------------------------------------------

// Leading "/" and "." steps dropped; none for a path with a ".." step or nothing left.
std::optional<Components> tar_steps(std::string_view path) {
  // "/a/./b" gives a, b. Unlike enclosed_steps, a leading "/" is ignored here, but any ".."
  // refuses the whole path, even "a/../b".
  Components out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(i, slash - i);
    i = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::nullopt;
    out.emplace_back(piece);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Recognises the error by the text that Destination::outside() writes, so the two strings have to
// change together.
bool is_outside(const AppError& e) {
  return e.message().starts_with("trying to unpack outside of destination path: ");
}

AppError unpack_failed(const client_archives::TarMember& m, const std::string& target,
                       const AppError& why) {
  return common::other("failed to unpack " + m.path + " into " + target + ": " + why.text());
}

Result<void> unpack_member(const Destination& dest, client_archives::TarReader& tar,
                           const client_archives::TarMember& m, const Components& steps) {
  const std::string& leaf = steps.back();
  auto parent = dest.open_dir(std::span(steps).first(steps.size() - 1), true);
  if (!parent) return tl::unexpected(parent.error());
  const int dir = parent->get();
  switch (m.type) {
    case '2': {
      if (auto r = unlink_leaf(dir, leaf); !r) return r;
      if (::symlinkat(m.link_name.c_str(), dir, leaf.c_str()) != 0) {
        return tl::unexpected(errno_error());
      }
      const timespec t{static_cast<time_t>(m.mtime), 0};
      const timespec times[2] = {t, t};
      (void)::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
      return {};
    }
    case '1': {
      // A relative name is taken from the destination; an absolute one must lie inside it.
      auto relative = dest.relative_link_name(m.link_name);
      if (!relative) return tl::unexpected(dest.outside());
      auto from = tar_steps(*relative);
      if (!from) return tl::unexpected(dest.outside());
      auto from_dir = dest.open_dir(std::span(*from).first(from->size() - 1), false);
      if (!from_dir) return tl::unexpected(from_dir.error());
      if (auto r = unlink_leaf(dir, leaf); !r) return r;
      if (::linkat(from_dir->get(), from->back().c_str(), dir, leaf.c_str(), 0) != 0) {
        return tl::unexpected(errno_error());
      }
      return {};
    }
    case '3':
    case '4':
    case '6':
      return {};  // devices and FIFOs are not recreated
    default:
      break;
  }
  // Replaced, not truncated: an existing link or hard link there is never written through.
  if (auto r = unlink_leaf(dir, leaf); !r) return r;
  UniqueFd out(
      ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return tl::unexpected(errno_error());
  auto copied =
      copy_into(out.get(), [&tar](char* b, std::size_t n) { return tar.read_data(b, n); });
  if (!copied) return copied;
  if (m.mode && ::fchmod(out.get(), *m.mode & 0777) != 0) return tl::unexpected(errno_error());
  return set_times(out.get(), m.mtime);
}

Result<void> unpack_tar(const std::string& archive_path, const std::string& target) {
  UniqueFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return tl::unexpected(errno_error());
  auto dest = Destination::open(target);
  if (!dest) return tl::unexpected(dest.error());
  auto src = tar_reader(archive_path, file.get());
  client_archives::TarReader tar(*src);

  struct Folder {
    std::string key;
    Components steps;
    client_archives::TarMember member;
  };
  std::vector<Folder> folders;
  for (;;) {
    auto next = tar.next();
    if (!next) return tl::unexpected(next.error());
    if (!*next) break;
    const client_archives::TarMember& m = **next;
    auto steps = tar_steps(m.path);
    if (!steps) continue;  // ".." somewhere, or nothing left of the path
    if (m.is_dir()) {
      std::string key;
      for (const auto& s : *steps) key += "/" + s;
      folders.push_back({std::move(key), std::move(*steps), m});
      continue;
    }
    if (auto r = unpack_member(*dest, tar, m, *steps); !r) {
      if (is_outside(r.error())) return r;
      return tl::unexpected(unpack_failed(m, target, r.error()));
    }
  }
  // Folders last, deepest first, so that their modes cannot refuse what goes inside them.
  std::sort(folders.begin(), folders.end(),
            [](const Folder& a, const Folder& b) { return a.key > b.key; });
  for (const Folder& f : folders) {
    auto dir = dest->open_dir(f.steps, true);
    if (!dir) {
      if (is_outside(dir.error())) return tl::unexpected(dir.error());
      return tl::unexpected(unpack_failed(f.member, target, dir.error()));
    }
    if (f.member.mode && ::fchmod(dir->get(), *f.member.mode & 0777) != 0) {
      return tl::unexpected(unpack_failed(f.member, target, errno_error()));
    }
  }
  return {};
}

// Callers outside get only the text; the kind of error ends here.
Status to_status(const Result<void>& r) {
  if (r) return {};
  return tl::unexpected(r.error().text());
}

}  // namespace

Status extract_zip(const std::string& archive_path, const std::string& destination) {
  return to_status(unpack_zip(archive_path, destination));
}

Status extract_tar(const std::string& archive_path, const std::string& destination) {
  return to_status(unpack_tar(archive_path, destination));
}

}  // namespace client_archives
