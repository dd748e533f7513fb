#pragma once
// Local-disk primitives behind the local provider. Every function here blocks on the file
// system; the provider decides which thread runs it. Paths are taken as given: no
// normalisation and no check that they lie under any root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <tl/expected.hpp>

#include "common/error.hpp"

namespace om_platform::fs_local {

// Success, or the failure's text (the system's "… (os error N)" for I/O errors).
using Status = tl::expected<void, std::string>;

// One listed entry. `name` is the file name with invalid UTF-8 replaced by U+FFFD.
struct LocalEntry {
  std::string name;
  std::uint64_t size = 0;     // the entry's own size (a link's own length); 0 for folders
  std::int64_t modified = 0;  // the entry's own mtime in Unix seconds; 0 when unreadable
  // The whole mode word of the entry with links followed; none for a dangling link or an
  // entry whose status cannot be read.
  std::optional<std::uint32_t> mode;
};

// Entries in the order the system delivered them, folders (links to folders included)
// apart from everything else.
struct LocalListing {
  std::vector<LocalEntry> folders;
  std::vector<LocalEntry> others;
};

// Lists one folder with readdir + fstatat relative to the open folder. A folder that cannot
// be opened is an Io failure with the system's text; an entry whose type cannot be learnt is
// skipped; an entry whose status cannot be read is listed with size 0, time 0 and no mode.
[[nodiscard]] common::Result<LocalListing> list_local_directory(const std::string& path);

// On this platform the path is returned unchanged.
std::string sanitize_windows_path(std::string_view path);

// Creates `path` and every missing folder above it (mode 0777 narrowed by the umask); an
// existing folder is fine.
[[nodiscard]] Status create_dir_all(const std::string& path);

// Creates the new path's parent folders (a failure there is ignored), then renames.
[[nodiscard]] Status rename_local_entry(std::string_view old_path, std::string_view new_path);

// A folder (links followed to decide) is copied with copy_tree, anything else as one file
// (contents and permission bits, overwriting). Copying a file onto itself, or a folder into
// itself or below itself, is refused before anything is written.
[[nodiscard]] Status duplicate_local_entry(std::string_view source, std::string_view destination);

// Merges the folder `source` into `destination` (created with its parents). Entries are taken
// in the order the system delivers them; a link is followed for files, and a link to a folder
// fails. The first failure stops the copy; what was copied stays.
[[nodiscard]] Status copy_tree(const std::string& source, const std::string& destination);

// Copies one file in place (contents and permission bits); links are followed.
[[nodiscard]] Status copy_local_file(const std::string& source, const std::string& destination);

// Removes one entry without ever following a link: a folder with everything below it, anything
// else (a link included) by itself. One trailing "/" run is stripped first; the root folder
// is refused with "refusing to remove the root folder".
[[nodiscard]] Status remove_local_entry(std::string_view path);

// Reads a whole file.
[[nodiscard]] common::Result<std::string> read_local_file(const std::string& path);

// Replaces the file at `path` (a link is written through to its target) by writing a temporary
// file in the same folder, fsyncing it and renaming it over the target, so a failed write
// leaves the old content. The new file gets `mode` when given, else the old file's permission
// bits (and owner, where allowed), else 0666 narrowed by the umask. A target that exists but
// is not a regular file (a device, a FIFO), or that may be written but not replaced (its
// folder forbids the temporary file, or is sticky and the file someone else's), is written in
// place instead, as a plain save would.
[[nodiscard]] common::Result<void> write_local_file(const std::string& path, std::string_view data,
                                                    std::optional<std::uint32_t> mode);

// Like write_local_file with the contents of `source` (links followed) and its permission bits.
[[nodiscard]] common::Result<void> copy_local_file_replacing(const std::string& source,
                                                             const std::string& destination);

}  // namespace om_platform::fs_local
