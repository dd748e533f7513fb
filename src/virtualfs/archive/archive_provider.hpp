#pragma once
// The read-only provider that shows the inside of a zip or tar archive (plain, gzip, bzip2).

#include <functional>
#include <string>

#include "provider/file_system_rpc.hpp"

namespace virtualfs::archive_rpc {

// `archive_path` is the archive file's path as `parent` understands it. Reads nothing until
// the first listing or read. Then, on the blocking pool, the archive is opened and scanned
// once, and only its member index is kept for the provider's life: a local archive is read in
// place (it must be a regular file: anything else fails with "not a regular file" without
// blocking), any other parent's file is first copied in chunks through parent->open_read into
// an unnamed spool file. When the last holder lets go, the index goes on the blocking pool
// with its descriptor or spool file. A failed first load is retried by the next operation. Members are
// decoded on the pool, resuming on the caller's thread; open_read hands them out in chunks.
// The parent may itself be an archive provider (an archive inside an archive).
fm_core::rpc::ProviderPtr make_archive_provider(std::string archive_path,
                                                fm_core::rpc::ProviderPtr parent);

// Called on the pool at the start of every member decode job (read_file, each open_read
// chunk, the open-member job), so that a test can hold one there; empty to remove it.
void set_member_decode_hook(std::function<void()> hook);

}  // namespace virtualfs::archive_rpc
