#pragma once
// The blocking SFTP layer under the SFTP provider and its download and upload jobs: opening an
// SSH-2 connection with an SFTP channel, the operations of an open connection, the cached
// connection of a provider with one reconnect-and-retry, and streamed transfers.
//
// Every function here blocks on the network: call it on the blocking pool (or a thread of its
// own), never on the main thread. Failures are AppError::Remote carrying the texts the provider
// shows as they are ("SFTP ReadDir: [SFTP(2)] no such file").

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "virtualfs/remote/remote_frame.hpp"

namespace virtualfs::fs_sftp {

// Where to connect and how to log in.
struct SftpLogin {
  // The address to connect to: the server itself, or 127.0.0.1 and a tunnel's port.
  std::string host;
  std::uint16_t port = 22;
  // The server's own name and port, under which its host key is looked up in known_hosts.
  std::string key_host;
  std::uint16_t key_port = 22;
  std::string user;
  // A key path wins over a password; neither fails after the handshake.
  std::optional<std::string> password;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;
};

// One listed entry of SftpSession::list_dir.
struct SftpDirRow {
  std::string name;      // last path component, invalid UTF-8 replaced
  std::optional<std::int64_t> modified;  // Unix seconds, as the server sent them
  std::uint64_t size = 0;
  std::optional<std::uint32_t> permissions;  // st_mode bits with the file type, as sent
};

// Folders (file-type bits 0x4000) apart from everything else, each in the server's order.
struct SftpListing {
  std::vector<SftpDirRow> folders;
  std::vector<SftpDirRow> files;
};

// The attributes used from the server.
struct SftpAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::int64_t> modified;
  std::optional<std::uint32_t> uid;  // with gid, when the server sends owners
  std::optional<std::uint32_t> gid;
};

class SftpFile;

// One open SFTP connection: the SSH session (owning its TCP connection) and the SFTP channel.
// Not thread-safe: one thread at a time. Destroying it closes channel, session and socket.
class SftpSession {
 public:
  struct Handles;
  explicit SftpSession(std::unique_ptr<Handles> h);
  SftpSession(SftpSession&&) noexcept;
  SftpSession& operator=(SftpSession&&) noexcept;
  ~SftpSession();

  // An empty path lists ".". Rows never hold "." or "..".
  [[nodiscard]] common::Result<SftpListing> list_dir(std::string_view path);
  // mkdir with mode 0755; the SSH error text with no prefix on failure.
  [[nodiscard]] common::Result<void> create_dir(std::string_view path);
  // Overwriting, atomic, native rename; the SSH error text on failure.
  [[nodiscard]] common::Result<void> rename(std::string_view old_path, std::string_view new_path);
  // stat of ".": whether the connection still answers.
  [[nodiscard]] bool probe();
  // Attributes with links followed (lstat when `follow_links` is false).
  [[nodiscard]] common::Result<SftpAttrs> stat(std::string_view path, bool follow_links = true);
  // A setstat that carries only the permission bits.
  [[nodiscard]] common::Result<void> set_permissions(std::string_view path, std::uint32_t mode);
  // A setstat that carries only the owner and group.
  [[nodiscard]] common::Result<void> set_owner(std::string_view path, std::uint32_t uid,
                                               std::uint32_t gid);
  // The number of names of a file as its folder's listing shows it (the link count of the
  // "ls -l" line the server sends with each name); none when the server sends no such line.
  [[nodiscard]] std::optional<unsigned> link_count(std::string_view path);
  // True when the server says the path does not exist (not merely that it cannot be read).
  [[nodiscard]] bool missing(std::string_view path);
  // "user@host:port" of the account logged in, the host and port being the server's own
  // (those its host key is looked up under).
  const std::string& account() const;
  [[nodiscard]] common::Result<void> unlink(std::string_view path);
  [[nodiscard]] common::Result<void> rmdir(std::string_view path);
  // Names in the server's order, "." and ".." skipped; true for folders (file-type bits).
  [[nodiscard]] common::Result<std::vector<std::pair<std::string, bool>>> read_names(
      std::string_view path);
  // Opens for writing, created (0644) when missing, truncated.
  [[nodiscard]] common::Result<SftpFile> create_file(std::string_view path);
  // Creates a file that must not exist yet, with `mode` (the server's umask may narrow it).
  [[nodiscard]] common::Result<SftpFile> create_new_file(std::string_view path,
                                                         std::uint32_t mode);
  [[nodiscard]] common::Result<SftpFile> open_for_read(std::string_view path);

  // The TCP connection's descriptor, owned by the session.
  int socket_fd() const;

 private:
  std::unique_ptr<Handles> h_;
};

// An open remote file of an SftpSession; it must not outlive its session.
class SftpFile {
 public:
  struct Handle;
  explicit SftpFile(std::unique_ptr<Handle> h);
  SftpFile(SftpFile&&) noexcept;
  SftpFile& operator=(SftpFile&&) noexcept;
  ~SftpFile();

  // Writes all of `data`; the I/O error's text on failure.
  [[nodiscard]] common::Result<void> write_all(std::string_view data);
  // Hands `data` to the server and answers once no more than kWritesInFlight bytes wait for
  // the server's acknowledgement, so a stream of writes never empties the pipe between
  // pieces. The bytes are kept until acknowledged; close() (or write_all) waits for the rest.
  [[nodiscard]] common::Result<void> write_queued(std::string_view data);
  // Up to `max` bytes; an empty result at the end of the file.
  [[nodiscard]] common::Result<std::string> read(std::size_t max);
  // Closes the handle and answers the server's status: some servers report a full disk or
  // quota only here. The file is closed either way; later calls fail.
  [[nodiscard]] common::Result<void> close();
  // The open file's attributes (fstat).
  [[nodiscard]] common::Result<SftpAttrs> attrs();

 private:
  std::unique_ptr<Handle> h_;
};

// Opens a connection. Host keys are checked against ~/.ssh/known_hosts under key_host and
// key_port before any login; an unknown or different key is refused. Once logged in, it
// tidies what replacements on this account left when their connection broke (Leftover in
// remote/remote_frame.hpp).
[[nodiscard]] common::Result<SftpSession> connect_sftp(const SftpLogin& login);

// "~" and "~/rest" under the home folder; anything else unchanged.
std::string expand_key_path(std::string_view path);

// The user's home folder: $HOME when set and absolute, else the password database's.
std::optional<std::string> home_folder();

// A provider's cached connection, shared between the provider and its operations in flight.
struct SessionSlot {
  std::mutex mutex;
  std::optional<SftpSession> session;
};
using SessionSlotPtr = std::shared_ptr<SessionSlot>;

// Under the slot's lock: probe the cached connection (dropping it when it does not answer) and
// open one when there is none. Answers the connection to use, or the connect failure.
[[nodiscard]] common::Result<SftpSession*> ensure_session(SessionSlot& slot,
                                                          const SftpLogin& login);

// The cached-connection rule: run `op` on the slot's connection; on failure drop it, connect
// again and run `op` once more, answering that second outcome.
template <class T>
[[nodiscard]] common::Result<T> run_cached(
    SessionSlot& slot, const SftpLogin& login,
    const std::function<common::Result<T>(SftpSession&)>& op) {
  for (int attempt = 0;; ++attempt) {
    std::unique_lock lock(slot.mutex);
    auto session = ensure_session(slot, login);
    if (!session) return tl::unexpected(session.error());
    auto result = op(**session);
    if (result || attempt == 1) return result;
    slot.session.reset();
  }
}

[[nodiscard]] common::Result<SftpListing> list_sftp_directory_cached(SessionSlot& slot,
                                                                     const SftpLogin& login,
                                                                     std::string_view path);
[[nodiscard]] common::Result<void> create_sftp_directory_cached(SessionSlot& slot,
                                                                const SftpLogin& login,
                                                                std::string_view path);
[[nodiscard]] common::Result<void> rename_sftp_entry_cached(SessionSlot& slot,
                                                            const SftpLogin& login,
                                                            std::string_view old_path,
                                                            std::string_view new_path);
// delete_sftp_recursive for each path in order; the first failure ends the list.
[[nodiscard]] common::Result<void> delete_sftp_entries_cached(
    SessionSlot& slot, const SftpLogin& login, const std::vector<std::string>& paths);

// Removes a path: a link as a link, a folder with its contents (children's failures ignored,
// the folder's own removal decides), anything else by unlinking.
[[nodiscard]] common::Result<void> delete_sftp_recursive(SftpSession& session,
                                                         std::string_view path);

// A new content of a remote file on its way: written under a temporary name beside the
// target (part_path_beside) and put in place by finish_replace, so a cut-off transfer keeps
// the old file. `direct` when the target itself is being written.
struct Replacement {
  std::string target;
  std::string temp;
  std::optional<SftpFile> file;
  std::optional<std::uint32_t> keep_mode;  // the old file's permission bits
  bool direct = false;
};

// Opens the temporary file, with the old file's permission bits when there is one, and the
// old file's owner and group when they are not ours. The target itself is written, in place,
// where a rename would change what the old file is: a symbolic link (written through), a file
// with more than one name (hard links), a file of another owner that the server will not let
// us give away; and where the server refuses the temporary name.
[[nodiscard]] common::Result<Replacement> begin_replace(SftpSession& session,
                                                        std::string_view target);
// Closes the file (its status answered), sets `mode` (else the old file's bits) and renames
// the temporary file onto the target. A server whose rename will not overwrite has the old
// file moved aside first and put back when the second rename fails; where the server refuses
// to rename at all, the content is copied onto the target on the server. A failure removes
// the temporary file; what a broken connection keeps it from tidying (the temporary file, the
// old file moved aside) is remembered for the account's next connection.
[[nodiscard]] common::Result<void> finish_replace(SftpSession& session, Replacement& r,
                                                  std::optional<std::uint32_t> mode);
// Gives up: closes the file and removes the temporary file.
void abandon_replace(SftpSession& session, Replacement& r);

// Opens a connection of its own, stats the file ("SFTP Stat: …"; a folder fails with the
// system's text) and answers its size; the
// bytes then follow through `sender` (chunks, an empty one at the end of the file, or an
// error text) from a reader thread of their own, which ends at the end of the file, at a
// failure, or when the receiver is gone. A failure to start drops the sender at once.
[[nodiscard]] common::Result<std::optional<std::uint64_t>> start_sftp_download_ext(
    const SftpLogin& login, std::string remote_path, remote::ChunkSender sender);

// Copies a local file to the server over a connection of its own, through begin_replace and
// finish_replace. A local file that cannot be
// opened fails before the remote file is touched.
[[nodiscard]] common::Result<void> upload_sftp_file(const SftpLogin& login,
                                                    std::string_view remote_path,
                                                    const std::string& local_path);

// Bytes per read and per write of a transfer.
inline constexpr std::size_t kTransferPiece = 16384;
// The most write_queued leaves unacknowledged.
inline constexpr std::size_t kWritesInFlight = 4 * 1024 * 1024;
// Bytes per read of a streamed download and per write of an uploaded file. libssh2 keeps
// read requests for four times the asked size in flight and write requests for the whole
// buffer handed to it, so this, not the network, bounds a transfer's speed over a link with
// any delay (a tunnel hop adds several).
inline constexpr std::size_t kStreamPiece = 1024 * 1024;

}  // namespace virtualfs::fs_sftp
