#include "host/cell/cell_runtime_follow.hpp"
#include "platform/bounded_log.hpp"
#include "platform/pause.hpp"
#include "host/cell/supervisor_refresh.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/cell_transfer.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/clients/daemon.hpp"
#include "host/foundation/signals.hpp"
#include "host/packs/pack_http.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/update/update_window.hpp"
#include "platform/clock.hpp"
#include "platform/curl_transfer.hpp"
#include "platform/runtime.hpp"

namespace quelby::cell {

namespace fs = std::filesystem;
using records::CellReleaseIdentity;
using records::CellSupervisorConfig;
using records::CellSupervisorStatus;
using records::InstalledRuntime;
using records::TargetState;
using foundation::SignalSeverity;

namespace {

constexpr std::size_t kManagementAnswerCap = 4u << 20;
constexpr std::uint64_t kFirstBackoff = 1800;
constexpr std::uint64_t kMaxBackoff = 21600;
constexpr std::size_t kDataWalkLimit = 500'000;

std::uint64_t follow_now_secs() { return records::cell_time_seconds(platform::default_clock()); }

std::uint64_t follow_saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void follow_line(const std::string& text) {
  std::cerr << "cell runtime follow: " << platform::outside_text(text) << "\n";
}

// Blocking work of a pass goes to the runtime's blocking pool; a task that throws or is dropped
// counts as a failure with its own text.
template <class F>
auto on_blocking_pool(const FollowContext& context, F&& work) -> std::expected<void, NativeError> {
  if (!context.runtime) return work();
  try {
    return context.runtime->spawn_blocking(std::forward<F>(work)).get();
  } catch (const std::exception& e) {
    return std::unexpected(NativeError::plain(e.what()));
  }
}

struct CurlState {
  std::string body;
  bool too_large = false;
  bool answer_started = false;
  // What the connection reached, when it was not the Cell of this account.
  std::optional<NotTheCell> not_own_cell;
  std::chrono::steady_clock::time_point last_byte;
  std::chrono::milliseconds stall{0};
};

// The token goes only to the Cell of this account, never to whoever holds its port meanwhile.
int only_own_cell(void* user, char* server_ip, char* local_ip, int server_port, int local_port) {
  return peer_is_own_cell(&static_cast<CurlState*>(user)->not_own_cell, server_ip, local_ip, server_port, local_port);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<CurlState*>(user);
  std::size_t n = size * count;
  state->answer_started = true;
  state->last_byte = std::chrono::steady_clock::now();
  if (state->body.size() + n > kManagementAnswerCap) {
    state->too_large = true;
    return 0;
  }
  state->body.append(data, n);
  return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<CurlState*>(user);
  state->answer_started = true;
  state->last_byte = std::chrono::steady_clock::now();
  return size * count;
}

// Once an answer has begun, a gap longer than the stall limit ends the request.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<CurlState*>(user);
  if (state->answer_started && std::chrono::steady_clock::now() - state->last_byte > state->stall) return 1;
  return 0;
}

}  // namespace

// ---- the Cell's management interface ---------------------------------------------------------------

std::expected<ManagementAnswer, std::string> management_call(const CellSupervisorConfig& config, std::string_view token,
                                                             std::string_view method, std::string_view path,
                                                             const std::optional<std::string>& json_body,
                                                             std::chrono::milliseconds timeout) {
  platform::CurlHandle curl = platform::new_curl_handle();
  if (!curl) return std::unexpected(std::string("create Cell management client: out of memory"));
  const std::string url = "http://" + config.bind_host + ":" + std::to_string(config.bind_port) + std::string(path);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("X-Cell-Management-Token: " + std::string(token)).c_str());
  if (json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  CurlState state;
  state.stall = kManagementStallLimit;
  CURL* h = curl.get();
  if (!platform::aim_curl_handle(h, url, platform::ProxyUse::none))
    return std::unexpected(std::string("create Cell management client: out of memory"));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, only_own_cell);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &state);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (json_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kManagementConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // Who held the port, said as the Cell's other secret sends say it.
    std::string cause = state.not_own_cell ? cell_secrets_refusal(config.bind_port, state.not_own_cell->holder).text
                        : state.too_large                  ? std::string("the answer is too large")
                        : code == CURLE_ABORTED_BY_CALLBACK ? std::string("the answer stalled")
                                                           : std::string(curl_easy_strerror(code));
    return std::unexpected("Cell management " + std::string(path) + ": " + cause);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return ManagementAnswer{status, std::move(state.body)};
}

std::expected<nlohmann::json, std::string> management_request(const CellSupervisorConfig& config, std::string_view token,
                                                               std::string_view path, const nlohmann::json& body,
                                                               std::chrono::milliseconds timeout) {
  auto answer = management_call(config, token, "POST", path, body.dump(), timeout);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("Cell management " + std::string(path) + " returned " +
                           packs::status_with_reason(static_cast<std::uint16_t>(answer->status)));
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return std::unexpected("parse Cell management " + std::string(path) + ": the answer is not JSON");
  return value;
}

void release_recordings_hold(const CellSupervisorConfig& config, std::string_view token) {
  (void)management_request(config, token, "/v1/cell/management/recordings/hold", {{"seconds", 0}}, kHoldTimeout);
}

std::string floor_sequence_error() { return "Cell runtime floor sequence is invalid"; }

bool is_valid_snapshot_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// ---- shared follow operations ------------------------------------------------------------------------

void record_follow_signal(std::string_view code, SignalSeverity severity, std::string_view reason) {
  foundation::record_signal(foundation::SignalComponent::cell_supervisor, code, severity, std::nullopt, {},
                            nlohmann::json{{"reason", std::string(reason)}});
}

bool cell_in_normal_service(const CellSupervisorConfig& config) {
  return config.migration_mode == "off" && config.accept_new_sessions && config.accept_agent_tunnels;
}

bool config_still_current(const CellSupervisorConfig& config) {
  auto fresh = load_cell_supervisor_config();
  return fresh && fresh->cell_id == config.cell_id && fresh->generation == config.generation &&
         fresh->runtime_release == config.runtime_release &&
         fresh->coordinator_revision == config.coordinator_revision && !fresh->switch_deadline &&
         cell_in_normal_service(*fresh);
}

namespace {

struct AwakeCounter {
  std::mutex mutex;
  // The key, and the steady instant up to which its seconds were handed out.
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> counted;
};

AwakeCounter& awake_counter() {
  static AwakeCounter counter;
  return counter;
}

}  // namespace

std::uint64_t awake_seconds_elapsed(std::uint64_t key) {
  AwakeCounter& counter = awake_counter();
  std::lock_guard lock(counter.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!counter.counted || counter.counted->first != key) {
    counter.counted.emplace(key, now);
    return 0;
  }
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - counter.counted->second);
  counter.counted->second += whole;
  return static_cast<std::uint64_t>(whole.count());
}

void give_back_awake_seconds(std::uint64_t key, std::uint64_t seconds) {
  AwakeCounter& counter = awake_counter();
  std::lock_guard lock(counter.mutex);
  if (!counter.counted || counter.counted->first != key) return;
  counter.counted->second -= std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

void give_snapshots_a_keep_time(TargetState& state, std::uint64_t now) {
  for (auto& snapshot : state.snapshots)
    if (!snapshot.keep_until) snapshot.keep_until = follow_saturating_add(now, kSnapshotKeepSeconds);
}

bool bring_back_future_times(TargetState& state, std::uint64_t now) {
  bool changed = false;
  auto bring_back = [&](std::uint64_t& at) {
    if (at > now) {
      at = now;
      changed = true;
    }
  };
  bring_back(state.last_switch_at);
  bring_back(state.last_attempt_at);
  if (state.update_waiting_since) bring_back(*state.update_waiting_since);
  for (auto& snapshot : state.snapshots) {
    bring_back(snapshot.taken_at);
    // A keep time set while the clock ran ahead keeps the snapshot no longer than a fresh one.
    if (snapshot.keep_until && *snapshot.keep_until > follow_saturating_add(now, kSnapshotKeepSeconds)) {
      snapshot.keep_until = follow_saturating_add(now, kSnapshotKeepSeconds);
      changed = true;
    }
  }
  return changed;
}

std::uint64_t cell_data_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::size_t seen = 0;
  std::vector<fs::path> stack = {folder};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (++seen > kDataWalkLimit) return total;
      auto status = fs::symlink_status(it->path(), ec);
      if (ec || fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        if (it->path().filename() != "snapshots") stack.push_back(it->path());
        continue;
      }
      auto size = fs::file_size(it->path(), ec);
      if (!ec) total = follow_saturating_add(total, size);
    }
  }
  return total;
}

// ---- seams to the supervisor ---------------------------------------------------------------------------

SupervisorSeams default_supervisor_seams() {
  SupervisorSeams seams;
  seams.set_supervisor_runtime = [](const CellSupervisorConfig& expected, const CellReleaseIdentity& release) {
    return set_supervisor_runtime(expected, release);
  };
  seams.stage_runtime_switch_trial = [](const CellSupervisorConfig& expected, const CellReleaseIdentity& release,
                                        const std::optional<CellReleaseIdentity>& fallback, std::uint64_t deadline,
                                        std::uint64_t disk_min_level) {
    return stage_runtime_switch_trial(expected, release, fallback, deadline, disk_min_level);
  };
  seams.reload = []() -> std::expected<void, NativeError> {
    auto answer = supervisor_request("POST", "/reload");
    if (!answer) return std::unexpected(answer.error());
    return {};
  };
  seams.read_status = [] { return read_supervisor_status(); };
  return seams;
}

// ---- the follow step's parts ---------------------------------------------------------------------------

bool timestamp_within(const nlohmann::json& object, std::string_view key, std::uint64_t now, std::uint64_t window) {
  if (!object.is_object()) return false;
  auto member = object.find(std::string(key));
  if (member == object.end() || !member->is_number_unsigned()) return false;
  std::uint64_t t = member->get<std::uint64_t>();
  return (t > now ? 0 : now - t) < window;
}

CellActivity parse_live_activity(const nlohmann::json& v, std::uint64_t now, std::uint64_t quiet_minutes) {
  auto is_uint = [](const nlohmann::json* j) { return j && j->is_number_unsigned(); };
  auto member = [](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  const nlohmann::json* recordings = member(v, "live_recordings");
  const nlohmann::json* active = recordings ? member(*recordings, "active") : nullptr;
  if (is_uint(active) && active->get<std::uint64_t>() > 0) return {ActivityKind::busy, "live_sessions"};
  const nlohmann::json* activity = member(v, "activity");
  if (!activity || !activity->is_object()) return {};
  const nlohmann::json* turns = member(*activity, "active_turns");
  if (!is_uint(turns)) return {};
  const nlohmann::json* sessions = member(*activity, "live_sessions");
  if (!sessions || !sessions->is_object()) return {};
  bool any_counted = false;
  for (const char* key : {"talk", "calls", "meetings", "recordings"}) any_counted |= is_uint(member(*sessions, key));
  if (!any_counted) return {};
  if (turns->get<std::uint64_t>() > 0) return {ActivityKind::busy, "active_turns"};
  for (const char* key : {"talk", "calls", "meetings", "recordings", "terminals", "desktops"}) {
    const nlohmann::json* count = member(*sessions, key);
    if (is_uint(count) && count->get<std::uint64_t>() > 0) return {ActivityKind::busy, "live_sessions"};
  }
  const std::uint64_t window = quiet_minutes > UINT64_MAX / 60 ? UINT64_MAX : quiet_minutes * 60;
  if (timestamp_within(*activity, "last_turn_ended_at", now, window)) return {ActivityKind::busy, "recent_turn"};
  if (timestamp_within(*activity, "last_human_at", now, window)) return {ActivityKind::busy, "recent_person"};
  return {ActivityKind::quiet, ""};
}

void remove_named(std::vector<records::SnapshotRecord>& snapshots, std::string_view id) {
  std::erase_if(snapshots, [&](const records::SnapshotRecord& s) { return s.id == id; });
}

CellReleaseIdentity config_identity(const CellSupervisorConfig& config) {
  CellReleaseIdentity id;
  id.release = config.runtime_release;
  id.coordinator_revision = config.coordinator_revision;
  id.coordinator_schema_version = config.coordinator_schema_version;
  id.sequence = config.runtime_sequence;
  id.release_level = config.runtime_release_level;
  id.min_release_level = config.runtime_min_release_level;
  id.pack_contract = 0;
  return id;
}

InstalledRuntime running_runtime_record(const fs::path& cells_root, const CellSupervisorConfig& config,
                                        const TargetState& state) {
  auto matches = [&](const std::optional<InstalledRuntime>& r) {
    return r && r->release == config.runtime_release && r->coordinator_revision == config.coordinator_revision &&
           r->coordinator_schema_version == config.coordinator_schema_version;
  };
  if (matches(state.current)) return *state.current;
  if (matches(state.previous)) return *state.previous;
  if (auto disk = installed_runtime_from_disk(cells_root); matches(disk)) return *disk;
  InstalledRuntime runtime;
  static_cast<CellReleaseIdentity&>(runtime) = config_identity(config);
  return runtime;
}

bool unrecorded_trial_ended(const CellSupervisorConfig& config, const std::optional<CellSupervisorStatus>& s,
                            std::uint64_t now, const std::function<bool(const CellSupervisorConfig&)>& has_fallback) {
  if (s && s->ready && !s->using_previous_runtime && s->cell_id == config.cell_id &&
      s->generation == config.generation && s->runtime_release == config.runtime_release &&
      s->coordinator_revision == config.coordinator_revision)
    return true;
  if (!config.switch_deadline || now < *config.switch_deadline) return false;
  return !has_fallback(config);
}

// ---- installing a release for a switch ------------------------------------------------------------------

std::expected<InstallOutcome, NativeError> install_cell_runtime(const InstalledRuntime& from,
                                                                const CellReleaseIdentity& identity,
                                                                const std::optional<std::string>& offered_catalog,
                                                                const fs::path& cells_root,
                                                                const CellSupervisorConfig& config, TargetState& state,
                                                                bool accepted, const FollowContext& context) {
  std::string catalog;
  if (offered_catalog) {
    catalog = *offered_catalog;
  } else {
    if (!is_valid_release_name(identity.release))
      return std::unexpected(NativeError::plain("invalid Cell runtime manifest query"));
    auto reply = clients::daemon_request("GET", "/fleet/runtime-packs/" + std::string(records::kCellRuntimePack) +
                                                    "/manifest?version=" + identity.release);
    if (!reply || reply->status != 200 || reply->body.empty())
      return std::unexpected(NativeError::plain("the Host service has no catalog for the build-floor pin"));
    catalog = reply->body;
  }
  FetchRequest request{cells_root, identity, catalog, context.settings.download_origin,
                       cell_data_size(config.data_home), cells_root, accepted};
  auto installed = fetch_and_install_release(request, context.settings);
  if (!installed) {
    if (!installed.error().bad_pack) return std::unexpected(installed.error().error);
    follow_line("rejecting " + identity.release + ": " + installed.error().error.text);
    records::add_rejected_release(state, identity.release);
    state.last_reason = "pack_invalid";
    record_follow_signal("cell_supervisor.cell_runtime_rejected", SignalSeverity::error, "pack_invalid");
    return InstallOutcome::not_switched;
  }
  if (!config_still_current(config)) return InstallOutcome::not_switched;

  auto secrets = load_cell_secrets(config.cell_id);
  if (!secrets) return std::unexpected(secrets.error());
  const std::string& token = secrets->management_token;
  // The hold's wait runs on the steady clock: one measured on the wall clock would, with the clock set
  // back, go on posting holds under the store lock for as long as the clock was set back.
  platform::Clock& clock = platform::default_clock();
  const auto hold_deadline = clock.now_steady() + std::chrono::seconds(kRecordingsHoldSeconds);
  for (;;) {
    auto hold = management_request(config, token, "/v1/cell/management/recordings/hold",
                                   {{"seconds", kRecordingsHoldSeconds}}, kHoldTimeout);
    if (hold && hold->is_object() && hold->contains("active") && (*hold)["active"].is_number_unsigned() &&
        (*hold)["active"].get<std::uint64_t>() == 0)
      break;
    if (clock.now_steady() >= hold_deadline) break;
    quelby::platform::pause_for(context.quiet_poll);
    if (!config_still_current(config)) {
      release_recordings_hold(config, token);
      return InstallOutcome::not_switched;
    }
  }
  auto snapshot = management_request(config, token, "/v1/cell/management/snapshots", nlohmann::json::object(),
                                     kSnapshotTimeout);
  std::optional<std::string> snapshot_id;
  if (snapshot && snapshot->is_object()) {
    auto id = snapshot->find("snapshot_id");
    auto verified = snapshot->find("verified_at");
    if (id != snapshot->end() && id->is_string() && is_valid_snapshot_id(id->get_ref<const std::string&>()) &&
        verified != snapshot->end() && !verified->is_null())
      snapshot_id = id->get<std::string>();
  }
  if (!snapshot_id) {
    release_recordings_hold(config, token);
    record_follow_signal("cell_supervisor.cell_runtime_skipped", SignalSeverity::warning, "snapshot_failed");
    return InstallOutcome::not_switched;
  }
  state.snapshots.push_back({*snapshot_id, follow_now_secs(), from.release, state.disk_min_level, std::nullopt});
  if (!config_still_current(config)) {
    // The caller stores the record again; this one only keeps the snapshot known should it fail.
    if (auto stored = records::store_target_state(cells_root, state); !stored)
      follow_line("store the Cell runtime record: " + stored.error());
    release_recordings_hold(config, token);
    return InstallOutcome::not_switched;
  }

  const bool fallback = from.release_level >= std::max(state.disk_min_level, installed->min_release_level) &&
                        from.sequence >= state.floor_sequence;
  const std::uint64_t start = follow_now_secs();
  const TargetState before = state;
  // A step of the switch that fails puts the pointers and the record back at the earlier release
  // and lets the recordings go on. What of that cannot be written now stays as the pending switch
  // on record (or as pointers out of line with it), which a later pass finishes; the error says so.
  auto put_back = [&](std::string failure) -> NativeError {
    auto snapshots = std::move(state.snapshots);
    state = before;
    state.snapshots = std::move(snapshots);
    const auto kept_previous = state.previous;
    std::vector<std::string> unfinished;
    auto pointed = activate_cell_runtime(cells_root, from, state);
    state.previous = kept_previous;
    if (pointed) pointed = align_runtime_pointers(cells_root, state);
    if (!pointed) unfinished.push_back("point the runtime store back at " + from.release + ": " + pointed.error().text);
    if (auto stored = records::store_target_state(cells_root, state); !stored)
      unfinished.push_back("store the Cell runtime record: " + stored.error());
    release_recordings_hold(config, token);
    for (const std::string& part : unfinished) failure += "; " + part;
    if (!unfinished.empty()) failure += "; " + from.release + " keeps serving and a later pass finishes the switch back";
    return NativeError::plain(std::move(failure));
  };
  if (auto activated = activate_cell_runtime(cells_root, *installed, state); !activated)
    return std::unexpected(put_back(activated.error().text));
  state.pending = records::PendingSwitch{from, *installed, start, start + kTrialSeconds, fallback, 0};
  (void)awake_seconds_elapsed(start);
  state.last_switch_at = follow_now_secs();
  state.disk_min_level = std::max(state.disk_min_level, installed->min_release_level);
  if (auto stored = records::store_target_state(cells_root, state); !stored)
    return std::unexpected(put_back("store the Cell runtime record: " + stored.error()));

  std::optional<CellReleaseIdentity> fallback_identity;
  if (fallback) fallback_identity = from.identity();
  const std::uint64_t disk_min = state.disk_min_level;
  auto staged = on_blocking_pool(context, [&] {
    return context.supervisor.stage_runtime_switch_trial(config, installed->identity(), fallback_identity,
                                                         start + kTrialSeconds, disk_min);
  });
  if (!staged) {
    // A configuration moved into place whose folder could then not be flushed already names the
    // trial: putting the pointers and the record back under it would leave a trial that no record
    // follows. The switch is then made, as the record says, and the failure told.
    auto now_config = load_cell_supervisor_config();
    const bool trial_in_place = now_config && now_config->switch_deadline == start + kTrialSeconds &&
                                now_config->runtime_release == installed->release &&
                                now_config->runtime_sequence == installed->sequence;
    if (!trial_in_place) return std::unexpected(put_back("rewrite Cell config: " + staged.error().text));
    follow_line("rewrite Cell config: " + staged.error().text + "; the trial of " + installed->release +
                " is in place and runs");
  }
  auto reloaded = on_blocking_pool(context, [&] { return context.supervisor.reload(); });
  if (!reloaded) follow_line(reloaded.error().text);
  return InstallOutcome::switched;
}

// ---- one pass ------------------------------------------------------------------------------------------

namespace {

std::uint64_t random_below(std::uint64_t bound) {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = 0;
  return value % bound;
}

class FollowPass {
 public:
  explicit FollowPass(const FollowContext& context) : context_(context) {}

  std::uint64_t run() {
    auto root = cells_root();
    if (!root) return next_follow_delay();
    root_ = *root;
    auto config = load_cell_supervisor_config();
    if (!config) return next_follow_delay();
    config_ = std::move(*config);
    // The target state is loaded and stored under the store lock on every path, so a pass never
    // interleaves with the owner's install command or another holder.
    auto lock = try_runtime_lock(root_);
    if (!lock) follow_line(lock.error().text);
    if (!lock || !*lock) return config_.switch_deadline ? kShortFollowDelay : next_follow_delay();
    state_ = records::load_target_state(root_);
    if (state_.unreadable) {
      if (config_.switch_deadline) return unrecorded_trial();
      return next_follow_delay();
    }
    state_.disk_min_level = std::max(state_.disk_min_level, config_.disk_min_release_level);
    if (state_.pending) return trial();
    if (config_.switch_deadline) return trial_without_record();
    // No switch under way: the pointers name what the record and the configuration run.
    if (state_.current && names_config_release(*state_.current)) {
      if (auto aligned = align_runtime_pointers(root_, state_); !aligned) follow_line(aligned.error().text);
    }
    if (!cell_in_normal_service(config_) || !supervisor_serves_config(context_.supervisor.read_status(), config_))
      return next_follow_delay();
    return offer_check();
  }

 private:
  std::uint64_t trial_failure(const std::string& error) {
    follow_line("switch trial: " + error);
    return kShortFollowDelay;
  }

  std::expected<void, NativeError> apply_runtime(const CellReleaseIdentity& release) {
    auto set = on_blocking_pool(context_, [&] { return context_.supervisor.set_supervisor_runtime(config_, release); });
    if (!set) return set;
    return on_blocking_pool(context_, [&] { return context_.supervisor.reload(); });
  }

  bool names_config_release(const InstalledRuntime& runtime) const {
    return runtime.release == config_.runtime_release && runtime.coordinator_revision == config_.coordinator_revision;
  }

  std::uint64_t stale_trial() {
    const records::PendingSwitch p = *state_.pending;
    // A rollback that put supervisor.json back but whose reload did not reach the supervisor leaves
    // it on the trial (or its fallback) while the configuration names the earlier release: it is
    // told again before the trial is taken off the record, or nothing would ever tell it.
    if (auto s = context_.supervisor.read_status();
        s && (s->runtime_release != config_.runtime_release || s->using_previous_runtime)) {
      if (auto reloaded = on_blocking_pool(context_, [&] { return context_.supervisor.reload(); }); !reloaded)
        return trial_failure(reloaded.error().text);
    }
    // A trial whose release is already rejected is a rollback that put supervisor.json back but could
    // not store its end: it is finished as the rollback would have finished it at once.
    const bool rolled_back =
        std::find(state_.rejected.begin(), state_.rejected.end(), p.to.release) != state_.rejected.end();
    // A switch stored but killed before supervisor.json named its release: that release never ran,
    // so the record and the pointers go back to the release the configuration still runs. What was
    // "previous" before the switch is no longer known; none is recorded rather than a wrong one. A
    // rollback's failed release did run, and stays the previous one, as the rollback records it.
    if (names_config_release(p.from) && state_.current && state_.current->release == p.to.release) {
      if (rolled_back) {
        state_.previous = state_.current;
      } else if (state_.previous && state_.previous->release == p.from.release) {
        state_.previous.reset();
      }
      state_.current = p.from;
      if (auto aligned = align_runtime_pointers(root_, state_); !aligned) return trial_failure(aligned.error().text);
    }
    state_.pending.reset();
    if (rolled_back) give_snapshots_a_keep_time(state_, follow_now_secs());
    if (auto stored = records::store_target_state(root_, state_); !stored) return trial_failure(stored.error());
    if (rolled_back) record_rollback(p, rollback_reason(p));
    return next_follow_delay();
  }

  // Why a trial was rolled back, as far as its record tells once the pass that decided it is gone:
  // past its awake window it ran out of time, within it the supervisor gave it up.
  static const char* rollback_reason(const records::PendingSwitch& p) {
    const std::uint64_t window = p.deadline > p.started_at ? p.deadline - p.started_at : 0;
    return p.awake_secs > window ? "deadline" : "rolled_back";
  }

  static void record_rollback(const records::PendingSwitch& p, const char* reason) {
    record_follow_signal(p.fallback ? "cell_supervisor.cell_runtime_rejected"
                                    : "cell_supervisor.cell_runtime_failed_no_fallback",
                         SignalSeverity::error, reason);
  }

  std::uint64_t trial() {
    records::PendingSwitch& p = *state_.pending;
    if (config_.runtime_release != p.to.release && !config_.switch_deadline) return stale_trial();
    const std::uint64_t added = awake_seconds_elapsed(p.started_at);
    p.awake_secs = follow_saturating_add(p.awake_secs, added);
    if (added != 0) {
      if (auto stored = records::store_target_state(root_, state_); !stored) {
        // The record on disk decides whether this pass's seconds are counted: a main file written
        // whose copy then failed holds them; otherwise they go back to be stored by a later pass.
        const records::TargetState on_disk = records::load_target_state(root_);
        const bool kept = on_disk.pending && on_disk.pending->started_at == p.started_at &&
                          on_disk.pending->awake_secs == p.awake_secs;
        if (!kept) give_back_awake_seconds(p.started_at, added);
        return trial_failure(stored.error());
      }
    }
    auto s = context_.supervisor.read_status();
    const std::uint64_t window = p.deadline > p.started_at ? p.deadline - p.started_at : 0;
    const bool within = p.awake_secs <= window;
    // supervisor.json holds the trial but the supervisor still runs the earlier release: the reload
    // that arms it did not arrive. It is told again rather than left to reach the deadline, which
    // would condemn a release that never ran.
    if (s && within && config_.switch_deadline && config_.runtime_release == p.to.release &&
        s->runtime_release != p.to.release) {
      if (auto reloaded = on_blocking_pool(context_, [&] { return context_.supervisor.reload(); }); !reloaded)
        return trial_failure(reloaded.error().text);
      return kShortFollowDelay;
    }
    if (s && s->ready && !s->using_previous_runtime && s->runtime_release == p.to.release &&
        s->coordinator_revision == p.to.coordinator_revision && within)
      return confirm();
    if (s && s->runtime_release == p.to.release && (s->using_previous_runtime || s->state == "rolled_back"))
      return fail_trial("rolled_back");
    if (within) return kShortFollowDelay;
    return fail_trial("deadline");
  }

  std::uint64_t confirm() {
    const records::PendingSwitch p = *state_.pending;
    if (auto applied = apply_runtime(p.to.identity()); !applied) return trial_failure(applied.error().text);
    state_.pending.reset();
    if (!state_.snapshots.empty() && !state_.snapshots.back().keep_until)
      state_.snapshots.back().keep_until = follow_saturating_add(follow_now_secs(), kSnapshotKeepSeconds);
    if (auto stored = records::store_target_state(root_, state_); !stored) return trial_failure(stored.error());
    prune_cell_runtimes(root_, {p.to.release, p.from.release});
    // The switch is confirmed in the record; a report that cannot be written leaves the earlier one,
    // which the window's line then takes for older than the record.
    if (auto reported = records::write_cell_runtime_status(root_, "installed", p.to, records::StatusDetail::plain(""));
        !reported)
      follow_line("report the confirmed " + p.to.release + ": " + reported.error().text());
    record_follow_signal("cell_supervisor.cell_runtime_switched", SignalSeverity::info, "confirmed");
    return next_follow_delay();
  }

  std::uint64_t fail_trial(const char* reason) {
    const records::PendingSwitch p = *state_.pending;
    // The rejection is stored before the configuration goes back: a pass that meets the trial after
    // a failed store below finishes it as a stale one, and must still know not to take the release
    // again.
    if (std::find(state_.rejected.begin(), state_.rejected.end(), p.to.release) == state_.rejected.end()) {
      records::add_rejected_release(state_, p.to.release);
      if (auto stored = records::store_target_state(root_, state_); !stored) return trial_failure(stored.error());
    }
    if (p.fallback) {
      if (auto applied = apply_runtime(p.from.identity()); !applied) return trial_failure(applied.error().text);
      if (auto activated = activate_cell_runtime(root_, p.from, state_); !activated) {
        // The record says what runs; the pointers are put in line with it by a later pass.
        follow_line("point the runtime store back at " + p.from.release + ": " + activated.error().text);
        if (!state_.current || state_.current->release != p.from.release) {
          state_.previous = state_.current;
          state_.current = p.from;
        }
      }
    } else {
      if (auto applied = apply_runtime(p.to.identity()); !applied) return trial_failure(applied.error().text);
    }
    state_.pending.reset();
    give_snapshots_a_keep_time(state_, follow_now_secs());
    if (auto stored = records::store_target_state(root_, state_); !stored) return trial_failure(stored.error());
    record_rollback(p, reason);
    return next_follow_delay();
  }

  std::uint64_t trial_without_record() {
    auto set = on_blocking_pool(context_, [&] {
      return context_.supervisor.set_supervisor_runtime(config_, config_identity(config_));
    });
    if (!set) return trial_failure(set.error().text);
    return next_follow_delay();
  }

  std::uint64_t unrecorded_trial() {
    auto has_fallback = [](const CellSupervisorConfig& c) { return qualified_fallback_runtime(c).has_value(); };
    if (!unrecorded_trial_ended(config_, context_.supervisor.read_status(), follow_now_secs(), has_fallback))
      return kShortFollowDelay;
    if (auto applied = apply_runtime(config_identity(config_)); !applied) {
      follow_line("end unrecorded trial: " + applied.error().text);
      return kShortFollowDelay;
    }
    record_follow_signal("cell_supervisor.cell_runtime_switched", SignalSeverity::warning, "unrecorded_trial");
    return next_follow_delay();
  }

  void delete_expired_snapshots() {
    const std::uint64_t now = follow_now_secs();
    std::vector<std::string> expired;
    for (const auto& s : state_.snapshots)
      if (s.keep_until && now >= *s.keep_until) expired.push_back(s.id);
    if (expired.empty()) return;
    auto secrets = load_cell_secrets(config_.cell_id);
    if (!secrets) return;
    for (const auto& id : expired) {
      // An id that breaks the rule never goes into a request line; the Cell could not have made it.
      if (!is_valid_snapshot_id(id)) {
        remove_named(state_.snapshots, id);
        continue;
      }
      auto answer = management_call(config_, secrets->management_token, "DELETE", "/v1/cell/management/snapshots/" + id,
                                    std::nullopt, kSnapshotDeleteTimeout);
      if (answer && ((answer->status >= 200 && answer->status <= 299) || answer->status == 400))
        remove_named(state_.snapshots, id);
    }
  }

  CellActivity cell_activity(std::uint64_t quiet_minutes) {
    auto secrets = load_cell_secrets(config_.cell_id);
    if (!secrets) return {};
    auto answer = management_call(config_, secrets->management_token, "GET", "/v1/cell/health", std::nullopt,
                                  kHealthTimeout);
    if (!answer || answer->status < 200 || answer->status > 299) return {};
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) return {};
    return parse_live_activity(body, follow_now_secs(), quiet_minutes);
  }

  // The record as this pass leaves it; a failure is said with its cause, and what the record then
  // still holds on disk is what a later pass starts from.
  bool store_state() {
    auto stored = records::store_target_state(root_, state_);
    if (!stored) follow_line("store the Cell runtime record: " + stored.error());
    return stored.has_value();
  }

  std::uint64_t offer_check() {
    const InstalledRuntime running = running_runtime_record(root_, config_, state_);
    state_.disk_min_level = std::max(state_.disk_min_level, running.min_release_level);
    give_snapshots_a_keep_time(state_, follow_now_secs());
    delete_expired_snapshots();
    const std::optional<records::ChannelAnswer> answer = ask_runtime_offer();
    apply_channel_answer(answer, state_, records::kCellRuntimePack, context_.settings.pack_public_key);

    OfferCheck check;
    check.download_origin = context_.settings.download_origin;
    check.mode = answer ? answer->mode : "";
    check.rejected = state_.rejected;
    check.running = running;
    check.floor_sequence = state_.floor_sequence;
    check.disk_min_level = state_.disk_min_level;
    check.now = follow_now_secs();
    bring_back_future_times(state_, check.now);
    check.last_switch_at = state_.last_switch_at;
    check.last_attempt_at = state_.last_attempt_at;
    check.retry_backoff_secs = state_.retry_backoff_secs;
    check.rate_limited = true;
    const OfferDecision decision = decide_offer(answer, check);
    using Kind = OfferDecision::Kind;
    state_.attention = decision.kind == Kind::attention ? std::optional<std::string>(decision.reason) : std::nullopt;
    if (decision.kind == Kind::skip) state_.last_reason = decision.reason;
    const bool keeps_wait =
        decision.kind == Kind::skip && (decision.reason == "rate_limited" || decision.reason == "channel_unavailable");
    if (decision.kind != Kind::candidate && !keeps_wait) state_.update_waiting_since.reset();
    // A record that cannot be stored now could not take the switch either: no download on a full disk.
    if (!store_state() || decision.kind != Kind::candidate) return next_follow_delay();

    if (!switch_now(running, *answer, decision)) {
      store_state();
      return next_follow_delay();
    }
    auto outcome = install_cell_runtime(running, decision.identity, decision.catalog, root_, config_, state_, true,
                                        context_);
    if (outcome && *outcome == InstallOutcome::switched) {
      state_.retry_backoff_secs = 0;
      state_.update_waiting_since.reset();
      store_state();
      return kShortFollowDelay;
    }
    if (!outcome) follow_line(outcome.error().text);
    state_.retry_backoff_secs = next_retry_backoff(state_.retry_backoff_secs);
    state_.last_attempt_at = follow_now_secs();
    store_state();
    return next_follow_delay();
  }

  // Whether to switch now; a "no" leaves the waiting reason in the state.
  bool switch_now(const InstalledRuntime& running, const records::ChannelAnswer& answer, const OfferDecision& decision) {
    if (running.sequence < state_.floor_sequence) return true;
    if (answer.mode == "pinned" && decision.identity.sequence < running.sequence) return true;
    std::optional<records::UpdateWindow> window;
    if (answer.update_policy) window = records::parse_update_window(*answer.update_policy);
    if (!window) return true;
    const std::uint64_t now = follow_now_secs();
    if (!state_.update_waiting_since) state_.update_waiting_since = now;
    std::int64_t offset = 0;
    if (context_.runtime) {
      try {
        offset = context_.runtime->spawn_blocking([tz = window->tz] { return update::zone_offset_seconds(tz); }).get();
      } catch (...) {
        offset = 0;
      }
    } else {
      offset = update::zone_offset_seconds(window->tz);
    }
    const std::int64_t local = ((static_cast<std::int64_t>(now) + offset) % 86400 + 86400) % 86400;
    const std::uint32_t minute = static_cast<std::uint32_t>(local / 60);
    const bool in_window = update_window_open(window->start_minutes, window->end_minutes, minute);
    const std::uint64_t waited = now > *state_.update_waiting_since ? now - *state_.update_waiting_since : 0;
    const bool forced = waited >= (window->force_hours > UINT64_MAX / 3600 ? UINT64_MAX : window->force_hours * 3600);
    std::string reason;
    if (window->mode == records::UpdateWindowMode::anytime) reason = "anytime";
    else if (forced) reason = "deadline";
    else if (in_window) reason = "window";
    else if (window->mode == records::UpdateWindowMode::window) return wait("waiting_for_window");
    else {
      CellActivity activity = cell_activity(window->quiet_minutes);
      if (activity.kind == ActivityKind::quiet) reason = "quiet";
      else return wait(activity.kind == ActivityKind::busy ? "waiting_for_quiet" : "waiting_for_window");
    }
    follow_line("switching now (" + reason + ")");
    return true;
  }

  bool wait(const char* reason) {
    state_.last_reason = reason;
    return false;
  }

  const FollowContext& context_;
  fs::path root_;
  CellSupervisorConfig config_;
  TargetState state_;
};

}  // namespace

std::uint64_t next_follow_delay() { return 480 + random_below(240); }

bool update_window_open(std::uint32_t start, std::uint32_t end, std::uint32_t minute) {
  if (start == end) return false;
  if (start < end) return start <= minute && minute < end;
  return minute >= start || minute < end;
}

std::uint64_t next_retry_backoff(std::uint64_t backoff) {
  if (backoff == 0) return kFirstBackoff;
  return backoff > kMaxBackoff / 2 ? kMaxBackoff : std::min(backoff * 2, kMaxBackoff);
}

std::uint64_t follow_step(const FollowContext& context) { return FollowPass(context).run(); }

// ---- the loop ---------------------------------------------------------------------------------------

FollowLoopTiming default_follow_loop_timing() {
  return {.first_delay = [] { return 60 + random_below(120); },
          .sleep = [](std::uint64_t seconds) { quelby::platform::pause_for(std::chrono::seconds(seconds)); },
          .keep_going = [] { return true; }};
}

void run_follow_loop(const FollowLoopTiming& timing, FollowContext context) {
  std::unique_ptr<platform::Runtime> runtime;
  try {
    runtime = std::make_unique<platform::Runtime>(platform::Runtime::Options{
        .task_threads = 2, .blocking_threads = 2, .thread_name_prefix = "", .thread_name = std::string(kFollowThreadName)});
  } catch (const std::exception& e) {
    std::cerr << "cell runtime follow: no async runtime: " << platform::outside_text(e.what()) << "\n";
    return;
  }
  context.runtime = runtime.get();
  timing.sleep(timing.first_delay());
  while (timing.keep_going()) {
    std::uint64_t delay = 0;
    try {
      delay = runtime->spawn([&context] { return follow_step(context); }).get();
    } catch (const std::exception& e) {
      // A pass that breaks ends this thread only; the supervisor goes on supervising the Cell.
      std::cerr << "cell runtime follow: pass failed: " << platform::outside_text(e.what()) << "\n";
      return;
    }
    if (!timing.keep_going()) break;
    timing.sleep(delay);
  }
}

void cell_runtime_follow_thread() { run_follow_loop(default_follow_loop_timing(), FollowContext{}); }

}  // namespace quelby::cell
