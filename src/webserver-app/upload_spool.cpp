/*
 * Gathers small pieces in pending_ and hands each full batch to a blocking-pool job through the
 * shared state. At most one job runs at a time, which keeps the bytes in order. flush() waits for
 * that job and writes the rest on its own thread.
 */
#include "webserver-app/upload_spool.hpp"

#include <cerrno>
#include <unistd.h>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/error.hpp"
#include "common/run_blocking.hpp"

namespace omb_webserver {

UploadSpool::UploadSpool(std::unique_ptr<om_platform::fs_local::LocalFileWriter> local)
    : shared_(std::make_shared<Shared>()) {
  shared_->local = std::move(local);
}

UploadSpool::UploadSpool(common::UniqueFd spool) : shared_(std::make_shared<Shared>()) {
  shared_->spool = std::move(spool);
}

std::optional<std::string> UploadSpool::write(std::string_view bytes) {
  size_ += bytes.size();
  pending_ += bytes;
  if (pending_.size() < kBatch) return std::nullopt;
  std::unique_lock lock(shared_->mu);
  // With a job running, 1 MiB up to just under 8 MiB is simply held; from 8 MiB on the caller
  // waits.
  if (shared_->writing) {
    if (pending_.size() < kMaxHeld) return std::nullopt;
    shared_->idle.wait(lock, [this] { return !shared_->writing; });
  }
  // A batch's failure surfaces here on a later call, since the call that posted it has already
  // returned.
  if (shared_->failed) return shared_->failed;
  std::swap(shared_->batch, pending_);  // both keep their room: no allocation per batch
  pending_.clear();
  shared_->writing = true;
  lock.unlock();
  // The job reads batch without the lock: while writing is set, nobody else touches it.
  boost::asio::post(common::blocking_pool(), [shared = shared_] {
    auto failed = shared->write_now(shared->batch);
    std::function<void()> resume;
    {
      std::lock_guard done(shared->mu);
      shared->writing = false;
      if (failed && !shared->failed) shared->failed = std::move(failed);
      resume = std::exchange(shared->resume, nullptr);
    }
    shared->idle.notify_all();
    // Called after the lock is released, because resume may come straight back into write() or
    // ready().
    if (resume) resume();
  });
  return std::nullopt;
}

bool UploadSpool::ready(std::function<void()> resume) {
  if (pending_.size() < kBatch) return true;
  std::lock_guard lock(shared_->mu);
  // Checked under the lock the job takes to finish, so a resume stored here cannot miss that
  // finish.
  if (!shared_->writing) return true;
  shared_->resume = std::move(resume);
  return false;
}

std::optional<std::string> UploadSpool::flush() {
  {
    std::unique_lock lock(shared_->mu);
    shared_->idle.wait(lock, [this] { return !shared_->writing; });
    if (shared_->failed) return shared_->failed;
  }
  auto failed = shared_->write_now(pending_);
  pending_.clear();
  return failed;
}

std::optional<std::string> UploadSpool::Shared::write_now(std::string_view bytes) {
  if (local) {
    if (auto r = local->write(bytes); !r) return r.error().text();
    return std::nullopt;
  }
  while (!bytes.empty()) {
    const ssize_t got = ::write(spool.get(), bytes.data(), bytes.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return common::os_error_text(errno);
    // A write may take only part: 600 of 1000 bytes leaves 400 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

}  // namespace omb_webserver
