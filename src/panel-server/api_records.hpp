#pragma once
// The JSON records of the API: what the server answers, what it reads from request bodies and
// query strings. Field order is wire order.
//
// Response records have two written forms:
// - the text form (to_json_text): compact JSON, fields in declared order, written straight into one
//   buffer. It is the body of an answer.
// - the value form (to_json_value): a nlohmann::json object, used when a record is placed inside an
//   object the program builds itself (the `state` of the `panel_updated` event); written out, its
//   keys come in ascending byte order.
// Neither form fails: texts that are not valid UTF-8 (names from the disk) are written with each
// invalid sequence replaced by U+FFFD.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace panel_server {

enum class PanelSide { left, right };

// "left" or "right".
std::string_view side_name(PanelSide side);

// ---- Response records -------------------------------------------------------------------------

// One breadcrumb level. `label` and `icon` are left out of the JSON when absent.
struct ApiLevel {
  std::string name;
  bool is_archive = false;
  std::optional<std::string> label;
  std::optional<std::string> icon;

  friend bool operator==(const ApiLevel&, const ApiLevel&) = default;
};

// One entry of the current folder. `size` (none for folders) and `modified` (local time
// "%Y-%m-%d %H:%M:%S", none when the entry has no time) are written as null when absent.
struct ApiFileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;

  friend bool operator==(const ApiFileEntry&, const ApiFileEntry&) = default;
};

// One tab of a panel. `icon` is left out when absent.
struct ApiTab {
  std::uint32_t id = 0;
  std::string title;
  std::optional<std::string> icon;

  friend bool operator==(const ApiTab&, const ApiTab&) = default;
};

// Everything the browser shows of one panel. `selected` is left out when absent.
struct ApiPanelState {
  std::vector<ApiLevel> levels;
  std::string path;
  std::vector<ApiFileEntry> entries;
  bool showing_selector = false;
  std::string view_mode;
  std::optional<std::string> selected;
  std::vector<ApiTab> tabs;
  std::uint32_t active_tab = 0;

  friend bool operator==(const ApiPanelState&, const ApiPanelState&) = default;
};

// One source of the source selector.
struct ApiDrive {
  std::string name;
  std::string key;
  std::string path;
  std::string icon;
  std::string kind;
  std::string subtitle;
  bool is_favorite = false;
  bool is_online = false;

  friend bool operator==(const ApiDrive&, const ApiDrive&) = default;
};

// One long-running operation of the operations registry.
struct ApiOperation {
  std::uint64_t id = 0;
  std::string kind;
  std::string current_file;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t speed_bps = 0;

  friend bool operator==(const ApiOperation&, const ApiOperation&) = default;
};

// A file read for the viewer or the editor.
struct ApiFileContent {
  std::string path;
  std::string content;
  bool is_binary = false;

  friend bool operator==(const ApiFileContent&, const ApiFileContent&) = default;
};

// One saved connection. Written with all 18 keys, absent optionals as null. The four secrets are
// `pass`, `passphrase`, `tunnel_pass` and `tunnel_passphrase`; `name` is the key of the saved list.
struct ApiConnection {
  std::string name;
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> pass;
  std::optional<std::string> auth_type;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;
  std::optional<std::string> remote_path;
  std::optional<bool> use_tunnel;
  std::optional<std::string> tunnel_host;
  std::optional<std::uint16_t> tunnel_port;
  std::optional<std::string> tunnel_user;
  std::optional<std::string> tunnel_auth_type;
  std::optional<std::string> tunnel_pass;
  std::optional<std::string> tunnel_key_path;
  std::optional<std::string> tunnel_passphrase;

  friend bool operator==(const ApiConnection&, const ApiConnection&) = default;
};

// ---- Request-body records (read by json_reader.hpp) --------------------------------------------

struct EnterBody {
  std::string name;
  friend bool operator==(const EnterBody&, const EnterBody&) = default;
};
struct BreadcrumbBody {
  std::uint64_t level = 0;
  friend bool operator==(const BreadcrumbBody&, const BreadcrumbBody&) = default;
};
struct DeleteBody {
  std::vector<std::string> paths;
  friend bool operator==(const DeleteBody&, const DeleteBody&) = default;
};
struct MkdirBody {
  std::string name;
  friend bool operator==(const MkdirBody&, const MkdirBody&) = default;
};
struct RenameBody {
  std::string old_path;
  std::string new_name;
  friend bool operator==(const RenameBody&, const RenameBody&) = default;
};
struct TransferBody {
  PanelSide src_side = PanelSide::left;
  std::vector<std::string> paths;
  friend bool operator==(const TransferBody&, const TransferBody&) = default;
};
struct WriteFileBody {
  std::string path;
  std::string content;
  friend bool operator==(const WriteFileBody&, const WriteFileBody&) = default;
};
struct ToggleFavoriteBody {
  std::string path;
  friend bool operator==(const ToggleFavoriteBody&, const ToggleFavoriteBody&) = default;
};
struct FavoritesOnlyBody {
  bool value = false;
  friend bool operator==(const FavoritesOnlyBody&, const FavoritesOnlyBody&) = default;
};
struct ConnectToBody {
  PanelSide side = PanelSide::left;
  ApiConnection connection;
  friend bool operator==(const ConnectToBody&, const ConnectToBody&) = default;
};
struct ExportBody {
  std::optional<std::string> password;
  friend bool operator==(const ExportBody&, const ExportBody&) = default;
};
struct ImportBody {
  std::string data;
  std::optional<std::string> password;
  friend bool operator==(const ImportBody&, const ImportBody&) = default;
};
struct DialogBody {
  bool open = false;
  friend bool operator==(const DialogBody&, const DialogBody&) = default;
};
struct TerminalExpandBody {
  bool expanded = false;
  friend bool operator==(const TerminalExpandBody&, const TerminalExpandBody&) = default;
};
struct ViewModeBody {
  std::string mode;
  friend bool operator==(const ViewModeBody&, const ViewModeBody&) = default;
};
struct SortBody {
  std::string column;
  bool descending = false;  // false when absent
  friend bool operator==(const SortBody&, const SortBody&) = default;
};
struct OpenViewerBody {
  std::string path;
  std::optional<std::string> mode;
  friend bool operator==(const OpenViewerBody&, const OpenViewerBody&) = default;
};
struct OpenNativeBody {
  std::string path;
  friend bool operator==(const OpenNativeBody&, const OpenNativeBody&) = default;
};
struct ActivateBody {
  std::string key;
  friend bool operator==(const ActivateBody&, const ActivateBody&) = default;
};

// ---- Query records (read by query_reader.hpp) ---------------------------------------------------

struct FileQuery {
  std::string path;
  friend bool operator==(const FileQuery&, const FileQuery&) = default;
};
struct UploadQuery {
  std::string path;
  friend bool operator==(const UploadQuery&, const UploadQuery&) = default;
};

// ---- Text form ---------------------------------------------------------------------------------

std::string to_json_text(const ApiLevel& r);
std::string to_json_text(const ApiFileEntry& r);
std::string to_json_text(const ApiTab& r);
std::string to_json_text(const ApiPanelState& r);
std::string to_json_text(const ApiDrive& r);
std::string to_json_text(const ApiOperation& r);
std::string to_json_text(const ApiFileContent& r);
std::string to_json_text(const ApiConnection& r);
std::string to_json_text(const std::vector<ApiDrive>& list);
std::string to_json_text(const std::vector<ApiOperation>& list);
std::string to_json_text(const std::vector<ApiConnection>& list);

// Appends the text form to `out` (no other change to `out`).
void append_json_text(std::string& out, const ApiPanelState& r);
// Appends the value form's compact text (keys ascending) without building a JSON tree.
void append_json_value_text(std::string& out, const ApiPanelState& r);

// Writes entries of a panel state's value text one by one, for a listing too long to copy into
// ApiFileEntry records first. add() writes what the record {name, folder + name, is_dir, size,
// modified} would; `folder` is empty or ends with "/".
class ApiEntryWriter {
 public:
  void add(std::string_view folder, std::string_view name, bool is_dir,
           std::optional<std::uint64_t> size, const std::optional<std::string>& modified);

 private:
  friend void append_json_value_text(std::string&, const ApiPanelState&, std::size_t,
                                     const std::function<void(ApiEntryWriter&)>&);
  explicit ApiEntryWriter(std::string& out) : out_(out) {}
  void add(const ApiFileEntry& e);
  // The entry whose path is `folder` + `leaf`.
  void write(std::string_view name, std::string_view folder, std::string_view leaf, bool is_dir,
             std::optional<std::uint64_t> size, const std::optional<std::string>& modified);

  std::string& out_;
  bool first_ = true;
};

// append_json_value_text(out, r) with `write_entries` adding entries after those of
// `r.entries`; `entries_size` more bytes are reserved for them.
void append_json_value_text(std::string& out, const ApiPanelState& r, std::size_t entries_size,
                            const std::function<void(ApiEntryWriter&)>& write_entries);

// A JSON string literal of `text`: quote and backslash escaped, U+0000..U+001F as \b \t \n \f \r
// or \u00xx, everything else (slash and non-ASCII included) as its own UTF-8 bytes. Invalid UTF-8
// is replaced lossily.
void append_json_string(std::string& out, std::string_view text);

// ---- Value form (sorted keys) ------------------------------------------------------------------

nlohmann::json to_json_value(const ApiLevel& r);
nlohmann::json to_json_value(const ApiFileEntry& r);
nlohmann::json to_json_value(const ApiTab& r);
nlohmann::json to_json_value(const ApiPanelState& r);
nlohmann::json to_json_value(const ApiDrive& r);
nlohmann::json to_json_value(const ApiOperation& r);
nlohmann::json to_json_value(const ApiFileContent& r);
// The form held in the settings store and in a plain export: all 18 keys, none as null.
nlohmann::json to_json_value(const ApiConnection& r);

}  // namespace panel_server
