#include "webserver-app/console_backend.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/memory.hpp"
#include "common/paths.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "om-platform/fs_local.hpp"
#include "panel-core/nav_path.hpp"
#include "secret-store/keyring.hpp"
#include "secret-store/saved_connections.hpp"
#include "secret-store/sealed.hpp"
#include "virtualfs/drives.hpp"
#include "webserver-app/upload_spool.hpp"

namespace omb_webserver {
namespace {

using panel_core::nav::PathLevel;

constexpr std::uint64_t kMaxTextRead = 2'097'152;
constexpr std::uint64_t kMaxStream = 104'857'600;

constexpr const char* kSettingsKeys[] = {
    "net.connect_timeout_secs",
    "net.request_timeout_secs",
    "ui.bandwidth_limit",
    "ui.double_click_action",
    "ui.drives_toolbar_favorites_only",
    "ui.editor_type",
    "ui.enable_logging",
    "ui.external_editor_path",
    "ui.fast_save",
    "ui.fm_list_row_size",
    "ui.language",
    "ui.new_tab_focus_new",
    "ui.open_connection_target",
    "ui.show_hidden_files_shared",
    "ui.show_thumbnails",
    "ui.theme_index",
};

bool is_settable(const std::string& key) {
  for (const char* k : kSettingsKeys) {
    if (key == k) return true;
  }
  return false;
}

// The user's home folder as text, or none.
std::optional<std::string> home_folder() {
  auto home = common::paths::home_folder();
  if (!home) return std::nullopt;
  return common::lossy_utf8(*home);
}

// The text after the last "/" (the whole path when it holds none).
std::string target_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string child_path(const std::string& folder, const std::string& name) {
  return trim_trailing_slashes(folder) + "/" + name;
}

// Same file reached twice: same provider and path, or for local providers the same inode
// (looked up on the blocking pool: the disk may be slow).
net::awaitable<bool> same_entry(const fm_core::rpc::FileSystemRpc& a, std::string a_path,
                                const fm_core::rpc::FileSystemRpc& b, std::string b_path) {
  if (a.is_local() && b.is_local()) {
    auto job = [a_path = std::move(a_path), b_path = std::move(b_path)] {
      struct stat sa {}, sb {};
      if (::stat(a_path.c_str(), &sa) != 0 || ::stat(b_path.c_str(), &sb) != 0) return false;
      return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    };
    auto same = co_await common::run_blocking(std::move(job));
    co_return same && *same;
  }
  if (&a == &b) co_return a_path == b_path;
  auto ida = a.connection_id(), idb = b.connection_id();
  co_return ida && idb && *ida == *idb && a_path == b_path;
}

RemoteProviderFactory& remote_factory() {
  static RemoteProviderFactory factory;
  return factory;
}

nlohmann::json stored_connections(const settings::AppConfig& config) {
  return config.get(secret_store::kConnectionsSettingsKey).value_or(nlohmann::json());
}

// Writes the settings file on the blocking pool: a save ends in an fsync. A failed save is
// not reported, as ever; the values in memory stay.
net::awaitable<void> save_on_pool(std::shared_ptr<settings::AppConfig> config) {
  auto job = [config = std::move(config)] { config->save(); };
  auto done = co_await common::run_blocking(std::move(job));
  (void)done;
}

net::awaitable<void> store_connections(std::shared_ptr<settings::AppConfig> config,
                                       nlohmann::json list) {
  config->set(secret_store::kConnectionsSettingsKey, list);
  auto saving = save_on_pool(std::move(config));
  co_await std::move(saving);
}

std::optional<std::string> opt_text(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint16_t> opt_port(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::uint16_t>();
}

// A record as secret_store::read_connection_record gives it (all 18 keys, types checked).
panel_server::ApiConnection connection_from_json(const nlohmann::json& r) {
  panel_server::ApiConnection c;
  c.name = opt_text(r, "name").value_or("");
  c.protocol = opt_text(r, "protocol").value_or("");
  c.host = opt_text(r, "host").value_or("");
  c.port = opt_port(r, "port").value_or(0);
  c.user = opt_text(r, "user").value_or("");
  c.pass = opt_text(r, "pass");
  c.auth_type = opt_text(r, "auth_type");
  c.key_path = opt_text(r, "key_path");
  c.passphrase = opt_text(r, "passphrase");
  c.remote_path = opt_text(r, "remote_path");
  if (auto it = r.find("use_tunnel"); it != r.end() && it->is_boolean()) c.use_tunnel = it->get<bool>();
  c.tunnel_host = opt_text(r, "tunnel_host");
  c.tunnel_port = opt_port(r, "tunnel_port");
  c.tunnel_user = opt_text(r, "tunnel_user");
  c.tunnel_auth_type = opt_text(r, "tunnel_auth_type");
  c.tunnel_pass = opt_text(r, "tunnel_pass");
  c.tunnel_key_path = opt_text(r, "tunnel_key_path");
  c.tunnel_passphrase = opt_text(r, "tunnel_passphrase");
  return c;
}

std::optional<std::string> non_empty(std::optional<std::string> password) {
  if (password && password->empty()) return std::nullopt;
  return password;
}


namespace fs_local = om_platform::fs_local;

// Transfers at least this large give their freed memory back to the system afterwards.
constexpr std::uint64_t kGiveBackAfter = 8 * 1024 * 1024;

// At most `limit` + 1 bytes of a file: the provider's known size is checked first, then what
// arrives is counted, so a source that reports no size or 0 (a device) still stops. None when
// the file is larger than `limit`.
net::awaitable<common::Result<std::optional<fm_core::Bytes>>> collect_bounded(
    fm_core::rpc::FileReader& reader, std::uint64_t limit) {
  using Out = common::Result<std::optional<fm_core::Bytes>>;
  if (auto known = reader.size(); known && *known > limit) co_return Out(std::nullopt);
  fm_core::Bytes out;
  for (;;) {
    auto chunk = co_await reader.read();
    if (!chunk) co_return common::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    if (out.size() + chunk->size() > limit) co_return Out(std::nullopt);
    out += *chunk;
  }
  co_return Out(std::move(out));
}

// Moves one opened file into another provider in bounded chunks. The destination's writer
// keeps the old file until its commit, so a failure leaves nothing under the target's name.
net::awaitable<common::Result<std::uint64_t>> pump(fm_core::rpc::FileReader& reader,
                                                   fm_core::rpc::FileSystemRpc& destination,
                                                   std::string to) {
  const auto size = reader.size();
  auto writer = co_await destination.open_write(std::move(to), std::nullopt, size);
  if (!writer) co_return common::unexpected(std::move(writer.error()));
  std::uint64_t moved = 0;
  for (;;) {
    auto chunk = co_await reader.read();
    if (!chunk) co_return common::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    moved += chunk->size();
    auto written = co_await (*writer)->write(std::move(*chunk));
    if (!written) co_return common::unexpected(std::move(written.error()));
  }
  auto committed = co_await (*writer)->commit();
  if (!committed) co_return common::unexpected(std::move(committed.error()));
  co_return moved;
}

// Whether a failure to open an entry as a file says it is none (a folder, a device, a FIFO,
// a socket): copy and move pass over such entries without a word.
bool is_no_file(const common::AppError& error) {
  const std::string text = error.text();
  return text == fs_local::kNotRegularFile || text == common::os_error_text(EISDIR) ||
         text == "Is a directory";
}

// The names of the folders a panel's active listing holds, to tell a selected folder from a
// file before a provider is asked to read it (remote servers answer that in words of their
// own). Built on first use.
class ListedFolders {
 public:
  explicit ListedFolders(const RouterState& panel)
      : listing_(panel.nav().active().entries), prefix_(panel.nav().absolute_path()) {
    if (prefix_ != "/") prefix_ += '/';
  }

  // `path` as the browser sent it (an absolute panel path).
  bool holds(const std::string& path) {
    if (!path.starts_with(prefix_)) return false;
    std::string name = trim_trailing_slashes(path.substr(prefix_.size()));
    if (name.empty() || name.find('/') != std::string::npos) return false;
    if (!built_) {
      for (const auto& e : *listing_) {
        if (e.is_dir) names_.insert(e.name);
      }
      built_ = true;
    }
    return names_.contains(name);
  }

 private:
  panel_core::nav::Listing listing_;
  std::string prefix_;
  bool built_ = false;
  std::unordered_set<std::string> names_;
};

// The failures of one file command: the first one's text, then how many more there were.
class Failures {
 public:
  void add(std::string text) {
    if (count_++ == 0) first_ = std::move(text);
  }
  Done result() const {
    if (count_ == 0) return Done{};
    std::string text = first_;
    if (count_ > 1) text += " (and " + std::to_string(count_ - 1) + " more)";
    return tl::unexpected(std::move(text));
  }

 private:
  std::uint64_t count_ = 0;
  std::string first_;
};

// One entry of a copy or move between two local folders, on the blocking pool.
struct LocalStep {
  enum class Kind { skipped, copied, moved, failed } kind = Kind::failed;
  std::string failure;
};

LocalStep transfer_local_file(const std::string& from, const std::string& to, bool move) {
  using Kind = LocalStep::Kind;
  struct stat st {};
  // Folders, devices, FIFOs and sockets are passed over; links are followed, as the copy does.
  if (::stat(from.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {Kind::skipped, {}};
  if (move) {
    // On one file system the file itself moves: same inode, no second copy.
    auto renamed = fs_local::rename_local_file(from, to);
    if (!renamed) return {Kind::failed, renamed.error().text()};
    if (*renamed) return {Kind::moved, {}};
  }
  auto copied = fs_local::copy_local_file_replacing(from, to);
  if (!copied) return {Kind::failed, copied.error().text()};
  return {Kind::copied, {}};
}

// Reads a spool file from its start, in chunks on the blocking pool.
class SpoolReader final : public fm_core::rpc::FileReader {
 public:
  SpoolReader(std::shared_ptr<panel_server::BodySink> owner, int fd, std::uint64_t size)
      : owner_(std::move(owner)), fd_(fd), size_(size) {}
  std::optional<std::uint64_t> size() const override { return size_; }
  Task<fm_core::Bytes> read() override {
    OM_ASSERT_ON_OWNER_THREAD();
    // The body was written through the same descriptor: read it from its start.
    auto job = [fd = fd_, rewind = !started_]() -> common::Result<fm_core::Bytes> {
      if (rewind && ::lseek(fd, 0, SEEK_SET) < 0) {
        return common::unexpected(common::from_errno(errno));
      }
      return fs_local::read_chunk(fd, fm_core::rpc::kTransferChunk);
    };
    started_ = true;
    co_return co_await common::run_blocking(std::move(job));
  }

 private:
  std::shared_ptr<panel_server::BodySink> owner_;  // keeps the spool open
  int fd_;
  std::uint64_t size_;
  bool started_ = false;
  OM_THREAD_CHECKER();
};

}  // namespace

ConsoleBackend::ConsoleBackend(std::shared_ptr<RouterState> left,
                               std::shared_ptr<RouterState> right,
                               std::shared_ptr<settings::AppConfig> config,
                               std::shared_ptr<panel_server::LocalStreams> local_streams)
    : left_(std::move(left)),
      right_(std::move(right)),
      config_(std::move(config)),
      local_streams_(std::move(local_streams)) {
  before_answer();
  // Made on one thread and handed to the one that runs the commands: the first command binds
  // the owner-thread check.
  OM_DETACH_FROM_THREAD();
}

namespace {

// The panel path of the archive the active level is inside ("/dir/a.zip", through each archive
// entered on the way), or none when the active level is not inside an archive.
std::optional<std::string> archive_prefix(const RouterState& panel) {
  const auto& levels = panel.nav().levels();
  // The deepest archive level whose provider serves the active level.
  const auto& active_provider = levels.back().provider;
  std::size_t archive_level = 0;
  for (std::size_t i = levels.size(); i-- > 1;) {
    if (levels[i].provider != active_provider) break;
    if (levels[i].path == "/" && levels[i - 1].provider != active_provider) {
      archive_level = i;
      break;
    }
  }
  if (archive_level == 0) return std::nullopt;
  std::string prefix;
  for (std::size_t i = 1; i <= archive_level; ++i) prefix += "/" + levels[i].name;
  return prefix;
}

}  // namespace

bool shows_local_disk(const RouterState& panel) {
  const auto& provider = panel.active_provider();
  return provider && provider->is_local() && !archive_prefix(panel);
}

panel_server::CmdResult<panel_server::LocalFile> open_local_stream(const std::string& path) {
  const std::string too_large = "file too large to stream (100 MB max)";
  auto opened = fs_local::open_regular_file(path);
  if (!opened) return tl::unexpected(opened.error().text());
  if (opened->size > kMaxStream) return tl::unexpected(too_large);
  if (!opened->exact_size) {
    // Its length is known only once it is read: read now, so that the answer announces it.
    auto read = fs_local::read_to_end(opened->fd.get(), opened->size, kMaxStream);
    if (!read) return tl::unexpected(read.error().text());
    if (read->size() > kMaxStream) return tl::unexpected(too_large);
    return panel_server::LocalFile(std::move(*read));
  }
  return panel_server::LocalFile(panel_server::OpenFile(opened->fd.release(), opened->size));
}

std::string ConsoleBackend::provider_path(const RouterState& panel, const std::string& path) const {
  const std::optional<std::string> found = archive_prefix(panel);
  if (!found) return path;
  const std::string& prefix = *found;
  if (path == prefix) return "/";
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
      path[prefix.size()] == '/') {
    return path.substr(prefix.size());
  }
  return path;
}

void ConsoleBackend::before_answer() {
  OM_ASSERT_ON_OWNER_THREAD();
  if (!local_streams_) return;
  local_streams_->mark(PanelSide::left, shows_local_disk(*left_));
  local_streams_->mark(PanelSide::right, shows_local_disk(*right_));
}

net::awaitable<Done> ConsoleBackend::enter(PanelSide side, std::string name) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  p.set_selected(name);
  auto saved_nav = p.nav();
  const bool saved_selector = p.showing_selector();
  {
    auto& nav = p.nav();
    const PathLevel& active = nav.active();
    std::string child = active.path == "/" ? "/" + name : active.path + "/" + name;
    auto provider = active.provider;
    if (panel_core::nav::is_archive(name)) {
      auto archive = panel_core::nav::open_archive(std::move(child), provider);
      nav.push(PathLevel(name, "/", std::move(archive)));
    } else {
      nav.push(PathLevel(name, std::move(child), std::move(provider)));
    }
  }
  co_return co_await show_and_record(p, std::move(saved_nav), saved_selector);
}

net::awaitable<Done> ConsoleBackend::show_and_record(RouterState& p, panel_core::nav::NavPath before,
                                                     bool before_selector) {
  // Only the level this command made active is recorded or restored: a listing that comes
  // back after the user moved on belongs to nobody and is dropped.
  const std::uint64_t shown = p.nav().active().id;
  auto listed = co_await p.show_active();
  if (p.nav().active().id != shown) co_return Done{};
  if (!listed) {
    p.nav() = std::move(before);
    p.set_showing_selector(before_selector);
    co_return tl::unexpected(listed.error().text());
  }
  p.record_history_snapshot();
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::go_up(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto before = p.nav();
  if (!p.nav().pop()) co_return Done{};
  co_return co_await show_and_record(p, std::move(before), p.showing_selector());
}

net::awaitable<Done> ConsoleBackend::go_back(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto shown = co_await panel(side).go_back();
  if (!shown) co_return tl::unexpected(shown.error().text());
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::go_forward(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto shown = co_await panel(side).go_forward();
  if (!shown) co_return tl::unexpected(shown.error().text());
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::go_to_level(PanelSide side, std::uint64_t level) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto before = p.nav();
  p.nav().truncate_to(static_cast<std::size_t>(level));
  co_return co_await show_and_record(p, std::move(before), p.showing_selector());
}

net::awaitable<Done> ConsoleBackend::go_home(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto before = p.nav();
  const bool before_selector = p.showing_selector();
  p.reset_to_base();
  p.set_showing_selector(true);
  const std::uint64_t opened = p.nav().active().id;
  auto listed = co_await p.list_active();
  if (!listed && p.nav().active().id == opened) {
    p.nav() = std::move(before);
    p.set_showing_selector(before_selector);
    co_return tl::unexpected(listed.error().text());
  }
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::refresh_panel(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  const std::uint64_t asked = p.nav().active().id;
  auto listed = co_await p.list_active();
  if (!listed && p.nav().active().id == asked) co_return tl::unexpected(listed.error().text());
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::activate_source(PanelSide side, std::string key) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  std::string path;
  if (key.starts_with("net:")) {
    const std::string name = key.substr(4);
    auto saved = secret_store::find_saved_connection(stored_connections(*config_), name);
    if (!saved) {
      co_return tl::unexpected("no saved connection named " + common::quoted_literal(name));
    }
    auto connection = connection_from_json(*saved);
    co_return co_await connect_provider(side, std::move(connection));
  } else if (key == "root") {
    path = "/";
  } else if (key == "home") {
    path = home_folder().value_or("/");
  } else if (key.starts_with("/")) {
    path = key;
  } else {
    co_return tl::unexpected("unknown source key: " + key);
  }
  auto segments = panel_core::parse_path_to_segments(path);
  auto local = p.local_provider();
  auto levels = panel_core::nav::build_levels(segments, local);
  // A failed listing puts the panel back where the user saw it.
  auto saved_nav = p.nav();
  const bool saved_selector = p.showing_selector();
  p.nav() = panel_core::nav::NavPath::from_levels(std::move(levels), local);
  p.set_showing_selector(false);
  const std::uint64_t opened = p.nav().active().id;
  auto listed = co_await p.list_active();
  if (!listed) {
    if (p.nav().active().id == opened) {
      p.nav() = std::move(saved_nav);
      p.set_showing_selector(saved_selector);
    }
    co_return tl::unexpected(listed.error().text());
  }
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::add_tab(PanelSide) { co_return Done{}; }
net::awaitable<Done> ConsoleBackend::close_tab(PanelSide, std::uint32_t) { co_return Done{}; }
net::awaitable<Done> ConsoleBackend::switch_tab(PanelSide, std::uint32_t) { co_return Done{}; }

net::awaitable<Done> ConsoleBackend::transfer(PanelSide source, PanelSide destination,
                                              std::vector<std::string> paths, bool remove_source) {
  RouterState& src = panel(source);
  RouterState& dst = panel(destination);
  // Taken once: the panels may move while the entries are handled one after the other.
  auto src_provider = src.active_provider();
  auto dst_provider = dst.active_provider();
  const std::string dst_folder = dst.nav().active().path;
  const bool local_pair = src_provider->is_local() && dst_provider->is_local();
  ListedFolders folders(src);
  Failures failures;
  std::uint64_t moved = 0;
  for (const auto& path : paths) {
    // Folders are not copied.
    if (folders.holds(path)) continue;
    const std::string from = provider_path(src, path);
    const std::string to = child_path(dst_folder, target_name(path));
    // Rewriting a file onto itself would gain nothing, and a move would then delete it.
    const bool same = co_await same_entry(*src_provider, from, *dst_provider, to);
    if (same) continue;
    if (local_pair) {
      // Through the kernel, on the pool.
      auto job = [from, to, remove_source] { return transfer_local_file(from, to, remove_source); };
      auto step = co_await common::run_blocking(std::move(job));
      if (!step) {
        failures.add(step.error().text());
        continue;
      }
      if (step->kind == LocalStep::Kind::skipped || step->kind == LocalStep::Kind::moved) {
        continue;
      }
      if (step->kind == LocalStep::Kind::failed) {
        failures.add(std::move(step->failure));
        continue;
      }
    } else {
      auto reader = co_await src_provider->open_read(from);
      if (!reader) {
        if (!is_no_file(reader.error())) failures.add(reader.error().text());
        continue;
      }
      auto pumped = co_await pump(**reader, *dst_provider, to);
      if (!pumped) {
        failures.add(pumped.error().text());
        continue;
      }
      moved += *pumped;
    }
    if (!remove_source) continue;
    std::vector<std::string> one{from};
    auto deleted = co_await src_provider->delete_entries(std::move(one));
    if (!deleted) failures.add(deleted.error().text());
  }
  if (moved >= kGiveBackAfter) common::give_back_memory();
  auto listed_dst = co_await dst.list_active();
  (void)listed_dst;
  if (remove_source) {
    auto listed_src = co_await src.list_active();
    (void)listed_src;
  }
  co_return failures.result();
}

net::awaitable<Done> ConsoleBackend::copy(PanelSide source, PanelSide destination,
                                          std::vector<std::string> paths) {
  OM_ASSERT_ON_OWNER_THREAD();
  co_return co_await transfer(source, destination, std::move(paths), false);
}

net::awaitable<Done> ConsoleBackend::move_entries(PanelSide source, PanelSide destination,
                                                  std::vector<std::string> paths) {
  OM_ASSERT_ON_OWNER_THREAD();
  co_return co_await transfer(source, destination, std::move(paths), true);
}

net::awaitable<Done> ConsoleBackend::mkdir(PanelSide side, std::string name) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto provider = p.active_provider();
  std::string folder = p.nav().active().path;
  auto made = co_await provider->create_directory(std::move(folder), std::move(name), std::nullopt);
  if (!made) co_return tl::unexpected(made.error().text());
  auto listed = co_await p.list_active();
  (void)listed;
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::delete_entries(PanelSide side, std::vector<std::string> paths) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto provider = p.active_provider();
  for (auto& path : paths) path = provider_path(p, path);
  auto removed = co_await provider->delete_entries(std::move(paths));
  // Entries before a failure are gone: the panel shows what is left either way.
  auto listed = co_await p.list_active();
  (void)listed;
  if (!removed) co_return tl::unexpected(removed.error().text());
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::rename(PanelSide side, std::string old_path,
                                            std::string new_name) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto provider = p.active_provider();
  old_path = provider_path(p, old_path);
  std::string parent;
  const auto slash = old_path.rfind('/');
  if (slash != std::string::npos && slash != 0) parent = old_path.substr(0, slash);
  parent = trim_trailing_slashes(std::move(parent));
  std::string new_path = parent + "/" + new_name;
  auto renamed = co_await provider->rename_entry(std::move(old_path), std::move(new_path));
  if (!renamed) co_return tl::unexpected(renamed.error().text());
  auto listed = co_await p.list_active();
  (void)listed;
  co_return Done{};
}

net::awaitable<Reply<panel_server::ApiFileContent>> ConsoleBackend::read_file(PanelSide side,
                                                                               std::string path) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto provider = p.active_provider();
  panel_server::ApiFileContent out;
  out.path = path;
  // Opened first, so a file that cannot be read answers why; then the size rule, from the
  // size the provider knows, before any byte is collected.
  auto reader = co_await provider->open_read(provider_path(p, path));
  if (!reader) co_return tl::unexpected(reader.error().text());
  auto data = co_await collect_bounded(**reader, kMaxTextRead);
  if (!data) co_return tl::unexpected(data.error().text());
  if (!*data || !common::is_valid_utf8(**data)) {
    out.is_binary = true;
  } else {
    out.content = std::move(**data);
    out.is_binary = false;
  }
  co_return out;
}

net::awaitable<Reply<panel_server::StreamContent>> ConsoleBackend::stream_file(
    PanelSide side, std::string path) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto provider = p.active_provider();
  const std::string inner = provider_path(p, path);
  const std::string too_large = "file too large to stream (100 MB max)";
  if (provider->is_local()) {
    // The HTTP worker opens the file, off this thread: it reads only the bytes it answers. Only
    // regular files are streamed, and opening never blocks on what the entry is.
    auto open = [inner] { return open_local_stream(inner); };
    co_return panel_server::StreamContent(panel_server::LocalFileOpener{std::move(open)});
  }
  auto reader = co_await provider->open_read(inner);
  if (!reader) co_return tl::unexpected(reader.error().text());
  auto data = co_await collect_bounded(**reader, kMaxStream);
  if (!data) co_return tl::unexpected(data.error().text());
  if (!*data) co_return tl::unexpected(too_large);
  co_return panel_server::StreamContent(std::move(**data));
}

net::awaitable<Done> ConsoleBackend::write_file(PanelSide side, std::string path,
                                                std::string content) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto provider = p.active_provider();
  std::string inner = provider_path(p, path);
  auto written =
      co_await provider->write_file(std::move(inner), std::move(content), std::nullopt, {});
  if (!written) co_return tl::unexpected(written.error().text());
  auto listed = co_await p.list_active();
  (void)listed;
  co_return Done{};
}

net::awaitable<Reply<std::shared_ptr<panel_server::BodySink>>> ConsoleBackend::open_upload(
    PanelSide side, std::string path) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto provider = p.active_provider();
  std::string inner = provider_path(p, path);
  std::shared_ptr<panel_server::BodySink> sink;
  if (provider->is_local()) {
    auto job = [inner]() -> common::Result<std::unique_ptr<fs_local::LocalFileWriter>> {
      // Only a regular file is uploaded over; a device or FIFO is refused without blocking.
      struct stat st {};
      if (::stat(inner.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return common::unexpected(common::io(std::string(fs_local::kNotRegularFile)));
      }
      return fs_local::LocalFileWriter::open(inner, std::nullopt, std::nullopt);
    };
    auto writer = co_await common::run_blocking(std::move(job));
    if (!writer) co_return tl::unexpected(writer.error().text());
    sink = std::make_shared<UploadSpool>(std::move(*writer));
  } else {
    auto spool = co_await common::run_blocking(fs_local::make_unnamed_file);
    if (!spool) co_return tl::unexpected(spool.error().text());
    sink = std::make_shared<UploadSpool>(std::move(*spool));
  }
  co_return sink;
}

net::awaitable<Done> ConsoleBackend::upload_file(PanelSide side, std::string path,
                                                 std::shared_ptr<panel_server::BodySink> body) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto* spool = dynamic_cast<UploadSpool*>(body.get());
  if (spool == nullptr) co_return tl::unexpected(std::string("upload was not opened"));
  const std::uint64_t size = spool->size();
  if (spool->local()) {
    // The body is already beside the target: its last piece, fsync and rename, on the pool.
    auto job = [body]() -> common::Result<void> {
      auto* kept = static_cast<UploadSpool*>(body.get());
      if (auto failed = kept->flush()) return common::unexpected(common::io(std::move(*failed)));
      return kept->local()->commit();
    };
    auto committed = co_await common::run_blocking(std::move(job));
    if (!committed) co_return tl::unexpected(committed.error().text());
  } else {
    auto job = [body] { return static_cast<UploadSpool*>(body.get())->flush(); };
    auto flushed = co_await common::run_blocking(std::move(job));
    if (!flushed) co_return tl::unexpected(flushed.error().text());
    if (*flushed) co_return tl::unexpected(std::move(**flushed));
    auto provider = p.active_provider();
    std::string inner = provider_path(p, path);
    auto writer = co_await provider->open_write(std::move(inner), std::nullopt, size);
    if (!writer) co_return tl::unexpected(writer.error().text());
    SpoolReader reader(body, spool->spool(), size);
    for (;;) {
      auto chunk = co_await reader.read();
      if (!chunk) co_return tl::unexpected(chunk.error().text());
      if (chunk->empty()) break;
      auto written = co_await (*writer)->write(std::move(*chunk));
      if (!written) co_return tl::unexpected(written.error().text());
    }
    auto committed = co_await (*writer)->commit();
    if (!committed) co_return tl::unexpected(committed.error().text());
  }
  body.reset();
  if (size >= kGiveBackAfter) common::give_back_memory();
  auto listed = co_await p.list_active();
  (void)listed;
  co_return Done{};
}

std::vector<panel_server::ApiDrive> ConsoleBackend::get_drives() {
  OM_ASSERT_ON_OWNER_THREAD();
  std::vector<panel_server::ApiDrive> rows;
  rows.push_back({"Root", "root", "/", "home.svg", "root", "", false, true});
  if (auto home = home_folder()) {
    rows.push_back({"Home", "home", *home, "at-home.svg", "home", "", false, true});
  }
  for (auto& d : virtualfs::utils::get_drives()) {
    rows.push_back({d.name, d.path, d.path, "ssd.svg", "drive", "", false, d.online});
  }
  for (auto& c : get_connections()) {
    rows.push_back({c.name, "net:" + c.name, "", common::to_lower(c.protocol) + ".svg", "net",
                    c.user + "@" + c.host, false, true});
  }
  return rows;
}

Reply<nlohmann::json> ConsoleBackend::get_settings() {
  OM_ASSERT_ON_OWNER_THREAD();
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : kSettingsKeys) {
    if (auto value = config_->get(key)) out[key] = std::move(*value);
  }
  return out;
}

net::awaitable<Done> ConsoleBackend::set_settings(nlohmann::json value) {
  OM_ASSERT_ON_OWNER_THREAD();
  if (!value.is_object()) co_return tl::unexpected(std::string("settings must be a JSON object"));
  // nlohmann's object keeps its keys in ascending order.
  for (const auto& [key, member] : value.items()) {
    if (!is_settable(key)) {
      co_return tl::unexpected(common::quoted_literal(key) + " is not a settable setting");
    }
  }
  for (const auto& [key, member] : value.items()) config_->set(key, member);
  auto saving = save_on_pool(config_);
  co_await std::move(saving);
  co_return Done{};
}

void set_remote_provider_factory(RemoteProviderFactory factory) {
  remote_factory() = std::move(factory);
}

std::vector<panel_server::ApiConnection> ConsoleBackend::get_connections() {
  OM_ASSERT_ON_OWNER_THREAD();
  std::vector<panel_server::ApiConnection> out;
  for (const auto& record : secret_store::listed_connections(stored_connections(*config_))) {
    out.push_back(connection_from_json(record));
  }
  return out;
}

net::awaitable<Done> ConsoleBackend::save_connection(panel_server::ApiConnection connection) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto list = secret_store::save_connection(secret_store::process_keystore(),
                                            stored_connections(*config_),
                                            panel_server::to_json_value(connection));
  if (!list) co_return tl::unexpected(list.error().text());
  auto storing = store_connections(config_, std::move(*list));
  co_await std::move(storing);
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::delete_connection(std::string name) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto list = secret_store::delete_connection(stored_connections(*config_), name);
  if (!list) co_return tl::unexpected(list.error().text());
  auto storing = store_connections(config_, std::move(*list));
  co_await std::move(storing);
  co_return Done{};
}

Reply<std::string> ConsoleBackend::export_connections(std::optional<std::string> password) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto text = secret_store::export_connections(secret_store::process_keystore(),
                                               stored_connections(*config_),
                                               non_empty(std::move(password)));
  if (!text) return tl::unexpected(text.error().text());
  return std::move(*text);
}

net::awaitable<Reply<std::uint64_t>> ConsoleBackend::import_connections(
    std::string data, std::optional<std::string> password) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto imported = secret_store::import_connections(secret_store::process_keystore(),
                                                   stored_connections(*config_), data,
                                                   non_empty(std::move(password)));
  if (!imported) co_return tl::unexpected(imported.error().text());
  const std::uint64_t count = imported->count;
  auto storing = store_connections(config_, std::move(imported->list));
  co_await std::move(storing);
  co_return count;
}

net::awaitable<Done> ConsoleBackend::connect_to(PanelSide side,
                                                panel_server::ApiConnection connection) {
  OM_ASSERT_ON_OWNER_THREAD();
  nlohmann::json record = panel_server::to_json_value(connection);
  if (auto saved = secret_store::find_saved_connection(stored_connections(*config_),
                                                       connection.name)) {
    // Only secrets saved for this very endpoint are filled in.
    secret_store::complete_missing_secrets(record, *saved);
  }
  auto completed = connection_from_json(record);
  co_return co_await connect_provider(side, std::move(completed));
}

net::awaitable<Done> ConsoleBackend::connect_provider(PanelSide side,
                                                      panel_server::ApiConnection connection) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto opened = connection_from_json(secret_store::open_connection_secrets(
      secret_store::process_keystore(), panel_server::to_json_value(connection)));
  const std::string protocol = common::to_upper(opened.protocol);
  fm_core::rpc::ProviderPtr provider;
  if ((protocol == "FTP" || protocol == "SFTP" || protocol == "WEBDAV") && remote_factory()) {
    auto executor = co_await net::this_coro::executor;
    provider = remote_factory()(opened, executor);
  }
  if (!provider) co_return tl::unexpected("unknown protocol: " + protocol);

  auto saved_nav = p.nav();
  const bool saved_selector = p.showing_selector();
  p.set_active_provider(provider);
  p.set_showing_selector(false);
  if (opened.remote_path && !opened.remote_path->empty() && *opened.remote_path != "/") {
    auto levels =
        panel_core::nav::build_levels(panel_core::parse_path_to_segments(*opened.remote_path),
                                      provider);
    p.nav() = panel_core::nav::NavPath::from_levels(std::move(levels), provider);
  }
  const std::uint64_t opened_level = p.nav().active().id;
  auto listed = co_await p.list_active();
  if (!listed) {
    // A connection that cannot be listed leaves the panel where the user saw it.
    if (p.nav().active().id == opened_level) {
      p.nav() = std::move(saved_nav);
      p.set_showing_selector(saved_selector);
    }
    co_return tl::unexpected(listed.error().text());
  }
  co_return Done{};
}

}  // namespace omb_webserver
