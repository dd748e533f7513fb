#pragma once
// A small provider for the navigation tests: canned listings per path, a call log, and a way to
// hold the next listing open until the test releases it.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "panel-core/nav_path.hpp"
#include "provider/file_system_rpc.hpp"

namespace panel_core::testing {

namespace net = boost::asio;
using fm_core::Bytes;
using fm_core::ProgressCallback;
using fm_core::RemoteFileEntry;
using fm_core::rpc::FileSystemRpc;

class TestProvider final : public FileSystemRpc {
 public:
  explicit TestProvider(std::optional<std::string> name = std::nullopt) : name_(std::move(name)) {}

  // What list_dir(path) answers, taken when the call starts; a path without one fails.
  std::map<std::string, common::Result<std::vector<RemoteFileEntry>>> listings;
  std::vector<std::string> listed;  // every path asked for, in order

  // The next list_dir waits until release() is called.
  void hold_next(net::io_context& ioc) {
    gate_ = std::make_shared<net::steady_timer>(ioc, net::steady_timer::time_point::max());
  }
  void release() {
    if (held_) held_->cancel();
  }

  Task<std::vector<RemoteFileEntry>> list_dir(std::string path) override {
    listed.push_back(path);
    auto it = listings.find(path);
    common::Result<std::vector<RemoteFileEntry>> answer =
        it != listings.end() ? it->second
                             : common::Result<std::vector<RemoteFileEntry>>(
                                   common::unexpected(common::from_errno(2)));
    if (auto gate = std::move(gate_)) {
      held_ = gate;
      auto waited = co_await gate->async_wait(net::as_tuple(net::use_awaitable));
      (void)waited;
    }
    co_return answer;
  }
  Task<void> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return common::unexpected(common::not_implemented());
  }
  Task<void> delete_entries(std::vector<std::string>) override {
    co_return common::unexpected(common::not_implemented());
  }
  Task<void> rename_entry(std::string, std::string) override {
    co_return common::unexpected(common::not_implemented());
  }
  Task<Bytes> read_file(std::string, ProgressCallback) override {
    co_return common::unexpected(common::not_implemented());
  }
  Task<void> write_file(std::string, Bytes, std::optional<std::uint32_t>,
                        ProgressCallback) override {
    co_return common::unexpected(common::not_implemented());
  }
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::optional<std::string> display_name() const override { return name_; }
  std::string get_icon(std::string_view) const override { return "icons/folder.svg"; }

 private:
  std::optional<std::string> name_;
  std::shared_ptr<net::steady_timer> gate_;
  std::shared_ptr<net::steady_timer> held_;
};

// An archive factory whose archives are TestProviders; it remembers every archive it opened
// without keeping it alive.
struct FakeArchives {
  struct Opened {
    std::string path;
    std::weak_ptr<FileSystemRpc> parent;
    std::weak_ptr<FileSystemRpc> archive;
  };
  std::vector<Opened> opened;

  nav::ArchiveFactory factory() {
    return [this](std::string path, nav::ProviderPtr parent) -> nav::ProviderPtr {
      auto archive = std::make_shared<TestProvider>("archive " + path);
      opened.push_back({std::move(path), parent, archive});
      return archive;
    };
  }
};

inline std::vector<RemoteFileEntry> entries(std::initializer_list<const char*> names) {
  std::vector<RemoteFileEntry> out;
  for (const char* n : names) out.push_back({n, false, 1, 0, std::nullopt});
  return out;
}

// Runs `ioc` until the coroutine has finished and gives its result; other work (a listing held
// open) may stay pending.
template <class T>
T run(net::io_context& ioc, net::awaitable<T> task) {
  auto future = net::co_spawn(ioc, std::move(task), net::use_future);
  ioc.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ioc.run_one() == 0) throw std::logic_error("coroutine cannot finish");
  }
  return future.get();
}

}  // namespace panel_core::testing
