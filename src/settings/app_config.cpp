/*
 * Keeps the settings as a JSON object in memory and moves it between there and one file on disk.
 * Opening tries the settings file, then the earlier location, and falls back to an empty store.
 * Saving writes a complete new file beside the old one and renames it into place, so a reader
 * finds either the old content or the new. AppConfig takes a snapshot under one mutex and writes
 * it under another, and a change counter keeps an older snapshot from replacing a newer one.
 */
#include "settings/app_config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/error.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace settings {

namespace fs = std::filesystem;

namespace {

// Reads up to the end of the file in pieces of at most 64 KiB. `*err` is set on failure alone, and
// before close(), which may change errno.
std::optional<std::string> read_whole_file(const fs::path& path, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// write() may take fewer bytes than offered: if it takes 4 of 10, the loop goes on with the other
// 6. On false, errno still holds the cause for the caller.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates `path` owner-only (never through a link, never an existing file), writes and fsyncs it.
bool write_new_private_file(const fs::path& path, std::string_view data, int* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  // The umask may have taken owner bits away; it can never have added any.
  (void)::fchmod(fd, 0600);
  // fsync() is skipped after a failed write, so errno still belongs to the first failure when it
  // is stored. A later close() error counts only if all went well until then.
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  if (!ok) *err = errno;
  if (::close(fd) != 0 && ok) {
    *err = errno;
    ok = false;
  }
  // Reached only after this call created the file itself, so a file that was there before is not
  // removed.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// A rename is recorded in the folder, so the folder has to be synced too for it to survive a power
// loss. This is best effort: failures are ignored.
void fsync_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A settings file that exists but does not load would be overwritten by the next save (or by
// the migration right away); keep its bytes first so the user can recover them.
void keep_broken_copy(const fs::path& file) {
  // The name has a resolution of one second. A second copy within the same second finds the name
  // taken, fails and leads to the other warning; the first copy stays intact.
  std::string copy = file.string() + ".broken-" + std::to_string(std::time(nullptr));
  int err = 0;
  auto bytes = read_whole_file(file, &err);
  if (bytes && write_new_private_file(copy, *bytes, &err)) {
    std::fprintf(stderr, "warning: settings file %s does not load; kept a copy as %s\n",
                 file.c_str(), copy.c_str());
    return;
  }
  std::fprintf(stderr, "warning: settings file %s does not load and could not be copied: %s\n",
               file.c_str(), common::os_error_text(err).c_str());
}

}  // namespace

std::optional<fs::path> user_config_folder() {
  // Read once at start-up, before other threads touch the environment.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  // The test for a leading slash also turns down an empty value, whose first character is the
  // terminator.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  const std::optional<std::string> home = common::paths::home_folder();
  if (!home) return std::nullopt;
  return fs::path(*home) / ".config";
}

std::optional<nlohmann::json::object_t> ConfigManager::load_from_disk(const fs::path& path) {
  int err = 0;
  auto text = read_whole_file(path, &err);
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into none.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return std::move(value.get_ref<nlohmann::json::object_t&>());
}

bool ConfigManager::save_to_disk() const {
  std::string text;
  try {
    text = nlohmann::json(values_).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return false;
  }
  // The temp file lies in the same folder because rename() does not work across file systems.
  // "ombrel.conf" is written by way of "ombrel.tmp".
  const fs::path tmp = common::paths::with_extension(path_.string(), "tmp");
  // A fresh file every time: a left-over temp file (or a link planted there) keeps neither its
  // mode nor its target.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
  int err = 0;
  if (!write_new_private_file(tmp, text, &err)) return false;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  fsync_folder(path_);
  return true;
}

std::shared_ptr<AppConfig> AppConfig::create(std::string_view app_name) {
  return create_in(user_config_folder().value_or(fs::path(".")), app_name);
}

std::shared_ptr<AppConfig> AppConfig::create_in(const fs::path& config_folder,
                                                std::string_view app_name) {
  std::error_code ec;
  fs::create_directories(config_folder, ec);  // a failure shows later as a failed save
  const std::string name(app_name);
  fs::path file = config_folder / (name + ".conf");

  // `file` is moved from only when loading succeeded; otherwise the steps below still need it.
  if (auto values = ConfigManager::load_from_disk(file)) {
    return std::make_shared<AppConfig>(ConfigManager(std::move(file), std::move(*values)));
  }
  // load_from_disk gives none for a missing file as well as a broken one, so existence tells them
  // apart. The copy has to come before the save below, which replaces the file.
  if (fs::exists(file, ec)) keep_broken_copy(file);

  auto earlier = ConfigManager::load_from_disk(config_folder / name / "config.json");
  ConfigManager manager(std::move(file),
                        earlier ? std::move(*earlier) : nlohmann::json::object_t{});
  if (!manager.values().empty()) (void)manager.save_to_disk();
  return std::make_shared<AppConfig>(std::move(manager));
}

fs::path AppConfig::config_path() const {
  std::lock_guard lock(mutex_);
  return manager_.path();
}

std::optional<nlohmann::json> AppConfig::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto& values = manager_.values();
  auto it = values.find(std::string(key));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void AppConfig::set_json(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  // The value and the counter change under the same lock, so a snapshot's number always matches
  // its values.
  manager_.values()[std::string(key)] = std::move(value);
  ++changes_;
}

void AppConfig::save() {
  std::unique_lock lock(mutex_);
  const ConfigManager copy = manager_;
  const std::uint64_t changes = changes_;
  // Released before waiting for save_mutex_; otherwise a save queued behind another's disk write
  // would block readers and writers of the settings.
  lock.unlock();
  std::lock_guard save_lock(save_mutex_);
  // Say save A takes its snapshot at change 3 and save B at change 4, and B writes first: saved_
  // is 4, so A returns without writing. Equal numbers do write again, and a failed save leaves
  // saved_ as it was.
  if (saved_ && *saved_ > changes) return;  // a later save already wrote newer values
  if (copy.save_to_disk()) saved_ = changes;
}

}  // namespace settings
