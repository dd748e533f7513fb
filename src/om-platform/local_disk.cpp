#include "om-platform/local_disk.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace om_platform::fs_local {
namespace {

using common::from_errno;
using common::os_error_text;
using common::unexpected;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports the close's own failure (delayed write errors show up here).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool is_dot_or_dotdot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The folder that holds `path`, for temp files and link resolution; "." for a bare name.
std::string folder_of(const std::string& path) {
  auto up = common::paths::parent(path);
  if (!up || up->empty()) return path.starts_with('/') ? "/" : ".";
  return *up;
}

// 0, or the errno of the first failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Copies from the current offset of `in` to its end. 0, or the errno of the failure.
int copy_fd_contents(int in, int out) {
  bool kernel_copy = true;
  bool copied_any = false;
  while (kernel_copy) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      // Some files (procfs, sysfs) report a size of 0 to the kernel copy; read them instead.
      if (copied_any) return 0;
      kernel_copy = false;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EPERM || errno == EBADF) {
      kernel_copy = false;
      break;
    }
    return errno;
  }
  std::array<char, 128 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int e = write_all(out, {buf.data(), static_cast<std::size_t>(n)}); e != 0) return e;
  }
}

constexpr const char* kNotRegular = "the source is neither a regular file nor a link to one";

// Follows a chain of symbolic links to the path a write should replace. A missing final
// component (a dangling link included) is the path to create.
common::Result<std::string> resolve_write_target(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return unexpected(from_errno(errno));
    if (static_cast<std::size_t>(n) >= link.size()) return unexpected(from_errno(ENAMETOOLONG));
    link.resize(static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      p = std::move(link);
    } else {
      p = common::paths::join(folder_of(p), link);
    }
  }
  return unexpected(from_errno(ELOOP));
}

// A fresh, unguessable name next to the target. The target's name is cut so the temporary
// name stays within NAME_MAX.
std::string temp_name_for(const std::string& folder, const std::string& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string base = common::paths::file_name(target).value_or("file");
  if (base.size() > 200) base.resize(200);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
  return common::paths::join(folder, "." + base + suffix);
}

// 0, or the errno of the first failed pwrite.
int pwrite_all(int fd, std::string_view data, std::uint64_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Removes everything below the folder `name` of `parent_fd`, then the folder itself, never
// following a link. 0 or errno.
int remove_tree_at(int parent_fd, const char* name) {
  Fd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return errno;
  const int dup_fd = ::dup(fd.get());
  if (dup_fd < 0) return errno;
  DirPtr dir(::fdopendir(dup_fd));
  if (!dir) {
    const int e = errno;
    ::close(dup_fd);
    return e;
  }
  // Names first, removals after: removing while reading a folder may skip entries on some
  // file systems.
  std::vector<std::pair<std::string, bool>> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0) return errno;
      break;
    }
    if (is_dot_or_dotdot(d->d_name)) continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(d->d_name, is_dir);
  }
  dir.reset();
  for (const auto& [entry, is_dir] : entries) {
    const int e = is_dir ? remove_tree_at(fd.get(), entry.c_str())
                         : (::unlinkat(fd.get(), entry.c_str(), 0) == 0 ? 0 : errno);
    if (e != 0) return e;
  }
  fd.close();
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The permission bits a copy of `source` gets as the new file `made`: the source's, less the
// set-user-ID and set-group-ID bits unless the copy kept the source's owner and group, as cp
// does, so a copy never hands out someone else's rights.
mode_t copy_bits(const struct stat& source, const struct stat& made) {
  mode_t bits = source.st_mode & 07777;
  if (made.st_uid != source.st_uid || made.st_gid != source.st_gid) bits &= ~mode_t{S_ISUID | S_ISGID};
  return bits;
}

// Whether `destination`, once created, would be the folder `source` or lie below it. Checked
// on the real path of the deepest part of the destination that already exists, so links
// leading back into the source count.
bool lands_inside(const struct stat& source, const std::string& destination) {
  std::string p = destination;
  struct stat st;
  while (::stat(p.c_str(), &st) != 0) {
    auto up = common::paths::parent(p);
    if (!up) return false;
    p = up->empty() ? "." : *up;
  }
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return false;
  std::string r(real);
  std::free(real);
  for (;;) {
    if (::stat(r.c_str(), &st) == 0 && same_inode(st, source)) return true;
    auto up = common::paths::parent(r);
    if (!up || up->empty()) return false;
    r = std::move(*up);
  }
}

}  // namespace

common::Result<LocalListing> list_local_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(from_errno(errno));
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return unexpected(from_errno(e));
  }
  LocalListing out;
  struct stat st;
  struct stat target;
  for (;;) {
    // A read error ends the listing with what was read so far: the folder itself opened.
    const dirent* d = ::readdir(dir.get());
    if (!d) break;
    const char* n = d->d_name;
    if (is_dot_or_dotdot(n)) continue;
    const bool have_stat = ::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0;
    unsigned type = d->d_type;
    if (type == DT_UNKNOWN) {
      if (!have_stat) continue;
      type = IFTODT(st.st_mode);
    }
    LocalEntry e;
    e.name = common::lossy_utf8(n);
    bool is_folder = type == DT_DIR;
    if (have_stat) {
      e.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
      e.size = static_cast<std::uint64_t>(st.st_size);
    }
    if (type == DT_LNK) {
      if (::fstatat(fd, n, &target, 0) == 0) {
        e.mode = static_cast<std::uint32_t>(target.st_mode);
        is_folder = S_ISDIR(target.st_mode);
      }
    } else if (have_stat) {
      e.mode = static_cast<std::uint32_t>(st.st_mode);
    }
    if (is_folder) {
      e.size = 0;
      out.folders.push_back(std::move(e));
    } else {
      out.others.push_back(std::move(e));
    }
  }
  return out;
}

std::string sanitize_windows_path(std::string_view path) { return std::string(path); }

Status create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  auto is_dir = [&path] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e == EEXIST && is_dir()) return {};
  if (e != ENOENT) return unexpected(os_error_text(e));
  auto up = common::paths::parent(path);
  if (!up || *up == path) return unexpected(os_error_text(e));
  if (auto r = create_dir_all(*up); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  e = errno;
  if (e == EEXIST && is_dir()) return {};
  return unexpected(os_error_text(e));
}

Status rename_local_entry(std::string_view old_path, std::string_view new_path) {
  const std::string from = sanitize_windows_path(old_path);
  const std::string to = sanitize_windows_path(new_path);
  if (auto up = common::paths::parent(to); up && !up->empty()) (void)create_dir_all(*up);
  if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(os_error_text(errno));
  return {};
}

Status copy_local_file(const std::string& source, const std::string& destination) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(std::string(kNotRegular));
  struct stat dst;
  if (::stat(destination.c_str(), &dst) == 0 && same_inode(st, dst)) {
    return unexpected(std::string("source and destination are the same file"));
  }
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return unexpected(os_error_text(errno));
  // An existing file keeps its mode; a new one gets the source's bits.
  Fd out(::open(destination.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!out.ok() && errno == ENOENT) {
    out = Fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat made;
    if (out.ok() && (::fstat(out.get(), &made) != 0 ||
                     ::fchmod(out.get(), copy_bits(st, made)) != 0)) {
      return unexpected(os_error_text(errno));
    }
  }
  if (!out.ok()) return unexpected(os_error_text(errno));
  int e = copy_fd_contents(in.get(), out.get());
  const int close_err = out.close();
  if (e == 0) e = close_err;
  if (e != 0) return unexpected(os_error_text(e));
  return {};
}

common::Result<bool> rename_local_file(const std::string& source, const std::string& destination) {
  struct stat src;
  if (::lstat(source.c_str(), &src) != 0 || !S_ISREG(src.st_mode)) return false;
  struct stat old;
  const bool replaces = ::lstat(destination.c_str(), &old) == 0;
  if (replaces) {
    if (same_inode(src, old)) return unexpected(common::io("source and destination are the same file"));
    if (!S_ISREG(old.st_mode) || old.st_nlink > 1 || old.st_uid != src.st_uid ||
        old.st_gid != src.st_gid) {
      return false;
    }
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    const int e = errno;
    if (e == EXDEV || e == EISDIR || e == ENOTDIR || e == ENOTEMPTY || e == EEXIST) return false;
    return unexpected(from_errno(e));
  }
  if (replaces && (old.st_mode & 07777) != (src.st_mode & 07777)) {
    (void)::chmod(destination.c_str(), old.st_mode & 07777);
  }
  return true;
}

Status copy_tree(const std::string& source, const std::string& destination) {
  if (auto r = create_dir_all(destination); !r) return r;
  Fd fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return unexpected(os_error_text(errno));
  const int dup_fd = ::dup(fd.get());
  if (dup_fd < 0) return unexpected(os_error_text(errno));
  DirPtr dir(::fdopendir(dup_fd));
  if (!dir) {
    const int e = errno;
    ::close(dup_fd);
    return unexpected(os_error_text(e));
  }
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0) return unexpected(os_error_text(errno));
      return {};
    }
    if (is_dot_or_dotdot(d->d_name)) continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return unexpected(os_error_text(errno));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    const std::string from = common::paths::join(source, d->d_name);
    const std::string to = common::paths::join(destination, d->d_name);
    auto r = is_dir ? copy_tree(from, to) : copy_local_file(from, to);
    if (!r) return r;
  }
}

Status duplicate_local_entry(std::string_view source, std::string_view destination) {
  const std::string from = sanitize_windows_path(source);
  const std::string to = sanitize_windows_path(destination);
  struct stat st;
  if (::stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Copying a folder into itself would never end.
    if (lands_inside(st, to)) return unexpected(std::string("cannot copy a folder into itself"));
    return copy_tree(from, to);
  }
  return copy_local_file(from, to);
}

Status remove_local_entry(std::string_view path) {
  const std::string p(strip_trailing_slashes(path));
  auto fail = [&path](int e) { return unexpected(std::string(path) + ": " + os_error_text(e)); };
  const char* kRoot = "refusing to remove the root folder";
  if (p == "/") return unexpected(std::string(kRoot));
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0) return fail(errno);
    return {};
  }
  // "/.", "/tmp/.." and the like name the root as well.
  struct stat root;
  if (::stat("/", &root) == 0 && same_inode(st, root)) return unexpected(std::string(kRoot));
  if (const int e = remove_tree_at(AT_FDCWD, p.c_str()); e != 0) return fail(e);
  return {};
}

common::Result<common::UniqueFd> make_unnamed_file() {
  const char* dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read-only use
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  common::UniqueFd fd(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string name = std::string(dir) + "/.ombrel-XXXXXX";
  const int made = ::mkostemp(name.data(), O_CLOEXEC);
  if (made < 0) return unexpected(from_errno(errno));
  ::unlink(name.c_str());
  return common::UniqueFd(made);
}

namespace {

// The kernel's own file systems, whose regular files report a size that is not their content.
bool on_pseudo_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

common::Result<OpenedFile> open_regular_file(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd) {
    const int e = errno;
    // A socket cannot be opened at all; say what it is rather than the open's text.
    if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return unexpected(common::io(std::string(kNotRegularFile)));
    }
    return unexpected(from_errno(e));
  }
  if (::fstat(fd.get(), &st) != 0) return unexpected(from_errno(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(common::io(std::string(kNotRegularFile)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool exact = size != 0 && !on_pseudo_file_system(fd.get());
  return OpenedFile{std::move(fd), size, exact};
}

common::Result<std::string> read_chunk(int fd, std::size_t max) {
  std::string out(max, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), max);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(from_errno(errno));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

common::Result<std::string> read_local_file(const std::string& path, std::uint64_t limit) {
  auto opened = open_regular_file(path);
  if (!opened) return unexpected(std::move(opened.error()));
  return read_to_end(opened->fd.get(), opened->size, limit);
}

common::Result<std::string> read_to_end(int fd, std::uint64_t size_hint, std::uint64_t limit) {
  const std::uint64_t cap = limit + 1;
  std::string out;
  // One spare byte lets the read that finds the end happen without growing the buffer.
  out.reserve(static_cast<std::size_t>(std::min(size_hint + 1, cap)));
  while (out.size() < cap) {
    const std::size_t used = out.size();
    std::size_t room = out.capacity() - used;
    if (room == 0) room = std::max<std::size_t>(64 * 1024, used);  // a file that grows
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, cap - used));
    out.resize(used + room);
    const ssize_t n = ::read(fd, out.data() + used, room);
    out.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n == 0) break;
    if (n < 0 && errno != EINTR) return unexpected(from_errno(errno));
  }
  return out;
}

common::Result<std::unique_ptr<LocalFileWriter>> LocalFileWriter::open(
    const std::string& path, std::optional<std::uint32_t> mode,
    std::optional<std::uint64_t> size_hint) {
  return open_for(path, mode, size_hint, nullptr);
}

common::Result<std::unique_ptr<LocalFileWriter>> LocalFileWriter::open_copy(
    const std::string& path, const struct stat& source, std::optional<std::uint64_t> size_hint) {
  return open_for(path, std::nullopt, size_hint, &source);
}

common::Result<std::unique_ptr<LocalFileWriter>> LocalFileWriter::open_for(
    const std::string& path, std::optional<std::uint32_t> mode,
    std::optional<std::uint64_t> size_hint, const struct stat* copy_of) {
  std::unique_ptr<LocalFileWriter> w(new LocalFileWriter());
  auto target = resolve_write_target(path);
  if (!target) return unexpected(std::move(target.error()));
  w->target_ = std::move(*target);
  w->mode_ = mode;
  w->size_hint_ = size_hint;
  w->exists_ = ::stat(w->target_.c_str(), &w->old_) == 0;
  if (w->exists_ && S_ISDIR(w->old_.st_mode)) return unexpected(from_errno(EISDIR));
  // Another name of the same file would keep the old content after a rename.
  if (w->exists_ && (!S_ISREG(w->old_.st_mode) || w->old_.st_nlink > 1)) {
    if (auto r = w->start_in_place(); !r) return unexpected(std::move(r.error()));
    return w;
  }

  const std::string folder = folder_of(w->target_);
  for (int attempt = 0; attempt < 16 && !w->fd_; ++attempt) {
    w->temp_ = temp_name_for(folder, w->target_);
    // 0666 lets the umask narrow a new file's mode exactly as a plain create would.
    w->fd_ = common::UniqueFd(
        ::open(w->temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!w->fd_ && errno != EEXIST) break;
  }
  if (!w->fd_) {
    const int e = errno;
    w->temp_.clear();
    // A writable file in a folder we may not create in: keep the save working, in place.
    if (w->exists_ && (e == EACCES || e == EPERM)) {
      if (auto r = w->start_in_place(); !r) return unexpected(std::move(r.error()));
      return w;
    }
    return unexpected(from_errno(e));
  }
  if (w->exists_) {
    if ((w->old_.st_uid != ::geteuid() || w->old_.st_gid != ::getegid()) &&
        ::fchown(w->fd_.get(), w->old_.st_uid, w->old_.st_gid) != 0) {
      // A rename would hand the file to us: write it in place, owner kept.
      w->fd_.reset();
      ::unlink(w->temp_.c_str());
      w->temp_.clear();
      if (auto r = w->start_in_place(); !r) return unexpected(std::move(r.error()));
      return w;
    }
    (void)::fchmod(w->fd_.get(), w->old_.st_mode & 07777);
  } else if (copy_of != nullptr) {
    struct stat made;
    if (::fstat(w->fd_.get(), &made) == 0) (void)::fchmod(w->fd_.get(), copy_bits(*copy_of, made));
  }
  if (mode) (void)::fchmod(w->fd_.get(), static_cast<mode_t>(*mode & 07777));
  return w;
}

common::Result<void> LocalFileWriter::start_in_place() {
  in_place_ = true;
  regular_ = S_ISREG(old_.st_mode);
  if (!regular_) {
    // A device or a FIFO takes the bytes as a stream; O_NONBLOCK keeps a FIFO nobody reads
    // from failing at once instead of pinning the thread.
    fd_ = common::UniqueFd(::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) return unexpected(from_errno(errno));
    return {};
  }
  fd_ = common::UniqueFd(::open(target_.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd_) return unexpected(from_errno(errno));
  const auto old_size = static_cast<std::uint64_t>(old_.st_size);
  if (size_hint_ && *size_hint_ > old_size) {
    // Reserve the room first so a full disk fails before any old byte is overwritten.
    const int e = ::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*size_hint_));
    if (e != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
      return unexpected(from_errno(errno));
    }
  }
  auto backup = make_unnamed_file();
  if (!backup) return unexpected(std::move(backup.error()));
  backup_ = std::move(*backup);
  const int e = copy_fd_contents(fd_.get(), backup_.get());
  if (e != 0) return unexpected(from_errno(e));
  return {};
}

void LocalFileWriter::restore_in_place() {
  if (!regular_ || !backup_ || !fd_) return;
  // Best effort: the old bytes fit where they were.
  if (::lseek(backup_.get(), 0, SEEK_SET) < 0 || ::lseek(fd_.get(), 0, SEEK_SET) < 0) return;
  if (copy_fd_contents(backup_.get(), fd_.get()) != 0) return;
  (void)::ftruncate(fd_.get(), old_.st_size);
  (void)::fsync(fd_.get());
}

LocalFileWriter::~LocalFileWriter() {
  if (done_) return;
  if (in_place_) {
    if (written_ > 0) restore_in_place();
  } else if (!temp_.empty()) {
    fd_.reset();
    ::unlink(temp_.c_str());
  }
}

common::Result<void> LocalFileWriter::write(std::string_view bytes) {
  if (done_ || !fd_) return unexpected(common::io("the file is already closed"));
  const int e = in_place_ && regular_ ? pwrite_all(fd_.get(), bytes, written_)
                                      : write_all(fd_.get(), bytes);
  written_ += bytes.size();
  if (e != 0) return unexpected(from_errno(e));
  return {};
}

common::Result<void> LocalFileWriter::write_from(int in) {
  if (done_ || !fd_) return unexpected(common::io("the file is already closed"));
  if (in_place_ && regular_ &&
      ::lseek(fd_.get(), static_cast<off_t>(written_), SEEK_SET) < 0) {
    return unexpected(from_errno(errno));
  }
  const off_t before = ::lseek(fd_.get(), 0, SEEK_CUR);
  const int e = copy_fd_contents(in, fd_.get());
  const off_t after = ::lseek(fd_.get(), 0, SEEK_CUR);
  // A stream target has no offset; count at least one byte so a failure restores.
  written_ += before >= 0 && after > before ? static_cast<std::uint64_t>(after - before) : 1;
  if (e != 0) return unexpected(from_errno(e));
  return {};
}

common::Result<void> LocalFileWriter::commit_in_place() {
  int e = 0;
  if (regular_) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(written_)) != 0) e = errno;
    if (e == 0 && ::fsync(fd_.get()) != 0) e = errno;
    if (e != 0) {
      restore_in_place();
      return unexpected(from_errno(e));
    }
  }
  done_ = true;
  const int close_err = fd_.get() >= 0 && ::close(fd_.get()) != 0 ? errno : 0;
  (void)fd_.release();
  if (close_err != 0 && regular_) return unexpected(from_errno(close_err));
  if (mode_) (void)::chmod(target_.c_str(), static_cast<mode_t>(*mode_ & 07777));
  return {};
}

common::Result<void> LocalFileWriter::commit() {
  if (done_ || !fd_) return unexpected(common::io("the file is already closed"));
  if (in_place_) return commit_in_place();
  if (::fsync(fd_.get()) != 0) {
    return unexpected(from_errno(errno));  // the destructor removes the temporary file
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    // Someone else's writable file in a sticky folder (/tmp) cannot be replaced, only written.
    if (!exists_ || (e != EPERM && e != EACCES)) return unexpected(from_errno(e));
    common::UniqueFd content(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!content) return unexpected(from_errno(errno));
    fd_.reset();
    ::unlink(temp_.c_str());
    temp_.clear();
    written_ = 0;
    if (auto r = start_in_place(); !r) return r;
    if (auto r = write_from(content.get()); !r) return r;
    return commit_in_place();
  }
  temp_.clear();
  done_ = true;
  const int close_err = fd_.get() >= 0 && ::close(fd_.get()) != 0 ? errno : 0;
  (void)fd_.release();
  if (close_err != 0) return unexpected(from_errno(close_err));
  // Make the rename itself durable; a folder that cannot be synced does not fail the write.
  Fd dir(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) (void)::fsync(dir.get());
  return {};
}

common::Result<void> write_local_file(const std::string& path, std::string_view data,
                                      std::optional<std::uint32_t> mode) {
  auto w = LocalFileWriter::open(path, mode, data.size());
  if (!w) return unexpected(std::move(w.error()));
  if (auto r = (*w)->write(data); !r) return r;
  return (*w)->commit();
}

common::Result<void> copy_local_file_replacing(const std::string& source,
                                               const std::string& destination) {
  auto in = open_regular_file(source);
  if (!in) return unexpected(std::move(in.error()));
  struct stat st;
  if (::fstat(in->fd.get(), &st) != 0) return unexpected(from_errno(errno));
  struct stat dst;
  if (::stat(destination.c_str(), &dst) == 0 && same_inode(st, dst)) return {};
  auto w = LocalFileWriter::open_copy(destination, st, in->size);
  if (!w) return unexpected(std::move(w.error()));
  if (auto r = (*w)->write_from(in->fd.get()); !r) return r;
  return (*w)->commit();
}

}  // namespace om_platform::fs_local
