#pragma once
// Checks for the transfer tests: how many bytes this process has read from any descriptor
// (sockets included), to see that a peer stopped sending, and the temporary files a transfer
// left beside its target.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace virtualfs::testing {

// "rchar" of /proc/self/io: every byte read by read(), recv() and the like.
inline std::uint64_t bytes_read_by_this_process() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Names in `dir` that hold ".part-": the temporary files of new contents.
inline std::vector<std::string> part_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part-") != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace virtualfs::testing
