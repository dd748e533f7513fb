/*
 * Builds small archives in a temporary folder with Python and shell commands, then lists and reads
 * them through archive providers and compares the results. The fixture supplies one zip made for
 * path and duplicate cases, an io_context, and a parent that counts how often it is read; tests
 * that need a real descriptor use the local provider as parent instead. Most calls go through
 * run(), which drives the context on the test's own thread until the operation ends. The test that
 * holds a decode keeps a second thread on the context for its whole length, so it spawns its calls
 * directly.
 */
#include "virtualfs/archive/archive_provider.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "archives/byte_source.hpp"
#include "archives/testing/test_support.hpp"
#include "om-platform/testing/test_support.hpp"
#include "virtualfs/local/local_provider.hpp"

namespace virtualfs {
namespace {

namespace net = boost::asio;
using client_archives::testing::TempDir;
using common::AppError;
using common::Result;
using fm_core::Bytes;
using fm_core::ProgressCallback;
using fm_core::RemoteFileEntry;
using fm_core::rpc::FileSystemRpc;
using fm_core::rpc::ProviderPtr;
using om_platform::testing::ScopedEnv;

// Serves the files of a local folder; counts reads and can fail the next ones, as a remote
// parent that cannot connect would.
class FolderProvider final : public FileSystemRpc {
 public:
  // The root is joined to a path without adding a separator, so paths given to this parent must
  // start with "/", as in "/t.zip".
  explicit FolderProvider(std::string root) : root_(std::move(root)) {}

  // Counts failed attempts too, since it is raised before the failure check: one failed and one
  // good load give 2.
  int reads = 0;
  // How many of the coming reads fail; each failure takes one off, so 1 breaks a single load and
  // lets the retry through.
  int fail_next = 0;

  // open_read is not overridden here, so the counts the tests expect rest on the inherited one
  // fetching its bytes through this method.
  Task<Bytes> read_file(std::string path, ProgressCallback) override {
    ++reads;
    if (fail_next > 0) {
      --fail_next;
      co_return tl::unexpected(common::remote("could not connect"));
    }
    struct stat st {};
    // Asked first so that a missing file comes back as an errno error and not as empty bytes;
    // errno is taken before another call can change it.
    if (::stat((root_ + path).c_str(), &st) != 0)
      co_return tl::unexpected(common::from_errno(errno));
    co_return client_archives::testing::read_file(root_ + path);
  }
  // A provider that wraps this parent has to manage with reads alone, because listing and the
  // writing operations below all fail.
  Task<std::vector<RemoteFileEntry>> list_dir(std::string) override {
    co_return tl::unexpected(common::not_implemented());
  }
  Task<void> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return tl::unexpected(common::not_implemented());
  }
  Task<void> delete_entries(std::vector<std::string>) override {
    co_return tl::unexpected(common::not_implemented());
  }
  Task<void> rename_entry(std::string, std::string) override {
    co_return tl::unexpected(common::not_implemented());
  }
  Task<void> write_file(std::string, Bytes, std::optional<std::uint32_t>,
                        ProgressCallback) override {
    co_return tl::unexpected(common::not_implemented());
  }
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::string get_icon(std::string_view) const override { return "/icons/folder.svg"; }

 private:
  std::string root_;
};

// Runs one operation to its end on the calling thread. A context whose run() has returned stays
// stopped, so without restart() the second call in a test would return at once and get() would
// wait forever. An error Result comes back as a value, while an exception from the coroutine is
// rethrown by get().
template <class T>
T run(net::io_context& ioc, net::awaitable<T> op) {
  ioc.restart();
  auto fut = net::co_spawn(ioc, std::move(op), net::use_future);
  ioc.run();
  return fut.get();
}

// Folders get a trailing "/", so a single comparison checks names, order and kind together.
std::vector<std::string> names(const std::vector<RemoteFileEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// Points into `list`, so the list must outlive the result; null if no entry has the name.
const RemoteFileEntry* entry(const std::vector<RemoteFileEntry>& list, std::string_view name) {
  for (const auto& e : list) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

class ArchiveProviderTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with a fresh t.zip and a parent whose counters are
  // zero.
  void SetUp() override {
    // Each member covers a case: a/b/c.txt has no members for its folders, e/ has its own, x is
    // both a file and the folder of x/y, dup.txt is stored twice with different size, mode and
    // time, and B and C.txt show how capitals sort. The Unix mode belongs in the upper 16 bits of
    // external_attr, hence the shift.
    OM_PY(dir_.path(), R"(
import warnings, zipfile
warnings.simplefilter('ignore')  # the duplicate member is on purpose
z = zipfile.ZipFile('t.zip', 'w')
def add(name, data, mode, dt=(2021, 5, 5, 10, 0, 0)):
    zi = zipfile.ZipInfo(name, date_time=dt)
    zi.external_attr = mode << 16
    z.writestr(zi, data)
add('a/b/c.txt', 'deep', 0o100644)
add('e/', '', 0o40700, (2022, 1, 2, 3, 4, 6))
add('e/x.txt', 'ex', 0o100600)
add('x', 'file-x', 0o100611)
add('x/y', 'y', 0o100644)
add('dup.txt', 'one', 0o100600, (2020, 1, 1, 0, 0, 0))
add('dup.txt', 'three', 0o100644)
add('B', 'b', 0o100644)
add('C.txt', 'c', 0o100644)
z.close()
)");
    parent_ = std::make_shared<FolderProvider>(dir_.path());
  }

  Result<std::vector<RemoteFileEntry>> list(const ProviderPtr& p, std::string path) {
    return run(ioc_, p->list_dir(std::move(path)));
  }
  Result<Bytes> read(const ProviderPtr& p, std::string path, ProgressCallback cb = {}) {
    return run(ioc_, p->read_file(std::move(path), std::move(cb)));
  }

  // Zip times are local times without a zone; with UTC fixed, the epoch seconds expected below
  // hold on a machine in any time zone.
  ScopedEnv tz_{"TZ", "UTC0"};
  TempDir dir_;
  net::io_context ioc_;
  std::shared_ptr<FolderProvider> parent_;
};

TEST_F(ArchiveProviderTest, ListsFoldersFilesAndImpliedFolders) {
  auto p = archive_rpc::make_archive_provider("/t.zip", parent_);
  auto root = list(p, "/");
  ASSERT_TRUE(root) << root.error().text();
  // Plain byte order: capitals come before small letters, and folders are not grouped ahead of
  // files.
  EXPECT_EQ(names(*root), (std::vector<std::string>{"B", "C.txt", "a/", "dup.txt", "e/", "x/"}));
  // The empty path, doubled slashes and a lone backslash all mean the root.
  for (std::string same : {"", "//", "\\"}) {
    SCOPED_TRACE(same);
    auto again = list(p, same);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *root);
  }
  const RemoteFileEntry* a = entry(*root, "a");  // implied by a/b/c.txt only
  ASSERT_TRUE(a);
  // With no member to take them from, an implied folder gets mode 0755 without file type bits, and
  // time and size 0.
  EXPECT_EQ(a->permissions, 0755u);
  EXPECT_EQ(a->modified, 0);
  EXPECT_EQ(a->size, 0u);
  const RemoteFileEntry* e = entry(*root, "e");  // its own member gives time and mode
  ASSERT_TRUE(e);
  // A stored mode is passed on whole, with its type bits: 040000 for a folder plus 0700.
  EXPECT_EQ(e->permissions, 040700u);
  EXPECT_EQ(e->modified, 1641092646);            // 2022-01-02 03:04:06 UTC
  const RemoteFileEntry* x = entry(*root, "x");  // a file and a folder: listed once, as folder
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->is_dir);
  // The mode still comes from the file member x, so its type bits say regular file although is_dir
  // is true. Code that needs the kind must look at is_dir.
  EXPECT_EQ(x->permissions, 0100611u);
  const RemoteFileEntry* dup = entry(*root, "dup.txt");  // size of the last, rest of the first
  ASSERT_TRUE(dup);
  // "three" has 5 bytes, while mode 0600 and the time, 2020-01-01 00:00:00 UTC, belong to the
  // member holding "one".
  EXPECT_EQ(dup->size, 5u);
  EXPECT_EQ(dup->permissions, 0100600u);
  EXPECT_EQ(dup->modified, 1577836800);

  auto b = list(p, "a");
  ASSERT_TRUE(b);
  EXPECT_EQ(names(*b), (std::vector<std::string>{"b/"}));
  auto c = list(p, "\\a\\b\\");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  // Name, is_dir, size, time, mode: "deep" has 4 bytes, and 1620208800 is 2021-05-05 10:00:00 UTC.
  EXPECT_EQ((*c)[0], (RemoteFileEntry{"c.txt", false, 4, 1620208800, 0100644}));
  // A folder that does not exist lists as empty and is no error, so a caller cannot tell the two
  // apart from this result.
  auto none = list(p, "nowhere");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(parent_->reads, 1);  // loaded once, then served from memory
}

TEST_F(ArchiveProviderTest, ReadsMembers) {
  auto p = archive_rpc::make_archive_provider("/t.zip", parent_);
  std::vector<std::uint64_t> reports;
  // Each read reports once with the full size, which gives 4 for each of the three spellings.
  ProgressCallback cb = [&reports](std::uint64_t n) { reports.push_back(n); };
  for (std::string path : {"/a/b/c.txt", "a/b/c.txt", "\\a\\b\\c.txt"}) {
    SCOPED_TRACE(path);
    auto r = read(p, path, cb);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "deep");
  }
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{4, 4, 4}));
  // A lookup strips leading slashes but keeps a trailing one. So "e/" matches the stored member
  // "e/" and is refused as a directory, while "e" matches nothing, and neither does "a", which has
  // no member of its own. The message repeats the path as it was asked for.
  struct Case {
    std::string path, error;
  } const kCases[] = {
      {"a", "File not found in archive: a"},
      {"e/", "Is a directory"},
      {"e", "File not found in archive: e"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = read(p, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), common::other(c.error));
  }
  // Reading takes the first member of that name, 3 bytes here, although the listing shows the size
  // of the last one, 5.
  auto first = read(p, "dup.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "one");
}

TEST_F(ArchiveProviderTest, FormatIsChosenByNameThenByContent) {
  // The names mislead on purpose: plain.tar.gz is not compressed, gz.tar is gzip, bz.tgz is bzip2
  // and tar.zip is a tar. The name decides between tar and zip; for a tar, the first bytes then
  // decide the compression.
  OM_SH(dir_.path(),
        "mkdir -p src/dir && printf hi > src/dir/file && cd src && "
        "tar -cf ../plain.tar.gz ./dir && tar -czf ../gz.tar ./dir && "
        "tar -cjf ../bz.tgz ./dir && tar -cf ../tar.zip ./dir && "
        "printf 'not gzip' > ../broken.tar.gz && tar -czf ../bad.tgz ./dir");
  std::string bad = client_archives::testing::read_file(dir_ / "bad.tgz");
  // Flips one bit in the middle of the compressed data. Even if the tar headers still decode, the
  // scan reads on to the end of the gzip stream, where its checksum is compared.
  bad[bad.size() / 2] ^= 0x40;
  client_archives::testing::write_file(dir_ / "bad.tgz", bad);
  for (std::string name : {"/plain.tar.gz", "/gz.tar", "/bz.tgz"}) {
    SCOPED_TRACE(name);
    auto p = archive_rpc::make_archive_provider(name, parent_);
    auto root = list(p, "/");
    ASSERT_TRUE(root) << root.error().text();
    // Members written as ./dir/... list at the root.
    EXPECT_EQ(names(*root), (std::vector<std::string>{"dir/"}));
    // Both spellings become "dir/file": the "." step is dropped from one and the leading slash
    // from the other, just as "./" was dropped from the stored name.
    for (std::string path : {"/dir/file", "./dir/file"}) {
      auto r = read(p, path);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "hi");
    }
  }
  // A name that is not a tar name goes to the zip reader, and a failure there does not fall back
  // to tar.
  auto as_zip = list(archive_rpc::make_archive_provider("/tar.zip", parent_), "/");
  ASSERT_FALSE(as_zip);
  EXPECT_EQ(as_zip.error(),
            common::other("invalid Zip archive: Could not find central directory end"));
  auto no_magic =
      list(archive_rpc::make_archive_provider("/broken.tar.gz", parent_), "/");  // a plain tar
  ASSERT_TRUE(no_magic);
  // The 8 bytes "not gzip" have no gzip magic, so they are taken as a plain tar. They hold no full
  // 512-byte header, and that ends the list without an error.
  EXPECT_TRUE(no_magic->empty());
  auto corrupt = list(archive_rpc::make_archive_provider("/bad.tgz", parent_), "/");
  ASSERT_FALSE(corrupt);
  // Just the kind is compared: tar stores file times, so the packed bytes, and with them the way
  // the decoder fails, differ between runs.
  EXPECT_EQ(corrupt.error().kind(), AppError::Kind::io);
}

// An archive inside an archive, as a panel enters it: the inner provider's parent is the
// outer provider, which reads the inner archive from its memory.
TEST_F(ArchiveProviderTest, ZipInsideTarGz) {
  // -C out stores inner.zip without a folder, so the outer archive shows it at its root.
  OM_SH(dir_.path(),
        "mkdir -p in/docs && printf 'inner text' > in/docs/a.txt && "
        "(cd in && zip -q -r ../inner.zip docs) && mkdir out && mv inner.zip out/ && "
        "tar -czf outer.tar.gz -C out inner.zip");
  ProviderPtr outer = archive_rpc::make_archive_provider("/outer.tar.gz", parent_);
  auto top = list(outer, "/");
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_EQ(names(*top), (std::vector<std::string>{"inner.zip"}));
  // The path is one inside the outer archive, since the outer provider is the parent that resolves
  // it.
  ProviderPtr inner = archive_rpc::make_archive_provider("/inner.zip", outer);
  auto docs = list(inner, "/");
  ASSERT_TRUE(docs) << docs.error().text();
  EXPECT_EQ(names(*docs), (std::vector<std::string>{"docs/"}));
  auto files = list(inner, "/docs");
  ASSERT_TRUE(files);
  EXPECT_EQ(names(*files), (std::vector<std::string>{"a.txt"}));
  auto text = read(inner, "/docs/a.txt");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "inner text");
  EXPECT_EQ(parent_->reads, 1);  // the disk was read once, for the outer archive
}

// A failed load must leave nothing behind that a later call could take for an index, and the
// parent's error must reach the caller as it was.
TEST_F(ArchiveProviderTest, FailedLoadIsRetriedAndErrorKeptUnchanged) {
  auto p = archive_rpc::make_archive_provider("/t.zip", parent_);
  parent_->fail_next = 1;
  auto first = list(p, "/");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), common::remote("could not connect"));
  auto second = list(p, "/");
  ASSERT_TRUE(second) << second.error().text();
  // Served from the index the second call loaded, so the count stays at 2: one failed load and one
  // good one.
  auto third = read(p, "B");
  ASSERT_TRUE(third);
  EXPECT_EQ(parent_->reads, 2);
  auto missing = list(archive_rpc::make_archive_provider("/missing.zip", parent_), "/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::io);
}

// Two refusals are kept apart: changes to the archive's content report that it is read-only, while
// operations this provider does not offer report "not implemented".
TEST_F(ArchiveProviderTest, ReadOnlyAndDefaults) {
  auto p = archive_rpc::make_archive_provider("/t.zip", parent_);
  const AppError read_only = common::other("Archive filesystem is read-only");
  bool called = false;
  ProgressCallback cb = [&called](std::uint64_t) { called = true; };
  EXPECT_EQ(run(ioc_, p->create_directory("/", "n", std::nullopt)).error(), read_only);
  EXPECT_EQ(run(ioc_, p->delete_entries({"/B"})).error(), read_only);
  EXPECT_EQ(run(ioc_, p->rename_entry("/B", "/D")).error(), read_only);
  EXPECT_EQ(run(ioc_, p->write_file("/B", "x", std::nullopt, cb)).error(), read_only);
  EXPECT_FALSE(called);
  // Refused before a copy or an upload sends its first byte.
  EXPECT_EQ(run(ioc_, p->open_write("/B", std::nullopt, 1ULL << 40)).error(), read_only);
  const AppError not_impl = common::not_implemented();
  EXPECT_EQ(run(ioc_, p->duplicate_entry("/B", "/D")).error(), not_impl);
  EXPECT_EQ(run(ioc_, p->get_permissions("/B")).error(), not_impl);
  EXPECT_EQ(run(ioc_, p->set_permissions("/B", 0644)).error(), not_impl);
  EXPECT_EQ(run(ioc_, p->extract_archive("/B")).error(), not_impl);
  EXPECT_EQ(run(ioc_, p->compress_to_archive("/B", "/B.zip")).error(), not_impl);
  EXPECT_EQ(parent_->reads, 0);  // none of them loads the archive
  EXPECT_TRUE(p->is_read_only());
  EXPECT_FALSE(p->is_local());
  EXPECT_FALSE(p->is_root_fs());
  EXPECT_EQ(p->display_name(), std::nullopt);
  EXPECT_EQ(p->connection_id(), std::nullopt);
  EXPECT_EQ(p->content_wait(), std::nullopt);
  EXPECT_EQ(p->get_ssh_connection_command("/"), std::nullopt);
  // The archive's own root gets the file icon in either spelling; a path inside it gets the folder
  // icon.
  EXPECT_EQ(p->get_icon(""), "/com/ombrel/gtk/file.svg");
  EXPECT_EQ(p->get_icon("\\"), "/com/ombrel/gtk/file.svg");
  EXPECT_EQ(p->get_icon("/a"), "/com/ombrel/gtk/folder.svg");
  // Both separators split, and each segment carries its path from the root, rewritten with "/":
  // the third is "/a/b/c".
  auto segs = p->get_path_segments("a\\b/c");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[2], (fm_core::PathSegment{"c", "/a/b/c"}));
  EXPECT_TRUE(p->get_path_segments("/").empty());
}

TEST_F(ArchiveProviderTest, OpenMemberJobReplacesWhatIsInTheTemporaryFolder) {
  TempDir tmp;
  TempDir empty_path;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // The job would otherwise start the desktop's program for the extracted file.
  ScopedEnv path("PATH", empty_path.path());  // no opener to start
  client_archives::testing::write_file(dir_ / "victim", "untouched");
  // A link waits under the very name the job will write. Writing through it would change the
  // victim, so the job has to replace the link itself.
  ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (tmp / "c.txt").c_str()), 0);
  auto p = archive_rpc::make_archive_provider("/t.zip", parent_);
  ASSERT_TRUE(list(p, "/"));
  p->request_file_download("/a/b/c.txt");
  // ".." is not resolved in a lookup, so this matches no member; it runs beside the first job and
  // must not disturb the checks below.
  p->request_file_download("/a/b/..");
  // request_file_download returns nothing to wait on, so the context is run until it has no work
  // left.
  ioc_.restart();
  ioc_.run();
  EXPECT_EQ(client_archives::testing::read_file(tmp / "c.txt"), "deep");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link left in place and report the regular
  // file behind it.
  ASSERT_EQ(::lstat((tmp / "c.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(client_archives::testing::read_file(dir_ / "victim"), "untouched");
}

// Reads until the empty chunk that marks the end, which is not counted in `chunks`. `size` is set
// as soon as the member is open, before data is read; if opening fails, neither output is touched.
Result<Bytes> read_in_chunks(net::io_context& ioc, const ProviderPtr& p, std::string path,
                             std::optional<std::uint64_t>* size, std::size_t* chunks) {
  auto reader = run(ioc, p->open_read(std::move(path)));
  if (!reader) return tl::unexpected(reader.error());
  *size = (*reader)->size();
  Bytes all;
  for (*chunks = 0;; ++*chunks) {
    auto chunk = run(ioc, (*reader)->read());
    if (!chunk) return tl::unexpected(chunk.error());
    if (chunk->empty()) return all;
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_LE(chunk->size(), fm_core::rpc::kTransferChunk);
    all += *chunk;
  }
}

// Local archives are read in place, any other parent's through a spool file; either way a
// member comes out in chunks no larger than the transfer chunk, with the index's size.
TEST_F(ArchiveProviderTest, MembersComeOutInChunksFromEveryKindOfArchive) {
  // Random bytes do not compress, so the packed archives stay about as large as the member and
  // reading them takes many steps on the compressed side too.
  OM_SH(dir_.path(), "mkdir -p m/in && head -c 3500000 /dev/urandom > m/in/r && "
                     "zip -qr m.zip m && tar -czf m.tgz m && tar -cf m.tar m && "
                     "tar -cjf m.tbz2 m");
  const std::string want = client_archives::testing::read_file(dir_ / "m/in/r");
  auto local = local_rpc::make_local_provider(nullptr);
  struct Case {
    std::string name;
    ProviderPtr parent;
    std::string archive;
  } const kCases[] = {
      {"local zip", local, dir_ / "m.zip"},    {"local tgz", local, dir_ / "m.tgz"},
      {"local tar", local, dir_ / "m.tar"},    {"local tbz2", local, dir_ / "m.tbz2"},
      {"remote zip", parent_, "/m.zip"},       {"remote tgz", parent_, "/m.tgz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = archive_rpc::make_archive_provider(c.archive, c.parent);
    std::optional<std::uint64_t> size;
    std::size_t chunks = 0;
    auto got = read_in_chunks(ioc_, p, "/m/in/r", &size, &chunks);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(size, want.size());
    // 3,500,000 bytes in 4 chunks is 875,000 on average; a change to kTransferChunk can change
    // this count.
    EXPECT_EQ(chunks, 4u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3.5 MB strings on failure.
    EXPECT_TRUE(*got == want);
    auto whole = read(p, "m/in/r");
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole == want);
    // The folder and the missing name are refused by open_read itself, so a caller learns of it
    // before asking for a first chunk.
    auto dir = run(ioc_, p->open_read("m/in/"));
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), common::other("Is a directory"));
    auto missing = run(ioc_, p->open_read("/none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), common::other("File not found in archive: /none"));
  }
}

// A small zip that holds a huge member: its size is known at once, and reading a chunk
// decodes a chunk, not the member.
TEST_F(ArchiveProviderTest, AHugeMemberIsNotDecodedToBeOpened) {
  // Deflate shrinks zeros about a thousandfold, so 640 MiB packs into well under the 1 MiB checked
  // next.
  OM_SH(dir_.path(), "truncate -s 640M zeros && zip -q9 bomb.zip zeros && rm zeros");
  EXPECT_LT(std::filesystem::file_size(dir_ / "bomb.zip"), 1u << 20);
  auto p = archive_rpc::make_archive_provider(dir_ / "bomb.zip",
                                              local_rpc::make_local_provider(nullptr));
  auto reader = run(ioc_, p->open_read("zeros"));
  ASSERT_TRUE(reader) << reader.error().text();
  // Taken from the zip's index, 671,088,640 bytes, before a byte of the member is decoded.
  EXPECT_EQ((*reader)->size(), std::uint64_t{640} << 20);
  auto chunk = run(ioc_, (*reader)->read());
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), fm_core::rpc::kTransferChunk);
  EXPECT_EQ(*chunk, std::string(chunk->size(), '\0'));
}

TEST_F(ArchiveProviderTest, OnlyRegularFilesAreOpenedAsArchives) {
  // Opening a pipe without a writer normally blocks, and /dev/zero, reached here through a link,
  // never ends, so a provider without the check could hang on either. The socket file stays in the
  // folder after the process that bound it exits.
  OM_SH(dir_.path(), "mkfifo pipe.zip && ln -s /dev/zero dev.zip && mkdir folder.zip && "
                     "/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_UNIX)"
                     ".bind('sock.tar')\"");
  auto local = local_rpc::make_local_provider(nullptr);
  const AppError not_regular = common::other("not a regular file");
  struct Case {
    std::string name;
    AppError error;
  } const kCases[] = {
      {"pipe.zip", not_regular},
      {"dev.zip", not_regular},
      {"sock.tar", not_regular},
      {"folder.zip", common::from_errno(EISDIR)},
      {"none.zip", common::from_errno(ENOENT)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = archive_rpc::make_archive_provider(dir_ / c.name, local);
    auto listed = list(p, "/");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), c.error);
    // The failed load is not remembered, so open_read tries again and meets the same error; the
    // name "x" is never looked up.
    auto opened = run(ioc_, p->open_read("x"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
}

// Decoding a member happens on the blocking pool: while one is held there, the same provider
// still answers on its own thread.
TEST_F(ArchiveProviderTest, AnotherCallIsAnsweredWhileADecodeIsHeld) {
  auto p =
      archive_rpc::make_archive_provider(dir_ / "t.zip", local_rpc::make_local_provider(nullptr));
  // Every call runs on the runner thread, the provider's one thread.
  auto guard = net::make_work_guard(ioc_);
  // The work guard keeps run() from returning between calls. run(ioc_, ...) must not be used while
  // this thread lives, since it would restart the context and drive it from a second thread.
  std::thread runner([this] { ioc_.run(); });
  // Loaded before the hook is set, so the listing made during the hold needs just the index.
  auto loaded = net::co_spawn(ioc_, p->list_dir("/"), net::use_future).get();
  // ASSERT_TRUE leaves the test on failure, and destroying a thread that was not joined ends the
  // whole process, so the runner is stopped first.
  if (!loaded) {
    guard.reset();
    runner.join();
  }
  ASSERT_TRUE(loaded);
  std::promise<void> entered, release;
  // Shared because std::function needs a callable that can be copied, which a lambda holding a
  // plain future is not.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  archive_rpc::set_member_decode_hook([&entered, released, &first] {
    // exchange returns true to the first caller alone, so later decode jobs pass straight through;
    // a second set_value on `entered` would throw.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  auto held = net::co_spawn(ioc_, p->read_file("/a/b/c.txt", {}), net::use_future);
  // From here the decode is known to be waiting on the pool, so the listing really runs during the
  // hold.
  entered.get_future().wait();
  auto listed = net::co_spawn(ioc_, p->list_dir("/e"), net::use_future).get();
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"x.txt"}));
  // A wait of zero only asks for the state: the read is still pending although the listing has
  // been answered.
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  auto bytes = held.get();
  // Lets run() return once its work is done; joining without this would wait forever.
  guard.reset();
  runner.join();
  // The hook refers to locals of this test, so it must be gone before they are.
  archive_rpc::set_member_decode_hook({});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "deep");
}

// Archives packed from inside a folder ("tar -C dir -czf x .") name their members ./...:
// they list at the root, as do zips with such names.
TEST_F(ArchiveProviderTest, DotStepsInMemberNamesAreDropped) {
  // In odd.zip "./sub/./f.txt" becomes "sub/f.txt" and "././sub/" becomes "sub/". Packing "." also
  // stores the folder itself as "./", which becomes an empty path and must not appear in the list.
  OM_SH(dir_.path(), "mkdir -p d/sub && printf top > d/top.txt && printf deep > d/sub/f.txt && "
                     "tar -C d -czf dot.tgz . && tar -C d -cjf dot.tbz2 . && "
                     "tar -C d -cf dot.tar . && bsdtar -C d --format zip -cf dot.zip . && "
                     "/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('odd.zip', 'w'); "
                     "z.writestr('./sub/./f.txt', 'deep'); z.writestr('top.txt', 'top'); "
                     "z.writestr('././sub/', '')\"");
  auto local = local_rpc::make_local_provider(nullptr);
  for (std::string name : {"dot.tgz", "dot.tbz2", "dot.tar", "dot.zip", "odd.zip"}) {
    SCOPED_TRACE(name);
    auto p = archive_rpc::make_archive_provider(dir_ / name, local);
    auto root = list(p, "/");
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ(names(*root), (std::vector<std::string>{"sub/", "top.txt"}));
    auto sub = list(p, "/sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(names(*sub), (std::vector<std::string>{"f.txt"}));
    auto deep = read(p, "/sub/f.txt");
    ASSERT_TRUE(deep) << deep.error().text();
    EXPECT_EQ(*deep, "deep");
    // With its trailing slash the path matches the folder's own member, stored as "./sub/" or
    // "././sub/", once the dots are gone from both.
    auto folder = read(p, "sub/");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), common::other("Is a directory"));
  }
}

// A plain tar is read in place: over 1 GiB it is entered and its members read. A compressed
// tar is decoded, and its decoded stream stays bounded.
TEST_F(ArchiveProviderTest, PlainTarHasNoSizeLimitCompressedTarKeepsIt) {
  // The member in front is all zeros: cp makes them a hole of the archive file.
  OM_SH(dir_.path(), "truncate -s 1025M big.bin && printf 'after the hole' > after.txt && "
                     "tar -cf - big.bin after.txt | cp --sparse=always /dev/stdin big.tar && "
                     "tar -cf - big.bin | gzip -1 > big.tgz && rm big.bin");
  auto local = local_rpc::make_local_provider(nullptr);
  auto plain = archive_rpc::make_archive_provider(dir_ / "big.tar", local);
  auto root = list(plain, "/");
  ASSERT_TRUE(root) << root.error().text();
  // Sorted by name, not in archive order, where big.bin comes first.
  EXPECT_EQ(names(*root), (std::vector<std::string>{"after.txt", "big.bin"}));
  EXPECT_EQ(entry(*root, "big.bin")->size, std::uint64_t{1025} << 20);
  // Goes straight to the member's offset. With one-block headers that is 512 + 1,074,790,400 + 512
  // = 1,074,791,424, and none of the zeros before it are read.
  auto after = read(plain, "/after.txt");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after, "after the hole");

  // Listing alone fails: in a compressed tar even passing over a member means decoding it, and all
  // decoded bytes count towards the bound.
  auto packed = list(archive_rpc::make_archive_provider(dir_ / "big.tgz", local), "/");
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error(),
            common::io(client_archives::too_large_text(client_archives::kMaxInMemoryBytes)));
}

// Counts this process's open descriptors whose target starts with `prefix`. Linux adds "
// (deleted)" to the target of an unlinked file, so a spool file without a name still matches by
// its folder. A descriptor that closes during the walk gives an error and is passed over.
std::size_t descriptors_into(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(prefix)) ++n;
  }
  return n;
}

// A provider that goes lets go of its archive's descriptor, and of the spool copy of an
// archive from another provider.
TEST_F(ArchiveProviderTest, ADroppedProviderClosesItsArchiveAndSpoolFile) {
  TempDir spool;
  // Sends the spool file to a folder of its own, so a descriptor into that folder can be nothing
  // else.
  ScopedEnv tmpdir{"TMPDIR", spool.path()};
  auto local = local_rpc::make_local_provider(nullptr);
  struct Case {
    std::string name;
    ProviderPtr parent;
    std::string archive, watched;
  } const kCases[] = {
      {"local", local, dir_ / "t.zip", dir_ / "t.zip"},
      {"spooled", parent_, "/t.zip", spool.path() + "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = archive_rpc::make_archive_provider(c.archive, c.parent);
    ASSERT_TRUE(list(p, "/"));
    // The loaded index holds exactly one descriptor, for the archive itself or for its spool copy.
    EXPECT_EQ(descriptors_into(c.watched), 1u);
    p.reset();
    // Closed on the blocking pool.
    for (int i = 0; i < 500 && descriptors_into(c.watched) != 0; ++i) {
      // 500 rounds of 10 ms give the pool about 5 seconds; the loop ends as soon as the count is
      // 0.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(descriptors_into(c.watched), 0u);
  }
}

}  // namespace
}  // namespace virtualfs
