#pragma once
// Files that hold secrets or key material: owner-only from the first byte.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace secret_store {

// Sets the file's permission bits to 0600. Any failure (a file that does not exist yet) is
// ignored. Start-up applies it to the settings file.
void harden_file_permissions(const std::string& path);

// Replaces `path` with `bytes`: a temporary file beside it is created 0600 with O_NOFOLLOW,
// written, fsynced and renamed over the target, then the folder is fsynced. On failure the old
// file, if any, is untouched and the temporary file removed.
[[nodiscard]] common::Result<void> write_private_file(const std::string& path,
                                                      std::string_view bytes);

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

// Copies `path` to `{path}.broken-{unix seconds}` (a counter is added when that name is taken),
// created 0600 with O_NOFOLLOW and fsynced. Returns the copy's path.
[[nodiscard]] common::Result<std::string> copy_aside(const std::string& path);

// mkdir -p with mode 0777 before the umask; true when the folder exists afterwards.
bool create_folders(const std::string& path);

}  // namespace secret_store
