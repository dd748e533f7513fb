#pragma once
// What the FTP, SFTP and WebDAV providers share: their fixed answers, the wrapping of a
// blocking job's error text into AppError::Remote, and the chunk channel by which a remote
// download hands a file to its receiver.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "common/error.hpp"
#include "common/run_blocking.hpp"
#include "common/thread_check.hpp"
#include "provider/file_system_rpc.hpp"

namespace virtualfs::remote {

namespace net = boost::asio;

// A protocol step's outcome: a value or the failure's text as the user sees it.
template <class T>
using Expected = tl::expected<T, std::string>;
using tl::unexpected;

inline constexpr std::string_view kFtpIcon = "/com/ombrel/gtk/ftp.svg";
inline constexpr std::string_view kNetDriveIcon = "/com/ombrel/gtk/netdrive.svg";
inline constexpr std::string_view kFolderIcon = "/com/ombrel/gtk/folder.svg";

// The provider's root ("" or "/", backslashes counting as slashes) gets the protocol icon,
// every other path the folder icon.
std::string icon_for(std::string_view path, std::string_view protocol_icon);

// `name` unless it is empty, else `host`.
std::string display_name(std::string_view name, std::string_view host);

// A listing's modification text "%Y-%m-%d %H:%M:%S", else "%Y-%m-%d %H:%M", read as local
// time → Unix seconds; 0 for a text neither reads and for a local time that is ambiguous or
// does not exist. The SFTP and WebDAV providers know it as parse_date_str; the local one's
// reads only the first form, the FTP one's the forms of LIST lines as well.
std::int64_t parse_local_ymd_hms_or_hm(std::string_view text);

// Runs `job` (returning Expected<T>) on the blocking pool. Its error text becomes
// AppError::Remote; a failure of the pool stays common::pool_failure().
template <class Job>
auto run_remote(Job job)
    -> net::awaitable<common::Result<typename std::invoke_result_t<Job&>::value_type>> {
  using T = typename std::invoke_result_t<Job&>::value_type;
  auto outcome = co_await common::run_blocking(std::move(job));
  if (!outcome) co_return common::unexpected(std::move(outcome.error()));
  if (!*outcome) co_return common::unexpected(common::remote(std::move(outcome->error())));
  if constexpr (std::is_void_v<T>) {
    co_return common::Result<void>{};
  } else {
    co_return common::Result<T>(std::move(**outcome));
  }
}

// One message of a download: a chunk of the file, or the text of the failure that ended it.
// An empty chunk marks the end of the file.
struct ChunkMessage {
  bool is_error = false;
  std::string data;  // the bytes, or the error text

  static ChunkMessage chunk(std::string bytes) { return {false, std::move(bytes)}; }
  static ChunkMessage end() { return {false, {}}; }
  static ChunkMessage error(std::string text) { return {true, std::move(text)}; }
};

// A bounded channel of ChunkMessage between one sending thread and one receiver, which waits
// either by blocking (its own thread) or as a coroutine on its executor. Held by shared_ptr.
// The sender blocks while the channel is full (by messages or by bytes, so memory stays bounded
// whatever size the chunks have); once the receiver has closed its end, every send fails at
// once, so a transfer stops when nobody reads it.
class ChunkChannel : public std::enable_shared_from_this<ChunkChannel> {
 public:
  static constexpr std::size_t kCapacity = 100;
  // A message larger than this still passes, alone in the channel.
  static constexpr std::size_t kCapacityBytes = 4 * 1024 * 1024;

  static std::shared_ptr<ChunkChannel> make() {
    return std::shared_ptr<ChunkChannel>(new ChunkChannel);
  }

  // Sender. False when the receiver is gone; the message is dropped.
  bool send(ChunkMessage message);
  // Sender lets go: the receiver sees the end of the channel once it has taken what is queued.
  void close_sender();

  // Receiver. None when the sender has let go and nothing is left.
  std::optional<ChunkMessage> receive_blocking();
  // REQUIRES: one receiving coroutine at a time.
  net::awaitable<std::optional<ChunkMessage>> receive();
  void close_receiver();

 private:
  ChunkChannel() = default;
  std::optional<ChunkMessage> take_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ChunkMessage> queue_;
  std::size_t queued_bytes_ = 0;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  // Set while a coroutine receiver sleeps on this timer of its frame; the sender wakes it by
  // cancelling the timer on the receiver's executor.
  net::steady_timer* waiting_timer_ = nullptr;
  std::optional<net::any_io_executor> waiting_executor_;
};

// Closes the sending end when it goes out of scope, so a receiver never waits for a sender
// that has ended.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkChannel> channel) : channel_(std::move(channel)) {}
  ChunkSender(ChunkSender&&) = default;
  ChunkSender& operator=(ChunkSender&&) = default;
  ~ChunkSender() {
    if (channel_) channel_->close_sender();
  }
  bool send(ChunkMessage message) { return channel_ && channel_->send(std::move(message)); }

 private:
  std::shared_ptr<ChunkChannel> channel_;
};

// A file read through a channel of ChunkMessage: chunks of up to kTransferChunk bytes, the
// channel's end marker as the end of the file. An error message, or a channel that closes
// before the end marker (`cut_off_text`), fails the read. Dropping the reader closes the
// receiving end, which stops the sender's transfer.
class ChannelReader final : public fm_core::rpc::FileReader {
 public:
  ChannelReader(std::shared_ptr<ChunkChannel> channel, std::optional<std::uint64_t> size,
                std::string cut_off_text)
      : channel_(std::move(channel)), size_(size), cut_off_text_(std::move(cut_off_text)) {}
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;
  ~ChannelReader() override { channel_->close_receiver(); }

  std::optional<std::uint64_t> size() const override { return size_; }
  Task<fm_core::Bytes> read() override;

 private:
  std::shared_ptr<ChunkChannel> channel_;
  std::optional<std::uint64_t> size_;
  std::string cut_off_text_;
  std::string pending_;  // what a message brought beyond the last chunk handed out
  bool ended_ = false;
  std::optional<common::AppError> failed_;  // a spent reader fails again
  OM_THREAD_CHECKER();
};

// The most a remote provider's read_file collects: the largest whole-file read any caller
// answers (the stream's limit). The read stops at one byte more, so a file that grows or a
// device that reports no size never fills memory.
inline constexpr std::uint64_t kWholeReadLimit = 104'857'600;
// The failure of a read_file that met more than kWholeReadLimit bytes.
inline constexpr std::string_view kWholeReadTooLarge = "file too large to read whole (100 MB max)";

// read_file on top of a reader: the whole file, with at most one progress report every
// 100 ms; fails once more than kWholeReadLimit bytes have arrived (the reader is dropped,
// stopping the transfer).
net::awaitable<common::Result<fm_core::Bytes>> collect_whole(
    std::unique_ptr<fm_core::rpc::FileReader> reader, fm_core::ProgressCallback progress);

// The temporary name a new content is written under beside its target: "." + name +
// ".part-" + a random number, so a failed transfer never leaves a partial file under the
// target's name. `part_path_beside` applies it to the last component of a remote path.
std::string part_name(std::string_view file_name);
std::string part_path_beside(std::string_view path);

// What an interrupted replacement left on a server, to be tidied on the next connection to
// the same account (a connection that broke could not do it itself): `temp` is removed;
// `aside`, when set, holds the old content moved away from `target` and goes back under
// `target` if that name is empty, else is removed.
struct Leftover {
  std::string temp;
  std::string aside;
  std::string target;
};

// The process's leftovers per account ("user@host:port"); safe from any thread.
void remember_leftover(const std::string& account, Leftover leftover);
// Takes (and forgets) the account's leftovers: whoever takes them tidies them, or remembers
// those it could not.
std::vector<Leftover> take_leftovers(const std::string& account);
// Takes the account's leftovers and hands them to `tidy` in turn, which answers whether the
// connection still works afterwards. From the first that finds it broken on, that one
// included, they are remembered again for the next connection.
void tidy_leftovers(const std::string& account, const std::function<bool(const Leftover&)>& tidy);

// The fixed answers of every remote provider, and read_file on top of the protocol's
// open_read. A protocol's provider derives from it and supplies the protocol operations.
class RemoteProviderFrame : public fm_core::rpc::FileSystemRpc {
 public:
  RemoteProviderFrame(std::string display_name, std::string connection_id,
                      std::string_view protocol_icon)
      : display_name_(std::move(display_name)),
        connection_id_(std::move(connection_id)),
        protocol_icon_(protocol_icon) {
    OM_DETACH_FROM_THREAD();  // made on any thread; the first operation binds the check
  }

  const FileSystemRpc* as_any() const override { return this; }
  std::optional<std::string> connection_id() const override { return connection_id_; }
  std::optional<std::string> display_name() const override { return display_name_; }
  std::string get_icon(std::string_view path) const override {
    return icon_for(path, protocol_icon_);
  }
  std::optional<std::chrono::seconds> content_wait() const override;

  // Every protocol reads in chunks; read_file is built on it, not the other way round.
  Task<std::unique_ptr<fm_core::rpc::FileReader>> open_read(std::string path) override = 0;
  // The whole file through open_read (collect_whole).
  Task<fm_core::Bytes> read_file(std::string path, fm_core::ProgressCallback progress) override;

 protected:
  // Every operation of a protocol's provider checks it (the fixed answers above read nothing
  // that changes).
  OM_THREAD_CHECKER();

 private:
  std::string display_name_;
  std::string connection_id_;
  std::string_view protocol_icon_;
};

}  // namespace virtualfs::remote
