#pragma once
// The navigation state of one panel: its levels, their listings, its history, whether it shows
// the source selector, and the callback that tells the rest of the system it changed.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "panel-core/history.hpp"
#include "panel-core/nav_path.hpp"

namespace panel_core::state {

namespace net = boost::asio;
using nav::ProviderPtr;

// Main-thread only; shared (shared_ptr) by the back end, the terminal hub and the change
// callback. No member is held across a wait: the listing coroutines take what they need, wait
// with nothing borrowed, and look again when the provider answers, so another command may
// change the levels meanwhile.
// REQUIRES: every call on the main thread; the object outlives its running coroutines (when
// it is owned by a shared_ptr they keep it alive themselves).
class RouterState : public std::enable_shared_from_this<RouterState> {
 public:
  // One root level of `base_provider`, empty history, no selector, no callback.
  RouterState(ProviderPtr base_provider, ProviderPtr local_provider);
  static std::shared_ptr<RouterState> create(ProviderPtr base_provider, ProviderPtr local_provider);
  RouterState(const RouterState&) = delete;
  RouterState& operator=(const RouterState&) = delete;

  // Where the source selector's root, home and drive paths open.
  const ProviderPtr& local_provider() const { return local_provider_; }
  // Where reset_to_base returns.
  const ProviderPtr& base_provider() const { return base_provider_; }

  nav::NavPath& nav() { return nav_; }
  const nav::NavPath& nav() const { return nav_; }
  History& history() { return history_; }
  const History& history() const { return history_; }
  bool showing_selector() const { return showing_selector_; }
  void set_showing_selector(bool showing) { showing_selector_ = showing; }

  // Replaces all levels by one unloaded root level of `provider`; history, selector untouched,
  // nothing listed or notified.
  void set_root_level(const ProviderPtr& provider);
  void reset_to_base() { set_root_level(base_provider_); }
  void set_active_provider(const ProviderPtr& provider) { set_root_level(provider); }

  ProviderPtr active_provider() const { return nav_.active().provider; }
  std::optional<std::string> active_selected() const { return nav_.active().selected; }
  void set_selected(std::optional<std::string> name) {
    nav_.active_mut().selected = std::move(name);
  }

  // History::record with a copy of the current levels.
  void record_history_snapshot() { history_.record(nav_); }

  // Stores the callback, releasing an earlier one. It may read and change this state, and may
  // replace itself while it runs.
  void set_on_changed(std::function<void()> callback);
  void notify_changed();

  // Lists the active level. On success the listing replaces the level's entries, marks it
  // loaded and notifies; a failure stores and notifies nothing and is returned. When the level
  // that was listed is no longer the active one by the time the provider answers, or already
  // holds a listing asked for later, the listing is dropped without an event (ok is returned).
  net::awaitable<common::Result<void>> list_active();
  // Notifies without listing when the active level is loaded; otherwise list_active.
  net::awaitable<common::Result<void>> show_active();
  // Replace the levels by the previous / next history snapshot and show it; ok and nothing
  // changed at the end of the history. A snapshot that no longer held its listings is listed
  // again, its archives opened anew (or shared with the levels shown now). When the snapshot
  // cannot be listed, the levels and the history position it left are put back (unless the
  // panel moved on meanwhile) and the failure is returned. Neither records history nor
  // touches the selector flag.
  net::awaitable<common::Result<void>> go_back();
  net::awaitable<common::Result<void>> go_forward();

 private:
  net::awaitable<common::Result<void>> go_to(std::optional<nav::NavPath> snapshot,
                                             History before);

  ProviderPtr local_provider_;
  ProviderPtr base_provider_;
  History history_;
  bool showing_selector_ = false;
  nav::NavPath nav_;
  std::shared_ptr<std::function<void()>> on_changed_;
};

}  // namespace panel_core::state
