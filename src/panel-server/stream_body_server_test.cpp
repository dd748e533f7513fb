// Bodies from a BodySource through the real HTTP/1.1 writer and the HTTP/2 data provider.

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "panel-server/routes.hpp"
#include "panel-server/testing/test_server.hpp"

namespace panel_server {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using testing::Client;
using testing::command_output;
using testing::TestServer;

// Each test gets its own 3,000,017-byte file and a router serving it at /file. Tests compare what
// arrives with data_, the copy kept in memory. The query "shrink" cuts the file after its size was
// taken, so the answer announces more bytes than can still be read.
class StreamBodyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test its own file: ctest runs them side by side, and one of them truncates it.
    path_ = ::testing::TempDir() + "stream_body_server_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
    // An odd length is no multiple of any power-of-two buffer size, so the last piece of the body
    // is a partial one.
    data_.resize(3'000'017);
    // The bytes run 0, 131, 11, ... and repeat only every 251 positions. A piece sent from an
    // offset wrong by a power of two therefore cannot match.
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 131) % 251);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a server opens it.
    std::ofstream(path_, std::ios::binary) << data_;
  }
  void TearDown() override { std::filesystem::remove(path_); }

  Router routes() const {
    Router r;
    // The handler gets its own copy of the path and does not depend on the fixture object.
    const std::string path = path_;
    r.add("GET", "/file", {}, BodyKind::none, [path](Request req) -> net::awaitable<Response> {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // The size is taken before the truncation below; the descriptor stays open on the same file,
      // whose end then moves to 100,000.
      struct stat st {};
      ::fstat(fd, &st);
      StreamContent file(std::in_place_type<OpenFile>, fd, static_cast<std::uint64_t>(st.st_size));
      if (req.query == "shrink") std::filesystem::resize_file(path, 100'000);
      co_return stream_answer(file, "/x.webm", req.header("range"));
    });
    return r;
  }

  std::string path_;
  std::string data_;
};

TEST_F(StreamBodyServer, Http1SendsTheRangeAndKeepsTheConnection) {
  TestServer server([this] { return routes(); });
  Client client(server.port());
  // Four requests share one Client. If a body were longer or shorter than its announced length,
  // the following response on the connection would be misread.
  for (int round = 0; round < 2; ++round) {
    auto whole =
        client.send(testing::make_request(http::verb::get, "/file", {}, {{"host", server.host()}}));
    EXPECT_EQ(whole.result_int(), 200);
    EXPECT_EQ(whole[http::field::content_type], "video/webm");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(whole.body() == data_);
    auto part = client.send(
        testing::make_request(http::verb::get, "/file", {},
                              {{"host", server.host()}, {"range", "bytes=1000000-1999999"}}));
    EXPECT_EQ(part.result_int(), 206);
    EXPECT_EQ(part[http::field::content_range], "bytes 1000000-1999999/3000017");
    // Both ends of a byte range are inclusive: 1000000-1999999 is 1,000,000 bytes.
    EXPECT_TRUE(part.body() == data_.substr(1'000'000, 1'000'000));
  }
}

TEST_F(StreamBodyServer, Http1BreaksOffWhenTheFileShrinks) {
  TestServer server([this] { return routes(); });
  Client client(server.port());
  auto req = testing::make_request(http::verb::get, "/file?shrink", {}, {{"host", server.host()}});
  req.prepare_payload();
  http::write(client.socket(), req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Far above the announced 3,000,017 bytes, so the error expected below cannot come from the
  // parser's own limit.
  parser.body_limit(1u << 30);
  boost::system::error_code ec;
  http::read(client.socket(), buf, parser, ec);
  EXPECT_TRUE(ec);  // partial message: the announced length was not kept
}

TEST_F(StreamBodyServer, Http2SendsTheRangeThroughTheDataProvider) {
  TestServer server([this] { return routes(); });
  const std::string out = path_ + ".out";
  // curl writes the body to a file and prints only version, status and size, which makes one short
  // line to compare.
  const std::string base = "curl -s --http2-prior-knowledge -o " + out +
                           " -w '%{http_version} %{http_code} %{size_download}' ";
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
  EXPECT_EQ(command_output(base + url), "2 200 3000017");
  {
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == data_);
  }
  // A suffix range counts from the end: the last 17 of 3,000,017 bytes are 3000000 to 3000016.
  EXPECT_EQ(command_output(base + "-H 'Range: bytes=-17' " + url), "2 206 17");
  {
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == data_.substr(data_.size() - 17));
  }
  // The head went out before the file shrank: the stream is reset, never sent short as whole.
  const std::string broken = command_output(base + url + "?shrink; echo \" $?\"");
  // The shell appends curl's exit status to the line, so a transfer that passed as complete would
  // read "2 200 3000017 0".
  EXPECT_NE(broken, "2 200 3000017 0") << broken;
  EXPECT_NE(broken.substr(broken.size() - 2), " 0") << broken;
  // TearDown removes only path_, so curl's output file has to go here.
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace panel_server
