/*
 * Moves files both ways between a viewer and the desktop. Inbound, begin checks an announced drop
 * and makes a staging folder, receive writes each stream into it, and deliver hands the top-level
 * paths to the backend when the last file is complete. Outbound, observe_input tracks held mouse
 * buttons, probe_once asks the backend for a drag while one is held, announce lists its files to
 * the viewer, and fetch streams them on request. Drops, held buttons and the current drag are
 * guarded by mu_, while stop_mu_ guards the background threads. Both directions depend on the
 * control lease and the viewer's attributes, checked again as the work goes on because either may
 * change midway.
 */
#include "publisher/file_transfers.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <random>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/tree_removal.hpp"
#include "publisher/publisher_log.hpp"
#include "platform/deadline.hpp"

namespace quelby::publisher {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Bytes that must stay free on the staging file system beyond the drop itself. A drop of 1,000,000
// bytes is accepted only with at least 537,870,912 bytes free.
constexpr std::int64_t space_reserve = 536'870'912;
constexpr size_t max_path_bytes = 4096;
constexpr size_t max_component_bytes = 255;
constexpr size_t copy_chunk = 256 * 1024;
constexpr auto stall_limit = file_drop_stall_limit;
// How long a finished drop stays in drops_, counted from its last activity, so that its id is
// still refused as a duplicate.
constexpr auto drop_memory = 1h;
constexpr auto probe_interval = 150ms;
constexpr auto stale_staging = std::chrono::hours(24);

// Twelve characters, each picked from 36: sizeof counts the terminating NUL, so one is subtracted
// to keep it out of the name.
std::string random_suffix() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 12; ++i) out += alphabet[device() % (sizeof(alphabet) - 1)];
  return out;
}

// Removes a drop's staging folder through the one tree walk, which never enters a mount a viewer's
// names could lead it to. One that cannot go whole is said; the sweep of stale drops meets it again.
void remove_staging(const fs::path& path) {
  if (const int err = quelby::platform::remove_tree(path); err != 0)
    log_line("files: remove " + path.string() + ": " + quelby::platform::os_error_from_errno(err).text());
}

// The "dir" key is written for folders alone; a reader takes its absence as a regular file.
json item_json(const FileItem& item) {
  json out = {{"path", item.path}, {"size", item.size}};
  if (item.dir) out["dir"] = true;
  return out;
}

}  // namespace

// These are the kinds that handle dispatches on, so a kind added in one place has to be added in
// the other.
bool is_file_kind(std::string_view kind) {
  return kind == "file_drop_begin" || kind == "file_drop_cancel" || kind == "remote_file_fetch" ||
         kind == "remote_file_drag_leave";
}

// Returns the path without one trailing slash, or none if it could lead outside its folder or name
// something odd. "docs/a.txt/" gives "docs/a.txt", while "docs//" loses one slash, then fails on
// the empty component after the other. Callers compare and store the returned form, so "docs" and
// "docs/" count as the same entry.
std::optional<std::string> clean_rel_path(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path.front() == '/' || path.size() > max_path_bytes) return std::nullopt;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
  if (!is_valid_utf8(std::string(path))) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    auto component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Refusing ".." and empty components keeps the joined path below the staging folder. The limit
    // counts bytes, not characters, so a name in multi-byte UTF-8 reaches it sooner.
    if (component.empty() || component == "." || component == ".." || component.size() > max_component_bytes) {
      return std::nullopt;
    }
    for (unsigned char c : component) {
      if (c < 0x20 || c == 0x7F) return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(path);
}

// Lengths 8 and 64 are both allowed. The character is taken as unsigned because isalnum is
// undefined for negative values.
bool valid_transfer_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Uses the blocks open to unprivileged processes, not the larger count that includes the
// superuser's reserve. With 1,000 blocks of 4,096 bytes the result is 4,096,000. On failure begin
// skips its space check and accepts the drop.
std::optional<std::int64_t> free_bytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// Returns the root for all staged drops, made if needed, and fails unless it is a real folder
// owned by the effective user with mode 0700.
std::expected<fs::path, std::string> prepare_staging_folder(const fs::path& configured) {
  fs::path root = configured;
  if (root.empty()) {
    // No fallback to a shared temporary folder: staged files must stay private to the user.
    auto local = platform::known_folder_path(platform::KnownFolder::LocalAppData);
    if (!local) return std::unexpected("no local application-data folder");
    root = *local / "quelby" / "desktop-files";
  }
  // Every folder made on the way is the user's alone whatever the umask.
  if (root.has_parent_path()) (void)platform::create_folders_with_mode(root.parent_path(), 0700);
  // The call returns an error, so a true value means failure. A folder that already exists is
  // accepted here and judged by the checks below.
  if (auto made = platform::create_folder_with_mode(root, 0700); made && made != std::errc::file_exists) {
    return std::unexpected("create " + root.string() + ": " + made.message());
  }
  // lstat looks at the entry itself, so a link in the folder's place is seen as a link. The type
  // and owner are checked before chmod, which would follow a link.
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) return std::unexpected("inspect " + root.string() + ": " + std::strerror(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(root.string() + " is a link");
  if (!S_ISDIR(info.st_mode)) return std::unexpected(root.string() + " is not a folder");
  if (info.st_uid != ::geteuid()) return std::unexpected(root.string() + " belongs to another user");
  // The mask takes in the set-id and sticky bits too, so 01700 is also reset to 0700.
  if ((info.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0) {
    return std::unexpected("make " + root.string() + " private: " + std::strerror(errno));
  }
  return root;
}

// One inbound drop. The fields that change after begin (received, completed, done, last_at,
// finished) are touched under mu_; the others stay fixed once the drop is in drops_, so deliver
// may read them without the lock. A path enters received when a stream claims it and completed
// when all its bytes are written. Once finished is set, no further cancel or delivery starts.
struct FileTransfers::Drop {
  std::string id, owner;
  double nx = 0, ny = 0;
  fs::path dir;
  std::map<std::string, FileItem> items;
  std::vector<std::string> dirs;
  std::vector<std::string> top;
  std::set<std::string> received, completed;
  std::int64_t total = 0, done = 0;
  Clock::time_point last_at{};
  bool finished = false;
};

// The object has to be owned by a shared_ptr, since handle, maybe_deliver and start_probe take
// shared or weak references to it. The background threads are not started here; start_probe does
// that.
std::expected<std::shared_ptr<FileTransfers>, std::string> FileTransfers::create(const fs::path& root,
                                                                                std::shared_ptr<ControlLease> lease,
                                                                                FileSink sink,
                                                                                std::shared_ptr<FileBackend> backend,
                                                                                Options options) {
  auto staging = prepare_staging_folder(root);
  if (!staging) return std::unexpected(staging.error());
  std::shared_ptr<FileTransfers> transfers(
      new FileTransfers(*staging, std::move(lease), std::move(sink), std::move(backend), std::move(options)));
  transfers->sweep();
  return transfers;
}

FileTransfers::FileTransfers(fs::path root, std::shared_ptr<ControlLease> lease, FileSink sink,
                             std::shared_ptr<FileBackend> backend, Options options)
    : root_(std::move(root)),
      lease_(std::move(lease)),
      sink_(std::move(sink)),
      backend_(std::move(backend)),
      options_(std::move(options)) {
  // Clock and free-space calls can be replaced through the options; an empty one gets the real one
  // here, so later code calls both without checking.
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.free_space) options_.free_space = free_bytes;
}

FileTransfers::~FileTransfers() { stop(); }

// Runs at creation and removes drop folders whose own modification time is more than 24 hours old.
// Folders left after a delivery, or kept after a failed one, are cleared this way.
void FileTransfers::sweep() {
  // Only our own drop folders are removed: the user may have named a folder holding other things.
  std::error_code error;
  auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with("drop-")) continue;
    std::error_code kind_error;
    // is_directory follows links, so a link to a folder passes it; the separate link test is what
    // leaves such an entry alone.
    if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
    auto changed = fs::last_write_time(it->path(), kind_error);
    if (!kind_error && now - changed > stale_staging) remove_staging(it->path());
  }
}

// Without a spawn option the work runs on a detached thread that stop does not wait for, so the
// function passed in must itself keep the object alive, as the callers do with shared_from_this.
void FileTransfers::run_async(std::function<void()> fn) {
  if (options_.spawn) {
    options_.spawn(std::move(fn));
  } else {
    std::thread(std::move(fn)).detach();
  }
}

// Reads the attributes anew at each call, so a changed grant takes effect at the next check. Files
// must be "v1"; control must also be "v1" unless the viewer has no "quelby.cid" attribute at all.
// A missing attribute compares unequal to "v1".
bool FileTransfers::permitted(const std::string& identity) {
  if (!identity.starts_with("viewer-") || !sink_.attributes) return false;
  auto attributes = sink_.attributes(identity);
  if (!attributes) return false;
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = attributes->find(key);
    if (it == attributes->end()) return std::nullopt;
    return it->second;
  };
  if (value("quelby.files") != "v1") return false;
  return value("quelby.control") == "v1" || !value("quelby.cid");
}

bool FileTransfers::may_stream(const std::string& identity) { return holds_lease(identity) && permitted(identity); }

// An empty identity is turned away first, so it cannot match an empty owner.
bool FileTransfers::holds_lease(const std::string& identity) {
  return !identity.empty() && lease_->current_owner() == identity;
}

// Reports the same limits that begin and announce enforce.
json FileTransfers::capabilities() {
  return {{"protocol", "v1"},  {"backend", backend_->kind()},    {"drop", true},
          {"drag_out", true},  {"max_total", max_file_bytes},    {"max_entries", max_file_entries}};
}

// A failed send is logged and not repeated; the state of the drop does not depend on the viewer
// having got the message.
void FileTransfers::reply(const std::string& identity, const json& message) {
  if (!sink_.send_to) return;
  if (auto sent = sink_.send_to(identity, message.dump()); !sent) {
    log_line("files: reply to " + identity + ": " + sent.error());
  }
}

// "refused" means the drop was not taken on and nothing of it is in drops_; a drop that fails
// after being accepted is reported as "failed" by cancel or deliver.
void FileTransfers::refuse(const std::string& identity, const std::string& id, const std::string& reason) {
  reply(identity, {{"type", "file_drop_status"}, {"id", id}, {"state", "refused"}, {"reason", reason}});
}

// Malformed JSON and messages without a valid id are dropped silently, since a reply needs an id
// to refer to. The parse is told not to throw and yields a non-object instead.
void FileTransfers::handle(const std::string& identity, const std::string& payload) {
  auto message = json::parse(payload, nullptr, false);
  if (!message.is_object()) return;
  auto id_it = message.find("id");
  if (id_it == message.end() || !id_it->is_string() || !valid_transfer_id(id_it->get<std::string>())) return;
  const std::string id = *id_it;
  const std::string kind = message.value("kind", json("")).is_string() ? message.value("kind", "") : "";
  if (!permitted(identity)) return refuse(identity, id, "not_permitted");
  if (kind == "file_drop_begin") {
    begin(identity, message, id);
  } else if (kind == "file_drop_cancel") {
    cancel(identity, id, "cancelled");
  } else if (kind == "remote_file_fetch") {
    // Fetching streams whole files and can take long, so it leaves the calling thread; the
    // captured shared pointer keeps the object alive meanwhile.
    run_async([self = shared_from_this(), identity, id] { self->fetch(identity, id); });
  } else if (kind == "remote_file_drag_leave") {
    leave(identity, id);
  }
}

// Checks the whole announcement before touching the disk, so a refusal for its contents leaves
// nothing behind. The drop is stored before "accepted" is sent, so that a stream sent in answer
// finds it.
void FileTransfers::begin(const std::string& identity, const json& message, const std::string& id) {
  auto fraction = [&](const char* key) -> std::optional<double> {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    // Written as a negated range test so that NaN, for which both comparisons are false, is turned
    // away too.
    if (!(v >= 0 && v <= 1)) return std::nullopt;
    return v;
  };
  auto nx = fraction("nx"), ny = fraction("ny");
  auto items_it = message.find("items");
  if (!nx || !ny || items_it == message.end() || !items_it->is_array() || items_it->empty() ||
      items_it->size() > max_file_entries) {
    return refuse(identity, id, "invalid_drop");
  }
  auto drop = std::make_shared<Drop>();
  drop->id = id;
  drop->owner = identity;
  drop->nx = *nx;
  drop->ny = *ny;
  std::set<std::string> seen;
  std::set<std::string> top_seen;
  for (const auto& entry : *items_it) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
      return refuse(identity, id, "invalid_path");
    }
    auto path = clean_rel_path(entry["path"].get<std::string>());
    auto size_it = entry.find("size");
    std::int64_t size = 0;
    if (size_it != entry.end()) {
      if (!size_it->is_number_integer()) return refuse(identity, id, "invalid_path");
      // An unsigned JSON number beyond the signed 64-bit range turns negative here and is refused
      // by the size check below.
      size = size_it->get<std::int64_t>();
    }
    bool dir = entry.contains("dir") && entry["dir"].is_boolean() && entry["dir"].get<bool>();
    // Insertion into seen also catches duplicates, including a folder and a file announced under
    // the same cleaned path.
    if (!path || !seen.insert(*path).second || size < 0 || size > max_file_bytes) {
      return refuse(identity, id, "invalid_path");
    }
    // The backend gets top-level entries, not every file. "docs/a.txt" and "docs/b.txt" add "docs"
    // once, in order of first appearance.
    auto first = path->substr(0, path->find('/'));
    if (top_seen.insert(first).second) drop->top.push_back(first);
    if (dir) {
      drop->dirs.push_back(*path);
    } else {
      drop->items[*path] = {*path, size, false};
      drop->total += size;
    }
  }
  if (drop->total > max_file_bytes) return refuse(identity, id, "too_large");
  // A file cannot also be a parent. With file "a" and entry "a/b", the search for "a/" lands on
  // "a/b" and the drop is refused. Searching from "a/" rather than looking at the next entry
  // matters because "a-b" sorts between the two.
  for (const auto& [path, item] : drop->items) {
    auto prefix = path + "/";
    auto after = seen.lower_bound(prefix);
    if (after != seen.end() && after->starts_with(prefix)) return refuse(identity, id, "invalid_path");
  }
  if (auto space = options_.free_space(root_); space && *space < drop->total + space_reserve) {
    return refuse(identity, id, "no_space");
  }
  {
    std::lock_guard lock(mu_);
    auto now = options_.now();
    // Old finished drops are forgotten before the duplicate check, which makes their ids usable
    // again.
    std::erase_if(drops_, [&](const auto& entry) {
      return entry.second->finished && now - entry.second->last_at > drop_memory;
    });
    // One unfinished drop blocks new ones from every viewer, not just from its owner.
    for (const auto& [other_id, other] : drops_) {
      if (!other->finished) return refuse(identity, id, "busy");
    }
    if (drops_.count(id)) return refuse(identity, id, "duplicate");
    drop->dir = root_ / ("drop-" + random_suffix());
    // A true value is an error here as well.
    if (platform::create_folder_with_mode(drop->dir, 0700)) return refuse(identity, id, "staging_failed");
    // A dropped folder is staged as its files are (0755 beside their 0644) whatever the umask: under
    // umask 000 it would be every account's, and another could put its own files among what is
    // delivered.
    for (const auto& dir : drop->dirs) (void)platform::create_folders_with_mode(drop->dir / dir, 0755);
    drop->last_at = now;
    drops_[id] = drop;
  }
  reply(identity, {{"type", "file_drop_status"}, {"id", id}, {"state", "accepted"}});
  // A drop of folders alone has no streams to wait for: zero of zero files are complete, so it is
  // delivered at once.
  maybe_deliver(id);
}

// Ends an unfinished drop for its owner; a wrong owner, an unknown id or a finished drop is
// ignored without a reply. Setting finished under the lock lets one caller through, and the entry
// stays so that the id is remembered. The folder is removed after the lock is released, as that
// can be slow.
void FileTransfers::cancel(const std::string& identity, const std::string& id, const std::string& reason) {
  fs::path dir;
  {
    std::lock_guard lock(mu_);
    auto it = drops_.find(id);
    if (it == drops_.end() || it->second->owner != identity || it->second->finished) return;
    it->second->finished = true;
    dir = it->second->dir;
  }
  remove_staging(dir);
  reply(identity, {{"type", "file_drop_status"}, {"id", id}, {"state", "failed"}, {"reason", reason}});
}

// Takes one file's stream on the caller's thread. The file is claimed under mu_, then read and
// written without it, the lock being taken briefly after each chunk to record progress.
void FileTransfers::receive(const std::string& identity, const std::map<std::string, std::string>& attributes,
                            ByteSource source) {
  // Reads the stream to its end or first error and throws the bytes away, so the sender is not
  // left with an unread stream.
  auto discard = [&] {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      auto n = source(buffer);
      if (!n || *n == 0) return;
    }
  };
  auto attribute = [&](const char* key) {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
  };
  const std::string id = attribute("id");
  auto path = clean_rel_path(attribute("path"));
  fs::path target;
  std::int64_t declared = 0;
  {
    bool taken = false;
    if (path && holds_lease(identity) && permitted(identity)) {
      std::lock_guard lock(mu_);
      auto it = drops_.find(id);
      if (it != drops_.end() && !it->second->finished && it->second->owner == identity &&
          it->second->items.count(*path) && !it->second->received.count(*path)) {
        // Claiming the path before any byte is written means a second stream for the same file is
        // discarded instead of writing beside the first.
        it->second->received.insert(*path);
        target = it->second->dir / *path;
        declared = it->second->items[*path].size;
        taken = true;
      }
    }
    if (!taken) return discard();
  }
  (void)platform::create_folders_with_mode(target.parent_path(), 0755);
  // O_EXCL and O_NOFOLLOW make the open fail if anything, a link included, already stands at that
  // name.
  int fd = platform::open_with_mode(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    discard();
    return cancel(identity, id, "staging_failed");
  }
  std::string failure;
  std::int64_t written = 0;
  std::vector<std::uint8_t> buffer(copy_chunk);
  for (;;) {
    auto n = source(buffer);
    if (!n) {
      // A stream that went idle frees its slot before the drop's own stall limit: said as the stall it is.
      failure = n.error() == byte_source_stalled ? "stalled" : "staging_failed";
      break;
    }
    if (*n == 0) break;
    // Checked before writing, so the file does not outgrow what was announced. With 100 bytes
    // declared and 60 written, a chunk of 50 would make 110 and fails the drop.
    if (written + static_cast<std::int64_t>(*n) > declared) {
      failure = "size_mismatch";
      break;
    }
    size_t off = 0;
    // write may take fewer bytes than asked, so the rest is offered again until the chunk is out.
    while (off < *n) {
      ssize_t w = ::write(fd, buffer.data() + off, *n - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    if (off < *n) {
      failure = "staging_failed";
      break;
    }
    written += static_cast<std::int64_t>(*n);
    {
      std::lock_guard lock(mu_);
      if (auto it = drops_.find(id); it != drops_.end()) {
        it->second->done += static_cast<std::int64_t>(*n);
        // Each chunk restarts the stall clock of the whole drop, so files still waiting do not
        // count as stalled while another one moves.
        it->second->last_at = options_.now();
      }
    }
    // Sending files counts as use of the lease, even with no mouse or keyboard input.
    lease_->touch(identity, options_.now());
  }
  ::close(fd);
  if (!failure.empty()) {
    discard();
    return cancel(identity, id, failure);
  }
  // A stream that ends early fails the whole drop, just as one that runs over does.
  if (written != declared) return cancel(identity, id, "size_mismatch");
  {
    std::lock_guard lock(mu_);
    auto it = drops_.find(id);
    // The drop may have been cancelled while this file was being written; cancel has already told
    // the viewer, so nothing is sent here.
    if (it == drops_.end() || it->second->finished) return;
    it->second->completed.insert(*path);
  }
  maybe_deliver(id);
}

// Fails drops without progress for longer than the stall limit, and those whose owner lost the
// lease. They are gathered under mu_ and cancelled after it is released, because cancel takes the
// same lock. A drop that finishes in between is left alone by cancel's own check.
void FileTransfers::check_stalls() {
  std::vector<std::pair<std::string, std::string>> cancels;  // owner, id
  std::vector<std::string> reasons;
  {
    std::lock_guard lock(mu_);
    auto now = options_.now();
    for (const auto& [id, drop] : drops_) {
      if (drop->finished) continue;
      if (now - drop->last_at > stall_limit) {
        cancels.emplace_back(drop->owner, id);
        reasons.push_back("stalled");
      } else if (lease_->current_owner() != drop->owner) {
        cancels.emplace_back(drop->owner, id);
        reasons.push_back("control_lost");
      }
    }
  }
  for (size_t i = 0; i < cancels.size(); ++i) cancel(cancels[i].first, cancels[i].second, reasons[i]);
}

// Called after begin and after each completed file. Testing the count and setting finished under
// one lock means that, of two streams ending together, just one starts the delivery, and a later
// cancel can no longer remove the folder.
void FileTransfers::maybe_deliver(const std::string& id) {
  std::shared_ptr<Drop> drop;
  {
    std::lock_guard lock(mu_);
    auto it = drops_.find(id);
    if (it == drops_.end() || it->second->finished) return;
    if (it->second->completed.size() != it->second->items.size()) return;
    it->second->finished = true;
    drop = it->second;
  }
  run_async([self = shared_from_this(), drop] { self->deliver(drop); });
}

void FileTransfers::deliver(std::shared_ptr<Drop> drop) {
  // Deliveries run one at a time, even if several are queued on different threads.
  std::lock_guard once(deliver_once_);
  auto failed = [&](const std::string& reason, bool kept) {
    json status = {{"type", "file_drop_status"}, {"id", drop->id}, {"state", "failed"}, {"reason", reason}};
    if (kept) status["kept_at"] = drop->dir.string();
    reply(drop->owner, status);
  };
  // Control may have passed to someone else since the last file arrived, so the lease is checked
  // once more before anything reaches the desktop.
  if (!holds_lease(drop->owner)) {
    remove_staging(drop->dir);
    return failed("control_lost", false);
  }
  std::vector<fs::path> paths;
  for (const auto& top : drop->top) paths.push_back(drop->dir / top);
  auto delivered = backend_->deliver(paths, drop->nx, drop->ny);
  // The staged files are kept when the backend fails, and the viewer is told where they are. After
  // a success they stay as well; sweep removes them at a later start.
  if (!delivered) {
    log_line("files: deliver " + drop->id + ": " + delivered.error());
    const auto& error = delivered.error();
    // Two backend errors are passed on as they are; others go to the log in full and reach the
    // viewer as "drop_failed".
    std::string reason = error == "no_drop_target" || error == "drop_refused" ? error : "drop_failed";
    return failed(reason, true);
  }
  reply(drop->owner, {{"type", "file_drop_status"}, {"id", drop->id}, {"state", "delivered"}, {"target", *delivered}});
}

// Follows which buttons are down for the viewer who last sent such input. Input from another
// identity starts from an empty set, so a press by one viewer is not credited to the next.
void FileTransfers::observe_input(const std::string& identity, const std::string& kind, const std::string& payload) {
  if (kind != "mouse" && kind != "release_all" && kind != "control_release") return;
  auto message = json::parse(payload, nullptr, false);
  std::lock_guard lock(mu_);
  if (identity != held_by_) {
    held_.clear();
    held_by_ = identity;
  }
  if (kind == "mouse" && message.is_object()) {
    std::int64_t button = message.contains("button") && message["button"].is_number_integer()
                              ? message["button"].get<std::int64_t>()
                              : 0;
    std::string action = message.contains("action") && message["action"].is_string() ? message["action"] : "";
    if (action == "down") held_.insert(button);
    if (action == "up") held_.erase(button);
  } else {
    // Reached by release_all and control_release, and also by a mouse message that is not a JSON
    // object; all of them count as every button being up.
    held_.clear();
  }
  // With the last button up the press is over, so the next press may announce a drag again, even
  // of the same files. The announced drag itself is kept, so the viewer can still fetch it after
  // letting go.
  if (held_.empty()) {
    last_probe_.clear();
    drag_seen_ = false;
  }
}

// Asks the backend while a button is held and no drag has been announced in this press. The
// backend is called without mu_, so a slow probe does not hold up input or transfers.
void FileTransfers::probe_once() {
  std::string owner;
  {
    std::lock_guard lock(mu_);
    if (held_.empty() || drag_seen_) return;
    owner = held_by_;
  }
  if (!holds_lease(owner) || !permitted(owner)) return;
  auto paths = backend_->probe_drag();
  if (!paths || paths->empty()) return;
  announce(owner, *paths);
}

// Lists the dragged files to the viewer and keeps the list for fetch. The viewer sees relative
// names; the real paths stay in drag.roots, keyed by top-level name.
void FileTransfers::announce(const std::string& owner, const std::vector<fs::path>& paths) {
  std::string joined;
  for (const auto& path : paths) joined += (joined.empty() ? "" : "\n") + path.string();
  {
    std::lock_guard lock(mu_);
    if (joined == last_probe_) return;
    last_probe_ = joined;
    drag_seen_ = true;
  }
  Drag drag;
  // The viewer sends this id back, so it must pass valid_transfer_id: "rd-" and 19 digits make 22
  // characters, within 8 to 64.
  drag.id = "rd-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  drag.owner = owner;
  std::string refused;
  // Records the file's identity beside its name and size, so that fetch can tell whether the same
  // file is still at that path. An entry whose identity cannot be taken is left out.
  auto add = [&](const std::string& path, const fs::path& found, const struct stat& info) {
    DragItem entry;
    entry.item.path = path;
    entry.item.dir = S_ISDIR(info.st_mode);
    entry.item.size = entry.item.dir ? 0 : static_cast<std::int64_t>(info.st_size);
    auto judged = platform::judged_file_at(found);
    if (!judged) return;
    entry.file = *judged;
    drag.items.push_back(entry);
  };
  for (const auto& path : paths) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      refused = "unreadable";
      break;
    }
    auto name = clean_rel_path(path.filename().string());
    // Two dragged items may share a name when they come from different folders; the first keeps it
    // and later ones are skipped, since roots holds one path per name.
    if (!name || name->find('/') != std::string::npos || drag.roots.count(*name)) continue;
    drag.roots[*name] = path;
    if (S_ISREG(info.st_mode)) {
      add(*name, path, info);
    } else if (S_ISDIR(info.st_mode)) {
      add(*name, path, info);
      std::error_code error;
      fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error), end;
      // The walk may go one entry past the limit, which is how the check below tells too many from
      // exactly enough.
      for (; !error && it != end && drag.items.size() <= max_file_entries; it.increment(error)) {
        auto relative = it->path().lexically_relative(path).generic_string();
        auto clean = clean_rel_path(*name + "/" + relative);
        struct stat entry {};
        // Links are left out, as are names clean_rel_path refuses. For a refused folder the
        // recursion is turned off, so its contents are not listed under a name the viewer never
        // got.
        if (!clean || ::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) {
          if (it->is_directory()) it.disable_recursion_pending();
          continue;
        }
        if (S_ISDIR(entry.st_mode) || S_ISREG(entry.st_mode)) add(*clean, it->path(), entry);
      }
    }
    if (drag.items.size() > max_file_entries) break;
  }
  // Sorting by path puts a folder before its contents, since "a" sorts before "a/b".
  std::sort(drag.items.begin(), drag.items.end(),
            [](const DragItem& a, const DragItem& b) { return a.item.path < b.item.path; });
  for (const auto& entry : drag.items) drag.total += entry.item.size;
  if (refused.empty() && drag.items.size() > max_file_entries) refused = "too_many";
  if (refused.empty() && drag.total > max_file_bytes) refused = "too_large";
  json message = {{"type", "remote_file_drag"}, {"id", drag.id}};
  if (!refused.empty()) {
    message["refused"] = refused;
  } else {
    json items = json::array();
    for (const auto& entry : drag.items) items.push_back(item_json(entry.item));
    message["items"] = std::move(items);
    message["total_bytes"] = drag.total;
  }
  reply(owner, message);
  // A refused drag is not stored, so a fetch with its id is answered with "no_drag".
  if (refused.empty()) {
    std::lock_guard lock(mu_);
    drag_ = std::move(drag);
  }
}

namespace {

// Opens `relative` below the folder `root_fd` one component at a time, never following a link.
int open_below(int root_fd, const std::string& relative) {
  // Works on a duplicate, because the loop closes each folder it leaves and root_fd still belongs
  // to the caller.
  int dir = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  size_t start = 0;
  for (;;) {
    size_t end = relative.find('/', start);
    std::string component = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    int flags = O_NOFOLLOW | O_CLOEXEC | (end == std::string::npos ? O_RDONLY : O_RDONLY | O_DIRECTORY);
    int next = ::openat(dir, component.c_str(), flags);
    ::close(dir);
    if (next < 0 || end == std::string::npos) return next;
    dir = next;
    start = end + 1;
  }
}

}  // namespace

// Streams the announced files one after another. It works on a copy of the drag, so a new
// announcement meanwhile does not change the list. A file that is gone or changed is skipped, and
// the count in the final "done" covers the files sent, which may be fewer than announced.
void FileTransfers::fetch(const std::string& identity, const std::string& id) {
  std::optional<Drag> drag;
  {
    std::lock_guard lock(mu_);
    if (drag_ && drag_->id == id && drag_->owner == identity) drag = drag_;
  }
  auto status_failed = [&](const char* reason) {
    reply(identity, {{"type", "remote_file_fetch_status"}, {"id", id}, {"state", "failed"}, {"reason", reason}});
  };
  if (!drag) return status_failed("no_drag");
  std::int64_t files = 0;
  for (const auto& entry : drag->items) {
    if (entry.item.dir) continue;
    if (!holds_lease(identity)) return status_failed("control_lost");
    // A renewed grant may have taken the files permission away since the fetch began.
    if (!permitted(identity)) return status_failed("not_permitted");
    const auto& path = entry.item.path;
    auto slash = path.find('/');
    // For a top-level file slash is npos, and substr then gives the whole path, which is its key
    // in roots.
    auto root = drag->roots.find(path.substr(0, slash));
    if (root == drag->roots.end()) continue;
    int fd = -1;
    if (slash == std::string::npos) {
      fd = ::open(root->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      int root_fd = ::open(root->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (root_fd >= 0) {
        fd = open_below(root_fd, path.substr(slash + 1));
        ::close(root_fd);
      }
    }
    if (fd < 0) continue;
    struct stat info {};
    // Only the very file the viewer was shown goes out.
    const auto opened = platform::judged_file_of(fd);
    // The checks are made on the open descriptor, so what is checked is what is read, even if the
    // path is replaced afterwards.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !opened || *opened != entry.file ||
        info.st_size != entry.item.size) {
      ::close(fd);
      continue;
    }
    // Caps the stream at the announced size, so a file that grows while being read sends no more
    // than the viewer was told. The count is shared so that copies of the source continue from the
    // same place.
    auto remaining = std::make_shared<std::int64_t>(entry.item.size);
    ByteSource source = [fd, remaining](std::span<std::uint8_t> buffer) -> std::expected<size_t, std::string> {
      if (*remaining <= 0) return 0;
      size_t want = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), *remaining);
      ssize_t n = ::read(fd, buffer.data(), want);
      if (n < 0) return std::unexpected(std::string("read: ") + std::strerror(errno));
      *remaining -= n;
      return static_cast<size_t>(n);
    };
    auto name = fs::path(path).filename().string();
    // The source reads from fd, which is closed as soon as this call returns, so the source must
    // not be used after that.
    auto streamed = sink_.stream_to ? sink_.stream_to(identity, {{"id", id}, {"path", path}}, name, entry.item.size,
                                                      source)
                                    : std::unexpected(std::string("no stream transport"));
    ::close(fd);
    if (!streamed) {
      log_line("files: stream " + id + ": " + streamed.error());
      return status_failed("stream_failed");
    }
    lease_->touch(identity, options_.now());
    ++files;
  }
  reply(identity, {{"type", "remote_file_fetch_status"}, {"id", id}, {"state", "done"}, {"files", files}});
}

// Lets only the owner of the current drag cancel it at the backend. drag_ is kept, so a fetch with
// the same id still works afterwards.
void FileTransfers::leave(const std::string& identity, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (!drag_ || drag_->id != id || drag_->owner != identity) return;
  }
  backend_->cancel_drag();
}

// Starts the two periodic threads once; a second call, or one after stop, does nothing. The
// threads hold a weak reference between steps, so they do not keep the object alive, and a strong
// one during each step.
void FileTransfers::start_probe() {
  if (!options_.background) return;
  std::lock_guard lock(stop_mu_);
  if (stopped_ || !background_.empty()) return;
  std::weak_ptr<FileTransfers> weak = weak_from_this();
  auto loop = [this, weak](std::chrono::milliseconds every, void (FileTransfers::*step)()) {
    for (;;) {
      {
        std::unique_lock lock(stop_mu_);
        // The wait ends early when stop sets the flag, so stopping does not have to wait out the
        // interval.
        if (stop_cv_.wait_until(lock, platform::deadline_after(every), [&] { return stopped_; })) return;
      }
      if (auto self = weak.lock()) (self.get()->*step)();
    }
  };
  background_.emplace_back(loop, probe_interval, &FileTransfers::probe_once);
  background_.emplace_back(loop, std::chrono::milliseconds(1000), &FileTransfers::check_stalls);
}

void FileTransfers::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
    // The threads are moved out and joined without stop_mu_, because the loops need that lock to
    // see stopped_. A second call finds the list empty.
    threads = std::move(background_);
  }
  stop_cv_.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace quelby::publisher
