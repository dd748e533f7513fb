/*
 * Checks the argument lists of build_ssh_command word by word, and runs the output of shell_quote
 * through a real shell. The settings come from two small builders, one direct and one with a
 * tunnel, which the cases copy and change one aspect at a time. A table covers the accepted forms,
 * a second test covers refused names, and the last one compares what a shell prints with the
 * folder that went in. No ssh is started: its command is only compared as text.
 */
#include "virtualfs/sftp/ssh_command.hpp"

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace virtualfs::fs_sftp {
namespace {

using Words = std::vector<std::string>;

SshCommandSettings base() {
  SshCommandSettings s;
  s.host = "files.example";
  s.port = 2222;
  s.user = "ann";
  return s;
}

// Leaves tunnel_port and tunnel_auth_type unset, so the proxy falls back to port 22 and gets no
// "-i".
SshCommandSettings tunnelled() {
  auto s = base();
  s.use_tunnel = true;
  s.tunnel_host = "jump.example";
  s.tunnel_user = "bob";
  return s;
}

// Expected for an empty cwd as well as for "/", since an empty folder becomes "/".
const std::string kRoot = "cd '/' && exec $SHELL -l";

TEST(SshCommand, WordsOfEachForm) {
  struct Case {
    const char* name;
    SshCommandSettings s;
    std::optional<std::uint16_t> live;
    std::string cwd;
    Words want;
  };
  auto with_key = base();
  with_key.key_path = "~/.ssh/id";
  auto key_tunnel = tunnelled();
  key_tunnel.tunnel_auth_type = "key";
  // The quote and the percent sign exercise both escapes: "%h" becomes "%%h" as a path, then
  // "%%%%h" for the ProxyCommand, and the quote is written as '\'' last.
  key_tunnel.tunnel_key_path = "/k/it's%h";
  key_tunnel.tunnel_port = 2200;
  auto key_no_path = tunnelled();
  key_no_path.tunnel_auth_type = "key";
  auto pw_with_path = tunnelled();
  pw_with_path.tunnel_auth_type = "password";
  pw_with_path.tunnel_key_path = "/k/id";
  auto half = tunnelled();
  half.tunnel_user.reset();
  auto off = tunnelled();
  off.use_tunnel = false;
  auto up22 = tunnelled();
  // Port 22 gives the bare host as HostKeyAlias, while 2222 gives "[files.example]:2222".
  up22.port = 22;
  up22.key_path = "/k/id";
  auto dash = base();
  // The direct form does not check the user for a leading "-", so the "--" before the destination
  // is what stops ssh from taking this as an option.
  dash.user = "-oProxyCommand=x";
  auto files_direct = with_key;
  files_direct.known_hosts_file = "/h/.ssh/known_hosts";
  auto files_proxy = key_tunnel;
  // The space makes the option value double-quoted; the percent sign is doubled in the outer
  // option and quadrupled in the proxy.
  files_proxy.known_hosts_file = "/h/100%/k h";
  auto files_up = up22;
  files_up.known_hosts_file = "/h/.ssh/known_hosts";

  // "%h:%p" keeps single percent signs because the outer ssh must fill in the server's host and
  // port there.
  const std::string proxy22 =
      "ProxyCommand=ssh -p 22 -W %h:%p 'bob'@'jump.example'";
  const Case cases[] = {
      {"direct",
       base(),
       std::nullopt,
       "",
       {"ssh", "-p", "2222", "-t", "--", "ann@files.example", kRoot}},
      {"direct with key",
       with_key,
       std::nullopt,
       "/srv",
       {"ssh", "-p", "2222", "-i", "~/.ssh/id", "-t", "--", "ann@files.example",
        "cd '/srv' && exec $SHELL -l"}},
      {"tunnel not built: proxy command",
       tunnelled(),
       std::nullopt,
       "/",
       {"ssh", "-p", "2222", "-o", proxy22, "-t", "--", "ann@files.example", kRoot}},
      {"proxy with key, port and doubled percent",
       key_tunnel,
       std::nullopt,
       "/",
       {"ssh", "-p", "2222", "-o",
        "ProxyCommand=ssh -p 2200 -i '/k/it'\\''s%%%%h' "
        "-W %h:%p 'bob'@'jump.example'",
        "-t", "--", "ann@files.example", kRoot}},
      {"key type without path adds no -i",
       key_no_path,
       std::nullopt,
       "/",
       {"ssh", "-p", "2222", "-o", proxy22, "-t", "--", "ann@files.example", kRoot}},
      {"password type never adds -i",
       pw_with_path,
       std::nullopt,
       "/",
       {"ssh", "-p", "2222", "-o", proxy22, "-t", "--", "ann@files.example", kRoot}},
      {"tunnel user missing: no proxy",
       half,
       std::nullopt,
       "/",
       {"ssh", "-p", "2222", "-t", "--", "ann@files.example", kRoot}},
      {"use_tunnel false ignores a live port",
       off,
       40000,
       "/",
       {"ssh", "-p", "2222", "-t", "--", "ann@files.example", kRoot}},
      {"tunnel up",
       tunnelled(),
       40000,
       "/",
       {"ssh", "-p", "40000", "-o", "HostKeyAlias=[files.example]:2222", "-t", "--",
        "ann@127.0.0.1", kRoot}},
      {"tunnel up, port 22, key",
       up22,
       40001,
       "/",
       {"ssh", "-p", "40001", "-o", "HostKeyAlias=files.example", "-i", "/k/id", "-t", "--",
        "ann@127.0.0.1", kRoot}},
      {"the provider's known_hosts, direct",
       files_direct,
       std::nullopt,
       "/",
       {"ssh", "-p", "2222", "-o", "UserKnownHostsFile=/h/.ssh/known_hosts", "-i", "~/.ssh/id",
        "-t", "--", "ann@files.example", kRoot}},
      // ssh expands "%" in the paths, and once more inside a ProxyCommand.
      {"the provider's known_hosts, in the proxy too",
       files_proxy,
       std::nullopt,
       "/",
       {"ssh", "-p", "2222", "-o", "UserKnownHostsFile=\"/h/100%%/k h\"", "-o",
        "ProxyCommand=ssh -p 2200 -o 'UserKnownHostsFile=\"/h/100%%%%/k h\"' "
        "-i '/k/it'\\''s%%%%h' -W %h:%p 'bob'@'jump.example'",
        "-t", "--", "ann@files.example", kRoot}},
      {"the provider's known_hosts, tunnel up",
       files_up,
       40001,
       "/",
       {"ssh", "-p", "40001", "-o", "HostKeyAlias=files.example", "-o",
        "UserKnownHostsFile=/h/.ssh/known_hosts", "-i", "/k/id", "-t", "--", "ann@127.0.0.1",
        kRoot}},
      {"destination after --",
       dash,
       std::nullopt,
       "/",
       {"ssh", "-p", "2222", "-t", "--", "-oProxyCommand=x@files.example", kRoot}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_ssh_command(c.s, c.live, c.cwd), c.want);
  }
}

TEST(SshCommand, UnsafeTunnelHostOrUserIsRefused) {
  for (const char* bad :
       {"-oProxyCommand=touch /tmp/x", "a b", "x;rm", "$(id)", "a`b`", "a\nb", "\x01", ""}) {
    SCOPED_TRACE(bad);
    // The server's host and user reach the ProxyCommand as %h and %r.
    for (int which = 0; which < 4; ++which) {
      // Fresh settings each round, so exactly one of the four fields is bad.
      auto s = tunnelled();
      std::string* field[] = {&*s.tunnel_host, &*s.tunnel_user, &s.host, &s.user};
      *field[which] = bad;
      // No live port is passed: with one, the function returns the tunnel form before it reaches
      // the name checks.
      auto argv = build_ssh_command(s, std::nullopt, "/");
      ASSERT_FALSE(argv.empty());
      EXPECT_EQ(argv.front(), "sh");
      // The first bad value itself contains "ProxyCommand", so this also fails if the refusal
      // message echoes the rejected text.
      for (const auto& w : argv) EXPECT_EQ(w.find("ProxyCommand"), std::string::npos);
    }
  }
}

// The remote command reaches a real POSIX shell as one literal folder name.
TEST(SshCommand, FolderIsQuotedForTheShell) {
  for (const std::string folder :
       {"/plain", "/with space", "/it's", "/\"dq\"", "/$HOME", "/`id`", "/a;b", "/x' ; echo 'y"}) {
    SCOPED_TRACE(folder);
    // Quoted twice because two shells parse it: the one popen starts removes the outer quotes, and
    // the inner "sh -c" removes the folder's. "/x' ; echo 'y" would run a second command if its
    // quotes were left unescaped.
    const std::string script = "printf %s " + shell_quote(folder);
    const std::string cmd = "sh -c " + shell_quote(script);
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    std::array<char, 256> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
    ::pclose(f);
    // printf %s adds no newline, so the output must match byte for byte.
    EXPECT_EQ(out, folder);
    EXPECT_EQ(build_ssh_command(base(), std::nullopt, folder).back(),
              "cd " + shell_quote(folder) + " && exec $SHELL -l");
  }
}

}  // namespace
}  // namespace virtualfs::fs_sftp
