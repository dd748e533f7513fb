#pragma once
// Checks for the transfer tests: how many bytes this process has read from any descriptor
// (sockets included), to see that a peer stopped sending, the temporary files a transfer left
// beside its target, and a provider's readers and writers driven chunk by chunk.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "provider/file_system_rpc.hpp"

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

// What a reader gave: the size it knew, the bytes it handed out, the text it failed with.
struct ReadOutcome {
  std::optional<std::uint64_t> size;
  std::string bytes;
  std::string error;
};

// Reads `chunks` chunks (all when 0) and drops the reader.
inline boost::asio::awaitable<ReadOutcome> read_chunks(fm_core::rpc::ProviderPtr p,
                                                       std::string path, int chunks) {
  ReadOutcome out;
  auto reader = co_await p->open_read(std::move(path));
  if (!reader) {
    out.error = reader.error().text();
    co_return out;
  }
  out.size = (*reader)->size();
  for (int i = 0; chunks == 0 || i < chunks; ++i) {
    auto chunk = co_await (*reader)->read();
    if (!chunk) {
      out.error = chunk.error().text();
      break;
    }
    if (chunk->empty()) break;
    out.bytes += *chunk;
  }
  co_return out;
}

// Writes `chunks` full chunks of `fill`, committing when asked; answers the first failure's
// text, empty when all went well. The writer is dropped before the answer.
inline boost::asio::awaitable<std::string> write_chunks(fm_core::rpc::ProviderPtr p,
                                                        std::string path, int chunks, char fill,
                                                        bool commit) {
  auto writer = co_await p->open_write(std::move(path), std::nullopt, std::nullopt);
  if (!writer) co_return writer.error().text();
  for (int i = 0; i < chunks; ++i) {
    fm_core::Bytes chunk(fm_core::rpc::kTransferChunk, fill);
    auto written = co_await (*writer)->write(std::move(chunk));
    if (!written) co_return written.error().text();
  }
  if (commit) {
    auto committed = co_await (*writer)->commit();
    if (!committed) co_return committed.error().text();
  }
  co_return std::string();
}

}  // namespace virtualfs::testing
