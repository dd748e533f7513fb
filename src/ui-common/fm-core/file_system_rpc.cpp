/*
 * Supplies the behaviour a provider inherits for operations it does not override: reads are
 * forwarded, paths are split by one shared function, and the optional operations report failure as
 * a result.
 */
#include "ui-common/fm-core/file_system_rpc.hpp"

namespace fm_core {

std::vector<PathSegment> split_path_segments(std::string_view path) {
  std::vector<PathSegment> out;
  std::string cumulative;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/' && path[i] != '\\') ++i;
    // Reached with nothing left but separators: for "a/" the second pass skips the slash and hits
    // the end, and without the break an empty segment would be added.
    if (i == start) break;
    std::string_view piece = path.substr(start, i - start);
    // Rebuilt rather than cut from the input, so "a\\b//c" yields "/a", "/a/b", "/a/b/c".
    cumulative += '/';
    cumulative += piece;
    out.push_back({std::string(piece), cumulative});
  }
  return out;
}

namespace rpc {

FileSystemRpc::Task<Bytes> FileSystemRpc::read_file_opt(std::string path, ProgressCallback progress,
                                                        bool /*direct*/) {
  // Virtual call: the provider's own read_file runs, and its error passes through unchanged.
  co_return co_await read_file(std::move(path), std::move(progress));
}

std::vector<PathSegment> FileSystemRpc::get_path_segments(std::string_view path) const {
  return split_path_segments(path);
}

FileSystemRpc::Task<void> FileSystemRpc::duplicate_entry(std::string, std::string) {
  // The co_return makes this a coroutine, so the error reaches the caller through co_await.
  co_return common::unexpected(common::not_implemented());
}
FileSystemRpc::Task<std::uint32_t> FileSystemRpc::get_permissions(std::string) {
  co_return common::unexpected(common::not_implemented());
}
FileSystemRpc::Task<void> FileSystemRpc::set_permissions(std::string, std::uint32_t) {
  co_return common::unexpected(common::not_implemented());
}
FileSystemRpc::Task<void> FileSystemRpc::extract_archive(std::string) {
  co_return common::unexpected(common::not_implemented());
}
FileSystemRpc::Task<void> FileSystemRpc::compress_to_archive(std::string, std::string) {
  co_return common::unexpected(common::not_implemented());
}

}  // namespace rpc
}  // namespace fm_core
