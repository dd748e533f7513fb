/*
 * Presents a zip or tar archive as a read-only file tree, working from a copy held in memory.
 * Listings, reads and opening a member all pass through ensure_loaded, which fetches the archive
 * from the parent provider, decodes and scans it on a blocking job, and fills a cache shared by
 * the provider and its running operations. Folders are not looked up but derived from member paths
 * for each listing. Opening a member extracts it to the temporary folder and hands it to the
 * desktop's opener in a detached job. Calls that would change the archive are refused or do
 * nothing.
 */
#include "virtualfs/fs_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/run_blocking.hpp"
#include "virtualfs/archive_rpc.hpp"

extern char** environ;

namespace virtualfs {
namespace {

namespace net = boost::asio;
using archive_rpc::ArchiveEntry;
using common::Result;
using fm_core::Bytes;
using fm_core::ProgressCallback;
using fm_core::RemoteFileEntry;
using fm_core::rpc::FileSystemRpc;
using fm_core::rpc::ProviderPtr;

template <class T>
using Task = FileSystemRpc::Task<T>;

// Both parts come from the same decoded stream and are const behind shared pointers, so a copy is
// cheap and a job on another thread can hold the bytes without a lock.
struct Loaded {
  std::shared_ptr<const std::vector<ArchiveEntry>> entries;
  std::shared_ptr<const Bytes> bytes;  // a compressed tar is kept decompressed
};

// Filled by the first successful load and never emptied.
struct Cache {
  std::optional<Loaded> loaded;
};

// What one operation holds for its whole run, so that it can finish after the panel has
// dropped the provider.
struct Source {
  std::string archive_path;
  ProviderPtr parent;
  std::shared_ptr<Cache> cache;
};

// What the blocking job hands back; its own failure stays apart from a failure of the task.
struct ScanOutcome {
  Result<Loaded> loaded;
};

// Out of line: inlined into the blocking job, GCC 12 takes the moved-in bytes for uninitialised.
[[gnu::noinline]] bool compressed(std::string_view b) {
  // The size tests come first so that the indexing stays in range. Both sides of each comparison
  // are plain char, so '\x8b' matches whether char is signed or not.
  const bool gzip = b.size() >= 2 && b[0] == '\x1f' && b[1] == '\x8b';
  const bool bzip2 = b.size() >= 4 && b.substr(0, 3) == "BZh" && b[3] >= '1' && b[3] <= '9';
  return gzip || bzip2;
}

// The name decides between tar and zip, but the content decides whether a tar needs decompressing:
// a plain tar called "a.tar.gz" goes straight to the scan.
ScanOutcome decode_and_scan(Bytes bytes, bool is_tar) {
  if (is_tar && compressed(bytes)) {
    auto reader = archive_rpc::tar_reader_mem(bytes);
    auto plain = archives::read_all(*reader);
    if (!plain) return {tl::unexpected(plain.error())};
    // The reader draws on the old contents of `bytes`, so they may be replaced only now that
    // read_all has finished.
    bytes = std::move(*plain);
  }
  auto entries = archive_rpc::scan_archive_from_memory(bytes, is_tar);
  if (!entries) return {tl::unexpected(entries.error())};
  return {Loaded{std::make_shared<const std::vector<ArchiveEntry>>(std::move(*entries)),
                 std::make_shared<const Bytes>(std::move(bytes))}};
}

// Takes the Source by value because the coroutine may be suspended long after the caller's copy is
// gone. The cache is written only after every failure return, so an error leaves it empty.
net::awaitable<Result<Loaded>> ensure_loaded(Source s) {
  if (s.cache->loaded) co_return *s.cache->loaded;
  std::string path = s.archive_path;
  ProgressCallback no_progress;
  Result<Bytes> raw = co_await s.parent->read_file(std::move(path), std::move(no_progress));
  if (!raw) co_return tl::unexpected(raw.error());
  const bool is_tar = archive_rpc::is_tar_format_from_name(s.archive_path);
  auto job = [bytes = std::move(*raw), is_tar]() mutable {
    return decode_and_scan(std::move(bytes), is_tar);
  };
  Result<ScanOutcome> out = co_await common::run_blocking(std::move(job));
  // Only a failure of the blocking task itself gets this prefix; a decoding or scanning error is
  // passed on unchanged below.
  if (!out) co_return tl::unexpected(common::other("blocking task error: " + out.error().text()));
  if (!out->loaded) co_return tl::unexpected(out->loaded.error());
  s.cache->loaded = *out->loaded;
  co_return *out->loaded;
}

// Inner slashes stay: "/a//b/" gives "a//b", while "///" gives an empty string.
std::string trim_slashes(std::string_view p) {
  const std::size_t b = p.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  const std::size_t e = p.find_last_not_of('/');
  return std::string(p.substr(b, e - b + 1));
}

std::string backslashes_to_slashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Derives one folder level from the flat member list. With prefix "a", the member "a/x.txt" gives
// the file "x.txt", "a/b/c.txt" gives only the folder "b", and "ab/y" is skipped because no "/"
// follows the prefix. `prefix` must come without outer slashes; an empty one means the root.
std::vector<RemoteFileEntry> list_children(const std::vector<ArchiveEntry>& members,
                                           const std::string& prefix) {
  std::set<std::string> folders;
  std::map<std::string, std::uint64_t> files;
  std::unordered_map<std::string, const ArchiveEntry*> first_by_path;
  for (const ArchiveEntry& m : members) {
    std::string rel = trim_slashes(m.path);
    if (rel.empty()) continue;
    // try_emplace keeps the first member of a repeated path, which then supplies the time and
    // mode. The pointers lead into `members`, so that vector must stay unchanged while the map is
    // in use.
    first_by_path.try_emplace(rel, &m);
    std::string_view rest = rel;
    if (!prefix.empty()) {
      // The size test drops the folder's own entry and also keeps the index rest[prefix.size()] in
      // range.
      if (rest.size() <= prefix.size() || rest.compare(0, prefix.size(), prefix) != 0 ||
          rest[prefix.size()] != '/') {
        continue;
      }
      rest.remove_prefix(prefix.size() + 1);
    }
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      if (m.is_dir) {
        folders.emplace(rest);
      } else {
        files[std::string(rest)] = m.size;
      }
    } else {
      folders.emplace(rest.substr(0, slash));  // implied by a deeper member
    }
  }
  // A name found both as a file and as a folder is listed once, as a folder: members "a" and "a/b"
  // give only the folder "a".
  for (const auto& f : folders) files.erase(f);

  auto own_member = [&](const std::string& name) -> const ArchiveEntry* {
    auto it = first_by_path.find(prefix.empty() ? name : prefix + "/" + name);
    return it == first_by_path.end() ? nullptr : it->second;
  };
  std::vector<RemoteFileEntry> out;
  out.reserve(folders.size() + files.size());
  for (const auto& name : folders) {
    RemoteFileEntry e{name, true, 0, 0, 0755};
    // A folder known only from deeper members has no entry of its own and keeps time 0 and mode
    // 0755.
    if (const ArchiveEntry* m = own_member(name)) {
      e.modified = m->modified;
      e.permissions = m->mode;
    }
    out.push_back(std::move(e));
  }
  for (const auto& [name, size] : files) {
    RemoteFileEntry e{name, false, size, 0, std::nullopt};
    if (const ArchiveEntry* m = own_member(name)) {
      e.modified = m->modified;
      e.permissions = m->mode;
    }
    out.push_back(std::move(e));
  }
  // Plain byte order: folders and files mixed, upper case first.
  std::sort(out.begin(), out.end(),
            [](const RemoteFileEntry& a, const RemoteFileEntry& b) { return a.name < b.name; });
  return out;
}

// Writes into the temporary folder by renaming a fresh file over the name, so an existing
// entry (a symbolic link included) is replaced, never written through.
Result<std::string> write_temp_copy(const std::string& name, const Bytes& data) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return tl::unexpected(common::from_error_code(ec));
  const std::string target = (dir / name).string();
  // The fresh file sits in the same folder as the target, since rename cannot cross file systems.
  // mkstemp replaces the X's in this string, so `tmp` afterwards holds the real name.
  std::string tmp = (dir / (".ombrel-open-XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return tl::unexpected(common::from_errno(errno));
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`. Empty data skips the
  // loop and yields an empty file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return tl::unexpected(common::from_errno(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(common::from_errno(err));
  }
  return target;
}

void start_opener(const std::string& target) {
  std::string program = "xdg-open";
  std::string arg = target;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // A nonzero result means no child was started, so there is nothing to reap.
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();  // not waited for, but reaped
}

// Runs detached with nobody awaiting it, so each failure simply ends the job.
net::awaitable<void> open_member_job(Source s, std::string path) {
  // Must be read before `s` is moved into ensure_loaded.
  const bool is_tar = archive_rpc::is_tar_format_from_name(s.archive_path);
  auto loaded = co_await ensure_loaded(std::move(s));
  if (!loaded) co_return;
  auto segments = fm_core::split_path_segments(path);
  if (segments.empty()) co_return;
  std::string name = segments.back().name;
  if (name == "." || name == "..") co_return;  // would name the temporary folder or above it
  // The captured shared pointer keeps the archive's bytes alive while the blocking job extracts
  // from them.
  auto job = [bytes = loaded->bytes, path = std::move(path), name = std::move(name),
              is_tar]() -> Result<std::string> {
    auto data = archive_rpc::read_file_from_archive_memory(*bytes, path, is_tar);
    if (!data) return tl::unexpected(data.error());
    return write_temp_copy(name, *data);
  };
  Result<std::string> target = co_await common::run_blocking(std::move(job));
  if (target) start_opener(*target);
}

class ArchiveFileSystemRpc final : public FileSystemRpc {
 public:
  ArchiveFileSystemRpc(std::string archive_path, ProviderPtr parent)
      : archive_path_(std::move(archive_path)),
        parent_(std::move(parent)),
        cache_(std::make_shared<Cache>()) {}

  Task<std::vector<RemoteFileEntry>> list_dir(std::string path) override {
    // Remembered for request_file_download, which is not a coroutine and so cannot ask for its
    // executor.
    executor_ = co_await net::this_coro::executor;
    // Turning backslashes first lets the trim see them too: "\a\b\" and "/a/b/" both become "a/b".
    const std::string prefix = trim_slashes(backslashes_to_slashes(path));
    Source s = source();
    auto loaded = co_await ensure_loaded(std::move(s));
    if (!loaded) co_return tl::unexpected(loaded.error());
    // A path that matches no member gives an empty listing, not an error.
    co_return list_children(*loaded->entries, prefix);
  }

  Task<Bytes> read_file(std::string path, ProgressCallback progress) override {
    executor_ = co_await net::this_coro::executor;
    const bool is_tar = archive_rpc::is_tar_format_from_name(archive_path_);
    Source s = source();
    auto loaded = co_await ensure_loaded(std::move(s));
    if (!loaded) co_return tl::unexpected(loaded.error());
    // The path goes in untrimmed, because a trailing "/" counts in the lookup.
    auto data = archive_rpc::read_file_from_archive_memory(*loaded->bytes, path, is_tar);
    if (!data) co_return tl::unexpected(data.error());
    // The one report, made with the full size once the member is extracted.
    if (progress) progress(data->size());
    co_return std::move(*data);
  }

  Task<void> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return tl::unexpected(read_only());
  }
  Task<void> delete_entries(std::vector<std::string>) override {
    co_return tl::unexpected(read_only());
  }
  Task<void> rename_entry(std::string, std::string) override {
    co_return tl::unexpected(read_only());
  }
  Task<void> write_file(std::string, Bytes, std::optional<std::uint32_t>,
                        ProgressCallback) override {
    co_return tl::unexpected(read_only());
  }

  void request_file_download(std::string path) override {
    // The job runs on the thread that runs this provider's operations; before the first of
    // them there is none to run it on.
    if (!executor_) return;
    net::co_spawn(*executor_, open_member_job(source(), std::move(path)), net::detached);
  }
  void trigger_file_upload(std::string, std::string, std::string) override {}

  bool is_read_only() const override { return true; }

  std::string get_icon(std::string_view path) const override {
    // The root stands for the archive itself and gets the file icon; any other path gets the
    // folder icon, whatever it names.
    const std::string p = backslashes_to_slashes(path);
    return p.empty() || p == "/" ? "/com/ombrel/gtk/file.svg" : "/com/ombrel/gtk/folder.svg";
  }

 private:
  static common::AppError read_only() { return common::other("Archive filesystem is read-only"); }
  Source source() const { return Source{archive_path_, parent_, cache_}; }

  std::string archive_path_;
  ProviderPtr parent_;
  std::shared_ptr<Cache> cache_;
  // Empty until list_dir or read_file first runs; the refused operations do not set it.
  std::optional<net::any_io_executor> executor_;
};

}  // namespace

fm_core::rpc::ProviderPtr make_archive_provider(std::string archive_path,
                                                fm_core::rpc::ProviderPtr parent) {
  return std::make_shared<ArchiveFileSystemRpc>(std::move(archive_path), std::move(parent));
}

}  // namespace virtualfs
