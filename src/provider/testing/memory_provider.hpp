#pragma once
// Test fakes beside the provider contract: an in-memory provider, and (failing_provider.hpp)
// a wrapper that fails chosen calls of another provider.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/file_system_rpc.hpp"
#include "provider/testing/failing_provider.hpp"

namespace fm_core::testing {

// Folders and files in a map keyed by normalised absolute path ("/" separated, empty pieces
// dropped, "." and ".." kept as names; "" is the root). The root folder always exists.
// Failures carry the texts the local disk gives ("No such file or directory (os error 2)",
// "File exists (os error 17)", ...). is_read_only and the other flags are only reported; the
// provider itself accepts every change. Single-threaded, like every provider.
class MemoryProvider final : public rpc::FileSystemRpc {
 public:
  struct Node {
    bool is_dir = false;
    Bytes data;
    std::uint32_t mode = 0;  // permission bits only
    std::int64_t modified = 0;
  };
  struct Upload {
    std::string folder, name, local_source;
    friend bool operator==(const Upload&, const Upload&) = default;
  };
  // Awaited at the start of every task operation with its name and first path, e.g. to
  // hold a listing back until a test releases it.
  using BeforeHook = std::function<net::awaitable<void>(std::string op, std::string path)>;

  MemoryProvider();

  // Seeding and inspection; these create missing parent folders (mode 0755), replace what is
  // at the path, and need no io_context.
  void add_dir(std::string_view path, std::uint32_t mode = 0755);
  void add_file(std::string_view path, Bytes data, std::uint32_t mode = 0644);
  bool exists(std::string_view path) const;
  const Node* node(std::string_view path) const;
  std::optional<Bytes> file(std::string_view path) const;
  std::vector<std::string> paths() const;  // every path, sorted, the root included
  static std::string normalise(std::string_view path);

  void set_display_name(std::optional<std::string> name) { display_name_ = std::move(name); }
  void set_connection_id(std::optional<std::string> id) { connection_id_ = std::move(id); }
  void set_read_only(bool read_only) { read_only_ = read_only; }
  void set_local(bool local) { local_ = local; }
  void set_icon(std::string icon) { icon_ = std::move(icon); }
  // The modification time given to what is created or written from now on.
  void set_now(std::int64_t unix_seconds) { now_ = unix_seconds; }
  void set_before_hook(BeforeHook hook) { before_ = std::move(hook); }

  // "op path" for every task operation so far, in order.
  const std::vector<std::string>& log() const { return log_; }
  std::size_t calls(std::string_view op) const;
  const std::vector<std::string>& downloads() const { return downloads_; }
  const std::vector<Upload>& uploads() const { return uploads_; }

  // The contract.
  const FileSystemRpc* as_any() const override { return this; }
  Task<std::vector<RemoteFileEntry>> list_dir(std::string path) override;
  Task<void> create_directory(std::string parent, std::string name,
                              std::optional<std::uint32_t> mode) override;
  Task<void> delete_entries(std::vector<std::string> paths) override;
  Task<void> rename_entry(std::string old_path, std::string new_path) override;
  Task<void> duplicate_entry(std::string source, std::string destination) override;
  Task<std::uint32_t> get_permissions(std::string path) override;
  Task<void> set_permissions(std::string path, std::uint32_t mode) override;
  Task<Bytes> read_file(std::string path, ProgressCallback progress) override;
  Task<void> write_file(std::string path, Bytes data, std::optional<std::uint32_t> mode,
                        ProgressCallback progress) override;
  // Records the path.
  void request_file_download(std::string path) override;
  // Records the call and, when the local file can be read, stores it at folder/name.
  void trigger_file_upload(std::string folder, std::string name, std::string local_source) override;
  bool is_local() const override { return local_; }
  bool is_read_only() const override { return read_only_; }
  std::optional<std::string> connection_id() const override { return connection_id_; }
  std::optional<std::string> display_name() const override { return display_name_; }
  std::string get_icon(std::string_view path) const override;

 private:
  net::awaitable<void> enter(std::string op, std::string path);
  void add_parents(const std::string& normalised);
  Result<void> check_dir(const std::string& path) const;  // an existing folder
  void remove_tree(const std::string& path);
  std::vector<std::string> tree(const std::string& path) const;  // path and all below it

  std::map<std::string, Node> nodes_;
  std::optional<std::string> display_name_, connection_id_;
  bool read_only_ = false, local_ = false;
  std::string icon_ = "icons/folder.svg";
  std::int64_t now_ = 1700000000;
  BeforeHook before_;
  std::vector<std::string> log_, downloads_;
  std::vector<Upload> uploads_;
};

}  // namespace fm_core::testing
