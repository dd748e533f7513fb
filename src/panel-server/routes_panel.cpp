// The panel routes: navigation, the source selector, the panel state and the tab commands.

#include "panel-server/extract.hpp"
#include "panel-server/routes_common.hpp"

namespace panel_server {

// Each handler turns a request that is already parsed into one ApiCmd and awaits the answer: a
// local lambda takes the Reply, packs it with the arguments into the command, and command<T> runs
// the exchange and yields the response. T has to match the Reply type that the command carries. A
// lambda that gives away a captured string is mutable and is itself moved into command; the others
// capture plain values and are passed as they are. Only activate_source checks its input here,
// since its side arrives as text; the other handlers get a PanelSide.
awaitable<Response> get_drives(StatePtr state) {
  auto make = [](Reply<std::vector<ApiDrive>> r) {
    return ApiCmd(ApiCmd::GetDrives{std::move(r)});
  };
  co_return co_await command<std::vector<ApiDrive>>(state, make);
}

awaitable<Response> activate_source(std::string side, ActivateBody body, StatePtr state) {
  // A side that does not parse ends the request here with status 400 and a JSON error such as
  // "unknown side: top", so no command is sent for it.
  auto parsed = parse_side(side);
  if (!parsed) co_return error_response(400, parsed.error());
  // The key is moved out when make runs, so one make can build one command only.
  auto make = [s = *parsed, key = std::move(body.key)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::ActivateSource{s, std::move(key), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> refresh_panel(PanelSide side, StatePtr state) {
  auto make = [side](Reply<void> r) { return ApiCmd(ApiCmd::RefreshPanel{side, std::move(r)}); };
  co_return co_await command<void>(state, make);
}

awaitable<Response> go_home(PanelSide side, StatePtr state) {
  auto make = [side](Reply<void> r) { return ApiCmd(ApiCmd::GoHome{side, std::move(r)}); };
  co_return co_await command<void>(state, make);
}

awaitable<Response> get_panel_state(PanelSide side, StatePtr state) {
  auto make = [side](Reply<ApiPanelState> r) {
    return ApiCmd(ApiCmd::GetPanelState{side, std::move(r)});
  };
  co_return co_await command<ApiPanelState>(state, make);
}

awaitable<Response> breadcrumb(PanelSide side, BreadcrumbBody body, StatePtr state) {
  // The level is passed on without a range check: a request for level 99 reaches the panel thread
  // as 99, which has to cope with it.
  auto make = [side, level = body.level](Reply<void> r) {
    return ApiCmd(ApiCmd::GoToLevel{side, level, std::move(r)});
  };
  co_return co_await command<void>(state, make);
}

awaitable<Response> enter(PanelSide side, EnterBody body, StatePtr state) {
  auto make = [side, name = std::move(body.name)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::Enter{side, std::move(name), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> go_up(PanelSide side, StatePtr state) {
  auto make = [side](Reply<void> r) { return ApiCmd(ApiCmd::GoUp{side, std::move(r)}); };
  co_return co_await command<void>(state, make);
}

awaitable<Response> go_back(PanelSide side, StatePtr state) {
  auto make = [side](Reply<void> r) { return ApiCmd(ApiCmd::GoBack{side, std::move(r)}); };
  co_return co_await command<void>(state, make);
}

awaitable<Response> go_forward(PanelSide side, StatePtr state) {
  auto make = [side](Reply<void> r) { return ApiCmd(ApiCmd::GoForward{side, std::move(r)}); };
  co_return co_await command<void>(state, make);
}

awaitable<Response> add_tab(PanelSide side, StatePtr state) {
  auto make = [side](Reply<void> r) { return ApiCmd(ApiCmd::AddTab{side, std::move(r)}); };
  co_return co_await command<void>(state, make);
}

awaitable<Response> close_tab(PanelSide side, std::uint32_t id, StatePtr state) {
  // The id is forwarded as received; whether the side has such a tab is not looked at here.
  auto make = [side, id](Reply<void> r) {
    return ApiCmd(ApiCmd::CloseTab{side, id, std::move(r)});
  };
  co_return co_await command<void>(state, make);
}

awaitable<Response> switch_tab(PanelSide side, std::uint32_t id, StatePtr state) {
  auto make = [side, id](Reply<void> r) {
    return ApiCmd(ApiCmd::SwitchTab{side, id, std::move(r)});
  };
  co_return co_await command<void>(state, make);
}

}  // namespace panel_server
