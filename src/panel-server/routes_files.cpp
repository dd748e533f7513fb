// File routes: delete, mkdir, rename, read, write, copy, move; streaming and upload.

#include <cerrno>
#include <unistd.h>

#include "panel-server/byte_range.hpp"
#include "panel-server/routes_common.hpp"

namespace panel_server {

namespace {

// Bytes [offset, offset + length) of an open file, read as they are sent.
class FileRangeSource final : public BodySource {
 public:
  // The open file moves into the source, so the descriptor lives as long as the answer that holds
  // this source as its body.
  FileRangeSource(OpenFile file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}
  std::uint64_t size() const override { return length_; }
  // Each call reads at offset_ and moves it on by what arrived, so a short read is continued by
  // the next call. pread leaves the descriptor's own file position alone.
  std::optional<std::size_t> read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::pread(file_.fd(), buf, n, static_cast<off_t>(offset_));
      // A signal that interrupts the call before any byte was read is no failure; the same read is
      // tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;  // an error, or the file shrank
      offset_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }
  // The descriptor in the span is lent, not handed over: file_ still owns it, so the span may be
  // used only while this source exists.
  std::optional<FileSpan> file_span() const override {
    return FileSpan{file_.fd(), offset_, length_};
  }

 private:
  OpenFile file_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// Accepts tab and the bytes 0x20 to 0x7e; an empty value passes too. stream_answer ignores a Range
// header that fails here and serves the whole content.
bool plain_header_value(const std::string& v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Runs the usual command and adds the guard headers to whatever comes back, so error texts and
// empty 503 answers carry them as well.
template <class T, class Make>
awaitable<Response> file_command(StatePtr state, Make make) {
  auto task = command<T>(std::move(state), std::move(make));
  Response r = co_await std::move(task);
  add_file_guard_headers(r);
  co_return r;
}

}  // namespace

// Appends without looking for headers of the same name, so it should run once per response.
void add_file_guard_headers(Response& response) {
  response.headers.push_back({"content-security-policy", "sandbox"});
  response.headers.push_back({"x-content-type-options", "nosniff"});
  response.headers.push_back({"cross-origin-resource-policy", "same-origin"});
}

// The content must hold Bytes or an OpenFile by now; a LocalFileOpener still in it would make
// std::get throw. It is moved from on success, but left untouched by the 416 answer.
Response stream_answer(StreamContent& content, std::string_view path, const std::string* range) {
  const std::uint64_t total = std::holds_alternative<Bytes>(content)
                                  ? std::get<Bytes>(content).size()
                                  : std::get<OpenFile>(content).size();
  std::uint64_t start = 0;
  std::uint64_t length = total;
  Response r;
  r.status = 200;
  if (range != nullptr && plain_header_value(*range)) {
    const auto parsed = parse_byte_range(*range, total);
    // The 416 answer names the total size so the client can correct its range, and carries no
    // body.
    if (!parsed) {
      r.status = 416;
      r.headers.push_back({"content-range", "bytes */" + std::to_string(total)});
      return r;
    }
    start = parsed->first;
    // Both ends of the parsed pair are inclusive, hence the + 1: 1000000 to 1065535 is 65536
    // bytes.
    length = parsed->second - parsed->first + 1;
    r.status = 206;
    r.headers.push_back({"content-range", "bytes " + std::to_string(parsed->first) + "-" +
                                              std::to_string(parsed->second) + "/" +
                                              std::to_string(total)});
  }
  r.content_type = std::string(media_content_type(path));
  r.headers.push_back({"accept-ranges", "bytes"});
  if (auto* bytes = std::get_if<Bytes>(&content)) {
    // The whole text is moved into the answer; a part of it has to be copied out.
    r.body =
        start == 0 && length == bytes->size() ? std::move(*bytes) : bytes->substr(start, length);
  } else {
    r.source =
        std::make_shared<FileRangeSource>(std::move(std::get<OpenFile>(content)), start, length);
  }
  return r;
}

// The lambda is mutable because it moves the captured paths and the reply into the command, so it
// can build only one command. The other handlers here follow the same pattern.
awaitable<Response> delete_entries(PanelSide side, DeleteBody body, StatePtr state) {
  auto make = [side, paths = std::move(body.paths)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::Delete{side, std::move(paths), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> mkdir(PanelSide side, MkdirBody body, StatePtr state) {
  auto make = [side, name = std::move(body.name)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::Mkdir{side, std::move(name), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> rename_entry(PanelSide side, RenameBody body, StatePtr state) {
  auto make = [side, body = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(
        ApiCmd::Rename{side, std::move(body.old_path), std::move(body.new_name), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> read_file(PanelSide side, FileQuery query, StatePtr state) {
  auto make = [side, path = std::move(query.path)](Reply<ApiFileContent> r) mutable {
    return ApiCmd(ApiCmd::ReadFile{side, std::move(path), std::move(r)});
  };
  co_return co_await file_command<ApiFileContent>(state, std::move(make));
}

awaitable<Response> write_file(PanelSide side, WriteFileBody body, StatePtr state) {
  auto make = [side, body = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(
        ApiCmd::WriteFile{side, std::move(body.path), std::move(body.content), std::move(r)});
  };
  co_return co_await file_command<void>(state, std::move(make));
}

awaitable<Response> stream_file(std::optional<std::string> range, PanelSide side, FileQuery query,
                                StatePtr state) {
  // A copy, because query.path is moved into the command below while the answer still needs the
  // path for its content type once the reply has come.
  const std::string path = query.path;
  // Captures locals by reference; they live in the coroutine frame and so outlast the co_await on
  // the command.
  auto answer = [&path, &range](StreamContent& content) {
    // Opening happens here, on the side that answers the request. A failure becomes a 500 with the
    // opener's text before any range is looked at; on success the opened file or bytes replace the
    // opener.
    if (auto* opener = std::get_if<LocalFileOpener>(&content)) {
      CmdResult<LocalFile> opened = opener->open();
      if (!opened) return internal_error(opened.error());
      if (auto* bytes = std::get_if<Bytes>(&*opened))
        content = std::move(*bytes);
      else
        content = std::move(std::get<OpenFile>(*opened));
    }
    return stream_answer(content, path, range ? &*range : nullptr);
  };
  // A plain pointer is enough: the coroutine holds `state`, which owns the object.
  const LocalStreams* local = state->local_streams.get();
  if (local != nullptr && local->is_local(side)) {
    // The panel shows the local disk: the file is opened here, without a round trip.
    StreamContent content(LocalFileOpener{[local, &path] { return local->open(path); }});
    Response r = answer(content);
    add_file_guard_headers(r);
    co_return r;
  }
  auto make = [side, p = std::move(query.path)](Reply<StreamContent> r) mutable {
    return ApiCmd(ApiCmd::StreamFile{side, std::move(p), std::move(r)});
  };
  auto fail = [](const std::string& m) { return internal_error(m); };
  auto task = command<StreamContent>(state, std::move(make), answer, fail);
  Response r = co_await std::move(task);
  add_file_guard_headers(r);
  co_return r;
}

// Does the round trip by hand because success yields a sink and not a Response. A command not
// taken or not answered gives 503, an error text gives 500.
awaitable<std::variant<std::shared_ptr<BodySink>, Response>> open_upload(PanelSide side,
                                                                         UploadQuery query,
                                                                         StatePtr state) {
  auto pending = make_reply<std::shared_ptr<BodySink>>();
  ApiCmd cmd(ApiCmd::OpenUpload{side, std::move(query.path), std::move(pending.reply)});
  const bool sent = co_await state->tx.send(std::move(cmd));
  if (!sent) co_return empty_response(503);
  std::optional<CmdResult<std::shared_ptr<BodySink>>> result = co_await pending.receiver.recv();
  if (!result) co_return empty_response(503);
  if (!result->has_value()) co_return internal_error(result->error());
  std::shared_ptr<BodySink> sink = std::move(**result);
  // A null sink counts as no answer, so a caller that gets the sink alternative can use it without
  // a null check.
  if (!sink) co_return empty_response(503);
  co_return sink;
}

// `body` is the sink the upload was written into; it travels on inside the command, and no bytes
// are read here.
awaitable<Response> upload_file(PanelSide side, UploadQuery query, std::shared_ptr<BodySink> body,
                                StatePtr state) {
  auto make = [side, path = std::move(query.path), body = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::UploadFile{side, std::move(path), std::move(body), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

// Source and destination may be the same side and the list may be empty; neither is refused here.
awaitable<Response> copy_entries(PanelSide dst_side, TransferBody body, StatePtr state) {
  auto make = [dst_side, body = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::Copy{body.src_side, dst_side, std::move(body.paths), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> move_entries(PanelSide dst_side, TransferBody body, StatePtr state) {
  auto make = [dst_side, body = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(
        ApiCmd::MoveEntries{body.src_side, dst_side, std::move(body.paths), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

}  // namespace panel_server
