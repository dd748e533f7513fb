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
// name that was not there before; the one exception is a target that FTP or SFTP must write
// in place (see FileSystemRpc::open_write), which is then left partly written.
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
// only, and so do the readers and writers they hand out. A provider that must block moves that
// work to the blocking pool itself (run_blocking), or to a thread of its own for a transfer
// that lasts as long as a file, and awaits it; a failure of the pool reaches the caller as
// common::pool_failure(). Every task refers to the provider: keep the handle until the task
// finishes. Operations a provider does not offer fail with AppError::Other "Not implemented"
// at their first run, without any I/O.
//
// The providers, each in its folder of virtualfs/: the local disk (local/), an archive
// (archive/, read only), FTP, SFTP and WebDAV (ftp/, sftp/, webdav/), and the test fakes
// MemoryProvider and FailingProvider (provider/testing/). Failure kinds: the local disk gives Io
// with the system's text, but Other for its deletes, renames, copies and archive work; the
// archive gives Other or Io; the remote providers give Remote. Over FTP and SFTP an operation
// on the provider's cached connection that fails is tried once more on a new connection, and
// the second attempt's outcome answers.
//
// Some members are reached from no route yet ("No route calls this yet"): they are part of the
// contract, the providers answer them and tests cover them. Keep them.
class FileSystemRpc {
 public:
  template <class T>
  using Task = net::awaitable<Result<T>>;

  virtual ~FileSystemRpc() = default;

  // The concrete object, for a caller that must reach the concrete type (dynamic_cast). The
  // local, FTP, SFTP and WebDAV providers give themselves, the archive provider none.
  // No route calls this yet.
  virtual const FileSystemRpc* as_any() const { return nullptr; }

  // read_file, except that the local disk reads at once on the calling thread when `direct`
  // is set. Default: read_file with the same path and callback; `direct` is ignored.
  // No route calls this yet.
  virtual Task<Bytes> read_file_opt(std::string path, ProgressCallback progress, bool direct);

  // The named steps of `path`. Default: split_path_segments, which no provider changes.
  // No route calls this yet (the panels split their paths with split_path_segments).
  virtual std::vector<PathSegment> get_path_segments(std::string_view path) const;

  // The entries of one folder. Order: the local disk, FTP, SFTP and WebDAV give folders first,
  // then files, each in the order the system or server delivered them; the archive gives
  // names in byte order, folders and files mixed (folders only implied by deeper members
  // included). A folder that cannot be read fails (local: Io with the system's text); the
  // local disk leaves out an entry whose type it cannot learn and lists one whose status it
  // cannot read with size and time 0. `permissions` comes from the local disk, SFTP and the
  // archive, never from FTP or WebDAV. Read on the blocking pool (the archive scans itself
  // there at its first listing and keeps only the member index; FTP and SFTP use the
  // provider's cached connection). Called for every navigation (RouterState).
  virtual Task<std::vector<RemoteFileEntry>> list_dir(std::string path) = 0;

  // Creates the one folder `name` inside `parent`, which must exist; a `name` beginning with
  // "/" stands alone (the memory fake refuses any "/" in it). An existing entry of that name
  // fails (local: Io "File exists (os error 17)"; WebDAV: 405). `mode`: the local disk sets it
  // after its mkdir, SFTP after its 0755 mkdir, a refusal ignored; FTP and WebDAV ignore it.
  // The create-folder command passes none.
  virtual Task<void> create_directory(std::string parent, std::string name,
                                      std::optional<std::uint32_t> mode) = 0;

  // Removes each path in order, a folder with everything below it. The first failure ends
  // the task: entries before it stay removed, those after it are not touched, and a folder
  // that failed may have lost part of what it held. The local disk never follows a link (it
  // removes the link), drops a trailing "/" run first and refuses the root ("refusing to
  // remove the root folder"); its other failures read "{path}: {system's text}". Over FTP and
  // SFTP the retry on a new connection starts the list again, so after a part-way failure the
  // answer is the failure of the first entry, already gone by then. An empty list succeeds.
  // Called by the delete command (every selected path in one call) and by a move, one source
  // at a time after its copy.
  virtual Task<void> delete_entries(std::vector<std::string> paths) = 0;

  // Gives an entry a new path. Over an existing file the providers differ: the local disk
  // (rename(2): a file replaces a file, a folder only an empty folder), WebDAV (MOVE without
  // an Overwrite header) and FTP (as the server renames; pyftpdlib replaces) replace it; SFTP
  // servers of protocol version 3 (OpenSSH) refuse with "[SFTP(4)] failure" and change
  // nothing. The local disk creates the new path's missing parent folders first (the memory
  // fake does not). Called by the rename command: the new name joined to the old path's
  // folder.
  virtual Task<void> rename_entry(std::string old_path, std::string new_path) = 0;

  // Copies an entry to a new path. The local disk, on the blocking pool: a folder (links
  // followed to decide) is merged into the destination, the first failure ending the copy and
  // what was copied staying; a file overwrites the destination; a copy onto itself or of a
  // folder into itself is refused before anything is written. The memory fake refuses an
  // existing destination instead. Default: "Not implemented" (archive, FTP, SFTP, WebDAV).
  // No route calls this yet.
  virtual Task<void> duplicate_entry(std::string source, std::string destination);

  // The entry's whole mode word, file-type bits included (links followed). SFTP answers 0644
  // when the server gives no permissions. Default: "Not implemented" (all but the local disk,
  // SFTP and the memory fake). No route calls this yet.
  virtual Task<std::uint32_t> get_permissions(std::string path);

  // Sets the permission bits (`mode` & 07777 locally and in the memory fake; SFTP sends the
  // mode to the server as given). Default: "Not implemented" (all but the local disk, SFTP and
  // the memory fake). No route calls this yet.
  virtual Task<void> set_permissions(std::string path, std::uint32_t mode);

  // The whole file. Local disk: on the blocking pool, regular files only (as open_read), no
  // size limit; archive: at most client_archives::kMaxInMemoryBytes; FTP, SFTP, WebDAV: through
  // open_read, failing once more than remote::kWholeReadLimit bytes have arrived.
  // `progress` gets the byte count: once, at the end, from the local disk, the archive and the
  // memory fake; at most every 100 ms from the remote providers. No route calls this yet: the
  // viewer, streams and copies read through open_read, whose default reads through this.
  virtual Task<Bytes> read_file(std::string path, ProgressCallback progress) = 0;

  // Replaces the file's content with `data`, or creates it. Local disk: on the blocking pool,
  // through om_platform::fs_local::LocalFileWriter (a temporary file, fsynced and renamed over
  // the target, or in place with the old bytes kept aside; a failure leaves the old file).
  // FTP and SFTP write a temporary name beside the target and rename it onto the target,
  // keeping its mode; they write the target in place where a rename would change what it is
  // (SFTP: a link, a file with other names or another owner; FTP: other names or owner) or
  // where the server refuses the temporary name or the rename, and a failure part-way through
  // such a write leaves the target partly written. WebDAV PUTs the target itself (what a
  // failed PUT leaves is the server's affair). `mode` is for a new file: the local disk keeps
  // an existing file's mode instead, SFTP sets it on an existing file too, FTP and WebDAV
  // ignore it.
  // `progress`: once with the length after success locally and in the memory fake; at most
  // every 100 ms from the remote providers, FTP counting again from 0 when it retries. Called
  // by the file-save route (PUT /api/panel/{side}/file), with no mode and no callback; the
  // archive refuses it as read-only.
  virtual Task<void> write_file(std::string path, Bytes data, std::optional<std::uint32_t> mode,
                                ProgressCallback progress) = 0;

  // Unpacks a zip or tar archive (plain, gzip, bzip2; chosen by its name) of the local disk
  // into the folder that holds it, on the blocking pool, never writing outside that folder.
  // Existing files are replaced; the first failure ends it and what was unpacked stays.
  // Default: "Not implemented" (all but the local disk). No route calls this yet.
  virtual Task<void> extract_archive(std::string archive_path);

  // Packs a local file or folder into a zip or tar archive chosen by the destination's name,
  // on the blocking pool. The archive is written under a temporary name and renamed only when
  // complete, so a failure leaves no partial archive under that name. Default: "Not
  // implemented" (all but the local disk). No route calls this yet.
  virtual Task<void> compress_to_archive(std::string source, std::string destination);

  // Starts handing the file to the desktop and returns at once; the caller hears nothing of
  // the outcome (the remote providers write one line to standard error). Local disk: opens
  // it with the default application (xdg-open); archive: writes the member into the temporary
  // folder and opens that; FTP, SFTP, WebDAV: download it into the user's download folder (a
  // thread of its own; WebDAV a task on the main thread), then open it. The archive, and a
  // WebDAV provider made without an executor, do nothing before their first task has run.
  // No route calls this yet.
  virtual void request_file_download(std::string path) = 0;

  // Starts storing the local file `local_source` as folder/name and returns at once; the
  // caller hears nothing of the outcome (the remote providers write a failure to standard
  // error). Local disk: a copy on the blocking pool, replacing the target; FTP, SFTP: a
  // thread of its own; WebDAV: a task on the main thread (as for request_file_download);
  // archive: nothing. No route calls this yet: uploads go through open_write.
  virtual void trigger_file_upload(std::string folder, std::string name,
                                   std::string local_source) = 0;

  // True for the local disk only. Its paths are then the machine's own, which the back end
  // uses without asking the provider: it tells files apart by device and inode, copies and
  // moves between two local folders through the kernel, writes an upload straight to its
  // target and lets the HTTP side open a streamed file itself. Default: false.
  virtual bool is_local() const { return false; }
  // True for the archive only. No route calls this yet: a refused change reports its own
  // failure. Default: false.
  virtual bool is_read_only() const { return false; }
  // False in every provider. No route calls this yet. Default: false.
  virtual bool is_root_fs() const { return false; }

  // Identifies a remote connection ("ftp://user@host:port", "sftp://user@host:port",
  // "webdav://user@" + the share's URL): two providers with the same id and the same path name
  // the same file, which a copy or move skips. Default: none (local disk, archive).
  virtual std::optional<std::string> connection_id() const { return std::nullopt; }
  // The name of the provider's root level, shown in the breadcrumb: the host name for the
  // local disk, the connection's name (else its host) for the remote providers. Default: none
  // (the archive, whose level is named after its file and is never a panel's root).
  virtual std::optional<std::string> display_name() const { return std::nullopt; }
  // No provider has one and no route calls this yet. Default: none.
  virtual std::optional<std::string> get_icon_svg() const { return std::nullopt; }
  // A resource path whose last component is the icon's file name; always present. The back end
  // shows the last component of get_icon("/") beside the root level's name.
  virtual std::string get_icon(std::string_view path) const = 0;
  // Command-line words that open an interactive shell on the provider's host in
  // `working_folder`; the terminal runs them instead of a local bash. SFTP only (an ssh
  // command, through its tunnel when it has one). Default: none.
  virtual std::optional<std::vector<std::string>> get_ssh_connection_command(
      std::string_view working_folder) const {
    (void)working_folder;
    return std::nullopt;
  }
  // The provider's time-out for content operations: common::request_timeout() (20 s) for the
  // remote providers. No route calls this yet. Default: none.
  virtual std::optional<std::chrono::seconds> content_wait() const { return std::nullopt; }

  // Chunked transfers, so that memory does not grow with the file. open_read is called by the
  // viewer, the stream route (files not on the local disk), copies and moves, and by the
  // archive provider reading its archive from a parent that is not the local disk;
  // open_write by copies, moves and uploads.
  //
  // open_read fails for a folder: the local disk and SFTP with the system's text ("Is a
  // directory (os error 21)"), the archive with "Is a directory", FTP and WebDAV as their
  // server answers (the back end knows folders from the listing). The local disk also refuses
  // a device, FIFO or socket with "not a regular file", without blocking on it. The local disk
  // opens and reads on the blocking pool, the archive decodes each chunk there; FTP, SFTP and
  // WebDAV read over a connection of their own on a thread of their own, which stops when the
  // reader is dropped (FTP counts a file only once the server has confirmed the transfer).
  // Default: read_file whole, handed out in chunks.
  virtual Task<std::unique_ptr<FileReader>> open_read(std::string path);
  // The new content replaces the target only at commit() (see FileWriter). The local disk
  // writes through LocalFileWriter on the blocking pool; FTP and SFTP hold a connection of
  // their own from open_write to commit and replace the target as write_file does, so where
  // they write it in place a writer that fails or is dropped leaves it partly written; WebDAV
  // feeds a PUT under a temporary name and MOVEs it onto the target at commit. `mode` as for
  // write_file (FTP ignores it); `size_hint`, when known, lets the local disk reserve the room
  // of an in-place write first. The archive refuses at once as read-only. Default: a writer
  // that collects the chunks in memory for one write_file at commit; providers that can do
  // better override both.
  virtual Task<std::unique_ptr<FileWriter>> open_write(std::string path,
                                                       std::optional<std::uint32_t> mode,
                                                       std::optional<std::uint64_t> size_hint);
};

using ProviderPtr = std::shared_ptr<FileSystemRpc>;

}  // namespace rpc
}  // namespace fm_core
