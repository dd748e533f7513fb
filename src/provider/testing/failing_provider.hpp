#pragma once
// Test fake: a provider wrapper that fails chosen calls of another provider.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/file_system_rpc.hpp"

namespace fm_core::testing {

// Wraps another provider and fails chosen task calls with a given error before they reach
// it (nothing is touched); every other call is passed through unchanged. Task calls are
// counted from 1 in the order they start, failed ones included.
class FailingProvider final : public rpc::FileSystemRpc {
 public:
  explicit FailingProvider(rpc::ProviderPtr inner) : inner_(std::move(inner)) {}

  // The nth task call of any operation.
  void fail_nth_call(std::size_t n, AppError error);
  // Calls of `op` (e.g. "write_file"): every one when nth is 0, else only its nth.
  void fail_operation(std::string op, AppError error, std::size_t nth = 0);
  // Calls of `op` that name `path` (for delete_entries: among their paths).
  void fail_path(std::string op, std::string path, AppError error);

  std::size_t call_count() const { return log_.size(); }
  // "op path" for every task call, in order, failed ones included.
  const std::vector<std::string>& log() const { return log_; }
  const rpc::ProviderPtr& inner() const { return inner_; }

  const FileSystemRpc* as_any() const override { return inner_->as_any(); }
  Task<Bytes> read_file_opt(std::string path, ProgressCallback progress, bool direct) override;
  std::vector<PathSegment> get_path_segments(std::string_view path) const override {
    return inner_->get_path_segments(path);
  }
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
  Task<void> extract_archive(std::string archive_path) override;
  Task<void> compress_to_archive(std::string source, std::string destination) override;
  void request_file_download(std::string path) override {
    inner_->request_file_download(std::move(path));
  }
  void trigger_file_upload(std::string folder, std::string name,
                           std::string local_source) override {
    inner_->trigger_file_upload(std::move(folder), std::move(name), std::move(local_source));
  }
  bool is_local() const override { return inner_->is_local(); }
  bool is_read_only() const override { return inner_->is_read_only(); }
  bool is_root_fs() const override { return inner_->is_root_fs(); }
  std::optional<std::string> connection_id() const override { return inner_->connection_id(); }
  std::optional<std::string> display_name() const override { return inner_->display_name(); }
  std::optional<std::string> get_icon_svg() const override { return inner_->get_icon_svg(); }
  std::string get_icon(std::string_view path) const override { return inner_->get_icon(path); }
  std::optional<std::vector<std::string>> get_ssh_connection_command(
      std::string_view working_folder) const override {
    return inner_->get_ssh_connection_command(working_folder);
  }
  std::optional<std::chrono::seconds> content_wait() const override {
    return inner_->content_wait();
  }

 private:
  struct Rule {
    std::string op;    // empty: any
    std::string path;  // empty: any
    std::size_t nth;   // 0: every matching call
    AppError error;
    std::size_t seen = 0;
  };
  // Counts the call; the error of the first rule it meets, if any.
  std::optional<AppError> check(std::string_view op, const std::vector<std::string>& paths);

  rpc::ProviderPtr inner_;
  std::vector<Rule> rules_;
  std::vector<std::string> log_;
};

}  // namespace fm_core::testing
