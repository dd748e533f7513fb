#pragma once
// Message keys to user-facing texts. A process-wide store of dictionaries per language, safe
// between threads (lookups share a lock, registration takes it alone). Lookups never fail: a
// key without a text answers itself. Nothing is loaded here: callers register dictionaries first
// (virtualfs::i18n::ensure for the embedded catalogue).

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace om_i18n {

struct Language {
  std::string_view code;
  std::string_view name;  // in the language itself
};

inline constexpr std::array<Language, 15> kLanguages = {{
    {"en", "English"},
    {"ru", "Русский"},
    {"pl", "Polski"},
    {"cs", "Čeština"},
    {"sk", "Slovenčina"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"uk", "Українська"},
    {"it", "Italiano"},
    {"fr", "Français"},
    {"ro", "Română"},
    {"hu", "Magyar"},
    {"be", "Беларуская"},
    {"bg", "Български"},
    {"sr", "Српски"},
}};

// Index into kLanguages of the language texts are answered in; nothing changes it, so it
// stays 0 (English).
std::size_t current_language();

// (language code, dictionary text) where the text is one JSON object of string values.
using Dictionary = std::pair<std::string_view, std::string_view>;

// Adds each dictionary to its language's, new texts replacing old ones for the same key. A text
// that does not parse is reported on stderr ("i18n: bad dictionary for `code`: ...") and skipped.
void register_dictionaries(std::span<const Dictionary> dictionaries);
void register_dictionaries(std::initializer_list<Dictionary> dictionaries);

// The text for `key` in the current language, else in English, else the key itself.
std::string tr(std::string_view key);

// (placeholder name, value)
using Arg = std::pair<std::string_view, std::string_view>;

// tr(key) with each "%{name}" replaced by the value of the first pair of that name; unknown
// names and an unclosed "%{" stay as written, and values are not searched again.
std::string trf(std::string_view key, std::span<const Arg> args);
std::string trf(std::string_view key, std::initializer_list<Arg> args);

}  // namespace om_i18n
