/*
 * Carries out the steps around removing Quelby Host: stopping local compute, waiting for an
 * Admin's decision, decommissioning the host, and settling a Cell kept on this computer so its
 * local copy can go. The longer steps reach services through structs of callables; with_defaults
 * and settlement_defaults fill the empty ones, and the steps then call them unchecked, so a struct
 * must be complete first. Failures come back as text for the owner, and progress is emitted to the
 * app along the way. Process-wide atomic flags are the shared state, and the stop flag ends the
 * approval wait from outside. The last functions prepare the preview's list of Agent computers.
 */
#include "host/uninstall/factory_uninstall.hpp"

#include <unistd.h>

#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/clients/url_text.hpp"
#include "host/cell/cell_backup.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_setup.hpp"
#include "host/cell/hosted_backup.hpp"
#include "host/cell/managed_return.hpp"
#include "host/cell/served_cell_replacement.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/records/cell_managed_return.hpp"
#include "host/records/cell_hosted_backup.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::uninstall {
namespace {

using records::UninstallStage;
using namespace std::chrono_literals;

std::string text(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

std::string waiting_text() {
  return text("native.uninstall.waiting_for_admin", "Waiting for an Admin to approve removing Quelby Host");
}

}  // namespace

// ---- removal state ------------------------------------------------------------------------------

std::atomic<bool>& app_removing() { return common::app_removing(); }

// The approval wait only reads this flag and never clears it. If it is still set from earlier, the
// next wait ends as stopped on its first answer that isn't final.
std::atomic<bool>& stop_waiting() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& removal_finished() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Clears the removing flag only if this object set it. An object destroyed without a call to
// claim() must not switch off a removal that another one marked.
RemovingClaim::~RemovingClaim() {
  if (held_) app_removing().exchange(false);
}

// Sets the flag whatever its earlier value was; held_ then tells the destructor that there is
// something to undo.
void RemovingClaim::claim() {
  app_removing().exchange(true);
  held_ = true;
}

// ---- progress --------------------------------------------------------------------------------------

void emit_uninstall_progress(common::AppHandle& app, UninstallStage stage, std::string detail) {
  (void)app.emit(records::kUninstallProgressEvent,
                 records::uninstall_progress_to_json(records::UninstallProgress{stage, std::move(detail)}));
}

// Joins the owner's message and the technical cause with a marker: "Not removed" and "timeout"
// give "Not removed [host_diagnostics] timeout". The cause is also written to stderr, where it
// first passes through outside_text; the returned string carries it unchanged.
std::string with_diagnostic_detail(std::string_view message, std::string_view cause) {
  std::cerr << "factory uninstall: " << platform::outside_text(cause) << std::endl;
  return std::string(message) + " [host_diagnostics] " + std::string(cause);
}

// Turns the coded error into localized text first, so that stderr and the returned string show the
// same wording.
std::string with_diagnostic_detail(std::string_view message, foundation::NativeError cause) {
  return with_diagnostic_detail(message, foundation::localize_message(std::move(cause)));
}

// ---- host service steps -------------------------------------------------------------------------

std::optional<std::string> host_id_from_info(const std::expected<nlohmann::json, std::string>& info) {
  // A failed call, an answer that isn't an object, and a host_id that is missing, not a string or
  // empty all become nullopt. decommission_host reads that as no host to decommission and returns
  // success, so widening or narrowing these cases changes what an uninstall does.
  if (!info || !info->is_object()) return std::nullopt;
  auto id = info->find("host_id");
  if (id == info->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<std::string> service_host_id() { return host_id_from_info(clients::get_host_info()); }

// Starts from the controls as the service reports them and switches off just the two compute
// settings, so the other settings go back as they were read. The controls that were read are sent
// along with the proposal, and a failed read means nothing is posted.
std::expected<void, std::string> stop_local_compute() {
  auto current = clients::get_controls();
  if (!current) return std::unexpected(current.error());
  records::HostControls proposed = *current;
  proposed.local_training_enabled = false;
  proposed.private_inference_enabled = false;
  auto posted = clients::post_controls(proposed, *current);
  if (!posted) return std::unexpected(posted.error());
  return {};
}

// ---- Admin approval wait ---------------------------------------------------------------------------

std::chrono::nanoseconds next_poll_interval(std::chrono::nanoseconds interval) {
  // Grows the pause by half, rounds it to a whole nanosecond and then applies the cap: 2 s becomes
  // 3 s, then 4.5 s, as long as max_poll_interval is not lower. Once the cap is reached the
  // interval stays there.
  const double seconds = static_cast<double>(interval.count()) / 1e9;
  const auto next = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1.5 * 1e9)));
  return std::min<std::chrono::nanoseconds>(next, max_poll_interval);
}

// Sleeps in slices so that a stop request is noticed after one slice at the latest, not after the
// whole pause. A duration of two and a half slices sleeps one, one and then the remaining half. A
// zero or negative duration returns at once.
void sleep_unless_stopped(std::chrono::nanoseconds duration, platform::Clock& clock) {
  auto remaining = duration;
  while (remaining > 0ns && !stop_waiting().load()) {
    auto slice = std::min<std::chrono::nanoseconds>(stop_check_slice, remaining);
    clock.sleep_for(slice);
    remaining -= slice;
  }
}

// Turns coordinator answers into one decision, starting with an answer the caller already has and
// calling ask() only after a pause. There is no time limit: the loop ends on a final answer or
// when stop_waiting() is set. A final answer is handled before the flag is looked at, so an
// approval already in hand wins over a stop.
ApprovalDecision wait_for_admin_decision(clients::UninstallRequestAnswer first, common::AppHandle& app,
                                         const RequestStatus& ask, platform::Clock& clock) {
  using Kind = ApprovalDecision::Kind;
  std::chrono::nanoseconds interval = first_poll_interval;
  // Keeps the waiting message to a single progress event, however many polls come back undecided.
  bool reported = false;
  clients::UninstallRequestAnswer current = std::move(first);
  auto report_waiting = [&] {
    if (reported) return;
    emit_uninstall_progress(app, UninstallStage::waiting_for_admin, waiting_text());
    reported = true;
  };
  for (;;) {
    if (auto* status = std::get_if<clients::UninstallAnswered>(&current)) {
      if (status->state == "approved") {
        // The second field says whether the decommission is already done. A missing
        // decommission_state compares unequal to "done", so it gives false.
        return {Kind::approved, status->decommission_state == std::optional<std::string>("done"), {}};
      }
      if (status->state == "declined") return {Kind::declined, false, {}};
      if (status->state == "none") {
        // With no request on record there is nothing an Admin could approve, so polling on would
        // never end; it counts as a failure instead.
        return {Kind::failed, false,
                text("native.uninstall.no_request",
                     "Quelby has no request to remove this computer. Try again; nothing has been removed.")};
      }
      // "pending", and any word the coordinator adds later, keeps waiting.
      report_waiting();
    } else if (std::holds_alternative<clients::UninstallHostKeyRevoked>(current)) {
      // A revoked key has a kind of its own, apart from failed, so the caller can tell it from an
      // error that carries a message.
      return {Kind::revoked, false, {}};
    } else if (auto* other = std::get_if<clients::UninstallNotCompanyComputer>(&current)) {
      return {Kind::failed, false, other->message};
    } else if (auto* unavailable = std::get_if<clients::UninstallUnavailable>(&current)) {
      return {Kind::failed, false, unavailable->message};
    } else {
      // No usable answer: as good as pending; its own text is not shown.
      report_waiting();
    }
    if (stop_waiting().load()) return {Kind::stopped, false, {}};
    sleep_unless_stopped(interval, clock);
    // A stop that cut the sleep short is caught here, before another request goes out.
    if (stop_waiting().load()) return {Kind::stopped, false, {}};
    // Grown only after the sleep, so the first pause is exactly first_poll_interval.
    interval = next_poll_interval(interval);
    current = ask();
  }
}

// ---- decommission ------------------------------------------------------------------------------------

DecommissionServices DecommissionServices::with_defaults(DecommissionServices s) {
  // Fills only the callables that are empty, so a caller can replace one or two and keep the real
  // calls for the rest.
  if (!s.host_id) s.host_id = [] { return service_host_id(); };
  if (!s.session_token) s.session_token = [] { return clients::verified_session_token(clients::default_service_url()); };
  if (!s.send_decommission) {
    s.send_decommission = [](const std::string& host_id, const std::string& token)
        -> std::expected<std::pair<std::uint16_t, std::string>, std::string> {
      clients::HttpRequest request;
      request.method = "POST";
      request.url = clients::default_service_url() + "/me/hosts/" + clients::encode_path_segment(host_id) +
                    "/decommission";
      request.bearer = token;
      request.body = R"({"delete_vms":true})";
      request.json_body = true;
      auto answer = clients::coordinator_client().send(request);
      // Only a request that got no answer becomes an error here. An HTTP status such as 401 or 404
      // is handed back as it came, because decommission_host gives those two meanings of their
      // own.
      if (!answer) return std::unexpected(foundation::transport_error("decommission", answer.error()));
      return std::pair{answer->status, answer->body};
    };
  }
  if (!s.host_detail) {
    s.host_detail = [](const std::string& host_id, const std::string& token) {
      return clients::fetch_host_detail(clients::default_service_url(), token, host_id);
    };
  }
  if (!s.auth_state) s.auth_state = [] { return clients::get_auth_state(); };
  if (!s.request_status) {
    s.request_status = [](std::chrono::milliseconds limit) {
      return clients::request_uninstall_via_service_within(std::nullopt, limit);
    };
  }
  if (!s.unenroll) s.unenroll = [] { return clients::post_unenrollment(); };
  return s;
}

// Decides whether the registration is really dead, and any doubt counts as no. It is true at once
// if the local auth state is "revoked"; otherwise every one of the attempts must answer that the
// host key is revoked. With 2 attempts, revoked then revoked gives true, while revoked then no
// answer gives false.
bool registration_rejected(std::uint32_t attempts, const DecommissionServices& services, platform::Clock& clock) {
  if (services.auth_state() == std::optional<std::string>("revoked")) return true;
  // Zero attempts are raised to one. Otherwise the loop would be skipped and the function would
  // return true without having asked.
  const std::uint32_t n = std::max<std::uint32_t>(attempts, 1);
  for (std::uint32_t attempt = 1; attempt <= n; ++attempt) {
    if (attempt > 1) clock.sleep_for(registration_check_gap);
    auto answer = services.request_status(registration_check_limit);
    if (!answer || !std::holds_alternative<clients::UninstallHostKeyRevoked>(*answer)) return false;
  }
  return true;
}

namespace {

std::expected<void, std::string> clear_enrollment(const DecommissionServices& services) { return services.unenroll(); }

}  // namespace

// Asks the coordinator to drain this host, polls until that is done, and clears the local
// enrollment last. Any failure before then leaves the enrollment in place, so the removal can be
// tried again. delete_unsaved matters only when there is no session; with one, the normal saving
// path is taken whatever its value.
std::expected<void, std::string> decommission_host(common::AppHandle& app, bool delete_unsaved,
                                                   const DecommissionServices& services, platform::Clock& clock) {
  auto host_id = services.host_id();
  if (!host_id) return {};
  auto token = services.session_token();
  if (!token) {
    // Without a session the decommission request can't be sent, so the Agents' work can't be
    // saved; going on needs the owner's explicit consent.
    if (!delete_unsaved) {
      return std::unexpected(text("native.uninstall.sign_in_ended",
                                  "Your sign-in ended before the Agents were paused. Sign in again, or confirm that the "
                                  "Agent computers on this Mac will be deleted without saving their work; nothing has "
                                  "been removed."));
    }
    // Consent alone is not enough. While the registration may still be accepted, signing in could
    // save the work, so clearing it needs the rejection to be confirmed, by two answers if the
    // local state doesn't already say so.
    if (!registration_rejected(2, services, clock)) {
      return std::unexpected(text("native.uninstall.registration_still_accepted",
                                  "Quelby still accepts this Mac's registration, or couldn't be reached to check. Sign "
                                  "in to save your Agents' memory and pause them; nothing has been removed."));
    }
    emit_uninstall_progress(app, UninstallStage::parking_agents,
                            text("native.uninstall.clearing_rejected_registration",
                                 "Quelby no longer accepts this Mac's registration; clearing it…"));
    return clear_enrollment(services);
  }
  emit_uninstall_progress(app, UninstallStage::parking_agents,
                          text("native.uninstall.saving_agents",
                               "Saving each Agent’s memory, then removing their computers from this Mac…"));
  auto sent = services.send_decommission(*host_id, *token);
  if (!sent) return std::unexpected(sent.error());
  const auto [status, body] = *sent;
  // A 404 can mean that the host belongs to another account or that it no longer exists.
  // registration_rejected tells them apart: a registration still accepted points to another
  // account and refuses, a rejected one is only cleared.
  if (status == 404) {
    if (!registration_rejected(2, services, clock)) {
      return std::unexpected(text("native.uninstall.other_account",
                                  "This Mac is registered to a different Quelby account. Sign in to that account to "
                                  "remove it; nothing has been removed."));
    }
    emit_uninstall_progress(app, UninstallStage::parking_agents,
                            text("native.uninstall.clearing_old_registration",
                                 "This Mac's old registration no longer exists in Quelby; clearing it…"));
    return clear_enrollment(services);
  }
  if (status == 401) return std::unexpected(foundation::tag_host_error_str("session expired — sign in again", "signed_out"));
  if (status < 200 || status > 299) return std::unexpected(foundation::http_status_error("decommission", status, body));
  // The body must parse as JSON, but nothing is read from it; the state of the drain comes from
  // the host detail polled below. accept() checks the syntax without throwing.
  if (!nlohmann::json::accept(body)) {
    return std::unexpected(foundation::tag_host_error_str("decommission: the answer is not JSON", "bad_response"));
  }
  // Measured on the steady clock, so a change to the wall clock neither shortens nor stretches the
  // wait. It starts after the request was accepted, so the time spent sending it doesn't count.
  const auto deadline = clock.now_steady() + decommission_deadline;
  for (;;) {
    // Stays "none" when the detail has no usable decommission_state. That ends in the
    // unexpected-state error below instead of polling until the deadline.
    std::string state = "none";
    auto detail = services.host_detail(*host_id, *token);
    if (!detail) {
      // A host the coordinator no longer has counts as finished. Any other failed fetch ends the
      // wait at once, with no retry and with the enrollment still in place.
      if (detail.error() != clients::host_gone_text) return std::unexpected(detail.error());
      state = "done";
    } else if (detail->is_object()) {
      auto found = detail->find("decommission_state");
      if (found != detail->end() && found->is_string()) state = found->get<std::string>();
    }
    if (state == "done") return clear_enrollment(services);
    // Only "draining" keeps the loop going, so a new intermediate state at the coordinator would
    // have to be added here.
    if (state != "draining") {
      return std::unexpected(foundation::fill_placeholders(
          text("native.uninstall.decommission_unexpected",
               "Host decommission entered unexpected state {state}; local components were kept"),
          {{"state", state}}));
    }
    // Tested after the state, so a drain found done on the last poll still succeeds even if the
    // deadline has passed.
    if (clock.now_steady() >= deadline) {
      return std::unexpected(text("native.uninstall.park_timed_out",
                                  "Timed out waiting for hosted agents to park; local components were kept"));
    }
    clock.sleep_for(decommission_poll);
  }
}

// ---- Cell settlement ----------------------------------------------------------------------------------

namespace {

std::string localized(foundation::NativeError error) { return foundation::localize_message(std::move(error)); }

// The Cell's hosting view. A Cell supervisor configuration without a setup record is a Cell whose
// place cannot be told, which refuses rather than passing for "nothing to save".
std::expected<HostingState, foundation::NativeError> hosting_from_view() {
  // Where the Cell lives is all the settlement reads: the supervisor is not asked.
  cell::CellHostingSources sources;
  sources.supervisor_status = [] { return std::optional<records::CellSupervisorStatus>(); };
  sources.supervisor_config_loads = [] { return true; };
  auto view = cell::cell_hosting_state(sources);
  if (!view) return std::unexpected(std::move(view.error()));
  // A configured Cell has its setup record, so its phase can be trusted to say where it lives; the
  // search for a stray supervisor file is only for the other case.
  if (view->configured) return HostingState{true, view->phase};
  auto path = records::setup_state_path();
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  auto supervisor = std::filesystem::symlink_status(path->parent_path() / "supervisor.json", ec);
  auto unplaced = [] {
    return foundation::NativeError::plain("a workspace is set up on this computer without its setup record");
  };
  // A missing file may be reported through ec as well, and that is the good case here. Any other
  // error means the file's presence is unknown, which is treated as if it were there.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(unplaced());
  // This tests the status taken above, which doesn't follow links, so a dangling link named
  // supervisor.json also refuses.
  if (std::filesystem::exists(supervisor)) return std::unexpected(unplaced());
  return HostingState{false, view->phase};
}

// Parses without exceptions: malformed text gives a discarded value, which is not an object and so
// takes the same error as a missing or wrongly typed field.
std::expected<HostingState, std::string> hosting_of(std::string_view view_json) {
  auto view = nlohmann::json::parse(view_json, nullptr, false);
  if (!view.is_object() || !view.contains("configured") || !view["configured"].is_boolean() || !view.contains("phase") ||
      !view["phase"].is_string())
    return std::unexpected(std::string("read the workspace's hosting view"));
  return HostingState{view["configured"].get<bool>(), view["phase"].get<std::string>()};
}

}  // namespace

// Fills the empty callables only. The std::any values passed between them have fixed types: the
// material must hold a CellManagementAccess and the key a 32-byte array. Replacing one of the
// loaders with another type therefore means replacing the callables that consume its result too.
CellSettlementServices settlement_defaults(CellSettlementServices s) {
  if (!s.hosting_state) s.hosting_state = hosting_from_view;
  if (!s.load_backup_status) {
    s.load_backup_status = [] {
      auto status = records::load_hosted_backup_status();
      return HostedBackupState{status.state, status.backup_id, status.verified_at};
    };
  }
  // The explicit reference return type is needed: a deduced one would try to copy the mutex, which
  // can't be copied, and callers have to lock the one shared object.
  if (!s.backup_lock) s.backup_lock = [] -> std::mutex& { return cell::cell_backup_lock(); };
  if (!s.hosting_lock) s.hosting_lock = cell::hold_cell_setup;
  if (!s.session_token) s.session_token = [] { return clients::stored_session_token(clients::default_service_url()); };
  if (!s.load_config_and_secrets) {
    s.load_config_and_secrets = []() -> std::expected<std::any, foundation::NativeError> {
      auto cell = cell::load_cell_config_and_secrets();
      if (!cell) return std::unexpected(std::move(cell.error()));
      return std::any(std::move(*cell));
    };
  }
  if (!s.load_recovery_key) {
    s.load_recovery_key = [](const std::any& material) -> std::expected<std::any, foundation::NativeError> {
      // The pointer form of any_cast gives null for another type instead of throwing, so a
      // mismatch becomes an ordinary error.
      const auto* cell = std::any_cast<cell::CellManagementAccess>(&material);
      if (!cell) return std::unexpected(foundation::NativeError::plain("read the workspace's configuration"));
      auto key = cell::load_recovery_key(cell->cell_id);
      if (!key) return std::unexpected(foundation::NativeError::plain(key.error()));
      return std::any(*key);
    };
  }
  if (!s.backups_dir) s.backups_dir = [] { return cell::backups_dir(); };
  if (!s.create_hosted_backup) {
    s.create_hosted_backup = [](const std::any& material, const std::string& token, const std::any& key,
                                const std::filesystem::path& staged, int fd) -> std::expected<HostedBackupState, std::string> {
      const auto* cell = std::any_cast<cell::CellManagementAccess>(&material);
      const auto* root_key = std::any_cast<std::array<std::uint8_t, 32>>(&key);
      if (!cell || !root_key) {
        // The run owns the descriptor on every way out; it never started here.
        ::close(fd);
        return std::unexpected(std::string("read the workspace's configuration"));
      }
      auto status = cell::create_hosted_backup({*cell, clients::default_service_url(), token, *root_key, staged, fd});
      if (!status) return std::unexpected(localized(std::move(status.error())));
      return HostedBackupState{status->state, status->backup_id, status->verified_at};
    };
  }
  if (!s.return_to_managed) {
    s.return_to_managed = []() -> std::expected<HostingState, std::string> {
      auto view = cell::return_cell_to_managed({}, clients::default_service_url());
      if (!view) return std::unexpected(localized(std::move(view.error())));
      return hosting_of(*view);
    };
  }
  if (!s.load_setup_state) s.load_setup_state = [] { return records::load_setup_state(); };
  if (!s.check_local_cell_drained) {
    s.check_local_cell_drained = [](const std::string& cell_id) { return cell::check_local_cell_drained(cell_id); };
  }
  if (!s.stage_setup_state) {
    s.stage_setup_state = [](const records::CellSetupState& state) { return records::stage_setup_state(state); };
  }
  if (!s.purge_local_cell) {
    s.purge_local_cell = [](const std::string& cell_id) { return cell::remove_local_cell(cell_id); };
  }
  if (!s.complete_recovery_hold) {
    s.complete_recovery_hold = [](const std::string& token, const std::string& migration_id) {
      return cell::complete_recovery_hold(cell::cell_coordinator_call(clients::default_service_url(), token),
                                          migration_id);
    };
  }
  if (!s.unix_now) {
    s.unix_now = [] {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      // A clock set before 1970 gives a negative count; it is raised to 0 so that the unsigned
      // cast can't turn it into a huge number.
      return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    };
  }
  if (!s.writer_tag) s.writer_tag = [] { return platform::temporary_writer_tag(); };
  return s;
}

// Tag "a1" at second 1700000000 gives ".backup-a1-1700000000.ciphertext". Two calls with the same
// tag in the same second give the same name, which the create-new open in staged_backup then
// refuses.
std::filesystem::path staged_ciphertext_path(const std::filesystem::path& backups_dir, std::string_view writer_tag,
                                             std::uint64_t unix_seconds) {
  return backups_dir / (".backup-" + std::string(writer_tag) + "-" + std::to_string(unix_seconds) + ".ciphertext");
}

namespace {

// Steps 3 to 9 of the backup under the backup lock: the cause of a failed step, or the backup.
std::expected<HostedBackupState, std::string> staged_backup(const CellSettlementServices& s) {
  // Held until the function returns, so the cleanup, the staging and the backup itself form one
  // unit for whoever else takes this lock. Material, session and key are obtained before the disk
  // is touched, so a missing one leaves no file behind.
  std::lock_guard lock(s.backup_lock());
  auto material = s.load_config_and_secrets();
  if (!material) return std::unexpected(localized(std::move(material.error())));
  auto token = s.session_token();
  if (!token) {
    return std::unexpected(text("native.cell_backup.sign_in_to_create", "Sign in before creating a hosted Cell backup"));
  }
  auto key = s.load_recovery_key(*material);
  if (!key) return std::unexpected(localized(std::move(key.error())));
  auto folder = s.backups_dir();
  if (!folder) return std::unexpected(folder.error());
  // Has to run before this run's own staged file is created, so that the cleanup can't take it for
  // a leftover.
  cell::remove_abandoned_staged_backups(*folder);
  const auto staged = staged_ciphertext_path(*folder, s.writer_tag(), s.unix_now());
  // A new file only: a leftover of the same name is neither overwritten nor deleted.
  auto file = platform::create_new_private_file(staged);
  if (!file) return std::unexpected("stage encrypted Cell backup: " + file.error().text());
  // The backup owns the descriptor from here and closes it however it ends.
  auto backup = s.create_hosted_backup(*material, *token, *key, staged, file->release());
  std::error_code ec;
  // The staged ciphertext goes whether the backup succeeded or failed. A failed removal lands in
  // ec and is ignored, so it can't hide the backup's own result.
  std::filesystem::remove(staged, ec);
  return backup;
}

// Whether the purge ends the hold at the coordinator first, or only finishes the removal of a copy
// the stored "managed" state says is no longer needed (no session needed for that).
enum class PurgeFrom { hold, managed };

// The purge under the hosting lock: the cause of a failed step, or the hosting view after it.
std::expected<HostingState, std::string> purge_under_lock(const CellSettlementServices& s, PurgeFrom from) {
  // Held through the final look at the hosting state, so the phase returned is the one this purge
  // left behind.
  auto lock = s.hosting_lock();
  if (!lock) return std::unexpected(localized(std::move(lock.error())));
  // Finishing an earlier purge needs no session, so an owner who has signed out can still complete
  // it; only ending a hold asks for one.
  auto token = from == PurgeFrom::hold ? s.session_token() : std::optional<std::string>();
  if (from == PurgeFrom::hold && !token) {
    return std::unexpected(localized(foundation::NativeError::coded("native.cell_setup.sign_in_to_purge",
                                                                    "Sign in before removing the local Cell copy")));
  }
  // The purge command's order: the copy goes only after the coordinator has ended the hold and
  // the "managed" state is recorded, so a refusal leaves the owner's last copy where it is.
  const cell::RecoveryCopyPurge steps{
      s.load_setup_state, s.purge_local_cell,
      [&s, &token](const std::string& migration_id) { return s.complete_recovery_hold(token.value_or(""), migration_id); },
      s.check_local_cell_drained, s.stage_setup_state};
  // The steps hold a lambda that refers to the local token, so they must be used up before this
  // function returns. A hold goes through the full purge, while a "managed" start only finishes
  // what an earlier one left.
  if (from == PurgeFrom::hold) {
    if (auto purged = cell::purge_recovery_copy(steps); !purged)
      return std::unexpected(localized(std::move(purged.error())));
  } else if (auto finished = cell::finish_recovery_copy_purge(steps); !finished) {
    return std::unexpected(localized(std::move(finished.error())));
  }
  // The state is read again instead of being assumed from the purge's success, because
  // purge_local_copy accepts nothing but "managed".
  auto after = s.hosting_state();
  if (!after) return std::unexpected(localized(std::move(after.error())));
  return *after;
}

// Succeeds only if the purge reported no error and the state read afterwards is "managed". A
// failed step adds its cause to the message; a wrong phase has no cause to add, so the plain
// message is returned.
std::expected<void, std::string> purge_local_copy(common::AppHandle& app, const CellSettlementServices& s,
                                                  PurgeFrom from = PurgeFrom::hold) {
  emit_uninstall_progress(app, UninstallStage::purging_cell,
                          text("native.uninstall.purging_cell", "Removing the recovery copy of your workspace from this computer…"));
  const auto copy_left = text("native.uninstall.cell_copy_left",
                              "The recovery copy of your workspace wasn't fully removed from this computer");
  auto after = purge_under_lock(s, from);
  if (!after) return std::unexpected(with_diagnostic_detail(copy_left, after.error()));
  if (after->phase != "managed") return std::unexpected(copy_left);
  return {};
}

// The local copy may go only once the move has reached "managed_recovery_hold". An error or any
// other phase stops before the purge, with the copy still here.
std::expected<void, std::string> return_and_purge(common::AppHandle& app, const CellSettlementServices& s) {
  auto returned = s.return_to_managed();
  const auto not_on_hold = text("native.uninstall.cell_not_on_hold", "Your workspace didn't finish moving back to Quelby Cloud");
  if (!returned) return std::unexpected(with_diagnostic_detail(not_on_hold, returned.error()));
  if (returned->phase != "managed_recovery_hold") return std::unexpected(not_on_hold);
  return purge_local_copy(app, s);
}

}  // namespace

// Takes the Cell from its current phase to one where nothing on this computer still needs saving,
// and refuses when it can't. A recovery_hold runs the whole path of backup, verification, move and
// purge; moving_to_managed and managed_recovery_hold join it further along. That is why a run that
// was cut short can simply be started again.
std::expected<void, std::string> settle_cell_for_uninstall(common::AppHandle& app, const CellSettlementServices& s) {
  // A replacement of the Cell by a backup cut short is settled first, under the moves' lock: the
  // Cell that served comes back and is what the settlement then saves.
  {
    // The braces release this lock before the rest runs, because purge_under_lock takes the
    // hosting lock again later.
    auto lock = s.hosting_lock();
    if (!lock) return std::unexpected(localized(std::move(lock.error())));
    if (auto settled = cell::settle_kept_served_cell(platform::default_clock()); !settled)
      return std::unexpected(localized(std::move(settled.error())));
  }
  auto hosting = s.hosting_state();
  if (!hosting) return std::unexpected(localized(std::move(hosting.error())));
  if (hosting->configured && hosting->phase == "managed") {
    // A purge that stopped after the hold ended (a run before this one) left the copy for now.
    auto setup = s.load_setup_state();
    if (!setup) return std::unexpected(localized(std::move(setup.error())));
    // Two layers are unwrapped here: the load may fail, and a successful load may hold no record.
    // Only a "managed" record that is also marked as having a copy to remove starts the purge;
    // otherwise the Cell is already settled.
    if (*setup && (*setup)->phase == records::setup_phase::managed && (*setup)->local_copy_to_remove)
      return purge_local_copy(app, s, PurgeFrom::managed);
    return {};
  }
  if (!hosting->configured || hosting->phase == "not_configured") return {};
  if (hosting->phase == "recovery_hold") {
    emit_uninstall_progress(app, UninstallStage::backing_up_cell,
                            text("native.uninstall.backing_up_cell",
                                 "Backing up the workspace kept on this computer to Quelby, encrypted, and checking "
                                 "the backup…"));
    const auto unverified = text("native.uninstall.cell_backup_unverified",
                                 "The workspace backup couldn't be verified, so nothing has been removed");
    auto backup = staged_backup(s);
    if (!backup) return std::unexpected(with_diagnostic_detail(unverified, backup.error()));
    // A backup that ran to its end without being verified stops here, before the move and the
    // purge that would remove the local copy.
    if (!backup->verified()) return std::unexpected(unverified);
    emit_uninstall_progress(app, UninstallStage::moving_cell,
                            text("native.uninstall.moving_cell", "Moving your workspace from this computer back to Quelby Cloud…"));
    return return_and_purge(app, s);
  }
  if (hosting->phase == "moving_to_managed") {
    // No new backup is made in mid-move. The stored status of an earlier one has to be verified,
    // since the purge at the end of this path deletes the copy here.
    if (!s.load_backup_status().verified()) {
      return std::unexpected(text("native.uninstall.cell_move_unverified",
                                  "Your workspace is partway through moving back to Quelby Cloud and has no verified "
                                  "backup yet. Finish that move in Quelby Host first (Resume setup), then remove Quelby "
                                  "Host"));
    }
    emit_uninstall_progress(app, UninstallStage::moving_cell,
                            text("native.uninstall.resuming_cell_move", "Finishing your workspace's move back to Quelby Cloud…"));
    return return_and_purge(app, s);
  }
  // The move is already complete in this phase, so only the purge is left.
  if (hosting->phase == "managed_recovery_hold") return purge_local_copy(app, s);
  // A restore from a backup is finished by running it again with its code, not by Resume setup.
  if (records::is_recovery_phase(hosting->phase)) {
    // The literal is split just before "Discard" because a hex escape takes in every hex digit
    // that follows, and the D would be read as part of \x9C.
    return std::unexpected(text("native.uninstall.cell_recovery_busy",
                                "Your workspace is partway through being restored from a backup on this computer. "
                                "Finish the restore first (under Restore, \xE2\x80\x9CRestore this backup\xE2\x80\x9D "
                                "again with the same recovery code) or discard it (\xE2\x80\x9C" "Discard this restore\xE2\x80\x9D "
                                "under Restore), then remove Quelby Host"));
  }
  // Also the answer for a phase not named above, so a new phase refuses the removal until it is
  // handled explicitly.
  return std::unexpected(text("native.uninstall.cell_phase_busy",
                              "Your workspace is partway through moving to this computer. Let that move finish (if it "
                              "stopped, choose Resume setup under Where your workspace is kept), then remove Quelby Host"));
}

// ---- preview helpers --------------------------------------------------------------------------------------

AgentClassification classify_agent_computers(const std::vector<records::Vm>& computers,
                                             const std::optional<std::string>& host_id,
                                             const std::map<std::string, std::string>& display_names) {
  // Each computer lands in exactly one group: template, other, or an entry for this host's own
  // Agent. Only the last group is listed one by one; the rest are just counted.
  AgentClassification result;
  for (const auto& vm : computers) {
    // Tested first, so a template that is also managed by this host is not listed as an Agent.
    if (vm.role == "template" || vm.name == "k2k-golden") {
      ++result.template_count;
      continue;
    }
    // A managed computer with no recorded owner counts as this host's. With host_id "h1", owner
    // "h1" is own and owner "h2" is other; with no host_id, any recorded owner makes it other.
    const bool own = vm.managed && (!vm.owner_host_id || (host_id && *vm.owner_host_id == *host_id));
    if (!own) {
      ++result.other_count;
      continue;
    }
    records::UninstallAgentEntry entry;
    if (vm.agent_name) {
      // An Agent missing from the map keeps the entry's default name. agent_display_names leaves
      // out names that add nothing, so this is an ordinary case and not an error.
      if (auto found = display_names.find(*vm.agent_name); found != display_names.end()) entry.name = found->second;
    }
    // A computer with no reported state compares unequal and is shown as not running.
    entry.running = vm.vm_state == std::optional<std::string>("running");
    result.entries.push_back(std::move(entry));
  }
  return result;
}

// Keeps only display names that tell the owner more than the Agent's own name. For the Agent
// "scout", " Scout " is dropped because it matches after trimming and lowercasing, while " Night
// scout " is kept as "Night scout".
std::map<std::string, std::string> agent_display_names(const std::vector<clients::AccountAgent>& agents) {
  std::map<std::string, std::string> names;
  for (const auto& agent : agents) {
    if (!agent.display_name) continue;
    auto display = foundation::trim_unicode_white_space(*agent.display_name);
    if (display.empty()) continue;
    if (common::ascii_lowercase(display) == common::ascii_lowercase(foundation::trim_unicode_white_space(agent.name))) continue;
    // The key is the name exactly as given, not trimmed, because classify_agent_computers looks it
    // up with the computer's agent_name unchanged. If two Agents share a name, the later one wins.
    names[agent.name] = std::string(display);
  }
  return names;
}

}  // namespace quelby::uninstall
