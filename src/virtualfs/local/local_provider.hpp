#pragma once
// The local-disk provider: the machine's own file system behind the provider contract. Both
// panels start on it at "/". Paths are local absolute paths, taken as given.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "provider/file_system_rpc.hpp"

namespace settings {
class AppConfig;
}

namespace virtualfs::local_rpc {

// A provider of its own over the local disk. It keeps the settings handle but never reads it.
// REQUIRES: used on the main thread, like every provider. Only direct reads (read_file_opt)
// run on the main thread; listing, creating folders, permission bits, reads, writes (each
// fsynced), deletes, renames, copies and archive work run on the blocking pool.
fm_core::rpc::ProviderPtr make_local_provider(std::shared_ptr<settings::AppConfig> config);

// The name shown for the local disk: /etc/hostname trimmed, else $HOSTNAME, else "Computer".
// Computed once per process.
const std::string& hostname();

// Folder icons are this prefix followed by "at-home.svg", "home.svg" or "folder.svg".
inline constexpr std::string_view kIconPrefix = "/ombrel/icons/gtk/";

// The host-name rule on a given file (for /etc/hostname), then $HOSTNAME, then "Computer".
std::string compute_hostname(const std::string& hostname_file);

// Exactly "%Y-%m-%d %H:%M:%S", no other form (the remote providers' parse_date_str read more),
// as local time → Unix seconds; 0 for a text that does not parse and for a local time that
// does not exist or is ambiguous (clock changes).
std::int64_t parse_date_str(std::string_view text);

// Unpacks a .zip or tar archive (plain, gzip, bzip2) into the folder that holds it, on the
// blocking pool. Unknown formats fail with "Unsupported archive format: {ext}".
fm_core::rpc::FileSystemRpc::Task<void> extract_local_archive(std::string archive);

// Packs a file or folder into a .zip or tar archive chosen by the destination's name, on the
// blocking pool. Unknown formats fail with "Unsupported destination archive format: {ext}".
fm_core::rpc::FileSystemRpc::Task<void> compress_local_to_archive(std::string source,
                                                                  std::string destination);

// Opens a local file with the desktop's default application through xdg-open; returns at
// once and reports nothing. Invalid UTF-8 in the path becomes U+FFFD.
void open_downloaded_file(std::string_view path);

}  // namespace virtualfs::local_rpc

// The names the rest of the program knows two of these by.
namespace virtualfs {
using local_rpc::hostname;
}  // namespace virtualfs
namespace virtualfs::dialogs {
using local_rpc::open_downloaded_file;
}  // namespace virtualfs::dialogs
