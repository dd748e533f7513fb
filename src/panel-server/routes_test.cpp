// The route table over a real loopback server, with the test standing in for the panel thread:
// it takes each command from the channel, records it and answers it (or drops it).

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "panel-server/routes.hpp"
#include "panel-server/testing/test_server.hpp"

namespace panel_server {
namespace {

namespace net = boost::asio;
using testing::Client;
using testing::make_request;
using testing::TestServer;
namespace http = boost::beast::http;
using http::verb;

enum class Answer { value, error, drop };

std::string side_text(PanelSide s) { return std::string(side_name(s)); }

std::string describe(ApiCmd& c) {
  return std::visit(
      [&](auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ApiCmd::Enter>) return "Enter " + side_text(v.side) + " " + v.name;
        if constexpr (std::is_same_v<V, ApiCmd::GoToLevel>) {
          return "GoToLevel " + side_text(v.side) + " " + std::to_string(v.level);
        }
        if constexpr (std::is_same_v<V, ApiCmd::ActivateSource>) {
          return "ActivateSource " + side_text(v.side) + " " + v.key;
        }
        if constexpr (std::is_same_v<V, ApiCmd::CloseTab> || std::is_same_v<V, ApiCmd::SwitchTab>) {
          return std::to_string(c.index()) + " " + side_text(v.side) + " " + std::to_string(v.id);
        }
        if constexpr (requires { v.side; }) return std::to_string(c.index()) + " " + side_text(v.side);
        return std::to_string(c.index());
      },
      c.value);
}

ApiPanelState sample_state() {
  ApiPanelState s;
  s.levels.push_back(ApiLevel{"/", false, std::nullopt, std::nullopt});
  s.path = "/tmp";
  s.entries.push_back(ApiFileEntry{"a.txt", "/tmp/a.txt", false, 3, "2024-01-02 03:04:05"});
  s.view_mode = "list";
  return s;
}

std::vector<ApiDrive> sample_drives() {
  return {ApiDrive{"/", "root", "/", "drive", "local", "", false, true}};
}

template <class T>
void send_value(Reply<T>& reply) {
  if constexpr (std::is_void_v<T>) {
    reply.send(CmdResult<void>());
  } else if constexpr (std::is_same_v<T, ApiPanelState>) {
    reply.send(sample_state());
  } else if constexpr (std::is_same_v<T, std::vector<ApiDrive>>) {
    reply.send(sample_drives());
  }
}

// The panel thread of these tests: one io_context on its own thread.
class FakePanelThread {
 public:
  FakePanelThread() {
    tx = std::move(channel_.sender);
    net::co_spawn(ioc_, loop(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakePanelThread() {
    tx.reset();
    thread_.join();
  }

  void set_answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = a;
  }
  std::vector<std::string> take_seen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

  common::Sender<ApiCmd> tx;

 private:
  net::awaitable<void> loop() {
    for (;;) {
      std::optional<ApiCmd> cmd = co_await rx_.recv();
      if (!cmd) co_return;
      Answer a;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(describe(*cmd));
        a = answer_;
      }
      std::visit(
          [&](auto& v) {
            if constexpr (requires { v.reply; }) {
              if (a == Answer::error) v.reply.send(tl::unexpected<std::string>("nope"));
              if (a == Answer::value) send_value(v.reply);
            }
          },
          cmd->value);
    }
  }

  common::Channel<ApiCmd> channel_ = common::make_channel<ApiCmd>(64);

 public:
  // The test keeps the only sender until the server takes it.
  common::Receiver<ApiCmd> rx_ = std::move(channel_.receiver);

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  Answer answer_ = Answer::value;
  net::io_context ioc_;
  std::thread thread_;
};

struct Case {
  const char* name;
  verb method;
  std::string target;
  std::string body;  // sent as application/json when not empty
  Answer answer;
  std::vector<std::string> want_commands;
  unsigned want_status;
  std::string want_type;
  std::string want_body;
};

TEST(RoutesTest, PanelRoutes) {
  auto panel = std::make_unique<FakePanelThread>();
  CommandSender tx = std::move(panel->tx);
  panel->tx = common::Sender<ApiCmd>();
  auto state = make_api_state(tx, std::make_shared<WsRegistry>(), "js", "css");
  tx.reset();
  TestServer server([state] { return build_api_routes(state, true); });
  (void)server;

  const std::string json = "application/json", text = "text/plain; charset=utf-8";
  const std::string ok = R"({"ok":true})";
  const std::string panel_state = to_json_text(sample_state());
  const Case kCases[] = {
      {"state", verb::get, "/api/panel/right/state", "", Answer::value, {"18 right"}, 200, json,
       panel_state},
      {"state failure", verb::get, "/api/panel/left/state", "", Answer::error, {"18 left"}, 500,
       json, R"({"error":"nope"})"},
      {"drives", verb::get, "/api/drives", "", Answer::value, {"11"}, 200, json,
       to_json_text(sample_drives())},
      {"enter", verb::post, "/api/panel/left/enter", R"({"name":"a b"})", Answer::value,
       {"Enter left a b"}, 200, json, ok},
      {"enter dropped", verb::post, "/api/panel/left/enter", R"({"name":"x"})", Answer::drop,
       {"Enter left x"}, 503, "", ""},
      {"breadcrumb unchecked level", verb::post, "/api/panel/right/breadcrumb",
       R"({"level":99})", Answer::value, {"GoToLevel right 99"}, 200, json, ok},
      {"breadcrumb negative", verb::post, "/api/panel/left/breadcrumb", R"({"level":-1})",
       Answer::value, {}, 400, text,
       "Json deserialize error: invalid value: integer `-1`, expected usize at line 1 column 11"},
      {"activate", verb::post, "/api/panel/left/activate", R"({"key":"home"})", Answer::value,
       {"ActivateSource left home"}, 200, json, ok},
      {"activate bad side text", verb::post, "/api/panel/top/activate", R"({"key":"home"})",
       Answer::value, {}, 400, json, R"({"error":"unknown side: top"})"},
      {"activate body before side text", verb::post, "/api/panel/top/activate", "{}",
       Answer::value, {}, 400, text,
       "Json deserialize error: missing field `key` at line 1 column 2"},
      {"activate failure", verb::post, "/api/panel/right/activate", R"({"key":"x"})",
       Answer::error, {"ActivateSource right x"}, 500, json, R"({"error":"nope"})"},
      {"typed side", verb::post, "/api/panel/Left/up", "", Answer::value, {}, 404, text,
       "unknown variant `Left`, expected `left` or `right`"},
      {"refresh", verb::post, "/api/panel/left/refresh", R"({"ignored":1})", Answer::value,
       {"24 left"}, 200, json, ok},
      {"home", verb::post, "/api/panel/right/home", "", Answer::value, {"30 right"}, 200, json, ok},
      {"up", verb::post, "/api/panel/left/up", "", Answer::value, {"5 left"}, 200, json, ok},
      {"back", verb::post, "/api/panel/left/back", "", Answer::value, {"6 left"}, 200, json, ok},
      {"forward", verb::post, "/api/panel/left/forward", "", Answer::value, {"7 left"}, 200, json,
       ok},
      {"add tab", verb::post, "/api/panel/left/tabs/add", "", Answer::value, {"8 left"}, 200,
       json, ok},
      {"close tab", verb::post, "/api/panel/left/tabs/7/close", "", Answer::value, {"9 left 7"},
       200, json, ok},
      {"switch tab", verb::post, "/api/panel/right/tabs/4294967295/activate", "", Answer::value,
       {"10 right 4294967295"}, 200, json, ok},
      {"tab id too big", verb::post, "/api/panel/left/tabs/4294967296/close", "", Answer::value,
       {}, 404, text, "can not parse \"4294967296\" to a u32"},
      {"tab id text", verb::post, "/api/panel/left/tabs/x/close", "", Answer::value, {}, 404, text,
       "can not parse \"x\" to a u32"},
      {"enter by GET", verb::get, "/api/panel/left/enter", "", Answer::value, {}, 404, "", ""},
      {"state by POST", verb::post, "/api/panel/left/state", "", Answer::value, {}, 404, "", ""},
      {"health", verb::get, "/api/health", "", Answer::value, {}, 200, json, R"({"status":"ok"})"},
  };
  auto client = std::make_unique<Client>(server.port());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    panel->set_answer(c.answer);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    const auto res = client->send(make_request(c.method, c.target, c.body, headers));
    EXPECT_EQ(res.result_int(), c.want_status);
    const auto ct = res.find(http::field::content_type);
    EXPECT_EQ(ct == res.end() ? std::string() : std::string(ct->value()), c.want_type);
    EXPECT_EQ(res.body(), c.want_body);
    EXPECT_EQ(panel->take_seen(), c.want_commands);
    if (!res.keep_alive()) client = std::make_unique<Client>(server.port());
  }

  // Once the panel thread's receiving end is gone, command routes answer 503; health still
  // answers.
  panel->rx_.reset();
  EXPECT_EQ(client->send(make_request(verb::post, "/api/panel/left/up")).result_int(), 503u);
  const auto health = client->send(make_request(verb::get, "/api/health"));
  EXPECT_EQ(health.result_int(), 200u);
}

TEST(RoutesTest, PageAndAssets) {
  for (bool webui : {true, false}) {
    SCOPED_TRACE(webui);
    auto state = make_api_state({}, std::make_shared<WsRegistry>(), "let a = 1;\xff",
                                "body{}");
    TestServer server([state, webui] { return build_api_routes(state, webui); });
    Client client(server.port());
    const auto index = client.send(make_request(verb::get, "/?theme=dark"));
    const auto js = client.send(make_request(verb::get, "/webui/bundle.js"));
    const auto css = client.send(make_request(verb::get, "/webui/style.css"));
    if (!webui) {
      EXPECT_EQ(index.result_int(), 404u);
      EXPECT_EQ(js.result_int(), 404u);
      EXPECT_EQ(css.result_int(), 404u);
      continue;
    }
    EXPECT_EQ(index.result_int(), 200u);
    EXPECT_EQ(index[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(index[http::field::cache_control], "no-store");
    EXPECT_EQ(index.body(),
              "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n"
              "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "  <title>Ombrel \u2014 Web UI</title>\n  <style>body{}</style>\n</head>\n<body>\n"
              "  <div id=\"root\"></div>\n  <script>let a = 1;\uFFFD</script>\n</body>\n</html>");
    EXPECT_EQ(js[http::field::content_type], "application/javascript; charset=utf-8");
    EXPECT_EQ(js[http::field::cache_control], "public, max-age=3600");
    EXPECT_EQ(js.body(), "let a = 1;\xff");
    EXPECT_EQ(css[http::field::content_type], "text/css; charset=utf-8");
    EXPECT_EQ(css.body(), "body{}");
    EXPECT_EQ(client.send(make_request(verb::get, "/webui/other.js")).result_int(), 404u);
  }
}

}  // namespace
}  // namespace panel_server
