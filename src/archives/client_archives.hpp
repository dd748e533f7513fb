#pragma once
// Packing and unpacking archives on the local disk. Every function blocks: run it on the
// blocking pool. Failures are the text of the I/O or archive error met.

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "archives/byte_source.hpp"

namespace client_archives {

using Status = tl::expected<void, std::string>;

// Suffix tests on the lower-cased path (invalid UTF-8 replaced first).
bool is_gzip(std::string_view path);        // .tar.gz .tgz
bool is_bzip2(std::string_view path);       // .tar.bz2 .tbz2 .tbz
bool is_tar_format(std::string_view path);  // .tar, or is_gzip, or is_bzip2

// The tar stream of an open archive file, chosen by name: the first gzip member, every bzip2
// stream, or the file as it is. The caller keeps `fd` open while reading.
std::unique_ptr<client_archives::ByteSource> tar_reader(std::string_view archive_path, int fd);

Status extract_zip(const std::string& archive_path, const std::string& destination);
Status extract_tar(const std::string& archive_path, const std::string& destination);
Status compress_zip(const std::string& source, const std::string& archive_path);
Status compress_tar(const std::string& source, const std::string& archive_path);

}  // namespace client_archives
