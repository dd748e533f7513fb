/*
 * Decides for each asynchronous file operation whether to answer with a prepared error or to
 * forward the call to the wrapped provider. The fail_ methods only append rules; each operation
 * then runs check() as its first step, which logs the call, advances the counters of the rules it
 * matches and hands back an error or nothing. On an error the coroutine returns before touching
 * inner_, otherwise it moves its arguments into the same operation there. Rules count only from
 * the moment they are added, so arm them before the calls they are meant to number.
 */
#include "provider/testing/failing_provider.hpp"

#include <algorithm>

namespace fm_core::testing {

using common::unexpected;

void FailingProvider::fail_nth_call(std::size_t n, AppError error) {
  // Empty op and path match every call, whatever its operation. Armed after three calls, n = 1
  // fails the fourth, because seen starts at 0 for a new rule.
  rules_.push_back(Rule{{}, {}, n, std::move(error)});
}

void FailingProvider::fail_operation(std::string op, AppError error, std::size_t nth) {
  rules_.push_back(Rule{std::move(op), {}, nth, std::move(error)});
}

void FailingProvider::fail_path(std::string op, std::string path, AppError error) {
  // An nth of 0 makes the failure permanent: each call matching both op and path fails, not just
  // the first.
  rules_.push_back(Rule{std::move(op), std::move(path), 0, std::move(error)});
}

std::optional<AppError> FailingProvider::check(std::string_view op,
                                               const std::vector<std::string>& paths) {
  // Logged before the rules are consulted, so call_count() includes failed calls. Only the first
  // path is recorded; an empty list leaves the operation name with a trailing space.
  log_.push_back(std::string(op) + " " + (paths.empty() ? std::string() : paths.front()));
  std::optional<AppError> failure;
  for (auto& rule : rules_) {
    if (!rule.op.empty() && rule.op != op) continue;
    // Paths are compared as plain text, without normalising, so a rule for "/a" does not match a
    // call that names "/a/".
    if (!rule.path.empty() && std::find(paths.begin(), paths.end(), rule.path) == paths.end()) {
      continue;
    }
    ++rule.seen;  // every matching rule counts the call, so each keeps its own numbering
    // The first rule that fires supplies the error, but the loop goes on so later rules still
    // count. With the second call of any kind and the third write armed, writes 2 and 3 both fail,
    // since the write rule also counted write 2. The error is copied because a rule can fire
    // again.
    if (!failure && (rule.nth == 0 || rule.nth == rule.seen)) failure = rule.error;
  }
  return failure;
}

FailingProvider::Task<Bytes> FailingProvider::read_file_opt(std::string path,
                                                            ProgressCallback progress,
                                                            bool direct) {
  // The braces copy path into a temporary vector, which leaves the original intact to be moved
  // into the inner call.
  if (auto e = check("read_file_opt", {path})) co_return unexpected(std::move(*e));
  co_return co_await inner_->read_file_opt(std::move(path), std::move(progress), direct);
}

FailingProvider::Task<std::vector<RemoteFileEntry>> FailingProvider::list_dir(std::string path) {
  if (auto e = check("list_dir", {path})) co_return unexpected(std::move(*e));
  co_return co_await inner_->list_dir(std::move(path));
}

FailingProvider::Task<void> FailingProvider::create_directory(std::string parent, std::string name,
                                                              std::optional<std::uint32_t> mode) {
  // A path rule sees only the parent here: to fail creating "new" in "/a", arm "/a", not "/a/new".
  if (auto e = check("create_directory", {parent})) co_return unexpected(std::move(*e));
  co_return co_await inner_->create_directory(std::move(parent), std::move(name), mode);
}

FailingProvider::Task<void> FailingProvider::delete_entries(std::vector<std::string> paths) {
  // The whole list goes to check(), so one matching path rejects the batch and none of its entries
  // are deleted.
  if (auto e = check("delete_entries", paths)) co_return unexpected(std::move(*e));
  co_return co_await inner_->delete_entries(std::move(paths));
}

FailingProvider::Task<void> FailingProvider::rename_entry(std::string old_path,
                                                          std::string new_path) {
  // Rules and log see only the old path; one armed on the new path does not fire.
  if (auto e = check("rename_entry", {old_path})) co_return unexpected(std::move(*e));
  co_return co_await inner_->rename_entry(std::move(old_path), std::move(new_path));
}

FailingProvider::Task<void> FailingProvider::duplicate_entry(std::string source,
                                                             std::string destination) {
  if (auto e = check("duplicate_entry", {source})) co_return unexpected(std::move(*e));
  co_return co_await inner_->duplicate_entry(std::move(source), std::move(destination));
}

FailingProvider::Task<std::uint32_t> FailingProvider::get_permissions(std::string path) {
  if (auto e = check("get_permissions", {path})) co_return unexpected(std::move(*e));
  co_return co_await inner_->get_permissions(std::move(path));
}

FailingProvider::Task<void> FailingProvider::set_permissions(std::string path, std::uint32_t mode) {
  if (auto e = check("set_permissions", {path})) co_return unexpected(std::move(*e));
  co_return co_await inner_->set_permissions(std::move(path), mode);
}

FailingProvider::Task<Bytes> FailingProvider::read_file(std::string path,
                                                        ProgressCallback progress) {
  if (auto e = check("read_file", {path})) co_return unexpected(std::move(*e));
  co_return co_await inner_->read_file(std::move(path), std::move(progress));
}

FailingProvider::Task<void> FailingProvider::write_file(std::string path, Bytes data,
                                                        std::optional<std::uint32_t> mode,
                                                        ProgressCallback progress) {
  if (auto e = check("write_file", {path})) co_return unexpected(std::move(*e));
  co_return co_await inner_->write_file(std::move(path), std::move(data), mode,
                                        std::move(progress));
}

FailingProvider::Task<void> FailingProvider::extract_archive(std::string archive_path) {
  if (auto e = check("extract_archive", {archive_path})) co_return unexpected(std::move(*e));
  co_return co_await inner_->extract_archive(std::move(archive_path));
}

FailingProvider::Task<void> FailingProvider::compress_to_archive(std::string source,
                                                                 std::string destination) {
  if (auto e = check("compress_to_archive", {source})) co_return unexpected(std::move(*e));
  co_return co_await inner_->compress_to_archive(std::move(source), std::move(destination));
}

}  // namespace fm_core::testing
