#pragma once
// The blocking FTP client under the FTP provider and its download and upload jobs: plain FTP
// (RFC 959) over TCP, passive mode, binary transfers, no TLS.
//
// Every function blocks on the network: run it on the blocking pool (or a thread of its own),
// never on the main thread. Every failure is a text as the user sees it; the provider turns it
// into AppError::Remote. The control connection has the request time-out on every read and
// write from the greeting on; data connections have it too, so nothing waits forever.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "virtualfs/remote/remote_frame.hpp"

namespace virtualfs::fs_ftp {

using remote::Expected;
using remote::unexpected;

// The text a command argument holding CR or LF is refused with: such a name would end the
// command and smuggle another one onto the control connection.
inline constexpr std::string_view kLineBreakRefused = "FTP path contains CR or LF";

struct Login {
  std::string host;
  std::uint16_t port = 21;
  std::string user;
  std::string password;  // "" when none is saved
};

struct FtpFolder {
  std::string name;
  std::string date;  // the listing's date text, e.g. "Jan 5 12:34"
  friend bool operator==(const FtpFolder&, const FtpFolder&) = default;
};

struct FtpFile {
  std::string name;
  std::uint64_t size = 0;
  std::string date;
  friend bool operator==(const FtpFile&, const FtpFile&) = default;
};

// Each list in the order of the server's reply; "." and ".." never appear.
struct Listing {
  std::vector<FtpFolder> folders;
  std::vector<FtpFile> files;
};

// Parses a LIST reply: Unix lines ("-", "d" and, read as files, "l" types) and DOS lines.
// A name is the raw rest of its line, so runs of spaces inside it are kept; a link's
// " -> target" is cut off. Lines it does not know are skipped.
Listing parse_listing(std::string_view data);

// What a Unix listing line tells about a regular file.
struct ListedFile {
  std::uint32_t mode = 0;  // permission bits, set-ID and sticky included
  unsigned links = 0;      // 0 when the line's count does not read
  std::string owner;
  std::string group;
};

// The line of a LIST reply for the regular file `name`, when the reply has one in Unix form.
std::optional<ListedFile> listed_file(std::string_view data, std::string_view name);

// A reply: its code and its whole text as received (every line, code included), trailing
// white space removed.
struct Reply {
  int code = 0;
  std::string text;
};

// One logged-in control connection. Dropping it closes the connection without QUIT. Its
// working folder is whatever the last CWD left, so callers pass full paths.
class FtpSession {
 public:
  FtpSession(FtpSession&&) noexcept;
  FtpSession& operator=(FtpSession&&) noexcept;
  ~FtpSession();

  // connect_ftp with "host:port".
  [[nodiscard]] static Expected<FtpSession> connect(const std::string& host, std::uint16_t port,
                                                    const std::string& user,
                                                    const std::string& password);

  // True when PWD succeeds.
  bool is_alive();
  [[nodiscard]] Expected<std::string> pwd();
  [[nodiscard]] Expected<void> cwd(std::string_view path);
  // CWD into `path` ("" meaning "/") and LIST it.
  [[nodiscard]] Expected<Listing> list_dir(std::string_view path);
  // LIST of the working folder, the raw reply data.
  [[nodiscard]] Expected<std::string> list_raw();
  [[nodiscard]] Expected<void> create_dir(std::string_view path);
  [[nodiscard]] Expected<void> rename(std::string_view old_path, std::string_view new_path);
  [[nodiscard]] Expected<void> remove_file(std::string_view path);
  [[nodiscard]] Expected<void> remove_dir(std::string_view path);
  [[nodiscard]] Expected<std::uint64_t> size(std::string_view path);

  // Opens a passive data connection for RETR / STOR / LIST with `arg` and reads the
  // preliminary reply. "Data connection is already open" while one is.
  [[nodiscard]] Expected<void> open_data(std::string_view command, std::string_view arg);
  // Reads from the open data connection; 0 at its end.
  [[nodiscard]] Expected<std::size_t> read_data(char* buffer, std::size_t size);
  [[nodiscard]] Expected<void> write_data(std::string_view bytes);
  // Closes the data connection and reads the final reply, which must be 226 or 250: a
  // transfer counts only once the server has confirmed it.
  [[nodiscard]] Expected<void> finish_data();

  // STOR `path`, taking the bytes from `next` until it gives an empty piece.
  [[nodiscard]] Expected<void> store(std::string_view path,
                                     const std::function<Expected<std::string>()>& next);
  [[nodiscard]] Expected<void> quit();

  // "user@host:port" of the account logged in.
  const std::string& account() const;

  // A command with an optional argument and the reply codes it accepts.
  [[nodiscard]] Expected<Reply> command(std::string_view verb, std::string_view arg,
                                        std::initializer_list<int> accepted);

 private:
  struct Impl;
  explicit FtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Expected<FtpSession> connect_ftp(const std::string& address, const std::string& user,
                                          const std::string& password);
};

// Opens "host:port", reads the greeting, logs in (USER, PASS when asked) and selects binary
// transfers (TYPE I).
[[nodiscard]] Expected<FtpSession> connect_ftp(const std::string& address, const std::string& user,
                                               const std::string& password);

// A provider's cached connection: lent to each operation's blocking work, which fills,
// probes, replaces and empties it. The lock runs one provider's operations one at a time.
struct SessionSlotState {
  std::mutex mutex;
  std::optional<FtpSession> session;
};
using SessionSlot = std::shared_ptr<SessionSlotState>;
inline SessionSlot make_session_slot() { return std::make_shared<SessionSlotState>(); }

// Runs `op` on the slot's session (probed with PWD first, opened when missing). A failed first
// attempt drops the session and runs `op` once more on a new one; only the second attempt's
// text is answered. A failure to connect is answered at once.
template <class T>
Expected<T> with_cached_session(const SessionSlot& slot, const Login& login,
                                const std::function<Expected<T>(FtpSession&)>& op);

namespace detail {
// Under the slot's lock: probes a present session and drops it when dead, opens one when
// the slot is empty. False with the connection's text when that fails.
Expected<void> ensure_session(SessionSlotState& slot, const Login& login);
}  // namespace detail

template <class T>
Expected<T> with_cached_session(const SessionSlot& slot, const Login& login,
                                const std::function<Expected<T>(FtpSession&)>& op) {
  {
    std::lock_guard lock(slot->mutex);
    if (auto ready = detail::ensure_session(*slot, login); !ready) return unexpected(ready.error());
    Expected<T> first = op(*slot->session);
    if (first) return first;
    slot->session.reset();  // the first attempt's text is never shown
  }
  std::lock_guard lock(slot->mutex);
  if (auto ready = detail::ensure_session(*slot, login); !ready) return unexpected(ready.error());
  Expected<T> second = op(*slot->session);
  if (!second) slot->session.reset();
  return second;
}

[[nodiscard]] Expected<Listing> list_ftp_directory_cached(const SessionSlot& slot,
                                                          const Login& login,
                                                          std::string_view path);
[[nodiscard]] Expected<void> create_ftp_directory_cached(const SessionSlot& slot,
                                                         const Login& login, std::string_view path);
[[nodiscard]] Expected<void> rename_ftp_entry_cached(const SessionSlot& slot, const Login& login,
                                                     std::string_view old_path,
                                                     std::string_view new_path);
// Each path in order with delete_ftp_recursive; the first failure ends the list.
[[nodiscard]] Expected<void> delete_ftp_entries_cached(const SessionSlot& slot, const Login& login,
                                                       const std::vector<std::string>& paths);

// DELE, else (a folder) its contents first and then RMD.
[[nodiscard]] Expected<void> delete_ftp_recursive(FtpSession& session, std::string_view path);

// Before the temporary file `temp` takes the place of `target` (both full paths): true when
// the target must be written in place instead, because the folder's listing shows it with
// more than one name or with another owner or group than the temporary file; otherwise the
// temporary file gets the target's mode (SITE CHMOD, where the server takes it). A target
// the server does not know (SIZE) or does not list in Unix form is replaced as it is.
// Leaves the working folder at the target's folder.
[[nodiscard]] bool prepare_replacement(FtpSession& session, std::string_view target,
                                       std::string_view temp);

// Removes a temporary file; where the connection broke first, the account's next connection
// removes it (Leftover in remote/remote_frame.hpp).
void remove_temp(FtpSession& session, const std::string& temp);

// Stores a new content of `path` under a temporary name beside it (part_path_beside) and
// renames it onto `path` once the server has confirmed the transfer, so a cut-off transfer
// keeps the old file; prepare_replacement keeps the old file's mode, or has the content go
// to `path` in place. Where the server refuses the temporary name or the rename, the content
// goes to `path` directly too: `rewind` then starts `next` over. A temporary file left by a
// failure is removed.
[[nodiscard]] Expected<void> store_replacing(FtpSession& session, std::string_view path,
                                             const std::function<Expected<std::string>()>& next,
                                             const std::function<void()>& rewind);

// Copies `from` onto `to` on the server: RETR over a second connection of `login`, STOR over
// `session`; then removes `from`. What a new content falls back to where the server refuses
// to rename a temporary file onto its target.
[[nodiscard]] Expected<void> copy_on_server(FtpSession& session, const Login& login,
                                            std::string_view from, std::string_view to);

// Opens a connection of its own, asks SIZE (none when refused) and answers it; the file then
// follows on `sender` from a thread of its own: chunks of up to 16,384 bytes, then an empty
// chunk once the server has confirmed the transfer, or one error text. On a failure to
// connect nothing is sent and the sender is let go.
[[nodiscard]] Expected<std::optional<std::uint64_t>> start_ftp_download(
    const std::string& host, std::uint16_t port, const std::string& user,
    const std::string& password, const std::string& path, remote::ChunkSender sender);

// Copies the local file to `remote_path` over a connection of its own (store_replacing).
[[nodiscard]] Expected<void> upload_ftp_file(const std::string& host, std::uint16_t port,
                                             const std::string& user, const std::string& password,
                                             const std::string& remote_path,
                                             const std::string& local_path);

}  // namespace virtualfs::fs_ftp
