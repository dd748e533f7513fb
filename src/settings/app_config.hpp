#pragma once
// The settings store: one JSON object in "{name}.conf" in the user's configuration folder.
// Changes live in memory until save(). No operation reports an error: a missing or broken
// file gives an empty store, a failed save leaves the previous file as it was.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace settings {

// The platform's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config
// ($HOME, else the password database); none when neither can be determined.
std::optional<std::filesystem::path> user_config_folder();

// The file and the values behind one AppConfig. Not locked itself; AppConfig guards it.
class ConfigManager {
 public:
  ConfigManager(std::filesystem::path path, nlohmann::json::object_t values)
      : path_(std::move(path)), values_(std::move(values)) {}

  // The members of the one JSON object the file holds; none when the file cannot be read, is
  // not UTF-8, does not parse, holds anything but an object or has text after it.
  static std::optional<nlohmann::json::object_t> load_from_disk(const std::filesystem::path& path);

  // Writes the values in the two-space pretty layout to "{stem}.tmp" beside the file (created
  // owner-only, never through a link, fsynced) and renames it over the file. Returns whether
  // the file now holds the values; callers of the store never see the outcome.
  bool save_to_disk() const;

  const std::filesystem::path& path() const { return path_; }
  const nlohmann::json::object_t& values() const { return values_; }
  nlohmann::json::object_t& values() { return values_; }

 private:
  std::filesystem::path path_;
  nlohmann::json::object_t values_;
};

// The shared handle every user of the settings holds. Safe to use from any thread: every
// operation holds the store's mutex for its whole duration, except that save() writes the file
// outside it, so that readers never wait on the disk.
class AppConfig {
 public:
  // Opens "{config folder}/{app_name}.conf" (the working folder when there is no config
  // folder), creating the folder. A file that exists but does not load is first copied to
  // "{app_name}.conf.broken-{unix seconds}" (mode 0600) with a warning on stderr; then the
  // earlier "{config folder}/{app_name}/config.json" is tried and, when it holds any setting,
  // written to the settings file at once.
  static std::shared_ptr<AppConfig> create(std::string_view app_name);
  // The same with an explicit configuration folder (tests, other tools).
  static std::shared_ptr<AppConfig> create_in(const std::filesystem::path& config_folder,
                                              std::string_view app_name);

  explicit AppConfig(ConfigManager manager) : manager_(std::move(manager)) {}
  AppConfig(const AppConfig&) = delete;
  AppConfig& operator=(const AppConfig&) = delete;

  // The settings file.
  std::filesystem::path config_path() const;
  std::filesystem::path path() const { return config_path(); }

  // A copy of the value under `key`, or none.
  std::optional<nlohmann::json> get(std::string_view key) const;

  // The value under `key` read as T through nlohmann's from_json; none when missing or when it
  // does not read as T (for a list, when any element does not). The value stays stored.
  template <class T>
  std::optional<T> get_as(std::string_view key) const {
    auto value = get(key);
    if (!value) return std::nullopt;
    try {
      return value->template get<T>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Stores the value (through to_json) in memory, replacing an earlier one; a value that does
  // not convert stores nothing. The file is not written.
  template <class T>
  void set(std::string_view key, const T& value) {
    nlohmann::json converted;
    try {
      converted = value;
    } catch (const std::exception&) {
      return;
    }
    set_json(key, std::move(converted));
  }

  // Rewrites the whole settings file from memory; a failure is not reported. Waits on the
  // disk (the file is fsynced): the panel thread calls it on the blocking pool. Saves write one
  // at a time, and a save never puts back values older than those an earlier save wrote.
  void save();

 private:
  void set_json(std::string_view key, nlohmann::json value);

  mutable std::mutex mutex_;
  ConfigManager manager_;
  std::uint64_t changes_ = 0;  // guarded by mutex_: values stored so far

  std::mutex save_mutex_;
  std::optional<std::uint64_t> saved_;  // guarded by save_mutex_: `changes_` the file holds
};

}  // namespace settings
