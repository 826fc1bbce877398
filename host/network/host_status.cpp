/*
 * Assembles the host status from the coordinator, the host daemon, this computer's own records and
 * the readers of other features. `collect_host_status` runs its steps in a fixed order, because
 * the session decides what may be asked and the host id decides what is looked up. Requests pass
 * through one gate for each peer; once a peer stalls, its gate answers for it, so an unreachable
 * peer costs about one limit and not one for each request. A failed step turns into a field value
 * such as "unknown" and does not end the assembly. The last recorded ownership and the in-flight
 * flags of readers outlive a single assembly.
 */
#include "host/network/host_status.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <thread>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/json_text.hpp"
#include "host/clients/poll_guard.hpp"
#include "host/common/account_messages.hpp"
#include "host/common/command_runner.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/daemon_update_status.hpp"
#include "host/common/vm_list.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/network/bounded_call.hpp"
#include "host/network/host_status_readers.hpp"
#include "host/records/cell_hosted_backup.hpp"
#include "host/records/sign_in.hpp"
#include "host/service/host_config.hpp"
#include "host/service/network_enrollment_state.hpp"
#include "host/service/temp_cleanup.hpp"

namespace quelby::network {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The golden-image computer is the template of agent computers, never an agent itself.
constexpr std::string_view golden_vm_name = "k2k-golden";

// Also the answer for requests that are not sent after a stall, so callers see the same tagged
// text in both cases.
std::string stalled_coordinator_text() {
  return foundation::tag_host_error_str("the coordinator did not answer in time", foundation::host_error_code::network);
}

std::string stalled_daemon_text() {
  return foundation::tag_host_error_str("the host daemon did not answer in time",
                                        foundation::host_error_code::service_unreachable);
}

// A request that ran for (nearly) its whole limit and failed was cut off by it.
bool ran_out(Clock::time_point start, std::chrono::milliseconds limit) {
  // Nine tenths leaves room for a timer that fires slightly early: with a limit of 5000 ms, a
  // failure after 4500 ms or more counts as cut off.
  return Clock::now() - start >= limit * 9 / 10;
}

// The coordinator requests of one assembly, each bounded; after one stalls the rest are not sent.
class CoordinatorGate {
 public:
  explicit CoordinatorGate(std::chrono::milliseconds limit) : limit_(limit) {}

  // `request` has to return a `std::expected` with a string error, since a stalled gate builds
  // that type itself without calling it.
  template <typename Request>
  auto ask(Request&& request) -> decltype(request()) {
    using Result = decltype(request());
    if (stalled_) return Result(std::unexpected(stalled_coordinator_text()));
    // Has to be alive while `request` runs, because the limit reaches the client through this
    // scope and not through an argument.
    clients::ScopedRequestLimit scope(limit_);
    const auto start = Clock::now();
    auto result = request();
    // A quick failure, such as a refused session, leaves the gate open: the coordinator is
    // reachable and later requests may succeed.
    if (!result && ran_out(start, limit_)) stalled_ = true;
    return result;
  }

 private:
  std::chrono::milliseconds limit_;
  // Set once and never cleared; a new assembly makes a new gate and so tries the coordinator
  // again.
  bool stalled_ = false;
};

// The host daemon requests of one assembly, each bounded; after one stalls the rest are not sent.
class DaemonGate {
 public:
  explicit DaemonGate(std::chrono::milliseconds limit) : limit_(limit) {}

  // Stricter than the coordinator's gate: any failure to get an answer closes it, however fast,
  // and is reported as the stalled text. An answer with an error status is still an answer and
  // leaves the gate open.
  clients::DaemonResult get(std::string_view path) {
    if (stalled_) return std::unexpected(stalled_daemon_text());
    auto result = clients::daemon_request_within("GET", path, std::nullopt, limit_);
    if (!result) {
      stalled_ = true;
      return std::unexpected(stalled_daemon_text());
    }
    return std::move(*result);
  }

  // The answer's body as JSON when the status is 200; null otherwise.
  json get_200_json(std::string_view path) {
    // Callers cannot tell a stalled daemon from a refusal or an unreadable body; they see null for
    // each of them.
    auto answer = get(path);
    if (!answer || answer->status != 200) return nullptr;
    return clients::json_or_null(answer->body);
  }

 private:
  std::chrono::milliseconds limit_;
  bool stalled_ = false;
};

// The result points into `object` and must not be used after it; it is null when there is no such
// member.
const json* member(const json& object, std::string_view key) { return clients::json_member(object, key); }

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An empty text counts as absent, so an empty `host_id` falls through to the configured one.
std::optional<std::string> non_empty_string_member(const json& object, std::string_view key) {
  auto text = string_member(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The JSON library keeps signed and unsigned integers apart, so both forms are accepted: 7 in
// either form gives 7, while -1, 7.0 and "7" give none.
std::optional<std::uint64_t> non_negative_integer_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> positive_integer_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  // Checked before the signed read, because a value above INT64_MAX would turn negative there.
  // 9223372036854775808 gives none, as does 0.
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n == 0 || n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  auto n = value->get<std::int64_t>();
  if (n <= 0) return std::nullopt;
  return n;
}

// A transport failure, a status outside 200 to 299 and an unreadable body all lead to the same
// fallback, so the window has sign-in methods to show while the coordinator is down.
records::AuthProviders sign_in_providers(CoordinatorGate& coordinator, const std::string& base) {
  auto answer = coordinator.ask([&]() -> std::expected<clients::HttpAnswer, std::string> {
    clients::HttpRequest request;
    request.url = base + "/auth/providers";
    auto sent = clients::coordinator_client().send(request);
    if (!sent) return std::unexpected(sent.error().description);
    return std::move(*sent);
  });
  if (answer && answer->status >= 200 && answer->status <= 299) {
    if (auto providers = records::read_auth_providers(answer->body)) return *providers;
  }
  return records::AuthProviders::fallback();
}

std::uint32_t count_hosted_agents(const json& answer) {
  // The daemon's list is null when it did not answer, which counts as no agents.
  if (!answer.is_object() && !answer.is_array()) return 0;
  std::uint32_t count = 0;
  for (const auto& vm : records::parse_vm_list(answer)) {
    // Every condition has to hold: a managed agent computer that is named but stopped is not
    // counted, and neither is a running one without an agent name.
    if (vm.managed && vm.role == "agent" && vm.name != golden_vm_name && vm.agent_name &&
        vm.vm_state == std::optional<std::string>("running")) {
      ++count;
    }
  }
  return count;
}

// Serves both as the default reader and as the value for a reader that did not finish in time.
records::RuntimePackStatus unknown_cell_runtime() {
  return records::RuntimePackStatus{"Vizavuru Dizo", "waiting_for_sign_in", "", "", 0};
}

}  // namespace

// ---- the remembered ownership ---------------------------------------------------------------------

namespace {
// `text` stays empty until an ownership has been remembered, which is different from remembering
// an empty one. The mutex guards it because recording may run on a detached thread while another
// assembly compares.
struct RecordedOwnership {
  std::mutex mutex;
  std::optional<std::string> text;
};
// A function-local static is built on first use, once, even when two threads arrive together.
RecordedOwnership& recorded_ownership() {
  static RecordedOwnership state;
  return state;
}
}  // namespace

// True as well while nothing is remembered, so the first assembly after a start records the
// ownership again.
bool ownership_differs_from_recorded(std::string_view ownership) {
  auto& state = recorded_ownership();
  std::lock_guard lock(state.mutex);
  return !state.text || *state.text != ownership;
}

// Meant for after a recording has succeeded: until this is called with the current text, each
// assembly finds a difference and starts another recording.
void remember_recorded_ownership(std::string_view ownership) {
  auto& state = recorded_ownership();
  std::lock_guard lock(state.mutex);
  state.text = std::string(ownership);
}

void reset_recorded_ownership_for_testing() {
  auto& state = recorded_ownership();
  std::lock_guard lock(state.mutex);
  state.text.reset();
}

// One flag for each reader name, shared by all callers. The shared pointer lets a caller keep the
// flag without holding the lock.
std::shared_ptr<std::atomic<bool>> reader_in_flight(std::string_view reader) {
  // Never destroyed: a spare thread still reading when the program ends must not find them gone.
  static auto* mutex = new std::mutex;
  static auto* flags = new std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>>;
  std::lock_guard lock(*mutex);
  auto it = flags->find(reader);
  // The flag starts as false. Entries are never removed, so the same name keeps giving the same
  // flag.
  if (it == flags->end()) it = flags->emplace(std::string(reader), std::make_shared<std::atomic<bool>>(false)).first;
  return it->second;
}

// ---- sources ----------------------------------------------------------------------------------------

HostStatusSources HostStatusSources::with_defaults(HostStatusSources s) {
  if (!s.base_url) s.base_url = [] { return clients::default_service_url(); };
  if (!s.configured_host_id) s.configured_host_id = [] { return service::configured_host_id(); };
  if (!s.configured_cell_customer_id) s.configured_cell_customer_id = [] { return service::configured_cell_customer_id(); };
  if (!s.effective_host_profile) s.effective_host_profile = [] { return service::effective_host_profile(); };
  if (!s.local_computer_name) s.local_computer_name = [] { return common::local_computer_name(); };
  if (!s.read_daemon_update_failure) s.read_daemon_update_failure = [] { return common::read_daemon_update_failure(); };
  if (!s.daemon_update_retrying) s.daemon_update_retrying = [] { return common::daemon_update_retrying().load(); };
  if (!s.cleanup_warning_text) s.cleanup_warning_text = [] { return service::cleanup_warning_text(); };
  // Readers of features that are put together with this one where the program is assembled.
  if (!s.cell_runtime_status) s.cell_runtime_status = [] { return unknown_cell_runtime(); };
  if (!s.voice_status) s.voice_status = [] { return records::WrittenJson(); };
  if (!s.cell_hosting_state) {
    s.cell_hosting_state = []() -> std::expected<records::WrittenJson, std::string> {
      // Answers an error, not an empty state, so `cell_hosting` stays unset in the status.
      return std::unexpected("the Cell hosting status is not part of this build");
    };
  }
  if (!s.load_hosted_backup_status) {
    s.load_hosted_backup_status = []() -> std::optional<records::WrittenJson> {
      auto written = records::WrittenJson::from_text(
          records::hosted_backup_status_to_json(records::load_hosted_backup_status()));
      if (!written) return std::nullopt;
      return *written;
    };
  }
  if (!s.record_it_care_ownership) s.record_it_care_ownership = [](std::string) {};
  if (!s.start_detached) s.start_detached = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  // Comes after the two defaults above, because it copies both functions; moved up, it could
  // capture empty ones and throw when called.
  if (!s.record_ownership_if_changed) {
    s.record_ownership_if_changed = [record = s.record_it_care_ownership, start = s.start_detached](const std::string& ownership) {
      if (!ownership_differs_from_recorded(ownership)) return;
      // The ownership is copied into the work, since a detached thread can still run after the
      // assembly and its strings are gone.
      start([record, ownership] { record(ownership); });
    };
  }
  return s;
}

// ---- the assembly -----------------------------------------------------------------------------------

LumeEngineFields lume_engine_fields(const std::optional<std::filesystem::path>& lume) {
  // Without an engine path there is no version and no approval, and nothing is started.
  if (!lume) return {};
  // The engine's answer is read in the C locale, whatever the owner's language.
  platform::EnvironmentList environment;
  for (auto& [name, value] : platform::current_environment()) {
    // Both names are taken out before the new values are added, so that neither appears twice in
    // the environment.
    if (name != "LC_ALL" && name != "LANG") environment.emplace_back(std::move(name), std::move(value));
  }
  environment.emplace_back("LC_ALL", "C");
  environment.emplace_back("LANG", "C");
  // A version question starts nothing that should outlive it.
  auto run = common::run_captured(lume->string(), {"--version"}, std::chrono::seconds(30), 1 << 20, environment,
                                  /*end_leftovers=*/true);
  // Two layers: the run can fail as a whole, or give no result. Both read as an unknown engine.
  if (!run || !*run) return {};
  const std::string output = (*run)->standard_output + (*run)->standard_error;
  // The version is shown even after a failing exit, but approval also needs a successful one.
  return {common::find_version_token(output), (*run)->status.success() && common::is_approved_lume_version(output)};
}


// Has no error path: every field has a value for the case that its source did not answer. The
// steps build on each other, so moving one changes what later ones see, above all `token`, `facts`
// and `status.host_id`.
records::HostStatus collect_host_status(const HostStatusSources& given) {
  const HostStatusSources sources = HostStatusSources::with_defaults(given);
  // The window asks for the status every few seconds: its coordinator requests go over one kept
  // connection rather than a new one each.
  clients::ScopedConnectionReuse reuse;
  // Both gates live for this one assembly, so a stall is forgotten by the next one.
  CoordinatorGate coordinator(sources.limits.coordinator);
  DaemonGate daemon(sources.limits.daemon);

  // Every step runs after the one before it has its answer; each request and each reader of
  // another feature's state is bounded by its own limit.
  records::HostStatus status;
  const std::string base = sources.base_url();
  status.base_url = base;

  // Sign-in methods, asked without the session.
  status.providers = sign_in_providers(coordinator, base);

  // Session and account.
  std::optional<std::string> token = clients::stored_session_token(base);
  std::optional<json> account;
  if (token) {
    // Only the text for a session that was not accepted signs the owner out. After a timeout or a
    // server error the token stays, so `signed_in` can be true while `email` and `role` are empty.
    auto me = coordinator.ask([&] { return clients::get_me(base, *token); });
    if (me) {
      account = std::move(*me);
      clients::remember_session_accepted(base, *token, true);
    } else if (me.error() == clients::session_not_accepted_text) {
      // Everything after this runs as signed out.
      status.session_expired = true;
      // Comes before the reset, which destroys the token that this call names.
      clients::remember_session_accepted(base, *token, false);
      token.reset();
    }
  }
  std::optional<std::uint64_t> account_customer_id;
  if (account) {
    status.email = string_member(*account, "email");
    status.role = string_member(*account, "role");
    status.ui_language = non_empty_string_member(*account, "ui_language");
    account_customer_id = non_negative_integer_member(*account, "customer_id");
  }
  // Read after the account request, so that an expired session shows as signed out.
  status.signed_in = token.has_value();

  // Host facts and the host id.
  json facts = daemon.get_200_json("/info");
  // An array or a plain value is dropped here, and the lookups below then find no members.
  if (!facts.is_object()) facts = nullptr;
  status.host_id = non_empty_string_member(facts, "host_id");
  // The daemon's own id wins; the configured one keeps the host known while the daemon is down.
  if (!status.host_id) status.host_id = sources.configured_host_id();

  // Enrollment and this host's entry in the account's list.
  std::optional<clients::AccountHost> entry;
  // A ladder from least to most known. Without a session the list cannot be asked, so "enrolled"
  // says only that there is an id. A failed list gives "unknown", so an outage does not make the
  // host look foreign.
  if (!status.host_id) {
    status.enrollment = "unenrolled";
  } else if (!token) {
    status.enrollment = "enrolled";
  } else if (auto hosts = coordinator.ask([&] { return clients::list_hosts(base, *token); }); !hosts) {
    status.enrollment = "unknown";
  } else {
    // Foreign until the list proves otherwise; an empty list therefore leaves it foreign.
    status.enrollment = "foreign";
    for (auto& host : *hosts) {
      if (host.host_id == *status.host_id) {
        // Moved out of the list, which ends with this branch, because the entry is needed again
        // further down.
        entry = std::move(host);
        status.enrollment = "mine";
        break;
      }
    }
  }

  // Workspace membership of a host the account does not list.
  std::optional<std::int64_t> cell_customer_id = positive_integer_member(facts, "cell_customer_id");
  if (!cell_customer_id) cell_customer_id = sources.configured_cell_customer_id();
  // Both ids have to be present, since two absent ones must not count as a match. The sign is
  // checked before the cast: -1 would become 18446744073709551615.
  status.workspace_member = status.enrollment == "foreign" && cell_customer_id && account_customer_id &&
                            *cell_customer_id >= 0 &&
                            static_cast<std::uint64_t>(*cell_customer_id) == *account_customer_id;

  // Agent computers.
  status.hosted_agents = count_hosted_agents(daemon.get_200_json("/vms"));

  // Host facts fields.
  if (auto backend = non_empty_string_member(facts, "vm_backend")) status.vm_backend = *backend;
  if (const json* provider = member(facts, "vm_provider"); provider && provider->is_object()) {
    if (const json* available = member(*provider, "available"); available && available->is_boolean()) {
      status.vm_provider_ready = available->get<bool>();
    }
    // The window shows it in place of the provider's state: the daemon's words, quoted as its own.
    if (auto said = non_empty_string_member(*provider, "detail")) {
      if (std::string shown = foundation::shown_answer_text(*said); !shown.empty()) status.vm_provider_detail = shown;
    }
  }
  auto profile = string_member(facts, "host_profile");
  // Any other word from the daemon counts as no answer and gives way to this computer's own
  // setting.
  status.host_profile =
      profile && (*profile == "dedicated" || *profile == "personal") ? *profile : sources.effective_host_profile();

  // Cell hosting eligibility, only for a signed-in owner of an identified host.
  if (token && status.host_id) {
    // Goes through the same gate, so after an earlier stall the stalled text becomes the
    // eligibility error without a further wait.
    auto eligibility =
        coordinator.ask([&] { return clients::cell_hosting_eligibility(base, *token, *status.host_id); });
    if (!eligibility) {
      status.cell_eligibility_error = eligibility.error();
    } else if (auto written = records::WrittenJson::from_text(eligibility->dump(-1, ' ', false, json::error_handler_t::replace))) {
      status.cell_eligibility = std::move(*written);
    }
  }

  // The host's ownership is recorded with the host daemon until it holds the current one.
  if (entry && entry->ownership) sources.record_ownership_if_changed(*entry->ownership);

  // The virtual-machine engine is part of Windows itself.
  status.lume_version.reset();
  status.lume_ready = true;

  // Private network.
  if (status.host_id) {
    const records::PrivateNetworkStatus network = private_network_runtime_status();
    // A copy, so that wrapping the fetch below does not change the caller's sources.
    OverlayDeps overlay = sources.overlay;
    // The real fetch is taken out before the member is replaced; a wrapper that looked it up later
    // would call itself.
    auto fetch = OverlayDeps::with_defaults(overlay).fetch_host_detail;
    // Brings the overlay's own coordinator request under the shared limit. It refers to the gate
    // by reference, so it must not be kept beyond this assembly.
    overlay.fetch_host_detail = [&coordinator, fetch](std::string_view b, std::string_view t, std::string_view h) {
      return coordinator.ask([&] { return fetch(b, t, h); });
    };
    const bool confirmed = overlay_confirmed_by_coordinator(base, *status.host_id, network, token, overlay);
    status.network_configured = service::network_enrollment_complete(*status.host_id, network.configured, confirmed);
    // The deferral is looked up only while the network is not complete, so a stale one cannot show
    // beside a working network.
    if (!status.network_configured) {
      status.network_state = service::network_enrollment_deferral(*status.host_id);
      status.network_deferred = status.network_state.has_value();
    }
  }
  status.company_network_needed = false;

  // Host daemon health, asked three times as its three readers do.
  auto health = daemon.get("/healthz");
  // Running means an answer with status 200; a daemon that answers with an error shows as not
  // running.
  status.daemon_running = health && health->status == 200;
  status.service_installed = true;
  // If the request above stalled, this one and the next give null at once and add no waiting time.
  const json auth_health = daemon.get_200_json("/healthz");
  status.auth_state = auth_health.is_object() ? string_member(auth_health, "auth_state") : std::nullopt;
  const json update_health = daemon.get_200_json("/healthz");
  status.update_needed = update_health.is_object() ? string_member(update_health, "update_needed") : std::nullopt;

  // This computer's own state.
  status.daemon_update_failure = sources.read_daemon_update_failure();
  status.daemon_update_retrying = sources.daemon_update_retrying();
  status.cleanup_warning = sources.cleanup_warning_text();

  // The readers of other features' state, one after another, each within its own limit.
  RowAnswer<records::RuntimePackStatus> runtime;
  RowAnswer<records::WrittenJson> voice;
  RowAnswer<std::expected<records::WrittenJson, std::string>> hosting;
  RowAnswer<std::optional<records::WrittenJson>> backup;
  // The flags come back in the order of this list, and the indexes below depend on it: a reader
  // added in the middle shifts those after it.
  const std::vector<bool> read = read_in_row(
      {runtime.reader("cell_runtime_status", sources.cell_runtime_status), voice.reader("voice_status", sources.voice_status),
       hosting.reader("cell_hosting_state", sources.cell_hosting_state),
       backup.reader("load_hosted_backup_status", sources.load_hosted_backup_status)},
      sources.limits.reader);
  // A result is taken only when its flag is set, since a reader that ran over its limit may still
  // be writing it.
  status.runtime_packs = {(read[0] ? runtime.take() : std::nullopt).value_or(unknown_cell_runtime())};
  status.voice = (read[1] ? voice.take() : std::nullopt).value_or(records::WrittenJson());
  // Three things have to hold: the reader finished, it left a result, and that result is not an
  // error. Otherwise the field stays unset.
  if (auto written = read[2] ? hosting.take() : std::nullopt; written && *written) status.cell_hosting = std::move(**written);
  if (auto written = read[3] ? backup.take() : std::nullopt; written && *written) status.cell_backup = std::move(**written);

  // This host's entry.
  if (entry) {
    status.sharing_scope = entry->sharing_scope;
    status.can_change_sharing = entry->can_change_sharing;
    status.take_turns = entry->take_turns;
    status.ownership = entry->ownership;
  }

  // Company enrolment, not asked when the host daemon's pipe is not there at all.
  if (clients::host_daemon_pipe_present()) {
    status.company_enrollment = records::parse_company_enrollment(daemon.get_200_json("/enrollment"));
  }

  // A computer whose name cannot be read shows an empty one.
  status.computer_name = sources.local_computer_name().value_or("");
  status.company_setup = "none";
  return status;
}

}  // namespace quelby::network
