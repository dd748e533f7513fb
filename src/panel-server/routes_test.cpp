// The route table over a real loopback server, with the test standing in for the panel thread:
// it takes each command from the channel, records it and answers it (or drops it).

#include "panel-server/routes.hpp"

#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "panel-server/operations.hpp"
#include "panel-server/testing/test_server.hpp"

namespace panel_server {
namespace {

namespace net = boost::asio;
using testing::Client;
using testing::make_request;
using testing::TestServer;
namespace http = boost::beast::http;
using http::verb;

// What the fake panel thread does with a command: send a prepared success value, send the current
// error text, or let the command go with its reply unsent, which the routes answer with 503.
enum class Answer { value, error, drop };

std::string side_text(PanelSide s) { return std::string(side_name(s)); }

// Turns a command into the short text the tables compare with. Where the text starts with
// c.index(), the number is the alternative's position in the command variant, so a new alternative
// placed in the middle shifts the expected texts.
std::string describe(ApiCmd& c) {
  return std::visit(
      [&](auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The branches are separate `if constexpr` statements, each ending in a return. Member
        // accesses must stay inside the branch for their type, since the visitor is compiled once
        // for every alternative.
        if constexpr (std::is_same_v<V, ApiCmd::Enter>)
          return "Enter " + side_text(v.side) + " " + v.name;
        if constexpr (std::is_same_v<V, ApiCmd::GoToLevel>) {
          return "GoToLevel " + side_text(v.side) + " " + std::to_string(v.level);
        }
        if constexpr (std::is_same_v<V, ApiCmd::ActivateSource>) {
          return "ActivateSource " + side_text(v.side) + " " + v.key;
        }
        // Two command types share this branch, and the index tells them apart: closing tab 7 on
        // the left gives "9 left 7", switching gives a text that starts with 10.
        if constexpr (std::is_same_v<V, ApiCmd::CloseTab> || std::is_same_v<V, ApiCmd::SwitchTab>) {
          return std::to_string(c.index()) + " " + side_text(v.side) + " " + std::to_string(v.id);
        }
        // Gives both sides and the number of paths, not the paths themselves: one path copied from
        // left to left reads "16 left->left 1".
        if constexpr (std::is_same_v<V, ApiCmd::Copy> || std::is_same_v<V, ApiCmd::MoveEntries>) {
          return std::to_string(c.index()) + " " + side_text(v.src_side) + "->" +
                 side_text(v.dst_side) + " " + std::to_string(v.paths.size());
        }
        // The last number is the size the sink counted, so it shows how many decoded bytes reached
        // it. A missing body reads as 0.
        if constexpr (std::is_same_v<V, ApiCmd::UploadFile>) {
          return "35 " + side_text(v.side) + " " + v.path + " " +
                 std::to_string(v.body ? v.body->size() : 0);
        }
        if constexpr (std::is_same_v<V, ApiCmd::OpenUpload>) {
          return "44 " + side_text(v.side) + " " + v.path;
        }
        if constexpr (std::is_same_v<V, ApiCmd::ReadFile> ||
                      std::is_same_v<V, ApiCmd::StreamFile>) {
          return std::to_string(c.index()) + " " + side_text(v.side) + " " + v.path;
        }
        if constexpr (std::is_same_v<V, ApiCmd::SetSort>) {
          return "43 " + side_text(v.side) + " " + v.column + (v.descending ? " desc" : "");
        }
        if constexpr (std::is_same_v<V, ApiCmd::ConnectTo>) {
          return "22 " + side_text(v.side) + " " + v.connection.name;
        }
        // Shows the protocol as the command carries it, which lets the "save mixed case" row check
        // that "WebDav" keeps its capitals.
        if constexpr (std::is_same_v<V, ApiCmd::SaveConnection>) {
          return "20 " + v.connection.protocol;
        }
        if constexpr (std::is_same_v<V, ApiCmd::DeleteConnection>) return "21 " + v.name;
        if constexpr (std::is_same_v<V, ApiCmd::SetSettings>) return "26 " + v.value.dump();
        // General case for commands with a side and no branch above, such as "13 left". The
        // requires expression is simply false for a type without that member; those fall through
        // to the bare index, such as "11".
        if constexpr (requires { v.side; })
          return std::to_string(c.index()) + " " + side_text(v.side);
        return std::to_string(c.index());
      },
      c.value);
}

// Used both for the fake reply and for the expected JSON in PanelRoutes, so the two cannot drift
// apart when a field changes.
ApiPanelState sample_state() {
  ApiPanelState s;
  s.levels.push_back(ApiLevel{"/", false, std::nullopt, std::nullopt});
  s.path = "/tmp";
  s.entries.push_back(ApiFileEntry{"a.txt", "/tmp/a.txt", false, 3, "2024-01-02 03:04:05"});
  s.view_mode = "list";
  return s;
}

// Serves as reply and as expected value, like sample_state.
std::vector<ApiDrive> sample_drives() {
  return {ApiDrive{"/", "root", "/", "drive", "local", "", false, true}};
}

// An upload's body as the fake panel thread keeps it: counted only.
class CountingSink final : public BodySink {
 public:
  // An empty optional means the bytes were accepted; this sink never refuses any.
  std::optional<std::string> write(std::string_view bytes) override {
    size_ += bytes.size();
    return std::nullopt;
  }
  std::uint64_t size() const override { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// Picks the success value by the reply's type at compile time. There is no final else: a reply
// type without a branch compiles but gets nothing sent, and its route then answers as for a
// dropped command.
template <class T>
void send_value(Reply<T>& reply) {
  if constexpr (std::is_void_v<T>) {
    reply.send(CmdResult<void>());
  } else if constexpr (std::is_same_v<T, ApiPanelState>) {
    reply.send(sample_state());
  } else if constexpr (std::is_same_v<T, std::vector<ApiDrive>>) {
    reply.send(sample_drives());
  } else if constexpr (std::is_same_v<T, ApiFileContent>) {
    reply.send(ApiFileContent{"/tmp/a.txt", "hi", false});
  } else if constexpr (std::is_same_v<T, StreamContent>) {
    // Ten known bytes held in memory, so the stream route takes its path for bytes and not the one
    // for an open file.
    reply.send(StreamContent(std::string("0123456789")));
  } else if constexpr (std::is_same_v<T, std::shared_ptr<BodySink>>) {
    reply.send(std::shared_ptr<BodySink>(std::make_shared<CountingSink>()));
  } else if constexpr (std::is_same_v<T, std::vector<ApiConnection>>) {
    ApiConnection c;
    c.name = "box";
    c.protocol = "sftp";
    c.host = "h";
    c.port = 22;
    c.user = "u";
    reply.send(std::vector<ApiConnection>{c});
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // The keys are given out of order on purpose: the settings row expects {"a":2,"b":1}, keys
    // ascending.
    reply.send(nlohmann::json{{"b", 1}, {"a", 2}});
  } else if constexpr (std::is_same_v<T, std::string>) {
    reply.send(std::string("EXPORTED"));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    reply.send(std::uint64_t{3});
  } else if constexpr (std::is_same_v<T, bool>) {
    reply.send(false);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    reply.send(std::vector<std::string>{"w1"});
  } else if constexpr (std::is_same_v<T, std::optional<ViewerTriple>>) {
    // An empty optional inside a successful result: the command worked, but no viewer is open. The
    // route turns this into its 404 "no viewer open", unlike a command error.
    reply.send(std::optional<ViewerTriple>());
  }
}

// The panel thread of these tests: one io_context on its own thread.
class FakePanelThread {
 public:
  // The coroutine is spawned before the thread starts, because run() returns at once when the
  // io_context has no work.
  FakePanelThread() {
    tx = std::move(channel_.sender);
    net::co_spawn(ioc_, loop(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // join() waits for the loop to end, and the loop ends when recv() gives nothing. This object
  // drops its own sender first; one that was moved elsewhere has to be gone before the destructor
  // runs, or the join can wait for ever.
  ~FakePanelThread() {
    tx.reset();
    thread_.join();
  }

  // Drops the receiving end, on the panel thread as its owner would.
  void stop_taking() {
    // The posted handler refers to this local by reference, which holds because the function does
    // not return before the handler has set it.
    std::promise<void> done;
    // Posted and not called directly, so that the receiver is touched on one thread only.
    net::post(ioc_, [&] {
      rx_.reset();
      done.set_value();
    });
    // After this wait the receiver is known to be gone, so the test's next request cannot slip in
    // ahead of it.
    done.get_future().wait();
  }

  // Takes effect for commands answered from now on, and stays until it is set again.
  void set_error_text(std::string t) {
    std::lock_guard lock(mu_);
    error_text_ = std::move(t);
  }
  // Returns a copy made under the lock. loop() calls it too, so it must not be called while mu_ is
  // held: the mutex is not recursive.
  std::string error_text() {
    std::lock_guard lock(mu_);
    return error_text_;
  }
  void set_answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = a;
  }
  // Hands over the recorded texts and empties the list, so each check sees just the commands since
  // the last call.
  std::vector<std::string> take_seen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

  // The sending end, public so that a test can move it into the server's state.
  common::Sender<ApiCmd> tx;

 private:
  // Takes one command at a time, in the order they were sent, and finishes when recv() yields
  // nothing.
  net::awaitable<void> loop() {
    for (;;) {
      std::optional<ApiCmd> cmd = co_await rx_.recv();
      if (!cmd) co_return;
      Answer a;
      {
        // The command is recorded before it is answered. Once a client has its response, the text
        // is already in the list, so take_seen() needs no waiting. The block ends the lock before
        // error_text() takes it again.
        std::lock_guard lock(mu_);
        seen_.push_back(describe(*cmd));
        a = answer_;
      }
      // A path ending in ".bin" gets an opener in place of ready bytes, so the real file is opened
      // and read by the stream route. Other paths get the ten fixed bytes of send_value.
      if (auto* stream = cmd->get_if<ApiCmd::StreamFile>();
          stream != nullptr && stream->path.ends_with(".bin") && a == Answer::value) {
        // Opened by the HTTP side, as the console back end hands over a local file.
        auto open = [path = stream->path]() -> CmdResult<LocalFile> {
          // The lambda owns a copy of the path, because the command it came from is destroyed at
          // the end of this turn of the loop while the opener runs later, on another thread.
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return tl::unexpected(std::string("cannot open"));
          struct stat st {};
          ::fstat(fd, &st);
          // The size at the time of opening is the total that ranges are later worked out against.
          return LocalFile(OpenFile(fd, static_cast<std::uint64_t>(st.st_size)));
        };
        stream->reply.send(StreamContent(LocalFileOpener{std::move(open)}));
        // The reply has been used; going on to the visit below would send on it a second time.
        continue;
      }
      std::visit(
          [&](auto& v) {
            // Answer::drop matches neither line: the reply stays unsent and dies with the command
            // when this turn of the loop ends. Commands without a reply are recorded and otherwise
            // ignored.
            if constexpr (requires { v.reply; }) {
              if (a == Answer::error) v.reply.send(tl::unexpected<std::string>(error_text()));
              if (a == Answer::value) send_value(v.reply);
            }
          },
          cmd->value);
    }
  }

  // Must stay above rx_, whose initialiser moves the receiver out of it; members are initialised
  // in the order they are declared.
  common::Channel<ApiCmd> channel_ = common::make_channel<ApiCmd>(64);
  common::Receiver<ApiCmd> rx_ = std::move(channel_.receiver);
  // Guards seen_, answer_ and error_text_, which the test thread and the panel thread both use.
  std::mutex mu_;
  std::vector<std::string> seen_;
  Answer answer_ = Answer::value;
  std::string error_text_ = "nope";
  // Declared after rx_ and so destroyed before it: a coroutine still waiting in the io_context is
  // destroyed while the receiver it refers to exists.
  net::io_context ioc_;
  std::thread thread_;
};

// One request with the answer it should get and the commands it should cause. The same rows feed
// both run_cases and run_cases_h2.
struct Case {
  const char* name;
  verb method;
  std::string target;
  std::string body;  // sent as application/json when not empty
  Answer answer;
  // In the order sent. An empty list is a check too: the request must be answered without any
  // command reaching the panel thread.
  std::vector<std::string> want_commands;
  unsigned want_status;
  // Empty when the answer should carry no Content-Type header at all, as with the bodiless 503 and
  // 404 answers.
  std::string want_type;
  std::string want_body;
};

// The client is taken by reference because it may be replaced on the way. The panel's list of seen
// commands must be empty at the start, or the first row fails on leftovers.
template <class Cases>
void run_cases(FakePanelThread& panel, TestServer& server, std::unique_ptr<Client>& client,
               const Cases& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the request goes out, since the panel thread reads it when the command arrives.
    // It stays in force after the last row.
    panel.set_answer(c.answer);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    const auto res = client->send(make_request(c.method, c.target, c.body, headers));
    EXPECT_EQ(res.result_int(), c.want_status);
    const auto ct = res.find(http::field::content_type);
    // A missing header compares as an empty text, which is different from not checking it.
    EXPECT_EQ(ct == res.end() ? std::string() : std::string(ct->value()), c.want_type);
    EXPECT_EQ(res.body(), c.want_body);
    EXPECT_EQ(panel.take_seen(), c.want_commands);
    // When the server announces that it will close the connection, the next row needs a new one.
    if (!res.keep_alive()) client = std::make_unique<Client>(server.port());
  }
}

// The same table over HTTP/2 with prior knowledge, through curl.
template <class Cases>
void run_cases_h2(FakePanelThread& panel, TestServer& server, const Cases& cases) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // body file.
  const std::string body_file =
      ::testing::TempDir() + "routes_h2_body_" + std::to_string(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("h2 ") + c.name);
    panel.set_answer(c.answer);
    // The -w text makes curl print a marker line after the body with the protocol version, status
    // and content type, so one output stream carries everything to compare.
    std::string cmd = "curl -s --http2-prior-knowledge -X " +
                      std::string(http::to_string(c.method)) +
                      " -w '\\n<<%{http_version}|%{http_code}|%{content_type}>>'";
    if (!c.body.empty()) {
      // The temporary stream is closed at the end of this statement, so the whole body is on disk
      // before curl starts. --data-binary sends it unchanged, newlines included.
      std::ofstream(body_file, std::ios::binary | std::ios::trunc) << c.body;
      cmd += " -H 'Content-Type: application/json' --data-binary @" + body_file;
    }
    // Single quotes keep the shell away from `?` and `&` in the target, so a target in the tables
    // must not contain a single quote itself.
    cmd += " 'http://127.0.0.1:" + std::to_string(server.port()) + c.target + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    // Searched from the end, because the marker is printed last and a body could contain the same
    // characters.
    const auto mark = out.rfind("\n<<");
    // Without a marker curl did not run or did not finish. The ASSERT leaves this function, so the
    // remaining rows are skipped.
    ASSERT_NE(mark, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, mark), c.want_body);
    // The + 3 steps over the newline and "<<". A good JSON answer then reads
    // "2|200|application/json>>", and the leading 2 proves that HTTP/2 was really spoken.
    EXPECT_EQ(out.substr(mark + 3),
              "2|" + std::to_string(c.want_status) + "|" + c.want_type + ">>");
    EXPECT_EQ(panel.take_seen(), c.want_commands);
  }
}

// The server over a fake panel thread whose sender the server holds alone.
struct Rig {
  // Declared before the server, so it is created first and is still there while the server runs.
  std::unique_ptr<FakePanelThread> panel = std::make_unique<FakePanelThread>();
  std::unique_ptr<TestServer> server;
  explicit Rig(std::shared_ptr<const LocalStreams> local_streams = {}) {
    // Moved and not copied, which leaves the server's state as the only holder of a sender.
    CommandSender tx = std::move(panel->tx);
    auto state = make_api_state(std::move(tx), std::make_shared<WsRegistry>(), "js", "css", {}, {},
                                std::move(local_streams));
    // The lambda holds its own reference to the state; `true` asks for the page routes as well.
    server = std::make_unique<TestServer>([state] { return build_api_routes(state, true); });
  }
  // The server goes first: with it go the state and the last sender, the panel loop then ends, and
  // the panel's destructor can join its thread.
  ~Rig() { server.reset(); }
};

// Every row runs twice against the same server, over HTTP/1.1 and then HTTP/2, so a row must not
// depend on something an earlier one left behind.
TEST(RoutesTest, FileSettingsAndViewRoutes) {
  Rig rig;
  auto& panel = *rig.panel;
  const std::string json = "application/json", text = "text/plain; charset=utf-8";
  const std::string ok = R"({"ok":true})";
  // The rows also pin the order of checks. A bad side in a typed path is a plain-text 404 from the
  // router; where the handler reads the side as text it is a JSON 400, given before a bad mode or
  // column is looked at. Rows refused this way expect no command.
  const Case kCases[] = {
      {"delete",
       verb::post,
       "/api/panel/left/delete",
       R"({"paths":["/nope"]})",
       Answer::value,
       {"13 left"},
       200,
       json,
       ok},
      {"mkdir empty",
       verb::post,
       "/api/panel/left/mkdir",
       R"({"name":""})",
       Answer::value,
       {"14 left"},
       200,
       json,
       ok},
      {"rename",
       verb::post,
       "/api/panel/right/rename",
       R"({"old_path":"/a","new_name":"b"})",
       Answer::value,
       {"15 right"},
       200,
       json,
       ok},
      {"read file",
       verb::get,
       "/api/panel/left/file?path=/tmp/a%20b+c%2B",
       "",
       Answer::value,
       {"32 left /tmp/a b c+"},
       200,
       json,
       to_json_text(ApiFileContent{"/tmp/a.txt", "hi", false})},
      {"read file failure",
       verb::get,
       "/api/panel/left/file?path=/x",
       "",
       Answer::error,
       {"32 left /x"},
       500,
       json,
       R"({"error":"nope"})"},
      {"read file without path",
       verb::get,
       "/api/panel/left/file?x=1",
       "",
       Answer::value,
       {},
       400,
       text,
       "Query deserialize error: missing field `path`"},
      {"read file path twice",
       verb::get,
       "/api/panel/left/file?path=a&path=a",
       "",
       Answer::value,
       {},
       400,
       text,
       "Query deserialize error: duplicate field `path`"},
      {"read file bad side",
       verb::get,
       "/api/panel/middle/file?path=/x",
       "",
       Answer::value,
       {},
       404,
       text,
       "unknown variant `middle`, expected `left` or `right`"},
      {"write file",
       verb::put,
       "/api/panel/left/file",
       R"({"path":"/a","content":"x"})",
       Answer::value,
       {"34 left"},
       200,
       json,
       ok},
      {"stream bytes",
       verb::get,
       "/api/panel/right/file/stream?path=/v/a.webm",
       "",
       Answer::value,
       {"33 right /v/a.webm"},
       200,
       "video/webm",
       "0123456789"},
      {"stream failure",
       verb::get,
       "/api/panel/right/file/stream?path=/v/a.webm",
       "",
       Answer::error,
       {"33 right /v/a.webm"},
       500,
       json,
       R"({"error":"nope"})"},
      {"copy onto the same side",
       verb::post,
       "/api/panel/left/copy",
       R"({"src_side":"left","paths":["/a"]})",
       Answer::value,
       {"16 left->left 1"},
       200,
       json,
       ok},
      {"move nothing",
       verb::post,
       "/api/panel/right/move",
       R"({"src_side":"left","paths":[]})",
       Answer::value,
       {"17 left->right 0"},
       200,
       json,
       ok},
      {"connections",
       verb::get,
       "/api/connections",
       "",
       Answer::value,
       {"19"},
       200,
       json,
       R"([{"name":"box","protocol":"sftp","host":"h","port":22,"user":"u","pass":null,"auth_type":null,"key_path":null,"passphrase":null,"remote_path":null,"use_tunnel":null,"tunnel_host":null,"tunnel_port":null,"tunnel_user":null,"tunnel_auth_type":null,"tunnel_pass":null,"tunnel_key_path":null,"tunnel_passphrase":null}])"},
      {"save blank name",
       verb::post,
       "/api/connections",
       R"({"name":" 　","protocol":"gopher","host":"h","port":1,"user":"u"})",
       Answer::value,
       {},
       400,
       json,
       R"({"error":"name and host are required"})"},
      {"save bad protocol",
       verb::post,
       "/api/connections",
       R"({"name":"a","protocol":"ftps","host":"h","port":1,"user":"u"})",
       Answer::value,
       {},
       400,
       json,
       R"({"error":"unknown protocol: ftps"})"},
      {"save mixed case",
       verb::post,
       "/api/connections",
       R"({"name":"a","protocol":"WebDav","host":"h","port":1,"user":"u"})",
       Answer::value,
       {"20 WebDav"},
       200,
       json,
       ok},
      {"delete connection named dialog",
       verb::delete_,
       "/api/connections/dialog",
       "",
       Answer::value,
       {"21 dialog"},
       200,
       json,
       ok},
      {"delete missing connection",
       verb::delete_,
       "/api/connections/a%2Fb",
       "",
       Answer::error,
       {"21 a/b"},
       404,
       json,
       R"({"error":"nope"})"},
      {"settings",
       verb::get,
       "/api/settings",
       "",
       Answer::value,
       {"25"},
       200,
       json,
       R"({"a":2,"b":1})"},
      {"settings any value",
       verb::post,
       "/api/settings",
       "[1]",
       Answer::error,
       {"26 [1]"},
       400,
       json,
       R"({"error":"nope"})"},
      {"dialog",
       verb::post,
       "/api/connections/dialog",
       R"({"open":true})",
       Answer::value,
       {"28"},
       200,
       json,
       ok},
      {"export",
       verb::post,
       "/api/connections/export",
       "{}",
       Answer::value,
       {"23"},
       200,
       json,
       R"({"data":"EXPORTED"})"},
      {"import",
       verb::post,
       "/api/connections/import",
       R"({"data":"d"})",
       Answer::value,
       {"29"},
       200,
       json,
       R"({"imported":3})"},
      {"connect",
       verb::post,
       "/api/connect",
       R"({"side":"right","connection":{"name":"a","protocol":"ftp","host":"h","port":21,"user":"u"}})",
       Answer::value,
       {"22 right a"},
       200,
       json,
       ok},
      {"toggle favourite",
       verb::post,
       "/api/favorites/toggle",
       R"({"path":"/a"})",
       Answer::value,
       {"31"},
       200,
       json,
       ok},
      {"favourites only",
       verb::get,
       "/api/favorites/only",
       "",
       Answer::value,
       {"36"},
       200,
       json,
       R"({"value":false})"},
      {"set favourites only",
       verb::post,
       "/api/favorites/only",
       R"({"value":true})",
       Answer::value,
       {"37"},
       200,
       json,
       ok},
      {"viewer bad side first",
       verb::post,
       "/api/panel/top/view",
       R"({"path":"/a","mode":"x"})",
       Answer::value,
       {},
       400,
       json,
       R"({"error":"bad side"})"},
      {"viewer bad mode",
       verb::post,
       "/api/panel/left/view",
       R"({"path":"/a","mode":"Edit"})",
       Answer::value,
       {},
       400,
       json,
       R"({"error":"bad mode \"Edit\""})"},
      {"viewer",
       verb::post,
       "/api/panel/left/view",
       R"({"path":"/a"})",
       Answer::value,
       {},
       200,
       json,
       ok},
      {"open native dropped",
       verb::post,
       "/api/panel/left/open-native",
       R"({"path":"/a"})",
       Answer::drop,
       {"0 left"},
       503,
       "",
       ""},
      {"open native bad side",
       verb::post,
       "/api/panel/x/open-native",
       R"({"path":"/a"})",
       Answer::value,
       {},
       400,
       json,
       R"({"error":"unknown side: x"})"},
      {"windows",
       verb::get,
       "/api/windows",
       "",
       Answer::value,
       {"1"},
       200,
       json,
       R"({"windows":["w1"]})"},
      {"close extra windows",
       verb::post,
       "/api/windows/close-extra",
       "",
       Answer::value,
       {"2"},
       200,
       json,
       R"({"closed":3})"},
      {"view mode dropped",
       verb::post,
       "/api/panel/left/view-mode",
       R"({"mode":"small"})",
       Answer::drop,
       {"42 left"},
       503,
       "",
       ""},
      {"view mode bad",
       verb::post,
       "/api/panel/left/view-mode",
       R"({"mode":"tiles"})",
       Answer::value,
       {},
       400,
       json,
       R"({"error":"bad view mode \"tiles\""})"},
      {"sort exact column",
       verb::post,
       "/api/panel/left/sort",
       R"({"column":"Name"})",
       Answer::value,
       {},
       400,
       json,
       R"({"error":"bad sort column \"Name\""})"},
      {"sort side first",
       verb::post,
       "/api/panel/middle/sort",
       R"({"column":"x"})",
       Answer::value,
       {},
       400,
       json,
       R"({"error":"unknown side: middle"})"},
      {"sort",
       verb::post,
       "/api/panel/right/sort",
       R"({"column":"size","descending":true})",
       Answer::value,
       {"43 right size desc"},
       200,
       json,
       ok},
      {"viewer content",
       verb::get,
       "/api/viewer/content",
       "",
       Answer::value,
       {"27"},
       404,
       json,
       R"({"error":"no viewer open"})"},
      {"no operations", verb::get, "/api/operations", "", Answer::value, {}, 200, json, "[]"},
      {"cancel unknown operation",
       verb::post,
       "/api/operations/5/cancel",
       "",
       Answer::value,
       {},
       404,
       json,
       R"({"error":"no operation 5"})"},
      {"operation id too big",
       verb::post,
       "/api/operations/18446744073709551616/cancel",
       "",
       Answer::value,
       {},
       404,
       text,
       "can not parse \"18446744073709551616\" to a u64"},
  };
  auto client = std::make_unique<Client>(rig.server->port());
  run_cases(panel, *rig.server, client, kCases);
  // The HTTP/1.1 run has taken every recorded command, so the second run starts with an empty
  // list.
  run_cases_h2(panel, *rig.server, kCases);

  // The import error carries whether a password is wanted.
  panel.set_error_text("needs-password");
  // The route adds a flag derived from the error text: here the flag is true, and the table after
  // it uses another text and expects false.
  const Case kImport[] = {
      {"import needs a password",
       verb::post,
       "/api/connections/import",
       R"({"data":"d"})",
       Answer::error,
       {"29"},
       400,
       json,
       R"({"error":"needs-password","needs_password":true})"},
  };
  run_cases(panel, *rig.server, client, kImport);
  panel.set_error_text("wrong password");
  const Case kWrong[] = {
      {"import wrong password",
       verb::post,
       "/api/connections/import",
       R"({"data":"d"})",
       Answer::error,
       {"29"},
       400,
       json,
       R"({"error":"wrong password","needs_password":false})"},
  };
  run_cases(panel, *rig.server, client, kWrong);

  // Answers of the file and stream routes cannot run script.
  for (const char* target :
       {"/api/panel/left/file?path=/a", "/api/panel/left/file/stream?path=/a"}) {
    SCOPED_TRACE(target);
    // The panel still answers with errors, as the last table left it, so this checks that failure
    // answers carry the guard headers too.
    const auto res = client->send(make_request(verb::get, target));
    EXPECT_EQ(res["content-security-policy"], "sandbox");
    EXPECT_EQ(res["x-content-type-options"], "nosniff");
    EXPECT_EQ(res["cross-origin-resource-policy"], "same-origin");
    // Discards the command of this request; its text is not what is being checked.
    panel.take_seen();
  }
}

// Operations are registered directly, without a command, and the routes find them although the rig
// was never told about them.
TEST(RoutesTest, OperationsListedAndCancelled) {
  Rig rig;
  const auto [first, first_flag] = register_operation("copy");
  const auto [second, second_flag] = register_operation("upload");
  Client client(rig.server->port());
  auto list = client.send(make_request(verb::get, "/api/operations"));
  // Compares the complete list, in order of registration, so no other operation may be registered
  // in the process at this moment.
  EXPECT_EQ(list.body(), "[" + to_json_text(ApiOperation{first, "copy", "", 0, 0, 0, 0, 0}) + "," +
                             to_json_text(ApiOperation{second, "upload", "", 0, 0, 0, 0, 0}) + "]");
  auto cancel = client.send(
      make_request(verb::post, "/api/operations/" + std::to_string(second) + "/cancel"));
  EXPECT_EQ(cancel.body(), R"({"ok":true})");
  // The cancel request raises the flag of the operation it names and leaves the other alone.
  // Acting on the flag is up to the code that runs the operation.
  EXPECT_TRUE(second_flag->load());
  EXPECT_FALSE(first_flag->load());
  // Cancelling leaves the entry listed.
  EXPECT_NE(client.send(make_request(verb::get, "/api/operations")).body().find("upload"),
            std::string::npos);
  // The list outlives the rig, and the "no operations" row of another test expects it to be empty.
  finish_operation(first);
  finish_operation(second);
}

// Goes the whole way with a real file: the fake panel hands over an opener, the route opens the
// file, and the bytes are read as they are sent.
TEST(RoutesTest, StreamOfAnOpenFileReadsOnlyItsRange) {
  Rig rig;
  // The ".bin" ending matters: it is what makes the fake panel answer with an opener.
  const std::string path = ::testing::TempDir() + "stream_test.bin";
  // 3 << 20 is 3145728 bytes, the total that shows up in the Content-Range below.
  std::string content(3 << 20, 'x');
  // The pattern repeats only every 251 bytes. 251 is prime, so a block read from an offset that is
  // wrong by a power of two, such as 65536, does not match by accident.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(path, std::ios::binary) << content;
  Client client(rig.server->port());
  const std::string target = "/api/panel/left/file/stream?path=" + path;
  auto whole = client.send(make_request(verb::get, target));
  EXPECT_EQ(whole.result_int(), 200u);
  EXPECT_EQ(whole[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(whole.body(), content);
  // 1065535 - 1000000 + 1 = 65536 bytes, from the middle of the file.
  auto part =
      client.send(make_request(verb::get, target, "", {{"Range", "bytes=1000000-1065535"}}));
  EXPECT_EQ(part.result_int(), 206u);
  EXPECT_EQ(part[http::field::content_range], "bytes 1000000-1065535/3145728");
  EXPECT_EQ(part.body(), content.substr(1000000, 65536));
  // A suffix range asks for the last ten bytes, here 3145718 to 3145727.
  auto tail = client.send(make_request(verb::get, target, "", {{"Range", "bytes=-10"}}));
  EXPECT_EQ(tail.body(), content.substr(content.size() - 10));
  // A failed open is answered with its text.
  auto missing = client.send(make_request(
      verb::get, "/api/panel/left/file/stream?path=" + path + ".none.bin", "",
      {{"Range", "bytes=0-9"}}));
  // The range in the request makes no difference: the open fails first, so there is no total to
  // check it against.
  EXPECT_EQ(missing.result_int(), 500u);
  EXPECT_EQ(missing.body(), R"({"error":"cannot open"})");
  EXPECT_EQ(missing["x-content-type-options"], "nosniff");

  // The same over HTTP/2.
  const std::string cmd = "curl -s --http2-prior-knowledge -r 5-9 'http://127.0.0.1:" +
                          std::to_string(rig.server->port()) + target + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  EXPECT_EQ(out, content.substr(5, 5));
}

// A side marked as showing the local disk is streamed without a command, with the opener's
// checks and texts; the other side, and the same side once unmarked, ask the panel thread.
TEST(RoutesTest, StreamOfALocalSideOpensWithoutACommand) {
  // The error texts differ from those of the fake panel ("cannot open here" against "cannot
  // open"), so an answer shows which of the two opened the file.
  auto streams = std::make_shared<LocalStreams>([](const std::string& path) -> CmdResult<LocalFile> {
    if (!path.ends_with(".bin")) return tl::unexpected(std::string("not a regular file"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(std::string("cannot open here"));
    struct stat st {};
    ::fstat(fd, &st);
    return LocalFile(OpenFile(fd, static_cast<std::uint64_t>(st.st_size)));
  });
  // The test keeps its own pointer to the same object, so marks set below act on the running
  // server.
  Rig rig(streams);
  auto& panel = *rig.panel;
  const std::string path = ::testing::TempDir() + "local_stream_test.bin";
  std::ofstream(path, std::ios::binary) << "0123456789";
  Client client(rig.server->port());
  // Every request asks for bytes 2 to 4, which of "0123456789" are "234".
  const auto get = [&](const std::string& side, const std::string& file) {
    return client.send(make_request(verb::get, "/api/panel/" + side + "/file/stream?path=" + file,
                                    "", {{"Range", "bytes=2-4"}}));
  };

  // From here on the left side is opened by the route itself.
  streams->mark(PanelSide::left, true);
  auto part = get("left", path);
  EXPECT_EQ(part.result_int(), 206u);
  EXPECT_EQ(part.body(), "234");
  EXPECT_EQ(part["x-content-type-options"], "nosniff");
  // The name still ends in ".bin", so it passes the first check and fails at the open.
  auto missing = get("left", path + ".none.bin");
  EXPECT_EQ(missing.result_int(), 500u);
  EXPECT_EQ(missing.body(), R"({"error":"cannot open here"})");
  // Refused by its name, before any open is tried.
  auto special = get("left", "/dev/zero");
  EXPECT_EQ(special.body(), R"({"error":"not a regular file"})");
  // Covers the three requests above at once: neither the success nor the two failures caused a
  // command.
  EXPECT_EQ(panel.take_seen(), std::vector<std::string>{});

  // The right side was never marked, so the same file now comes by way of the panel thread, with
  // the same bytes and exactly one command.
  EXPECT_EQ(get("right", path).body(), "234");
  EXPECT_EQ(panel.take_seen().size(), 1u);
  streams->mark(PanelSide::left, false);
  // The text without "here" is the fake panel's, which shows that removing the mark took effect on
  // the next request.
  EXPECT_EQ(get("left", path + ".none.bin").body(), R"({"error":"cannot open"})");
  EXPECT_EQ(panel.take_seen().size(), 1u);
}

// Each upload causes two commands: 44 to get a sink before the body is read, then 35 with the
// filled sink.
TEST(RoutesTest, UploadBodies) {
  Rig rig;
  auto& panel = *rig.panel;
  Client client(rig.server->port());
  // In the query a "+" means a space and "%2B" a plus sign, so the path arrives as "/u/a b+.txt".
  // The multipart content type is not acted on: the five bytes of "hello" are taken as they are.
  auto up = client.send(make_request(verb::post, "/api/panel/right/upload?path=/u/a+b%2B.txt",
                                     "hello", {{"Content-Type", "multipart/form-data"}}));
  EXPECT_EQ(up.body(), R"({"ok":true})");
  EXPECT_EQ(panel.take_seen(),
            (std::vector<std::string>{"44 right /u/a b+.txt", "35 right /u/a b+.txt 5"}));
  // A brotli-encoded body arrives decoded.
  std::string br(256, '\0');
  // Goes in as the room available in the buffer and comes back as the encoded size.
  std::size_t br_size = br.size();
  const std::string plain(10000, 'z');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &br_size,
                        reinterpret_cast<uint8_t*>(br.data()));
  // Cuts the buffer to the encoded bytes, so that no padding is sent after them.
  br.resize(br_size);
  auto encoded = client.send(
      make_request(verb::post, "/api/panel/left/upload?path=/b", br, {{"Content-Encoding", "br"}}));
  EXPECT_EQ(encoded.body(), R"({"ok":true})");
  // The sink counted 10000 bytes, the decoded size, and not the few that were sent.
  EXPECT_EQ(panel.take_seen(), (std::vector<std::string>{"44 left /b", "35 left /b 10000"}));
  // A request without a body is still a complete upload: a sink is opened and an empty one is
  // handed on.
  auto empty = client.send(make_request(verb::post, "/api/panel/left/upload?path=/e"));
  EXPECT_EQ(empty.body(), R"({"ok":true})");
  EXPECT_EQ(panel.take_seen(), (std::vector<std::string>{"44 left /e", "35 left /e 0"}));
  // The query is checked before the body is read.
  Client raw(rig.server->port());
  // The announced length is one more than kRawLimit and no body follows. The answer must be the
  // refusal of the query, not one about the size, and it must come without waiting for body bytes.
  raw.write_raw("POST /api/panel/left/upload HTTP/1.1\r\nContent-Length: 536870913\r\n\r\n");
  const auto no_path = raw.read();
  EXPECT_EQ(no_path.result_int(), 400u);
  EXPECT_EQ(no_path.body(), "Query deserialize error: missing field `path`");
  // Not even the command for a sink was sent, so a bad query leaves nothing behind on the panel
  // side.
  EXPECT_TRUE(panel.take_seen().empty());
}

// Builds the parts of Rig by hand because it needs the panel itself later on. The panel is
// declared first and so destroyed last, after the server and state have let go of the sender.
TEST(RoutesTest, PanelRoutes) {
  auto panel = std::make_unique<FakePanelThread>();
  CommandSender tx = std::move(panel->tx);
  // Puts a fresh, empty sender in place of the one moved out, so the panel object holds none for
  // the channel.
  panel->tx = common::Sender<ApiCmd>();
  auto state = make_api_state(tx, std::make_shared<WsRegistry>(), "js", "css");
  // make_api_state was given a copy, so this local one is dropped to leave the state as the only
  // holder. Otherwise the channel would stay open through it.
  tx.reset();
  TestServer server([state] { return build_api_routes(state, true); });
  (void)server;

  const std::string json = "application/json", text = "text/plain; charset=utf-8";
  const std::string ok = R"({"ok":true})";
  // Made with the same serialiser as the answer, so the row checks that the state passes through
  // unchanged, not how the JSON is laid out.
  const std::string panel_state = to_json_text(sample_state());
  // The rows include the limits of typed path values: tab id 4294967295 is the largest u32 and is
  // accepted, 4294967296 gives 404. Sides are case-sensitive, a known path with the wrong method
  // is a plain 404, and for "activate" a bad body is reported before a bad side.
  const Case kCases[] = {
      {"state",
       verb::get,
       "/api/panel/right/state",
       "",
       Answer::value,
       {"18 right"},
       200,
       json,
       panel_state},
      {"state failure",
       verb::get,
       "/api/panel/left/state",
       "",
       Answer::error,
       {"18 left"},
       500,
       json,
       R"({"error":"nope"})"},
      {"drives",
       verb::get,
       "/api/drives",
       "",
       Answer::value,
       {"11"},
       200,
       json,
       to_json_text(sample_drives())},
      {"enter",
       verb::post,
       "/api/panel/left/enter",
       R"({"name":"a b"})",
       Answer::value,
       {"Enter left a b"},
       200,
       json,
       ok},
      {"enter dropped",
       verb::post,
       "/api/panel/left/enter",
       R"({"name":"x"})",
       Answer::drop,
       {"Enter left x"},
       503,
       "",
       ""},
      {"breadcrumb unchecked level",
       verb::post,
       "/api/panel/right/breadcrumb",
       R"({"level":99})",
       Answer::value,
       {"GoToLevel right 99"},
       200,
       json,
       ok},
      {"breadcrumb negative",
       verb::post,
       "/api/panel/left/breadcrumb",
       R"({"level":-1})",
       Answer::value,
       {},
       400,
       text,
       "Json deserialize error: invalid value: integer `-1`, expected usize at line 1 column 11"},
      {"activate",
       verb::post,
       "/api/panel/left/activate",
       R"({"key":"home"})",
       Answer::value,
       {"ActivateSource left home"},
       200,
       json,
       ok},
      {"activate bad side text",
       verb::post,
       "/api/panel/top/activate",
       R"({"key":"home"})",
       Answer::value,
       {},
       400,
       json,
       R"({"error":"unknown side: top"})"},
      {"activate body before side text",
       verb::post,
       "/api/panel/top/activate",
       "{}",
       Answer::value,
       {},
       400,
       text,
       "Json deserialize error: missing field `key` at line 1 column 2"},
      {"activate failure",
       verb::post,
       "/api/panel/right/activate",
       R"({"key":"x"})",
       Answer::error,
       {"ActivateSource right x"},
       500,
       json,
       R"({"error":"nope"})"},
      {"typed side",
       verb::post,
       "/api/panel/Left/up",
       "",
       Answer::value,
       {},
       404,
       text,
       "unknown variant `Left`, expected `left` or `right`"},
      {"refresh",
       verb::post,
       "/api/panel/left/refresh",
       R"({"ignored":1})",
       Answer::value,
       {"24 left"},
       200,
       json,
       ok},
      {"home", verb::post, "/api/panel/right/home", "", Answer::value, {"30 right"}, 200, json, ok},
      {"up", verb::post, "/api/panel/left/up", "", Answer::value, {"5 left"}, 200, json, ok},
      {"back", verb::post, "/api/panel/left/back", "", Answer::value, {"6 left"}, 200, json, ok},
      {"forward",
       verb::post,
       "/api/panel/left/forward",
       "",
       Answer::value,
       {"7 left"},
       200,
       json,
       ok},
      {"add tab",
       verb::post,
       "/api/panel/left/tabs/add",
       "",
       Answer::value,
       {"8 left"},
       200,
       json,
       ok},
      {"close tab",
       verb::post,
       "/api/panel/left/tabs/7/close",
       "",
       Answer::value,
       {"9 left 7"},
       200,
       json,
       ok},
      {"switch tab",
       verb::post,
       "/api/panel/right/tabs/4294967295/activate",
       "",
       Answer::value,
       {"10 right 4294967295"},
       200,
       json,
       ok},
      {"tab id too big",
       verb::post,
       "/api/panel/left/tabs/4294967296/close",
       "",
       Answer::value,
       {},
       404,
       text,
       "can not parse \"4294967296\" to a u32"},
      {"tab id text",
       verb::post,
       "/api/panel/left/tabs/x/close",
       "",
       Answer::value,
       {},
       404,
       text,
       "can not parse \"x\" to a u32"},
      {"enter by GET", verb::get, "/api/panel/left/enter", "", Answer::value, {}, 404, "", ""},
      {"state by POST", verb::post, "/api/panel/left/state", "", Answer::value, {}, 404, "", ""},
      {"health", verb::get, "/api/health", "", Answer::value, {}, 200, json, R"({"status":"ok"})"},
  };
  auto client = std::make_unique<Client>(server.port());
  run_cases(*panel, server, client, kCases);
  // Runs while the panel still takes commands; the check below ends that for good, so it has to
  // come last.
  run_cases_h2(*panel, server, kCases);

  // Once the panel thread's receiving end is gone, command routes answer 503; health still
  // answers.
  panel->stop_taking();
  // The send itself fails now that nobody receives, and the route answers 503 without waiting for
  // a reply.
  EXPECT_EQ(client->send(make_request(verb::post, "/api/panel/left/up")).result_int(), 503u);
  const auto health = client->send(make_request(verb::get, "/api/health"));
  EXPECT_EQ(health.result_int(), 200u);
}

// The state gets an empty sender and there is no panel thread: the pages are built from the two
// texts in the state and send no command.
TEST(RoutesTest, PageAndAssets) {
  for (bool webui : {true, false}) {
    SCOPED_TRACE(webui);
    // The script ends in a byte that is not valid UTF-8, to show how the page and the separate
    // script file treat it.
    auto state = make_api_state({}, std::make_shared<WsRegistry>(), "let a = 1;\xff", "body{}");
    TestServer server([state, webui] { return build_api_routes(state, webui); });
    Client client(server.port());
    // The query plays no part in matching the route, so "/?theme=dark" still finds the page.
    const auto index = client.send(make_request(verb::get, "/?theme=dark"));
    const auto js = client.send(make_request(verb::get, "/webui/bundle.js"));
    const auto css = client.send(make_request(verb::get, "/webui/style.css"));
    if (!webui) {
      // Without the web UI these routes are not in the table at all, so they give the ordinary
      // 404.
      EXPECT_EQ(index.result_int(), 404u);
      EXPECT_EQ(js.result_int(), 404u);
      EXPECT_EQ(css.result_int(), 404u);
      continue;
    }
    EXPECT_EQ(index.result_int(), 200u);
    EXPECT_EQ(index[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(index[http::field::cache_control], "no-store");
    // Style and script are written straight into the page. The page is declared as UTF-8, so the
    // stray 0xff byte appears there as U+FFFD.
    EXPECT_EQ(index.body(),
              "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n"
              "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "  <title>Ombrel \u2014 Web UI</title>\n  <style>body{}</style>\n</head>\n<body>\n"
              "  <div id=\"root\"></div>\n  <script>let a = 1;\uFFFD</script>\n</body>\n</html>");
    EXPECT_EQ(js[http::field::content_type], "application/javascript; charset=utf-8");
    EXPECT_EQ(js[http::field::cache_control], "public, max-age=3600");
    // Served as its own file, the script keeps its bytes exactly, the invalid one included.
    EXPECT_EQ(js.body(), "let a = 1;\xff");
    EXPECT_EQ(css[http::field::content_type], "text/css; charset=utf-8");
    EXPECT_EQ(css.body(), "body{}");
    // Other names under /webui/ match no route; the two assets are fixed paths, not a directory.
    EXPECT_EQ(client.send(make_request(verb::get, "/webui/other.js")).result_int(), 404u);
  }
}

}  // namespace
}  // namespace panel_server
