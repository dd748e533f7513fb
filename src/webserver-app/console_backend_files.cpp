#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/memory.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "om-platform/local_disk.hpp"
#include "webserver-app/console_backend.hpp"
#include "webserver-app/console_backend_internal.hpp"
#include "webserver-app/upload_spool.hpp"

namespace omb_webserver {
namespace {

namespace fs_local = om_platform::fs_local;
using detail::kGiveBackAfter;
using detail::trim_trailing_slashes;

constexpr std::uint64_t kMaxTextRead = 2'097'152;
constexpr std::uint64_t kMaxStream = 104'857'600;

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
    SpoolReader reader(body, spool->spool(), size);
    auto pumped = co_await detail::pump(reader, *provider, std::move(inner));
    if (!pumped) co_return tl::unexpected(pumped.error().text());
  }
  body.reset();
  if (size >= kGiveBackAfter) common::give_back_memory();
  auto listed = co_await p.list_active();
  (void)listed;
  co_return Done{};
}

}  // namespace omb_webserver
