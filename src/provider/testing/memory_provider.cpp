/*
 * Keeps a file tree in a map from normalised path to node and serves file operations from it,
 * reporting most failures as errno values. Task operations first await enter(), which logs the
 * call and runs an optional hook, and only then look at the tree, so they see whatever the hook
 * changed. Folders hold no child lists: membership follows from key prefixes, so code that adds a
 * node must see to it that the parent exists. The add_ methods create missing parents for setup,
 * while the operations report ENOENT.
 */
#include "provider/testing/memory_provider.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

#include "common/paths.hpp"

namespace fm_core::testing {
namespace {

using common::unexpected;

AppError sys(int err) { return common::from_errno(err); }

// Strictly below: a path is not below itself. The slash test keeps "/ab" from counting as below
// "/a". The root needs its own branch because its name already ends in the slash that the general
// test looks for after the folder.
bool is_below(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::string parent_of(const std::string& normalised) {
  return common::paths::parent(normalised).value_or("/");
}

}  // namespace

MemoryProvider::MemoryProvider() { nodes_["/"] = Node{true, {}, 0755, now_}; }

// Rebuilds the path from its segments so that one node has one key; a path without segments
// becomes "/".
std::string MemoryProvider::normalise(std::string_view path) {
  std::string out;
  for (const auto& segment : split_path_segments(path)) {
    out += '/';
    out += segment.name;
  }
  return out.empty() ? "/" : out;
}

void MemoryProvider::add_parents(const std::string& p) {
  if (p == "/") return;
  const std::string up = parent_of(p);
  // Outermost folders come first: for "/a/b/c" the recursion reaches "/", then adds "/a" and
  // "/a/b" on the way back. try_emplace leaves existing nodes alone, so their modes survive.
  add_parents(up);
  nodes_.try_emplace(up, Node{true, {}, 0755, now_});
}

void MemoryProvider::add_dir(std::string_view path, std::uint32_t mode) {
  const std::string p = normalise(path);
  add_parents(p);
  nodes_[p] = Node{true, {}, mode, now_};
}

void MemoryProvider::add_file(std::string_view path, Bytes data, std::uint32_t mode) {
  const std::string p = normalise(path);
  add_parents(p);
  nodes_[p] = Node{false, std::move(data), mode, now_};
}

bool MemoryProvider::exists(std::string_view path) const { return node(path) != nullptr; }

// Returns null for an unknown path. The pointer refers into the map and stays valid only until
// that entry is erased.
const MemoryProvider::Node* MemoryProvider::node(std::string_view path) const {
  auto it = nodes_.find(normalise(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

// An empty file gives an empty value, whereas a folder or a missing path gives nullopt.
std::optional<Bytes> MemoryProvider::file(std::string_view path) const {
  const Node* n = node(path);
  if (!n || n->is_dir) return std::nullopt;
  return n->data;
}

std::vector<std::string> MemoryProvider::paths() const {
  std::vector<std::string> out;
  for (const auto& [p, n] : nodes_) out.push_back(p);
  return out;
}

std::size_t MemoryProvider::calls(std::string_view op) const {
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [op](const auto& e) {
    // The space after the name must match too, so asking for "write" does not count "write_file
    // /a".
    return e.size() > op.size() && e.compare(0, op.size(), op) == 0 && e[op.size()] == ' ';
  }));
}

std::string MemoryProvider::get_icon(std::string_view) const { return icon_; }

net::awaitable<void> MemoryProvider::enter(std::string op, std::string path) {
  log_.push_back(op + " " + path);  // as the caller gave it
  if (before_) {
    auto hook = before_;  // the hook may replace itself
    co_await hook(std::move(op), std::move(path));
  }
}

// Expects a normalised path, since it looks the key up as given.
Result<void> MemoryProvider::check_dir(const std::string& path) const {
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return unexpected(sys(ENOENT));
  if (!it->second.is_dir) return unexpected(sys(ENOTDIR));
  return {};
}

// Includes the path itself if it exists. The keys are copied out, so callers can erase nodes while
// walking the result.
std::vector<std::string> MemoryProvider::tree(const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& [p, n] : nodes_) {
    if (p == path || is_below(p, path)) out.push_back(p);
  }
  return out;
}

void MemoryProvider::remove_tree(const std::string& path) {
  for (const auto& p : tree(path)) nodes_.erase(p);
}

MemoryProvider::Task<std::vector<RemoteFileEntry>> MemoryProvider::list_dir(std::string path) {
  co_await enter("list_dir", path);
  const std::string p = normalise(path);
  if (auto ok = check_dir(p); !ok) co_return unexpected(ok.error());
  std::vector<RemoteFileEntry> out;
  for (const auto& [child, n] : nodes_) {
    // The first test drops the folder itself, the second drops deeper descendants: listing "/a"
    // keeps "/a/b" but not "/a/b/c".
    if (!is_below(child, p) || parent_of(child) != p) continue;
    RemoteFileEntry e;
    e.name = child.substr(child.rfind('/') + 1);
    e.is_dir = n.is_dir;
    e.size = n.is_dir ? 0 : n.data.size();
    e.modified = n.modified;
    e.permissions = (n.is_dir ? S_IFDIR : S_IFREG) | n.mode;
    out.push_back(std::move(e));
  }
  co_return out;
}

MemoryProvider::Task<void> MemoryProvider::create_directory(std::string parent, std::string name,
                                                            std::optional<std::uint32_t> mode) {
  std::string target = common::paths::join(parent, name);
  co_await enter("create_directory", std::move(target));
  const std::string up = normalise(parent);
  if (auto ok = check_dir(up); !ok) co_return unexpected(ok.error());
  // A slash in the name would create a node further down, whose own parent was not checked.
  if (name.empty() || name.find('/') != std::string::npos) co_return unexpected(sys(EINVAL));
  const std::string p = normalise(common::paths::join(up, name));
  if (nodes_.count(p)) co_return unexpected(sys(EEXIST));
  // The mask keeps the permission, setuid, setgid and sticky bits and drops file type bits, so
  // 0100644 is stored as 0644.
  nodes_[p] = Node{true, {}, mode.value_or(0755) & 07777, now_};
  co_return Result<void>();
}

MemoryProvider::Task<void> MemoryProvider::delete_entries(std::vector<std::string> paths) {
  std::string first = paths.empty() ? std::string() : paths.front();
  co_await enter("delete_entries", std::move(first));
  // Entries are removed one by one and nothing is rolled back: with "/a" and a missing path, "/a"
  // is gone when ENOENT is returned. Listing a folder and then its child also ends in ENOENT. An
  // empty list succeeds.
  for (const auto& raw : paths) {
    const std::string p = normalise(raw);
    if (p == "/") co_return unexpected(common::other("refusing to remove the root folder"));
    if (!nodes_.count(p)) co_return unexpected(sys(ENOENT));
    remove_tree(p);
  }
  co_return Result<void>();
}

MemoryProvider::Task<void> MemoryProvider::rename_entry(std::string old_path,
                                                        std::string new_path) {
  co_await enter("rename_entry", old_path);
  const std::string from = normalise(old_path), to = normalise(new_path);
  auto src = nodes_.find(from);
  if (src == nodes_.end()) co_return unexpected(sys(ENOENT));
  // Moving a folder into its own subtree would leave the moved nodes without a parent.
  if (from == "/" || is_below(to, from)) co_return unexpected(sys(EINVAL));
  if (auto ok = check_dir(parent_of(to)); !ok) co_return unexpected(ok.error());
  // Must come before the replacement step, which would find the source as its own destination and
  // erase it.
  if (from == to) co_return Result<void>();
  if (auto dst = nodes_.find(to); dst != nodes_.end()) {
    // As rename(2): a file replaces a file; a folder only an empty folder.
    if (dst->second.is_dir != src->second.is_dir) {
      co_return unexpected(sys(dst->second.is_dir ? EISDIR : ENOTDIR));
    }
    // tree() counts the folder itself, so a size of 1 means it is empty.
    if (dst->second.is_dir && tree(to).size() > 1) co_return unexpected(sys(ENOTEMPTY));
    nodes_.erase(dst);
  }
  std::map<std::string, Node> moved;
  for (const auto& p : tree(from)) {
    // Only the prefix changes: renaming "/a" to "/b" turns "/a/x" into "/b" plus "/x". Nodes are
    // collected apart and merged once the old keys are gone; merge would skip keys already
    // present, which is why the destination was erased first.
    moved[to + p.substr(from.size())] = std::move(nodes_[p]);
    nodes_.erase(p);
  }
  nodes_.merge(moved);
  co_return Result<void>();
}

MemoryProvider::Task<void> MemoryProvider::duplicate_entry(std::string source,
                                                           std::string destination) {
  co_await enter("duplicate_entry", source);
  const std::string from = normalise(source), to = normalise(destination);
  if (!nodes_.count(from)) co_return unexpected(sys(ENOENT));
  if (is_below(to, from) || from == to) co_return unexpected(sys(EINVAL));
  if (auto ok = check_dir(parent_of(to)); !ok) co_return unexpected(ok.error());
  // Unlike a rename, a copy does not replace an existing destination, not even a file.
  if (nodes_.count(to)) co_return unexpected(sys(EEXIST));
  std::map<std::string, Node> copies;
  for (const auto& p : tree(from)) {
    Node n = nodes_[p];
    // Copies keep data and mode but get the current time; the source nodes stay as they are.
    n.modified = now_;
    copies[to + p.substr(from.size())] = std::move(n);
  }
  nodes_.merge(copies);
  co_return Result<void>();
}

MemoryProvider::Task<std::uint32_t> MemoryProvider::get_permissions(std::string path) {
  co_await enter("get_permissions", path);
  // Looked up after enter() has finished, so a hook that erases the node cannot leave a stale
  // pointer here.
  const Node* n = node(path);
  if (!n) co_return unexpected(sys(ENOENT));
  co_return static_cast<std::uint32_t>(n->is_dir ? S_IFDIR : S_IFREG) | n->mode;
}

MemoryProvider::Task<void> MemoryProvider::set_permissions(std::string path, std::uint32_t mode) {
  co_await enter("set_permissions", path);
  auto it = nodes_.find(normalise(path));
  if (it == nodes_.end()) co_return unexpected(sys(ENOENT));
  it->second.mode = mode & 07777;
  co_return Result<void>();
}

MemoryProvider::Task<Bytes> MemoryProvider::read_file(std::string path, ProgressCallback progress) {
  co_await enter("read_file", path);
  auto it = nodes_.find(normalise(path));
  if (it == nodes_.end()) co_return unexpected(sys(ENOENT));
  if (it->second.is_dir) co_return unexpected(sys(EISDIR));
  // Copied before the callback runs, so the result stays the same even if the callback alters the
  // tree.
  Bytes data = it->second.data;
  if (progress) progress(data.size());
  co_return data;
}

MemoryProvider::Task<void> MemoryProvider::write_file(std::string path, Bytes data,
                                                      std::optional<std::uint32_t> mode,
                                                      ProgressCallback progress) {
  co_await enter("write_file", path);
  const std::string p = normalise(path);
  if (p == "/") co_return unexpected(sys(EISDIR));
  if (auto ok = check_dir(parent_of(p)); !ok) co_return unexpected(ok.error());
  // Taken now because data is moved into the node before progress is reported.
  const std::uint64_t size = data.size();
  auto it = nodes_.find(p);
  if (it != nodes_.end()) {
    if (it->second.is_dir) co_return unexpected(sys(EISDIR));
    it->second.data = std::move(data);  // an existing file keeps its mode
    it->second.modified = now_;
  } else {
    // The requested mode counts only for a new file, with 0644 as the default.
    nodes_[p] = Node{false, std::move(data), mode.value_or(0644) & 07777, now_};
  }
  if (progress) progress(size);
  co_return Result<void>();
}

void MemoryProvider::request_file_download(std::string path) {
  downloads_.push_back(std::move(path));
}

void MemoryProvider::trigger_file_upload(std::string folder, std::string name,
                                         std::string local_source) {
  std::ifstream in(local_source, std::ios::binary);
  // A node is stored only if the local file opens and the folder exists; otherwise the upload is
  // just recorded, with no error. An existing file of that name is replaced, mode included.
  if (in && check_dir(normalise(folder))) {
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nodes_[normalise(common::paths::join(normalise(folder), name))] =
        Node{false, std::move(data), 0644, now_};
  }
  // Comes last because it moves the arguments that the steps above still read.
  uploads_.push_back({std::move(folder), std::move(name), std::move(local_source)});
}

}  // namespace fm_core::testing
