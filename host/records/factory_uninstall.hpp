// The records that carry the factory uninstall to the interface: the preview of what will go, its
// agent entries, the answer to starting it, and the progress payload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct UninstallAgentEntry {
  std::optional<std::string> name;
  bool running = false;
  bool operator==(const UninstallAgentEntry&) const = default;
};

inline constexpr std::string_view kWindowsConfirmationPhrase = "uninstall quelby host";

struct UninstallPreview {
  bool supported = true;
  bool linux = false;
  bool windows = true;
  bool ready = false;
  std::string confirmation_phrase = std::string(kWindowsConfirmationPhrase);
  bool signed_in = false;
  bool enrolled = false;
  std::uint64_t vm_count = 0;
  std::uint64_t running_vm_count = 0;
  std::vector<UninstallAgentEntry> agents;
  std::uint64_t template_count = 0;
  std::uint64_t other_computer_count = 0;
  bool memory_saved = false;
  bool cell_configured = false;
  std::string cell_phase;
  std::string detail;
  std::vector<std::string> removal_targets;
  bool private_network_installed = false;
  bool guest_network_installed = false;
  std::vector<std::string> system_removal_targets;
  bool registration_rejected = false;
  std::uint64_t unsaved_computer_count = 0;
  bool unsaved_confirmation_required = false;
  bool company_computer = false;
  bool uninstall_allowed = true;
  std::optional<std::string> uninstall_request;
  bool operator==(const UninstallPreview&) const = default;
};

struct UninstallStartResult {
  bool started = false;
  std::string outcome;  // short snake_case name chosen by the uninstall
  std::string detail;
  bool operator==(const UninstallStartResult&) const = default;
};

enum class UninstallStage {
  requesting,
  waiting_for_admin,
  approved,
  declined,
  stopping_compute,
  parking_agents,
  backing_up_cell,
  moving_cell,
  purging_cell,
  removing_private_network,
  removing_components,
  stalled,
  removed,
  failed,
};

struct UninstallProgress {
  UninstallStage stage = UninstallStage::requesting;
  std::string detail;
  bool operator==(const UninstallProgress&) const = default;
};

const foundation::EnumWords<UninstallStage>& json_words(std::type_identity<UninstallStage>);
const foundation::RecordSchema<UninstallAgentEntry>& json_schema(std::type_identity<UninstallAgentEntry>);
const foundation::RecordSchema<UninstallPreview>& json_schema(std::type_identity<UninstallPreview>);
const foundation::RecordSchema<UninstallStartResult>& json_schema(std::type_identity<UninstallStartResult>);
const foundation::RecordSchema<UninstallProgress>& json_schema(std::type_identity<UninstallProgress>);

// Compact answers and payload.
std::string uninstall_preview_to_json(const UninstallPreview& preview);
std::string uninstall_start_result_to_json(const UninstallStartResult& result);
std::string uninstall_progress_to_json(const UninstallProgress& progress);

// The event that carries each progress step to the interface.
inline constexpr std::string_view kUninstallProgressEvent = "factory-uninstall://progress";
// Hands one event (name, compact payload) to the interface; the desktop shell supplies it, so this
// library does not depend on the shell.
using UninstallEventSink = std::function<void(std::string_view event, std::string payload)>;
// Tells the interface which phase the removal is in.
void emit_uninstall_progress(const UninstallEventSink& emit, UninstallStage stage, std::string detail);

// The fixed display lists of what a removal takes away on Windows, in the order shown. The items that
// name a Windows tool (the saved credentials, the scheduled tasks) and the first machine-wide item
// (the agent computers) are interface-language texts given by the caller.
std::vector<std::string> windows_removal_targets(std::string saved_credentials_target);
std::vector<std::string> windows_system_removal_targets(std::string hyperv_target, std::string tasks_target);

}  // namespace quelby::records
