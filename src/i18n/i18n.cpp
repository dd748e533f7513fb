/*
 * Keeps the message texts of all languages in one process-wide store and answers lookups from it.
 * register_dictionaries parses JSON objects and merges them in under an exclusive lock; tr looks a
 * key up under a shared lock, falling back from the current language to English to the key itself.
 * trf takes the text from tr and fills in its placeholders after the lock is released.
 * Dictionaries registered later are seen by the next lookup.
 */
#include "i18n/i18n.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace om_i18n {

namespace {

using Texts = std::unordered_map<std::string, std::string>;

// The mutex guards languages, which maps a language code to its key and text pairs.
struct Store {
  std::shared_mutex mutex;
  std::unordered_map<std::string, Texts> languages;
};

Store& store() {
  static Store s;  // created on first use, thread-safe
  return s;
}

// Atomic, so it can be read without the store's mutex; relaxed order is enough because no other
// data depends on it.
std::atomic<std::size_t> g_current{0};

// The members of a JSON object of strings, or the reason it is not one.
bool parse_dictionary(std::string_view text, Texts& out, std::string& error) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    error = e.what();
    return false;
  }
  if (!parsed.is_object()) {
    error = "expected an object of texts, found " + std::string(parsed.type_name());
    return false;
  }
  for (auto& [key, value] : parsed.items()) {
    if (!value.is_string()) {
      error = "the value of \"" + key + "\" is " + value.type_name() + ", not a string";
      return false;
    }
    // A later bad value can leave out partly filled, so callers must drop it when the result is
    // false.
    out[key] = value.get<std::string>();
  }
  return true;
}

// The pointer leads into the store itself, so the caller must hold the lock until it has copied
// the text.
const std::string* find(const std::unordered_map<std::string, Texts>& languages,
                        std::string_view code, const std::string& key) {
  auto lang = languages.find(std::string(code));
  if (lang == languages.end()) return nullptr;
  auto text = lang->second.find(key);
  return text == lang->second.end() ? nullptr : &text->second;
}

}  // namespace

std::size_t current_language() { return g_current.load(std::memory_order_relaxed); }

void register_dictionaries(std::span<const Dictionary> dictionaries) {
  auto& s = store();
  // Held across parsing and merging, so lookups wait for the whole batch and do not see part of
  // it.
  std::unique_lock lock(s.mutex);
  for (const auto& [code, text] : dictionaries) {
    // Parsed into a temporary first, so a dictionary that fails halfway adds nothing to the store.
    Texts parsed;
    std::string error;
    if (!parse_dictionary(text, parsed, error)) {
      // The code is a view that need not end in a NUL, hence the explicit length, which printf
      // takes as an int.
      std::fprintf(stderr, "i18n: bad dictionary for `%.*s`: %s\n", static_cast<int>(code.size()),
                   code.data(), error.c_str());
      continue;
    }
    auto& dictionary = s.languages[std::string(code)];
    // Merges key by key: texts registered earlier under other keys stay.
    for (auto& [key, value] : parsed) dictionary[key] = std::move(value);
  }
}

void register_dictionaries(std::initializer_list<Dictionary> dictionaries) {
  register_dictionaries(std::span<const Dictionary>(dictionaries.begin(), dictionaries.size()));
}

// Returns a copy because the stored text may be replaced once the lock is released.
std::string tr(std::string_view key) {
  auto& s = store();
  std::shared_lock lock(s.mutex);
  if (s.languages.empty()) return std::string(key);
  const std::string k(key);
  const std::size_t current = current_language();
  // The range check keeps an index outside kLanguages from being used; such an index means
  // English.
  std::string_view code = current < kLanguages.size() ? kLanguages[current].code : "en";
  if (const auto* text = find(s.languages, code, k)) return *text;
  if (const auto* text = find(s.languages, "en", k)) return *text;
  return k;
}

std::string trf(std::string_view key, std::span<const Arg> args) {
  // Owns the text for the whole loop, as rest is a view into it.
  const std::string text = tr(key);
  std::string_view rest = text;
  std::string out;
  for (;;) {
    auto open = rest.find("%{");
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    auto close = rest.find('}', open + 2);
    if (close == std::string_view::npos) {
      out += rest.substr(open);
      return out;
    }
    // For "Hi %{n}!" open is 3 and close is 6, so the name is the one character at 5 and the
    // search goes on from "!".
    std::string_view name = rest.substr(open + 2, close - open - 2);
    const Arg* found = nullptr;
    for (const auto& arg : args) {
      if (arg.first == name) {
        found = &arg;
        break;
      }
    }
    if (found != nullptr) {
      out += found->second;
    } else {
      out += rest.substr(open, close - open + 1);
    }
    // Moves past the placeholder in the source text, not in out, so a value that itself contains
    // "%{" is not expanded.
    rest.remove_prefix(close + 1);
  }
}

std::string trf(std::string_view key, std::initializer_list<Arg> args) {
  return trf(key, std::span<const Arg>(args.begin(), args.size()));
}

}  // namespace om_i18n
