/*
 * Supplies the fallback behaviour a provider inherits when it overrides only the required
 * operations. Chunked reading and writing are built on the whole-file calls: open_read awaits
 * read_file and slices the result, while open_write gathers chunks until commit passes them to
 * write_file. Memory use therefore grows with the file on both paths. The optional operations
 * simply report an error through their task.
 */
#include "provider/file_system_rpc.hpp"

#include <algorithm>
#include <utility>

#include "common/thread_check.hpp"

namespace fm_core {

// The cumulative path is rebuilt with "/" whatever the separator was, so "a\b//c/" gives a, b, c
// with paths "/a", "/a/b", "/a/b/c".
std::vector<PathSegment> split_path_segments(std::string_view path) {
  std::vector<PathSegment> out;
  std::string cumulative;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/' && path[i] != '\\') ++i;
    // Only separators were left, as after a trailing "/"; without this an empty last segment would
    // be added.
    if (i == start) break;
    std::string_view piece = path.substr(start, i - start);
    cumulative += '/';
    cumulative += piece;
    out.push_back({std::string(piece), cumulative});
  }
  return out;
}

namespace rpc {
namespace {

// The default reader: the whole file, read once, handed out in chunks.
class WholeFileReader final : public FileReader {
 public:
  explicit WholeFileReader(Bytes data) : data_(std::move(data)) {}
  std::optional<std::uint64_t> size() const override { return data_.size(); }
  Task<Bytes> read() override {
    OM_ASSERT_ON_OWNER_THREAD();
    // at_ never passes data_.size(), so the subtraction cannot wrap. At the end n is 0 and substr
    // yields the empty chunk that signals it: 2.5 MiB goes out as 1, 1 and 0.5 MiB, then empty.
    const std::size_t n = std::min(kTransferChunk, data_.size() - at_);
    Bytes chunk = data_.substr(at_, n);
    at_ += n;
    co_return chunk;
  }

 private:
  Bytes data_;
  std::size_t at_ = 0;
  OM_THREAD_CHECKER();
};

// The default writer: collects the chunks, one write_file at commit.
class CollectingWriter final : public FileWriter {
 public:
  CollectingWriter(FileSystemRpc& provider, std::string path, std::optional<std::uint32_t> mode)
      : provider_(provider), path_(std::move(path)), mode_(mode) {}
  Task<void> write(Bytes chunk) override {
    OM_ASSERT_ON_OWNER_THREAD();
    data_ += chunk;
    co_return Result<void>{};
  }
  Task<void> commit() override {
    OM_ASSERT_ON_OWNER_THREAD();
    // The collected bytes are moved out, so a writer can commit its content only once, even if
    // write_file fails.
    co_return co_await provider_.write_file(path_, std::move(data_), mode_, {});
  }

 private:
  // Not owned: the provider must outlive the writer, since commit calls back into it.
  FileSystemRpc& provider_;
  std::string path_;
  std::optional<std::uint32_t> mode_;
  Bytes data_;
  OM_THREAD_CHECKER();
};

}  // namespace

FileSystemRpc::Task<Bytes> FileSystemRpc::read_file_opt(std::string path, ProgressCallback progress,
                                                        bool /*direct*/) {
  co_return co_await read_file(std::move(path), std::move(progress));
}

std::vector<PathSegment> FileSystemRpc::get_path_segments(std::string_view path) const {
  return split_path_segments(path);
}

FileSystemRpc::Task<void> FileSystemRpc::duplicate_entry(std::string, std::string) {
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

// A provider whose read_file itself goes through open_read must override this, or the two would
// call each other without end.
FileSystemRpc::Task<std::unique_ptr<FileReader>> FileSystemRpc::open_read(std::string path) {
  auto data = co_await read_file(std::move(path), {});
  if (!data) co_return common::unexpected(std::move(data.error()));
  co_return std::make_unique<WholeFileReader>(std::move(*data));
}

// Nothing reaches the provider here, so a bad path or a refused write shows up only at commit.
FileSystemRpc::Task<std::unique_ptr<FileWriter>> FileSystemRpc::open_write(
    std::string path, std::optional<std::uint32_t> mode, std::optional<std::uint64_t>) {
  co_return std::make_unique<CollectingWriter>(*this, std::move(path), mode);
}

}  // namespace rpc
}  // namespace fm_core
