// Entering archives (.tar.gz, plain .tar, .zip) through the archive provider against the
// standard tools' listing, in one run, and copying one big member out in chunks against
// `unzip -p`. Prints medians, ratios and
// the growth of resident memory.
//
//   archive_list_bench [parent folder] [members=20000] [rounds=7]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/memory.hpp"
#include "virtualfs/archive/archive_provider.hpp"
#include "virtualfs/local/local_provider.hpp"

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Anonymous resident memory (heap, stacks): what the work allocated, not the code pages of
// the libraries it ran for the first time.
long resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kib = 0;
  while (status >> key) {
    if (key == "RssAnon:") {
      status >> kib;
      break;
    }
  }
  return kib / 1024;
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Entering: a fresh provider, its first listing of the root (open, scan, list).
std::size_t enter(net::io_context& ioc, const fm_core::rpc::ProviderPtr& local,
                  const std::string& archive) {
  std::size_t count = 0;
  auto p = virtualfs::archive_rpc::make_archive_provider(archive, local);
  auto task = [&]() -> net::awaitable<void> {
    auto got = co_await p->list_dir("/");
    count = got ? got->size() : 0;
  };
  net::co_spawn(ioc, task, net::detached);
  ioc.restart();
  ioc.run();
  return count;
}

// Copying out: every chunk of the member read and dropped, as a transfer writes and drops it.
std::uint64_t copy_out(net::io_context& ioc, const fm_core::rpc::ProviderPtr& local,
                       const std::string& archive, const std::string& member, long* peak_mib) {
  std::uint64_t total = 0;
  auto p = virtualfs::archive_rpc::make_archive_provider(archive, local);
  auto task = [&]() -> net::awaitable<void> {
    auto reader = co_await p->open_read(member);
    if (!reader) co_return;
    for (;;) {
      auto chunk = co_await (*reader)->read();
      if (!chunk || chunk->empty()) co_return;
      total += chunk->size();
      *peak_mib = std::max(*peak_mib, resident_mib());
    }
  };
  net::co_spawn(ioc, task, net::detached);
  ioc.restart();
  ioc.run();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base =
      argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const long members = argc > 2 ? std::atol(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;

  std::string tmpl = base + "/ombrel-archive-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  std::printf("making archives of %ld members in %s\n", members, dir.c_str());
  const std::string make =
      "cd '" + dir + "' && mkdir src && /usr/bin/python3 -c \"import os\nfor i in range(" +
      std::to_string(members) +
      "):\n d='src/d%03d' % (i % 200)\n os.makedirs(d, exist_ok=True)\n"
      " open(d + '/f%06d.txt' % i, 'wb').write(os.urandom(1024))\" && "
      "tar -czf m.tar.gz src && tar -cf m.tar src && zip -qr m.zip src && rm -rf src && "
      "truncate -s 1G big && zip -q big.zip big && rm big";
  if (!sh(make)) {
    std::fprintf(stderr, "could not make the archives\n");
    return 1;
  }

  net::io_context ioc;
  auto local = virtualfs::local_rpc::make_local_provider(nullptr);
  const long idle = resident_mib();
  struct Row {
    const char* name;
    std::string archive;
    std::string tool;
    const char* target = "";
  } const rows[] = {
      {"tar.gz", dir + "/m.tar.gz", "bsdtar -tf '" + dir + "/m.tar.gz' >/dev/null"},
      {"tar", dir + "/m.tar", "bsdtar -tf '" + dir + "/m.tar' >/dev/null", " (target <= 1.3)"},
      {"zip (bsdtar)", dir + "/m.zip", "bsdtar -tf '" + dir + "/m.zip' >/dev/null"},
      {"zip (unzip)", dir + "/m.zip", "unzip -l '" + dir + "/m.zip' >/dev/null"},
  };
  for (const Row& row : rows) {
    if (enter(ioc, local, row.archive) == 0 || !sh(row.tool)) {  // also warms the page cache
      std::fprintf(stderr, "%s: listing failed\n", row.name);
      return 1;
    }
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      // Alternate, so drift in the machine's load falls on both alike.
      auto t0 = Clock::now();
      (void)enter(ioc, local, row.archive);
      ours.push_back(ms_since(t0));
      t0 = Clock::now();
      (void)sh(row.tool);
      theirs.push_back(ms_since(t0));
    }
    const double o = median(ours), t = median(theirs);
    std::printf("enter %-13s provider %8.1f ms  tool %8.1f ms  ratio %.3f%s  resident %+ld MiB\n",
                row.name, o, t, o / t, row.target, resident_mib() - idle);
  }
  common::give_back_memory();
  std::printf("resident after the entries: idle %+ld MiB (target <= +32)\n",
              resident_mib() - idle);

  long peak = resident_mib();
  const long before = peak;
  auto t0 = Clock::now();
  const std::uint64_t copied = copy_out(ioc, local, dir + "/big.zip", "big", &peak);
  const double ours = ms_since(t0);
  t0 = Clock::now();
  (void)sh("unzip -p '" + dir + "/big.zip' big >/dev/null");
  const double theirs = ms_since(t0);
  std::printf("copy out a 1 GiB member: %llu bytes, provider %.1f ms  unzip -p %.1f ms  "
              "ratio %.3f; peak resident growth %ld MiB (target < 64)\n",
              static_cast<unsigned long long>(copied), ours, theirs, ours / theirs,
              peak - before);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
