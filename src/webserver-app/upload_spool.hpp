#pragma once
// Where an upload's body is kept while it arrives: for a local destination the new content
// itself, a temporary file beside the target; for any other, an unnamed spool file that is
// sent on in chunks once the body is complete.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"
#include "om-platform/local_disk.hpp"
#include "panel-server/http_types.hpp"

namespace omb_webserver {

// Written on the connection's thread; flush() and what follows on the blocking pool, once the
// body is complete.
class UploadSpool final : public panel_server::BodySink {
 public:
  explicit UploadSpool(std::unique_ptr<om_platform::fs_local::LocalFileWriter> local);
  explicit UploadSpool(common::UniqueFd spool);
  UploadSpool(const UploadSpool&) = delete;
  UploadSpool& operator=(const UploadSpool&) = delete;

  // Bodies arrive in small pieces; they are written in larger ones, each by the blocking pool
  // while the next one arrives, so the disk and the network work at the same time. The caller
  // is never held up by the disk: while a batch is written and the next one is full, ready()
  // says so and the connection reads no more. Only a body that decodes to far more than it
  // carried (compressed) can fill kMaxHeld meanwhile; it then waits here.
  std::optional<std::string> write(std::string_view bytes) override;
  std::uint64_t size() const override { return size_; }
  bool ready(std::function<void()> resume) override;

  // Writes what is still held, after the batch being written; the failure's text.
  std::optional<std::string> flush();

  std::unique_ptr<om_platform::fs_local::LocalFileWriter>& local() { return shared_->local; }
  int spool() const { return shared_->spool.get(); }

  static constexpr std::size_t kBatch = 1024 * 1024;
  static constexpr std::size_t kMaxHeld = 8 * kBatch;

 private:
  // What a batch being written uses: it stays alive with the job if the upload is dropped.
  struct Shared {
    std::optional<std::string> write_now(std::string_view bytes);

    std::unique_ptr<om_platform::fs_local::LocalFileWriter> local;
    common::UniqueFd spool;
    std::string batch;  // the bytes the running job writes
    std::mutex mu;
    std::condition_variable idle;
    bool writing = false;
    std::optional<std::string> failed;  // the first failed batch's text
    std::function<void()> resume;       // called once the running batch is written
  };

  std::shared_ptr<Shared> shared_;
  std::string pending_;
  std::uint64_t size_ = 0;
};

}  // namespace omb_webserver
