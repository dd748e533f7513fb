/*
 * Reads and writes small owner-only files directly on POSIX calls. A replacement goes into a
 * randomly named sibling, is synced, and is then renamed over the target, so a reader finds either
 * the old bytes or the new ones. Copies set aside share the same exclusive-create step but try
 * successive names instead of renaming. The internal helpers hand errno values back as plain ints,
 * with 0 for success, and the public functions turn them into error results.
 */
#include "secret-store/private_file.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/paths.hpp"
#include "secret-store/crypto.hpp"

namespace secret_store {
namespace {

// Owns one descriptor. A negative value stands for a failed open and is never closed; copying is
// deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes early so the caller sees the result. The field becomes -1 even on failure, which stops
  // the destructor from closing a number that may already belong to another file.
  int release_and_close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the bytes, so the accepted prefix is dropped and the rest is
    // tried again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes and fsyncs a new file that must not exist yet: 0 or the errno value. A file this call
// created is removed again when a later step fails.
int create_exclusive(const std::string& path, std::string_view bytes) {
  // O_EXCL turns an existing name, even a symbolic link, into EEXIST, so the unlink below can only
  // hit a file made here.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  int err = 0;
  // The umask can only narrow 0600; this makes the mode exact whatever the folder's defaults.
  if (::fchmod(fd.get(), 0600) != 0) err = errno;
  // Later steps run only while err is 0, so the first failure is the one reported.
  if (err == 0) err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // close() reports late write errors on some file systems, so its result counts.
  if (fd.release_and_close() != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(path.c_str());
  return err;
}

void fsync_folder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: by now the new name is in place, so a failed sync is not reported.
  if (fd.get() >= 0) ::fsync(fd.get());
}

std::string folder_of(const std::string& path) {
  auto parent = common::paths::parent(path);
  return parent && !parent->empty() ? *parent : std::string(".");
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

void harden_file_permissions(const std::string& path) { (void)::chmod(path.c_str(), 0600); }

common::Result<void> write_private_file(const std::string& path, std::string_view bytes) {
  const std::string folder = folder_of(path);
  const auto name = common::paths::file_name(path).value_or("file");
  // Staying in the target's folder keeps the rename on one file system, where it is atomic.
  const std::string tmp = common::paths::join(folder, "." + name + ".tmp-" + hex(random_bytes(6)));
  if (const int err = create_exclusive(tmp, bytes); err != 0) {
    return common::unexpected(common::from_errno(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return common::unexpected(common::from_errno(err));
  }
  fsync_folder(folder);
  return {};
}

std::optional<std::string> read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

common::Result<std::string> copy_aside(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return common::unexpected(common::from_errno(errno));
  const std::string base = path + ".broken-" + std::to_string(std::time(nullptr));
  // Tries the base name, then "-1" to "-99". Only EEXIST moves on to the next name.
  for (int i = 0; i < 100; ++i) {
    std::string target = i == 0 ? base : base + "-" + std::to_string(i);
    const int err = create_exclusive(target, *bytes);
    if (err == 0) {
      fsync_folder(folder_of(path));
      return target;
    }
    if (err != EEXIST) return common::unexpected(common::from_errno(err));
  }
  return common::unexpected(common::from_errno(EEXIST));
}

bool create_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // 0777 before the umask
  // Asks again because create_directories returns false for a folder that already existed.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace secret_store
