/*
 * Binds the uninstall records to their JSON form, reports removal progress to a sink and builds
 * the two Windows display lists. The schema and word-table functions are overloads told apart only
 * by their std::type_identity argument, and the writers reach them through
 * foundation::write_json_text. A progress step is built as a record, written as compact text and
 * handed to the caller's sink under one fixed event name. The target lists are text for display:
 * nothing here expands, opens or deletes a path.
 */
#include "host/records/factory_uninstall.hpp"

#include "quelby/build_settings.hpp"

namespace quelby::records {

using foundation::EnumWords;
using foundation::field;
using foundation::RecordSchema;

// Pairs each stage with the word that stands for it in JSON. The language does not check the table
// against the enum, so a stage added to UninstallStage needs its pair added here by hand. The
// words are what a reader of the payload sees, so changing one changes the payload even if the
// enumerator keeps its name.
const EnumWords<UninstallStage>& json_words(std::type_identity<UninstallStage>) {
  using S = UninstallStage;
  // A function-local static is built once, on the first call, even with several threads, and lives
  // until the program ends. That is why a reference to it can be returned.
  static const EnumWords<S> words{"UninstallStage",
                                  {{S::requesting, "requesting"},
                                   {S::waiting_for_admin, "waiting_for_admin"},
                                   {S::approved, "approved"},
                                   {S::declined, "declined"},
                                   {S::stopping_compute, "stopping_compute"},
                                   {S::parking_agents, "parking_agents"},
                                   {S::backing_up_cell, "backing_up_cell"},
                                   {S::moving_cell, "moving_cell"},
                                   {S::purging_cell, "purging_cell"},
                                   {S::removing_private_network, "removing_private_network"},
                                   {S::removing_components, "removing_components"},
                                   {S::stalled, "stalled"},
                                   {S::removed, "removed"},
                                   {S::failed, "failed"}}};
  return words;
}

const RecordSchema<UninstallAgentEntry>& json_schema(std::type_identity<UninstallAgentEntry>) {
  using R = UninstallAgentEntry;
  // The name is an optional without omit_when_none, so an agent without one is written as
  // "name":null and the key stays present.
  static const RecordSchema<R> schema{"UninstallAgentEntry", {field("name", &R::name), field("running", &R::running)}};
  return schema;
}

// The order of the fields here is the order of the written members. The quoted keys are the JSON
// names and the member pointers the C++ side, so renaming a C++ member leaves the output alone
// while editing a key changes it.
const RecordSchema<UninstallPreview>& json_schema(std::type_identity<UninstallPreview>) {
  using R = UninstallPreview;
  // The agents list holds records and is written with the UninstallAgentEntry schema above. An
  // empty uninstall_request is written as null, not left out.
  static const RecordSchema<R> schema{"UninstallPreview",
                                      {
                                          field("supported", &R::supported),
                                          field("linux", &R::linux),
                                          field("windows", &R::windows),
                                          field("ready", &R::ready),
                                          field("confirmationPhrase", &R::confirmation_phrase),
                                          field("signedIn", &R::signed_in),
                                          field("enrolled", &R::enrolled),
                                          field("vmCount", &R::vm_count),
                                          field("runningVmCount", &R::running_vm_count),
                                          field("agents", &R::agents),
                                          field("templateCount", &R::template_count),
                                          field("otherComputerCount", &R::other_computer_count),
                                          field("memorySaved", &R::memory_saved),
                                          field("cellConfigured", &R::cell_configured),
                                          field("cellPhase", &R::cell_phase),
                                          field("detail", &R::detail),
                                          field("removalTargets", &R::removal_targets),
                                          field("privateNetworkInstalled", &R::private_network_installed),
                                          field("guestNetworkInstalled", &R::guest_network_installed),
                                          field("systemRemovalTargets", &R::system_removal_targets),
                                          field("registrationRejected", &R::registration_rejected),
                                          field("unsavedComputerCount", &R::unsaved_computer_count),
                                          field("unsavedConfirmationRequired", &R::unsaved_confirmation_required),
                                          field("companyComputer", &R::company_computer),
                                          field("uninstallAllowed", &R::uninstall_allowed),
                                          field("uninstallRequest", &R::uninstall_request),
                                      }};
  return schema;
}

const RecordSchema<UninstallStartResult>& json_schema(std::type_identity<UninstallStartResult>) {
  using R = UninstallStartResult;
  // The outcome is a plain string and not an enum, so no word table limits what is written for it.
  static const RecordSchema<R> schema{
      "UninstallStartResult",
      {field("started", &R::started), field("outcome", &R::outcome), field("detail", &R::detail)}};
  return schema;
}

const RecordSchema<UninstallProgress>& json_schema(std::type_identity<UninstallProgress>) {
  using R = UninstallProgress;
  // The stage is written as its word from json_words, for example "stalled", and not as a number.
  static const RecordSchema<R> schema{"UninstallProgress", {field("stage", &R::stage), field("detail", &R::detail)}};
  return schema;
}

std::string uninstall_preview_to_json(const UninstallPreview& preview) { return foundation::write_json_text(preview); }
std::string uninstall_start_result_to_json(const UninstallStartResult& result) {
  return foundation::write_json_text(result);
}
std::string uninstall_progress_to_json(const UninstallProgress& progress) {
  return foundation::write_json_text(progress);
}

// Takes the detail by value so that it can be moved into the record.
void emit_uninstall_progress(const UninstallEventSink& emit, UninstallStage stage, std::string detail) {
  // Calling an empty std::function throws std::bad_function_call. Returning first lets a caller
  // without a listener pass nullptr, and no text is built for it.
  if (!emit) return;
  emit(kUninstallProgressEvent, uninstall_progress_to_json(UninstallProgress{stage, std::move(detail)}));
}

// Gives five entries, the caller's text last. The percent names stay unexpanded, and the
// application identifier ends three of the entries: an identifier "x" gives "%APPDATA%\x".
std::vector<std::string> windows_removal_targets(std::string saved_credentials_target) {
  // A std::string is needed here because two string literals cannot be joined with +, while a
  // literal and a std::string can.
  const std::string id(build::app_identifier);
  return {"%USERPROFILE%\\.k2k",
          "%LOCALAPPDATA%\\" + id,
          "%APPDATA%\\" + id,
          "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\" + id,
          std::move(saved_credentials_target)};
}

// Gives eight entries, with hyperv_target first and tasks_target sixth. Both parameters have the
// same type, so swapping them still compiles and only misplaces the texts.
std::vector<std::string> windows_system_removal_targets(std::string hyperv_target, std::string tasks_target) {
  return {std::move(hyperv_target),
          "%ProgramData%\\Quelby\\Host",
          "%ProgramData%\\Quelby\\Sorvane",
          "QuelbyHostDaemon",
          "QuelbySorvane",
          std::move(tasks_target),
          "%ProgramFiles%\\Quelby Host",
          "HKLM\\SOFTWARE\\" + std::string(build::maker) + "\\Quelby Host"};
}

}  // namespace quelby::records
