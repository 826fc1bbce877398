#include "platform/registry.hpp"
#include "platform/pause.hpp"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>  // renameat2

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/hex.hpp"
#include "platform/machine_root.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;
namespace {

constexpr int hive_format = 1;
// A hive bigger than this is not a hive this program wrote.
constexpr size_t max_hive_bytes = 64u << 20;
// Windows limits: key name components and value names, and the depth of a key path.
constexpr size_t max_key_name_chars = 255;
constexpr size_t max_value_name_chars = 16383;
constexpr size_t max_key_depth = 512;

// ---- small file helpers -------------------------------------------------------------------

OsStatus ensure_dir(const fs::path& dir, mode_t mode) {
  const std::error_code made = create_folder_with_mode(dir, mode);
  if (!made) return {};
  if (made != std::errc::file_exists) return std::unexpected(os_error_from_errno(made.value()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_from_code(win_error::directory));
  return {};
}

// The file names a hive may be owned by: its account, root, or this process (which wrote it).
bool acceptable_owner(uid_t file_owner, uid_t account) {
  return file_owner == account || file_owner == 0 || file_owner == ::geteuid();
}

// ---- UTF-8 / UTF-16 -----------------------------------------------------------------------

// Decodes one code point; none for malformed UTF-8.
std::optional<char32_t> next_utf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
  if (extra == 0 || lead > 0xF4 || i + extra >= text.size()) return std::nullopt;
  char32_t cp = lead & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return cp;
}

void append_utf16le(std::vector<uint8_t>& out, char32_t cp) {
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  if (cp >= 0x10000) {
    cp -= 0x10000;
    unit(0xD800 + (cp >> 10));
    unit(0xDC00 + (cp & 0x3FF));
  } else {
    unit(cp);
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE units of a UTF-8 text without terminator; none when the text is not UTF-8.
std::optional<std::vector<uint8_t>> utf16le_strict(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    auto cp = next_utf8(text, i);
    if (!cp) return std::nullopt;
    append_utf16le(out, *cp);
  }
  return out;
}

std::vector<uint8_t> utf16le_lossy(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    auto cp = next_utf8(text, i);
    if (!cp) {
      ++i;
      cp = 0xFFFD;
    }
    append_utf16le(out, *cp);
  }
  return out;
}

std::vector<uint16_t> units_of(std::span<const uint8_t> bytes) {
  std::vector<uint16_t> units(bytes.size() / 2);
  for (size_t k = 0; k < units.size(); ++k) {
    units[k] = static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  }
  return units;
}

std::optional<std::string> utf8_strict(std::span<const uint16_t> units) {
  std::string out;
  for (size_t k = 0; k < units.size(); ++k) {
    char32_t u = units[k];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (units[++k] - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

size_t utf8_chars(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// ---- names --------------------------------------------------------------------------------

std::string fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compared in place: a lookup walks many names, and a folded copy of each would cost an allocation.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

OsResult<std::vector<std::string>> split_path(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || utf8_chars(part) > max_key_name_chars || !utf16le_strict(part)) {
      return std::unexpected(os_error_from_code(win_error::invalid_parameter));
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() > max_key_depth) return std::unexpected(os_error_from_code(win_error::invalid_parameter));
  return parts;
}

OsStatus check_value_name(std::string_view name) {
  if (utf8_chars(name) > max_value_name_chars || !utf16le_strict(name)) {
    return std::unexpected(os_error_from_code(win_error::invalid_parameter));
  }
  return {};
}

// ---- the hive tree ------------------------------------------------------------------------

// A key and what it holds. Subkeys are shared between the trees of successive states of a hive: a
// change copies only the keys on its path (copy on write), so applying one change costs what that
// path holds, not what the hive holds, and a reader holding an older tree keeps it intact.
struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  std::string name;
  std::vector<NamedRegistryValue> values;
  std::vector<NodePtr> subkeys;

  const Node* child(std::string_view wanted) const {
    for (const auto& sub : subkeys) {
      if (same_name(sub->name, wanted)) return sub.get();
    }
    return nullptr;
  }
  const NamedRegistryValue* value(std::string_view wanted) const {
    for (const auto& v : values) {
      if (same_name(v.name, wanted)) return &v;
    }
    return nullptr;
  }
};

const Node* find_node(const Node& root, const std::vector<std::string>& path) {
  const Node* node = &root;
  for (const auto& part : path) {
    node = node->child(part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// One change of a hive, as a writer decided it against the hive it read and as the journal keeps
// it. Replaying a change gives the same tree whoever replays it.
struct Change {
  enum class Kind { create_key, set_value, delete_value, delete_tree };
  Kind kind = Kind::create_key;
  std::vector<std::string> key;  // components in their stored case; empty for the root
  std::string name;              // the value's, for set_value and delete_value
  RegistryValue value;           // for set_value
};

// The keys a run of changes copied (or made) for itself: no tree but the one those changes build
// holds them yet, so the later changes of the run edit them in place. Without it, each line of a
// journal replayed copied every key on its path again, with all the subkeys of each: a journal of
// many writes below a key of thousands of subkeys cost their product. Each key is held here as
// well, so that none freed meanwhile leaves its address to a key of another tree.
class OwnedKeys {
 public:
  bool holds(const NodePtr& key) const { return addresses_.contains(key.get()); }
  void add(const std::shared_ptr<Node>& key) {
    addresses_.insert(key.get());
    kept_.push_back(key);
  }

 private:
  std::unordered_set<const Node*> addresses_;
  std::vector<NodePtr> kept_;
};

// The key at `slot` for this change to edit: a copy, unless the run of changes made it itself.
Node& own(NodePtr& slot, OwnedKeys* owned) {
  // Made by this run as a Node that is not const (below), so it may be edited.
  if (owned != nullptr && owned->holds(slot)) return const_cast<Node&>(*slot);
  auto copy = std::make_shared<Node>(*slot);
  Node& edited = *copy;
  if (owned != nullptr) owned->add(copy);
  slot = std::move(copy);
  return edited;
}

// The editable key at `path` below `root`, its missing keys created when `create`; none when a key
// on the path is missing and may not be created.
Node* owned_path(NodePtr& root, const std::vector<std::string>& path, bool create, OwnedKeys* owned) {
  Node* node = &own(root, owned);
  for (const auto& part : path) {
    auto it = std::find_if(node->subkeys.begin(), node->subkeys.end(),
                           [&](const NodePtr& sub) { return same_name(sub->name, part); });
    if (it == node->subkeys.end()) {
      if (!create) return nullptr;
      auto made = std::make_shared<Node>(Node{part, {}, {}});
      if (owned != nullptr) owned->add(made);
      node->subkeys.push_back(std::move(made));
      it = std::prev(node->subkeys.end());
    }
    node = &own(*it, owned);
  }
  return node;
}

// Applies one change to `root`. `owned` (shared by a run of changes applied one after another to
// the same tree, before any other holder sees it) lets the run edit what it copied in place.
void apply_change(NodePtr& root, const Change& change, OwnedKeys* owned = nullptr) {
  using Kind = Change::Kind;
  if (change.kind == Kind::delete_tree) {
    if (change.key.empty()) {
      Node& top = own(root, owned);
      top.values.clear();
      top.subkeys.clear();
      return;
    }
    std::vector<std::string> parent_path(change.key.begin(), change.key.end() - 1);
    if (find_node(*root, change.key) == nullptr) return;
    Node* parent = owned_path(root, parent_path, false, owned);
    std::erase_if(parent->subkeys, [&](const NodePtr& sub) { return same_name(sub->name, change.key.back()); });
    return;
  }
  if (change.kind == Kind::delete_value && find_node(*root, change.key) == nullptr) return;
  Node* node = owned_path(root, change.key, true, owned);
  if (change.kind == Kind::set_value) {
    auto it = std::find_if(node->values.begin(), node->values.end(),
                           [&](const NamedRegistryValue& v) { return same_name(v.name, change.name); });
    if (it != node->values.end()) {
      it->value = change.value;  // the stored name keeps its first case, as on Windows
    } else {
      node->values.push_back({change.name, change.value});
    }
  } else if (change.kind == Kind::delete_value) {
    std::erase_if(node->values, [&](const NamedRegistryValue& v) { return same_name(v.name, change.name); });
  }
}

nlohmann::json node_to_json(const Node& node) {
  nlohmann::json values = nlohmann::json::array();
  for (const auto& v : node.values) {
    values.push_back({{"name", v.name}, {"type", v.value.type}, {"data", to_hex(v.value.data)}});
  }
  nlohmann::json subkeys = nlohmann::json::array();
  for (const auto& sub : node.subkeys) subkeys.push_back(node_to_json(*sub));
  return {{"name", node.name}, {"values", std::move(values)}, {"subkeys", std::move(subkeys)}};
}

// Throws nlohmann exceptions on a malformed tree; the caller turns them into a value.
std::optional<Node> node_from_json(const nlohmann::json& json, size_t depth) {
  if (depth > max_key_depth || !json.is_object()) return std::nullopt;
  Node node;
  node.name = json.at("name").get<std::string>();
  for (const auto& v : json.at("values")) {
    auto data = from_hex(v.at("data").get<std::string>());
    if (!data) return std::nullopt;
    node.values.push_back({v.at("name").get<std::string>(), {v.at("type").get<uint32_t>(), std::move(*data)}});
  }
  for (const auto& sub : json.at("subkeys")) {
    auto child = node_from_json(sub, depth + 1);
    if (!child) return std::nullopt;
    node.subkeys.push_back(std::make_shared<const Node>(std::move(*child)));
  }
  return node;
}

const char* change_op(Change::Kind kind) {
  switch (kind) {
    case Change::Kind::create_key: return "create";
    case Change::Kind::set_value: return "set";
    case Change::Kind::delete_value: return "delete_value";
    case Change::Kind::delete_tree: return "delete_tree";
  }
  return "";
}

// One journal line: the changes of one write, applied whole or not at all. Each line ends with an id
// of its own, so a reader that saw a line the writer then had to take back in place (cut off, and
// another written where it was) tells the new line from the one it saw by the line's last bytes.
std::string journal_line(const std::vector<Change>& changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& change : changes) {
    nlohmann::json item = {{"op", change_op(change.kind)}, {"key", change.key}};
    if (change.kind == Change::Kind::set_value || change.kind == Change::Kind::delete_value) item["name"] = change.name;
    if (change.kind == Change::Kind::set_value) {
      item["type"] = change.value.type;
      item["data"] = to_hex(change.value.data);
    }
    list.push_back(std::move(item));
  }
  std::array<uint8_t, 8> id{};
  (void)RAND_bytes(id.data(), static_cast<int>(id.size()));
  // Keys are written sorted: "line" comes last, just before the line's end.
  return nlohmann::json{{"changes", std::move(list)}, {"line", to_hex(id)}}.dump() + "\n";
}

// The changes of one journal line; none when the line is not one this program wrote.
std::optional<std::vector<Change>> changes_of_line(std::string_view line) {
  try {
    auto json = nlohmann::json::parse(line);
    std::vector<Change> changes;
    for (const auto& item : json.at("changes")) {
      Change change;
      const std::string op = item.at("op").get<std::string>();
      if (op == "create") change.kind = Change::Kind::create_key;
      else if (op == "set") change.kind = Change::Kind::set_value;
      else if (op == "delete_value") change.kind = Change::Kind::delete_value;
      else if (op == "delete_tree") change.kind = Change::Kind::delete_tree;
      else return std::nullopt;
      change.key = item.at("key").get<std::vector<std::string>>();
      if (change.key.size() > max_key_depth) return std::nullopt;
      for (const auto& part : change.key) {
        if (part.empty()) return std::nullopt;
      }
      if (change.kind == Change::Kind::set_value || change.kind == Change::Kind::delete_value) {
        change.name = item.at("name").get<std::string>();
      }
      if (change.kind == Change::Kind::set_value) {
        auto data = from_hex(item.at("data").get<std::string>());
        if (!data) return std::nullopt;
        change.value = {item.at("type").get<uint32_t>(), std::move(*data)};
      }
      changes.push_back(std::move(change));
    }
    return changes;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// ---- hive files ---------------------------------------------------------------------------

struct HiveFile {
  fs::path path;
  fs::path lock;
  fs::path journal;
  bool per_account = false;
  uid_t account = 0;
  bool missing = false;  // the account has no hive folder yet: an empty hive
};

fs::path registry_dir() { return stand_in_state_dir() / "registry"; }

// Each account's hive lives in a folder of its own under "users" (a folder every account may
// create names in), so no other account can plant or block it.
AccountFolderPlace user_hive_folder() {
  return {registry_dir() / "users", current_account_sid(), current_account_uid()};
}

OsResult<HiveFile> hive_file(RegistryHive hive, bool create = false) {
  if (hive == RegistryHive::local_machine) {
    return HiveFile{registry_dir() / "HKLM.json", registry_dir() / "HKLM.lock", registry_dir() / "HKLM.journal", false, 0,
                    false};
  }
  AccountFolderPlace place = user_hive_folder();
  if (create) {
    if (auto ec = ensure_stand_in_state_dir()) return std::unexpected(os_error_from_errno(ec.value()));
    if (auto made = ensure_dir(registry_dir(), 0755); !made) return std::unexpected(made.error());
  }
  auto folder = find_account_folder(place, create);
  if (!folder) return std::unexpected(folder.error());
  fs::path dir = folder->value_or(place.shared / place.name);
  return HiveFile{dir / "hive.json", dir / "hive.lock", dir / "hive.journal", true, place.account, !*folder};
}

OsStatus ensure_hive_dirs(const HiveFile& file) {
  if (auto ec = ensure_stand_in_state_dir()) return std::unexpected(os_error_from_errno(ec.value()));
  if (auto made = ensure_dir(registry_dir(), 0755); !made) return made;
  if (file.per_account && file.missing) return std::unexpected(os_error_from_code(win_error::path_not_found));
  return {};
}

// Gives a file the owner its hive needs, where this process may.
OsStatus give_to_account(int fd, const HiveFile& file) {
  if (!file.per_account || ::geteuid() != 0 || file.account == 0) return {};
  if (::fchown(fd, file.account, static_cast<gid_t>(-1)) != 0) return std::unexpected(last_os_error());
  return {};
}

// The hive as the files hold it: the hive file (the tree as of its last fold, with its generation)
// and its journal (the writes since, one line each, appended and flushed per write). A journal
// whose header names another generation was folded into the hive already and is left out.
//
// The parsed hives, one per hive file, each with the hive file and the journal it was read from
// still open: while they are held their inodes cannot be reused, so a file at the name with the
// same device and inode is that very file. The hive file is only ever replaced whole (a rename), and
// the journal only grows or is replaced whole, so a writer of this program always changes an inode
// or the journal's size; the hive's size and change times (to the nanosecond) still tell a rewrite
// in place by anything else. Every read opens both names and compares, so a write of another
// process is seen at once; a grown journal is read from where the last read stopped.
struct ParsedHive {
  FileHandle file;
  struct stat identity {};
  NodePtr base;
  uint64_t generation = 0;
  bool hive_exists = false;
  FileHandle journal;
  struct stat journal_identity {};
  bool journal_applies = false;  // the journal's header names this hive's generation
  uint64_t journal_end = 0;      // where its last whole line ends
  bool journal_damaged = false;  // a whole line of it does not read: the disk changed it
  std::string journal_tail;      // the bytes just before journal_end (the last line's id)
  NodePtr root;                  // the base with the journal's lines applied
};

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::mutex parsed_hives_mutex;
std::map<std::string, std::shared_ptr<const ParsedHive>>& parsed_hives() {
  static std::map<std::string, std::shared_ptr<const ParsedHive>> hives;
  return hives;
}

std::shared_ptr<const ParsedHive> cached_hive(const fs::path& path) {
  std::lock_guard guard(parsed_hives_mutex);
  auto found = parsed_hives().find(path.string());
  if (found == parsed_hives().end()) return nullptr;
  return found->second;
}

void remember_hive(const fs::path& path, std::shared_ptr<const ParsedHive> parsed) {
  std::lock_guard guard(parsed_hives_mutex);
  parsed_hives()[path.string()] = std::move(parsed);
}

const NodePtr& empty_hive() {
  static const NodePtr empty = std::make_shared<const Node>();
  return empty;
}

// A file of the hive that does not read as one: the refusal names it, so that the owner learns which
// file to repair (it is never taken for an empty hive, nor written over).
OsError damaged_hive_part(const fs::path& path) {
  OsError error = os_error_from_code(reg_error::baddb);
  error.message += " " + path.string() + " does not read as a hive";
  return error;
}

// Opens a hive's file or journal for reading; an empty handle when there is none. Non-blocking, so
// that a FIFO planted at the name cannot stall a reader acting for its account.
OsResult<FileHandle> open_hive_part(const fs::path& path, const HiveFile& file, struct stat& st) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return FileHandle();
    return std::unexpected(last_os_error());
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > max_hive_bytes) {
    return std::unexpected(damaged_hive_part(path));
  }
  if (file.per_account && !acceptable_owner(st.st_uid, file.account)) {
    return std::unexpected(refusal_naming(path, "is another account's"));
  }
  // What a group or another account may write could be theirs: it is refused, never read as the
  // hive, and since every write reads the hive first, no write replaces it (and what it held) either.
  if (!only_trusted_may_write(fd.get(), st, file.per_account ? file.account : 0)) {
    return std::unexpected(refusal_naming(path, "may be written by another account"));
  }
  return fd;
}

OsResult<std::string> read_from(int fd, uint64_t offset, uint64_t end) {
  std::string text(static_cast<size_t>(end - offset), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

std::string journal_header(uint64_t generation) {
  return nlohmann::json{{"format", hive_format}, {"generation", generation}}.dump() + "\n";
}

// Applies the whole lines of `text` (read from `offset` on) to `root` and returns where the last
// whole line ends: a line cut short by a writer's crash (no line end yet) is no change. A whole
// line that does not read is no crash's: every write's line ends with its line end, and the write
// after a cut-short line folds the journal first. The disk changed it: that one write is lost, the
// writes after it are not, and `damaged` is set so that the fold keeps the journal as it was.
uint64_t apply_journal_lines(std::string_view text, uint64_t offset, NodePtr& root, bool& damaged) {
  OwnedKeys owned;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    if (auto changes = changes_of_line(text.substr(at, end - at))) {
      for (const auto& change : *changes) apply_change(root, change, &owned);
    } else {
      damaged = true;
    }
    at = end + 1;
  }
  return offset + at;
}

// Whether `text` begins with the header of a journal of a generation before `generation`; before a
// hive written without generations (0), any journal was. An empty journal holds no write.
bool is_earlier_journal(std::string_view text, uint64_t generation) {
  if (text.empty()) return true;
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  try {
    const auto header = nlohmann::json::parse(text.substr(0, end));
    if (!header.is_object() || !header.contains("generation") || !header.at("generation").is_number_unsigned()) {
      return false;
    }
    const auto named = header.at("generation").get<uint64_t>();
    return (named < generation || generation == 0) && text.substr(0, end + 1) == journal_header(named);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

constexpr size_t journal_tail_bytes = 24;

// The last bytes of the journal's text before `end` (what a reader compares to know it is the
// journal it read).
std::string tail_before(std::string_view text_before_end) {
  return std::string(text_before_end.substr(text_before_end.size() - std::min(text_before_end.size(), journal_tail_bytes)));
}

// Reads the hive file, or takes the parsed one when the file is the very same.
OsStatus read_base(const HiveFile& file, const ParsedHive* cached, ParsedHive& out) {
  struct stat st {};
  auto fd = open_hive_part(file.path, file, st);
  if (!fd) return std::unexpected(fd.error());
  if (fd->get() < 0) {
    out.base = empty_hive();
    return {};
  }
  out.hive_exists = true;
  if (cached != nullptr && cached->file.get() >= 0 && same_file_state(cached->identity, st)) {
    out.identity = cached->identity;
    out.base = cached->base;
    out.generation = cached->generation;
    out.file = std::move(*fd);
    return {};
  }
  auto text = read_from(fd->get(), 0, static_cast<uint64_t>(st.st_size));
  if (!text) return std::unexpected(text.error());
  struct stat after {};
  // A file changed while it was read is parsed, but not kept for the next read.
  bool steady = text->size() == static_cast<size_t>(st.st_size) && ::fstat(fd->get(), &after) == 0 &&
                same_file_state(st, after);
  try {
    auto json = nlohmann::json::parse(*text);
    if (json.at("format").get<int>() != hive_format) return std::unexpected(damaged_hive_part(file.path));
    auto root = node_from_json(json.at("root"), 0);
    if (!root) return std::unexpected(damaged_hive_part(file.path));
    out.base = std::make_shared<const Node>(std::move(*root));
    // Hives written before the journal have no generation: theirs is 0.
    out.generation = json.value("generation", uint64_t{0});
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(damaged_hive_part(file.path));
  }
  if (steady) {
    out.identity = st;
    out.file = std::move(*fd);
  }
  return {};
}

// The hive as its file and journal hold it now.
OsResult<std::shared_ptr<const ParsedHive>> read_hive(const HiveFile& file) {
  auto cached = cached_hive(file.path);
  auto out = std::make_shared<ParsedHive>();
  if (file.missing) {
    out->base = out->root = empty_hive();
    return out;
  }
  // The journal is opened before the hive file: a fold between the two opens then gives a hive that
  // holds all this journal held (which, naming an older generation, is left out), where the other
  // order could give the hive before the fold with the new, empty journal: an older state.
  struct stat st {};
  auto journal = open_hive_part(file.journal, file, st);
  if (!journal) return std::unexpected(journal.error());
  if (auto base = read_base(file, cached.get(), *out); !base) return std::unexpected(base.error());
  const bool same_base = cached != nullptr && out->file.get() >= 0 && cached->base == out->base;
  out->root = out->base;
  if (journal->get() >= 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    out->journal_identity = st;
    auto same_tail = [&] {
      if (cached->journal_tail.empty()) return true;
      auto tail = read_from(journal->get(), cached->journal_end - cached->journal_tail.size(), cached->journal_end);
      return tail && *tail == cached->journal_tail;
    };
    if (same_base && cached->journal.get() >= 0 && same_inode(cached->journal_identity, st) &&
        static_cast<uint64_t>(cached->journal_identity.st_size) <= size && same_tail()) {
      // The same journal, grown or not: only what was appended since is read.
      out->journal_applies = cached->journal_applies;
      out->root = cached->root;
      out->journal_end = cached->journal_end;
      out->journal_damaged = cached->journal_damaged;
      out->journal_tail = cached->journal_tail;
      if (out->journal_applies && size > cached->journal_end) {
        auto text = read_from(journal->get(), cached->journal_end, size);
        if (!text) return std::unexpected(text.error());
        out->journal_end = apply_journal_lines(*text, cached->journal_end, out->root, out->journal_damaged);
        const size_t used = static_cast<size_t>(out->journal_end - cached->journal_end);
        if (used > 0) {
          std::string joined = out->journal_tail + text->substr(0, used);
          out->journal_tail = tail_before(joined);
        }
      }
    } else {
      auto text = read_from(journal->get(), 0, size);
      if (!text) return std::unexpected(text.error());
      const std::string header = journal_header(out->generation);
      out->journal_applies = text->starts_with(header);
      // Only an earlier generation's journal (one a fold cut short left) is left out: one whose first
      // line names no generation, or one the hive never reached, would drop writes nobody folded.
      if (!out->journal_applies && !is_earlier_journal(*text, out->generation)) {
        return std::unexpected(damaged_hive_part(file.journal));
      }
      if (out->journal_applies) {
        out->journal_end = apply_journal_lines(std::string_view(*text).substr(header.size()), header.size(), out->root,
                                               out->journal_damaged);
        out->journal_tail = tail_before(std::string_view(*text).substr(0, static_cast<size_t>(out->journal_end)));
      }
    }
    out->journal_identity.st_size = static_cast<off_t>(size);
    out->journal = std::move(*journal);
  }
  if (out->file.get() >= 0) remember_hive(file.path, out);
  return out;
}

OsResult<NodePtr> load_hive(const OsResult<HiveFile>& found) {
  if (!found) return std::unexpected(found.error());
  auto parsed = read_hive(*found);
  if (!parsed) return std::unexpected(parsed.error());
  return (*parsed)->root;
}

// The machine hive's files are read by every account and changed by its writers alone, whatever the
// umask of the process writing them; a user hive's are private to its account.
constexpr mode_t machine_hive_file_mode = 0644;

// Replaces one of the hive's files (the hive file or its journal) whole, durably.
OsStatus write_hive_part(const HiveFile& file, const fs::path& path, std::string_view text) {
  if (file.per_account) return write_file_durable(path, text, true);
  return write_file_durable_with_mode(path, text, machine_hive_file_mode);
}

// A file of the hive whose group may write it: one no reader refuses (its group is the
// Administrators group or its owner's private group, open_hive_part refuses any other), which the
// next write gives the hive's own mode.
bool open_to_others(const struct stat& st) { return st.st_mode != 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// What a hive's text takes at the least: its names and each value's hex, which the text holds as
// they are. A write the folded hive could not take even so is refused without writing the text out.
uint64_t least_hive_text(const Node& node) {
  uint64_t bytes = node.name.size();
  for (const auto& v : node.values) bytes += v.name.size() + 2 * static_cast<uint64_t>(v.value.data.size());
  for (const auto& sub : node.subkeys) bytes += least_hive_text(*sub);
  return bytes;
}

std::string hive_text(const Node& root, uint64_t generation) {
  return nlohmann::json{{"format", hive_format}, {"generation", generation}, {"root", node_to_json(root)}}.dump();
}

// How long a writer waits for another writer of the same hive. Writers hold the lock for one read,
// change and store, so a wait this long means the holder is stuck or hostile: the write fails with
// a time-out rather than hanging the program.
constexpr auto hive_lock_wait = std::chrono::seconds(10);
constexpr auto hive_lock_first_pause = std::chrono::milliseconds(1);
constexpr auto hive_lock_longest_pause = std::chrono::milliseconds(50);

// Whether a lock file is one only its holder's account may open: owned by the hive's account (or
// root, or this process) and closed to everyone else. A lock others can open is a lock they can
// hold.
bool lock_owner_fits(uid_t owner, const HiveFile& file) {
  if (file.per_account) return acceptable_owner(owner, file.account);
  return acceptable_owner(owner, 0) || owner == service_account_uid();
}

bool lock_is_closed(const struct stat& st, const HiveFile& file) {
  return lock_owner_fits(st.st_uid, file) && (st.st_mode & 077) == 0;
}

// Holds the hive's writer lock: an exclusive flock on the hive's ".lock" file, which excludes
// other processes and this process's other threads alike (each take opens its own description).
// No process-wide lock is held while it waits, so a writer of one hive never waits for another
// hive, and the wait itself ends after hive_lock_wait. A writer holds the lock only while the file
// it locked is still the one at the name: an old lock open to others is replaced by a new one
// (another account may hold a descriptor of the old one for good, and closing its mode does not
// take that away), and a writer that locked the old one meanwhile looks again.
class HiveLock {
 public:
  static OsResult<std::unique_ptr<HiveLock>> take(const HiveFile& file) {
    if (auto dirs = ensure_hive_dirs(file); !dirs) return std::unexpected(dirs.error());
    // Whoever may change the lock's folder, or one above it, can move the lock from under its holder
    // and let the next writer hold a new one beside it: the way is judged as FileLock judges it.
    const uid_t kept_for = file.per_account ? file.account : current_account_uid();
    if (auto way = check_folder_chain(file.lock.parent_path(), kept_for); !way) return std::unexpected(way.error());
    const auto deadline = std::chrono::steady_clock::now() + hive_lock_wait;
    for (;;) {
      // Non-blocking, so that a FIFO at the name cannot stall the open.
      int raw = open_with_mode(file.lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      if (raw < 0) return std::unexpected(last_os_error());
      auto lock = std::unique_ptr<HiveLock>(new HiveLock(raw));
      struct stat st {};
      if (::fstat(raw, &st) != 0) return std::unexpected(last_os_error());
      if (!S_ISREG(st.st_mode)) return std::unexpected(refusal_naming(file.lock, "is no plain file"));
      if (!lock_owner_fits(st.st_uid, file)) return std::unexpected(refusal_naming(file.lock, "is another account's"));
      if (!lock_is_closed(st, file)) {
        // A lock file an earlier version left open to others is replaced; one this process may not
        // replace is not used.
        if (st.st_uid != ::geteuid())
          return std::unexpected(refusal_naming(file.lock, "may be opened by another account"));
        return replace_open_lock(file, deadline);
      }
      if (auto given = give_to_account(raw, file); !given) return std::unexpected(given.error());
      if (::fstat(raw, &st) != 0) return std::unexpected(last_os_error());
      if (!lock_is_closed(st, file))
        return std::unexpected(refusal_naming(file.lock, "may be opened by another account"));
      if (auto held = wait_for_flock(raw, deadline); !held) return std::unexpected(held.error());
      if (lock->is_at_name(file)) return lock;
    }
  }
  ~HiveLock() { ::close(fd_); }  // closing releases the flock
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

 private:
  explicit HiveLock(int fd) : fd_(fd) {}

  bool is_at_name(const HiveFile& file) const {
    struct stat held {}, named {};
    return ::fstat(fd_, &held) == 0 && ::lstat(file.lock.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
  }

  // Puts a new, closed lock file, already locked by this process, in the place of the open one
  // and returns it. Whatever the name held when it was exchanged (the old lock, or another
  // writer's new one when several replace it at once) is waited for before this one is used, so
  // that nobody still changing the hive under it overlaps with this writer.
  static OsResult<std::unique_ptr<HiveLock>> replace_open_lock(const HiveFile& file,
                                                               std::chrono::steady_clock::time_point deadline) {
    std::array<uint8_t, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return std::unexpected(os_error_from_code(win_error::access_denied));
    }
    fs::path temporary = file.lock;
    temporary += "." + to_hex(bytes) + ".new";
    int raw = open_with_mode(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (raw < 0) return std::unexpected(last_os_error());
    auto fresh = std::unique_ptr<HiveLock>(new HiveLock(raw));
    auto discard = [&] { (void)::unlink(temporary.c_str()); };
    if (::flock(raw, LOCK_EX | LOCK_NB) != 0) {
      auto failure = last_os_error();
      discard();
      return std::unexpected(failure);
    }
    if (auto given = give_to_account(raw, file); !given) {
      discard();
      return std::unexpected(given.error());
    }
    // Exchanged, not renamed over: what was at the name comes back, to be waited for.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.lock.c_str(), RENAME_EXCHANGE) != 0) {
      auto failure = last_os_error();
      discard();
      return std::unexpected(failure);
    }
    FileHandle displaced(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    OsStatus drained;
    if (displaced.get() >= 0 && ::fstat(displaced.get(), &st) == 0) {
      // A lock open to others may be held for good by another account: its holder (an earlier
      // version's writer in the middle of its change, or that account) gets a moment, never more.
      // A closed one is held only by a writer of this hive, waited for as any writer is.
      if (!lock_is_closed(st, file)) {
        (void)wait_for_flock(displaced.get(), std::chrono::steady_clock::now() + old_lock_drain);
      } else {
        drained = wait_for_flock(displaced.get(), deadline);
      }
    }
    discard();
    if (!drained) return std::unexpected(drained.error());
    return fresh;
  }

  static constexpr auto old_lock_drain = std::chrono::seconds(1);

  static OsStatus wait_for_flock(int fd, std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::duration_cast<std::chrono::microseconds>(hive_lock_first_pause);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
      if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(last_os_error());
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::unexpected(os_error_from_code(win_error::timeout));
      pause_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min<std::chrono::microseconds>(pause * 2, hive_lock_longest_pause);
    }
  }

  int fd_;
};

// A journal is folded into its hive once it holds as much as the hive (and at least this much), so a
// write costs what it changes plus, spread over the writes, a bounded share of one fold.
constexpr uint64_t least_journal_fold_bytes = 256u << 10;

// Puts back the journal as it was before a write whose line could not be made durable, so a write
// answered failed is never read as done: a copy of what it held before is put in its place (a new
// file, which every reader notices); only when even that fails is the line cut off in place.
void take_back_line(const HiveFile& file, int fd, uint64_t before) {
  auto kept = read_from(fd, 0, before);
  if (kept && kept->size() == before && write_hive_part(file, file.journal, *kept)) return;
  (void)::ftruncate(fd, static_cast<off_t>(before));
  (void)::fsync(fd);
}

// How many copies of damaged journals one hive keeps; past them a write that would fold another
// is refused, naming the copies, rather than dropping what that journal holds.
constexpr unsigned max_damaged_journal_copies = 16;

// Keeps the journal read as `fd` (one with a line the disk damaged) beside it under
// "<journal>.damaged-<generation>[-n]", as it is, before a fold replaces it: a second name for the
// very file that was read, so a fold cut short anywhere leaves the copy, the journal, or both. The
// folder is flushed with the fold's own renames.
OsStatus keep_damaged_journal(const HiveFile& file, int fd, uint64_t generation) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return std::unexpected(last_os_error());
  const std::string from = "/proc/self/fd/" + std::to_string(fd);
  const std::string base = file.journal.string() + ".damaged-" + std::to_string(generation);
  for (unsigned n = 1; n <= max_damaged_journal_copies; ++n) {
    const std::string copy = n == 1 ? base : base + "-" + std::to_string(n);
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, copy.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno != EEXIST) return std::unexpected(last_os_error());
    struct stat there {};
    // Kept already by a fold of this very journal that was cut short.
    if (::lstat(copy.c_str(), &there) == 0 && same_inode(there, held)) return {};
  }
  return std::unexpected(refusal_naming(fs::path(base), "and the copies after it hold damaged journals to repair"));
}

// The journal as one write left it: the handle it was appended through and where the line began.
struct AppendedJournal {
  FileHandle fd;
  uint64_t line_start = 0;
};

// Appends one write's line to the journal and flushes it.
OsResult<AppendedJournal> append_line(const HiveFile& file, std::string_view line) {
  FileHandle fd(::open(file.journal.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(damaged_hive_part(file.journal));
  if (file.per_account && !acceptable_owner(st.st_uid, file.account)) {
    return std::unexpected(refusal_naming(file.journal, "is another account's"));
  }
  const uint64_t before = static_cast<uint64_t>(st.st_size);
  OsStatus written = write_all(fd.get(), line);
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(last_os_error());
  if (!written) {
    take_back_line(file, fd.get(), before);
    return std::unexpected(written.error());
  }
  return AppendedJournal{std::move(fd), before};
}

// What a write leaves in the hive's files, as the writer knows it without reading them back.
struct WrittenHive {
  const ParsedHive& read;      // the hive the write read under the lock
  bool folded = false;         // the hive file was replaced by `read.root`
  uint64_t hive_size = 0;      // the size of that new hive file
  uint64_t generation = 0;     // the generation the journal's header names
  uint64_t journal_start = 0;  // where the write's line had to begin: the journal it read, or a fresh header
  std::string tail_before_line;  // the journal's last bytes before that
};

// Keeps the hive a write just made as this process's parsed hive: the tree it read with the write's
// changes applied, over the tree it folded into the hive file, if it did. Without it the next read
// parsed again all the write had just written (the whole hive after a fold, the whole line), and a
// writer of large values paid a parse of the whole hive per write under the lock. It is kept only
// when the files are the very ones the write left (the line where the write's own read ended, the
// journal no longer than the line makes it, a new hive file of the size written); the next read
// still compares both names with them, as it does after any read.
void remember_written(const HiveFile& file, const WrittenHive& written, AppendedJournal journal, std::string_view line,
                      const std::vector<Change>& changes) {
  struct stat journal_st {};
  if (journal.line_start != written.journal_start || ::fstat(journal.fd.get(), &journal_st) != 0 ||
      static_cast<uint64_t>(journal_st.st_size) != journal.line_start + line.size()) {
    return;
  }
  auto out = std::make_shared<ParsedHive>();
  out->hive_exists = true;
  out->generation = written.generation;
  if (written.folded) {
    struct stat st {};
    auto fd = open_hive_part(file.path, file, st);
    if (!fd || fd->get() < 0 || static_cast<uint64_t>(st.st_size) != written.hive_size) return;
    out->file = std::move(*fd);
    out->identity = st;
    out->base = written.read.root;
  } else {
    if (written.read.file.get() < 0) return;
    out->file = FileHandle(::fcntl(written.read.file.get(), F_DUPFD_CLOEXEC, 0));
    if (out->file.get() < 0) return;
    out->identity = written.read.identity;
    out->base = written.read.base;
  }
  out->root = written.folded ? out->base : written.read.root;
  OwnedKeys owned;
  for (const auto& change : changes) apply_change(out->root, change, &owned);
  out->journal = std::move(journal.fd);
  out->journal_identity = journal_st;
  out->journal_applies = true;
  out->journal_end = static_cast<uint64_t>(journal_st.st_size);
  out->journal_tail =
      line.size() >= journal_tail_bytes ? tail_before(line) : tail_before(written.tail_before_line + std::string(line));
  remember_hive(file.path, std::move(out));
}

// Runs `change` on the current hive under the writer lock and journals the changes it gives. `change`
// returns the changes to make (none: nothing to do), or the error to give. The hive is folded first
// when its journal is due (or cut short by a crash, or the hive file is missing, or a file of it is
// open to others), which only rewrites what is already there: the write's own changes reach the
// disk only as their journal line, flushed, so a write that fails at any step leaves the hive as it
// was.
template <typename Decide>
OsStatus modify_hive(RegistryHive hive, Decide&& change) {
  auto found = hive_file(hive, true);
  if (!found) return std::unexpected(found.error());
  HiveFile file = *found;
  auto lock = HiveLock::take(file);
  if (!lock) return std::unexpected(lock.error());
  auto parsed = read_hive(file);
  if (!parsed) return std::unexpected(parsed.error());
  const ParsedHive& now = **parsed;
  OsResult<std::vector<Change>> changes = change(static_cast<const Node&>(*now.root));
  if (!changes) return std::unexpected(changes.error());
  if (changes->empty()) return {};
  const std::string line = journal_line(*changes);
  const bool has_journal = now.journal.get() >= 0 && now.journal_applies;
  const uint64_t journal_size = has_journal ? static_cast<uint64_t>(now.journal_identity.st_size) : 0;
  const uint64_t bound = std::max<uint64_t>(least_journal_fold_bytes, static_cast<uint64_t>(now.identity.st_size));
  const bool torn = has_journal && (journal_size != now.journal_end || now.journal_damaged);
  const bool opened = open_to_others(now.identity) || (has_journal && open_to_others(now.journal_identity));
  // The hive once folded holds no more than its file and its journal together: a write that would
  // take them past what every reader takes is folded first, and refused when even the folded hive
  // leaves no room for it.
  const bool crowded = static_cast<uint64_t>(now.identity.st_size) + journal_size + line.size() > max_hive_bytes;
  const bool due = !now.hive_exists || torn || opened || crowded || journal_size + line.size() > bound;
  uint64_t generation = now.generation;
  uint64_t folded_size = 0;
  if (has_journal && now.journal_damaged) {
    if (auto kept = keep_damaged_journal(file, now.journal.get(), generation); !kept) return kept;
  }
  if (due) {
    // The hive file is replaced whole: a reader sees either the old or the new hive, never a mix,
    // and a crash in the middle leaves the old one.
    const uint64_t beside_text = journal_header(generation + 1).size() + line.size();
    if (least_hive_text(*now.root) + beside_text > max_hive_bytes) {
      return std::unexpected(os_error_from_code(win_error::file_too_large));
    }
    const std::string text = hive_text(*now.root, generation + 1);
    if (text.size() + beside_text > max_hive_bytes) return std::unexpected(os_error_from_code(win_error::file_too_large));
    if (auto stored = write_hive_part(file, file.path, text); !stored) return stored;
    ++generation;
    folded_size = text.size();
  }
  if (due || !has_journal) {
    if (auto fresh = write_hive_part(file, file.journal, journal_header(generation)); !fresh) {
      return fresh;
    }
  }
  auto appended = append_line(file, line);
  if (!appended) return std::unexpected(appended.error());
  const bool fresh_journal = due || !has_journal;
  const std::string before_line = fresh_journal ? journal_header(generation) : now.journal_tail;
  remember_written(file,
                   {now, due, folded_size, generation, fresh_journal ? before_line.size() : now.journal_end,
                    tail_before(before_line)},
                   std::move(*appended), line, *changes);
  return {};
}

bool may_write(RegistryHive hive) {
  return hive == RegistryHive::current_user || current_account_is_service() || current_account_uid() == 0;
}

OsError error(uint32_t code) { return os_error_from_code(code); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// Resolves the key of an open handle in a freshly loaded hive.
template <typename Read>
auto with_key(RegistryHive hive, const std::vector<std::string>& path, Read&& read)
    -> decltype(read(std::declval<const Node&>())) {
  auto root = load_hive(hive_file(hive));
  if (!root) return std::unexpected(root.error());
  const Node* node = find_node(**root, path);
  if (node == nullptr) return std::unexpected(error(reg_error::key_deleted));
  return read(*node);
}

OsResult<RegistryValue> typed_value(const RegistryKey& key, std::string_view name,
                                    std::initializer_list<uint32_t> types) {
  auto value = key.query_value(name);
  if (!value) return value;
  if (std::find(types.begin(), types.end(), value->type) == types.end()) {
    return std::unexpected(error(reg_error::unsupported_type));
  }
  return value;
}

template <typename Int>
OsResult<Int> read_little_endian(const RegistryValue& value) {
  if (value.data.size() != sizeof(Int)) return std::unexpected(error(reg_error::invalid_data));
  Int out = 0;
  for (size_t k = 0; k < sizeof(Int); ++k) out |= static_cast<Int>(value.data[k]) << (8 * k);
  return out;
}

}  // namespace

// ---- value bytes ----------------------------------------------------------------------------

std::vector<uint8_t> reg_sz_bytes(std::string_view utf8) {
  auto out = utf16le_lossy(utf8);
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<uint8_t> reg_multi_sz_bytes(const std::vector<std::string>& texts) {
  std::vector<uint8_t> out;
  for (const auto& text : texts) {
    auto units = reg_sz_bytes(text);
    out.insert(out.end(), units.begin(), units.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<uint8_t> reg_dword_bytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> reg_qword_bytes(uint64_t value) {
  std::vector<uint8_t> out(8);
  for (size_t k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(value >> (8 * k));
  return out;
}

std::optional<std::string> decode_reg_string(std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto units = units_of(bytes);
  while (!units.empty() && units.back() == 0) units.pop_back();
  return utf8_strict(units);
}

// ---- keys -----------------------------------------------------------------------------------

std::string RegistryKey::path() const { return join(path_); }

OsResult<RegistryValue> RegistryKey::query_value(std::string_view name) const {
  return with_key(hive_, path_, [&](const Node& node) -> OsResult<RegistryValue> {
    auto* found = node.value(name);
    if (found == nullptr) return std::unexpected(error(win_error::file_not_found));
    return found->value;
  });
}

OsStatus RegistryKey::set_value(std::string_view name, const RegistryValue& value) {
  if (!writable_) return std::unexpected(error(win_error::access_denied));
  if (auto checked = check_value_name(name); !checked) return checked;
  return modify_hive(hive_, [&](const Node& root) -> OsResult<std::vector<Change>> {
    const Node* node = find_node(root, path_);
    if (node == nullptr) return std::unexpected(error(reg_error::key_deleted));
    if (auto* found = node->value(name); found != nullptr && found->value == value) return std::vector<Change>{};
    return std::vector<Change>{{Change::Kind::set_value, path_, std::string(name), value}};
  });
}

OsStatus RegistryKey::delete_value(std::string_view name) {
  if (!writable_) return std::unexpected(error(win_error::access_denied));
  return modify_hive(hive_, [&](const Node& root) -> OsResult<std::vector<Change>> {
    const Node* node = find_node(root, path_);
    if (node == nullptr) return std::unexpected(error(reg_error::key_deleted));
    if (node->value(name) == nullptr) return std::unexpected(error(win_error::file_not_found));
    return std::vector<Change>{{Change::Kind::delete_value, path_, std::string(name), {}}};
  });
}

OsResult<std::vector<std::string>> RegistryKey::subkey_names() const {
  return with_key(hive_, path_, [](const Node& node) -> OsResult<std::vector<std::string>> {
    std::vector<std::string> names;
    for (const auto& sub : node.subkeys) names.push_back(sub->name);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
    return names;
  });
}

OsResult<std::vector<NamedRegistryValue>> RegistryKey::values() const {
  return with_key(hive_, path_, [](const Node& node) -> OsResult<std::vector<NamedRegistryValue>> { return node.values; });
}

OsResult<std::string> RegistryKey::read_string(std::string_view name) const {
  auto value = typed_value(*this, name, {reg_type::sz, reg_type::expand_sz});
  if (!value) return std::unexpected(value.error());
  auto text = decode_reg_string(value->data);
  if (!text) return std::unexpected(error(reg_error::invalid_data));
  return *text;
}

OsResult<uint32_t> RegistryKey::read_dword(std::string_view name) const {
  auto value = typed_value(*this, name, {reg_type::dword});
  if (!value) return std::unexpected(value.error());
  return read_little_endian<uint32_t>(*value);
}

OsResult<uint64_t> RegistryKey::read_qword(std::string_view name) const {
  auto value = typed_value(*this, name, {reg_type::qword});
  if (!value) return std::unexpected(value.error());
  return read_little_endian<uint64_t>(*value);
}

OsResult<std::vector<std::string>> RegistryKey::read_multi_string(std::string_view name) const {
  auto value = typed_value(*this, name, {reg_type::multi_sz});
  if (!value) return std::unexpected(value.error());
  if (value->data.size() % 2 != 0) return std::unexpected(error(reg_error::invalid_data));
  auto units = units_of(value->data);
  // The list ends at an empty entry (the final extra zero unit); a missing terminator is
  // tolerated, as Windows readers do.
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t k = 0; k <= units.size(); ++k) {
    if (k < units.size() && units[k] != 0) continue;
    if (k == start) break;
    auto text = utf8_strict(std::span(units).subspan(start, k - start));
    if (!text) return std::unexpected(error(reg_error::invalid_data));
    texts.push_back(std::move(*text));
    start = k + 1;
  }
  return texts;
}

OsResult<std::vector<uint8_t>> RegistryKey::read_binary(std::string_view name) const {
  auto value = typed_value(*this, name, {reg_type::binary});
  if (!value) return std::unexpected(value.error());
  return std::move(value->data);
}

OsStatus RegistryKey::set_string(std::string_view name, std::string_view text, uint32_t type) {
  if (type != reg_type::sz && type != reg_type::expand_sz) return std::unexpected(error(win_error::invalid_parameter));
  auto units = utf16le_strict(text);
  if (!units) return std::unexpected(error(win_error::invalid_parameter));
  units->push_back(0);
  units->push_back(0);
  return set_value(name, {type, std::move(*units)});
}

OsStatus RegistryKey::set_dword(std::string_view name, uint32_t value) {
  return set_value(name, {reg_type::dword, reg_dword_bytes(value)});
}

OsStatus RegistryKey::set_qword(std::string_view name, uint64_t value) {
  return set_value(name, {reg_type::qword, reg_qword_bytes(value)});
}

OsStatus RegistryKey::set_multi_string(std::string_view name, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    // An empty entry would end the list early when read back.
    if (text.empty() || !utf16le_strict(text)) return std::unexpected(error(win_error::invalid_parameter));
  }
  return set_value(name, {reg_type::multi_sz, reg_multi_sz_bytes(texts)});
}

OsStatus RegistryKey::set_binary(std::string_view name, std::span<const uint8_t> bytes) {
  return set_value(name, {reg_type::binary, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

// ---- hive-level operations --------------------------------------------------------------------

OsResult<RegistryKey> open_key(RegistryHive hive, std::string_view path, RegistryAccess access) {
  auto parts = split_path(path);
  if (!parts) return std::unexpected(parts.error());
  bool writable = access == RegistryAccess::read_write;
  if (writable && !may_write(hive)) return std::unexpected(error(win_error::access_denied));
  auto root = load_hive(hive_file(hive));
  if (!root) return std::unexpected(root.error());
  std::vector<std::string> stored;
  const Node* node = root->get();
  for (const auto& part : *parts) {
    node = node->child(part);
    if (node == nullptr) return std::unexpected(error(win_error::file_not_found));
    stored.push_back(node->name);
  }
  return RegistryKey(hive, std::move(stored), writable);
}

OsResult<RegistryKey> create_key(RegistryHive hive, std::string_view path) {
  auto parts = split_path(path);
  if (!parts) return std::unexpected(parts.error());
  if (!may_write(hive)) return std::unexpected(error(win_error::access_denied));
  std::vector<std::string> stored;
  auto made = modify_hive(hive, [&](const Node& root) -> OsResult<std::vector<Change>> {
    stored.clear();
    bool missing = false;
    const Node* node = &root;
    for (const auto& part : *parts) {
      node = missing ? nullptr : node->child(part);
      missing = node == nullptr;
      stored.push_back(missing ? part : node->name);
    }
    if (!missing) return std::vector<Change>{};
    return std::vector<Change>{{Change::Kind::create_key, stored, {}, {}}};
  });
  if (!made) return std::unexpected(made.error());
  return RegistryKey(hive, std::move(stored), true);
}

namespace {

OsStatus remove_key(RegistryHive hive, std::string_view path, bool tree) {
  auto parts = split_path(path);
  if (!parts) return std::unexpected(parts.error());
  if (!may_write(hive)) return std::unexpected(error(win_error::access_denied));
  return modify_hive(hive, [&](const Node& root) -> OsResult<std::vector<Change>> {
    if (parts->empty() && !tree) return std::unexpected(error(win_error::access_denied));
    std::vector<std::string> stored;
    const Node* node = &root;
    for (const auto& part : *parts) {
      node = node->child(part);
      if (node == nullptr) return std::unexpected(error(win_error::file_not_found));
      stored.push_back(node->name);
    }
    if (!tree && !node->subkeys.empty()) return std::unexpected(error(win_error::access_denied));
    return std::vector<Change>{{Change::Kind::delete_tree, std::move(stored), {}, {}}};
  });
}

}  // namespace

OsStatus delete_key(RegistryHive hive, std::string_view path) { return remove_key(hive, path, false); }

OsStatus delete_key_tree(RegistryHive hive, std::string_view path) { return remove_key(hive, path, true); }

OsResult<RegistryValue> get_value(RegistryHive hive, std::string_view key_path, std::string_view name) {
  auto key = open_key(hive, key_path);
  if (!key) return std::unexpected(key.error());
  return key->query_value(name);
}

fs::path registry_hive_file(RegistryHive hive) {
  auto file = hive_file(hive);
  if (!file) return user_hive_folder().shared / user_hive_folder().name / "hive.json";
  return file->path;
}

fs::path registry_hive_journal_file(RegistryHive hive) {
  auto file = hive_file(hive);
  if (!file) return user_hive_folder().shared / user_hive_folder().name / "hive.journal";
  return file->journal;
}

// ---- seeding --------------------------------------------------------------------------------

namespace {

constexpr std::string_view machine_guid_namespace = "quelby stand-in registry MachineGuid v1";

std::string guid_text(std::span<const uint8_t, 16> bytes) {
  std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string random_guid() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a random source no GUID is better than a guessable one; the caller leaves the
    // value out and the reader answers "no identity".
    return {};
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return guid_text(bytes);
}

std::optional<std::string> read_machine_id() {
  FileHandle fd(::open("/etc/machine-id", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buffer[64];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  std::string text(buffer, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct SeedValue {
  std::string_view name;
  RegistryValue value;
};

std::vector<SeedValue> windows_version_values() {
  auto sz = [](std::string_view text) { return RegistryValue{reg_type::sz, reg_sz_bytes(text)}; };
  auto dword = [](uint32_t value) { return RegistryValue{reg_type::dword, reg_dword_bytes(value)}; };
  // A Windows 11 24H2 Pro installation; the product name really does still say Windows 10.
  return {
      {"ProductName", sz("Windows 10 Pro")},
      {"EditionID", sz("Professional")},
      {"DisplayVersion", sz("24H2")},
      {"CurrentBuild", sz("26100")},
      {"CurrentBuildNumber", sz("26100")},
      {"UBR", dword(4061)},
      {"CurrentMajorVersionNumber", dword(10)},
      {"CurrentMinorVersionNumber", dword(0)},
      {"InstallationType", sz("Client")},
      {"ReleaseId", sz("2009")},
      {"CurrentVersion", sz("6.3")},
  };
}

// The changes that give the key at `path` (and its parents) where it is missing.
const Node* ensure_key(const Node& root, const std::vector<std::string>& path, std::vector<Change>& changes) {
  const Node* node = find_node(root, path);
  if (node == nullptr) changes.push_back({Change::Kind::create_key, path, {}, {}});
  return node;
}

// The change that gives a key a value where it has none.
void ensure_value(const Node* node, const std::vector<std::string>& path, std::string_view name, RegistryValue value,
                  std::vector<Change>& changes) {
  if (node != nullptr && node->value(name) != nullptr) return;
  changes.push_back({Change::Kind::set_value, path, std::string(name), std::move(value)});
}

}  // namespace

std::optional<std::string> machine_guid_from_machine_id(std::string_view machine_id) {
  if (machine_id.size() != 32) return std::nullopt;
  std::string lower = fold(machine_id);
  auto id = from_hex(lower);
  if (!id) return std::nullopt;
  // Keyed by the machine id so the GUID is stable per machine, yet the id itself stays private.
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), id->data(), static_cast<int>(id->size()),
           reinterpret_cast<const unsigned char*>(machine_guid_namespace.data()), machine_guid_namespace.size(),
           digest.data(), &length) == nullptr) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return guid_text(bytes);
}

OsStatus seed_registry() {
  // Seeding lays out the machine as installed, whoever runs it, so it bypasses the write check.
  return modify_hive(RegistryHive::local_machine, [](const Node& root) -> OsResult<std::vector<Change>> {
    std::vector<Change> changes;
    const std::vector<std::string> cryptography_path{"SOFTWARE", "Microsoft", "Cryptography"};
    const Node* cryptography = ensure_key(root, cryptography_path, changes);
    if (cryptography == nullptr || cryptography->value("MachineGuid") == nullptr) {
      std::optional<std::string> guid;
      if (auto id = read_machine_id()) guid = machine_guid_from_machine_id(*id);
      if (!guid) guid = random_guid();
      if (!guid->empty()) {
        ensure_value(cryptography, cryptography_path, "MachineGuid", {reg_type::sz, reg_sz_bytes(*guid)}, changes);
      }
    }
    const std::vector<std::string> version_path{"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"};
    const Node* version = ensure_key(root, version_path, changes);
    for (auto& seed : windows_version_values()) {
      ensure_value(version, version_path, seed.name, std::move(seed.value), changes);
    }
    ensure_key(root, {"SOFTWARE", "Policies"}, changes);
    return changes;
  });
}

}  // namespace quelby::platform
