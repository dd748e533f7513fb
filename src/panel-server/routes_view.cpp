// Viewer, windows and view-setting routes.

#include "common/text.hpp"
#include "panel-server/extract.hpp"
#include "panel-server/routes_common.hpp"

namespace panel_server {

namespace {

// Invalid UTF-8 in a value is replaced instead of making dump() throw, so a badly encoded path or
// window name still yields a 200 reply.
Response json_object(nlohmann::json value) {
  return json_response(200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// Sends no ApiCmd, unlike the other routes here: after the checks it calls the notifier directly.
// The ok reply therefore means only that the request was valid, and it is also given when there is
// no notifier.
awaitable<Response> open_viewer(std::string side, OpenViewerBody body, StatePtr state) {
  (void)state;
  if (side != "left" && side != "right") co_return error_response(400, "bad side");
  // A missing mode counts as "view", but an empty string is present and so gets the 400 below.
  const std::string mode = body.mode.value_or("view");
  if (mode != "view" && mode != "edit") {
    co_return error_response(400, "bad mode " + common::quoted_literal(mode));
  }
  if (const Notifier* n = notifier()) n->viewer_opened(side, body.path, mode);
  co_return ok_response();
}

awaitable<Response> open_native(std::string side, OpenNativeBody body, StatePtr state) {
  auto parsed = parse_side(side);
  if (!parsed) co_return error_response(400, parsed.error());
  // The lambda is mutable so that the path can be moved on into the command, which makes it good
  // for one call only.
  auto make = [s = *parsed, p = std::move(body.path)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::OpenNative{s, std::move(p), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> list_windows(StatePtr state) {
  auto make = [](Reply<std::vector<std::string>> r) {
    return ApiCmd(ApiCmd::ListWindows{std::move(r)});
  };
  // Runs on success and shapes the result into JSON; fail below turns an error message into the
  // internal error reply.
  auto answer = [](std::vector<std::string>& w) { return json_object({{"windows", w}}); };
  auto fail = [](const std::string& m) { return internal_error(m); };
  co_return co_await command<std::vector<std::string>>(state, make, answer, fail);
}

awaitable<Response> close_extra_windows(StatePtr state) {
  auto make = [](Reply<std::uint64_t> r) {
    return ApiCmd(ApiCmd::CloseExtraWindows{std::move(r)});
  };
  auto answer = [](std::uint64_t& n) { return json_object({{"closed", n}}); };
  auto fail = [](const std::string& m) { return internal_error(m); };
  co_return co_await command<std::uint64_t>(state, make, answer, fail);
}

awaitable<Response> set_view_mode(std::string side, ViewModeBody body, StatePtr state) {
  auto parsed = parse_side(side);
  if (!parsed) co_return error_response(400, parsed.error());
  // The match is exact, so "List" is refused. This has to come before the move below, because the
  // error text quotes body.mode.
  if (body.mode != "list" && body.mode != "small" && body.mode != "large") {
    co_return error_response(400, "bad view mode " + common::quoted_literal(body.mode));
  }
  auto make = [s = *parsed, m = std::move(body.mode)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::SetViewMode{s, std::move(m), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> set_sort(std::string side, SortBody body, StatePtr state) {
  auto parsed = parse_side(side);
  if (!parsed) co_return error_response(400, parsed.error());
  if (body.column != "name" && body.column != "date" && body.column != "size") {
    co_return error_response(400, "bad sort column " + common::quoted_literal(body.column));
  }
  // Takes the whole body, so column and direction travel together; moving the column out leaves
  // the descending flag readable.
  auto make = [s = *parsed, b = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::SetSort{s, std::move(b.column), b.descending, std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> viewer_content(StatePtr state) {
  auto make = [](Reply<std::optional<ViewerTriple>> r) {
    return ApiCmd(ApiCmd::ViewerContent{std::move(r)});
  };
  auto answer = [](std::optional<ViewerTriple>& v) {
    // An empty optional means the command worked but no viewer is open, hence 404 and not the
    // internal error of fail.
    if (!v) return error_response(404, "no viewer open");
    // Binds by position, so these names must follow the element order of ViewerTriple.
    auto& [path, mode, content] = *v;
    return json_object({{"content", content}, {"mode", mode}, {"path", path}});
  };
  auto fail = [](const std::string& m) { return internal_error(m); };
  co_return co_await command<std::optional<ViewerTriple>>(state, make, answer, fail);
}

}  // namespace panel_server
