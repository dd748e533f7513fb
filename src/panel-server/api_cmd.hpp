#pragma once
// ApiCmd: one message per request to the panel engine. Built by the HTTP handlers and socket tasks,
// sent by value over the command channel, carried out on the main thread by
// backend::dispatch_core. Every variant that expects an answer carries `reply`, the sending half
// of a one-shot channel for one CmdResult: the success value, or an error message text. A reply
// dropped unanswered closes, and the waiting handler answers 503.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "panel-server/api_records.hpp"
#include "panel-server/http_types.hpp"

namespace panel_server {

// A success value, or the error message text shown to the client.
template <class T>
using CmdResult = tl::expected<T, std::string>;

// Raw bytes (file contents, terminal input); not necessarily UTF-8.
using Bytes = std::string;

// The sending half of a command's reply, move-only. `deliver` runs exactly once: with the value
// on send(), or with none when the holder is dropped unanswered (the channel "closes"). It
// returns whether a receiver took the value. Routes back it with a common::OneshotSender
// (make_reply, command_route.hpp); it is a callback rather than that sender so that a test can
// take an answer where it is given, without a channel.
template <class V>
class OneshotReply {
 public:
  using Deliver = std::function<bool(std::optional<V>)>;

  OneshotReply() = default;  // nobody waits: send() reports false
  explicit OneshotReply(Deliver deliver) : deliver_(std::move(deliver)) {}
  OneshotReply(OneshotReply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  OneshotReply& operator=(OneshotReply&& other) noexcept {
    if (this != &other) {
      close();
      deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
  }
  OneshotReply(const OneshotReply&) = delete;
  OneshotReply& operator=(const OneshotReply&) = delete;
  ~OneshotReply() { close(); }

  // Sends the one value; false when it was sent before or nobody receives it.
  bool send(V value) {
    if (!deliver_) return false;
    auto deliver = std::exchange(deliver_, nullptr);
    return deliver(std::optional<V>(std::move(value)));
  }

 private:
  void close() {
    if (deliver_) std::exchange(deliver_, nullptr)(std::nullopt);
  }

  Deliver deliver_;
};

template <class T>
using Reply = OneshotReply<CmdResult<T>>;

// An open local file handed to the HTTP side, which reads only the bytes it answers (a byte
// range of a large video need not sit in memory). Owns the descriptor; `size` is the file's size
// when it was opened (checked against the stream limit then).
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenFile(OpenFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { reset(); }

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A local file as the HTTP worker opened it: open, to be read as it is sent, or read whole
// already (a file whose size is not its content, such as those under /proc and /sys, whose
// length is known only once read).
using LocalFile = std::variant<Bytes, OpenFile>;

// A local file the HTTP worker opens itself, as it reads the file's bytes anyway: the panel
// thread only maps the path and so never waits on the disk, and the request makes no round
// trip through the blocking pool. `open` gives the file or the error text to answer.
struct LocalFileOpener {
  std::function<CmdResult<LocalFile>()> open;
};

// What a stream request answers: the whole content in memory (archive members, remote files), an
// open local file, or a local file still to be opened.
using StreamContent = std::variant<Bytes, OpenFile, LocalFileOpener>;

// (path, mode, content) of the file the viewer shows.
using ViewerTriple = std::tuple<std::string, std::string, std::string>;

struct ApiCmd {
  using Side = PanelSide;

  struct OpenNative {
    Side side = Side::left;
    std::string path;
    Reply<void> reply;
  };
  struct ListWindows {
    Reply<std::vector<std::string>> reply;
  };
  struct CloseExtraWindows {
    Reply<std::uint64_t> reply;
  };
  struct GoToLevel {
    Side side = Side::left;
    std::uint64_t level = 0;
    Reply<void> reply;
  };
  struct Enter {
    Side side = Side::left;
    std::string name;
    Reply<void> reply;
  };
  struct GoUp {
    Side side = Side::left;
    Reply<void> reply;
  };
  struct GoBack {
    Side side = Side::left;
    Reply<void> reply;
  };
  struct GoForward {
    Side side = Side::left;
    Reply<void> reply;
  };
  struct AddTab {
    Side side = Side::left;
    Reply<void> reply;
  };
  struct CloseTab {
    Side side = Side::left;
    std::uint32_t id = 0;
    Reply<void> reply;
  };
  struct SwitchTab {
    Side side = Side::left;
    std::uint32_t id = 0;
    Reply<void> reply;
  };
  struct GetDrives {
    Reply<std::vector<ApiDrive>> reply;
  };
  struct ActivateSource {
    Side side = Side::left;
    std::string key;
    Reply<void> reply;
  };
  struct Delete {
    Side side = Side::left;
    std::vector<std::string> paths;
    Reply<void> reply;
  };
  struct Mkdir {
    Side side = Side::left;
    std::string name;
    Reply<void> reply;
  };
  struct Rename {
    Side side = Side::left;
    std::string old_path;
    std::string new_name;
    Reply<void> reply;
  };
  // `src_side` gives the entries, `dst_side` receives them.
  struct Copy {
    Side src_side = Side::left;
    Side dst_side = Side::right;
    std::vector<std::string> paths;
    Reply<void> reply;
  };
  struct MoveEntries {
    Side src_side = Side::left;
    Side dst_side = Side::right;
    std::vector<std::string> paths;
    Reply<void> reply;
  };
  struct GetPanelState {
    Side side = Side::left;
    Reply<ApiPanelState> reply;
  };
  struct GetConnections {
    Reply<std::vector<ApiConnection>> reply;
  };
  struct SaveConnection {
    ApiConnection connection;
    Reply<void> reply;
  };
  struct DeleteConnection {
    std::string name;
    Reply<void> reply;
  };
  struct ConnectTo {
    Side side = Side::left;
    ApiConnection connection;
    Reply<void> reply;
  };
  struct ExportConnections {
    std::optional<std::string> password;
    Reply<std::string> reply;
  };
  struct RefreshPanel {
    Side side = Side::left;
    Reply<void> reply;
  };
  struct GetSettings {
    Reply<nlohmann::json> reply;
  };
  struct SetSettings {
    nlohmann::json value;
    Reply<void> reply;
  };
  struct ViewerContent {
    Reply<std::optional<ViewerTriple>> reply;
  };
  struct SetConnectionsDialog {
    bool open = false;
    Reply<void> reply;
  };
  struct ImportConnections {
    std::string data;
    std::optional<std::string> password;
    Reply<std::uint64_t> reply;
  };
  struct GoHome {
    Side side = Side::left;
    Reply<void> reply;
  };
  struct ToggleFavorite {
    std::string path;
    Reply<void> reply;
  };
  struct ReadFile {
    Side side = Side::left;
    std::string path;
    Reply<ApiFileContent> reply;
  };
  struct StreamFile {
    Side side = Side::left;
    std::string path;
    Reply<StreamContent> reply;
  };
  struct WriteFile {
    Side side = Side::left;
    std::string path;
    std::string content;
    Reply<void> reply;
  };
  // An upload's body, kept by the sink OpenUpload gave for the same path, takes its place.
  struct UploadFile {
    Side side = Side::left;
    std::string path;
    std::shared_ptr<BodySink> body;
    Reply<void> reply;
  };
  // Where an upload to `path` is kept while its body arrives.
  struct OpenUpload {
    Side side = Side::left;
    std::string path;
    Reply<std::shared_ptr<BodySink>> reply;
  };
  struct GetFavoritesOnly {
    Reply<bool> reply;
  };
  struct SetFavoritesOnly {
    bool value = false;
    Reply<void> reply;
  };
  // The four terminal commands carry no reply.
  struct TerminalOpen {
    Side side = Side::left;
  };
  struct TerminalInput {
    Side side = Side::left;
    Bytes data;
  };
  struct TerminalResize {
    Side side = Side::left;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
  };
  struct SetTerminalExpanded {
    Side side = Side::left;
    bool expanded = false;
  };
  struct SetViewMode {
    Side side = Side::left;
    std::string mode;
    Reply<void> reply;
  };
  struct SetSort {
    Side side = Side::left;
    std::string column;
    bool descending = false;
    Reply<void> reply;
  };

  // Declaration order is part of the design: index() numbers the variants 0..43; OpenUpload,
  // the first half of an upload, comes after them.
  using Variant =
      std::variant<OpenNative, ListWindows, CloseExtraWindows, GoToLevel, Enter, GoUp, GoBack,
                   GoForward, AddTab, CloseTab, SwitchTab, GetDrives, ActivateSource, Delete, Mkdir,
                   Rename, Copy, MoveEntries, GetPanelState, GetConnections, SaveConnection,
                   DeleteConnection, ConnectTo, ExportConnections, RefreshPanel, GetSettings,
                   SetSettings, ViewerContent, SetConnectionsDialog, ImportConnections, GoHome,
                   ToggleFavorite, ReadFile, StreamFile, WriteFile, UploadFile, GetFavoritesOnly,
                   SetFavoritesOnly, TerminalOpen, TerminalInput, TerminalResize,
                   SetTerminalExpanded, SetViewMode, SetSort, OpenUpload>;

  // Implicit, so that a command converts where an ApiCmd is expected. The constraint leaves
  // ApiCmd itself to the copy and move constructors (clang-tidy 14 does not read it).
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, ApiCmd>)ApiCmd(T&& command)
      : value(std::forward<T>(command)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)

  std::size_t index() const { return value.index(); }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  Variant value;
};

static_assert(std::variant_size_v<ApiCmd::Variant> == 45);

}  // namespace panel_server
