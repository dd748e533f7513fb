#include <cerrno>
#include <sys/stat.h>
#include <unordered_set>
#include <utility>

#include "common/memory.hpp"
#include "common/run_blocking.hpp"
#include "om-platform/local_disk.hpp"
#include "webserver-app/console_backend.hpp"
#include "webserver-app/console_backend_internal.hpp"

namespace omb_webserver {
namespace {

namespace fs_local = om_platform::fs_local;
using detail::kGiveBackAfter;
using detail::pump;
using detail::trim_trailing_slashes;

// The text after the last "/" (the whole path when it holds none).
std::string target_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string child_path(const std::string& folder, const std::string& name) {
  return trim_trailing_slashes(folder) + "/" + name;
}

// Same file reached twice through providers that are not both the local disk (that pair
// compares inodes in transfer_local_file): same provider and path, or same connection and path.
bool same_entry(const fm_core::rpc::FileSystemRpc& a, const std::string& a_path,
                const fm_core::rpc::FileSystemRpc& b, const std::string& b_path) {
  if (&a == &b) return a_path == b_path;
  auto ida = a.connection_id(), idb = b.connection_id();
  return ida && idb && *ida == *idb && a_path == b_path;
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
  if (::stat(from.c_str(), &st) == 0) {
    // Folders, devices, FIFOs and sockets are passed over; links are followed, as the copy
    // does.
    if (!S_ISREG(st.st_mode)) return {Kind::skipped, {}};
    // The same file reached twice (through a link, say): passed over, as same_entry does.
    struct stat target {};
    if (::stat(to.c_str(), &target) == 0 && target.st_dev == st.st_dev &&
        target.st_ino == st.st_ino) {
      return {Kind::skipped, {}};
    }
  }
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

}  // namespace

namespace detail {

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

}  // namespace detail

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
    if (local_pair) {
      // Through the kernel, on the pool, in one trip: the disk may be slow.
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
      // Rewriting a file onto itself would gain nothing, and a move would then delete it.
      if (same_entry(*src_provider, from, *dst_provider, to)) continue;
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

}  // namespace omb_webserver
