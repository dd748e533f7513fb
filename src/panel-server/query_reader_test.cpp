/*
 * Runs one table of raw queries through both record types and expects the same result from each,
 * flattened to text starting with OK or ERR.
 */
#include "panel-server/query_reader.hpp"

#include <string>

#include <gtest/gtest.h>

namespace panel_server {
namespace {

TEST(QueryReader, PathQueries) {
  struct Case {
    std::string_view query, want;
  };
  // An empty path counts as present, keys are decoded before they are compared, and case matters.
  // In %zz%FF the bad escape stays as written, while the lone byte FF becomes the three-byte
  // replacement character.
  const Case kCases[] = {
      {"", "ERR missing field `path`"},
      {"path=", "OK "},
      {"path", "OK "},
      {"path=a+b%2Bc", "OK a b+c"},
      {"x=1&path=a&y", "OK a"},
      {"path=a&path=a", "ERR duplicate field `path`"},
      {"path=%zz%FF", "OK %zz\xEF\xBF\xBD"},
      {"&&path=a=b", "OK a=b"},
      {"path=%2Fhome%2F%C3%A9t%C3%A9", "OK /home/\xC3\xA9t\xC3\xA9"},
      {"pa%74h=x", "OK x"},
      {"path=%4", "OK %4"},
      {"Path=x", "ERR missing field `path`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    auto file = read_query<FileQuery>(c.query);
    const std::string got = file ? "OK " + file->path : "ERR " + file.error();
    EXPECT_EQ(got, c.want);
    auto upload = read_query<UploadQuery>(c.query);
    EXPECT_EQ(upload ? "OK " + upload->path : "ERR " + upload.error(), c.want);
  }
}

}  // namespace
}  // namespace panel_server
