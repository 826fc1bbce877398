#include "it-helper/journal.hpp"
#include "it-helper/wide_int.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <variant>
#include <vector>

#include "it-helper/json.hpp"
#include "it-helper/state.hpp"
#include "it-helper/trust.hpp"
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

using Loaded = std::expected<Journal, std::string>;

// Absent gives none.
std::expected<std::optional<Journal>, std::string> read_journal_file(const fs::path& path) {
  auto bytes = read_state_file(path, journal_file_cap);
  if (!bytes) return std::unexpected("journal_unreadable");
  if (!*bytes) return std::optional<Journal>{};
  auto journal = parse_journal(**bytes);
  if (!journal) return std::unexpected("journal_unreadable");
  return journal;
}

// Never over a file of that name: a journal is moved only where none is.
bool rename_state_file(const fs::path& folder, const std::string& from, const std::string& to) {
  auto dir = open_safe_folder(folder);
  if (!dir || ::renameat2(dir->get(), from.c_str(), dir->get(), to.c_str(), RENAME_NOREPLACE) != 0) return false;
  return ::fsync(dir->get()) == 0 || errno == EINVAL;
}

// Every entry of `from` that `into` lacks, and the higher record revision: for one host's journal
// found in two files, so that neither loses anything.
void merge_into(Journal& into, const Journal& from) {
  into.finished.insert(from.finished.begin(), from.finished.end());
  into.approvals.insert(from.approvals.begin(), from.approvals.end());
  into.running.insert(from.running.begin(), from.running.end());
  into.running_boot_ids.insert(from.running_boot_ids.begin(), from.running_boot_ids.end());
  if (from.record_revision && (!into.record_revision || *from.record_revision > *into.record_revision)) {
    into.record_revision = from.record_revision;
  }
}

// journal.json, holding the journal of another host id, moves aside to wait for that host. Should
// a journal of that host wait there already, the two are merged before journal.json goes.
std::expected<void, std::string> park_journal(const fs::path& folder, const Journal& journal) {
  const fs::path parked = folder / parked_journal_name(journal.host_id);
  auto waiting = read_journal_file(parked);
  if (!waiting) return std::unexpected(waiting.error());
  if (!*waiting) {
    if (!rename_state_file(folder, "journal.json", parked.filename().string())) {
      return std::unexpected("journal_unavailable");
    }
    return {};
  }
  Journal merged = std::move(**waiting);
  merged.host_id = journal.host_id;
  merge_into(merged, journal);
  if (!write_state_file(parked, journal_to_json(merged)) || !remove_state_file(folder / "journal.json")) {
    return std::unexpected("journal_unavailable");
  }
  return {};
}

// A journal an older helper wrote names no host id. It is the journal of the host it is read for,
// unless that helper's replacement marker names this very host: then the trust was replaced and
// the journal left is the one of the host before. Its answers and spent approvals stay all the
// same (their ids are another host's and never match, and an entry the older helper wrote for
// this host once the new trust was in place still counts), but its record revision, which may be
// another host's, goes. The journal is written back with its host id before the marker goes.
Loaded claim_legacy_journal(const fs::path& folder, const std::string& host_id, Journal journal) {
  auto marker = read_state_file(folder / legacy_drop_marker_name, trust_file_cap);
  if (!marker) return std::unexpected("journal_unreadable");
  if (*marker && **marker == host_id) journal.record_revision.reset();
  journal.host_id = host_id;
  std::string text = journal_to_json(journal);
  // A journal too near its cap to take its host id is served and saved as it is, and the marker
  // stays until it can take it (install-trust moves such a journal aside whole).
  if (text.size() > journal_file_cap) {
    journal.host_id.clear();
    return journal;
  }
  if (!write_state_file(folder / "journal.json", text)) return std::unexpected("journal_unavailable");
  if (*marker && !remove_state_file(folder / legacy_drop_marker_name)) return std::unexpected("journal_unavailable");
  return journal;
}

// With the lock held: the journal of `host_id`, made journal.json if it waited aside; an empty one
// when that host has none.
Loaded load_journal(const fs::path& folder, const std::string& host_id) {
  auto current = read_journal_file(folder / "journal.json");
  if (!current) return std::unexpected(current.error());
  if (*current) {
    if ((*current)->host_id.empty()) return claim_legacy_journal(folder, host_id, std::move(**current));
    if ((*current)->host_id == host_id) return std::move(**current);
    if (auto parked = park_journal(folder, **current); !parked) return std::unexpected(parked.error());
  } else if (!remove_state_file(folder / legacy_drop_marker_name)) {
    // A marker without a journal beside it has nothing left to tell.
    return std::unexpected("journal_unavailable");
  }
  const std::string parked = parked_journal_name(host_id);
  auto waiting = read_journal_file(folder / parked);
  if (!waiting) return std::unexpected(waiting.error());
  if (!*waiting) {
    Journal fresh;
    fresh.host_id = host_id;
    return fresh;
  }
  if ((*waiting)->host_id != host_id) return std::unexpected("journal_unreadable");
  if (!rename_state_file(folder, parked, "journal.json")) return std::unexpected("journal_unavailable");
  return std::move(**waiting);
}

// A journal that would not be read back (past the read cap) is never written.
bool save_journal(const fs::path& folder, const Journal& journal, std::size_t limit = journal_file_cap) {
  std::string text = journal_to_json(journal);
  if (text.size() > limit) return false;
  return write_state_file(folder / "journal.json", text).has_value();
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

// Under the journal lock: temporaries of the journal that another (ended) writer left, and slots
// whose answer the journal holds or whose request the journal no longer knows.
void sweep_state_folder(const fs::path& folder, const Journal& journal) {
  const std::string own_pid = "." + std::to_string(platform::current_process_id()) + ".tmp";
  std::error_code ec;
  std::vector<std::string> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if ((name.starts_with(".journal.json.") || name.starts_with(".answer-")) && name.ends_with(".tmp") &&
        !name.ends_with(own_pid)) {
      // The journal and new slots are written only by journal passes, which hold the lock: the
      // writer of this temporary has ended (killed half-way).
      stale.push_back(name);
    } else if (name.starts_with("answer-")) {
      std::string id = name.substr(7);
      if (journal.finished.count(id) != 0 || journal.running.count(id) == 0) stale.push_back(name);
    }
  }
  for (const auto& name : stale) remove_state_file(folder / name);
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
  auto lock = journal_lock(folder);
  if (!lock) return {std::nullopt, "journal_unavailable"};
  auto journal = load_journal(folder, host_id);
  if (!journal) return {std::nullopt, journal.error()};
  sweep_state_folder(folder, *journal);
  prune_journal(*journal, now);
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
    if (!write_state_file(slot_path, pending_slot_text())) return {std::nullopt, "journal_unavailable"};
  }
  if (!save_journal(folder, *journal, admitted ? journal_file_cap - journal_headroom : journal_file_cap)) {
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
    auto journal = load_journal(folder, host_id);
    if (!journal) return false;
    clear_running(*journal, request_id);
    record_finished(*journal, request_id, outcome, after);
    return save_journal(folder, *journal);
  }();
  if (stored) {
    remove_state_file(slot_path);
    return Settled::journal;
  }
  return kept ? Settled::slot : Settled::lost;
}

void record_refusal(const fs::path& folder, const std::string& host_id, const std::string& request_id,
                    const Outcome& outcome, int64_t now) {
  auto lock = journal_lock(folder);
  if (!lock) return;
  auto journal = load_journal(folder, host_id);
  if (!journal) return;
  // A replayed request with another (still valid) record may not rewrite what was answered before,
  // nor the answer of an action under way.
  if (journal->finished.count(request_id) != 0 || journal->running.count(request_id) != 0) return;
  record_finished(*journal, request_id, outcome, now);
  save_journal(folder, *journal);
}

std::expected<std::optional<int64_t>, std::string> note_record_revision(const fs::path& folder,
                                                                        const std::string& host_id, int64_t revision) {
  auto lock = journal_lock(folder);
  if (!lock) return std::unexpected("journal_unavailable");
  auto journal = load_journal(folder, host_id);
  if (!journal) return std::unexpected(journal.error());
  std::optional<int64_t> before = journal->record_revision;
  if (!before || revision > *before) {
    journal->record_revision = revision;
    if (!save_journal(folder, *journal)) return std::unexpected("journal_unavailable");
  }
  return before;
}

std::expected<void, std::string> claim_journal(const fs::path& folder, const std::string& host_id) {
  auto journal = load_journal(folder, host_id);
  if (!journal && journal.error() != "journal_unreadable") return std::unexpected(journal.error());
  auto in_place = read_journal_file(folder / "journal.json");
  if (in_place && (!*in_place || (*in_place)->host_id == host_id)) return {};
  // One that cannot be read, or too near its cap to take its host id, moves aside under that
  // host's name as it is: the next host starts from an empty journal, and the old one keeps its
  // own (to be repaired, or answered from).
  if (rename_state_file(folder, "journal.json", parked_journal_name(host_id))) return {};
  return std::unexpected(journal ? "journal_unavailable" : journal.error());
}

}  // namespace quelby::it_helper
