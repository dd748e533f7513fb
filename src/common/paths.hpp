#pragma once
// "/"-separated text paths. These differ from std::filesystem on trailing separators.

#include <optional>
#include <string>
#include <string_view>

namespace common::paths {

// b absolute -> b; otherwise a + "/" + b with one separator ("/tmp" + "" -> "/tmp/");
// an empty a gives b.
std::string join(std::string_view a, std::string_view b);
// "/" and "" -> none; "a" -> ""; "/a" -> "/"; "/data/x/" -> "/data".
std::optional<std::string> parent(std::string_view path);
// "/data/x/" -> "x"; "/data/.." and "/" -> none.
std::optional<std::string> file_name(std::string_view path);
// The text after the last "." of the file name when that "." is not its first character.
std::optional<std::string> extension(std::string_view path);
// "ombrel.conf" with "tmp" -> "ombrel.tmp".
std::string with_extension(std::string_view path, std::string_view ext);

// The user's home folder, by one rule for every part of the program: $HOME when it is set to
// an absolute path, else the password database's entry for the process's user; none when
// neither gives one. Reads the environment: call it where nothing changes it meanwhile.
std::optional<std::string> home_folder();

}  // namespace common::paths
