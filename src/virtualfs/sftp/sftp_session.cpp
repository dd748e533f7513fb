/*
 * Talks SFTP through libssh2 in blocking mode: it logs in, lists, renames and deletes, and streams
 * files in both directions. connect_sftp builds a session that owns the socket, the SSH session
 * and the SFTP channel; the open files it hands out borrow that session, so they must be gone
 * before it is. An upload goes through begin_replace, queued writes and then finish_replace or
 * abandon_replace, which normally fills a temporary file beside the target and renames it at the
 * end. What a broken connection leaves behind is remembered under the account's name and tidied by
 * the next login. The cached functions reuse a session kept in a slot, while uploads and downloads
 * open their own.
 */
#include "virtualfs/sftp/sftp_session.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/timeouts.hpp"
#include "virtualfs/remote/remote_frame.hpp"
#include "virtualfs/ssh/ssh_support.hpp"

namespace virtualfs::fs_sftp {

using common::Result;
using common::unexpected;

namespace {

// Shutting down the SFTP channel talks over the SSH session, so that session must still be alive
// when this runs.
struct SftpCloser {
  void operator()(LIBSSH2_SFTP* s) const { libssh2_sftp_shutdown(s); }
};
struct HandleCloser {
  void operator()(LIBSSH2_SFTP_HANDLE* h) const { libssh2_sftp_close_handle(h); }
};
using SftpPtr = std::unique_ptr<LIBSSH2_SFTP, SftpCloser>;
using HandlePtr = std::unique_ptr<LIBSSH2_SFTP_HANDLE, HandleCloser>;

// The file type sits in the top four bits of a POSIX mode. It has to be compared under the mask,
// not tested as a single bit: a socket, 0xC000, also contains the directory bit 0x4000.
constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeDir = 0x4000;
constexpr std::uint32_t kTypeLink = 0xA000;

common::AppError failure(std::string text) { return common::remote(std::move(text)); }

// An absent value stays absent, so "no time-out" is carried through and never turns into zero
// milliseconds.
std::optional<std::chrono::milliseconds> to_ms(std::optional<std::chrono::seconds> s) {
  if (!s) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*s);
}

// A server may leave fields out, and the flags say which ones it sent. A field that was not sent
// stays empty instead of reading as 0, so callers can tell an unknown size from an empty file, or
// an unknown owner from root.
SftpAttrs attrs_of(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  SftpAttrs out;
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) out.size = a.filesize;
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)
    out.permissions = static_cast<std::uint32_t>(a.permissions);
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) out.modified = static_cast<std::int64_t>(a.mtime);
  if (a.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
    out.uid = static_cast<std::uint32_t>(a.uid);
    out.gid = static_cast<std::uint32_t>(a.gid);
  }
  return out;
}

// Unknown permissions count as "not a directory". Example: 0x41ED (040755) masked with 0xF000
// gives 0x4000, so true; a link, 0xA1FF, gives 0xA000, so false even when it points to a
// directory.
bool is_dir(const std::optional<std::uint32_t>& perms) {
  return perms && (*perms & kTypeMask) == kTypeDir;
}

// "a/b.txt" gives "b.txt", and a name without a slash is kept whole. The UTF-8 conversion can
// change the bytes of a name, which is why read_names, whose names go back to the server, does not
// use this.
std::string last_component(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return common::lossy_utf8(name);
}

}  // namespace

// Everything one connection owns, kept on the heap. Moving an SftpSession moves only the pointer,
// so the address an open SftpFile holds stays valid.
struct SftpSession::Handles {
  ssh::Socket socket;  // closed last
  ssh::SessionPtr session;
  SftpPtr sftp;
  std::string account;

  // The order matters: the SFTP channel needs the SSH session to shut down, and the session needs
  // the open socket. The socket member goes after this body has run.
  ~Handles() {
    sftp.reset();
    session.reset();
  }

  // The SSH error text of a failed call: the SFTP status for a protocol error, libssh2's last
  // session error otherwise.
  std::string error_text(int rc) {
    // Both sources hold only the latest error, so the text must be fetched before another call on
    // this session replaces it.
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL)
      return ssh::sftp_status_text(libssh2_sftp_last_error(sftp.get()));
    return ssh::session_error_text(session.get());
  }
  // Turns a libssh2 return code into a Result: 0 is success, anything else becomes an error with
  // `what` as its prefix.
  common::Result<void> check(int rc, std::string_view what = {}) {
    if (rc == 0) return {};
    return unexpected(failure(std::string(what) + error_text(rc)));
  }
};

// State of one open remote file. Destroying it closes the handle without sending what is still in
// `unacked`; only drain, reached through SftpFile::close or the write methods, does that.
struct SftpFile::Handle {
  Handle(SftpSession::Handles* o, HandlePtr h) : owner(o), handle(std::move(h)) {}
  // Borrowed, used for error texts. The session must outlive the file.
  SftpSession::Handles* owner;
  HandlePtr handle;
  // Bytes handed to libssh2 and not yet acknowledged, from `unacked_from` on: libssh2 wants
  // them passed again with every write until the server has acknowledged them.
  std::string unacked;
  std::size_t unacked_from = 0;

  // Writes until at most `keep` bytes wait for acknowledgement.
  common::Result<void> drain(std::size_t keep) {
    // The return value counts acknowledged bytes, not sent ones, so the start moves on only by
    // what the server has confirmed. With `keep` 0 this waits for everything; a larger value
    // returns earlier and lets further data be queued while older writes are still under way.
    while (unacked.size() - unacked_from > keep) {
      const ssize_t n = libssh2_sftp_write(handle.get(), unacked.data() + unacked_from,
                                           unacked.size() - unacked_from);
      if (n < 0) return unexpected(failure(owner->error_text(static_cast<int>(n))));
      unacked_from += static_cast<std::size_t>(n);
    }
    // Acknowledged bytes are cut off only once they fill more than half of the buffer, so the rest
    // is not shifted after every write. With 100 bytes buffered and 60 acknowledged, 60 > 50, so
    // the last 40 move to the front; with 40 acknowledged nothing moves.
    if (unacked_from == unacked.size()) {
      unacked.clear();
      unacked_from = 0;
    } else if (unacked_from > unacked.size() / 2) {
      unacked.erase(0, unacked_from);
      unacked_from = 0;
    }
    return {};
  }
};

SftpSession::SftpSession(std::unique_ptr<Handles> h) : h_(std::move(h)) {}
// Defaulted here and not in the class, because the unique_ptr needs the complete Handles type to
// destroy it. A moved-from session holds a null pointer and may only be assigned to or destroyed.
SftpSession::SftpSession(SftpSession&&) noexcept = default;
SftpSession& SftpSession::operator=(SftpSession&&) noexcept = default;
SftpSession::~SftpSession() = default;
int SftpSession::socket_fd() const { return h_->socket.fd(); }
const std::string& SftpSession::account() const { return h_->account; }

SftpFile::SftpFile(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
SftpFile::SftpFile(SftpFile&&) noexcept = default;
SftpFile& SftpFile::operator=(SftpFile&&) noexcept = default;
SftpFile::~SftpFile() = default;

std::optional<std::string> home_folder() { return common::paths::home_folder(); }

// Only "~" and a leading "~/" are expanded; "~other/key" comes back unchanged, as does any path
// when no home folder is known. With home "/home/u", "~/.ssh/id" becomes "/home/u/.ssh/id"; with
// home "/" the check for a final slash avoids "//.ssh/id".
std::string expand_key_path(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = home_folder();
  if (!home) return std::string(path);
  if (path == "~") return *home;
  std::string rest(path.substr(2));
  if (home->ends_with('/')) return *home + rest;
  return *home + "/" + rest;
}

namespace {

// What earlier replacements on this account could not tidy because their connection broke.
// A leftover this connection cannot finish either (it broke too) is kept for the next one.
void tidy_leftovers(SftpSession& session) {
  // The callback ends with a probe, so its result says whether the connection outlived the
  // tidying, not whether each step worked. A refusal by a live server therefore does not keep the
  // entry for another try.
  remote::tidy_leftovers(session.account(), [&session](const remote::Leftover& l) {
    if (!l.aside.empty()) {
      // The old content was moved aside: back under its name if nothing took that name.
      if (session.missing(l.target)) {
        (void)session.rename(l.aside, l.target);
      } else {
        (void)session.unlink(l.aside);
      }
    }
    if (!l.temp.empty()) (void)session.unlink(l.temp);
    return session.probe();
  });
}

}  // namespace

// The steps build on each other: TCP, handshake, host key check, login, SFTP channel. An early
// return lets `h` release whatever exists so far.
Result<SftpSession> connect_sftp(const SftpLogin& login) {
  auto timeout = to_ms(common::connect_timeout());
  // With a time-out only the first address is tried; without one, each in turn.
  auto sock = ssh::tcp_connect(login.host, login.port, timeout, timeout.has_value());
  if (!sock) {
    // A failed name lookup is reported apart from a failed connect only when a time-out is set.
    if (timeout && sock.error().lookup) return unexpected(failure("DNS: " + sock.error().text));
    return unexpected(failure("TCP Connect: " + sock.error().text));
  }
  auto h = std::make_unique<SftpSession::Handles>();
  h->socket = std::move(*sock);
  h->session = ssh::new_session();
  if (!h->session) return unexpected(failure("Session Create: unable to create an SSH session"));
  LIBSSH2_SESSION* s = h->session.get();
  ssh::set_call_timeout(s, to_ms(common::request_timeout()));
  // The code treats every negative result as a failure and has no retry for LIBSSH2_ERROR_EAGAIN,
  // so the session has to stay blocking.
  libssh2_session_set_blocking(s, 1);
  // Has to come before the handshake, which is where the host key type is negotiated.
  ssh::prefer_known_key_types(s, login.key_host, login.key_port);
  if (libssh2_session_handshake(s, h->socket.fd()) != 0) {
    return unexpected(failure("SSH Handshake: " + ssh::session_error_text(s)));
  }
  // Checked before any login, so neither the password nor a key signature goes to a host whose key
  // was not accepted.
  if (auto ok = ssh::verify_host_key(s, login.key_host, login.key_port); !ok) {
    return unexpected(failure("SSH Handshake: " + ok.error()));
  }
  const std::string& user = login.user;
  // A key path wins over a password: if the key is refused, the login fails and the password is
  // not tried.
  if (login.key_path) {
    const std::string key = expand_key_path(*login.key_path);
    const char* pass = login.passphrase ? login.passphrase->c_str() : nullptr;
    // No public key file is given, so libssh2 derives the public key from the private one.
    if (libssh2_userauth_publickey_fromfile_ex(s, user.data(), static_cast<unsigned>(user.size()),
                                               nullptr, key.c_str(), pass) != 0) {
      return unexpected(failure("SSH Key Auth failed: " + ssh::session_error_text(s)));
    }
  } else if (login.password) {
    const std::string& pw = *login.password;
    if (libssh2_userauth_password_ex(s, user.data(), static_cast<unsigned>(user.size()), pw.data(),
                                     static_cast<unsigned>(pw.size()), nullptr) != 0) {
      return unexpected(failure("SSH Password Auth failed: " + ssh::session_error_text(s)));
    }
  } else {
    return unexpected(failure("No SSH authentication method specified"));
  }
  h->sftp.reset(libssh2_sftp_init(s));
  if (!h->sftp) return unexpected(failure("SFTP Init: " + ssh::session_error_text(s)));
  // The name under which leftovers are remembered, such as "user@host:22". It is built from
  // key_host and key_port, not from the address actually dialled, so connections must agree on
  // those to find each other's leftovers.
  h->account = login.user + "@" + login.key_host + ":" + std::to_string(login.key_port);
  SftpSession session(std::move(h));
  // Runs before the caller gets the session, so old content that was moved aside can be back under
  // its name before new work starts.
  tidy_leftovers(session);
  return session;
}

// An error halfway through discards the rows already read: the caller gets a whole listing or
// none.
Result<SftpListing> SftpSession::list_dir(std::string_view path) {
  if (path.empty()) path = ".";
  HandlePtr dir(libssh2_sftp_open_ex(
      h_->sftp.get(), path.data(), static_cast<unsigned>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR));
  // A failed open returns only a null pointer, so the code that selects the right error text comes
  // from the session.
  if (!dir)
    return unexpected(
        failure("SFTP ReadDir: " + h_->error_text(libssh2_session_last_errno(h_->session.get()))));
  SftpListing out;
  std::string name(4096, '\0');
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    const int n = libssh2_sftp_readdir_ex(dir.get(), name.data(), name.size(), nullptr, 0, &a);
    if (n == 0) break;
    if (n < 0) return unexpected(failure("SFTP ReadDir: " + h_->error_text(n)));
    // The result `n` is the length of the name. The buffer is reused for each entry, so bytes past
    // `n` may belong to an earlier, longer name.
    std::string row_name =
        last_component(std::string_view(name.data(), static_cast<std::size_t>(n)));
    if (row_name == "." || row_name == "..") continue;
    const SftpAttrs attrs = attrs_of(a);
    SftpDirRow row{std::move(row_name), attrs.modified, attrs.size.value_or(0), attrs.permissions};
    // Entries without permissions, and links, land among the files. A folder's own size says
    // nothing about its contents and is shown as 0.
    if (is_dir(attrs.permissions)) {
      row.size = 0;
      out.folders.push_back(std::move(row));
    } else {
      out.files.push_back(std::move(row));
    }
  }
  return out;
}

Result<void> SftpSession::create_dir(std::string_view path) {
  return h_->check(
      libssh2_sftp_mkdir_ex(h_->sftp.get(), path.data(), static_cast<unsigned>(path.size()), 0755));
}

// The flags ask for an overwriting rename, but a server may still refuse when the new name exists;
// put_in_place deals with that.
Result<void> SftpSession::rename(std::string_view old_path, std::string_view new_path) {
  return h_->check(libssh2_sftp_rename_ex(
      h_->sftp.get(), old_path.data(), static_cast<unsigned>(old_path.size()), new_path.data(),
      static_cast<unsigned>(new_path.size()),
      LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE));
}

// One round trip to tell a dead connection from a refused request. Other code calls it after a
// failure to choose between giving up and trying another way. Any error here, even a refusal,
// counts as dead.
bool SftpSession::probe() { return stat(".").has_value(); }

Result<SftpAttrs> SftpSession::stat(std::string_view path, bool follow_links) {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  const int rc =
      libssh2_sftp_stat_ex(h_->sftp.get(), path.data(), static_cast<unsigned>(path.size()),
                           follow_links ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT, &a);
  if (rc != 0) return unexpected(failure(h_->error_text(rc)));
  return attrs_of(a);
}

// The flags limit the request to the permissions, so the zeroed size, owner and times in the
// struct are not applied.
Result<void> SftpSession::set_permissions(std::string_view path, std::uint32_t mode) {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  a.permissions = mode;
  return h_->check(libssh2_sftp_stat_ex(
      h_->sftp.get(), path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_SETSTAT, &a));
}

// The protocol has one flag for both ids, so they can only be set together.
Result<void> SftpSession::set_owner(std::string_view path, std::uint32_t uid, std::uint32_t gid) {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  a.flags = LIBSSH2_SFTP_ATTR_UIDGID;
  a.uid = uid;
  a.gid = gid;
  return h_->check(libssh2_sftp_stat_ex(
      h_->sftp.get(), path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_SETSTAT, &a));
}

// SFTP attributes as libssh2 reports them carry no link count, so it is read from the "ls -l"
// style text the server sends with each directory entry. That text has no fixed format; an empty
// result means "unknown", not "one".
std::optional<unsigned> SftpSession::link_count(std::string_view path) {
  const auto slash = path.rfind('/');
  // "a/b.txt" is looked up in "a", "/b.txt" in "/" and "b.txt" in ".".
  const std::string folder = slash == std::string_view::npos ? "."
                             : slash == 0                    ? "/"
                                                             : std::string(path.substr(0, slash));
  const std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  HandlePtr dir(libssh2_sftp_open_ex(h_->sftp.get(), folder.data(),
                                     static_cast<unsigned>(folder.size()), 0, 0,
                                     LIBSSH2_SFTP_OPENDIR));
  if (!dir) return std::nullopt;
  std::string entry(4096, '\0');
  std::string line(4096, '\0');
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    const int n = libssh2_sftp_readdir_ex(dir.get(), entry.data(), entry.size(), line.data(),
                                          line.size(), &a);
    if (n <= 0) return std::nullopt;
    if (std::string_view(entry.data(), static_cast<std::size_t>(n)) != name) continue;
    // "-rw-r--r--    2 ann  staff ...": the second field.
    std::istringstream fields(std::string(line.c_str()));
    std::string mode_text;
    unsigned links = 0;
    // Text whose second field is not a positive number is taken as a format this cannot read.
    if (fields >> mode_text >> links && links > 0) return links;
    return std::nullopt;
  }
}

// True only when the server itself answers that there is no such file. A broken connection or a
// denied request gives false, so a failure is not mistaken for a free name. Links are not
// followed, so a link that points nowhere still takes its name.
bool SftpSession::missing(std::string_view path) {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  const int rc = libssh2_sftp_stat_ex(h_->sftp.get(), path.data(),
                                      static_cast<unsigned>(path.size()), LIBSSH2_SFTP_LSTAT, &a);
  return rc == LIBSSH2_ERROR_SFTP_PROTOCOL &&
         libssh2_sftp_last_error(h_->sftp.get()) == LIBSSH2_FX_NO_SUCH_FILE;
}

Result<void> SftpSession::unlink(std::string_view path) {
  return h_->check(
      libssh2_sftp_unlink_ex(h_->sftp.get(), path.data(), static_cast<unsigned>(path.size())));
}

Result<void> SftpSession::rmdir(std::string_view path) {
  return h_->check(
      libssh2_sftp_rmdir_ex(h_->sftp.get(), path.data(), static_cast<unsigned>(path.size())));
}

// Names with a flag for "is a directory". The names keep the server's exact bytes because
// delete_sftp_recursive builds paths from them. A link to a directory has the flag false.
Result<std::vector<std::pair<std::string, bool>>> SftpSession::read_names(std::string_view path) {
  HandlePtr dir(libssh2_sftp_open_ex(
      h_->sftp.get(), path.data(), static_cast<unsigned>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR));
  if (!dir)
    return unexpected(failure(h_->error_text(libssh2_session_last_errno(h_->session.get()))));
  std::vector<std::pair<std::string, bool>> out;
  std::string name(4096, '\0');
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    const int n = libssh2_sftp_readdir_ex(dir.get(), name.data(), name.size(), nullptr, 0, &a);
    if (n == 0) break;
    if (n < 0) return unexpected(failure(h_->error_text(n)));
    std::string entry(name.data(), static_cast<std::size_t>(n));
    if (entry == "." || entry == "..") continue;
    out.emplace_back(std::move(entry), is_dir(attrs_of(a).permissions));
  }
  return out;
}

// Truncates an existing file at once, so its old content is gone before the first write. The mode
// 0644 matters only when the file is created.
Result<SftpFile> SftpSession::create_file(std::string_view path) {
  HandlePtr f(libssh2_sftp_open_ex(h_->sftp.get(), path.data(), static_cast<unsigned>(path.size()),
                                   LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
                                   LIBSSH2_SFTP_OPENFILE));
  if (!f) return unexpected(failure(h_->error_text(libssh2_session_last_errno(h_->session.get()))));
  return SftpFile(std::make_unique<SftpFile::Handle>(h_.get(), std::move(f)));
}

// Fails if the name exists, so a temporary file cannot overwrite someone else's.
Result<SftpFile> SftpSession::create_new_file(std::string_view path, std::uint32_t mode) {
  HandlePtr f(libssh2_sftp_open_ex(h_->sftp.get(), path.data(), static_cast<unsigned>(path.size()),
                                   LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL,
                                   static_cast<long>(mode), LIBSSH2_SFTP_OPENFILE));
  if (!f) return unexpected(failure(h_->error_text(libssh2_session_last_errno(h_->session.get()))));
  return SftpFile(std::make_unique<SftpFile::Handle>(h_.get(), std::move(f)));
}

Result<SftpFile> SftpSession::open_for_read(std::string_view path) {
  HandlePtr f(libssh2_sftp_open_ex(h_->sftp.get(), path.data(), static_cast<unsigned>(path.size()),
                                   LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE));
  if (!f) return unexpected(failure(h_->error_text(libssh2_session_last_errno(h_->session.get()))));
  return SftpFile(std::make_unique<SftpFile::Handle>(h_.get(), std::move(f)));
}

// Copies the data into the queue, so the caller may reuse its buffer straight away. Success does
// not mean the server has the bytes: a write error can show up in a later call or only in close.
Result<void> SftpFile::write_queued(std::string_view data) {
  h_->unacked.append(data);
  return h_->drain(kWritesInFlight);
}

Result<void> SftpFile::write_all(std::string_view data) {
  // Queued bytes come earlier in the file and must be acknowledged before new data is passed to
  // libssh2.
  if (auto queued = h_->drain(0); !queued) return queued;
  while (!data.empty()) {
    const ssize_t n = libssh2_sftp_write(h_->handle.get(), data.data(), data.size());
    if (n < 0) return unexpected(failure(h_->owner->error_text(static_cast<int>(n))));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// May return fewer than `max` bytes before the end of the file; for a `max` above 0 only an empty
// string marks the end.
Result<std::string> SftpFile::read(std::size_t max) {
  std::string buf(max, '\0');
  const ssize_t n = libssh2_sftp_read(h_->handle.get(), buf.data(), buf.size());
  if (n < 0) return unexpected(failure(h_->owner->error_text(static_cast<int>(n))));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Result<SftpAttrs> SftpFile::attrs() {
  LIBSSH2_SFTP_ATTRIBUTES a{};
  const int rc = libssh2_sftp_fstat_ex(h_->handle.get(), &a, 0);
  if (rc != 0) return unexpected(failure(h_->owner->error_text(rc)));
  return attrs_of(a);
}

// Must be called to learn whether the queued writes arrived; destroying the file reports nothing.
Result<void> SftpFile::close() {
  if (!h_ || !h_->handle) return unexpected(failure("SFTP Close: file already closed"));
  // The handle is closed even when the last writes fail, and the write error is the one returned.
  // release() takes it from the unique_ptr first, so it is not closed a second time.
  if (auto rest = h_->drain(0); !rest) {
    (void)libssh2_sftp_close_handle(h_->handle.release());
    return rest;
  }
  const int rc = libssh2_sftp_close_handle(h_->handle.release());
  if (rc != 0) return unexpected(failure("SFTP Close: " + h_->owner->error_text(rc)));
  return {};
}

namespace {

// The target itself, truncated: the in-place write of begin_replace.
Result<Replacement> write_in_place(SftpSession& session, Replacement r) {
  auto direct = session.create_file(r.target);
  if (!direct) return unexpected(direct.error());
  // From here on finish_replace and abandon_replace see a direct write and do not look for a
  // temporary file to rename or remove.
  r.direct = true;
  r.temp.clear();
  r.file.emplace(std::move(*direct));
  return r;
}

// A temporary file that cannot be removed now because the connection broke is removed by the
// account's next connection.
void remove_temp(SftpSession& session, const std::string& temp) {
  // If the unlink fails but the connection still answers, the server refused it, and nothing is
  // remembered.
  if (session.unlink(temp) || session.probe()) return;
  remote::remember_leftover(session.account(), {temp, {}, {}});
}

}  // namespace

// Opens the file that takes the new content and picks the way it reaches the target. A temporary
// file is preferred, as the target keeps its old content until the end; writing in place is for
// targets where a rename would change more than the content, or where the folder or server does
// not allow the temporary file.
Result<Replacement> begin_replace(SftpSession& session, std::string_view target) {
  Replacement r;
  r.target = std::string(target);
  auto old = session.stat(target);
  if (old && old->permissions) {
    if (is_dir(old->permissions)) return unexpected(failure(common::os_error_text(EISDIR)));
    // Drops the type bits and keeps the rights with setuid, setgid and sticky: 0100644 becomes
    // 0644. For a new target keep_mode stays empty.
    r.keep_mode = *old->permissions & 07777;
  }
  // A link is written through, as before: a rename would put a file in the link's place.
  if (auto link = session.stat(target, /*follow_links=*/false);
      link && link->permissions && (*link->permissions & kTypeMask) == kTypeLink) {
    return write_in_place(session, std::move(r));
  }
  // A rename would leave the file's other names with the old content.
  if (old) {
    // An unknown link count is treated like a single name and goes on to the temporary file.
    if (auto links = session.link_count(target); links && *links > 1) {
      return write_in_place(session, std::move(r));
    }
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    r.temp = remote::part_path_beside(target);
    auto file = session.create_new_file(r.temp, r.keep_mode.value_or(0644));
    if (!file) {
      // A name already taken is tried anew; a folder that takes no new name, or a server
      // that refuses the name, gets the target written in place. A dead connection fails.
      if (!session.probe()) return unexpected(file.error());
      // The name exists, so the creation failed because it was taken, and the next attempt draws
      // another one.
      if (session.stat(r.temp, false)) continue;
      return write_in_place(session, std::move(r));
    }
    r.file.emplace(std::move(*file));
    // A rename hands the file to us: give the new one the old owner, or write in place
    // where the server will not let us.
    if (old && old->uid && old->gid) {
      auto mine = r.file->attrs();
      // The owner is changed only when both sides are known and differ. If the new file's
      // attributes cannot be read, it keeps the owner it was created with.
      if (mine && mine->uid && mine->gid && (*mine->uid != *old->uid || *mine->gid != *old->gid) &&
          !session.set_owner(r.temp, *old->uid, *old->gid)) {
        r.file.reset();
        remove_temp(session, r.temp);
        return write_in_place(session, std::move(r));
      }
    }
    return r;
  }
  return unexpected(failure("SFTP Open: no free temporary name"));
}

namespace {

// The temporary file copied onto the target by the server's own reads and writes.
Result<void> copy_onto(SftpSession& session, const std::string& from, const std::string& to) {
  auto in = session.open_for_read(from);
  if (!in) return unexpected(in.error());
  auto out = session.create_file(to);
  if (!out) return unexpected(out.error());
  for (;;) {
    // The content travels through this client in pieces, down and up again, so it costs two
    // transfers where a rename costs none.
    auto chunk = in->read(kTransferPiece);
    if (!chunk) return unexpected(chunk.error());
    if (chunk->empty()) break;
    if (auto w = out->write_all(*chunk); !w) return w;
  }
  if (auto closed = out->close(); !closed) return closed;
  (void)session.unlink(from);
  return {};
}

// Tries the cheapest way first: a plain rename, then a rename with the old file moved aside, and
// last a copy onto the target.
Result<void> put_in_place(SftpSession& session, const Replacement& r) {
  auto renamed = session.rename(r.temp, r.target);
  if (renamed) return {};
  // Servers of the version 3 protocol do not overwrite on rename: move the old file aside,
  // rename, and put the old file back should the second rename fail. A connection that
  // breaks in between leaves the old file aside; the next connection puts it back.
  if (!session.probe()) return renamed;
  // With no old file to move aside, or with a directory there, this goes straight to the copy.
  if (auto old = session.stat(r.target, false); old && !is_dir(old->permissions)) {
    const std::string aside = remote::part_path_beside(r.target);
    auto moved_aside = session.rename(r.target, aside);
    if (moved_aside) {
      auto moved = session.rename(r.temp, r.target);
      if (moved) {
        // The new content is in place and only the old file is left over. The entry names no
        // temporary file; on the next login the target exists, so the file set aside is deleted.
        if (!session.unlink(aside) && !session.probe())
          remote::remember_leftover(session.account(), {{}, aside, r.target});
        return {};
      }
      // If the old file is back and the connection lives, control falls through to the copy.
      // Otherwise all three names are remembered: the next login moves the old file back if the
      // target is missing, then removes the temporary one.
      if (!session.rename(aside, r.target) || !session.probe()) {
        remote::remember_leftover(session.account(), {r.temp, aside, r.target});
        return moved;
      }
    } else if (!session.probe()) {
      remote::remember_leftover(session.account(), {r.temp, aside, r.target});
      return moved_aside;
    }
  }
  return copy_onto(session, r.temp, r.target);
}

}  // namespace

// Completes what begin_replace started. `mode` overrides the old file's rights; without either,
// the file keeps the mode it was created with.
Result<void> finish_replace(SftpSession& session, Replacement& r,
                            std::optional<std::uint32_t> mode) {
  // Closing comes first because it sends the remaining queue. If it fails, the temporary file is
  // incomplete and must not reach the target.
  auto closed = r.file ? r.file->close() : Result<void>{};
  r.file.reset();
  if (!closed) {
    if (!r.direct) remove_temp(session, r.temp);
    return closed;
  }
  // The mode goes on before the name: the target never shows other rights than its own.
  const std::optional<std::uint32_t> rights = mode ? mode : r.keep_mode;
  if (r.direct) {
    // An existing file written in place has kept its rights, so only a mode the caller asked for
    // is set.
    if (mode) (void)session.set_permissions(r.target, *mode);
    return {};
  }
  // Also repeats the mode given at creation, which a server's umask may have narrowed, and follows
  // the change of owner in begin_replace, which on many systems clears the setuid and setgid bits.
  if (rights) (void)session.set_permissions(r.temp, *rights);
  if (auto placed = put_in_place(session, r); !placed) {
    remove_temp(session, r.temp);
    return placed;
  }
  return {};
}

// For use instead of finish_replace. A target written in place has no temporary file, so it stays
// as far as it was written.
void abandon_replace(SftpSession& session, Replacement& r) {
  r.file.reset();  // closes the handle; bytes still queued for it are dropped, not sent
  if (!r.direct && !r.temp.empty()) remove_temp(session, r.temp);
}

// Probes the kept session before each reuse and logs in again if it no longer answers. The pointer
// refers into the slot and is valid only until the slot's session is reset or replaced.
Result<SftpSession*> ensure_session(SessionSlot& slot, const SftpLogin& login) {
  if (slot.session && !slot.session->probe()) slot.session.reset();
  if (!slot.session) {
    auto s = connect_sftp(login);
    if (!s) return unexpected(s.error());
    slot.session.emplace(std::move(*s));
  }
  return &*slot.session;
}

Result<SftpListing> list_sftp_directory_cached(SessionSlot& slot, const SftpLogin& login,
                                               std::string_view path) {
  return run_cached<SftpListing>(slot, login, [path](SftpSession& s) { return s.list_dir(path); });
}

Result<void> create_sftp_directory_cached(SessionSlot& slot, const SftpLogin& login,
                                          std::string_view path) {
  return run_cached<void>(slot, login, [path](SftpSession& s) { return s.create_dir(path); });
}

Result<void> rename_sftp_entry_cached(SessionSlot& slot, const SftpLogin& login,
                                      std::string_view old_path, std::string_view new_path) {
  return run_cached<void>(
      slot, login, [old_path, new_path](SftpSession& s) { return s.rename(old_path, new_path); });
}

Result<void> delete_sftp_entries_cached(SessionSlot& slot, const SftpLogin& login,
                                        const std::vector<std::string>& paths) {
  return run_cached<void>(slot, login, [&paths](SftpSession& s) -> Result<void> {
    // Stops at the first path that fails; the ones before it are already deleted.
    for (const auto& p : paths) {
      if (auto r = delete_sftp_recursive(s, p); !r) return r;
    }
    return {};
  });
}

Result<void> delete_sftp_recursive(SftpSession& session, std::string_view path) {
  // Links are not followed, so a link to a directory is removed itself and the directory's content
  // is left alone.
  auto attrs = session.stat(path, /*follow_links=*/false);
  if (!attrs) {
    // Without attributes the kind is unknown, so it is tried as a file and then as a directory;
    // the error returned is the one from rmdir.
    if (session.unlink(path)) return {};
    return session.rmdir(path);
  }
  if (is_dir(attrs->permissions)) {
    if (auto names = session.read_names(path)) {
      // The names were read completely beforehand, so deleting does not disturb an open listing.
      // Failures of single children are ignored here: whatever remains makes the rmdir below fail,
      // and that is the error the caller sees.
      for (const auto& [name, dir] : *names) {
        std::string child(path);
        if (!child.ends_with('/')) child += '/';
        child += name;
        if (dir) {
          (void)delete_sftp_recursive(session, child);
        } else {
          (void)session.unlink(child);
        }
      }
    }
    return session.rmdir(path);
  }
  return session.unlink(path);
}

// Problems found before the thread starts are returned; later ones arrive through the sender as
// error messages. The returned size is empty if the server did not report one.
Result<std::optional<std::uint64_t>> start_sftp_download_ext(const SftpLogin& login, std::string remote_path,
                                              remote::ChunkSender sender) {
  using remote::ChunkMessage;
  auto session = connect_sftp(login);
  if (!session) return unexpected(session.error());
  auto attrs = session->stat(remote_path);
  if (!attrs) return unexpected(failure("SFTP Stat: " + attrs.error().message()));
  if (is_dir(attrs->permissions)) return unexpected(failure(common::os_error_text(EISDIR)));
  const std::optional<std::uint64_t> size = attrs->size;
  // A thread of its own: a reader waits on its receiver for as long as the file lasts, which
  // must not hold a thread of the blocking pool.
  std::thread reader(
      [s = std::move(*session), path = std::move(remote_path), send = std::move(sender)]() mutable {
        // `file` is local to the body and `s` belongs to the closure, so the file is closed before
        // its session goes away.
        auto file = s.open_for_read(path);
        if (!file) {
          (void)send.send(ChunkMessage::error("SFTP Open Error: " + file.error().message()));
          return;
        }
        for (;;) {
          auto chunk = file->read(kStreamPiece);
          if (!chunk) {
            (void)send.send(ChunkMessage::error(chunk.error().message()));
            return;
          }
          // The empty piece is sent too: it tells the receiver that the file ended properly. A
          // failed send stops the loop, so no further pieces are read.
          const bool end = chunk->empty();
          if (!send.send(ChunkMessage::chunk(std::move(*chunk))) || end) return;
        }
      });
  // The thread can run on alone because the closure owns the session, the path and the sender.
  reader.detach();
  return size;
}

Result<void> upload_sftp_file(const SftpLogin& login, std::string_view remote_path,
                              const std::string& local_path) {
  auto session = connect_sftp(login);
  if (!session) return unexpected(session.error());
  // Opened before begin_replace, so a local file that cannot be opened leaves the remote target
  // untouched.
  const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(failure(common::os_error_text(errno)));
  ssh::Socket local(fd);  // closes the descriptor
  auto replacing = begin_replace(*session, remote_path);
  if (!replacing) return unexpected(replacing.error());
  std::string buf(kStreamPiece, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon_replace(*session, *replacing);
      return unexpected(failure(common::os_error_text(errno)));
    }
    if (n == 0) break;
    // `buf` is overwritten by the next read, which is fine because write_queued has copied the
    // bytes.
    auto w = replacing->file->write_queued(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!w) {
      abandon_replace(*session, *replacing);
      return w;
    }
  }
  // No mode is passed: an existing target keeps its rights, and a new one gets the default from
  // its creation.
  return finish_replace(*session, *replacing, std::nullopt);
}

}  // namespace virtualfs::fs_sftp
