// Times the text form of an ApiPanelState with 100,000 entries (written on every listing and
// sent to every client) against a plain memcpy of the finished text, in the same run.
// Build it in the release preset for figures that mean something:
//   cmake --preset release && cmake --build build/release --target api_records_bench
//   build/release/bench/api_records/api_records_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "panel-server/api_records.hpp"

namespace {

using Clock = std::chrono::steady_clock;

panel_server::ApiPanelState make_state(int entries) {
  panel_server::ApiPanelState s;
  s.levels = {{"/", false, "Computer", "computer.svg"},
              {"home", false, std::nullopt, std::nullopt},
              {"user", false, std::nullopt, std::nullopt},
              {"photos", false, std::nullopt, std::nullopt}};
  s.path = "/home/user/photos";
  s.view_mode = "list";
  s.selected = "IMG_000042.jpg";
  s.tabs = {{1, "photos", std::nullopt}};
  s.active_tab = 1;
  s.entries.reserve(static_cast<std::size_t>(entries));
  char name[64];
  for (int i = 0; i < entries; ++i) {
    panel_server::ApiFileEntry e;
    // Mostly plain names, some with non-ASCII letters, quotes or a control character.
    switch (i % 10) {
      case 7:
        std::snprintf(name, sizeof name,
                      "Fotograf\xC3\xAD"
                      "a %06d.jpg",
                      i);
        break;
      case 8:
        std::snprintf(name, sizeof name, "say \"cheese\" %06d.png", i);
        break;
      case 9:
        std::snprintf(name, sizeof name, "folder_%06d", i);
        break;
      default:
        std::snprintf(name, sizeof name, "IMG_%06d.jpg", i);
    }
    e.name = name;
    e.path = s.path + "/" + e.name;
    e.is_dir = i % 10 == 9;
    if (!e.is_dir) e.size = 1000003ull * static_cast<unsigned>(i);
    e.modified = "2024-05-17 12:34:56";
    s.entries.push_back(std::move(e));
  }
  return s;
}

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    const std::chrono::duration<double> d = Clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main() {
  constexpr int kEntries = 100000;
  constexpr int kRounds = 30;
  const auto state = make_state(kEntries);

  std::string text = panel_server::to_json_text(state);
  std::size_t sink = 0;
  const double write_s = best_seconds(kRounds, [&] {
    std::string out = panel_server::to_json_text(state);
    sink += out.size();
  });

  std::vector<char> copy(text.size());
  const double copy_s = best_seconds(kRounds, [&] {
    std::memcpy(copy.data(), text.data(), text.size());
    sink += static_cast<unsigned char>(copy[copy.size() / 2]);
  });

  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("ApiPanelState text form, %d entries, %zu bytes (best of %d)\n", kEntries,
              text.size(), kRounds);
  std::printf("  write:  %8.3f ms  %8.1f MB/s\n", write_s * 1e3, mb / write_s);
  std::printf("  memcpy: %8.3f ms  %8.1f MB/s\n", copy_s * 1e3, mb / copy_s);
  std::printf("  ratio write/memcpy: %.1f\n", write_s / copy_s);
  std::printf("  target >= 300 MB/s: %s\n", mb / write_s >= 300 ? "met" : "NOT met");
  return sink == 0 ? 1 : 0;
}
