// Median time of LocalFileSystemRpc::list_dir over a folder of many files, against the least a
// listing can do: readdir plus one fstatat per entry, keeping name, size, time and mode.
//
//   local_list_bench [parent folder] [entries=100000] [rounds=21]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "virtualfs/local/local_provider.hpp"

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// The name is an owned string because readdir may reuse its dirent buffer on the next call.
struct Row {
  std::string name;
  std::uint64_t size;
  std::int64_t modified;
  std::uint32_t mode;
};

// The baseline: one open folder, readdir, fstatat relative to it.
std::size_t bare_listing(const std::string& path) {
  // The rows are freed before the function returns, so the timed span covers building and dropping
  // them. provider_listing likewise drops its result before it returns.
  std::vector<Row> rows;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The stream takes over the descriptor: fd stays usable for fstatat during the loop, and
  // closedir closes it.
  DIR* dir = ::fdopendir(fd);
  struct stat st;
  while (const dirent* d = ::readdir(dir)) {
    // Matches exactly "." and ".."; names such as ".a" or "..a" are still counted.
    if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) {
      continue;
    }
    // A symbolic link is described itself, not its target. An entry that cannot be examined, say
    // because it was removed after readdir returned it, is left out of the count.
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    rows.push_back({d->d_name, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                    static_cast<std::uint32_t>(st.st_mode)});
  }
  ::closedir(dir);
  return rows.size();
}

std::size_t provider_listing(net::io_context& ioc, fm_core::rpc::FileSystemRpc& fs,
                             const std::string& path) {
  std::size_t count = 0;
  // The coroutine writes to this function's locals by reference, so the function must not return
  // before run() has driven it to its end.
  auto task = [&]() -> net::awaitable<void> {
    auto got = co_await fs.list_dir(path);
    count = got ? got->size() : 0;
  };
  net::co_spawn(ioc, task, net::detached);
  // A context that ran out of work stays stopped. Without restart(), the run() of a second call
  // would return at once and the count would stay 0.
  ioc.restart();
  ioc.run();
  return count;
}

// Takes a copy, so the caller's order is kept. With 21 samples it picks index 10, the middle one;
// with an even number it picks the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base =
      argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const long entries = argc > 2 ? std::atol(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 21;

  std::string tmpl = base + "/ombrel-list-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = tmpl;
  std::printf("making %ld files in %s\n", entries, folder.c_str());
  for (long i = 0; i < entries; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/file-%06ld.txt", folder.c_str(), i);
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      return 1;
    }
    // One file in seven holds 16 bytes, the start of its own path; the others stay empty.
    if (i % 7 == 0) (void)!::write(fd, name, 16);
    ::close(fd);
  }

  net::io_context ioc;
  auto fs = virtualfs::local_rpc::make_local_provider(nullptr);
  // Warm the dentry and inode caches once for both.
  const std::size_t want = bare_listing(folder);
  // A failed listing counts as 0, so it is caught here too unless the folder is empty. Equal
  // counts show that both sides handle the same number of entries.
  if (provider_listing(ioc, *fs, folder) != want) {
    std::fprintf(stderr, "list_dir disagrees with the bare loop\n");
    return 1;
  }

  std::vector<double> bare_ms, list_ms;
  for (int r = 0; r < rounds; ++r) {
    // Alternate, so drift in the machine's load falls on both alike.
    auto t0 = Clock::now();
    (void)bare_listing(folder);
    auto t1 = Clock::now();
    (void)provider_listing(ioc, *fs, folder);
    auto t2 = Clock::now();
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    list_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double b = median(bare_ms), l = median(list_ms);
  std::printf("entries: %zu, rounds: %d\n", want, rounds);
  std::printf("readdir+fstatat median: %.2f ms\n", b);
  std::printf("list_dir median:        %.2f ms\n", l);
  // The target is only printed; a higher ratio does not change the exit status.
  std::printf("ratio list_dir / readdir+fstatat: %.3f (target <= 1.3)\n", l / b);

  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
