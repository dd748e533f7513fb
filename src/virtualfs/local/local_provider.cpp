/*
 * Serves file operations from the machine's own disk. An asynchronous operation checks that it is
 * on the owner thread, moves its arguments into a job, runs that on the blocking pool and resumes
 * with the result, reporting progress only after success. A direct read is the exception and
 * blocks the calling thread. Streamed transfers go through reader and writer objects that share
 * their file with the running job. Archive requests choose a function by file name and then take
 * the same route through the pool.
 */
#include "virtualfs/local/local_provider.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "archives/client_archives.hpp"
#include "common/calendar.hpp"
#include "common/paths.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/thread_check.hpp"
#include "om-platform/local_disk.hpp"
#include "om-platform/process.hpp"

namespace virtualfs::local_rpc {

namespace fs = om_platform::fs_local;
using common::AppError;
using common::Result;
using common::unexpected;
using fm_core::Bytes;
using fm_core::ProgressCallback;
using fm_core::RemoteFileEntry;
template <class T>
using Task = fm_core::rpc::FileSystemRpc::Task<T>;

namespace {

// Unset and not valid UTF-8 both give nullopt. A variable that is set but empty comes back as an
// empty string, so callers that need text must test for that themselves.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  if (v == nullptr || !common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string backslashes_to_slashes(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The lower-cased text after the last "." of the last component; empty when there is none,
// when the only "." leads the name, or when it is not valid UTF-8.
std::string lowered_extension(std::string_view path) {
  auto ext = common::paths::extension(path);
  if (!ext || !common::is_valid_utf8(*ext)) return {};
  return common::to_lower(*ext);
}

using ArchiveFn = client_archives::Status (*)(const std::string&, const std::string&);

// A failure text of the disk and archive functions as AppError::Other.
Result<void> as_other(tl::expected<void, std::string> status) {
  if (!status) return unexpected(common::other(std::move(status.error())));
  return {};
}

// Both strings go to fn in the order given: archive then target folder when extracting, source
// then archive when compressing. They are taken by value because the job outlives the caller's
// arguments.
Task<void> run_archive_job(ArchiveFn fn, std::string a, std::string b) {
  auto job = [fn, a = std::move(a), b = std::move(b)] { return as_other(fn(a, b)); };
  co_return co_await common::run_blocking(std::move(job));
}

// Folders come first, then everything else, each group in the order it was read. No sorting
// happens here.
std::vector<RemoteFileEntry> to_entries(fs::LocalListing raw) {
  std::vector<RemoteFileEntry> out;
  out.reserve(raw.folders.size() + raw.others.size());
  for (auto* list : {&raw.folders, &raw.others}) {
    // The address of the list tells which group is being copied. The loop therefore has to run
    // over pointers to the two members, not over copies of them.
    const bool is_dir = list == &raw.folders;
    for (auto& e : *list) {
      out.push_back(RemoteFileEntry{std::move(e.name), is_dir, e.size, e.modified, e.mode});
    }
  }
  return out;
}

// Runs inside the pool job of list_dir, so the conversion of a large listing is kept off the panel
// thread as well.
Result<std::vector<RemoteFileEntry>> list_entries(const std::string& path) {
  auto raw = fs::list_local_directory(path);
  if (!raw) return unexpected(std::move(raw.error()));
  return to_entries(std::move(*raw));
}

// Chunks of an open local file, each read on the blocking pool. The descriptor is shared with
// a read still running, so dropping the reader never closes it under the pool.
class LocalFileReader final : public fm_core::rpc::FileReader {
 public:
  explicit LocalFileReader(fs::OpenedFile file)
      : fd_(std::make_shared<common::UniqueFd>(std::move(file.fd))), size_(file.size) {}
  // The size as it was when the file was opened. It is not read again, so a file that grows or
  // shrinks during the transfer may yield a different number of bytes.
  std::optional<std::uint64_t> size() const override { return size_; }
  Task<Bytes> read() override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [fd = fd_] { return fs::read_chunk(fd->get(), kChunk); };
    co_return co_await common::run_blocking(std::move(job));
  }

 private:
  static constexpr std::size_t kChunk = fm_core::rpc::kTransferChunk;
  std::shared_ptr<common::UniqueFd> fd_;
  std::uint64_t size_;
  OM_THREAD_CHECKER();
};

// A streamed local write (fs::LocalFileWriter): every step, and the clean-up of an abandoned
// write, runs on the blocking pool.
class LocalFileWriter final : public fm_core::rpc::FileWriter {
 public:
  explicit LocalFileWriter(std::unique_ptr<fs::LocalFileWriter> w) : w_(std::move(w)) {}
  // Gives this object's reference to the pool. A step still running holds a reference of its own,
  // so the writer is not destroyed under it.
  ~LocalFileWriter() override {
    // Removing the temporary file, or putting old bytes back, touches the disk.
    if (w_) boost::asio::post(common::blocking_pool(), [w = std::move(w_)] { (void)w; });
  }
  // The chunk is moved into the job, which then owns the bytes until they are written. The job
  // also copies the shared pointer, so the writer stays alive even if this object is dropped
  // meanwhile.
  Task<void> write(Bytes chunk) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [w = w_, chunk = std::move(chunk)] { return w->write(chunk); };
    co_return co_await common::run_blocking(std::move(job));
  }
  Task<void> commit() override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [w = w_] { return w->commit(); };
    co_return co_await common::run_blocking(std::move(job));
  }

 private:
  std::shared_ptr<fs::LocalFileWriter> w_;
  OM_THREAD_CHECKER();
};

// The jobs capture their arguments by value and never the provider itself, so a job already on the
// pool does not depend on the provider still existing. A new operation should keep to this.
class LocalFileSystemRpc final : public fm_core::rpc::FileSystemRpc {
 public:
  explicit LocalFileSystemRpc(std::shared_ptr<settings::AppConfig> config)
      : config_(std::move(config)) {
    OM_DETACH_FROM_THREAD();  // made on any thread; the first operation binds the check
  }

  const FileSystemRpc* as_any() const override { return this; }

  // With direct set, the file is read on the calling thread without suspending, so the caller
  // waits for the disk. Otherwise the call is the same as read_file. Either way progress is called
  // once, with the full size, and not at all on failure.
  Task<Bytes> read_file_opt(std::string path, ProgressCallback progress, bool direct) override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (!direct) co_return co_await read_file(std::move(path), std::move(progress));
    auto bytes = fs::read_local_file(path);
    if (bytes && progress) progress(bytes->size());
    co_return bytes;
  }

  // Reading a folder may take long (100,000 entries, a slow mount): it runs on the blocking
  // pool so the panel thread keeps answering meanwhile.
  Task<std::vector<RemoteFileEntry>> list_dir(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [path = std::move(path)] { return list_entries(path); };
    co_return co_await common::run_blocking(std::move(job));
  }

  Task<void> create_directory(std::string parent, std::string name,
                              std::optional<std::uint32_t> mode) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [path = common::paths::join(parent, name), mode]() -> Result<void> {
      // An entry that already exists is an error here, since mkdir fails on it. The process umask
      // trims the 0777.
      if (::mkdir(path.c_str(), 0777) != 0) return unexpected(common::from_errno(errno));
      // Set in a second step because chmod, unlike mkdir, ignores the umask. The mask drops file
      // type bits: octal 040755 becomes 0755. A chmod that fails is ignored, so the new folder
      // stays and the call still succeeds.
      if (mode) (void)::chmod(path.c_str(), static_cast<mode_t>(*mode & 07777));
      return {};
    };
    co_return co_await common::run_blocking(std::move(job));
  }

  // Works through the list in order and stops at the first failure. Entries before it stay
  // deleted, those after it are not touched, and an empty list succeeds.
  Task<void> delete_entries(std::vector<std::string> paths) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [paths = std::move(paths)]() -> Result<void> {
      for (const auto& p : paths) {
        if (auto r = fs::remove_local_entry(p); !r) return as_other(std::move(r));
      }
      return {};
    };
    co_return co_await common::run_blocking(std::move(job));
  }

  Task<void> rename_entry(std::string old_path, std::string new_path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [from = std::move(old_path), to = std::move(new_path)] {
      return as_other(fs::rename_local_entry(from, to));
    };
    co_return co_await common::run_blocking(std::move(job));
  }

  Task<void> duplicate_entry(std::string source, std::string destination) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [from = std::move(source), to = std::move(destination)] {
      return as_other(fs::duplicate_local_entry(from, to));
    };
    co_return co_await common::run_blocking(std::move(job));
  }

  // Follows symbolic links and returns the whole st_mode, type bits included, for example octal
  // 0100644 for a plain file with mode 0644.
  Task<std::uint32_t> get_permissions(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [path = std::move(path)]() -> Result<std::uint32_t> {
      struct stat st;
      // errno belongs to the thread that made the call, so it has to be turned into an error
      // inside the job, before anything is handed back.
      if (::stat(path.c_str(), &st) != 0) return unexpected(common::from_errno(errno));
      return static_cast<std::uint32_t>(st.st_mode);
    };
    co_return co_await common::run_blocking(std::move(job));
  }

  Task<void> set_permissions(std::string path, std::uint32_t mode) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [path = std::move(path), mode]() -> Result<void> {
      // The mask lets a value from get_permissions be passed straight back: octal 0100644 becomes
      // 0644. Like stat, chmod acts on the target of a symbolic link.
      if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
        return unexpected(common::from_errno(errno));
      }
      return {};
    };
    co_return co_await common::run_blocking(std::move(job));
  }

  Task<Bytes> read_file(std::string path, ProgressCallback progress) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [path = std::move(path)] { return fs::read_local_file(path); };
    auto bytes = co_await common::run_blocking(std::move(job));
    // Called after the await and not inside the job, so the callback does not run as part of the
    // pool's work. There are no steps in between: one call carries the whole size.
    if (bytes && progress) progress(bytes->size());
    co_return bytes;
  }

  Task<void> write_file(std::string path, Bytes data, std::optional<std::uint32_t> mode,
                        ProgressCallback progress) override {
    OM_ASSERT_ON_OWNER_THREAD();
    // Taken now because data is moved into the job below and its size can no longer be relied on
    // afterwards.
    const std::uint64_t length = data.size();
    // However short, a write ends in an fsync: the pool waits on the disk, not the panel thread.
    auto job = [path = std::move(path), data = std::move(data), mode] {
      return fs::write_local_file(path, data, mode);
    };
    Result<void> written = co_await common::run_blocking(std::move(job));
    if (written && progress) progress(length);
    co_return written;
  }

  // Opening happens on the pool too, so an error in opening is returned here and no reader is
  // created.
  Task<std::unique_ptr<fm_core::rpc::FileReader>> open_read(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [path = std::move(path)] { return fs::open_regular_file(path); };
    auto opened = co_await common::run_blocking(std::move(job));
    if (!opened) co_return unexpected(std::move(opened.error()));
    // Typed as the interface so that co_return can move it into the task's result, which holds a
    // pointer to FileReader.
    std::unique_ptr<fm_core::rpc::FileReader> reader =
        std::make_unique<LocalFileReader>(std::move(*opened));
    co_return reader;
  }

  // As with open_read, a failure to open is returned before a writer exists. The mode and the size
  // hint are passed on unchanged.
  Task<std::unique_ptr<fm_core::rpc::FileWriter>> open_write(
      std::string path, std::optional<std::uint32_t> mode,
      std::optional<std::uint64_t> size_hint) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [path = std::move(path), mode, size_hint] {
      return fs::LocalFileWriter::open(path, mode, size_hint);
    };
    auto opened = co_await common::run_blocking(std::move(job));
    if (!opened) co_return unexpected(std::move(opened.error()));
    std::unique_ptr<fm_core::rpc::FileWriter> writer =
        std::make_unique<LocalFileWriter>(std::move(*opened));
    co_return writer;
  }

  // Shares the free function below, so archives are handled alike whether the call comes through
  // the provider or directly.
  Task<void> extract_archive(std::string archive_path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_return co_await local_rpc::extract_local_archive(std::move(archive_path));
  }

  Task<void> compress_to_archive(std::string source, std::string destination) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_return co_await local_rpc::compress_local_to_archive(std::move(source),
                                                            std::move(destination));
  }

  // Opens the file with the desktop's default program, as it is already on this machine. The
  // outcome of the launch is not reported.
  void request_file_download(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    (void)om_platform::process::spawn_detached({"xdg-open", std::move(path)});
  }

  // The copy runs on the blocking pool directly: its outcome is dropped, so nothing of it
  // needs to come back to the main thread.
  void trigger_file_upload(std::string folder, std::string name,
                           std::string local_source) override {
    // Returns as soon as the job is queued. The caller learns neither when the copy ends nor
    // whether it worked.
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [target = common::paths::join(folder, name), source = std::move(local_source)] {
      (void)fs::copy_local_file_replacing(source, target);
    };
    boost::asio::post(common::blocking_pool(), std::move(job));
  }

  bool is_local() const override { return true; }
  std::optional<std::string> display_name() const override { return hostname(); }

  // Compares whole strings after turning backslashes into slashes. With HOME=/home/u the path
  // "/home/u" gets at-home.svg, while "/home/u/" with its trailing slash gets folder.svg.
  std::string get_icon(std::string_view path) const override {
    const std::string normal = backslashes_to_slashes(path);
    // USERPROFILE is consulted only when HOME is unset or not valid UTF-8.
    std::optional<std::string> home = env_text("HOME");
    if (!home) home = env_text("USERPROFILE");
    const std::string normal_home = backslashes_to_slashes(home.value_or(""));
    const char* icon = "folder.svg";
    // Tested before the root, so a home directory of "/" shows at-home.svg and not home.svg.
    if (path == "~" || normal == normal_home) {
      icon = "at-home.svg";
    } else if (path.empty() || normal == "/") {
      icon = "home.svg";
    }
    std::string out(local_rpc::kIconPrefix);
    out += icon;
    return out;
  }

 private:
  std::shared_ptr<settings::AppConfig> config_;
  OM_THREAD_CHECKER();
};

}  // namespace

fm_core::rpc::ProviderPtr make_local_provider(std::shared_ptr<settings::AppConfig> config) {
  return std::make_shared<LocalFileSystemRpc>(std::move(config));
}

// Worked out on the first call and kept for the life of the process, so the reference stays valid
// and a later change of the host name is not seen. Initialising a local static is thread-safe.
const std::string& hostname() {
  static const std::string name = local_rpc::compute_hostname("/etc/hostname");
  return name;
}

// Tries the file, then HOSTNAME, then a fixed word, so the result is never empty. A file that is
// unreadable, not valid UTF-8 or holds nothing but white space falls through to the next source.
std::string compute_hostname(const std::string& hostname_file) {
  if (auto text = fs::read_local_file(hostname_file); text && common::is_valid_utf8(*text)) {
    const std::string_view trimmed = common::trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto env = env_text("HOSTNAME"); env && !env->empty()) return *env;
  return "Computer";
}

// Reads the text as local time and returns seconds. Anything malformed gives 0, which callers
// cannot tell from a date that really works out as 0.
std::int64_t parse_date_str(std::string_view text) {
  // Exactly "YYYY-MM-DD HH:MM:SS".
  if (text.size() != 19) return 0;
  // Reads n decimal digits starting at a fixed position: "2024" builds up as 2, 20, 202, 2024. The
  // length check above keeps each index in range, the highest being 18. Signs and spaces are
  // rejected.
  auto digits = [&text](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  // Left unset on purpose of the parse: digits zeroes each one before filling it, and they are
  // read only once all six calls have succeeded.
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
      !digits(8, 2, d) || text[10] != ' ' || !digits(11, 2, h) || text[13] != ':' ||
      !digits(14, 2, mi) || text[16] != ':' || !digits(17, 2, s)) {
    return 0;
  }
  // Only the form has been checked so far. A month of 13 gets through to local_seconds, and when
  // that has no answer the result is 0.
  const common::CivilTime t{y, mo, d, h, mi, s};
  return common::local_seconds(t).value_or(0);
}

// Unpacks into the folder that holds the archive: "/d/a.zip" goes to "/d". A path without a parent
// is refused before the format is looked at.
Task<void> extract_local_archive(std::string archive) {
  auto destination = common::paths::parent(archive);
  if (!destination) co_return unexpected(common::io("No parent directory found"));
  const std::string ext = lowered_extension(archive);
  ArchiveFn fn = nullptr;
  // The extension is already in lower case, so "A.ZIP" matches as well. The tar test takes the
  // whole path, because ext holds just the last part, "gz" for "a.tar.gz".
  if (ext == "zip") {
    fn = &client_archives::extract_zip;
  } else if (client_archives::is_tar_format(archive)) {
    fn = &client_archives::extract_tar;
  } else {
    co_return unexpected(common::other("Unsupported archive format: " + ext));
  }
  // The destination was computed as a separate value earlier, so moving the archive path here is
  // fine.
  co_return co_await run_archive_job(fn, std::move(archive), std::move(*destination));
}

// The name of the destination alone picks the format; the source is not examined. An unsupported
// ending is reported before any work reaches the pool.
Task<void> compress_local_to_archive(std::string source, std::string destination) {
  const std::string ext = lowered_extension(destination);
  ArchiveFn fn = nullptr;
  if (ext == "zip") {
    fn = &client_archives::compress_zip;
  } else if (client_archives::is_tar_format(destination)) {
    fn = &client_archives::compress_tar;
  } else {
    co_return unexpected(common::other("Unsupported destination archive format: " + ext));
  }
  co_return co_await run_archive_job(fn, std::move(source), std::move(destination));
}

// Bytes that are not valid UTF-8 are replaced before the path is passed on, so a file with such a
// name is looked up under the altered one. The outcome of the launch is dropped.
void open_downloaded_file(std::string_view path) {
  (void)om_platform::process::spawn_detached({"xdg-open", common::lossy_utf8(path)});
}

}  // namespace virtualfs::local_rpc
