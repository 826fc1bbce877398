#include "it-helper/journal.hpp"
#include "it-helper/wide_int.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include "it-helper/canonical.hpp"
#include "it-helper/json.hpp"
#include "it-helper/state.hpp"
#include "it-helper/trust.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/boot_identity.hpp"
#include "platform/process.hpp"

namespace quelby::it_helper {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_journal_depth = 128;

// Every field exactly once; unknown keys skipped.
bool single(const Json& entry, std::string_view key) { return entry.count(key) == 1; }

std::optional<int64_t> time_value(const Json& value) { return value.as_int64(); }

std::optional<Finished> read_finished(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  for (auto key : {"status", "code", "detail", "at"}) {
    if (!single(entry, key)) return std::nullopt;
  }
  const Json& status = *entry.find("status");
  const Json& code = *entry.find("code");
  const Json& detail = *entry.find("detail");
  if (!status.is_string() || !code.is_string() || !detail.is_string()) return std::nullopt;
  auto parsed = status_from_name(status.as_string());
  auto at = time_value(*entry.find("at"));
  if (!parsed || !at) return std::nullopt;
  return Finished{*parsed, code.as_string(), detail.as_string(), *at};
}

std::optional<Approval> read_approval(const Json& entry) {
  if (!entry.is_object() || !single(entry, "request_id") || !single(entry, "at")) return std::nullopt;
  const Json& id = *entry.find("request_id");
  auto at = time_value(*entry.find("at"));
  if (!id.is_string() || !at) return std::nullopt;
  return Approval{id.as_string(), *at};
}

}  // namespace

std::optional<Journal> parse_journal(std::string_view bytes) {
  auto value = parse_json(bytes, max_journal_depth);
  if (!value || !value->is_object()) return std::nullopt;
  Journal journal;
  for (auto key : {"host_id", "finished", "approvals", "running", "running_boot_ids", "record_revision"}) {
    if (value->count(key) > 1) return std::nullopt;
  }
  if (const Json* host = value->find("host_id")) {
    if (!host->is_string() || !is_valid_host_id(host->as_string())) return std::nullopt;
    journal.host_id = host->as_string();
  }
  if (const Json* finished = value->find("finished")) {
    if (!finished->is_object()) return std::nullopt;
    for (const auto& [id, entry] : finished->members()) {
      auto f = read_finished(entry);
      if (!f) return std::nullopt;
      journal.finished[id] = std::move(*f);
    }
  }
  if (const Json* approvals = value->find("approvals")) {
    if (!approvals->is_object()) return std::nullopt;
    for (const auto& [id, entry] : approvals->members()) {
      auto a = read_approval(entry);
      if (!a) return std::nullopt;
      journal.approvals[id] = std::move(*a);
    }
  }
  if (const Json* running = value->find("running")) {
    if (!running->is_object()) return std::nullopt;
    for (const auto& [id, entry] : running->members()) {
      auto at = time_value(entry);
      if (!at) return std::nullopt;
      journal.running[id] = *at;
    }
  }
  if (const Json* boots = value->find("running_boot_ids")) {
    if (!boots->is_object()) return std::nullopt;
    for (const auto& [id, entry] : boots->members()) {
      if (!entry.is_string()) return std::nullopt;
      journal.running_boot_ids[id] = entry.as_string();
    }
  }
  if (const Json* revision = value->find("record_revision")) {
    auto n = revision->as_int64();
    if (!n) return std::nullopt;
    journal.record_revision = *n;
  }
  return journal;
}

std::string journal_to_json(const Journal& journal) {
  Json finished = Json::object();
  for (const auto& [id, f] : journal.finished) {
    Json entry = Json::object();
    entry.set("status", Json::string(std::string(status_name(f.status))));
    entry.set("code", Json::string(f.code));
    entry.set("detail", Json::string(f.detail));
    entry.set("at", Json::integer(f.at));
    finished.set(id, std::move(entry));
  }
  Json approvals = Json::object();
  for (const auto& [id, a] : journal.approvals) {
    Json entry = Json::object();
    entry.set("request_id", Json::string(a.request_id));
    entry.set("at", Json::integer(a.at));
    approvals.set(id, std::move(entry));
  }
  Json running = Json::object();
  for (const auto& [id, at] : journal.running) running.set(id, Json::integer(at));
  Json doc = Json::object();
  if (!journal.host_id.empty()) doc.set("host_id", Json::string(journal.host_id));
  doc.set("finished", std::move(finished));
  doc.set("approvals", std::move(approvals));
  doc.set("running", std::move(running));
  if (!journal.running_boot_ids.empty()) {
    Json boots = Json::object();
    for (const auto& [id, boot] : journal.running_boot_ids) boots.set(id, Json::string(boot));
    doc.set("running_boot_ids", std::move(boots));
  }
  if (journal.record_revision) doc.set("record_revision", Json::integer(*journal.record_revision));
  return write_json(doc);
}

namespace {

// now - t > limit without overflow: both are signed 64-bit.
bool older_than(int64_t now, int64_t t, int64_t limit) {
  wide_int age = static_cast<wide_int>(now) - static_cast<wide_int>(t);
  return age > limit;
}

template <typename Map, typename TimeOf>
void prune_map(Map& map, int64_t now, TimeOf time_of) {
  for (auto it = map.begin(); it != map.end();) {
    if (older_than(now, time_of(it->second), journal_retention_seconds)) it = map.erase(it);
    else ++it;
  }
}

}  // namespace

void prune_journal(Journal& journal, int64_t now) {
  prune_map(journal.finished, now, [](const Finished& f) { return f.at; });
  prune_map(journal.approvals, now, [](const Approval& a) { return a.at; });
  prune_map(journal.running, now, [](int64_t at) { return at; });
  for (auto it = journal.running_boot_ids.begin(); it != journal.running_boot_ids.end();) {
    if (journal.running.count(it->first) == 0) it = journal.running_boot_ids.erase(it);
    else ++it;
  }
}

void record_finished(Journal& journal, const std::string& request_id, const Outcome& outcome, int64_t at) {
  if (outcome.status == RequestStatus::waiting || outcome.status == RequestStatus::running) return;
  journal.finished[request_id] = Finished{outcome.status, outcome.code, outcome.detail, at};
}

namespace {

class RealBootClock final : public BootClock {
 public:
  int64_t now() const override {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return seconds < 0 ? 0 : seconds;
  }
  int64_t uptime_ms() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  std::optional<std::string> boot_id() const override { return platform::current_boot_id(); }
};

// --- where the journal is kept ---
//
// One small file per request id and per approval id of each host id, and one for the host's record
// revision, all in the state folder:
//   "entry-<host id>-<request id>"   {"request_id":…,"finished":{…}} or {"request_id":…,"running":t,"boot_id":…}
//   "approval-<host id>-<digest>"    {"approval_id":…,"request_id":…,"at":t}
//   "revision-<host id>"             {"record_revision":n}
// and, for what an older helper's journal held when it can no longer tell whose host it was, the
// same entry and approval files under "any" in place of the host id, which every host's pass
// consults for its ids when it has none of its own (request and approval ids are never reused
// across hosts, so such an entry only ever answers the request it was written for).
// A pass reads and writes only the files of the ids it is about, so what it costs does not grow
// with what the journal holds; a host put back after another finds its files as they were.
// Entries past their 30 days count as absent when read and their files go with the sweep, at most
// once a day ("journal.swept" holds when it last ran). A journal.json an older helper wrote moves
// into these files on the first pass that meets it.

constexpr std::size_t entry_file_cap = 65536;
constexpr int64_t sweep_interval_seconds = 86400;
constexpr const char* swept_name = "journal.swept";

// A name part for an id: the id itself when it is plain (lower-case letters, digits, "_"), its
// digest otherwise. The file holds the id itself too, and an entry is taken only for that id.
std::string id_part(std::string_view id) {
  bool plain = !id.empty() && id.size() <= 64;
  for (char c : id) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (plain) return std::string(id);
  return "h" + sha256_text(id).substr(7);
}

std::string entry_name(const std::string& host_id, const std::string& request_id) {
  return "entry-" + host_id + "-" + id_part(request_id);
}
std::string approval_name(const std::string& host_id, const std::string& approval_id) {
  return "approval-" + host_id + "-" + id_part(approval_id);
}
std::string revision_name(const std::string& host_id) { return "revision-" + host_id; }
constexpr const char* any_host = "any";

Json finished_to_json(const Finished& f) {
  Json entry = Json::object();
  entry.set("status", Json::string(std::string(status_name(f.status))));
  entry.set("code", Json::string(f.code));
  entry.set("detail", Json::string(f.detail));
  entry.set("at", Json::integer(f.at));
  return entry;
}

// The entry file's text for `request_id` in `journal`; none when the journal holds nothing for it.
std::optional<std::string> entry_text(const Journal& journal, const std::string& request_id) {
  Json doc = Json::object();
  doc.set("request_id", Json::string(request_id));
  if (auto f = journal.finished.find(request_id); f != journal.finished.end()) {
    doc.set("finished", finished_to_json(f->second));
    return write_json(doc);
  }
  auto r = journal.running.find(request_id);
  if (r == journal.running.end()) return std::nullopt;
  doc.set("running", Json::integer(r->second));
  if (auto boot = journal.running_boot_ids.find(request_id); boot != journal.running_boot_ids.end()) {
    doc.set("boot_id", Json::string(boot->second));
  }
  return write_json(doc);
}

std::optional<std::string> approval_text(const Journal& journal, const std::string& approval_id) {
  auto a = journal.approvals.find(approval_id);
  if (a == journal.approvals.end()) return std::nullopt;
  Json doc = Json::object();
  doc.set("approval_id", Json::string(approval_id));
  doc.set("request_id", Json::string(a->second.request_id));
  doc.set("at", Json::integer(a->second.at));
  return write_json(doc);
}

std::optional<std::string> revision_text(const Journal& journal) {
  if (!journal.record_revision) return std::nullopt;
  Json doc = Json::object();
  doc.set("record_revision", Json::integer(*journal.record_revision));
  return write_json(doc);
}

using Loaded = std::expected<Journal, std::string>;
using Taken = std::expected<void, std::string>;

// Absent gives none; a file that is there but cannot be read makes the journal unreadable.
std::expected<std::optional<Json>, std::string> read_entry_file(const fs::path& path) {
  auto bytes = read_state_file(path, entry_file_cap);
  if (!bytes) return std::unexpected("journal_unreadable");
  if (!*bytes) return std::optional<Json>{};
  auto value = parse_json(**bytes, 8);
  if (!value || !value->is_object()) return std::unexpected("journal_unreadable");
  return std::optional<Json>(std::move(*value));
}

// The entry file's content into `journal`, when it is the entry of `request_id` (the id it names).
Taken take_entry(const Json& value, Journal& journal) {
  const Json* id = value.find("request_id");
  if (id == nullptr || !id->is_string()) return std::unexpected("journal_unreadable");
  const std::string& request_id = id->as_string();
  if (const Json* f = value.find("finished")) {
    auto finished = read_finished(*f);
    if (!finished) return std::unexpected("journal_unreadable");
    journal.finished[request_id] = *finished;
    return {};
  }
  const Json* running = value.find("running");
  auto at = running != nullptr ? running->as_int64() : std::nullopt;
  if (!at) return std::unexpected("journal_unreadable");
  journal.running[request_id] = *at;
  if (const Json* boot = value.find("boot_id")) {
    if (!boot->is_string()) return std::unexpected("journal_unreadable");
    journal.running_boot_ids[request_id] = boot->as_string();
  }
  return {};
}

Taken take_approval(const Json& value, Journal& journal) {
  const Json* id = value.find("approval_id");
  if (id == nullptr || !id->is_string()) return std::unexpected("journal_unreadable");
  auto approval = read_approval(value);
  if (!approval) return std::unexpected("journal_unreadable");
  journal.approvals[id->as_string()] = *approval;
  return {};
}

Taken take_revision(const Json& value, Journal& journal) {
  const Json* revision = value.find("record_revision");
  auto n = revision != nullptr ? revision->as_int64() : std::nullopt;
  if (!n) return std::unexpected("journal_unreadable");
  journal.record_revision = *n;
  return {};
}

// Reads one file into a scratch journal and keeps only what belongs to `id` (none: every id).
template <typename Take>
Taken read_into(const fs::path& path, Journal& journal, Take take) {
  auto value = read_entry_file(path);
  if (!value) return std::unexpected(value.error());
  if (!*value) return {};
  return take(**value, journal);
}

// A journal.json that an older helper left moves into the files of its host. It names no host id:
// it is the journal of the host the pass works for, unless that helper's replacement marker
// ("journal.drop", naming the new host id) names this very host: then the trust was replaced and
// the journal is the host's before, whose id nothing names any more, with perhaps entries that
// helper wrote for this host once the new trust was in place. Its answers and spent approvals then
// go under "any", where this host and the one before (should its trust be put back) both find
// them; its record revision, which may be either's, is not kept. What the old file says is written over the files of the same ids (it was written last),
// except that a stored answer is never replaced by a running mark. The files are written unflushed
// and made lasting at once; the old file goes only then.
Taken move_legacy_journal(const fs::path& folder, const std::string& host_id) {
  auto bytes = read_state_file(folder / "journal.json", journal_file_cap);
  if (!bytes) return std::unexpected("journal_unreadable");
  if (!*bytes) return {};
  auto journal = parse_journal(**bytes);
  if (!journal) return std::unexpected("journal_unreadable");
  auto marker = read_state_file(folder / legacy_drop_marker_name, trust_file_cap);
  if (!marker) return std::unexpected("journal_unreadable");
  const bool whose_unknown = journal->host_id.empty() && *marker && **marker == host_id;
  const std::string owner = whose_unknown ? any_host : journal->host_id.empty() ? host_id : journal->host_id;
  if (whose_unknown) journal->record_revision.reset();
  // A journal near its cap holds tens of thousands of answers: the folder is opened and checked
  // once for all their files, not once a file.
  auto dir = open_safe_folder(folder);
  if (!dir) return std::unexpected("journal_unavailable");
  auto write = [&](const std::string& name, const std::optional<std::string>& text) {
    return !text || write_locked_state_file_in(*dir, name, *text, false).has_value();
  };
  for (const auto& [id, at] : journal->running) {
    if (journal->finished.count(id) != 0) continue;
    Journal there;
    if (!read_into(folder / entry_name(owner, id), there, take_entry)) return std::unexpected("journal_unreadable");
    if (there.finished.count(id) != 0) continue;
    if (!write(entry_name(owner, id), entry_text(*journal, id))) return std::unexpected("journal_unavailable");
  }
  for (const auto& [id, f] : journal->finished) {
    if (!write(entry_name(owner, id), entry_text(*journal, id))) return std::unexpected("journal_unavailable");
  }
  for (const auto& [id, a] : journal->approvals) {
    if (!write(approval_name(owner, id), approval_text(*journal, id))) return std::unexpected("journal_unavailable");
  }
  Journal there;
  if (!read_into(folder / revision_name(owner), there, take_revision)) return std::unexpected("journal_unreadable");
  if (journal->record_revision && (!there.record_revision || *journal->record_revision > *there.record_revision)) {
    if (!write(revision_name(owner), revision_text(*journal))) return std::unexpected("journal_unavailable");
  }
  if (!flush_state_folder(folder) || !remove_state_file(folder / "journal.json")) {
    return std::unexpected("journal_unavailable");
  }
  if (*marker && !remove_state_file(folder / legacy_drop_marker_name)) return std::unexpected("journal_unavailable");
  return {};
}

// What one pass is about: one request id (possibly none) and its approval id (possibly none).
struct View {
  std::string host_id;
  std::string request_id;
  std::string approval_id;
};

std::vector<std::string> view_files(const View& view) {
  std::vector<std::string> names = {revision_name(view.host_id), swept_name};
  if (!view.request_id.empty()) {
    names.push_back(entry_name(view.host_id, view.request_id));
    names.push_back(answer_slot_path({}, view.request_id).filename().string());
  }
  if (!view.approval_id.empty()) names.push_back(approval_name(view.host_id, view.approval_id));
  return names;
}

// With the lock held: the host's entries for the view's ids. The temporaries that a writer killed
// half-way left of these files go first (only a lock holder writes them).
Loaded load_journal(const fs::path& folder, const View& view) {
  if (auto moved = move_legacy_journal(folder, view.host_id); !moved) return std::unexpected(moved.error());
  // Through the folder found writable by root alone: no other account put anything at these names.
  if (auto dir = open_safe_folder(folder)) {
    for (const auto& name : view_files(view)) ::unlinkat(dir->get(), locked_temporary_name(name).c_str(), 0);
  }
  Journal journal;
  journal.host_id = view.host_id;
  const std::string& rid = view.request_id;
  if (!rid.empty()) {
    Journal read;
    for (const std::string& host : {view.host_id, std::string(any_host)}) {
      if (auto t = read_into(folder / entry_name(host, rid), read, take_entry); !t) return std::unexpected(t.error());
      if (read.finished.count(rid) != 0 || read.running.count(rid) != 0) break;
    }
    if (auto f = read.finished.find(rid); f != read.finished.end()) journal.finished.insert(*f);
    if (auto r = read.running.find(rid); r != read.running.end()) journal.running.insert(*r);
    if (auto b = read.running_boot_ids.find(rid); b != read.running_boot_ids.end()) journal.running_boot_ids.insert(*b);
  }
  if (!view.approval_id.empty()) {
    Journal read;
    for (const std::string& host : {view.host_id, std::string(any_host)}) {
      auto t = read_into(folder / approval_name(host, view.approval_id), read, take_approval);
      if (!t) return std::unexpected(t.error());
      if (read.approvals.count(view.approval_id) != 0) break;
    }
    if (auto a = read.approvals.find(view.approval_id); a != read.approvals.end()) journal.approvals.insert(*a);
  }
  if (auto t = read_into(folder / revision_name(view.host_id), journal, take_revision); !t) {
    return std::unexpected(t.error());
  }
  return journal;
}

// Writes what the pass changed of the view's files: the approval before the request's entry, so
// that a pass cut short between them never leaves a running request whose approval is unspent.
bool save_journal(const fs::path& folder, const View& view, const Journal& before, const Journal& after) {
  auto store = [&](const std::string& name, const std::optional<std::string>& was, const std::optional<std::string>& now) {
    if (was == now) return true;
    if (!now) return remove_state_file(folder / name).has_value();
    return now->size() <= entry_file_cap && write_locked_state_file(folder / name, *now).has_value();
  };
  if (!view.approval_id.empty() &&
      !store(approval_name(view.host_id, view.approval_id), approval_text(before, view.approval_id),
             approval_text(after, view.approval_id))) {
    return false;
  }
  if (!view.request_id.empty() &&
      !store(entry_name(view.host_id, view.request_id), entry_text(before, view.request_id),
             entry_text(after, view.request_id))) {
    return false;
  }
  // The revision only grows; an older one is never written back.
  if (after.record_revision != before.record_revision && after.record_revision &&
      !store(revision_name(view.host_id), revision_text(before), revision_text(after))) {
    return false;
  }
  return true;
}

// --- the answer slot ---

struct SlotPending {};
struct SlotOpen {};
using Slot = std::variant<std::monostate, SlotPending, SlotOpen, Finished>;

std::string padded(std::string text) {
  if (text.size() < answer_slot_size) text.append(answer_slot_size - text.size(), ' ');
  return text;
}

std::string pending_slot_text() { return padded(R"({"pending":true})"); }
// The action ended without a final answer (waiting, running): the request is admitted again.
std::string open_slot_text() { return padded(R"({"open":true})"); }

std::optional<std::string> finished_slot_text(const Outcome& outcome, int64_t at) {
  Json entry = Json::object();
  entry.set("status", Json::string(std::string(status_name(outcome.status))));
  entry.set("code", Json::string(outcome.code));
  entry.set("detail", Json::string(outcome.detail));
  entry.set("at", Json::integer(at));
  std::string text = write_json(entry);
  if (text.size() > answer_slot_size) return std::nullopt;
  return padded(std::move(text));
}

// A slot that is absent, unreadable or torn (a rewrite cut short leaves no whole JSON value) tells
// nothing; the running mark then decides as before.
Slot read_slot(const fs::path& folder, const std::string& request_id) {
  auto bytes = read_state_file(answer_slot_path(folder, request_id), answer_slot_size);
  if (!bytes || !*bytes) return std::monostate{};
  auto value = parse_json(**bytes, 4);
  if (!value || !value->is_object()) return std::monostate{};
  if (value->find("pending") != nullptr) return SlotPending{};
  if (value->find("open") != nullptr) return SlotOpen{};
  auto finished = read_finished(*value);
  if (!finished || finished->status == RequestStatus::waiting || finished->status == RequestStatus::running) {
    return std::monostate{};
  }
  return *finished;
}

bool is_final(RequestStatus status) {
  return status == RequestStatus::done || status == RequestStatus::failed || status == RequestStatus::refused;
}

// The time a stored entry counts from: its answer's, its approval's or its running mark's.
std::optional<int64_t> entry_time(const Journal& journal) {
  if (!journal.finished.empty()) return journal.finished.begin()->second.at;
  if (!journal.approvals.empty()) return journal.approvals.begin()->second.at;
  if (!journal.running.empty()) return journal.running.begin()->second;
  return std::nullopt;
}

// At most once a day: the files of entries past their 30 days (whatever host they belong to: read,
// they would count as absent), temporaries that a writer killed half-way left (this account's
// temporaries of the journal's files and of the trust file whose writer is gone), and slots whose
// request has a stored answer or no running mark. A sweep that cannot note its time runs again with
// the next admission.
//
// The wall clock may run ahead for a while and be corrected: every stored time then looks old, and
// an answer taken then is missing for the requests still valid after the correction. So the note
// also keeps, for the boot it was made in, the earliest wall time that boot seems to have started
// at; while the wall clock now puts that start later than the slack below, it runs ahead of the boot
// clock and the sweep takes temporaries only. (A clock run ahead across a restart cannot be told.)
constexpr int64_t clock_ahead_slack_seconds = 3600;

// The temporaries of the journal's files and of the trust file begin so.
constexpr const char* journal_temporary_prefixes[] = {".journal.", ".answer-", ".entry-", ".approval-", ".revision-",
                                                      ".trust.json."};

// Whether `name` (a temporary: "." + file + ".tmp") is one of the journal's files or of the trust
// file that a writer left behind: this account's, and either a lock holder's fixed temporary (no
// writer in its name; the sweep decides under the journal lock, which no holder holds meanwhile) or
// "." + file + "." + tag + ".tmp" whose writer (read by the platform's reader of tags, a bare id of
// an earlier build too) is gone. This process's own are kept.
bool is_temporary_left_behind(const fs::path& folder, const std::string& name) {
  constexpr std::string_view suffix = ".tmp";
  const bool of_the_journal = std::any_of(
      std::begin(journal_temporary_prefixes), std::end(journal_temporary_prefixes),
      [&](const char* prefix) { return name.starts_with(prefix); });
  if (!of_the_journal || !platform::is_this_accounts_entry(folder / name)) return false;
  const std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
  const auto writer = platform::temporary_writer_of_tag(stem.substr(stem.rfind('.') + 1));
  if (!writer) return true;
  return !platform::temporary_writer_is_this_process(*writer) && !platform::temporary_writer_runs(*writer);
}

// What the sweep decides for one name of the state folder: whether it goes.
struct SweepRule {
  const fs::path& folder;
  const std::string& host_id;
  int64_t now;
  bool clock_ahead;

  bool takes(const std::string& name) const {
    if (name.starts_with(".") && name.ends_with(".tmp")) return is_temporary_left_behind(folder, name);
    if (clock_ahead) return false;
    if (name.starts_with("entry-") || name.starts_with("approval-")) {
      Journal one;
      auto read = read_into(folder / name, one, name.starts_with("entry-") ? take_entry : take_approval);
      auto at = read ? entry_time(one) : std::nullopt;
      return at && older_than(now, *at, journal_retention_seconds);
    }
    if (name.starts_with("answer-")) {
      // A final answer kept only in its slot may be another host's, whose trust comes back: it goes
      // once this host's entry holds the answer, or past its 30 days.
      const std::string request_id = name.substr(7);
      Journal one;
      Slot slot = read_slot(folder, request_id);
      const auto* kept = std::get_if<Finished>(&slot);
      return read_into(folder / entry_name(host_id, request_id), one, take_entry) &&
             (!one.finished.empty() || (one.running.empty() && kept == nullptr) ||
              (kept != nullptr && older_than(now, kept->at, journal_retention_seconds)));
    }
    return false;
  }
};

// The sweep lists the folder and reads what it decides on without the journal lock (every file in
// it is replaced whole by a rename, so a read sees a whole file), and takes the lock for each
// removal alone, deciding that name again under it: what the lock holds up is one name's reads and
// its removal, however much the journal holds, and a name a pass changed meanwhile is decided on
// as it is now.
// False when the journal lock stayed held through a whole wait for it.
bool sweep_when_due(const fs::path& folder, const std::string& host_id, int64_t now,
                    const std::optional<std::string>& boot_id, int64_t boot_time) {
  // {"at":t,"boot_id":…,"boot_at":b}: when the last sweep ran. One from a clock since put back does
  // not count.
  auto last = read_entry_file(folder / swept_name);
  const Json* at = last && *last ? (*last)->find("at") : nullptr;
  std::optional<int64_t> swept_at = at != nullptr ? at->as_int64() : std::nullopt;
  if (swept_at && *swept_at <= now && now - *swept_at < sweep_interval_seconds) return true;
  int64_t boot_at = boot_time;
  if (boot_id && last && *last) {
    const Json* noted_boot = (*last)->find("boot_id");
    const Json* noted_at = (*last)->find("boot_at");
    auto noted = noted_at != nullptr ? noted_at->as_int64() : std::nullopt;
    if (noted_boot != nullptr && noted_boot->is_string() && noted_boot->as_string() == *boot_id && noted) {
      boot_at = std::min(boot_at, *noted);
    }
  }
  const bool clock_ahead = static_cast<wide_int>(boot_time) - boot_at > clock_ahead_slack_seconds;
  const SweepRule rule{folder, host_id, now, clock_ahead};
  std::error_code ec;
  std::vector<std::string> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (rule.takes(name)) stale.push_back(std::move(name));
  }
  for (const auto& name : stale) {
    auto lock = journal_lock(folder);
    if (!lock) return false;  // not noted: the next admission sweeps again
    if (rule.takes(name)) remove_state_file(folder / name);
  }
  Json swept = Json::object();
  swept.set("at", Json::integer(now));
  if (boot_id) {
    swept.set("boot_id", Json::string(*boot_id));
    swept.set("boot_at", Json::integer(boot_at));
  }
  auto lock = journal_lock(folder);
  if (!lock) return false;
  write_locked_state_file(folder / swept_name, write_json(swept));
  return true;
}

// A mark from this boot and less than the stale span old. A mark written while the clock ran ahead
// is not older than anything; admission moves it to now so that the span runs from the correction.
bool mark_is_live(const Journal& journal, const std::string& request_id, int64_t at, int64_t now,
                  const std::optional<std::string>& boot_id, int64_t boot_time) {
  if (older_than(now, at, running_stale_seconds)) return false;
  auto stored = journal.running_boot_ids.find(request_id);
  if (boot_id && stored != journal.running_boot_ids.end()) return stored->second == *boot_id;
  return at >= boot_time;
}

void mark_running(Journal& journal, const std::string& request_id, int64_t now,
                  const std::optional<std::string>& boot_id) {
  journal.running[request_id] = now;
  if (boot_id) journal.running_boot_ids[request_id] = *boot_id;
  else journal.running_boot_ids.erase(request_id);
}

void clear_running(Journal& journal, const std::string& request_id) {
  journal.running.erase(request_id);
  journal.running_boot_ids.erase(request_id);
}

}  // namespace

const BootClock& system_boot_clock() {
  static const RealBootClock clock;
  return clock;
}

fs::path answer_slot_path(const fs::path& folder, const std::string& request_id) {
  return folder / ("answer-" + request_id);
}

std::string parked_journal_name(const std::string& host_id) { return "journal-" + host_id + ".json"; }

Admission admit_request(const fs::path& folder, const std::string& host_id, const std::string& request_id, const std::string& approval_id,
                        int64_t now, const BootClock& clock) {
  int64_t uptime = clock.uptime_ms();
  int64_t now2 = clock.now();
  int64_t boot = now2 - uptime / 1000;
  const std::optional<std::string> boot_id = clock.boot_id();
  // The sweep, when due, takes the journal lock for each removal alone, before this admission
  // takes it. A lock the sweep waited for in vain, a whole wait, is not waited for a second time.
  if (!sweep_when_due(folder, host_id, now, boot_id, boot)) return {std::nullopt, "journal_unavailable"};
  auto lock = journal_lock(folder);
  if (!lock) return {std::nullopt, "journal_unavailable"};
  const View view{host_id, request_id, approval_id};
  auto loaded = load_journal(folder, view);
  if (!loaded) return {std::nullopt, loaded.error()};
  prune_journal(*loaded, now);
  const Journal before = *loaded;
  Journal* journal = &*loaded;
  std::optional<Outcome> early;
  bool slot_answered = false;
  bool admitted = false;
  if (auto found = journal->finished.find(request_id); found != journal->finished.end()) {
    early = new_outcome(found->second.status, found->second.code);
    early->detail = found->second.detail;
  } else {
    Slot slot = read_slot(folder, request_id);
    if (const auto* kept = std::get_if<Finished>(&slot)) {
      // The action ran and answered, but its settlement did not reach the journal: that answer is
      // the request's answer, and it moves into the journal now.
      early = new_outcome(kept->status, kept->code);
      early->detail = kept->detail;
      clear_running(*journal, request_id);
      journal->finished[request_id] = *kept;
      slot_answered = true;
    } else {
      bool conflict = false;
      if (!approval_id.empty()) {
        auto spent = journal->approvals.find(approval_id);
        if (spent == journal->approvals.end()) {
          journal->approvals[approval_id] = Approval{request_id, now};
        } else if (spent->second.request_id != request_id) {
          conflict = true;
          early = new_outcome(RequestStatus::refused, "approval_used");
          record_finished(*journal, request_id, *early, now);
        }
      }
      if (!conflict) {
        auto running = journal->running.find(request_id);
        bool ended = std::holds_alternative<SlotOpen>(slot);
        if (running != journal->running.end() && !ended &&
            mark_is_live(*journal, request_id, running->second, now, boot_id, boot)) {
          early = new_outcome(RequestStatus::running, "in_progress");
          if (running->second > now) running->second = now;
        } else {
          mark_running(*journal, request_id, now, boot_id);
          admitted = true;
        }
      }
    }
  }
  const fs::path slot_path = answer_slot_path(folder, request_id);
  if (admitted) {
    // The slot takes its full size now, while the journal still can be written: the answer is later
    // rewritten into it in place, which a full disk cannot refuse.
    if (!write_locked_state_file(slot_path, pending_slot_text())) return {std::nullopt, "journal_unavailable"};
  }
  if (!save_journal(folder, view, before, *journal)) {
    // The journal may hold the new mark after all (its folder flush failed after the rename): the
    // slot then says the attempt ended, so the next copy is admitted instead of waiting hours for a
    // mark nothing stands behind.
    if (admitted && !overwrite_state_slot(slot_path, open_slot_text())) remove_state_file(slot_path);
    return {std::nullopt, "journal_unavailable"};
  }
  if (slot_answered) remove_state_file(slot_path);
  return {early, std::nullopt};
}

Settled settle_request(const fs::path& folder, const std::string& host_id, const std::string& request_id,
                       const Outcome& outcome, int64_t after) {
  const fs::path slot_path = answer_slot_path(folder, request_id);
  // The slot first: should the journal then refuse the answer, the slot still holds it.
  std::optional<std::string> text = is_final(outcome.status) ? finished_slot_text(outcome, after) : open_slot_text();
  const bool kept = text && overwrite_state_slot(slot_path, *text).has_value();
  auto stored = [&]() {
    auto lock = journal_lock(folder);
    if (!lock) return false;
    const View view{host_id, request_id, ""};
    auto journal = load_journal(folder, view);
    if (!journal) return false;
    const Journal before = *journal;
    clear_running(*journal, request_id);
    record_finished(*journal, request_id, outcome, after);
    return save_journal(folder, view, before, *journal);
  }();
  if (stored) {
    remove_state_file(slot_path);
    return Settled::journal;
  }
  return kept ? Settled::slot : Settled::lost;
}

bool record_refusal(const fs::path& folder, const std::string& host_id, const std::string& request_id,
                    const Outcome& outcome, int64_t now) {
  auto lock = journal_lock(folder);
  if (!lock) return false;
  const View view{host_id, request_id, ""};
  auto journal = load_journal(folder, view);
  if (!journal) return false;
  // A replayed request with another (still valid) record may not rewrite what was answered before,
  // nor the answer of an action under way.
  if (journal->finished.count(request_id) != 0 || journal->running.count(request_id) != 0) return true;
  const Journal before = *journal;
  record_finished(*journal, request_id, outcome, now);
  return save_journal(folder, view, before, *journal);
}

std::expected<std::optional<int64_t>, std::string> note_record_revision(const fs::path& folder,
                                                                        const std::string& host_id, int64_t revision) {
  auto lock = journal_lock(folder);
  if (!lock) return std::unexpected("journal_locked");
  const View view{host_id, "", ""};
  auto journal = load_journal(folder, view);
  if (!journal) return std::unexpected(journal.error());
  const Journal was = *journal;
  std::optional<int64_t> before = journal->record_revision;
  if (!before || revision > *before) {
    journal->record_revision = revision;
    if (!save_journal(folder, view, was, *journal)) return std::unexpected("journal_unavailable");
  }
  return before;
}

std::expected<void, std::string> claim_journal(const fs::path& folder, const std::string& host_id) {
  auto moved = move_legacy_journal(folder, host_id);
  if (moved || moved.error() != "journal_unreadable") return moved;
  // One that cannot be read moves aside under the old host's name as it is: the next host starts
  // from an empty journal, and the old one's stays to be repaired.
  auto dir = open_safe_folder(folder);
  const std::string parked = parked_journal_name(host_id);
  if (dir && ::renameat2(dir->get(), "journal.json", dir->get(), parked.c_str(), RENAME_NOREPLACE) == 0 &&
      (::fsync(dir->get()) == 0 || errno == EINVAL)) {
    return {};
  }
  return moved;
}

Journal read_host_journal(const fs::path& folder, const std::string& host_id) {
  Journal journal;
  journal.host_id = host_id;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (const std::string& host : {host_id, std::string(any_host)}) {
      if (name.starts_with("entry-" + host + "-")) read_into(it->path(), journal, take_entry);
      if (name.starts_with("approval-" + host + "-")) read_into(it->path(), journal, take_approval);
    }
  }
  read_into(folder / revision_name(host_id), journal, take_revision);
  return journal;
}

}  // namespace quelby::it_helper
