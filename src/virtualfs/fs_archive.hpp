#pragma once
// The read-only provider that shows the inside of a zip or tar archive (plain, gzip, bzip2).

#include <string>

#include "ui-common/fm-core/file_system_rpc.hpp"

namespace virtualfs {

// `archive_path` is the archive file's path as `parent` understands it. Reads nothing: the
// archive is read whole through parent->read_file at the first listing or read and kept in
// memory for the provider's life; a failed first load is retried by the next operation.
// The parent may itself be an archive provider (an archive inside an archive).
fm_core::rpc::ProviderPtr make_archive_provider(std::string archive_path,
                                                fm_core::rpc::ProviderPtr parent);

}  // namespace virtualfs
