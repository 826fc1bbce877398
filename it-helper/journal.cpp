#include "it-helper/journal.hpp"
#include "it-helper/wide_int.hpp"

#include <time.h>

#include <chrono>

#include "it-helper/json.hpp"
#include "it-helper/state.hpp"
#include "platform/boot_identity.hpp"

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
  for (auto key : {"finished", "approvals", "running", "running_boot_ids"}) {
    if (value->count(key) > 1) return std::nullopt;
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
  doc.set("finished", std::move(finished));
  doc.set("approvals", std::move(approvals));
  doc.set("running", std::move(running));
  if (!journal.running_boot_ids.empty()) {
    Json boots = Json::object();
    for (const auto& [id, boot] : journal.running_boot_ids) boots.set(id, Json::string(boot));
    doc.set("running_boot_ids", std::move(boots));
  }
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

std::optional<Journal> load_journal(const fs::path& folder) {
  auto bytes = read_state_file(folder / "journal.json", journal_file_cap);
  if (!bytes) return std::nullopt;
  if (!*bytes) return Journal{};
  return parse_journal(**bytes);
}

bool save_journal(const fs::path& folder, const Journal& journal) {
  return write_state_file(folder / "journal.json", journal_to_json(journal)).has_value();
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

Admission admit_request(const fs::path& folder, const std::string& request_id, const std::string& approval_id,
                        int64_t now, const BootClock& clock) {
  int64_t uptime = clock.uptime_ms();
  int64_t now2 = clock.now();
  int64_t boot = now2 - uptime / 1000;
  const std::optional<std::string> boot_id = clock.boot_id();
  auto lock = journal_lock(folder);
  if (!lock) return {std::nullopt, "journal_unavailable"};
  auto journal = load_journal(folder);
  if (!journal) return {std::nullopt, "journal_unreadable"};
  prune_journal(*journal, now);
  std::optional<Outcome> early;
  if (auto found = journal->finished.find(request_id); found != journal->finished.end()) {
    early = new_outcome(found->second.status, found->second.code);
    early->detail = found->second.detail;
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
      if (running != journal->running.end() &&
          mark_is_live(*journal, request_id, running->second, now, boot_id, boot)) {
        early = new_outcome(RequestStatus::running, "in_progress");
        if (running->second > now) running->second = now;
      } else {
        mark_running(*journal, request_id, now, boot_id);
      }
    }
  }
  if (!save_journal(folder, *journal)) return {std::nullopt, "journal_unavailable"};
  return {early, std::nullopt};
}

bool settle_request(const fs::path& folder, const std::string& request_id, const Outcome& outcome, int64_t after) {
  auto lock = journal_lock(folder);
  if (!lock) return false;
  auto journal = load_journal(folder);
  if (!journal) return false;
  clear_running(*journal, request_id);
  record_finished(*journal, request_id, outcome, after);
  return save_journal(folder, *journal);
}

void record_refusal(const fs::path& folder, const std::string& request_id, const Outcome& outcome, int64_t now) {
  auto lock = journal_lock(folder);
  if (!lock) return;
  auto journal = load_journal(folder);
  if (!journal) return;
  record_finished(*journal, request_id, outcome, now);
  save_journal(folder, *journal);
}

}  // namespace quelby::it_helper
