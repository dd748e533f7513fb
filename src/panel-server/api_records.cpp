#include "panel-server/api_records.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.hpp"

namespace panel_server {
namespace {

// 0: copied as is; 1: escaped; 2: first byte of a multi-byte sequence (checked).
constexpr std::array<std::uint8_t, 256> make_class_table() {
  // Zero-filled first, so printable ASCII, and 0x7F with it, stays in class 0 and needs no escape.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
// Built at compile time, so the scan in append_escaped_valid costs one table lookup per byte.
constexpr auto kClass = make_class_table();

// Expects a byte of class 1: a quote, a backslash or a control character below 0x20. Anything
// higher would be written wrongly by the default branch, which fixes the first two hex digits at
// 00.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

// Writes the string body; returns false (having written part of it) when it meets invalid UTF-8.
bool append_escaped_valid(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0, i = 0;
  while (i < n) {
    const std::uint8_t cls = kClass[s[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const std::size_t len = common::utf8_sequence_length(text, i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    out.append(text.data() + run, i - run);
    append_escape(out, s[i]);
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  return true;
}

void append_u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check. It writes no terminator; the length comes from `end`.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Keys are written as their literal text: ours, plain ASCII, nothing to escape.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // `first_` belongs to one object. A nested object gets its own TextWriter on the same buffer, so
  // its commas do not disturb those of the outer one.
  void begin() {
    out_.push_back('{');
    first_ = true;
  }
  void end() {
    out_.push_back('}');
    first_ = false;
  }
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_.append("\":", 2);
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out_, v);
  }
  void opt_str(std::string_view k, const std::optional<std::string>& v, bool omit) {
    if (!v) {
      // Returns before key() is called, so an omitted member leaves neither a name nor a comma
      // behind. With `omit` false the member stays, with null as its value.
      if (omit) return;
      key(k);
      out_.append("null", 4);
      return;
    }
    str(k, *v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    if (v) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void opt_bool(std::string_view k, std::optional<bool> v) {
    if (!v) {
      key(k);
      out_.append("null", 4);
      return;
    }
    boolean(k, *v);
  }
  void u64(std::string_view k, std::uint64_t v) {
    key(k);
    append_u64(out_, v);
  }
  void opt_u64(std::string_view k, std::optional<std::uint64_t> v) {
    key(k);
    if (v) {
      append_u64(out_, *v);
    } else {
      out_.append("null", 4);
    }
  }
  // A list member: `write_one(out, element)` writes each element.
  template <class T, class F>
  void list(std::string_view k, const std::vector<T>& items, F write_one) {
    key(k);
    out_.push_back('[');
    // Elements are separated by this local flag; `first_` counts the members of the enclosing
    // object and was already cleared by key().
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      write_one(out_, item);
    }
    out_.push_back(']');
    first_ = false;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write(std::string& out, const ApiLevel& r) {
  TextWriter w(out);
  w.begin();
  w.str("name", r.name);
  w.boolean("is_archive", r.is_archive);
  w.opt_str("label", r.label, true);
  w.opt_str("icon", r.icon, true);
  w.end();
}

void write(std::string& out, const ApiFileEntry& r) {
  TextWriter w(out);
  w.begin();
  w.str("name", r.name);
  w.str("path", r.path);
  w.boolean("is_dir", r.is_dir);
  w.opt_u64("size", r.size);
  w.opt_str("modified", r.modified, false);
  w.end();
}

void write(std::string& out, const ApiTab& r) {
  TextWriter w(out);
  w.begin();
  w.u64("id", r.id);
  w.str("title", r.title);
  w.opt_str("icon", r.icon, true);
  w.end();
}

void write(std::string& out, const ApiPanelState& r) {
  TextWriter w(out);
  w.begin();
  // The lambda selects one write() overload; the bare overloaded name could not be deduced as the
  // template argument F.
  w.list("levels", r.levels, [](std::string& o, const ApiLevel& l) { write(o, l); });
  w.str("path", r.path);
  w.list("entries", r.entries, [](std::string& o, const ApiFileEntry& e) { write(o, e); });
  w.boolean("showing_selector", r.showing_selector);
  w.str("view_mode", r.view_mode);
  w.opt_str("selected", r.selected, true);
  w.list("tabs", r.tabs, [](std::string& o, const ApiTab& t) { write(o, t); });
  w.u64("active_tab", r.active_tab);
  w.end();
}

void write(std::string& out, const ApiDrive& r) {
  TextWriter w(out);
  w.begin();
  w.str("name", r.name);
  w.str("key", r.key);
  w.str("path", r.path);
  w.str("icon", r.icon);
  w.str("kind", r.kind);
  w.str("subtitle", r.subtitle);
  w.boolean("is_favorite", r.is_favorite);
  w.boolean("is_online", r.is_online);
  w.end();
}

void write(std::string& out, const ApiOperation& r) {
  TextWriter w(out);
  w.begin();
  w.u64("id", r.id);
  w.str("kind", r.kind);
  w.str("current_file", r.current_file);
  w.u64("done_bytes", r.done_bytes);
  w.u64("total_bytes", r.total_bytes);
  w.u64("done_files", r.done_files);
  w.u64("total_files", r.total_files);
  w.u64("speed_bps", r.speed_bps);
  w.end();
}

void write(std::string& out, const ApiFileContent& r) {
  TextWriter w(out);
  w.begin();
  w.str("path", r.path);
  w.str("content", r.content);
  w.boolean("is_binary", r.is_binary);
  w.end();
}

void write(std::string& out, const ApiConnection& r) {
  TextWriter w(out);
  // Widens the 16-bit port to the type opt_u64 takes and keeps an empty port empty, so it is
  // written as null and not as 0.
  const auto opt_port = [](std::optional<std::uint16_t> p) {
    return p ? std::optional<std::uint64_t>(*p) : std::nullopt;
  };
  w.begin();
  w.str("name", r.name);
  w.str("protocol", r.protocol);
  w.str("host", r.host);
  w.u64("port", r.port);
  w.str("user", r.user);
  w.opt_str("pass", r.pass, false);
  w.opt_str("auth_type", r.auth_type, false);
  w.opt_str("key_path", r.key_path, false);
  w.opt_str("passphrase", r.passphrase, false);
  w.opt_str("remote_path", r.remote_path, false);
  w.opt_bool("use_tunnel", r.use_tunnel);
  w.opt_str("tunnel_host", r.tunnel_host, false);
  w.opt_u64("tunnel_port", opt_port(r.tunnel_port));
  w.opt_str("tunnel_user", r.tunnel_user, false);
  w.opt_str("tunnel_auth_type", r.tunnel_auth_type, false);
  w.opt_str("tunnel_pass", r.tunnel_pass, false);
  w.opt_str("tunnel_key_path", r.tunnel_key_path, false);
  w.opt_str("tunnel_passphrase", r.tunnel_passphrase, false);
  w.end();
}

// A generous guess of the text size, so that one allocation usually holds the whole body.
std::size_t estimate(const ApiPanelState& r) {
  // The constants leave room for keys, punctuation and numbers; the string lengths are added on
  // top. An entry with a 5-byte name, an 8-byte path and a 19-byte time counts 96 + 5 + 8 + 19 =
  // 128. Escapes are not counted, so text full of them can still make the buffer grow, which costs
  // time but not correctness.
  std::size_t n = 160 + r.path.size() + r.view_mode.size() + (r.selected ? r.selected->size() : 0);
  for (const auto& l : r.levels) {
    n += 64 + l.name.size() + (l.label ? l.label->size() : 0) + (l.icon ? l.icon->size() : 0);
  }
  for (const auto& e : r.entries) {
    n += 96 + e.name.size() + e.path.size() + (e.modified ? e.modified->size() : 0);
  }
  for (const auto& t : r.tabs) n += 48 + t.title.size() + (t.icon ? t.icon->size() : 0);
  return n;
}

template <class T>
std::string text_of(const T& r) {
  std::string out;
  // Only a starting size for small records; longer ones grow the string. Panel states and file
  // contents, which can be large, reserve by their own size instead.
  out.reserve(128);
  write(out, r);
  return out;
}

template <class T>
std::string list_text(const std::vector<T>& list) {
  std::string out;
  out.reserve(128);
  // An empty list skips the loop and gives [].
  out.push_back('[');
  bool first = true;
  for (const auto& r : list) {
    if (!first) out.push_back(',');
    first = false;
    write(out, r);
  }
  out.push_back(']');
  return out;
}

// nlohmann refuses to write invalid UTF-8; the value form carries the same lossy text as the
// text form instead.
nlohmann::json text_value(const std::string& s) {
  if (common::is_valid_utf8(s)) return s;
  return common::lossy_utf8(s);
}

// Keeps an absent text as an explicit null. Members that must vanish when absent are tested with
// `if` by their callers instead.
nlohmann::json opt_text_value(const std::optional<std::string>& s) {
  return s ? text_value(*s) : nlohmann::json(nullptr);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view side_name(PanelSide side) { return side == PanelSide::left ? "left" : "right"; }

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Taken after the opening quote, so cutting back to it drops the partly written body and keeps
  // the quote. Valid text, the usual case, is thus scanned once and never copied for repair.
  const std::size_t mark = out.size();
  if (!append_escaped_valid(out, text)) {
    out.resize(mark);
    const std::string fixed = common::lossy_utf8(text);
    // The result is ignored because the repaired text is valid UTF-8, so this second pass cannot
    // stop early.
    append_escaped_valid(out, fixed);
  }
  out.push_back('"');
}

std::string to_json_text(const ApiLevel& r) { return text_of(r); }
std::string to_json_text(const ApiFileEntry& r) { return text_of(r); }
std::string to_json_text(const ApiTab& r) { return text_of(r); }
std::string to_json_text(const ApiDrive& r) { return text_of(r); }
std::string to_json_text(const ApiOperation& r) { return text_of(r); }
std::string to_json_text(const ApiFileContent& r) {
  std::string out;
  // Keys, punctuation and the flag take at most 42 bytes, so 64 leaves a little for escapes, and a
  // large file's content normally fits without repeated growth.
  out.reserve(std::max<std::size_t>(128, 64 + r.path.size() + r.content.size()));
  write(out, r);
  return out;
}
std::string to_json_text(const ApiConnection& r) { return text_of(r); }
std::string to_json_text(const std::vector<ApiDrive>& list) { return list_text(list); }
std::string to_json_text(const std::vector<ApiOperation>& list) { return list_text(list); }
std::string to_json_text(const std::vector<ApiConnection>& list) { return list_text(list); }

// The value form written straight out: the same bytes as to_json_value(r) dumped compactly,
// keys in ascending order, without building the tree (a listing can hold 100,000 entries).
void write_sorted(std::string& out, const ApiLevel& r) {
  // The order of these calls is the sort order and has to be kept by hand: is_archive follows icon
  // because c sorts before s.
  TextWriter w(out);
  w.begin();
  w.opt_str("icon", r.icon, true);
  w.boolean("is_archive", r.is_archive);
  w.opt_str("label", r.label, true);
  w.str("name", r.name);
  w.end();
}

void write_sorted(std::string& out, const ApiTab& r) {
  TextWriter w(out);
  w.begin();
  w.opt_str("icon", r.icon, true);
  w.u64("id", r.id);
  w.str("title", r.title);
  w.end();
}

// Passes an empty folder and the record's full path as the leaf, so the path is written as it
// stands and need not end with the name.
void ApiEntryWriter::add(const ApiFileEntry& e) {
  write(e.name, {}, e.path, e.is_dir, e.size, e.modified);
}

// The name serves twice, as the name and as the last part of the path: folder /a/ and name b give
// the path /a/b, without building the joined string.
void ApiEntryWriter::add(std::string_view folder, std::string_view name, bool is_dir,
                         std::optional<std::uint64_t> size,
                         const std::optional<std::string>& modified) {
  write(name, folder, name, is_dir, size, modified);
}

void ApiEntryWriter::write(std::string_view name, std::string_view folder, std::string_view leaf,
                           bool is_dir, std::optional<std::uint64_t> size,
                           const std::optional<std::string>& modified) {
  // `first_` lives as long as the ApiEntryWriter, so entries from the record and entries added by
  // a callback form one comma-separated sequence.
  if (!first_) out_.push_back(',');
  first_ = false;
  TextWriter w(out_);
  w.begin();
  w.boolean("is_dir", is_dir);
  w.opt_str("modified", modified, false);
  w.str("name", name);
  // The two parts escaped one after the other give the text of the whole: the folder is empty
  // or ends with "/", so no UTF-8 sequence runs across them.
  w.key("path");
  // The quotes are written by hand around both parts, since str() would quote each part
  // separately.
  out_.push_back('"');
  for (std::string_view part : {folder, leaf}) {
    // A mark for each part: if the leaf is invalid, only the leaf is cut back and rewritten, and
    // the folder already written stays.
    const std::size_t mark = out_.size();
    if (!append_escaped_valid(out_, part)) {
      out_.resize(mark);
      append_escaped_valid(out_, common::lossy_utf8(part));
    }
  }
  out_.push_back('"');
  w.opt_u64("size", size);
  w.end();
}

void append_json_value_text(std::string& out, const ApiPanelState& r) {
  // The null pointer becomes an empty std::function, which the longer overload tests for before
  // calling.
  append_json_value_text(out, r, 0, nullptr);
}

void append_json_value_text(std::string& out, const ApiPanelState& r, std::size_t entries_size,
                            const std::function<void(ApiEntryWriter&)>& write_entries) {
  // Reserves on top of what `out` already holds. `entries_size` is only a hint: a low value leads
  // to reallocation, not to wrong output.
  out.reserve(out.size() + estimate(r) + entries_size);
  TextWriter w(out);
  w.begin();
  w.u64("active_tab", r.active_tab);
  w.key("entries");
  // The array is opened by hand, not through list(), because its elements come from two sources,
  // the record's vector and then the callback. The callback runs while the array is open, so it
  // should write to the buffer only through the ApiEntryWriter it is given, and must not keep that
  // object, which is local to this call.
  out.push_back('[');
  ApiEntryWriter entries(out);
  for (const ApiFileEntry& e : r.entries) entries.add(e);
  if (write_entries) write_entries(entries);
  out.push_back(']');
  w.list("levels", r.levels, [](std::string& o, const ApiLevel& l) { write_sorted(o, l); });
  w.str("path", r.path);
  w.opt_str("selected", r.selected, true);
  w.boolean("showing_selector", r.showing_selector);
  w.list("tabs", r.tabs, [](std::string& o, const ApiTab& t) { write_sorted(o, t); });
  w.str("view_mode", r.view_mode);
  w.end();
}

std::string to_json_text(const ApiPanelState& r) {
  std::string out;
  append_json_text(out, r);
  return out;
}

void append_json_text(std::string& out, const ApiPanelState& r) {
  // Reserving here serves both this function and to_json_text, which starts from an empty string.
  out.reserve(out.size() + estimate(r));
  write(out, r);
}

nlohmann::json to_json_value(const ApiLevel& r) {
  nlohmann::json v = nlohmann::json::object();
  v["name"] = text_value(r.name);
  v["is_archive"] = r.is_archive;
  // Absent texts leave no key at all, matching the `omit` argument true in the text form.
  if (r.label) v["label"] = text_value(*r.label);
  if (r.icon) v["icon"] = text_value(*r.icon);
  return v;
}

nlohmann::json to_json_value(const ApiFileEntry& r) {
  nlohmann::json v = nlohmann::json::object();
  v["name"] = text_value(r.name);
  v["path"] = text_value(r.path);
  v["is_dir"] = r.is_dir;
  // Both branches are made json explicitly, as a number and nullptr share no type for the
  // conditional. A size of 0 stays 0; only an absent one becomes null.
  v["size"] = r.size ? nlohmann::json(*r.size) : nlohmann::json(nullptr);
  v["modified"] = opt_text_value(r.modified);
  return v;
}

nlohmann::json to_json_value(const ApiTab& r) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = r.id;
  v["title"] = text_value(r.title);
  if (r.icon) v["icon"] = text_value(*r.icon);
  return v;
}

nlohmann::json to_json_value(const ApiPanelState& r) {
  nlohmann::json levels = nlohmann::json::array();
  for (const auto& l : r.levels) levels.push_back(to_json_value(l));
  nlohmann::json entries = nlohmann::json::array();
  // The json type has no reserve of its own, so the vector beneath it is reached by reference.
  // get_ref throws on a type mismatch, which cannot happen here as the value was just made an
  // array.
  entries.get_ref<nlohmann::json::array_t&>().reserve(r.entries.size());
  for (const auto& e : r.entries) entries.push_back(to_json_value(e));
  nlohmann::json tabs = nlohmann::json::array();
  for (const auto& t : r.tabs) tabs.push_back(to_json_value(t));

  nlohmann::json v = nlohmann::json::object();
  // Moved, since copying would duplicate the whole subtree with every entry in it.
  v["levels"] = std::move(levels);
  v["path"] = text_value(r.path);
  v["entries"] = std::move(entries);
  v["showing_selector"] = r.showing_selector;
  v["view_mode"] = text_value(r.view_mode);
  if (r.selected) v["selected"] = text_value(*r.selected);
  v["tabs"] = std::move(tabs);
  v["active_tab"] = r.active_tab;
  return v;
}

nlohmann::json to_json_value(const ApiDrive& r) {
  nlohmann::json v = nlohmann::json::object();
  v["name"] = text_value(r.name);
  v["key"] = text_value(r.key);
  v["path"] = text_value(r.path);
  v["icon"] = text_value(r.icon);
  v["kind"] = text_value(r.kind);
  v["subtitle"] = text_value(r.subtitle);
  v["is_favorite"] = r.is_favorite;
  v["is_online"] = r.is_online;
  return v;
}

nlohmann::json to_json_value(const ApiOperation& r) {
  nlohmann::json v = nlohmann::json::object();
  // The id and counters are stored as unsigned 64-bit numbers, so values above the signed range
  // keep their value.
  v["id"] = r.id;
  v["kind"] = text_value(r.kind);
  v["current_file"] = text_value(r.current_file);
  v["done_bytes"] = r.done_bytes;
  v["total_bytes"] = r.total_bytes;
  v["done_files"] = r.done_files;
  v["total_files"] = r.total_files;
  v["speed_bps"] = r.speed_bps;
  return v;
}

nlohmann::json to_json_value(const ApiFileContent& r) {
  nlohmann::json v = nlohmann::json::object();
  v["path"] = text_value(r.path);
  // Repaired whatever `is_binary` says, so bytes that are not UTF-8 do not survive the trip
  // unchanged.
  v["content"] = text_value(r.content);
  v["is_binary"] = r.is_binary;
  return v;
}

nlohmann::json to_json_value(const ApiConnection& r) {
  // For the optional flag and port only. Optional texts go through opt_text_value, because a
  // string placed here directly would skip the UTF-8 repair and make a later dump throw. An absent
  // flag gives null, distinct from false.
  const auto opt = [](const auto& o) { return o ? nlohmann::json(*o) : nlohmann::json(nullptr); };
  nlohmann::json v = nlohmann::json::object();
  v["name"] = text_value(r.name);
  v["protocol"] = text_value(r.protocol);
  v["host"] = text_value(r.host);
  v["port"] = r.port;
  v["user"] = text_value(r.user);
  v["pass"] = opt_text_value(r.pass);
  v["auth_type"] = opt_text_value(r.auth_type);
  v["key_path"] = opt_text_value(r.key_path);
  v["passphrase"] = opt_text_value(r.passphrase);
  v["remote_path"] = opt_text_value(r.remote_path);
  v["use_tunnel"] = opt(r.use_tunnel);
  v["tunnel_host"] = opt_text_value(r.tunnel_host);
  v["tunnel_port"] = opt(r.tunnel_port);
  v["tunnel_user"] = opt_text_value(r.tunnel_user);
  v["tunnel_auth_type"] = opt_text_value(r.tunnel_auth_type);
  v["tunnel_pass"] = opt_text_value(r.tunnel_pass);
  v["tunnel_key_path"] = opt_text_value(r.tunnel_key_path);
  v["tunnel_passphrase"] = opt_text_value(r.tunnel_passphrase);
  return v;
}

}  // namespace panel_server
