/*
 * Finds leftover temporaries in a fixed set of folders under a home and removes those that no
 * running process still needs. A pass first lists the folders through open descriptors and matches
 * names to kinds, then takes one process snapshot, then judges and removes through the same
 * descriptors. The listing must come before the snapshot: a writer that starts later cannot own a
 * name already listed. Partial downloads carry no writer and go by age instead. Failures are kept
 * in one mutex-guarded map of warnings by path, where a later success for the same path erases the
 * entry.
 */
#include "host/service/temp_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "host/common/small_helpers.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_facts.hpp"
#include "platform/security.hpp"
#include "platform/tree_removal.hpp"

namespace quelby::service {
namespace fs = std::filesystem;
namespace {

using Kind = TempNameKind;

// The packs this platform downloads, the Cell runtime and voice packs of Windows among them.
constexpr std::array<std::string_view, 9> download_prefixes = {
    ".k2k-host-runtime-exo",         ".k2k-host-runtime-cell",          ".k2k-host-runtime-voice",
    ".k2k-host-lume-linux-image",    ".k2k-host-runtime-training",      ".k2k-host-runtime-cell-linux",
    ".k2k-host-runtime-voice-linux", ".k2k-host-runtime-cell-windows",  ".k2k-host-runtime-voice-windows"};
// The closing dash belongs to the prefix, so what after_prefix_pid leaves is the writer's tag
// alone.
constexpr std::string_view template_install_prefix = ".k2k-template-ubuntu-2604-arm64-install-";
constexpr std::string_view install_record_prefix = "..quelby-ubuntu-install.json-";

std::string message(std::string_view key, std::string_view english,
                    const std::vector<std::pair<std::string, std::string>>& params = {}) {
  return foundation::fill_placeholders(foundation::native_text(key, english), params);
}

bool all_digits(std::string_view text) {
  // Empty text is refused, so a name that ends right after its dash has no valid counter.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_hex(std::string_view text) {
  // Empty text passes here, so callers must have fixed the length first, as is_valid_uuid does.
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The writer's tag, read by the platform's one reader of such names.
TempNameMatch writer(std::string_view tag) {
  const auto named = platform::temporary_writer_of_tag(tag);
  if (!named) return {};
  return {TempNameMatch::Kind::writer, static_cast<std::uint32_t>(named->pid), named->start_ticks,
          named->pid_namespace};
}

platform::TemporaryWriter writer_of(const TempNameMatch& match) {
  return platform::TemporaryWriter{static_cast<pid_t>(match.pid), match.start_ticks, match.pid_namespace};
}

bool writer_runs(const TempNameMatch& match) { return platform::temporary_writer_runs(writer_of(match)); }

// "<writer>-<digits>"
TempNameMatch pid_and_counter(std::string_view rest) {
  // The tag ends at the first dash and the rest must be digits alone: "812-5" gives the tag "812",
  // while "812-5-1" is refused.
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || !all_digits(rest.substr(dash + 1))) return {};
  return writer(rest.substr(0, dash));
}

TempNameMatch download_archive(std::string_view name) {
  constexpr std::string_view suffix = ".tar.gz";
  constexpr std::string_view marker = "-download-";
  if (!name.ends_with(suffix)) return {};
  name.remove_suffix(suffix.size());
  // For ".k2k-host-runtime-exo-download-812-5.tar.gz" the suffix is already off, the part before
  // the marker is ".k2k-host-runtime-exo" and "812-5" goes on to pid_and_counter.
  auto at = name.find(marker);
  if (at == std::string_view::npos) return {};
  const auto prefix = name.substr(0, at);
  // The prefix must equal an entry in full. A pack with a longer name needs its own entry, even
  // when a shorter one begins it.
  if (std::find(download_prefixes.begin(), download_prefixes.end(), prefix) == download_prefixes.end()) return {};
  return pid_and_counter(name.substr(at + marker.size()));
}

TempNameMatch after_prefix_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return {};
  return writer(name.substr(prefix.size()));
}

// ".install-<writer>", or ".install-<writer>-<time>" as a Cell runtime installation names its staging folder.
TempNameMatch install_folder(std::string_view name) {
  constexpr std::string_view prefix = ".install-";
  if (!name.starts_with(prefix)) return {};
  name.remove_prefix(prefix.size());
  // A dash decides between the two forms, so this works only while a tag holds no dash itself.
  if (name.find('-') != std::string_view::npos) return pid_and_counter(name);
  return writer(name);
}

TempNameMatch runtime_status(std::string_view name) {
  constexpr std::string_view prefix = ".runtime-status.";
  // The length test keeps prefix and suffix from sharing their dot. ".runtime-status.tmp" passes
  // both other tests with 19 characters, but 16 + 4 are needed; without the test the length below
  // would wrap around to a huge value.
  if (!name.starts_with(prefix) || !name.ends_with(".tmp") || name.size() < prefix.size() + 4) return {};
  return writer(name.substr(prefix.size(), name.size() - prefix.size() - 4));
}

TempNameMatch seed(std::string_view name) {
  constexpr std::string_view prefix = ".seed-";
  if (!name.starts_with(prefix)) return {};
  name.remove_prefix(prefix.size());
  // A seed is a folder or the image beside it, so ".seed-812-5" and ".seed-812-5.iso" name the
  // same writer.
  if (name.ends_with(".iso")) name.remove_suffix(4);
  return pid_and_counter(name);
}

TempNameMatch stage(std::string_view name) {
  constexpr std::string_view prefix = ".stage-";
  if (!name.starts_with(prefix)) return {};
  name.remove_prefix(prefix.size());
  // The bare UUID must be tried before the split. Cut at its first dash, a dashed UUID leaves 27
  // characters, which are no UUID, and the name would be refused. Such a name tells no writer, so
  // in_use keeps it while another instance runs.
  if (is_valid_uuid(name)) return {TempNameMatch::Kind::no_writer, 0, std::nullopt, std::nullopt};
  auto dash = name.find('-');
  if (dash == std::string_view::npos || !is_valid_uuid(name.substr(dash + 1))) return {};
  return writer(name.substr(0, dash));
}

TempNameMatch install_record(std::string_view name) {
  if (!name.starts_with(install_record_prefix)) return {};
  name.remove_prefix(install_record_prefix.size());
  if (!name.ends_with(".tmp")) return {};
  name.remove_suffix(4);
  // Only the first dash separates tag and UUID; the later ones belong to the UUID.
  auto dash = name.find('-');
  if (dash == std::string_view::npos || !is_valid_uuid(name.substr(dash + 1))) return {};
  return writer(name.substr(0, dash));
}

// Says which type an entry must have on disk to be removed; sweep_folder leaves a name whose entry
// is of the other type.
bool is_folder_kind(Kind kind, std::string_view name) {
  switch (kind) {
    case Kind::install_folder:
    case Kind::template_install_folder:
    case Kind::stage_folder:
      return true;
    case Kind::seed:
      // A leading dot starts no extension, so ".seed-812-5" counts as a folder and
      // ".seed-812-5.iso" as a file.
      return fs::path(std::string(name)).extension().empty();
    default:
      return false;
  }
}

std::string lower_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// A real folder: readable without following a link, a folder, and no link.
bool is_real_folder(const fs::path& path) {
  auto attributes = platform::query_file_attributes(path);
  return attributes && (*attributes & platform::file_attribute::directory) &&
         !(*attributes & platform::file_attribute::reparse_point);
}

std::optional<std::string> owner_of(const fs::path& path) {
  auto owner = platform::path_owner_sid_of(path);
  if (!owner) return std::nullopt;
  return *owner;
}

// Holds the latest warning for each path. Both members are used together: take the lock before
// touching the map.
struct Warnings {
  std::mutex lock;
  std::map<fs::path, std::string> by_path;
};

Warnings& warnings() {
  // Built on first use, which the language makes safe when several threads arrive at once.
  static Warnings instance;
  return instance;
}

bool valid_unicode_path(const fs::path& path) { return foundation::is_valid_utf8(path.native()); }

// Whether each writer met in this pass runs: a crowd of names of one writer asks the process
// table once. A writer's id taken by a later process meanwhile is told by its start, as before.
class WriterVerdicts {
 public:
  bool runs(const TempNameMatch& match) {
    const auto key = std::tuple(match.pid, match.start_ticks, match.pid_namespace);
    if (auto known = verdicts_.find(key); known != verdicts_.end()) return known->second;
    // The answer stays for the life of this object. A writer that ends after it was asked about
    // still counts as running, so its names wait for a later pass.
    return verdicts_.emplace(key, writer_runs(match)).first->second;
  }

 private:
  std::map<std::tuple<std::uint32_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>>, bool> verdicts_;
};

// Whether the writer its name gives, or a tool that may be working on it, keeps a temporary.
bool in_use(Kind kind, const TempNameMatch& match, const TempFileOwners& owners, WriterVerdicts& writers) {
  // This process's own (same id and start) runs; an earlier process with this id that is gone
  // does not.
  if (match.kind == TempNameMatch::Kind::writer && writers.runs(match)) return true;
  // A name without a writer could belong to whichever other instance is running, so one such
  // instance keeps them all.
  if (match.kind == TempNameMatch::Kind::no_writer && owners.other_instance_running) return true;
  // The writer being gone is not enough: an archive or image tool may still be working on the
  // entry. The snapshot does not say which entry a tool uses, so one running tool holds back all
  // names of these kinds.
  switch (kind) {
    case Kind::download_archive:
    case Kind::install_folder:
    case Kind::template_install_folder:
    case Kind::stage_folder:
      return owners.archive_tool_running;
    case Kind::seed:
      return owners.vm_tool_running || owners.disk_image_tool_running;
    default:
      // Status files and install records depend on their writer alone.
      return false;
  }
}

// An inode number is unique only within its device, so both must agree.
bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One folder of the sweep, held open from its listing to its removals: its entries are looked at
// and removed through this descriptor, so the folder is checked once, not once an entry, and a
// link swapped in above it later cannot lead a removal elsewhere. The candidates' names lie one
// after another in one buffer; an entry costs its name and its writer, not a path.
struct ListedFolder {
  struct Entry {
    // Offset in `names` just past this entry's name. With "ab" and "cde" stored, the ends are 2
    // and 5, so name(1) takes 3 characters from offset 2. Names and entries must therefore be
    // appended together and in the same order.
    std::uint32_t name_end;
    Kind kind;
    TempNameMatch match;
  };
  fs::path folder;
  platform::FileHandle handle;
  // What the open descriptor showed, kept so that sweep_folder can tell whether the path still
  // leads to this very folder.
  struct stat about {};
  std::string names;
  std::vector<Entry> entries;
  std::optional<std::string> unreadable;  // why it could not be opened

  std::string name(std::size_t at) const {
    const std::size_t from = at == 0 ? 0 : entries[at - 1].name_end;
    return names.substr(from, entries[at].name_end - from);
  }
};

bool is_this_accounts(const struct stat& about) {
  // What this process makes is its effective uid's, or handed to the account it acts for.
  return about.st_uid == ::geteuid() || about.st_uid == platform::current_account_uid();
}

// Opens a folder of the sweep that is `home`'s own through real folders; none when it is not.
std::optional<ListedFolder> open_checked_folder(const fs::path& home, const fs::path& folder) {
  // A missing folder ends here too, so folders that were never made are passed over without a
  // warning.
  if (!is_safe_folder_under(home, folder)) return std::nullopt;
  ListedFolder listed;
  listed.folder = folder;
  auto handle = platform::open_folder_no_follow(folder);
  if (!handle) {
    // Only the path and the reason are filled in here. Callers must look at `unreadable` before
    // they use the handle.
    listed.unreadable = handle.error().text();
    return listed;
  }
  struct stat there {};
  // The check above went by path and the open came after it. Comparing the descriptor with what
  // the path shows now catches a folder exchanged in between.
  if (::fstat(handle->get(), &listed.about) != 0 || ::lstat(folder.c_str(), &there) != 0 ||
      !same_object(listed.about, there)) {
    return std::nullopt;
  }
  listed.handle = std::move(*handle);
  return listed;
}

// Reads the folder's entries and keeps this account's whose names say they are temporaries of one
// of `kinds`. 0 or the errno value of a listing that broke off; a stop asked for ends it between
// names (what was kept so far is then never swept).
int list_candidates(ListedFolder& listed, const std::vector<Kind>& kinds, const std::stop_token& stop) {
  // fdopendir takes over the descriptor it is given and closedir closes it. Working on a duplicate
  // leaves the folder's own handle open for the removals.
  const int copy = ::fcntl(listed.handle.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* entries = ::fdopendir(copy);
  if (entries == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(copy);
    return err;
  }
  int err = 0;
  while (!stop.stop_requested()) {
    // readdir returns null both at the end and on failure. Only an errno that was zero beforehand
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(entries);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !foundation::is_valid_utf8(name)) continue;
    for (auto kind : kinds) {
      auto match = temporary_file_owner_pid(name, kind);
      if (match.kind == TempNameMatch::Kind::not_temporary) continue;
      // Another account's entry is none of this account's writers': it is left, and not judged.
      struct stat about {};
      // Looked up through the open folder without following a link. An entry that has vanished
      // meanwhile fails here and is dropped.
      if (::fstatat(listed.handle.get(), entry->d_name, &about, AT_SYMLINK_NOFOLLOW) == 0 && is_this_accounts(about)) {
        listed.names += name;
        listed.entries.push_back({static_cast<std::uint32_t>(listed.names.size()), kind, match});
      }
      // The first kind that matches settles the name, whether it was kept or left as another
      // account's, so no name is stored twice.
      break;
    }
  }
  ::closedir(entries);
  return err;
}

void note_removal(const fs::path& path, int err) {
  std::optional<std::string> warning;
  if (err != 0) {
    warning = message("native.cleanup.remove_failed", "Could not remove temporary file {path}: {error}",
                      {{"path", foundation::utf8_lossy(path.native())}, {"error", platform::os_error_from_errno(err).text()}});
  }
  // With an err of 0 the warning is empty, which erases one left by an earlier failed try at this
  // path.
  note_cleanup_result(path, warning);
}

// Removes the candidates of one folder whose writers are gone and that are still what their names
// say: this home's owner's, no link, a folder exactly where the kind is one. The folder is checked
// again first, once. False when the home can no longer be read (`error` says why): the pass ends.
// A stop asked for ends it between names: each name goes whole or stays.
bool sweep_folder(const fs::path& home, const ListedFolder& listed, const TempFileOwners& owners,
                  WriterVerdicts& writers, std::string& error, const std::stop_token& stop) {
  struct stat there {};
  // Time has passed since the listing. A folder moved, replaced or handed to another owner is
  // skipped, and true lets the pass go on with the next one.
  if (!is_safe_folder_under(home, listed.folder) || ::lstat(listed.folder.c_str(), &there) != 0 ||
      !same_object(listed.about, there)) {
    return true;
  }
  struct stat home_about {};
  // The home's owner is the measure for the entries below, so without it nothing further can be
  // judged and the whole pass ends.
  if (::stat(home.c_str(), &home_about) != 0) {
    error = platform::os_error_from_errno(errno).text();
    return false;
  }
  const int folder = listed.handle.get();
  for (std::size_t at = 0; at < listed.entries.size() && !stop.stop_requested(); ++at) {
    const auto& entry = listed.entries[at];
    // Asked before the name is built, so an entry that stays costs no string.
    if (in_use(entry.kind, entry.match, owners, writers)) continue;
    const auto name = listed.name(at);
    struct stat about {};
    // The entry is looked at afresh, since it may have been removed or replaced after the listing.
    // One that is gone is no failure and leaves no warning.
    if (::fstatat(folder, name.c_str(), &about, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(about.st_mode) || about.st_uid != home_about.st_uid) continue;
    // A folder called ".seed-812-5.iso", or a plain file called ".seed-812-5", is not what its
    // name promises and stays.
    if (S_ISDIR(about.st_mode) != is_folder_kind(entry.kind, name)) continue;
    note_removal(listed.folder / name, platform::remove_tree_at(folder, name));
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> parse_owner_pid(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Out-of-range values are refused, not cut down: "4294967296" is one too many for 32 bits and
  // gives none. Zero is no process and gives none either, while "007" gives 7.
  if (error != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

// Takes four spellings, told apart by length: 32 hex digits, 36 with dashes, 38 with braces around
// those 36, and 45 with the nine characters "urn:uuid:" in front. The longer forms are cut down to
// the 36 and checked by the same loop.
bool is_valid_uuid(std::string_view text) {
  if (text.size() == 32) return is_hex(text);
  if (text.size() == 45) {
    if (lower_ascii(std::string(text.substr(0, 9))) != "urn:uuid:") return false;
    text.remove_prefix(9);
  }
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Both sides must agree, so a dash is required at these four places and refused at the others.
    if (dash_place != (text[i] == '-')) return false;
    if (!dash_place && !is_hex(text.substr(i, 1))) return false;
  }
  return true;
}

TempNameMatch temporary_file_owner_pid(std::string_view name, TempNameKind kind) {
  switch (kind) {
    case Kind::download_archive: return download_archive(name);
    case Kind::install_folder: return install_folder(name);
    case Kind::template_install_folder: return after_prefix_pid(name, template_install_prefix);
    case Kind::runtime_status_file: return runtime_status(name);
    case Kind::seed: return seed(name);
    case Kind::stage_folder: return stage(name);
    case Kind::install_record: return install_record(name);
  }
  return {};
}

std::vector<TempFolder> temporary_file_folders(const fs::path& home) {
  auto row = [&](std::string_view relative, std::vector<Kind> kinds) {
    return TempFolder{home / std::string(relative), std::move(kinds)};
  };
  // Each folder is listed by itself, without descending, so subfolders such as
  // ".k2k/cells/runtimes" need their own row. A name counts only where its kind is listed: a seed
  // name in ".k2k/cells" is ignored. Rows with download archives are also the ones swept for
  // partial downloads.
  return {row(".k2k/downloads", {Kind::download_archive}),
          row(".k2k/llama/engines/exo", {Kind::download_archive, Kind::install_folder}),
          row(".k2k/training", {Kind::download_archive, Kind::runtime_status_file}),
          row(".k2k/training/runtimes", {Kind::install_folder}),
          row(".k2k/cells", {Kind::download_archive, Kind::runtime_status_file}),
          row(".k2k/cells/runtimes", {Kind::install_folder}),
          row(".k2k/cells/voice", {Kind::download_archive}),
          row(".k2k/cells/voice/runtimes", {Kind::stage_folder}),
          row(".k2k/lume-linux", {Kind::seed}),
          row(".lume", {Kind::template_install_folder}),
          row(".lume/k2k-template-ubuntu-2604-arm64", {Kind::install_record}),
          row(".lume/k2k-template-ubuntu-2604-arm64-next", {Kind::install_record})};
}

std::vector<std::pair<fs::path, TempNameMatch>> collect_cleanup_candidates(const std::vector<fs::path>& listing) {
  std::vector<std::pair<fs::path, TempNameMatch>> candidates;
  for (const auto& path : listing) {
    const auto name = path.filename().native();
    if (!foundation::is_valid_utf8(name)) continue;
    // Every path is read as a seed, so this serves only the listing of the seed folder.
    auto match = temporary_file_owner_pid(name, Kind::seed);
    if (match.kind == TempNameMatch::Kind::writer) candidates.emplace_back(path, match);
  }
  return candidates;
}

std::vector<std::string> process_lines(const std::vector<platform::ProcessEntry>& processes) {
  std::vector<std::string> lines;
  for (const auto& process : processes) {
    // These would spoil the whole snapshot: temp_file_owners_from_lines refuses process id 0 and a
    // line without a name.
    if (process.pid == 0 || foundation::trim_unicode_white_space(process.exe_name).empty()) continue;
    std::string name = process.exe_name;
    while (name.ends_with(".exe")) name.resize(name.size() - 4);
    while (name.ends_with(".EXE")) name.resize(name.size() - 4);
    lines.push_back(std::to_string(process.pid) + " " + name);
  }
  return lines;
}

// Reads lines of "<pid> <name or path>" and is strict on purpose of its result: one unreadable
// line refuses the whole snapshot, since a process left out could make its files look abandoned.
std::expected<TempFileOwners, std::string> temp_file_owners_from_lines(const std::vector<std::string>& lines,
                                                                       std::uint32_t own_pid) {
  const auto incomplete = [] {
    return std::unexpected(message("native.cleanup.snapshot_incomplete", "Incomplete process snapshot"));
  };
  TempFileOwners owners;
  std::string joined;
  for (const auto& line : lines) joined += line + "\n";
  std::istringstream in(joined);
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.ends_with('\r')) raw.pop_back();
    const auto line = foundation::trim_unicode_white_space(raw);
    if (line.empty()) continue;
    const auto gap = line.find_first_of(" \t\n\v\f\r");
    if (gap == std::string_view::npos) return incomplete();
    auto pid = parse_owner_pid(line.substr(0, gap));
    if (!pid) return std::unexpected(message("native.cleanup.snapshot_invalid", "Invalid process snapshot"));
    const auto rest = std::string(foundation::trim_unicode_white_space(line.substr(gap)));
    // Only the last path component counts: "812 /usr/bin/tar" gives process 812 and the name
    // "tar".
    const auto last = fs::path(rest).filename().native();
    // A name that is not valid UTF-8 becomes empty and so refuses the snapshot just below.
    const auto name = foundation::is_valid_utf8(last) ? foundation::unicode_lower(last) : std::string();
    if (name.empty()) return incomplete();
    owners.running_pids.push_back(*pid);
    if (name == "bsdtar" || name == "gzip" || name == "pigz" || name == "tar") owners.archive_tool_running = true;
    // hdiutil sets this flag and the next one. A process with "lume" in its name sets only this
    // one, which matters because clean_lume_linux_staging looks at the disk image flag alone.
    if (name.find("lume") != std::string::npos || name == "hdiutil") owners.vm_tool_running = true;
    if (name == "hdiutil") owners.disk_image_tool_running = true;
    // This process must not count as another instance, or names without a writer would never be
    // removed.
    if (*pid != own_pid && (name.find("k2k-host") != std::string::npos || name.find("quelby host") != std::string::npos)) {
      owners.other_instance_running = true;
    }
  }
  // At least the calling process is running, so an empty list means the snapshot failed, not that
  // nobody owns the files.
  if (owners.running_pids.empty()) {
    return std::unexpected(message("native.cleanup.snapshot_empty", "Empty process snapshot; cleanup deferred"));
  }
  std::sort(owners.running_pids.begin(), owners.running_pids.end());
  return owners;
}

std::expected<TempFileOwners, std::string> find_temp_file_owners() {
  auto processes = platform::list_processes();
  if (!processes) {
    return std::unexpected(message("native.cleanup.owners_unreadable", "Cannot inspect temporary-file owners: {error}",
                                   {{"error", processes.error().text()}}));
  }
  // The own id is compared with ids from the process list, so it has to be the number that list
  // uses; another numbering would make this process look like a second instance.
  return temp_file_owners_from_lines(process_lines(*processes),
                                     static_cast<std::uint32_t>(platform::this_process_id_as_proc_shows_it()));
}

bool is_safe_folder_under(const fs::path& root, const fs::path& folder) {
  // Worked out from the text alone. From "/home/a" to "/home/a/.k2k/cells" it is ".k2k/cells", and
  // the loop checks ".k2k" and then "cells". For "/home/b" it is "../b", which the test for ".."
  // refuses.
  auto relative = folder.lexically_relative(root);
  if (relative.empty()) return false;
  if (!is_real_folder(root)) return false;
  const auto root_owner = owner_of(root);
  if (!root_owner) return false;
  fs::path current = root;
  for (const auto& part : relative) {
    const auto& text = part.native();
    if (text == ".") {
      // The root itself gives "." and is accepted, as it has been checked already.
      if (relative == ".") break;
      return false;
    }
    if (text == ".." || text.empty() || part.has_root_name() || part.has_root_directory()) return false;
    current /= part;
    // Each level is checked, because a link or a foreign owner halfway up would lead elsewhere
    // even if the last folder looked right. An owner that cannot be read compares unequal and
    // refuses the path.
    if (!is_real_folder(current) || owner_of(current) != root_owner) return false;
  }
  return true;
}

void note_cleanup_result(const fs::path& path, const std::optional<std::string>& warning) {
  auto& state = warnings();
  std::lock_guard guard(state.lock);
  // No warning means success: the entry for this path goes, and with it its line in
  // cleanup_warning_text.
  if (!warning) {
    state.by_path.erase(path);
    return;
  }
  std::cerr << "Host temporary-file cleanup: " << platform::outside_text(*warning) << "\n";
  state.by_path[path] = *warning;
}

std::optional<std::string> cleanup_warning_text() {
  auto& state = warnings();
  std::lock_guard guard(state.lock);
  if (state.by_path.empty()) return std::nullopt;
  std::string text;
  // The map is ordered by path, so the lines keep a steady order from call to call.
  for (const auto& [path, warning] : state.by_path) {
    if (!text.empty()) text += "\n";
    text += warning;
  }
  return text;
}

void remove_temporary_path(const fs::path& path) {
  std::optional<std::string> warning;
  if (auto failed = common::remove_temporary_path(path)) {
    // The helper names the path itself; the warning names it once, in the owner's language.
    const std::string lead = "remove " + foundation::utf8_lossy(path.native()) + ": ";
    const std::string error = failed->starts_with(lead) ? failed->substr(lead.size()) : *failed;
    warning = message("native.cleanup.remove_failed", "Could not remove temporary file {path}: {error}",
                      {{"path", foundation::utf8_lossy(path.native())}, {"error", error}});
  }
  note_cleanup_result(path, warning);
}

void remove_stale_partial_downloads(const fs::path& folder, std::optional<std::string_view> pack,
                                    const std::optional<fs::path>& keep, std::optional<std::chrono::seconds> min_age) {
  // The pack is given without its leading dot: "k2k-host-runtime-exo" becomes
  // ".k2k-host-runtime-exo".
  const std::string prefix = pack ? "." + std::string(*pack) : std::string(default_pack_prefix);
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  // Stepped with a code: a step that fails ends the sweep there rather than throwing.
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    const fs::directory_entry& entry = *entries;
    const auto name = entry.path().filename().native();
    if (!name.starts_with(prefix) || name.find("-partial-") == std::string::npos || !name.ends_with(".tar.gz")) continue;
    if (keep && entry.path() == *keep) continue;
    // is_regular_file follows links, so a link to a file would pass without the second test.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (min_age) {
      auto written = entry.last_write_time(ec);
      // A time that cannot be read keeps the file. So does one in the future, whose age comes out
      // negative. Without a min_age the age is not asked at all.
      if (ec || now - written < *min_age) continue;
    }
    fs::remove(entry.path(), ec);
  }
}

void clean_temporary_files(std::stop_token stop) {
  auto home = platform::user_home_dir();
  if (!home || !valid_unicode_path(*home)) return;
  clean_temporary_files_under(*home, std::move(stop));
}

void clean_temporary_files_under(const fs::path& home, std::stop_token stop) {
  // Serves only as the key for warnings about the pass as a whole; nothing is read or written at
  // this path.
  const auto pass_key = home / ".k2k/cleanup";
  const auto folders = temporary_file_folders(home);
  std::vector<ListedFolder> listed;
  std::optional<std::string> pass_result;
  bool listing_failed = false;
  bool any_candidate = false;
  for (const auto& row : folders) {
    if (stop.stop_requested()) return;
    auto opened = open_checked_folder(home, row.folder);
    if (!opened) continue;
    if (opened->unreadable) {
      note_cleanup_result(row.folder, message("native.cleanup.dir_unreadable", "Cannot inspect temporary files in {path}: {error}",
                                              {{"path", foundation::utf8_lossy(row.folder.native())},
                                               {"error", *opened->unreadable}}));
      // An unreadable folder costs only itself; the remaining rows are still listed.
      continue;
    }
    if (const int err = list_candidates(*opened, row.kinds, stop); err != 0) {
      pass_result = message("native.cleanup.list_failed", "Cannot list temporary files: {error}",
                            {{"error", platform::os_error_from_errno(err).text()}});
      // A listing that broke off stops the removals by writer in all folders, including those
      // already listed.
      listing_failed = true;
      break;
    }
    any_candidate = any_candidate || !opened->entries.empty();
    // Folders without candidates are let go here, which closes their descriptors at once.
    if (!opened->entries.empty()) listed.push_back(std::move(*opened));
  }
  if (stop.stop_requested()) return;
  // The process table is read only when there is something to judge.
  if (!listing_failed && any_candidate) {
    auto owners = find_temp_file_owners();
    if (!owners) {
      pass_result = owners.error();
    } else {
      WriterVerdicts writers;
      for (const auto& folder : listed) {
        std::string error;
        if (!sweep_folder(home, folder, *owners, writers, error, stop)) {
          pass_result = error;
          break;
        }
      }
    }
  }
  // Closes the folders' descriptors before the sweep by path below.
  listed.clear();
  // A pass cut short by a stop says nothing of the folders it did not finish: their warnings stand.
  if (stop.stop_requested()) return;
  // A pass without failure passes no warning here and so clears the one from an earlier pass.
  note_cleanup_result(pass_key, pass_result);
  for (const auto& row : folders) {
    if (std::find(row.kinds.begin(), row.kinds.end(), Kind::download_archive) == row.kinds.end()) continue;
    if (!is_safe_folder_under(home, row.folder)) continue;
    // Runs even when the listing or the process snapshot failed, because partial downloads are
    // judged by age and not by a running writer.
    remove_stale_partial_downloads(row.folder, std::nullopt, std::nullopt, stale_partial_download_age);
  }
}

// Unlike the general pass, this also removes seeds this process wrote itself, so it must not run
// while one of them is still needed.
void clean_lume_linux_staging(const fs::path& home) {
  const auto folder = home / ".k2k/lume-linux";
  if (!is_safe_folder_under(home, folder)) return;
  std::error_code ec;
  std::vector<fs::path> listing;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (platform::is_this_accounts_entry(it->path())) listing.push_back(it->path());
  }
  // A listing that broke off removes nothing.
  if (ec) return;
  const auto candidates = collect_cleanup_candidates(listing);
  if (candidates.empty()) return;
  auto owners = find_temp_file_owners();
  // Without a snapshot, or with a disk image tool at work, all seeds stay for a later call.
  if (!owners || owners->disk_image_tool_running) return;
  for (const auto& [path, match] : candidates) {
    // This process as its own tags name it (its id in the process table, and that table's namespace).
    if (!platform::temporary_writer_is_this_process(writer_of(match)) && writer_runs(match)) continue;
    // Removal here goes by path and not through an open folder, so the way to it is checked anew
    // for each candidate.
    if (!is_safe_folder_under(home, folder)) continue;
    auto attributes = platform::query_file_attributes(path);
    if (!attributes || (*attributes & platform::file_attribute::reparse_point)) continue;
    std::error_code home_ec;
    (void)fs::status(home, home_ec);
    // A home that can no longer be read ends the whole run, while a problem with one entry only
    // skips that entry.
    if (home_ec) return;
    auto home_owner = owner_of(home);
    if (!home_owner || owner_of(path) != home_owner) continue;
    const bool is_folder = *attributes & platform::file_attribute::directory;
    const auto extension = path.extension().native();
    // A folder must have no extension and a file must end in ".iso", the two shapes a seed takes.
    if (is_folder ? !extension.empty() : extension != ".iso") continue;
    remove_temporary_path(path);
  }
}

}  // namespace quelby::service
