#pragma once
// Test peers for the SFTP tests: real OpenSSH servers on loopback with ed25519 keys in a
// temporary folder, and a home folder of their own whose ~/.ssh/known_hosts the test writes.

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"
#include "virtualfs/testing/loopback_ports.hpp"

namespace virtualfs::testing {

inline std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool run_quiet(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// One sshd on 127.0.0.1 at a free port: SFTP, key login for root, TCP forwarding allowed.
class SshServer {
 public:
  // `extra_host_key_types` are generated and offered besides ed25519 (e.g. "ecdsa").
  explicit SshServer(const std::string& dir, std::vector<std::string> extra_host_key_types = {})
      : dir_(dir) {
    ::mkdir("/run/sshd", 0755);
    ::chmod("/run/sshd", 0755);
    ::mkdir(dir_.c_str(), 0755);
    std::string host_keys;
    for (const auto& t : extra_host_key_types) {
      keygen(t, dir_ + "/host_" + t);
      host_keys += "HostKey " + dir_ + "/host_" + t + "\n";
    }
    keygen("ed25519", dir_ + "/host_ed25519");
    host_keys += "HostKey " + dir_ + "/host_ed25519\n";
    port_ = free_port();
    std::ofstream(dir_ + "/sshd_config")
        << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
        << host_keys << "PidFile " << dir_ << "/sshd.pid\n"
        << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
        << "PubkeyAuthentication yes\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nUsePAM no\n"
        << "StrictModes no\nAllowTcpForwarding yes\nSubsystem sftp internal-sftp\n";
    std::ofstream(dir_ + "/authorized_keys");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no server outlives a crashed test
      const std::string log = dir_ + "/log";
      (void)!std::freopen(log.c_str(), "w", stderr);
      const std::string cfg = dir_ + "/sshd_config";
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !port_open(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  ~SshServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::uint16_t port() const { return port_; }
  bool up() const { return port_open(port_); }
  // Stops (or lets go on) the processes serving this server's connections, its own children:
  // a peer that stops reading for a while.
  void pause_sessions(bool stop) const {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid != pid_ && descends_from_server(pid)) ::kill(pid, stop ? SIGSTOP : SIGCONT);
    }
  }
  void authorize(const std::string& pub_key_file) {
    std::ofstream(dir_ + "/authorized_keys", std::ios::app) << read_all(pub_key_file);
  }
  // The public host key line "type base64 comment" of a host key type.
  std::string host_key(const std::string& type = "ed25519") const {
    std::string k = read_all(dir_ + "/host_" + type + ".pub");
    while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
    return k;
  }
  std::string log() const { return read_all(dir_ + "/log"); }

  static void keygen(const std::string& type, const std::string& path) {
    ASSERT_TRUE(
        run_quiet("ssh-keygen -q -t " + type + " -N '' -f " + path + " </dev/null >/dev/null"));
  }

 private:
  static pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  }
  bool descends_from_server(pid_t pid) const {
    for (int depth = 0; pid > 1 && depth < 8; ++depth) {
      pid = parent_of(pid);
      if (pid == pid_) return true;
    }
    return false;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// HOME points at a temporary folder for the test's lifetime, so ~/.ssh/known_hosts and "~/"
// key paths are the test's own.
class TempHome {
 public:
  explicit TempHome(const std::string& dir) : dir_(dir), home_("HOME", dir) {
    ::mkdir(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/.ssh").c_str(), 0700);
  }
  const std::string& path() const { return dir_; }
  void write_known_hosts(const std::string& text) {
    std::ofstream(dir_ + "/.ssh/known_hosts", std::ios::trunc) << text;
  }

 private:
  std::string dir_;
  om_platform::testing::ScopedEnv home_;
};

inline std::string known_host_line(const std::string& host, std::uint16_t port,
                                   const std::string& key) {
  return (port == 22 ? host : "[" + host + "]:" + std::to_string(port)) + " " + key + "\n";
}

// One sshd whose root account takes the key tmp_/id_ed25519, its host key known in the test's
// own home, and an empty data folder to work in.
class SftpPeerTest : public ::testing::Test {
 protected:
  SftpPeerTest() : home_(tmp_ / "home"), server_(tmp_ / "sshd"), data_(tmp_.path() + "/data") {
    SshServer::keygen("ed25519", tmp_ / "id_ed25519");
    server_.authorize(tmp_ / "id_ed25519.pub");
    home_.write_known_hosts(known_host_line("127.0.0.1", server_.port(), server_.host_key()));
    ::mkdir(data_.c_str(), 0755);
  }

  void write(const std::string& rel, const std::string& text) {
    std::ofstream(data_ + "/" + rel) << text;
  }

  om_platform::testing::TempDir tmp_;
  TempHome home_;
  SshServer server_;
  std::string data_;
};

}  // namespace virtualfs::testing
