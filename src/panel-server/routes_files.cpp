// The file routes, the stream and upload routes, and the viewer, window and view routes.

#include <utility>

#include "common/text.hpp"
#include "panel-server/events.hpp"
#include "panel-server/operations.hpp"
#include "panel-server/route_groups.hpp"
#include "panel-server/route_helpers.hpp"
#include "panel-server/stream_body.hpp"

namespace panel_server {

namespace net = boost::asio;
using route_helpers::command;
using route_helpers::Coro;
using route_helpers::object_response;

namespace {

// Answers of the file and stream routes carry the headers that keep a file from running as a
// page of this origin, whatever their status.
Coro with_safety_headers(Coro task) {
  Response r = co_await std::move(task);
  add_file_safety_headers(r);
  co_return r;
}

}  // namespace

awaitable<Response> delete_entries(PanelSide side, DeleteBody body, StatePtr state) {
  auto make = [side, paths = std::move(body.paths)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::Delete{side, std::move(paths), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> mkdir(PanelSide side, MkdirBody body, StatePtr state) {
  auto make = [side, name = std::move(body.name)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::Mkdir{side, std::move(name), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> rename_entry(PanelSide side, RenameBody body, StatePtr state) {
  auto make = [side, b = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::Rename{side, std::move(b.old_path), std::move(b.new_name), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> read_file(PanelSide side, FileQuery query, StatePtr state) {
  auto make = [side, path = std::move(query.path)](Reply<ApiFileContent> r) mutable {
    return ApiCmd(ApiCmd::ReadFile{side, std::move(path), std::move(r)});
  };
  auto task = command<ApiFileContent>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> write_file(PanelSide side, WriteFileBody body, StatePtr state) {
  auto make = [side, b = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::WriteFile{side, std::move(b.path), std::move(b.content), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> copy_entries(PanelSide dst_side, TransferBody body, StatePtr state) {
  auto make = [dst_side, b = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::Copy{b.src_side, dst_side, std::move(b.paths), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> move_entries(PanelSide dst_side, TransferBody body, StatePtr state) {
  auto make = [dst_side, b = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::MoveEntries{b.src_side, dst_side, std::move(b.paths), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> stream_file(Request request, PanelSide side, FileQuery query, StatePtr state) {
  std::string path = query.path;
  auto make = [side, p = std::move(query.path)](Reply<StreamContent> r) mutable {
    return ApiCmd(ApiCmd::StreamFile{side, std::move(p), std::move(r)});
  };
  // The range is looked at only once the panel thread has given the file.
  auto answer = [&request, &path](StreamContent content) {
    return stream_answer(request.header("range"), path, std::move(content));
  };
  auto on_error = [](const std::string& m) { return error_response(500, m); };
  auto task = command<StreamContent>(std::move(state), std::move(make), answer, on_error);
  co_return co_await std::move(task);
}

awaitable<Response> upload_file(PanelSide side, UploadQuery query, std::string data,
                                StatePtr state) {
  auto make = [side, p = std::move(query.path), d = std::move(data)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::UploadFile{side, std::move(p), std::move(d), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> open_viewer(std::string side, OpenViewerBody body, StatePtr state) {
  (void)state;
  if (side != "left" && side != "right") {
    co_return object_response(400, nlohmann::json{{"error", "bad side"}});
  }
  const std::string mode = body.mode.value_or("view");
  if (mode != "view" && mode != "edit") {
    co_return object_response(
        400, nlohmann::json{{"error", "bad mode " + common::quoted_literal(mode)}});
  }
  // Relayed to the event clients from this worker's runtime; nothing is opened here.
  if (const Notifier* n = notifier()) n->viewer_opened(side, body.path, mode);
  co_return ok_response();
}

awaitable<Response> open_native(std::string side, OpenNativeBody body, StatePtr state) {
  auto parsed = parse_side(side);
  if (!parsed) co_return error_response(400, parsed.error());
  auto make = [s = *parsed, path = std::move(body.path)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::OpenNative{s, std::move(path), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> list_windows(StatePtr state) {
  auto make = [](Reply<std::vector<std::string>> r) {
    return ApiCmd(ApiCmd::ListWindows{std::move(r)});
  };
  auto answer = [](std::vector<std::string> windows) {
    return object_response(200, nlohmann::json{{"windows", std::move(windows)}});
  };
  auto on_error = [](const std::string& m) { return error_response(500, m); };
  auto task = command<std::vector<std::string>>(std::move(state), make, answer, on_error);
  co_return co_await std::move(task);
}

awaitable<Response> close_extra_windows(StatePtr state) {
  auto make = [](Reply<std::uint64_t> r) {
    return ApiCmd(ApiCmd::CloseExtraWindows{std::move(r)});
  };
  auto answer = [](std::uint64_t closed) {
    return object_response(200, nlohmann::json{{"closed", closed}});
  };
  auto on_error = [](const std::string& m) { return error_response(500, m); };
  auto task = command<std::uint64_t>(std::move(state), make, answer, on_error);
  co_return co_await std::move(task);
}

awaitable<Response> set_view_mode(std::string side, ViewModeBody body, StatePtr state) {
  auto parsed = parse_side(side);
  if (!parsed) co_return error_response(400, parsed.error());
  if (body.mode != "list" && body.mode != "small" && body.mode != "large") {
    co_return error_response(400, "bad view mode " + common::quoted_literal(body.mode));
  }
  auto make = [s = *parsed, mode = std::move(body.mode)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::SetViewMode{s, std::move(mode), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> set_sort(std::string side, SortBody body, StatePtr state) {
  auto parsed = parse_side(side);
  if (!parsed) co_return error_response(400, parsed.error());
  if (body.column != "name" && body.column != "date" && body.column != "size") {
    co_return error_response(400, "bad sort column " + common::quoted_literal(body.column));
  }
  auto make = [s = *parsed, b = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::SetSort{s, std::move(b.column), b.descending, std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> viewer_content(StatePtr state) {
  auto make = [](Reply<std::optional<ViewerTriple>> r) {
    return ApiCmd(ApiCmd::ViewerContent{std::move(r)});
  };
  auto answer = [](std::optional<ViewerTriple> open) {
    if (!open) return error_response(404, "no viewer open");
    auto& [path, mode, content] = *open;
    return object_response(200, nlohmann::json{{"content", std::move(content)},
                                               {"mode", std::move(mode)},
                                               {"path", std::move(path)}});
  };
  auto on_error = [](const std::string& m) { return error_response(500, m); };
  auto task = command<std::optional<ViewerTriple>>(std::move(state), make, answer, on_error);
  co_return co_await std::move(task);
}

void add_view_routes(Router& r, StatePtr state) {
  using route_helpers::with_side_text_body;
  const std::vector<Param> side_text = {Param::text};
  r.add("POST", "/api/panel/{side}/view-mode", side_text, BodyKind::json,
        with_side_text_body<ViewModeBody>(state, set_view_mode));
  r.add("POST", "/api/panel/{side}/sort", side_text, BodyKind::json,
        with_side_text_body<SortBody>(state, set_sort));
}

void add_operation_routes(Router& r) {
  r.add("GET", "/api/operations", {}, BodyKind::none,
        [](Request) -> Coro { co_return get_operations(); });
  r.add(
      "POST", "/api/operations/{id}/cancel", {Param::u64}, BodyKind::none,
      [](Request request) -> Coro { co_return cancel_operation(typed_u64(request.params.at(0))); });
}

void add_file_routes(Router& r, StatePtr state) {
  using route_helpers::plain;
  using route_helpers::with_side_body;
  using route_helpers::with_side_text_body;
  const std::vector<Param> side = {Param::side};
  const std::vector<Param> side_text = {Param::text};
  r.add("POST", "/api/panel/{side}/delete", side, BodyKind::json,
        with_side_body<DeleteBody>(state, delete_entries));
  r.add("POST", "/api/panel/{side}/mkdir", side, BodyKind::json,
        with_side_body<MkdirBody>(state, mkdir));
  r.add("POST", "/api/panel/{side}/rename", side, BodyKind::json,
        with_side_body<RenameBody>(state, rename_entry));
  r.add("GET", "/api/panel/{side}/file", side, BodyKind::none, [state](Request request) -> Coro {
    auto query = extract_query<FileQuery>(request);
    if (!query) co_return std::move(query.error());
    auto task = read_file(typed_side(request.params.at(0)), std::move(*query), state);
    auto wrapped = with_safety_headers(std::move(task));
    co_return co_await std::move(wrapped);
  });
  r.add("PUT", "/api/panel/{side}/file", side, BodyKind::json, [state](Request request) -> Coro {
    auto body = extract_json<WriteFileBody>(request);
    if (!body) co_return std::move(body.error());
    auto task = write_file(typed_side(request.params.at(0)), std::move(*body), state);
    auto wrapped = with_safety_headers(std::move(task));
    co_return co_await std::move(wrapped);
  });
  r.add("GET", "/api/panel/{side}/file/stream", side, BodyKind::none,
        [state](Request request) -> Coro {
          auto query = extract_query<FileQuery>(request);
          if (!query) co_return std::move(query.error());
          const PanelSide s = typed_side(request.params.at(0));
          auto task = stream_file(std::move(request), s, std::move(*query), state);
          auto wrapped = with_safety_headers(std::move(task));
          co_return co_await std::move(wrapped);
        });
  r.add("POST", "/api/panel/{side}/upload", side, BodyKind::raw, [state](Request request) -> Coro {
    auto query = extract_query<UploadQuery>(request);
    if (!query) co_return std::move(query.error());
    auto task = upload_file(typed_side(request.params.at(0)), std::move(*query),
                            std::move(request.body), state);
    co_return co_await std::move(task);
  });
  r.add("POST", "/api/panel/{side}/view", side_text, BodyKind::json,
        with_side_text_body<OpenViewerBody>(state, open_viewer));
  r.add("POST", "/api/panel/{side}/open-native", side_text, BodyKind::json,
        with_side_text_body<OpenNativeBody>(state, open_native));
  r.add("GET", "/api/windows", {}, BodyKind::none, plain(state, list_windows));
  r.add("POST", "/api/windows/close-extra", {}, BodyKind::none, plain(state, close_extra_windows));
  r.add("POST", "/api/panel/{dst_side}/copy", side, BodyKind::json,
        with_side_body<TransferBody>(state, copy_entries));
  r.add("POST", "/api/panel/{dst_side}/move", side, BodyKind::json,
        with_side_body<TransferBody>(state, move_entries));
}

}  // namespace panel_server
