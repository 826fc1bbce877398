/*
 * Works out the overlay network's state from local files, then decides whether the coordinator
 * vouches for it. The file part settles whether the runtime is installed and configured before it
 * reads the status file. The confirmation part takes that status, answers from one remembered
 * confirmation while it is fresh, and otherwise fetches the host's detail and checks the overlay
 * report in it. That single remembered entry is shared by all callers in the process and guarded
 * by its own mutex.
 */
#include "host/network/private_network.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "host/clients/host_calls.hpp"
#include "host/clients/sorvane_status.hpp"
#include "host/service/network_enrollment_state.hpp"
#include "platform/files.hpp"

namespace quelby::network {

namespace {

// Whether a plain file is at the path; the cause when the look itself failed, which is never
// "not installed": the owner would be sent to install what may well be in place.
std::expected<bool, std::string> is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // The error code is weighed together with the result, because exists() is false both for a
  // missing file and for a look that failed.
  const auto there = platform::presence_from_look(std::filesystem::exists(status), ec);
  if (!there) return std::unexpected(platform::failure_naming(there.error(), path));
  // A directory at the path counts as no file, while a link to a regular file counts as one, since
  // status() follows links.
  return std::filesystem::is_regular_file(status);
}

// Stops at the first file found or the first look that fails, so a failure hides later candidates.
// An empty list gives false.
std::expected<bool, std::string> any_existing_file(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    auto file = is_existing_file(path);
    if (!file || *file) return file;
  }
  return false;
}

// Holds one host at a time. The time in at means something only while host_id is set.
struct OverlayConfirmation {
  std::mutex mutex;
  std::optional<std::string> host_id;
  std::chrono::steady_clock::time_point at{};
};

OverlayConfirmation& overlay_confirmation() {
  static OverlayConfirmation confirmation;
  return confirmation;
}

// Accepts the report only if it is recent, says connected and names the same address as the local
// status. A missing field or one of the wrong type counts as no confirmation, so odd JSON never
// throws here.
bool detail_confirms_overlay(const nlohmann::json& detail, const std::string& ip,
                             std::chrono::system_clock::time_point wall_now) {
  if (!detail.is_object()) return false;
  auto overlay = detail.find("overlay");
  if (overlay == detail.end() || !overlay->is_object()) return false;
  auto reported = overlay->find("reported_at");
  if (reported == overlay->end() || !reported->is_number()) return false;
  const double now_s = std::chrono::duration<double>(wall_now.time_since_epoch()).count();
  if (now_s < 0) return false;
  const double skew = std::fabs(reported->get<double>() - now_s);
  // The skew counts in both directions, so a report 599 seconds ahead passes and one exactly 600
  // seconds old does not. Written as a negated less-than, the test also rejects NaN.
  if (!(skew < overlay_report_max_skew_s)) return false;
  auto connected = overlay->find("connected");
  if (connected == overlay->end() || !connected->is_boolean() || !connected->get<bool>()) return false;
  auto address = overlay->find("ip");
  return address != overlay->end() && address->is_string() && address->get_ref<const std::string&>() == ip;
}

}  // namespace

// Without a configured network the answer is built here from the installed flag; with one, the
// status file's content is returned whole.
records::PrivateNetworkStatus private_network_runtime_status() {
  using Code = records::PrivateNetworkDetailCode;
  records::PrivateNetworkStatus status;
  status.backend = "sorvane";
  const auto installed = any_existing_file(clients::sorvane_runtime_candidates());
  status.installed = installed && *installed;
  const auto status_path = clients::sorvane_status_file_path();
  auto configured = is_existing_file(status_path);
  // The node files are tried only when the status file is plainly absent. A failed look at it is
  // kept as the error.
  if (configured && !*configured) configured = any_existing_file(clients::sorvane_node_file_candidates());
  // A status read from the files says what the runtime is; without them, a failed look says
  // nothing of whether it is installed or enrolled.
  if (!configured || (!*configured && !installed)) {
    status.detail_code = Code::status_unavailable;
    status.detail = "The Sorvane files could not be looked at: " + (!configured ? configured.error() : installed.error());
    return status;
  }
  if (!*configured) {
    if (status.installed) {
      status.detail_code = Code::waiting_for_enrollment;
      status.detail = "Sorvane is installed and waiting for customer enrollment.";
    } else {
      status.detail_code = Code::not_installed;
      status.detail = "The Sorvane runtime is not installed.";
    }
    return status;
  }
  // This also runs when only a node file was found. The read error then becomes the detail, and
  // configured stays true because enrollment files do exist.
  auto read = clients::read_sorvane_status(status_path);
  if (read) return *read;
  status.configured = true;
  status.detail_code =
      read.error().code == records::kSorvaneStatusInvalid ? Code::status_invalid : Code::status_unavailable;
  status.detail = read.error().message;
  return status;
}

// Fills only the empty members, so a test can replace one clock and keep the rest.
OverlayDeps OverlayDeps::with_defaults(OverlayDeps given) {
  if (!given.monotonic_now) given.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  if (!given.wall_now) given.wall_now = [] { return std::chrono::system_clock::now(); };
  if (!given.fetch_host_detail) {
    given.fetch_host_detail = [](std::string_view base, std::string_view token, std::string_view host_id) {
      return clients::fetch_host_detail(base, token, host_id);
    };
  }
  return given;
}

bool overlay_confirmed_by_coordinator(std::string_view base, std::string_view host_id,
                                      const records::PrivateNetworkStatus& status,
                                      const std::optional<std::string>& token, const OverlayDeps& given) {
  const OverlayDeps deps = OverlayDeps::with_defaults(given);
  // These local checks come first, so no request is made for a host whose enrollment isn't pending
  // or whose overlay is down or has no address.
  if (!status.connected || !service::network_enrollment_pending(host_id) || !status.ip || status.ip->empty()) {
    return false;
  }
  auto& remembered = overlay_confirmation();
  {
    std::lock_guard lock(remembered.mutex);
    if (remembered.host_id && *remembered.host_id == host_id) {
      // The cast drops the fraction: an age of 59.9 seconds becomes 59 and still counts, while
      // 60.0 does not. The steady clock keeps changes to the system time out of this.
      auto age = std::chrono::duration_cast<std::chrono::seconds>(deps.monotonic_now() - remembered.at);
      if (age <= overlay_confirmation_reuse) return true;
    }
  }
  // The token is checked after the remembered entry, so a fresh confirmation still holds once the
  // session is gone.
  if (!token) return false;
  // The lock is not held across the request: several askers may race, and the last one stored wins.
  auto detail = deps.fetch_host_detail(base, *token, host_id);
  if (!detail || !detail_confirms_overlay(*detail, *status.ip, deps.wall_now())) return false;
  std::lock_guard lock(remembered.mutex);
  // Only a success is stored, so a refusal is asked again on the next call. Storing one host drops
  // the previous one.
  remembered.host_id = std::string(host_id);
  remembered.at = deps.monotonic_now();
  return true;
}

// Clearing host_id is enough, since the stored time is not read without it.
void reset_overlay_confirmation_for_testing() {
  auto& remembered = overlay_confirmation();
  std::lock_guard lock(remembered.mutex);
  remembered.host_id.reset();
}

}  // namespace quelby::network
