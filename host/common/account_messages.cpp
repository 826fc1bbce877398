#include "host/common/account_messages.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <limits>

#include "host/common/small_helpers.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/signals.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::common {
namespace {

using foundation::NativeError;
using nlohmann::json;

std::string localized(std::string key, std::string_view english,
                      std::vector<std::pair<std::string, NativeError>> params = {}) {
  return foundation::localize_message(NativeError::coded(std::move(key), english, std::move(params)));
}

NativeError plain(std::string text) { return NativeError::plain(std::move(text)); }

bool is_blank(std::string_view text) { return foundation::trim_unicode_white_space(text).empty(); }

std::string shown_detail(const ApiError& error) { return error.detail_localized.value_or(error.detail); }

std::string unreachable(const ApiError& error) {
  return localized("native.quelby.unreachable", "Could not reach Quelby: {error}",
                   {{"error", plain(error.transport_error)}});
}

json parse_or_null(std::string_view body) {
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  return value.is_discarded() ? json() : value;
}

const json* member(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& value, const char* name) {
  const json* found = member(value, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Three non-empty groups of digits separated by ".", optionally followed by "-quelby.<digits>".
bool is_version(std::string_view token) {
  std::string_view core = token;
  std::size_t suffix = token.find("-quelby.");
  if (suffix != std::string_view::npos) {
    if (!is_digits(token.substr(suffix + 8))) return false;
    core = token.substr(0, suffix);
  }
  int groups = 0;
  while (true) {
    std::size_t dot = core.find('.');
    if (!is_digits(core.substr(0, dot))) return false;
    ++groups;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return groups == 3;
}

// Apple's download file names never hold these; anything else could point outside the folder.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::string sharing_error_message(const ApiError& error) {
  if (!is_blank(error.detail) && error.status != 0 && error.detail_code != error.detail) return shown_detail(error);
  switch (error.status) {
    case 401: return localized("native.quelby.sign_in_expired", "Your sign-in expired. Sign in again, then try again.");
    case 403: return localized("native.sharing.owner_only", "Only the person who set up this computer can change this.");
    case 0: return unreachable(error);
    default:
      return localized("native.sharing.failed", "Quelby couldn\u2019t change this ({status}).",
                       {{"status", plain(std::to_string(error.status))}});
  }
}

std::string take_turns_error_message(const ApiError& error) {
  auto not_allowed = [] {
    return localized("native.take_turns.not_allowed",
                     "Only the person who connected this computer, or a workspace owner or admin, can change this.");
  };
  if (!error.detail_code && !error.header_code) {
    return error.status == 403 ? not_allowed() : sharing_error_message(error);
  }
  if (error.status == 403) return not_allowed();
  if (error.status != 409) return sharing_error_message(error);
  const std::string& code = error.detail_code ? *error.detail_code : *error.header_code;
  if (code == foundation::host_error_code::take_turns_waiting_for_host) {
    return foundation::tag_host_error(
        localized("native.take_turns.waiting_for_host",
                  "Quelby hasn\u2019t heard from this computer since it got ready. Try again in a minute."),
        code);
  }
  return sharing_error_message(error);
}

std::string local_ai_error_message(const ApiError& error) {
  if (error.status == 0) return unreachable(error);
  if (error.status == 401) {
    return localized("native.quelby.sign_in_expired", "Your sign-in expired. Sign in again, then try again.");
  }
  if (!is_blank(error.detail)) return shown_detail(error);
  return localized("native.local_ai.failed", "Quelby couldn\u2019t set up the model ({status}).",
                   {{"status", plain(std::to_string(error.status))}});
}

std::string host_agent_error_message(const ApiError& error, std::string_view computer) {
  std::uint16_t status = error.status;
  if (status == 0) {
    return localized("native.host_agent.unreachable", "Couldn\u2019t reach Quelby: {error}",
                     {{"error", plain(error.transport_error)}});
  }
  if (status == 402) {
    return localized("native.host_agent.no_seat",
                     "Your plan has no room for another Agent. Add room for one in Quelby Console, then try again.");
  }
  if (status == 403) {
    return localized("native.host_agent.admin_only",
                     "Only a workspace owner or admin can create Agents. Sign in to Quelby Host with that account.");
  }
  if ((status == 409 || status == 503) &&
      (error.detail_code == "customer_cell_not_active" || error.detail_code == "cell_starting")) {
    return localized("native.workspace.starting", "Your workspace is still being set up.");
  }
  if (status == 409 && (error.header_code == "host_agent_not_enabled" || error.header_code == "host_offline")) {
    return localized("native.host_agent.not_seen_ready", "Quelby doesn\u2019t see \u201c{computer}\u201d as ready yet.",
                     {{"computer", plain(std::string(computer))}});
  }
  if (status == 409 && error.detail.find("agent_plan_limit_reached") != std::string::npos) {
    return localized("native.host_agent.plan_limit",
                     "Your plan\u2019s Agent limit is reached. Retire an Agent or upgrade in Quelby Console, then try again.");
  }
  return localized("native.host_agent.refused", "Quelby refused ({status}): {detail}",
                   {{"status", plain(std::to_string(status))}, {"detail", plain(shown_detail(error))}});
}

std::string host_registration_error(std::string_view body) {
  json parsed = parse_or_null(body);
  std::optional<std::string> code;
  if (const json* detail = member(parsed, "detail")) code = string_member(*detail, "code");
  if (code == "managed_by_workspace") {
    return foundation::tag_host_error_str(
        "This computer is managed by your workspace. Ask an Owner or Admin to set it up.",
        foundation::host_error_code::managed_by_workspace);
  }
  if (code == "host_managed_elsewhere") {
    return foundation::tag_host_error_str("This computer is connected to another Quelby workspace.",
                                          foundation::host_error_code::foreign_registration);
  }
  return foundation::http_status_error("/me/hosts", 409, body);
}

void add_deferred_network_status(json& value, const std::optional<NetworkDeferral>& deferral) {
  if (!value.is_object() || !deferral) return;
  value["private_network"] = "deferred";
  value["state"] = deferral->state;
  value["message"] = deferral->message ? json(*deferral->message) : json();
  value["retry_after_s"] = deferral->retry_after ? json(*deferral->retry_after) : json();
}

void add_home_network_protection_status(json& value, const StepOutcome& prepare, const StepOutcome& install) {
  if (!value.is_object()) return;
  auto failed = [&](const std::string& error) {
    value["home_network_protection"] = "failed";
    value["home_network_protection_error"] = error;
  };
  switch (prepare.state) {
    case StepOutcome::State::not_run: return;
    case StepOutcome::State::failed: failed(prepare.error); return;
    case StepOutcome::State::done: break;
  }
  switch (install.state) {
    case StepOutcome::State::not_run: return;
    case StepOutcome::State::failed: failed(install.error); return;
    case StepOutcome::State::done: value["home_network_protection"] = "installed"; return;
  }
}

std::expected<NetworkDeferral, std::string> defer_network_enrollment_approval(std::string_view host_id,
                                                                              const DeferralStore& store_deferral) {
  NetworkDeferral deferral{"approval", std::nullopt, std::nullopt};
  if (auto stored = store_deferral(host_id, deferral.state); !stored) return std::unexpected(stored.error());
  return deferral;
}

std::optional<NetworkDeferral> private_network_setup_detail(std::uint16_t status, std::string_view body) {
  if (status != 503) return std::nullopt;
  json parsed = parse_or_null(body);
  const json* detail = member(parsed, "detail");
  if (detail == nullptr || !detail->is_object()) return std::nullopt;
  std::optional<std::string> state = string_member(*detail, "state");
  if (!state) {
    std::optional<std::string> code = string_member(*detail, "code");
    if (code == "private_network_unavailable") state = "unavailable";
    if (code == "private_network_provisioning") state = "provisioning";
  }
  if (state != "unavailable" && state != "provisioning") return std::nullopt;
  NetworkDeferral deferral;
  deferral.state = *state;
  std::optional<std::string> localized_text = string_member(*detail, "detail_localized");
  if (localized_text && !is_blank(*localized_text)) {
    deferral.message = localized_text;
  } else {
    deferral.message = string_member(*detail, "message");
  }
  if (const json* retry = member(*detail, "retry_after_s"); retry != nullptr && retry->is_number_unsigned()) {
    deferral.retry_after = retry->get<std::uint64_t>();
  }
  return deferral;
}

json host_agent_persona(std::string_view agent_id, std::string_view display_name, std::string_view placement_kind,
                        std::string_view host_id, const std::optional<std::string>& persona_kind) {
  bool computer = persona_kind == "computer";
  json persona = {
      {"id", agent_id},
      {"display_name", display_name},
      {"display_name_conflict", "number"},
      {"placement", {{"kind", placement_kind}, {"host_id", host_id}, {"guest_profile", "host-native"}}},
  };
  persona["role_brief"] =
      computer ? "You are your owner's own computer, which they reach from their phone, a browser or Quelby Chat. "
                 "Once your owner chooses how you think, help with whatever they ask on this computer and check with "
                 "them before doing anything that is hard to undo."
               : "You work directly on your owner's own computer, the one this Agent runs on. Use its screen, apps, "
                 "files, and tools to help with whatever the owner asks, keep their work organised, and check with "
                 "them before doing anything that is hard to undo.";
  if (computer) {
    persona["purpose"] = "computer";
    persona["proactivity"] = "off";
    persona["outreach"] = "off";
  }
  return persona;
}

void record_linux_image_sync_failure(std::string_view failure, std::string_view stage) {
  json attrs = {{"stage", stage}};
  if (auto status = foundation::http_status_in_text(failure)) attrs["http_status"] = *status;
  foundation::record_signal(foundation::SignalComponent::host_app, "host_app.linux_image.sync_failed",
                            foundation::SignalSeverity::error, std::nullopt, {}, attrs);
}

std::optional<std::string> find_version_token(std::string_view output) {
  for (std::string_view token : version_like_tokens(output)) {
    if (is_version(token)) return std::string(token);
  }
  return std::nullopt;
}

std::optional<json> golden_image_download_progress(std::string_view catalog, const std::filesystem::path& download_dir,
                                                   std::string_view version, std::string_view build,
                                                   std::string_view download_host) {
  json parsed = parse_or_null(catalog);
  const json* entries = member(parsed, "entries");
  if (entries == nullptr || !entries->is_array()) return std::nullopt;
  const json* entry = nullptr;
  for (const json& candidate : *entries) {
    if (string_member(candidate, "version") == version && string_member(candidate, "build") == build) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return std::nullopt;
  const json* size = member(*entry, "size");
  if (size == nullptr || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0) return std::nullopt;
  std::uint64_t total = size->get<std::uint64_t>();
  std::optional<std::string> url_text = string_member(*entry, "url");
  if (!url_text) return std::nullopt;
  auto url = boost::urls::parse_absolute_uri(*url_text);
  if (!url || url->scheme() != "https" || url->encoded_host() != download_host) return std::nullopt;
  // The decoded last segment, so that an encoded "/" or "\\" is seen for what it is.
  auto segments = url->segments();
  if (segments.empty()) return std::nullopt;
  std::string name = segments.back();
  if (!is_plain_file_name(name)) return std::nullopt;
  std::filesystem::path file = download_dir / name;
  std::uint64_t received = file_length(file).value_or(0);
  if (!file_length(file)) received = file_length(download_dir / (name + ".part")).value_or(0);
  received = std::min(received, total);
  std::uint64_t percent = received > std::numeric_limits<std::uint64_t>::max() / 100
                              ? std::numeric_limits<std::uint64_t>::max() / total
                              : received * 100 / total;
  return json{{"receivedBytes", received}, {"totalBytes", total}, {"percent", percent}};
}

}  // namespace quelby::common
