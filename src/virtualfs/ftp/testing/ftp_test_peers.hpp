#pragma once
// Real FTP servers on loopback for the tests: pyftpdlib with a password account, vsftpd
// anonymous (a second LIST dialect), and a scripted peer for misbehaviour that real servers
// do not show on demand (a silent greeting, a transfer the server aborts). Each runs as a
// child process on free ports and is killed by pid when the fixture goes.

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "virtualfs/testing/loopback_ports.hpp"

namespace virtualfs::testing {

namespace fs = std::filesystem;

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test binary that crashes takes its servers with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::FILE* out = std::fopen(log.c_str(), "w");
      if (out != nullptr) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(out), 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

inline fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "ftp-peers.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  fs::permissions(tmpl, fs::perms(0755));
  return tmpl;
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// pyftpdlib serving `root()` to the account tester / secret, writable.
class PyFtpd {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "secret";

  PyFtpd() : dir_(make_temp_dir()), port_(free_port()), pasv_(free_port_range(10)) {
    fs::create_directories(root());
    const std::uint16_t pasv = pasv_;
    proc_ = ChildProcess({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                          std::to_string(port_), "-w", "-d", root().string(), "-u", kUser, "-P",
                          kPassword, "-r", std::to_string(pasv) + "-" + std::to_string(pasv + 9)},
                         dir_ / "log");
    wait_port(port_);
  }
  ~PyFtpd() {
    proc_ = ChildProcess();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path root() const { return dir_ / "root"; }
  std::uint16_t port() const { return port_; }

  // Resets the server's end of every data connection open now, as a peer that breaks a
  // transfer off would (ss -K on the server's passive ports only).
  bool kill_data_connections() const {
    const std::string range = "( sport >= :" + std::to_string(pasv_) +
                              " and sport <= :" + std::to_string(pasv_ + 9) + " )";
    const std::string cmd =
        "ss -K -t state established src 127.0.0.1 '" + range + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // The same for every connection of the server, control connections included.
  bool kill_all_connections() const {
    const std::string range = "( sport = :" + std::to_string(port_) + " or ( sport >= :" +
                              std::to_string(pasv_) + " and sport <= :" +
                              std::to_string(pasv_ + 9) + " ) )";
    const std::string cmd =
        "ss -K -t state established src 127.0.0.1 '" + range + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  fs::path dir_;
  std::uint16_t port_;
  std::uint16_t pasv_;
  ChildProcess proc_;
};

// vsftpd, anonymous, with the writable folder /w; `extra` adds configuration lines.
class VsFtpd {
 public:
  explicit VsFtpd(const std::string& extra = "") : dir_(make_temp_dir()), port_(free_port()) {
    fs::create_directories(dir_ / "root" / "w");
    fs::create_directories(dir_ / "empty");
    std::system(("chown ftp:ftp '" + (dir_ / "root" / "w").string() + "'").c_str());
    const std::uint16_t pasv = free_port_range(10);
    write_text(dir_ / "vsftpd.conf",
               "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                   "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" +
                   (dir_ / "root").string() +
                   "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                   "anon_other_write_enable=YES\nlocal_enable=NO\npasv_address=127.0.0.1\n"
                   "pasv_min_port=" +
                   std::to_string(pasv) + "\npasv_max_port=" + std::to_string(pasv + 9) +
                   "\nsecure_chroot_dir=" + (dir_ / "empty").string() +
                   "\nseccomp_sandbox=NO\nanon_umask=022\n" + extra);
    proc_ = ChildProcess({"/usr/sbin/vsftpd", (dir_ / "vsftpd.conf").string()}, dir_ / "log");
    wait_port(port_);
  }
  ~VsFtpd() {
    proc_ = ChildProcess();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path root() const { return dir_ / "root"; }
  std::uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  std::uint16_t port_;
  ChildProcess proc_;
};

// A scripted peer: "silent" accepts and never greets; "abort" logs anyone in, sends the
// bytes "hello" for any RETR and then answers 426 instead of 226.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& mode) : dir_(make_temp_dir()), port_(free_port()) {
    write_text(dir_ / "peer.py", kScript);
    proc_ =
        ChildProcess({"/usr/bin/python3", (dir_ / "peer.py").string(), mode, std::to_string(port_)},
                     dir_ / "log");
    wait_port(port_);
  }
  ~ScriptedPeer() {
    proc_ = ChildProcess();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }

 private:
  static constexpr const char* kScript = R"PY(
import socket, sys, threading
mode, port = sys.argv[1], int(sys.argv[2])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port)); srv.listen(16)
held = []
def serve(c):
    f = c.makefile("rb")
    def say(t): c.sendall((t + "\r\n").encode())
    say("220 scripted")
    data = None
    for raw in f:
        cmd = raw.decode().strip().split(" ", 1)
        verb = cmd[0].upper()
        if verb == "USER": say("331 pass please")
        elif verb == "PASS": say("230 in")
        elif verb == "TYPE": say("200 ok")
        elif verb == "PWD": say('257 "/"')
        elif verb == "SIZE": say("213 5")
        elif verb == "PASV":
            data = socket.socket(); data.bind(("127.0.0.1", 0)); data.listen(1)
            p = data.getsockname()[1]
            say("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (p // 256, p % 256))
        elif verb == "RETR":
            d, _ = data.accept(); say("150 here")
            d.sendall(b"hello"); d.close()
            say("426 Connection closed; transfer aborted.")
        elif verb == "QUIT": say("221 bye"); break
        else: say("502 no")
    c.close()
while True:
    c, _ = srv.accept()
    if mode == "silent": held.append(c); continue
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";
  fs::path dir_;
  std::uint16_t port_;
  ChildProcess proc_;
};

}  // namespace virtualfs::testing
