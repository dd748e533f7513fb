#include "virtualfs/sftp/ssh_command.hpp"

namespace virtualfs::fs_sftp {

namespace {

// ssh expands "%" tokens in a ProxyCommand before the shell sees it; "%%" is a literal "%".
std::string escape_percent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A tunnel host or user must be a plain word: no leading "-", no white space, no control
// characters and none of the characters a shell treats specially.
bool plain_word(std::string_view text) {
  if (text.empty() || text.front() == '-') return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    if (std::string_view("|&;<>()$`\\\"'*?[]#~!{}").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A file path for ssh, which expands "%" tokens in key and known_hosts paths.
std::string path_for_ssh(std::string_view path) { return escape_percent(path); }

// A value of a configuration line (-o): ssh splits it at white space unless it is in double
// quotes.
std::string config_value(std::string_view value) {
  if (value.find_first_of(" \t") == std::string_view::npos) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

std::string host_key_alias(const std::string& host, std::uint16_t port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string> build_ssh_command(const SshCommandSettings& s,
                                           std::optional<std::uint16_t> live_tunnel_port,
                                           std::string_view cwd) {
  const std::string folder = cwd.empty() ? std::string("/") : std::string(cwd);
  const std::string remote = "cd " + shell_quote(folder) + " && exec $SHELL -l";
  const bool tunnel = s.use_tunnel == true;

  std::vector<std::string> known_hosts;
  std::string known_hosts_option;
  if (s.known_hosts_file) {
    known_hosts_option = "UserKnownHostsFile=" + config_value(path_for_ssh(*s.known_hosts_file));
    known_hosts = {"-o", known_hosts_option};
  }
  std::optional<std::string> key;
  if (s.key_path) key = path_for_ssh(*s.key_path);

  std::vector<std::string> argv;
  if (tunnel && live_tunnel_port) {
    // The key is checked as the real host's, not accepted anew for 127.0.0.1.
    argv = {"ssh", "-p", std::to_string(*live_tunnel_port), "-o",
            "HostKeyAlias=" + host_key_alias(s.host, s.port)};
    argv.insert(argv.end(), known_hosts.begin(), known_hosts.end());
    if (key) argv.insert(argv.end(), {"-i", *key});
    argv.insert(argv.end(), {"-t", "--", s.user + "@127.0.0.1", remote});
    return argv;
  }

  argv = {"ssh", "-p", std::to_string(s.port)};
  argv.insert(argv.end(), known_hosts.begin(), known_hosts.end());
  if (key) argv.insert(argv.end(), {"-i", *key});
  if (tunnel && s.tunnel_host && s.tunnel_user) {
    if (!plain_word(*s.tunnel_host) || !plain_word(*s.tunnel_user) || !plain_word(s.host) ||
        !plain_word(s.user)) {
      return {"sh", "-c", "printf '%s\\n' \"$1\" >&2; exit 1", "sh",
              "ssh: tunnel host or user refused: it holds characters that are not allowed"};
    }
    // The tunnel host's key is checked by ssh's default rule, against the same file: a key
    // the terminal accepted unseen would later be trusted by the panel's tunnel.
    std::string proxy = "ssh -p " + std::to_string(s.tunnel_port.value_or(22));
    // The ProxyCommand itself has its "%" expanded before the inner ssh expands its paths.
    if (s.known_hosts_file) proxy += " -o " + shell_quote(escape_percent(known_hosts_option));
    if (s.tunnel_auth_type == "key" && s.tunnel_key_path) {
      proxy += " -i " + shell_quote(escape_percent(path_for_ssh(*s.tunnel_key_path)));
    }
    proxy += " -W %h:%p " + shell_quote(escape_percent(*s.tunnel_user)) + "@" +
             shell_quote(escape_percent(*s.tunnel_host));
    argv.insert(argv.end(), {"-o", "ProxyCommand=" + proxy});
  }
  argv.insert(argv.end(), {"-t", "--", s.user + "@" + s.host, remote});
  return argv;
}

}  // namespace virtualfs::fs_sftp
