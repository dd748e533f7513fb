#pragma once
// Local-disk primitives behind the local provider. Every function here blocks on the file
// system; the provider decides which thread runs it. Paths are taken as given: no
// normalisation and no check that they lie under any root.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include <tl/expected.hpp>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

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
// (copy_local_file, overwriting). Copying a file onto itself, or a folder into
// itself or below itself, is refused before anything is written.
[[nodiscard]] Status duplicate_local_entry(std::string_view source, std::string_view destination);

// Merges the folder `source` into `destination` (created with its parents). Entries are taken
// in the order the system delivers them; a link is followed for files, and a link to a folder
// fails. The first failure stops the copy; what was copied stays.
[[nodiscard]] Status copy_tree(const std::string& source, const std::string& destination);

// Copies one file in place; links are followed. An existing destination keeps its mode, a
// new one gets the source's permission bits (set-id bits only when it has the source's owner
// and group).
[[nodiscard]] Status copy_local_file(const std::string& source, const std::string& destination);

// Moves a regular file by renaming it, so it keeps its inode, its other names and its owner,
// and needs no room for a second copy. An existing target is replaced the way a copy would
// leave it: the moved file takes the target's permission bits. False, with nothing changed,
// where the move has to be a copy and a delete instead: another file system, a source that
// is not a regular file of its own (a folder, a link, a device), and a target that a copy
// would write in place or through (a folder, a link, a file with other names or of another
// owner). Any other refusal of the rename is the failure. Source and destination being one
// file is a failure that changes nothing.
[[nodiscard]] common::Result<bool> rename_local_file(const std::string& source,
                                                     const std::string& destination);

// Removes one entry without ever following a link: a folder with everything below it, anything
// else (a link included) by itself. One trailing "/" run is stripped first; the root folder
// is refused with "refusing to remove the root folder".
[[nodiscard]] Status remove_local_entry(std::string_view path);

// The refusal of an entry that is read as a file but is a device, a FIFO or a socket.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// A regular file open for reading, and its size when it was opened.
struct OpenedFile {
  common::UniqueFd fd;
  std::uint64_t size = 0;
  // Whether `size` is the length of the content. It is not for files whose size reads 0 and
  // for the kernel's pseudo file systems (procfs, sysfs, ...): a /proc file shows 0 and a /sys
  // file 4,096, whatever they hold. Such a file is read to learn its length.
  bool exact_size = true;
};

// Opens a file for reading without ever blocking on what it is (O_NONBLOCK, then fstat): a
// folder fails with the system's text (EISDIR), a device, FIFO or socket with Io
// kNotRegularFile. Links are followed.
[[nodiscard]] common::Result<OpenedFile> open_regular_file(const std::string& path);

// Reads `fd` from its offset to its end, at most `limit` + 1 bytes (see read_local_file);
// `size_hint` is what the file is expected to hold.
[[nodiscard]] common::Result<std::string> read_to_end(int fd, std::uint64_t size_hint,
                                                      std::uint64_t limit);

// The next bytes of `fd` from its offset, at most `max`; empty at the end.
[[nodiscard]] common::Result<std::string> read_chunk(int fd, std::size_t max);

// Reads a regular file (open_regular_file's refusals), at most `limit` + 1 bytes of it: a
// result longer than `limit` tells the caller the file is larger, without holding all of it.
[[nodiscard]] common::Result<std::string> read_local_file(
    const std::string& path, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - 1);

// An unnamed file for scratch bytes (a spool, a backup), gone with its last descriptor: in
// $TMPDIR, else /tmp, since a target's own folder may refuse new files.
[[nodiscard]] common::Result<common::UniqueFd> make_unnamed_file();

// A new content for one local file, written in pieces, taking the old content's place only
// at commit(). A link is written through to its target. Normally the bytes go to a temporary
// file in the target's folder that is fsynced and renamed over the target, with the old
// file's permission bits (and owner), else `mode`, else 0666 narrowed by the umask. Where a
// rename would change the file (an owner or group that cannot be kept, more than one link) or
// is not possible (not a regular file, a folder that refuses the temporary file, a sticky
// folder and someone else's file), the target is written in place instead, as editors do:
// the new size is reserved first (when known) and the old bytes are kept aside and put back
// if the write fails. Destroyed without a successful commit, the old file is as it was and
// nothing new is left under the target's name.
class LocalFileWriter {
 public:
  [[nodiscard]] static common::Result<std::unique_ptr<LocalFileWriter>> open(
      const std::string& path, std::optional<std::uint32_t> mode,
      std::optional<std::uint64_t> size_hint);
  // For a copy of the file whose status is `source`: an existing target keeps its mode, as
  // above; a new one gets the source's permission bits, less the set-user-ID and set-group-ID
  // bits unless it has the source's owner and group.
  [[nodiscard]] static common::Result<std::unique_ptr<LocalFileWriter>> open_copy(
      const std::string& path, const struct stat& source, std::optional<std::uint64_t> size_hint);
  ~LocalFileWriter();
  LocalFileWriter(const LocalFileWriter&) = delete;
  LocalFileWriter& operator=(const LocalFileWriter&) = delete;

  [[nodiscard]] common::Result<void> write(std::string_view bytes);
  // Appends everything from `in`'s offset to its end, through the kernel where it can.
  [[nodiscard]] common::Result<void> write_from(int in);
  [[nodiscard]] common::Result<void> commit();
  // The file written, links resolved.
  const std::string& target() const { return target_; }

 private:
  LocalFileWriter() = default;
  static common::Result<std::unique_ptr<LocalFileWriter>> open_for(
      const std::string& path, std::optional<std::uint32_t> mode,
      std::optional<std::uint64_t> size_hint, const struct stat* copy_of);
  common::Result<void> start_in_place();
  common::Result<void> commit_in_place();
  void restore_in_place();

  std::string target_;
  std::optional<std::uint32_t> mode_;
  std::optional<std::uint64_t> size_hint_;
  bool exists_ = false;
  struct stat old_ {};
  bool in_place_ = false;
  bool regular_ = true;   // in place: the target is a regular file (else written as a stream)
  bool done_ = false;
  std::string temp_;      // the temporary file, while there is one
  common::UniqueFd fd_;   // the temporary file, or the target itself in place
  common::UniqueFd backup_;  // in place: the old bytes
  std::uint64_t written_ = 0;
};

// Writes `data` as the new content of `path` through LocalFileWriter.
[[nodiscard]] common::Result<void> write_local_file(const std::string& path, std::string_view data,
                                                    std::optional<std::uint32_t> mode);

// Like write_local_file with the contents of `source` (links followed, a regular file only),
// copied through the kernel, with the modes of LocalFileWriter::open_copy. Source and
// destination being the same file is a success that writes nothing.
[[nodiscard]] common::Result<void> copy_local_file_replacing(const std::string& source,
                                                             const std::string& destination);

}  // namespace om_platform::fs_local
