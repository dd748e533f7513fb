#include "virtualfs/webdav/webdav_client.hpp"

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"
#include "virtualfs/remote/remote_jobs.hpp"
#include "virtualfs/webdav/webdav_provider.hpp"

namespace virtualfs::fs_webdav {
namespace {

using om_platform::testing::ScopedEnv;

TEST(WebdavUrl, SegmentsAreEncodedAndSlashesCollapsedAtTheJoin) {
  struct Case {
    std::string_view base, path, want;
  };
  static constexpr Case kCases[] = {
      {"https://h/dav///", "a/b", "https://h/dav/a/b"},
      {"https://h/dav/", "/a/b c", "https://h/dav/a/b%20c"},
      {"https://h/dav", "/", "https://h/dav"},
      {"https://h/dav/", "", "https://h/dav"},
      {"https://h/dav/", "///", "https://h/dav"},
      {"https://h/dav", "/x/#1 notes.txt", "https://h/dav/x/%231%20notes.txt"},
      {"http://h", "/q?x=1&y%/a\\b", "http://h/q%3Fx%3D1%26y%25/a%5Cb"},
      {"http://h", "/~a-b_c.d", "http://h/~a-b_c.d"},
      {"http://h", "/中", "http://h/%E4%B8%AD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.path));
    EXPECT_EQ(request_url(c.base, c.path), c.want);
  }
}

TEST(WebdavUrl, PercentDecoding) {
  struct Case {
    std::string_view in, want;
  };
  static constexpr Case kCases[] = {
      {"a%20b", "a b"},        {"%E4%B8%AD", "中"}, {"%zz1", "%zz1"}, {"%4", "%4"},   {"%", "%"},
      {"%ff", "\xEF\xBF\xBD"}, {"%2f%2F", "//"},    {"100%", "100%"}, {"a%2", "a%2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.want);
  }
}

TEST(WebdavStatus, NumberAndStandardPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(207), "207 Multi-Status");
  EXPECT_EQ(status_text(423), "423 Locked");
  EXPECT_EQ(status_text(799), "799 <unknown status code>");
}

TEST(WebdavDates, Rfc2822) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  const Case kCases[] = {
      {"Tue, 15 Nov 1994 12:45:26 GMT", 784903526},
      {"15 Nov 1994 12:45:26 GMT", 784903526},
      {"Tue, 15 Nov 1994 13:45:26 +0100", 784903526},
      {"Tue, 15 Nov 1994 07:45:26 EST", 784903526},
      {"tue, 15 nov 1994 12:45 gmt", 784903500},
      {"Tue, 15 Nov 94 12:45:26 GMT", 784903526},
      {"Thu, 29 Feb 2024 00:00:00 +0000", 1709164800},
      {"Fri, 30 Feb 2024 00:00:00 +0000", std::nullopt},
      {"Tue, 15 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Tue, 15 Nov 1994 12:45:26", std::nullopt},
      {"Tue, 15 Nov 1994 12:45:26 +01", std::nullopt},
      {"2024-01-02 03:04:05", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_rfc2822(c.in), c.want);
  }
}

TEST(WebdavDates, LocalTextsAndTheirAmbiguousHour) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  using fs_webdav::parse_date_str;
  EXPECT_EQ(parse_date_str("2024-01-02 03:04:05"), 1704161045);
  EXPECT_EQ(parse_date_str("2024-01-02 03:04"), 1704161040);
  // 02:30 happens twice on 27 Oct 2024 and not at all on 31 Mar 2024.
  EXPECT_EQ(parse_date_str("2024-10-27 02:30:00"), 0);
  EXPECT_EQ(parse_date_str("2024-03-31 02:30:00"), 0);
  EXPECT_EQ(parse_date_str("yesterday"), 0);
  EXPECT_EQ(parse_date_str(""), 0);
  EXPECT_EQ(parse_date_str("Tue, 15 Nov 1994 12:45:26 GMT"), 0);
}

// A multistatus reply around the given responses, with the DAV: namespace on prefix D.
std::string multistatus(std::string_view responses,
                        std::string_view root_attrs = R"(xmlns:D="DAV:")") {
  return std::string(R"(<?xml version="1.0" encoding="utf-8"?>)") + "\n<D:multistatus " +
         std::string(root_attrs) + ">" + std::string(responses) + "</D:multistatus>\n";
}

std::string file_response(std::string_view href, std::string_view props) {
  return "<D:response><D:href>" + std::string(href) +
         "</D:href><D:propstat><D:prop><D:resourcetype/>" + std::string(props) +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

std::string folder_response(std::string_view href, std::string_view props = {}) {
  return "<D:response><D:href>" + std::string(href) +
         "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>" +
         std::string(props) + "</D:prop></D:propstat></D:response>";
}

std::vector<std::string> names(const std::vector<ListedEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

// The listing of a body that must read.
Listing listed(std::string_view body, std::string_view self, std::string_view charset = {}) {
  auto got = parse_multistatus(body, self, charset);
  EXPECT_TRUE(got) << got.error();
  return got.value_or(Listing{});
}

TEST(WebdavMultistatus, FoldersAndFilesKeepReplyOrderAndSkipTheFolderItself) {
  const std::string body = multistatus(
      folder_response("/dav/a/") + folder_response("/dav/a/b/") +
      file_response("/dav/a/z.txt", "") + folder_response("/dav/a/a/") +
      file_response("/dav/a/y.txt", "") + folder_response("/dav/a/b%20c/") + folder_response("/"));
  const Listing got = listed(body, "/dav/a");
  EXPECT_EQ(names(got.folders), (std::vector<std::string>{"b", "a", "b c"}));
  EXPECT_EQ(names(got.files), (std::vector<std::string>{"z.txt", "y.txt"}));
}

TEST(WebdavMultistatus, ElementsAreFoundByNamespaceWhateverThePrefix) {
  struct Case {
    std::string_view name;
    std::string body;
    std::uint64_t want_size;
  };
  const Case kCases[] = {
      {"live properties on lp1",
       R"(<D:multistatus xmlns:D="DAV:"><D:response xmlns:lp1="DAV:"><D:href>/f</D:href>)"
       R"(<D:propstat><D:prop><lp1:resourcetype/><lp1:getcontentlength>12</lp1:getcontentlength>)"
       R"(</D:prop></D:propstat></D:response></D:multistatus>)",
       12},
      {"default namespace",
       R"(<multistatus xmlns="DAV:"><response><href>/f</href><propstat><prop>)"
       R"(<getcontentlength>13</getcontentlength></prop></propstat></response></multistatus>)",
       13},
      {"lower-case d",
       R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/f</d:href><d:propstat><d:prop>)"
       R"(<d:getcontentlength>14</d:getcontentlength></d:prop></d:propstat></d:response>)"
       R"(</d:multistatus>)",
       14},
      {"same local name in another namespace is not the size",
       R"(<a:multistatus xmlns:a="DAV:" xmlns:x="urn:other"><a:response><a:href>/f</a:href>)"
       R"(<a:propstat><a:prop><x:getcontentlength>99</x:getcontentlength></a:prop>)"
       R"(</a:propstat></a:response></a:multistatus>)",
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Listing got = listed(c.body, "/");
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].name, "f");
    EXPECT_EQ(got.files[0].size, c.want_size);
  }
}

TEST(WebdavMultistatus, SizesTimesAndFolderFlags) {
  ScopedEnv tz("TZ", "UTC");
  struct Case {
    std::string_view name;
    std::string props;
    std::uint64_t size;
    std::string modified;
    std::optional<std::int64_t> unix_secs;
  };
  const Case kCases[] = {
      {"padded", "<D:getcontentlength> 1234 </D:getcontentlength>", 1234, "", std::nullopt},
      {"plus", "<D:getcontentlength>+5</D:getcontentlength>", 5, "", std::nullopt},
      {"minus", "<D:getcontentlength>-5</D:getcontentlength>", 0, "", std::nullopt},
      {"junk", "<D:getcontentlength>12x</D:getcontentlength>", 0, "", std::nullopt},
      {"overflow", "<D:getcontentlength>99999999999999999999</D:getcontentlength>", 0, "",
       std::nullopt},
      {"empty element", "<D:getcontentlength/>", 0, "", std::nullopt},
      {"rfc 2822", "<D:getlastmodified>Tue, 15 Nov 1994 12:45:26 GMT</D:getlastmodified>", 0,
       "1994-11-15 12:45:26", 784903526},
      {"local text stays", "<D:getlastmodified>2024-01-02 03:04:05</D:getlastmodified>", 0,
       "2024-01-02 03:04:05", std::nullopt},
      {"words stay", "<D:getlastmodified> yesterday </D:getlastmodified>", 0, "yesterday",
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Listing got = listed(multistatus(file_response("/d/f", c.props)), "/d");
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].size, c.size);
    EXPECT_EQ(got.files[0].modified, c.modified);
    EXPECT_EQ(got.files[0].modified_unix, c.unix_secs);
  }

  const Listing folder = listed(
      multistatus(folder_response("/d/sub/", "<D:getcontentlength>4096</D:getcontentlength>") +
                  "<D:response><D:href>/d/open</D:href><D:propstat><D:prop><D:resourcetype>"
                  "<D:collection></D:collection></D:resourcetype></D:prop></D:propstat>"
                  "</D:response>"),
      "/d");
  ASSERT_EQ(folder.folders.size(), 2u);
  EXPECT_EQ(folder.folders[0].size, 0u);
  EXPECT_EQ(folder.folders[1].name, "open");
}

TEST(WebdavMultistatus, HrefsAsFullUrlsAndUnusableReplies) {
  const Listing full = listed(
      multistatus(folder_response("http://h:8080/dav/x/") +
                  file_response("https://h/dav/x/a%20b.txt", "") + file_response("  ", "")),
      "/dav/x/");
  EXPECT_TRUE(full.folders.empty());
  EXPECT_EQ(names(full.files), (std::vector<std::string>{"a b.txt"}));

  // Responses outside the DAV: namespace are not recognised; an empty multistatus is an
  // empty folder.
  EXPECT_TRUE(listed("<D:multistatus xmlns:D=\"DAV:\"><x:response xmlns:x=\"urn:x\">"
                     "<x:href>/f</x:href></x:response></D:multistatus>",
                     "/")
                  .files.empty());
  EXPECT_TRUE(listed("<?xml version=\"1.0\"?>\n<D:multistatus xmlns:D=\"DAV:\"/>", "/")
                  .files.empty());

  struct Case {
    std::string_view name;
    std::string body;
    std::string want;
  };
  const Case kCases[] = {
      {"cut off", "<D:multistatus xmlns:D=\"DAV:\"><D:response>",
       "WebDAV PROPFIND reply is not XML: no element found at line 1"},
      {"garbage", "not xml at all", "WebDAV PROPFIND reply is not XML: syntax error at line 1"},
      {"empty", "", "WebDAV PROPFIND reply is not XML: no element found at line 1"},
      {"an HTML page",
       "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>x</title></head>\n"
       "<body>hello</body></html>\n",
       "WebDAV PROPFIND reply is not XML: mismatched tag at line 2"},
      {"well-formed, another document", "<html><body/></html>",
       "WebDAV PROPFIND reply is not a multistatus: its root element is html"},
      {"multistatus of another namespace", multistatus(file_response("/f", ""), "xmlns:D=\"urn:x\""),
       "WebDAV PROPFIND reply is not a multistatus: its root element is {urn:x}multistatus"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parse_multistatus(c.body, "/");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(WebdavMultistatus, EncodingsAndInvalidBytes) {
  // Latin-1 by the reply's charset, and a stray invalid byte read as U+FFFD under UTF-8.
  const std::string latin1 = multistatus(file_response("/caf\xE9", ""));
  EXPECT_EQ(listed(latin1, "/", "ISO-8859-1").files.at(0).name, "caf\xC3\xA9");
  EXPECT_EQ(listed(latin1, "/").files.at(0).name, "caf\xEF\xBF\xBD");

  // UTF-16LE with its byte-order mark.
  const std::string text =
      R"(<D:multistatus xmlns:D="DAV:">)" + file_response("/wide", "") + "</D:multistatus>";
  std::string utf16 = "\xFF\xFE";
  for (const char ch : text) {
    utf16 += ch;
    utf16 += '\0';
  }
  EXPECT_EQ(listed(utf16, "/").files.at(0).name, "wide");
}

TEST(WebdavDownloadNames, LastComponentOrFallback) {
  using remote::download_file_name;
  EXPECT_EQ(download_file_name("/dav/x/report.txt"), "report.txt");
  EXPECT_EQ(download_file_name("/dav/x/folder/"), "folder");
  EXPECT_EQ(download_file_name(""), "downloaded_file");
  EXPECT_EQ(download_file_name("/"), "downloaded_file");
  EXPECT_EQ(download_file_name("/a/.."), "downloaded_file");
}

}  // namespace
}  // namespace virtualfs::fs_webdav
