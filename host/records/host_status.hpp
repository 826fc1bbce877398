// The host status: the one record from which the interface draws its main view, answered fresh by
// every status command, and the answer of a take-turns change that holds it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/json_record.hpp"
#include "host/records/answers.hpp"
#include "host/records/daemon_update.hpp"
#include "host/records/enrollment.hpp"
#include "host/records/sign_in.hpp"
#include "host/records/take_turns.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::records {

// One JSON value already written, in compact form, by the writer of a record that another
// subsystem owns (voice, Cell hosting, eligibility, hosted backup). The host status carries it
// whole and writes it back member for member in the order it was written.
class WrittenJson {
 public:
  WrittenJson() = default;  // null
  // Checks that the text is exactly one JSON value.
  static std::expected<WrittenJson, std::string> from_text(std::string_view text);
  const std::string& text() const { return text_; }
  bool is_null() const { return text_ == "null"; }
  bool operator==(const WrittenJson&) const = default;

 private:
  explicit WrittenJson(std::string text) : text_(std::move(text)) {}
  std::string text_ = "null";
};

// Copies one value from a source into a sink, keeping the order of object members.
foundation::JsonStatus copy_json_value(foundation::JsonSource& in, foundation::JsonSink& out);

struct HostStatus {
  std::string base_url;
  std::optional<std::string> email;
  std::optional<std::string> role;
  // Outer none: no account answer was read (left out); inner none: the answer holds no language.
  std::optional<std::optional<std::string>> ui_language;
  bool signed_in = false;
  bool session_expired = false;
  AuthProviders providers = AuthProviders::fallback();
  bool daemon_running = false;
  bool service_installed = true;
  std::optional<std::string> lume_version;
  bool lume_ready = false;
  std::optional<std::string> host_id;
  std::string platform{quelby::build::platform_text};
  std::string vm_backend = "hyperv";
  std::optional<bool> vm_provider_ready;
  std::optional<std::string> vm_provider_detail;
  std::string host_profile = "personal";
  std::string enrollment = "unenrolled";
  bool workspace_member = false;
  std::optional<std::string> sharing_scope;
  bool can_change_sharing = false;
  std::optional<HostTakeTurnsState> take_turns;
  std::optional<std::string> ownership;
  std::optional<CompanyEnrollment> company_enrollment;
  std::string company_setup = "none";
  std::string computer_name;
  bool network_configured = false;
  bool network_deferred = false;
  std::optional<std::string> network_state;
  bool company_network_needed = false;
  std::optional<std::string> auth_state;
  std::optional<std::string> update_needed;
  std::uint32_t hosted_agents = 0;
  std::optional<DaemonUpdateFailure> daemon_update_failure;
  bool daemon_update_retrying = false;
  std::optional<std::string> cleanup_warning;
  std::vector<RuntimePackStatus> runtime_packs;
  WrittenJson voice;
  WrittenJson cell_hosting;      // null when there is nothing to show
  WrittenJson cell_eligibility;  // null when not asked or the request failed
  std::optional<std::string> cell_eligibility_error;
  WrittenJson cell_backup;
  bool operator==(const HostStatus&) const = default;
};

// The coordinator's refusal when the agents do not fit.
struct DoNotFit {
  std::uint64_t must_move = 0;
  std::vector<std::string> agents;
  bool operator==(const DoNotFit&) const = default;
};

struct TakeTurnsChange {
  std::optional<HostStatus> status;
  std::optional<DoNotFit> do_not_fit;
  bool operator==(const TakeTurnsChange&) const = default;
};

const foundation::RecordSchema<HostStatus>& json_schema(std::type_identity<HostStatus>);
const foundation::RecordSchema<DoNotFit>& json_schema(std::type_identity<DoNotFit>);
const foundation::RecordSchema<TakeTurnsChange>& json_schema(std::type_identity<TakeTurnsChange>);

// Compact; nothing in the host reads the status back.
void write_host_status(const HostStatus& status, foundation::JsonSink& out);
std::string host_status_to_json(const HostStatus& status);
std::string take_turns_change_to_json(const TakeTurnsChange& answer);

}  // namespace quelby::records
