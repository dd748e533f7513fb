#pragma once
// Test helpers: temporary folders, files, and the standard tools that make and check
// archives (bsdtar, GNU tar, zip, unzip, Debian's python3).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace client_archives::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "om-arch-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    // Unpacked folders may have lost their write bits.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct ShellRun {
  int status = -1;
  std::string out;
};

// Runs a shell command in `dir`, capturing standard output (standard error passes through).
inline ShellRun sh(const std::string& dir, const std::string& command) {
  std::string full = "cd '" + dir + "' && " + command;
  ShellRun r;
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs a script with Debian's python3 (the one on PATH may lack the standard modules' fixes).
inline ShellRun python(const std::string& dir, const std::string& script) {
  write_file(dir + "/.script.py", script);
  return sh(dir, "/usr/bin/python3 .script.py");
}

#define OM_SH(dir, cmd)                                           \
  do {                                                            \
    auto om_run_ = ::client_archives::testing::sh((dir), (cmd));         \
    ASSERT_EQ(om_run_.status, 0) << (cmd) << "\n" << om_run_.out; \
  } while (0)

#define OM_PY(dir, script)                                           \
  do {                                                               \
    auto om_run_ = ::client_archives::testing::python((dir), (script));     \
    ASSERT_EQ(om_run_.status, 0) << (script) << "\n" << om_run_.out; \
  } while (0)

}  // namespace client_archives::testing
