#include "virtualfs/archive/archive_provider.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/run_blocking.hpp"
#include "common/thread_check.hpp"
#include "common/unique_fd.hpp"
#include "om-platform/local_disk.hpp"
#include "om-platform/process.hpp"
#include "virtualfs/archive/archive_rpc.hpp"

namespace virtualfs::archive_rpc {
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

using archive_rpc::IndexPtr;
using archive_rpc::MemberData;
using common::UniqueFd;

// Filled by the first successful load and never emptied.
struct Cache {
  IndexPtr index;
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // The last holder lets go of the index on the pool: closing a spool file frees its blocks
  // on the disk, and the heap keeps a big index's pages unless asked to give them back.
  ~Cache() {
    if (index.use_count() == 1) {
      net::post(common::blocking_pool(), [index = std::move(index)]() mutable {
        index.reset();
        common::give_back_memory();
      });
    }
  }
};

// What one operation holds for its whole run, so that it can finish after the panel has
// dropped the provider.
struct Source {
  std::string archive_path;
  ProviderPtr parent;
  std::shared_ptr<Cache> cache;
};

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& decode_hook() {
  static std::function<void()> hook;
  return hook;
}

void run_decode_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = decode_hook();
  }
  if (hook) hook();
}

// An archive file read in place; owns its descriptor.
class FileAccess final : public client_archives::RandomAccess {
 public:
  FileAccess(UniqueFd fd, std::uint64_t size)
      : fd_(std::move(fd)), inner_(client_archives::fd_access(fd_.get(), size)) {}
  std::uint64_t size() const override { return inner_->size(); }
  Result<void> read_at(std::uint64_t offset, char* buf, std::size_t n) const override {
    return inner_->read_at(offset, buf, n);
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<client_archives::RandomAccess> inner_;  // reads fd_
};

using AccessPtr = std::shared_ptr<const client_archives::RandomAccess>;

// Only a regular file is read as an archive. O_NONBLOCK keeps a FIFO from blocking the open;
// a device or FIFO would never end or never start.
Result<AccessPtr> open_local_archive(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    // A socket cannot be opened at all; it is still "not a regular file".
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return tl::unexpected(common::other("not a regular file"));
    }
    return tl::unexpected(common::from_errno(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(common::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return tl::unexpected(common::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(common::other("not a regular file"));
  return AccessPtr(std::make_shared<FileAccess>(std::move(fd), static_cast<std::uint64_t>(st.st_size)));
}

Result<void> write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return tl::unexpected(common::from_errno(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// An archive whose parent is not the local disk (a remote connection, another archive) is
// copied in bounded chunks into a spool file, then read in place like a local one.
net::awaitable<Result<AccessPtr>> spool_archive(Source s) {
  std::string path = s.archive_path;
  auto reader = co_await s.parent->open_read(std::move(path));
  if (!reader) co_return tl::unexpected(reader.error());
  Result<UniqueFd> made = co_await common::run_blocking(om_platform::fs_local::make_unnamed_file);
  if (!made) co_return tl::unexpected(made.error());
  UniqueFd fd = std::move(*made);
  std::uint64_t size = 0;
  for (;;) {
    Result<Bytes> chunk = co_await (*reader)->read();
    if (!chunk) co_return tl::unexpected(chunk.error());
    if (chunk->empty()) break;
    size += chunk->size();
    auto job = [fd = fd.get(), data = std::move(*chunk)] {
      return write_all(fd, data.data(), data.size());
    };
    Result<void> written = co_await common::run_blocking(std::move(job));
    if (!written) co_return tl::unexpected(written.error());
  }
  co_return AccessPtr(std::make_shared<FileAccess>(std::move(fd), size));
}

net::awaitable<Result<IndexPtr>> ensure_loaded(Source s) {
  if (s.cache->index) co_return s.cache->index;
  const bool is_tar = archive_rpc::is_tar_format_from_name(s.archive_path);
  std::optional<AccessPtr> spooled;
  if (!s.parent->is_local()) {
    Source for_spool = s;
    auto got = co_await spool_archive(std::move(for_spool));
    if (!got) co_return tl::unexpected(got.error());
    spooled = std::move(*got);
  }
  // Opening, the regular-file check and the scan all touch the disk: none of it runs here.
  auto job = [path = s.archive_path, spooled = std::move(spooled), is_tar]() -> Result<IndexPtr> {
    AccessPtr access;
    if (spooled) {
      access = *spooled;
    } else {
      auto opened = open_local_archive(path);
      if (!opened) return tl::unexpected(opened.error());
      access = std::move(*opened);
    }
    auto index = archive_rpc::open_index(std::move(access), is_tar);
    common::give_back_memory();  // the scan's buffers; only the index stays
    return index;
  };
  Result<IndexPtr> index = co_await common::run_blocking(std::move(job));
  if (!index) co_return tl::unexpected(index.error());
  s.cache->index = *index;
  co_return *index;
}

// A member handed out in chunks, each decoded on the pool.
class MemberReader final : public fm_core::rpc::FileReader {
 public:
  explicit MemberReader(MemberData data)
      : size_(data.size), data_(std::make_shared<MemberData>(std::move(data))) {}

  std::optional<std::uint64_t> size() const override { return size_; }

  Task<Bytes> read() override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (failure_) co_return tl::unexpected(*failure_);
    if (ended_) co_return Bytes{};
    auto job = [data = data_]() -> Result<Bytes> {
      run_decode_hook();
      Bytes out(fm_core::rpc::kTransferChunk, '\0');
      std::size_t have = 0;
      while (have < out.size()) {
        auto got = data->data->read(out.data() + have, out.size() - have);
        if (!got) return tl::unexpected(got.error());
        if (*got == 0) break;
        have += *got;
      }
      out.resize(have);
      return out;
    };
    Result<Bytes> got = co_await common::run_blocking(std::move(job));
    if (!got) failure_ = got.error();
    if (failure_) co_return tl::unexpected(*failure_);
    if (got->empty()) ended_ = true;
    co_return std::move(*got);
  }

 private:
  std::uint64_t size_;
  std::shared_ptr<MemberData> data_;  // used by one pool job at a time
  std::optional<common::AppError> failure_;
  bool ended_ = false;
  OM_THREAD_CHECKER();
};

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

std::vector<RemoteFileEntry> list_children(const std::vector<ArchiveEntry>& members,
                                           const std::string& prefix) {
  std::set<std::string> folders;
  std::map<std::string, std::uint64_t> files;
  std::unordered_map<std::string, const ArchiveEntry*> first_by_path;
  for (const ArchiveEntry& m : members) {
    std::string rel = trim_slashes(m.path);
    if (rel.empty()) continue;
    std::string_view rest = rel;
    if (!prefix.empty()) {
      if (rest.size() <= prefix.size() || rest.compare(0, prefix.size(), prefix) != 0 ||
          rest[prefix.size()] != '/') {
        continue;
      }
      rest.remove_prefix(prefix.size() + 1);
    }
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      // Only a direct child can be the own member of a listed name.
      first_by_path.try_emplace(std::string(rest), &m);
      if (m.is_dir) {
        folders.emplace(rest);
      } else {
        files[std::string(rest)] = m.size;
      }
    } else {
      folders.emplace(rest.substr(0, slash));  // implied by a deeper member
    }
  }
  for (const auto& f : folders) files.erase(f);

  auto own_member = [&](const std::string& name) -> const ArchiveEntry* {
    auto it = first_by_path.find(name);
    return it == first_by_path.end() ? nullptr : it->second;
  };
  std::vector<RemoteFileEntry> out;
  out.reserve(folders.size() + files.size());
  for (const auto& name : folders) {
    RemoteFileEntry e{name, true, 0, 0, 0755};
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
Result<std::string> write_temp_copy(const std::string& name, client_archives::ByteSource& data) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return tl::unexpected(common::from_error_code(ec));
  const std::string target = (dir / name).string();
  std::string tmp = (dir / (".ombrel-open-XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return tl::unexpected(common::from_errno(errno));
  std::vector<char> buf(65536);
  for (;;) {
    auto got = data.read(buf.data(), buf.size());
    Result<void> written;
    if (!got) {
      written = tl::unexpected(got.error());
    } else if (*got == 0) {
      break;
    } else {
      written = write_all(fd, buf.data(), *got);
    }
    if (!written) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return tl::unexpected(written.error());
    }
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(common::from_errno(err));
  }
  return target;
}

// The desktop's opener, started like every helper program: no descriptor of ours, default
// signal dispositions (the server ignores SIGPIPE), reaped when it ends.
void start_opener(const std::string& target) {
  (void)om_platform::process::spawn_detached({"xdg-open", target});
}

net::awaitable<void> open_member_job(Source s, std::string path) {
  auto loaded = co_await ensure_loaded(std::move(s));
  if (!loaded) co_return;
  auto segments = fm_core::split_path_segments(path);
  if (segments.empty()) co_return;
  std::string name = segments.back().name;
  if (name == "." || name == "..") co_return;  // would name the temporary folder or above it
  auto job = [index = std::move(*loaded), path = std::move(path),
              name = std::move(name)]() -> Result<std::string> {
    run_decode_hook();
    auto member = archive_rpc::open_member(index, path);
    if (!member) return tl::unexpected(member.error());
    return write_temp_copy(name, *member->data);
  };
  Result<std::string> target = co_await common::run_blocking(std::move(job));
  if (target) start_opener(*target);
}

class ArchiveFileSystemRpc final : public FileSystemRpc {
 public:
  ArchiveFileSystemRpc(std::string archive_path, ProviderPtr parent)
      : archive_path_(std::move(archive_path)),
        parent_(std::move(parent)),
        cache_(std::make_shared<Cache>()) {
    OM_DETACH_FROM_THREAD();  // made on any thread; the first operation binds the check
  }

  Task<std::vector<RemoteFileEntry>> list_dir(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    executor_ = co_await net::this_coro::executor;
    const std::string prefix = trim_slashes(backslashes_to_slashes(path));
    Source s = source();
    auto loaded = co_await ensure_loaded(std::move(s));
    if (!loaded) co_return tl::unexpected(loaded.error());
    co_return list_children(archive_rpc::index_entries(**loaded), prefix);
  }

  Task<Bytes> read_file(std::string path, ProgressCallback progress) override {
    OM_ASSERT_ON_OWNER_THREAD();
    executor_ = co_await net::this_coro::executor;
    Source s = source();
    auto loaded = co_await ensure_loaded(std::move(s));
    if (!loaded) co_return tl::unexpected(loaded.error());
    auto job = [index = std::move(*loaded), path = std::move(path)]() -> Result<Bytes> {
      run_decode_hook();
      return archive_rpc::read_member(index, path);
    };
    Result<Bytes> data = co_await common::run_blocking(std::move(job));
    if (!data) co_return tl::unexpected(data.error());
    if (progress) progress(data->size());
    co_return std::move(*data);
  }

  // The member is decoded a chunk at a time on the pool; its size is the index's.
  Task<std::unique_ptr<fm_core::rpc::FileReader>> open_read(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    executor_ = co_await net::this_coro::executor;
    Source s = source();
    auto loaded = co_await ensure_loaded(std::move(s));
    if (!loaded) co_return tl::unexpected(loaded.error());
    auto job = [index = std::move(*loaded), path = std::move(path)] {
      return archive_rpc::open_member(index, path);
    };
    Result<MemberData> member = co_await common::run_blocking(std::move(job));
    if (!member) co_return tl::unexpected(member.error());
    std::unique_ptr<fm_core::rpc::FileReader> reader =
        std::make_unique<MemberReader>(std::move(*member));
    co_return reader;
  }

  Task<void> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_return tl::unexpected(read_only());
  }
  Task<void> delete_entries(std::vector<std::string>) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_return tl::unexpected(read_only());
  }
  Task<void> rename_entry(std::string, std::string) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_return tl::unexpected(read_only());
  }
  Task<void> write_file(std::string, Bytes, std::optional<std::uint32_t>,
                        ProgressCallback) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_return tl::unexpected(read_only());
  }
  // At once: the contract's default writer would collect a whole copy or upload in memory
  // before its commit failed.
  Task<std::unique_ptr<fm_core::rpc::FileWriter>> open_write(
      std::string, std::optional<std::uint32_t>, std::optional<std::uint64_t>) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_return tl::unexpected(read_only());
  }

  void request_file_download(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    // The job runs on the thread that runs this provider's operations; before the first of
    // them there is none to run it on.
    if (!executor_) return;
    net::co_spawn(*executor_, open_member_job(source(), std::move(path)),
                  common::log_failure("archive download"));
  }
  void trigger_file_upload(std::string, std::string, std::string) override {}

  bool is_read_only() const override { return true; }

  std::string get_icon(std::string_view path) const override {
    const std::string p = backslashes_to_slashes(path);
    return p.empty() || p == "/" ? "/com/ombrel/gtk/file.svg" : "/com/ombrel/gtk/folder.svg";
  }

 private:
  static common::AppError read_only() { return common::other("Archive filesystem is read-only"); }
  Source source() const { return Source{archive_path_, parent_, cache_}; }

  std::string archive_path_;
  ProviderPtr parent_;
  std::shared_ptr<Cache> cache_;
  std::optional<net::any_io_executor> executor_;
  OM_THREAD_CHECKER();
};

}  // namespace

void set_member_decode_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  decode_hook() = std::move(hook);
}

fm_core::rpc::ProviderPtr make_archive_provider(std::string archive_path,
                                                fm_core::rpc::ProviderPtr parent) {
  return std::make_shared<ArchiveFileSystemRpc>(std::move(archive_path), std::move(parent));
}

}  // namespace virtualfs::archive_rpc
