#include "host/care/it_care.hpp"

#include <iostream>
#include <mutex>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/json_text.hpp"
#include "host/clients/url_text.hpp"
#include "host/common/company_setup.hpp"
#include "host/foundation/app_log.hpp"
#include "host/foundation/unicode.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/service/host_config.hpp"
#include "platform/bounded_log.hpp"
#include "platform/runtime.hpp"

namespace quelby::care {
namespace {

using nlohmann::json;

// A body that is not JSON reads as null: every member is then absent.
json json_or_null(std::string_view body) {
  auto value = json::parse(body, nullptr, false);
  return value.is_discarded() ? json() : value;
}

std::optional<std::string> text_member(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One coordinator exchange with its limit over the whole exchange; none when it failed.
std::optional<clients::HttpAnswer> send_to_coordinator(clients::HttpRequest request) {
  auto answer = clients::coordinator_client().send(request);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::string compact(const json& value) { return value.dump(); }

struct RecordedOwnership {
  std::mutex mutex;
  std::optional<std::string> value;
};
RecordedOwnership& recorded() {
  static RecordedOwnership state;
  return state;
}

bool is_ownership(std::string_view text) { return text == "person" || text == "workspace"; }

}  // namespace

std::string conversion_failure_code(ConversionFailure failure) {
  switch (failure) {
    case ConversionFailure::signed_out: return "it_care_signed_out";
    case ConversionFailure::not_registered: return "it_care_not_registered";
    case ConversionFailure::not_owner: return "it_care_not_owner";
    case ConversionFailure::other_workspace: return "it_care_other_workspace";
    case ConversionFailure::wrong_host_key: return "it_care_wrong_host_key";
    case ConversionFailure::host_not_active: return "it_care_host_not_active";
    case ConversionFailure::host_agent_on: return "it_care_host_agent_on";
    case ConversionFailure::unavailable: return "it_care_unavailable";
    case ConversionFailure::failed: break;
  }
  return "it_care_failed";
}

std::optional<std::string> business_name_from_answer(const json& value) {
  const json* found = nullptr;
  if (value.is_object() && value.contains("name")) {
    found = &value["name"];
  } else if (value.is_object() && value.contains("business") && value["business"].is_object() &&
             value["business"].contains("name")) {
    found = &value["business"]["name"];
  }
  if (!found || !found->is_string()) return std::nullopt;
  const std::string& raw = found->get_ref<const std::string&>();
  // Runs of white space become one blank; the ends lose theirs.
  std::string joined;
  std::string_view rest = raw;
  while (!rest.empty()) {
    auto step = foundation::decode_utf8_step(rest);
    std::string_view piece = rest.substr(0, step.length);
    bool white = step.valid && foundation::is_unicode_white_space(step.scalar);
    if (white) {
      if (!joined.empty() && joined.back() != ' ') joined.push_back(' ');
    } else {
      joined.append(piece);
    }
    rest.remove_prefix(step.length);
  }
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  if (joined.empty()) return std::nullopt;
  return std::string(foundation::first_scalars(joined, business_name_max_chars));
}

std::expected<bool, std::string> it_care_error_code(std::uint16_t status, std::string_view body, std::string_view key) {
  switch (status) {
    case 200: {
      json value = json_or_null(body);
      if (value.is_object()) {
        auto it = value.find(key);
        if (it != value.end() && it->is_boolean()) return it->get<bool>();
      }
      return std::unexpected("it_care_failed");
    }
    case 401: return std::unexpected("it_care_signed_out");
    case 403: return std::unexpected("it_care_not_owner");
    case 404:
    case 405:
    case 501: return std::unexpected("it_care_unavailable");
    case 409: {
      json value = json_or_null(body);
      std::optional<std::string> code;
      if (value.is_object() && value.contains("detail")) code = text_member(value["detail"], "code");
      if (code == "it_care_host_update_needed") return std::unexpected("it_care_host_update_needed");
      if (code == "host_not_active") return std::unexpected("it_care_host_not_active");
      return std::unexpected("it_care_unavailable");
    }
    default: return std::unexpected("it_care_failed");
  }
}

std::expected<std::string, ConversionFailure> conversion_answer(std::uint16_t status, std::string_view body) {
  using F = ConversionFailure;
  switch (status) {
    case 200:
    case 201: {
      auto ownership = text_member(json_or_null(body), "ownership");
      if (!ownership || *ownership == "workspace") return std::string("workspace");
      return std::unexpected(F::failed);
    }
    case 401: return std::unexpected(F::signed_out);
    case 403:
    case 409: {
      auto error = text_member(json_or_null(body), "error");
      if (error == "not_owner") return std::unexpected(F::not_owner);
      if (error == "wrong_host_key") return std::unexpected(F::wrong_host_key);
      if (error == "other_workspace") return std::unexpected(F::other_workspace);
      if (error == "host_not_active") return std::unexpected(F::host_not_active);
      if (error == "host_agent_on_computer") return std::unexpected(F::host_agent_on);
      return std::unexpected(status == 403 ? F::not_owner : F::other_workspace);
    }
    case 404:
    case 405:
    case 501: return std::unexpected(F::unavailable);
    default: return std::unexpected(F::failed);
  }
}

Answer it_care_business_name(std::string_view base) {
  auto token = clients::stored_session_token(base);
  if (!token) return "null";
  clients::HttpRequest request;
  request.url = std::string(base) + "/v1/cells/proxy/me/business";
  request.bearer = *token;
  request.timeout = business_name_limit;
  auto answer = send_to_coordinator(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) return "null";
  auto value = json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return "null";
  auto name = business_name_from_answer(value);
  return name ? compact(json(*name)) : "null";
}

std::expected<bool, std::string> put_it_care_setting(std::string_view base, std::string_view token,
                                                     std::string_view host_id, std::string_view key, bool on) {
  clients::HttpRequest request;
  request.method = "PUT";
  // The host id comes from a file the owner can edit: it stays one path step whatever it holds.
  request.url = std::string(base) + "/me/hosts/" + clients::encode_path_segment(host_id) + "/it-care";
  request.bearer = std::string(token);
  request.body = compact(json{{std::string(key), on}});
  request.json_body = true;
  request.timeout = it_care_call_limit;
  auto answer = send_to_coordinator(std::move(request));
  if (!answer) return std::unexpected("it_care_failed");
  return it_care_error_code(answer->status, answer->body, key);
}

Answer it_care_set_setting(std::string_view base, std::string_view key, bool on) {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected("it_care_signed_out");
  auto host_id = service::configured_host_id();
  if (!host_id) return std::unexpected("it_care_not_registered");
  auto value = put_it_care_setting(base, *token, *host_id, key, on);
  if (!value) return std::unexpected(value.error());
  return *value ? "true" : "false";
}

Answer it_care_convert_to_workspace(std::string_view base) {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  auto token = clients::stored_session_token(base);
  if (!token) return std::unexpected("it_care_signed_out");
  auto host_id = service::configured_host_id();
  auto api_key = service::configured_api_key();
  if (!host_id || !api_key) return std::unexpected("it_care_not_registered");
  clients::HttpRequest request;
  request.method = "POST";
  request.url = std::string(base) + "/host/ownership/convert";
  request.bearer = *api_key;
  request.headers.emplace_back("x-quelby-session", *token);
  request.body = compact(json{{"host_id", *host_id}, {"notice", "it_care_v1"}, {"ownership", "workspace"}});
  request.json_body = true;
  request.timeout = it_care_call_limit;
  auto answer = send_to_coordinator(std::move(request));
  if (!answer) return std::unexpected(conversion_failure_code(ConversionFailure::failed));
  auto ownership = conversion_answer(answer->status, answer->body);
  if (!ownership) return std::unexpected(conversion_failure_code(ownership.error()));
  record_it_care_ownership(*ownership);
  return compact(json(*ownership));
}

// ---- the recorded ownership --------------------------------------------------------------------

std::optional<std::string> ownership_to_record(std::string_view ownership, const records::HostControls& current) {
  if (!current.it_care || current.it_ownership == ownership) return std::nullopt;
  return std::string(ownership);
}

void record_it_care_ownership(const std::optional<std::string>& ownership, const LogLine& log) {
  if (!ownership || !is_ownership(*ownership)) return;
  auto current = clients::get_controls();
  if (!current) return;
  auto to_write = ownership_to_record(*ownership, *current);
  if (!to_write) {
    remember_it_care_ownership(*ownership);
    return;
  }
  records::HostControls proposed = *current;
  proposed.it_ownership = *to_write;
  auto written = clients::post_controls(proposed, *current);
  if (!written) {
    const std::string line = "it care: could not record ownership: " + written.error();
    log ? log(line) : foundation::log_line(line);
    return;
  }
  remember_it_care_ownership(*ownership);
}

void remember_it_care_ownership(std::string_view ownership) {
  std::lock_guard lock(recorded().mutex);
  recorded().value = std::string(ownership);
}

std::optional<std::string> recorded_it_ownership() {
  std::lock_guard lock(recorded().mutex);
  return recorded().value;
}

bool record_it_care_ownership_if_changed(const std::optional<std::string>& reported,
                                         const std::function<void(std::function<void()>)>& start) {
  if (!reported) return false;
  {
    std::lock_guard lock(recorded().mutex);
    if (recorded().value == reported) return false;
  }
  std::function<void()> task = [ownership = *reported] { record_it_care_ownership(ownership); };
  if (start) {
    start(std::move(task));
  } else {
    (void)platform::Runtime::global().spawn(std::move(task));
  }
  return true;
}

void forget_recorded_it_ownership_for_testing() {
  std::lock_guard lock(recorded().mutex);
  recorded().value.reset();
}

// ---- the IT help session -----------------------------------------------------------------------

Answer stop_it_help() {
  // No removal check: the owner can always end a help session.
  auto stopped = clients::stop_it_help_session();
  if (!stopped) return std::unexpected(stopped.error());
  return "null";
}

Answer it_network_confirm() {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  auto answer = clients::daemon_request("POST", "/it-network/confirm", std::string());
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200) {
    auto value = clients::read_whole_json(answer->body);
    if (!value) return std::unexpected(value.error());
    return compact(*value);
  }
  // The daemon's refusal is its own word, shown to the owner only quoted as such.
  if (auto error = text_member(json_or_null(answer->body), "error"))
    return std::unexpected(foundation::shown_answer_text(*error));
  return std::unexpected("status_" + std::to_string(answer->status));
}

void stop_it_help_from_tray() {
  if (auto stopped = clients::stop_it_help_session(); !stopped) {
    std::cerr << "could not stop the IT help session: " << platform::outside_text(stopped.error()) << "\n";
  }
}

}  // namespace quelby::care
