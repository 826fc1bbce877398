// A guard over the tree: a file the programs read back (read_file_capped, the tree's one reader of
// state, records and settings) is read only when it is of the reading account or root
// (Owners::own_or_root), or the function is listed below with why the file cannot be another
// account's. Any account may leave a file in a folder that lets it, and a link there may point
// anywhere: a new reader fails this test until it checks the owner or says why it needs not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Why a reader may leave the owner unchecked.
const std::string own_folder =
    "a file of the account's own data folder, which the account-folder check proves is the account's and "
    "closed to other accounts before anything in it is read";
const std::string machine_folder =
    "a file of a machine folder that only the service account and Administrators may write";
const std::string installed =
    "a file of the installed program or of a bundle it verifies, in a folder only its installer writes";
const std::string named_by_caller =
    "a file the caller named itself (a command-line argument), read with the caller's own rights";
const std::string stand_in_state =
    "a record of the machine root's stand-in state, in a folder only root and the service account write";
const std::string not_reached = "a macOS branch, built with its tests and not reached by the running program";

// "<file>:<function>" → why its reads need no owner check.
const std::map<std::string, std::string> known = {
    {"host/computers/linux_image_archive.cpp:extract_image_archive", own_folder},
    {"host/computers/agent_computer_capacity.cpp:read_json_capped", own_folder},
    {"host/computers/golden_commands.cpp:merge_download_progress", installed},
    {"host/computers/linux_image_init.cpp:candidate_addresses",
     "the guest's config in the account's own folder and the DHCP server's leases, which only root writes"},
    {"host/computers/linux_image_init.cpp:prepare_identity", own_folder},
    {"host/computers/linux_image_init.cpp:make_guest_host_key",
     "the key pair this process just had made in a fresh private folder of its own"},
    {"host/computers/linux_image_records.cpp:read_install_record", own_folder},
    {"host/records/private_files.cpp:read_private_file", own_folder},
    {"host/records/runtime_target_state.cpp:read_state_file", own_folder},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file", machine_folder},
    {"host/update/auto_update.cpp:load_auto_update", own_folder},
    {"host/update/auto_update.cpp:load_update_report", own_folder},
    {"host/update/auto_update.cpp:skip_update_version", own_folder},
    {"host/common/daemon_update_status.cpp:read_daemon_update_failure", own_folder},
    {"host/common/company_setup.cpp:install_lume_engine", installed},
    {"host/common/launch_agent.cpp:daemon_source_logs_to_host", installed},
    {"host/common/launch_agent.cpp:daemon_log_paths", not_reached},
    {"host/common/host_provenance.cpp:write_current_host_provenance", installed},
    {"host/packs/voice_bundle.cpp:read_voice_manifest", installed},
    {"host/cell/cell_config_access.cpp:read_cell_supervisor_config_file", own_folder},
    {"host/cell/cell_supervisor.cpp:resolve_cell_runtime", installed},
    {"host/cell/cell_secrets_store.cpp:read_sealed",
     "a sealed file of the account's own folder: only a seal of the account's own key opens"},
    {"host/cell/cell_runtime.cpp:read_small", own_folder},
    {"host/cell/cell_runtime.cpp:verify_runtime_tree", installed},
    {"host/service/install_service.cpp:read_bundle_revision", installed},
    {"host/service/macos_daemon_update.cpp:read_revision", not_reached},
    {"host/service/macos_daemon_update.cpp:sync_daemon_release", not_reached},
    {"host/service/network_enrollment_state.cpp:read_state_file", machine_folder},
    {"host/service/macos_host_service.cpp:read_utf8", not_reached},
    {"host/service/macos_host_service.cpp:install_daemon_release", not_reached},
    {"host/service/owner.cpp:record_desktop_owner",
     "the service reads who the signed-in owner is from the owner's own folder; it names an account, "
     "nothing in it is run or trusted beyond that"},
    {"host/service/host_config.cpp:read_config_object", own_folder},
    {"host/service/host_config.cpp:forget_host_registration", own_folder},
    {"host/service/daemon_release.cpp:read_pointer_bytes", machine_folder},
    {"host/foundation/signals.cpp:import_panic_record", own_folder},
    {"host/foundation/signals.cpp:open_signal_store", own_folder},
    {"host/foundation/signals.cpp:write_panic_record", own_folder},
    {"host/foundation/signal_upload.cpp:configured_api_key", own_folder},
    {"host/uninstall/elevated_removal.cpp:factory_uninstall",
     "the elevated removal reads the owner's settings to know what to remove of the owner's"},
    {"host/diagnostics/setup_diagnostics.cpp:host_id_from_home", own_folder},
    {"host/diagnostics/held_secrets.cpp:add_sealed_file",
     "looked into only to keep what it holds out of a report; nothing it says is acted on"},
    {"platform/sessions.cpp:read_sessions_record", stand_in_state},
    {"platform/scheduled_tasks.cpp:read_record",
     "a task's record, in a task folder that only its principal or root owns (the folder's owner is checked)"},
    {"platform/scheduled_tasks.cpp:read_instance",
     "the principal's own view of its instance; root finds the host from the record only root writes"},
    {"platform/scheduled_tasks.cpp:schtasks_program_main", named_by_caller},
    {"platform/scheduled_tasks.cpp:simulate_system_start",
     "task records in task folders that only their principal or root owns (the folder's owner is checked)"},
    {"platform/elevation.cpp:owner_declines", stand_in_state},
    {"platform/service_manager.cpp:read_json_file",
     "the service table, which only the service account and Administrators may write (a member of "
     "Administrators writes its entries as itself)"},
    {"platform/power_requests.cpp:list_power_requests", stand_in_state},
    {"platform/credentials.cpp:open_file", own_folder},
    {"sorvaned/cmd/commands.cpp:read_controller_ca", named_by_caller},
    {"publisher/window_fitter.cpp:recover", own_folder},
};

TEST(FileOwnerChecks, EveryReaderChecksWhoseFileItReads) {
  // A read checks the owner, or hands the choice to its caller.
  const auto [found, unchecked] = quelby::testing::flagged_functions(
      fs::path(QUELBY_TREE),
      {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper", "consent-prompt"},
      quelby::testing::top_level_functions, [](const std::string& code) { return holds(code, "read_file_capped("); },
      {"Owners::own_or_root", ", owners)"});
  for (const auto& key : unchecked) {
    if (!known.contains(key)) ADD_FAILURE() << key << " reads a file without checking whose it is";
  }
  // An entry nothing needs any more goes too, and so does one that checks now.
  for (const auto& [key, reason] : known) {
    EXPECT_TRUE(found.contains(key)) << key << " is listed but reads no file";
    EXPECT_TRUE(!found.contains(key) || unchecked.contains(key)) << key << " is listed but checks the owner now";
  }
}

}  // namespace
