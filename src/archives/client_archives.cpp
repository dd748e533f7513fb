#include "archives/client_archives.hpp"

#include "common/text.hpp"

namespace client_archives {

// The suffixes are ASCII, so an ASCII case-insensitive test on the raw bytes decides the same
// as lower-casing the text with invalid sequences replaced.
bool is_gzip(std::string_view path) {
  return common::ends_with_ci_ascii(path, ".tar.gz") || common::ends_with_ci_ascii(path, ".tgz");
}

bool is_bzip2(std::string_view path) {
  return common::ends_with_ci_ascii(path, ".tar.bz2") ||
         common::ends_with_ci_ascii(path, ".tbz2") || common::ends_with_ci_ascii(path, ".tbz");
}

bool is_tar_format(std::string_view path) {
  return common::ends_with_ci_ascii(path, ".tar") || is_gzip(path) || is_bzip2(path);
}

std::unique_ptr<client_archives::ByteSource> tar_reader(std::string_view archive_path, int fd) {
  auto file = client_archives::fd_source(fd);
  if (is_gzip(archive_path)) return client_archives::gzip_source(std::move(file), 32768);
  if (is_bzip2(archive_path)) return client_archives::bzip2_source(std::move(file), 8192);
  return file;
}

}  // namespace client_archives
