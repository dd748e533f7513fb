#include "panel-core/router_state.hpp"

#include <atomic>
#include <utility>
#include <vector>

namespace panel_core::state {

namespace {
// Starts at 1, so a level with ticket 0, which has no listing yet, accepts the first answer. The
// counter is shared by all panels.
std::uint64_t next_listing_ticket() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}
}  // namespace

// nav_ is declared after base_provider_ and so is built after it; it reads the member because the
// parameter has been moved from.
RouterState::RouterState(ProviderPtr base_provider, ProviderPtr local_provider)
    : local_provider_(std::move(local_provider)),
      base_provider_(std::move(base_provider)),
      nav_(nav::root_level(base_provider_)) {}

std::shared_ptr<RouterState> RouterState::create(ProviderPtr base_provider,
                                                 ProviderPtr local_provider) {
  return std::make_shared<RouterState>(std::move(base_provider), std::move(local_provider));
}

void RouterState::set_root_level(const ProviderPtr& provider) {
  nav_ = nav::NavPath(nav::root_level(provider));
}

void RouterState::set_on_changed(std::function<void()> callback) {
  on_changed_ = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
}

void RouterState::notify_changed() {
  // Held by a copy of the handle, so a callback that replaces itself keeps running safely.
  auto callback = on_changed_;
  if (callback) (*callback)();
}

net::awaitable<common::Result<void>> RouterState::list_active() {
  // Empty when no shared_ptr owns the object; the caller must then keep it alive.
  auto keep_alive = weak_from_this().lock();
  const nav::PathLevel& asked = nav_.active();
  // Copied before the wait, since the reference may dangle once another command changes the
  // levels. Taking the ticket here orders listings by request, not by answer.
  const std::uint64_t asked_id = asked.id;
  const std::uint64_t ticket = next_listing_ticket();
  ProviderPtr provider = asked.provider;
  std::string path = asked.path;

  auto listed = co_await provider->list_dir(std::move(path));
  if (!listed) co_return common::unexpected(std::move(listed.error()));

  // The panel may have moved on while the provider worked: a listing of a level that is no
  // longer shown, or older than one stored meanwhile, is dropped.
  nav::PathLevel& now = nav_.active_mut();
  // If request 1 is slow and request 2 has stored its listing, 2 > 1 drops the late answer.
  if (now.id != asked_id || now.listing_ticket > ticket) co_return common::Result<void>{};
  now.entries = std::make_shared<const std::vector<fm_core::RemoteFileEntry>>(std::move(*listed));
  now.loaded = true;
  now.listing_ticket = ticket;
  notify_changed();
  co_return common::Result<void>{};
}

net::awaitable<common::Result<void>> RouterState::show_active() {
  if (nav_.active().loaded) {
    notify_changed();
    co_return common::Result<void>{};
  }
  co_return co_await list_active();
}

net::awaitable<common::Result<void>> RouterState::go_to(std::optional<nav::NavPath> snapshot,
                                                        History before) {
  if (!snapshot) co_return common::Result<void>{};
  auto keep_alive = weak_from_this().lock();
  nav::NavPath left = std::exchange(nav_, std::move(*snapshot));
  const std::uint64_t shown_id = nav_.active().id;
  auto shown = co_await show_active();
  // Put back only while the failed snapshot is still shown; otherwise a newer move would be
  // undone.
  if (!shown && nav_.active().id == shown_id) {
    nav_ = std::move(left);
    history_ = std::move(before);
  }
  co_return shown;
}

net::awaitable<common::Result<void>> RouterState::go_back() {
  History before = history_;
  auto snapshot = history_.back(&nav_);
  co_return co_await go_to(std::move(snapshot), std::move(before));
}

net::awaitable<common::Result<void>> RouterState::go_forward() {
  History before = history_;
  auto snapshot = history_.forward(&nav_);
  co_return co_await go_to(std::move(snapshot), std::move(before));
}

}  // namespace panel_core::state
