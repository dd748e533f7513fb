/*
 * Checks the in-memory provider and, through it, the contract's default chunked transfer streams.
 * Seeding and inspection are direct calls; contract operations are coroutines that `run` drives to
 * their end, handing back the result. Most tests start from the tree `seeded` builds, so the
 * expected paths, sizes and modes come from there. Tests that chain operations put them in one
 * coroutine and inspect the provider afterwards. The hook test drives its io_context by hand,
 * because it has to look at a listing that is still suspended.
 */
#include "provider/testing/memory_provider.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/channel.hpp"

namespace fm_core::testing {
namespace {

// run() returns once the context has no work left, so the future is ready at get(), which also
// rethrows what the coroutine threw. restart() clears the stopped state; without it a later run()
// on the same context would return at once.
template <class T>
T run(net::io_context& ioc, net::awaitable<T> coro) {
  auto fut = net::co_spawn(ioc, std::move(coro), net::use_future);
  ioc.run();
  ioc.restart();
  return fut.get();
}

template <class T>
T run(net::awaitable<T> coro) {
  net::io_context ioc;
  return run(ioc, std::move(coro));
}

// A trailing slash marks folders, so one comparison checks order, name and kind together.
std::vector<std::string> names(const std::vector<RemoteFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// "/docs" and "/docs/sub" are never added by name: they come into being as missing parents, with
// mode 0755.
MemoryProvider seeded() {
  MemoryProvider p;
  p.add_file("/docs/a.txt", "alpha");
  p.add_file("/docs/sub/b.txt", "beta", 0600);
  p.add_dir("/empty", 0700);
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // before it and be empty.
  p.add_file("/top.bin", std::string("\0\1\2", 3));
  return p;
}

TEST(MemoryProvider, ListsDirectChildrenWithTheirRecords) {
  auto p = seeded();
  auto root = run(p.list_dir("/"));
  ASSERT_TRUE(root);
  EXPECT_EQ(names(*root), (std::vector<std::string>{"docs/", "empty/", "top.bin"}));
  auto docs = run(p.list_dir("/docs/"));
  ASSERT_TRUE(docs);
  EXPECT_EQ(names(*docs), (std::vector<std::string>{"a.txt", "sub/"}));
  const auto& a = (*docs)[0];
  EXPECT_EQ(a.size, 5u);
  // A listing reports type and permission bits together, while Node::mode holds the permission
  // bits alone.
  EXPECT_EQ(a.permissions, S_IFREG | 0644);
  EXPECT_EQ((*docs)[1].size, 0u);
  EXPECT_EQ((*docs)[1].permissions, S_IFDIR | 0755);
  EXPECT_NE(a.modified, 0);
}

TEST(MemoryProvider, FailuresCarryTheSystemTexts) {
  struct Case {
    std::string name;
    std::function<net::awaitable<Result<void>>(MemoryProvider&)> op;
    std::string want;
  };
  // Drops the value and keeps the error, so operations with different result types fit the one
  // signature in Case.
  auto as_void = [](auto r) {
    return r ? Result<void>() : Result<void>(common::unexpected(r.error()));
  };
  const Case cases[] = {
      {"list a missing folder",
       [as_void](MemoryProvider& p) -> net::awaitable<Result<void>> {
         co_return as_void(co_await p.list_dir("/nope"));
       },
       "No such file or directory (os error 2)"},
      {"list a file",
       [as_void](MemoryProvider& p) -> net::awaitable<Result<void>> {
         co_return as_void(co_await p.list_dir("/top.bin"));
       },
       "Not a directory (os error 20)"},
      {"read a folder",
       [as_void](MemoryProvider& p) -> net::awaitable<Result<void>> {
         co_return as_void(co_await p.read_file("/docs", {}));
       },
       "Is a directory (os error 21)"},
      {"create an existing folder",
       [](MemoryProvider& p) -> net::awaitable<Result<void>> {
         co_return co_await p.create_directory("/docs", "sub", std::nullopt);
       },
       "File exists (os error 17)"},
      {"write into a missing folder",
       [](MemoryProvider& p) -> net::awaitable<Result<void>> {
         co_return co_await p.write_file("/nope/x", "1", std::nullopt, {});
       },
       "No such file or directory (os error 2)"},
      {"rename a folder into itself",
       [](MemoryProvider& p) -> net::awaitable<Result<void>> {
         // The target lies below the source, so the move would cut the folder off from its own
         // parent.
         co_return co_await p.rename_entry("/docs", "/docs/sub/docs");
       },
       "Invalid argument (os error 22)"},
      {"rename onto a non-empty folder",
       [](MemoryProvider& p) -> net::awaitable<Result<void>> {
         co_return co_await p.rename_entry("/empty", "/docs");
       },
       "Directory not empty (os error 39)"},
      {"delete the root",
       [](MemoryProvider& p) -> net::awaitable<Result<void>> {
         std::vector<std::string> paths{"/"};
         co_return co_await p.delete_entries(std::move(paths));
       },
       "refusing to remove the root folder"},
      {"unpacking is not offered",
       [](MemoryProvider& p) -> net::awaitable<Result<void>> {
         co_return co_await p.extract_archive("/top.bin");
       },
       "Not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case keeps the cases independent of their order. The provider outlives
    // the run, which the operations need because they hold it by reference.
    auto p = seeded();
    const auto before = p.paths();
    auto r = run(c.op(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(p.paths(), before);  // a failure changes nothing
  }
}

TEST(MemoryProvider, WriteReadAndModes) {
  auto p = seeded();
  // Inside a coroutine only the EXPECT macros fit: a fatal ASSERT leaves with a plain `return`,
  // which a coroutine may not contain.
  auto coro = [&]() -> net::awaitable<void> {
    std::vector<std::uint64_t> reported;
    auto progress = [&reported](std::uint64_t n) { reported.push_back(n); };
    EXPECT_TRUE(co_await p.write_file("/docs/new.txt", "fresh", 0640, progress));
    // The file exists with mode 0600 from seeding, so the 0777 has no effect: the mode argument
    // counts only when a write creates the file.
    EXPECT_TRUE(co_await p.write_file("/docs/sub/b.txt", "changed", 0777, {}));
    EXPECT_EQ(co_await p.read_file("/docs/new.txt", progress), Bytes("fresh"));
    // One report of 5 bytes from writing "fresh" and one from reading it back; the write in
    // between passed no callback.
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{5, 5}));
    EXPECT_EQ(co_await p.get_permissions("/docs/new.txt"), S_IFREG | 0640u);
    EXPECT_EQ(co_await p.get_permissions("/docs/sub/b.txt"), S_IFREG | 0600u);  // kept
    // 0100600 is S_IFREG | 0600, the form get_permissions returns; the node keeps only 0600.
    EXPECT_TRUE(co_await p.set_permissions("/docs/new.txt", 0100600));
    EXPECT_EQ(p.node("/docs/new.txt")->mode, 0600u);
    // The default read_file_opt gives what read_file gives.
    EXPECT_EQ(co_await p.read_file_opt("/top.bin", {}, true), Bytes(std::string("\0\1\2", 3)));
    EXPECT_TRUE(co_await p.create_directory("/docs", "made", 0711));
    EXPECT_EQ(p.node("/docs/made")->mode, 0711u);
  };
  run(coro());
  EXPECT_EQ(p.file("/docs/sub/b.txt"), "changed");
}

TEST(MemoryProvider, RenameDuplicateAndDeleteWholeTrees) {
  auto p = seeded();
  auto coro = [&]() -> net::awaitable<void> {
    // The steps build on each other. The copy must be made while "/docs" still exists; the move
    // then leaves nothing at "/docs"; deleting "/copy/sub" and moving "/copy/a.txt" away leaves
    // "/copy" as an empty folder, which still shows in paths().
    EXPECT_TRUE(co_await p.duplicate_entry("/docs", "/copy"));
    EXPECT_TRUE(co_await p.rename_entry("/docs", "/empty/moved"));
    std::vector<std::string> doomed{"/copy/sub", "/top.bin"};
    EXPECT_TRUE(co_await p.delete_entries(std::move(doomed)));
    EXPECT_TRUE(co_await p.rename_entry("/copy/a.txt", "/empty/moved/a.txt"));  // replaces
  };
  run(coro());
  EXPECT_EQ(p.paths(),
            (std::vector<std::string>{"/", "/copy", "/empty", "/empty/moved", "/empty/moved/a.txt",
                                      "/empty/moved/sub", "/empty/moved/sub/b.txt"}));
  EXPECT_EQ(p.file("/empty/moved/sub/b.txt"), "beta");
}

TEST(MemoryProvider, PlainOperations) {
  MemoryProvider p;
  EXPECT_EQ(p.display_name(), std::nullopt);
  p.set_display_name("mem");
  p.set_read_only(true);
  EXPECT_EQ(p.display_name(), "mem");
  EXPECT_TRUE(p.is_read_only());
  EXPECT_FALSE(p.is_local());
  EXPECT_EQ(p.as_any(), &p);
  EXPECT_EQ(p.get_icon("/"), "icons/folder.svg");
  EXPECT_EQ(p.get_path_segments("/a//b").size(), 2u);
  EXPECT_EQ(p.content_wait(), std::nullopt);

  char tmpl[] = "/tmp/memory_provider_XXXXXX";
  // mkstemp writes the chosen name over the X's, so the template has to be a writable array; tmpl
  // is the real path from here on.
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "uploaded", 8), 8);
  close(fd);
  p.trigger_file_upload("/", "up.txt", tmpl);
  std::remove(tmpl);
  p.request_file_download("/up.txt");
  // The local file is already gone, so this passes only if the upload took the bytes during the
  // call.
  EXPECT_EQ(p.file("/up.txt"), "uploaded");
  EXPECT_EQ(p.uploads().size(), 1u);
  EXPECT_EQ(p.downloads(), std::vector<std::string>{"/up.txt"});
}

// The hook holds a listing back until the test lets it go.
TEST(MemoryProvider, BeforeHookHoldsAnOperation) {
  auto p = seeded();
  auto [release_tx, release_rx] = common::oneshot<bool>();
  // std::function needs a copyable target; the shared pointer makes the lambda copyable and lets
  // its copies wait on the same receiver.
  auto gate = std::make_shared<common::OneshotReceiver<bool>>(std::move(release_rx));
  p.set_before_hook([gate](std::string op, std::string) -> net::awaitable<void> {
    if (op == "list_dir") co_await gate->recv();
  });
  net::io_context ioc;
  std::optional<Result<std::vector<RemoteFileEntry>>> listing;
  // Captures nothing: provider and result slot come in as reference parameters kept in the
  // coroutine frame, so both must outlive the run.
  auto list = [](MemoryProvider& mp, auto& out) -> net::awaitable<void> {
    out = co_await mp.list_dir("/docs");
  };
  net::co_spawn(ioc, list(p, listing), net::detached);
  ioc.poll();
  EXPECT_FALSE(listing);
  auto read = net::co_spawn(ioc, p.read_file("/docs/a.txt", {}), net::use_future);
  ioc.poll();  // a waiting coroutine keeps run() going: poll only
  // A zero wait turns a wrongly held read into a test failure; get() on an unfinished future would
  // block for good.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // not held
  EXPECT_EQ(read.get(), Bytes("alpha"));
  EXPECT_FALSE(listing);
  release_tx.send(true);
  ioc.run();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(*listing);
  // Counted by operation name, so the read made in the meantime does not add to it.
  EXPECT_EQ(p.calls("list_dir"), 1u);
}

}  // namespace
}  // namespace fm_core::testing

namespace fm_core::testing {
namespace {

// The contract's default chunked reader and writer, over a provider that only offers
// read_file and write_file.
TEST(DefaultTransferStreams, ReadInBoundedChunksAndWriteOnlyAtCommit) {
  MemoryProvider p;
  // Ten bytes over one chunk is the smallest kind of case with a full chunk and a remainder: the
  // reads give kTransferChunk bytes, then 10, then an empty chunk.
  const Bytes big(rpc::kTransferChunk + 10, 'x');
  p.add_file("/big.bin", big);
  auto read_all = [&p, &big]() -> net::awaitable<Result<std::vector<std::size_t>>> {
    auto reader = co_await p.open_read("/big.bin");
    if (!reader) co_return common::unexpected(reader.error());
    EXPECT_EQ((*reader)->size(), big.size());
    std::vector<std::size_t> sizes;
    for (;;) {
      auto chunk = co_await (*reader)->read();
      if (!chunk) co_return common::unexpected(chunk.error());
      // An empty chunk means the end of the file, not an error.
      if (chunk->empty()) break;
      sizes.push_back(chunk->size());
    }
    co_return sizes;
  };
  auto sizes = run(read_all());
  ASSERT_TRUE(sizes);
  EXPECT_EQ(*sizes, (std::vector<std::size_t>{rpc::kTransferChunk, 10}));

  // With `commit` false the writer is destroyed after both parts were accepted, as when a transfer
  // is abandoned.
  auto write = [&p](bool commit) -> net::awaitable<Result<void>> {
    auto writer = co_await p.open_write("/out.txt", std::nullopt, std::nullopt);
    if (!writer) co_return common::unexpected(writer.error());
    for (const char* part : {"ab", "cd"}) {
      Bytes chunk(part);
      if (auto w = co_await (*writer)->write(std::move(chunk)); !w) co_return w;
    }
    if (!commit) co_return Result<void>{};
    co_return co_await (*writer)->commit();
  };
  // The abandoned write has to run first: after the committed one the file would exist and its
  // absence could not be checked.
  ASSERT_TRUE(run(write(false)));
  EXPECT_FALSE(p.exists("/out.txt"));
  ASSERT_TRUE(run(write(true)));
  EXPECT_EQ(p.file("/out.txt"), "abcd");

  // A missing file already fails at open_read, before any chunk is asked for.
  auto missing = run(p.open_read("/nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace fm_core::testing
