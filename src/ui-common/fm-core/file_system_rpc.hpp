#pragma once
// The contract of every source a panel can show: the local disk, the inside of an archive,
// an FTP, SFTP or WebDAV connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace fm_core {

namespace net = boost::asio;
using common::AppError;
using common::Result;

// File contents: raw bytes, not text.
using Bytes = std::string;

// Called with a running byte count; an empty function means the caller wants no reports.
using ProgressCallback = std::function<void(std::uint64_t)>;

// One entry of a folder listing; in memory only, never written as is.
struct RemoteFileEntry {
  std::string name;  // within its folder, no path
  bool is_dir = false;
  std::uint64_t size = 0;    // 0 for folders
  std::int64_t modified = 0;  // Unix seconds; 0 = unknown
  std::optional<std::uint32_t> permissions;  // the whole mode word when the provider knows it

  friend bool operator==(const RemoteFileEntry&, const RemoteFileEntry&) = default;
};

// One named step of a path; `path` runs from the root up to and including this step and
// always begins with "/".
struct PathSegment {
  std::string name;
  std::string path;

  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// Splits at every "/" and "\", drops empty pieces; "." and ".." are ordinary names.
std::vector<PathSegment> split_path_segments(std::string_view path);

namespace rpc {

// The largest chunk a FileReader hands out, and the size writers are fed in; big enough for
// throughput, small enough that a transfer's memory stays bounded.
inline constexpr std::size_t kTransferChunk = 1024 * 1024;

// A file opened for reading from its start, handed out in chunks. Made by
// FileSystemRpc::open_read and used on the main thread like the provider that made it (keep
// the provider until the reader is gone). Dropping it before the end abandons the read: the
// provider stops what it started and lets go of what it holds.
class FileReader {
 public:
  template <class T>
  using Task = net::awaitable<Result<T>>;

  virtual ~FileReader() = default;
  // The size the provider knew before any byte was read (the local file's fstat, the
  // archive's index, FTP SIZE, SFTP stat, WebDAV Content-Length); none when it cannot tell.
  // What arrives may still differ (a file that grows, a device that reports 0): a caller that
  // bounds memory counts what arrives as well.
  virtual std::optional<std::uint64_t> size() const = 0;
  // The next bytes, at most kTransferChunk of them; empty once the end has been reached.
  // After a failure the reader is spent.
  virtual Task<Bytes> read() = 0;
};

// A new content for one file, written in chunks; it takes the file's place only at commit().
// Made by FileSystemRpc::open_write, used on the main thread. Destroyed without a successful
// commit, it leaves the old file (if there was one) as it was and nothing under the target's
// name that was not there before.
class FileWriter {
 public:
  template <class T>
  using Task = net::awaitable<Result<T>>;

  virtual ~FileWriter() = default;
  virtual Task<void> write(Bytes chunk) = 0;
  // Puts the written content in place of the file. After a failure the old file is intact.
  virtual Task<void> commit() = 0;
};

// A source a panel can show. Providers, their handles and their tasks live on the main thread
// only. A provider that must block moves that work to the blocking pool itself (run_blocking)
// and awaits it. Every task refers to the provider: keep the handle until the task finishes.
// Operations a provider does not offer fail with AppError::Other "Not implemented" at their
// first run, without any I/O.
class FileSystemRpc {
 public:
  template <class T>
  using Task = net::awaitable<Result<T>>;

  virtual ~FileSystemRpc() = default;

  // 1. The concrete object, for a caller that must reach the concrete type (dynamic_cast).
  virtual const FileSystemRpc* as_any() const { return nullptr; }
  // 2. Default: read_file with the same path and callback; `direct` is ignored.
  virtual Task<Bytes> read_file_opt(std::string path, ProgressCallback progress, bool direct);
  // 3. Default: split_path_segments.
  virtual std::vector<PathSegment> get_path_segments(std::string_view path) const;
  // 4.
  virtual Task<std::vector<RemoteFileEntry>> list_dir(std::string path) = 0;
  // 5.
  virtual Task<void> create_directory(std::string parent, std::string name,
                                      std::optional<std::uint32_t> mode) = 0;
  // 6.
  virtual Task<void> delete_entries(std::vector<std::string> paths) = 0;
  // 7.
  virtual Task<void> rename_entry(std::string old_path, std::string new_path) = 0;
  // 8.
  virtual Task<void> duplicate_entry(std::string source, std::string destination);
  // 9.
  virtual Task<std::uint32_t> get_permissions(std::string path);
  // 10.
  virtual Task<void> set_permissions(std::string path, std::uint32_t mode);
  // 11.
  virtual Task<Bytes> read_file(std::string path, ProgressCallback progress) = 0;
  // 12.
  virtual Task<void> write_file(std::string path, Bytes data, std::optional<std::uint32_t> mode,
                                ProgressCallback progress) = 0;
  // 13.
  virtual Task<void> extract_archive(std::string archive_path);
  // 14.
  virtual Task<void> compress_to_archive(std::string source, std::string destination);
  // 15. Starts a background job and returns at once.
  virtual void request_file_download(std::string path) = 0;
  // 16. Starts a task on the main thread that stores `local_source` as folder/name; returns
  // at once.
  virtual void trigger_file_upload(std::string folder, std::string name,
                                   std::string local_source) = 0;
  // 17-19.
  virtual bool is_local() const { return false; }
  virtual bool is_read_only() const { return false; }
  virtual bool is_root_fs() const { return false; }
  // 20. Identifies a remote connection.
  virtual std::optional<std::string> connection_id() const { return std::nullopt; }
  // 21. The name shown for the provider's root.
  virtual std::optional<std::string> display_name() const { return std::nullopt; }
  // 22.
  virtual std::optional<std::string> get_icon_svg() const { return std::nullopt; }
  // 23. A resource path whose last component is the icon's file name; always present.
  virtual std::string get_icon(std::string_view path) const = 0;
  // 24. Command-line words that open an interactive shell on the provider's host.
  virtual std::optional<std::vector<std::string>> get_ssh_connection_command(
      std::string_view working_folder) const {
    (void)working_folder;
    return std::nullopt;
  }
  // 25.
  virtual std::optional<std::chrono::seconds> content_wait() const { return std::nullopt; }

  // Chunked transfers, so that memory does not grow with the file. open_read fails for what
  // cannot be read as a file: a folder with the system's text, anything that is not a regular
  // file (device, FIFO, socket) with "not a regular file", without blocking on it.
  // `size_hint`, when known, lets a writer check that the content fits before it starts.
  // Defaults: read_file whole, and a writer that collects the chunks for one write_file at
  // commit; providers that can do better override both.
  virtual Task<std::unique_ptr<FileReader>> open_read(std::string path);
  virtual Task<std::unique_ptr<FileWriter>> open_write(std::string path,
                                                       std::optional<std::uint32_t> mode,
                                                       std::optional<std::uint64_t> size_hint);
};

using ProviderPtr = std::shared_ptr<FileSystemRpc>;

}  // namespace rpc
}  // namespace fm_core
