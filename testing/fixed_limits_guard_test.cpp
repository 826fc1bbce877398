// A fixed time limit of shipped code that a test reaches on its passing path makes the machine's
// pace the test's verdict: on a loaded machine the step it bounds (webrtcbin making an offer, a
// loopback room answering) takes longer than the few seconds meant for a real network, and the test
// fails while the code is right. Where tests reach one, it is a setting of the program (an option
// or field with the same default) that they set wide, as the room client's signalling steps are.
// Every other fixed limit found here (a constant duration named for a limit, a deadline, a time-out,
// a wait or a grace, and each wait given a literal duration) is listed with why it stays fixed: a new
// one fails this guard until it is a setting or listed, and a listed one no longer found fails too.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Why a fixed limit may stay fixed.
const char* const far_past =
    "a minute or more, on a real tool, install, download, transfer or migration: a test's own wait (the suite's "
    "long bound) gives up first, so a slow machine never fails a test on this limit";
// Names such as kStopWaitPoll land here because the name pattern takes any name with "wait" in it,
// pauses between looks included. A pause whose name holds none of the pattern's words, as
// restart_pause in the samples below, is never found and needs no entry.
const char* const pause =
    "a pause or poll between looks or tries, named for a wait: a slow machine makes the next look later and "
    "fails nothing";
// The reason rests on what the caller does once the time is up, not on how long the limit is: it
// holds even for a wait of five seconds, as in platform/service_manager.cpp. If a caller starts to
// report the end as an error, its entry needs another reason.
const char* const not_a_failure =
    "its end is no failure: the caller goes on without what it waited for (a grace before a kill, a flush at "
    "exit, an idle thread's or a remembered answer's end, a look given up)";
// The sources are read as text, with no preprocessor run over them, so a limit inside a branch for
// another system is found like any other and needs its entry.
const char* const other_system =
    "a branch of another operating system that the program here never takes; no test reaches it on its "
    "passing path";
// Given to voice_probe_look_limit and proc_look_limit. It holds only while the looks they bound
// take their limit through that hold; a look that read its constant directly would meet the
// machine's pace again.
const char* const held_wide =
    "tests hold a wide limit over it (testing::LookLimitScope through platform::hold_look_limit_for_testing)";
// Depends on the answer staying short: one that outgrew the socket's buffer would have to wait for
// the peer to read, and the limit would then measure the peer's pace.
const char* const fits_buffer =
    "a bound on writing a short answer to a local socket, whose buffer takes it whole: on the passing path the "
    "write returns at once, and only a peer that stops reading (a test of that, expecting the end) meets it";
// Covers the connect alone. What the server does after accepting is bounded by a limit of its own
// with its own reason, as kManagementConnectTimeout stands beside kManagementStallLimit in
// host/cell/cell_runtime_follow.hpp.
const char* const kernel_answers =
    "a connect to a socket on this computer (a local socket, a loopback port), which the kernel completes as soon as "
    "the listener's queue has room, whatever the server's pace: on the passing path it returns at once, and only a "
    "server whose queue is full (a test of that, expecting the end) meets it";
const char* const kernel_replies =
    "a wait for the kernel's answer to a request of its own socket diagnostics, which it gives within the request "
    "whatever the machine's load: a kernel that says nothing makes the look answer not known";
const char* const served_at_once =
    "ten seconds or more for a step that a test's stand-in on this computer (a loopback server, a local socket, a "
    "child the test made) answers at once: the passing path ends far inside it on a loaded machine, and no test "
    "waits for its end in real time (a test of the end runs it out on a virtual clock)";
// Holds as long as no holder does slow work under the lock. Moving a download, a child process or
// a wait inside one of these locks would make other writers meet the limit on a loaded machine.
const char* const short_holds =
    "a wait for a lock whose every holder keeps it for one short step (a read, change and store): only a stuck "
    "holder makes a writer meet it, and the one test of such a holder waits for that end on purpose";
// Such a default is still a constexpr duration named for a limit, so it is found and needs an
// entry even though it already is a setting. A new test that reaches the step has to pass its own
// limit, or the default bounds it.
const char* const caller_sets =
    "the default of a parameter or option its callers set: tests that reach it on their passing path pass the "
    "suite's long bound, and those waiting for its end a short one";
// Given to registration_check_limit and plan_call_limit of the uninstall code. A test that let the
// real call run would come under the fixed limit.
const char* const unreached_stand_in =
    "tests put a stand-in in place of the call it bounds, which answers at once (on a thread of its own where the "
    "call runs on one), so no test's pace comes near it";
// True only until a test first runs the step, here the paste bounded by paste_limit in
// publisher/x11_source.cpp; the entry then needs a new reason or the limit has to become a
// setting.
const char* const not_run =
    "no test runs the step it bounds (none sends the source a viewer's paste), so no test's pace meets it";
const char* const child_program =
    "a fixed value of a program that tests run only as a child process (the panestream helper, the publisher's run "
    "with its helper), which takes no settings but its command line: a setting here would be a new option of the "
    "program, so it keeps the value it must have";
// The order matters: the wait has to start after the child's end has closed its side of the pipe.
// Started while the child still runs, the same limit would bound the child's own work.
const char* const input_ended =
    "a wait for a reader whose input ended before the wait began (the child and all it started are gone): it needs "
    "only to be run once more, far inside the limit on a loaded machine; the limit is for what escaped and still "
    "holds the pipe";
// Two waits are in play: the host's for its service, fixed and listed with this text, and the
// caller's for the host, which is service_answer_wait and is listed as caller_sets.
const char* const host_waits =
    "the service host's own wait for its service (to start, to answer a control), in a process of its own that "
    "takes no settings but its command line: a caller's wait for the host's answer is the setting "
    "(platform::service_answer_wait by default), which a test of a service that never answers sets short";
// Depends on the host writing the record first and answering second. With the two steps swapped, a
// start could return before its record exists, and an ordinary end right after it would come to
// rely on this wait.
const char* const recorded_before_answer =
    "a wait for an instance's record, which its host writes before it answers the start: every start returns "
    "with the record there, so only an end that races a start still under way (by another process) meets it";
// The one reason that does not claim the limit is harmless to tests. An entry leaves it by
// becoming a setting, or by being shown to fit one of the other reasons.
const char* const left =
    "a bound of seconds that tests may reach on their passing path, not yet made a setting nor shown to be "
    "unreached there: left to sort (a test that meets it under load sets it wide once it is a setting)";

// Keys have to equal what limits_of_line builds, character for character, so renaming or moving a
// constant fails the guard twice: the new key is not listed and the old one is no longer found. A
// key given twice here raises no error; the map keeps the first and drops the other with its
// reason. One entry stands for every limit in the file that yields the same key, as two waits of
// 5s do. The order of the entries has no effect.
const std::map<std::string, const char*> fixed_limits{
    {"host/agents/activity.hpp:activity_read_deadline", caller_sets},
    {"host/agents/host_agent.hpp:coordinator_request_limit", served_at_once},
    {"host/agents/host_agent.hpp:wake_limit", far_past},
    {"host/care/copilot.hpp:run_status_limit", served_at_once},
    {"host/care/copilot.hpp:transcription_limit", served_at_once},
    {"host/care/it_care.hpp:business_name_limit", served_at_once},
    {"host/care/it_care.hpp:it_care_call_limit", served_at_once},
    {"host/care/it_helper.hpp:it_helper_version_limit", caller_sets},
    {"host/cell/cell_windows.cpp:unended_child_wait", not_a_failure},
    {"host/cell/cell_runtime_follow.hpp:kHealthTimeout", served_at_once},
    {"host/cell/cell_runtime_follow.hpp:kHoldTimeout", served_at_once},
    {"host/cell/cell_runtime_follow.hpp:kManagementConnectTimeout", kernel_answers},
    {"host/cell/cell_runtime_follow.hpp:kManagementStallLimit", served_at_once},
    {"host/cell/cell_runtime_follow.hpp:kSnapshotDeleteTimeout", served_at_once},
    {"host/cell/cell_runtime_follow.hpp:kSnapshotTimeout", far_past},
    {"host/cell/cell_setup.hpp:coordinator_connect_limit", kernel_answers},
    {"host/cell/cell_setup.hpp:coordinator_stall_limit", far_past},
    {"host/cell/cell_transfer.hpp:kTransferConnectLimit", kernel_answers},
    {"host/cell/cell_transfer.hpp:kTransferStallLimit", far_past},
    {"host/cell/readiness_proof.hpp:kReadinessProofLimit", far_past},
    {"host/cell/supervisor_client.hpp:kModeChangeLimit", far_past},
    {"host/cell/supervisor_install.hpp:kConvergeLimit", far_past},
    {"host/cell/supervisor_install.hpp:kSchtasksLimit", far_past},
    {"host/cell/supervisor_install.hpp:kStopWaitLimit", not_a_failure},
    {"host/cell/supervisor_install.hpp:kStopWaitPoll", pause},
    {"host/cell/supervisor_pipe.hpp:kDefaultRequestReadLimit", caller_sets},
    {"host/cell/supervisor_pipe.hpp:kResponseWriteLimit", fits_buffer},
    {"host/cell/supervisor_refresh.hpp:kResetStopLimit", left},
    {"host/clients/daemon.hpp:agent_activity_limit", caller_sets},
    {"host/clients/daemon.hpp:apprentice_run_limit", caller_sets},
    {"host/clients/daemon.hpp:daemon_answer_default_limit", far_past},
    {"host/clients/daemon.hpp:daemon_connect_deadline", kernel_answers},
    {"host/clients/daemon.hpp:daemon_health_limit", served_at_once},
    {"host/clients/daemon.hpp:host_agent_limit", served_at_once},
    {"host/clients/sign_in.hpp:callback_read_wait", served_at_once},
    {"host/clients/sign_in.hpp:sign_in_wait_limit", far_past},
    {"host/clients/uninstall_request.hpp:direct_uninstall_request_limit", served_at_once},
    {"host/common/command_runner.cpp:terminated_wait_limit", not_a_failure},
    {"host/common/command_runner.hpp:step_time_limit", far_past},
    {"host/common/company_setup.cpp:version_limit", served_at_once},
    {"host/common/launch_agent.hpp:launchctl_print_limit", served_at_once},
    {"host/computers/agent_computer_actions.hpp:screen_wait_pause", pause},
    {"host/computers/linux_gpu.cpp:driver_install_limit", far_past},
    {"host/computers/linux_image_init.cpp:ready_wait", far_past},
    {"host/computers/linux_image_tasks.hpp:activation_deadline", far_past},
    {"host/computers/lume_vm.cpp:stop_wait", far_past},
    {"host/computers/lume_vm.hpp:archive_tool_limit", far_past},
    {"host/computers/lume_vm.hpp:tool_time_limit", far_past},
    {"host/diagnostics/delivery.hpp:send_time_limit", far_past},
    {"host/foundation/account_language.hpp:account_language_timeout", served_at_once},
    {"host/foundation/signal_upload.hpp:upload_request_timeout", served_at_once},
    {"host/foundation/signals.hpp:output_wait_at_end", not_a_failure},
    {"host/foundation/signals.hpp:store_wait_at_panic", not_a_failure},
    {"host/foundation/signals.hpp:upload_wait_at_exit", not_a_failure},
    {"host/network/spare_threads.cpp:spare_thread_idle_limit", not_a_failure},
    {"host/packs/runtime_pack.hpp:catalog_release_timeout", served_at_once},
    {"host/packs/runtime_pack.hpp:download_connect_timeout", kernel_answers},
    {"host/packs/runtime_pack.hpp:download_deadline_grace", far_past},
    {"host/packs/runtime_pack.hpp:download_retry_waits", pause},
    {"host/packs/runtime_pack.hpp:download_stall_timeout", far_past},
    {"host/packs/voice_installer.cpp:abandon_limit", far_past},
    {"host/packs/voice_runtime.hpp:voice_probe_look_limit", held_wide},
    {"host/packs/voice_runtime.hpp:voice_ready_wait", far_past},
    {"host/packs/voice_runtime.hpp:voice_removal_wait", served_at_once},
    {"host/packs/voice_runtime.hpp:voice_start_limit", far_past},
    {"host/records/cell_managed_return.hpp:managed_return_deadline", far_past},
    {"host/records/cell_managed_return.hpp:managed_return_max_wait", far_past},
    {"host/records/cell_migration.hpp:cut_over_deadline", far_past},
    {"host/records/cell_migration.hpp:migration_wait_deadline", far_past},
    {"host/service/daemon_process.hpp:service_tool_limit", far_past},
    {"host/service/host_service.cpp:daemon_kill_wait", not_a_failure},
    {"host/service/host_service.cpp:daemon_stop_grace", not_a_failure},
    {"host/service/host_service.cpp:wait_for 10ms", pause},
    {"host/service/install_service.cpp:python_tool_limit", far_past},
    {"host/service/launchd_control.cpp:background_limit", other_system},
    {"host/service/launchd_control.cpp:checked_program_limit", far_past},
    {"host/service/launchd_control.cpp:report_limit", other_system},
    {"host/service/macos_host_service.cpp:report_print_limit", other_system},
    {"host/service/service_control.cpp:gone_limit", served_at_once},
    {"host/service/service_control.cpp:stop_limit", served_at_once},
    {"host/service/service_control.hpp:daemon_answer_limit", far_past},
    {"host/shell/setup_hook.cpp:waits", pause},
    {"host/shell/setup_hook.hpp:activity_read_limit", not_a_failure},
    {"host/shell/test_page.hpp:page_wait_limit", far_past},
    {"host/uninstall/factory_uninstall.hpp:decommission_deadline", far_past},
    {"host/uninstall/factory_uninstall.hpp:registration_check_limit", unreached_stand_in},
    {"host/uninstall/windows_uninstall.hpp:elevated_run_limit", far_past},
    {"host/uninstall/windows_uninstall.hpp:plan_call_limit", unreached_stand_in},
    {"host/update/auto_update.hpp:update_now_ack_limit", served_at_once},
    {"host/update/update_schedule_store.hpp:booking_turn_wait", short_holds},
    {"host/update/boot_task.cpp:close_wait", not_a_failure},
    {"host/update/update_files.hpp:update_pass_lock_wait", caller_sets},
    {"host/update/update_hold.hpp:activity_hold_limit", served_at_once},
    {"host/update/update_hold.hpp:update_turn_limit", far_past},
    {"host/update/update_runner.cpp:leftover_end_limit", not_a_failure},
    {"host/update/update_runner.cpp:wait_for std::chrono::seconds(5)", not_a_failure},
    {"it-helper/realsys.cpp:collect_wait", input_ended},
    {"it-helper/realsys.cpp:killed_child_wait", not_a_failure},
    {"it-helper/realsys.hpp:user_child_limit", far_past},
    {"panestream-helper/activity_watcher.cpp:watcher_start_wait", not_a_failure},
    {"panestream-helper/clipboard_thread.cpp:loop_wait", pause},
    {"panestream-helper/clipboard_thread.cpp:owner_wait", child_program},
    {"panestream-helper/clipboard_thread.cpp:request_timeout", child_program},
    {"panestream-helper/command_loop.cpp:release_wait", child_program},
    {"panestream-helper/grab.hpp:grab_deadline", child_program},
    {"panestream-helper/input_worker.cpp:focus_wait", child_program},
    {"panestream-helper/session_probes.cpp:watcher_wait", pause},
    {"platform/accounts.cpp:account_name_reuse_limit", not_a_failure},
    {"platform/data_protection.cpp:key_lock_wait", far_past},
    {"platform/files.cpp:account_folder_making_wait", far_past},
    {"platform/files.cpp:store_turn_wait", short_holds},
    {"platform/files.hpp:default_wait", far_past},
    {"platform/local_listener.cpp:tcp_diag_answer_limit", kernel_replies},
    {"platform/pipe.cpp:clock_tick_wait", not_a_failure},
    {"platform/pipe.hpp:pipe_sweep_limit", not_a_failure},
    {"platform/proc_tables.cpp:longest_held_look_limit", far_past},
    {"platform/proc_tables.hpp:proc_look_limit", held_wide},
    {"platform/process.cpp:keeper_end_wait", not_a_failure},
    {"platform/process.cpp:keeper_report_limit", not_a_failure},
    {"platform/process.cpp:kill_settle_limit", not_a_failure},
    {"platform/process.cpp:wait_for std::chrono::hours(24)", far_past},
    {"platform/registry.cpp:hive_lock_wait", short_holds},
    {"platform/runtime.hpp:rest_grace_after_limit", not_a_failure},
    {"platform/scheduled_tasks.cpp:end_wait", served_at_once},
    {"platform/scheduled_tasks.cpp:host_hold_wait", short_holds},
    {"platform/scheduled_tasks.cpp:instance_show_wait", recorded_before_answer},
    {"platform/scheduled_tasks.cpp:output_pump_wait", input_ended},
    {"platform/scheduled_tasks.hpp:task_host_answer_limit", caller_sets},
    {"platform/service_manager.cpp:control_answer_limit", host_waits},
    {"platform/service_manager.cpp:control_connect_limit", kernel_answers},
    {"platform/service_manager.cpp:host_end_limit", not_a_failure},
    {"platform/service_manager.cpp:host_settle_limit", not_a_failure},
    {"platform/service_manager.cpp:message_send_limit", fits_buffer},
    {"platform/service_manager.cpp:shutdown_wait", not_a_failure},
    {"platform/service_manager.cpp:start_answer_limit", host_waits},
    {"platform/service_manager.cpp:wait_for 5s", not_a_failure},
    {"platform/service_manager.hpp:service_answer_wait", caller_sets},
    {"platform/system_info.cpp:hostname_limit", served_at_once},
    {"platform/x11_connection.cpp:display_connect_limit", kernel_answers},
    {"platform/x11_reply_bound.hpp:x11_reply_limit", served_at_once},
    {"publisher/direct_hub.cpp:stream_read_limit", far_past},
    {"publisher/direct_hub.cpp:wait_for std::chrono::seconds(10)", not_a_failure},
    {"publisher/file_transfers.hpp:file_drop_stall_limit", served_at_once},
    {"publisher/file_transport.cpp:deliver_limit", served_at_once},
    {"publisher/file_transport.cpp:probe_limit", child_program},
    {"publisher/room_client.cpp:stream_write_limit", served_at_once},
    {"publisher/room_streams.hpp:read_limit", served_at_once},
    {"publisher/room_webrtc.cpp:clock_release_limit", not_a_failure},
    {"publisher/window_fitter.hpp:termination_limit", caller_sets},
    {"publisher/x11_source.cpp:paste_limit", not_run},
    {"publisher/x11_tools.hpp:tool_time_limit", caller_sets},
    {"sorvaned/cmd/service.cpp:uninstall_stop_limit", served_at_once},
    {"sorvaned/internal/dataplane.cpp:console_ready_limit", served_at_once},
    {"sorvaned/internal/dataplane.cpp:engine_test_limit", served_at_once},
    {"sorvaned/internal/dataplane.cpp:wait_for 5s", not_a_failure},
};

// Picks the files for_each_source hands on. A file has to pass each check: the extension, the
// name, the top folder, and no folder of test code on its way. "host/cell/cell_setup.hpp" passes;
// "host/cell/cell_setup_test.cpp" is turned away by its name and "host/testing/clock.hpp" by its
// folder.
bool shipped(const std::filesystem::path& relative) {
  // The generic form has forward slashes on every system, which the folder checks below and the
  // keys of fixed_limits both rely on.
  const std::string path = relative.generic_string();
  const auto extension = relative.extension();
  if (extension != ".cpp" && extension != ".hpp") return false;
  const std::string name = relative.filename().string();
  // The dot makes "_for_tests" the end of the name before the extension: "clock_for_tests.hpp" is
  // passed over, while "clock_for_tests_list.hpp" would be read as shipped.
  if (name.ends_with("_test.cpp") || name.find("_for_tests.") != std::string::npos) return false;
  bool in_shipped_folder = false;
  // The slash added to the folder makes the whole first part of the path match: "host/" takes
  // "host/cell/x.cpp" but not "hosting/x.cpp".
  for (const char* folder : quelby::testing::shipped_folders)
    in_shipped_folder = in_shipped_folder || path.starts_with(std::string(folder) + "/");
  if (!in_shipped_folder) return false;
  // The leading slash ties a part to a whole folder name, so "/testing/" leaves
  // "host/load_testing/x.cpp" in. "end_to_end/" has none and so also takes out folders whose names
  // merely end that way, such as "host/cell_end_to_end/".
  for (const char* part : {"/fuzz/", "end_to_end/", "/testing/", "/test_client/", "/test_helper/", "/test_service/"})
    if (path.find(part) != std::string::npos) return false;
  return true;
}

// The fixed limits of one line of code: "<file>:<name>" for a constant duration named for a limit,
// "<file>:<call> <duration>" for a wait given a literal one (a zero one is a look, no wait).
void limits_of_line(const std::string& file, const std::string& code, std::set<std::string>& found) {
  // The run before the name may not cross an equals sign, a bracket that opens a call or a brace,
  // so the name taken is the one right before the first "=" or "{". In "constexpr
  // std::chrono::milliseconds kProbeIoLimit{500};" that is kProbeIoLimit. A constexpr function
  // gives no match, since its parameter list comes first; the optional "[]" lets in an array of
  // waits. The patterns are static so that they are compiled once and not for each line read.
  static const std::regex declared(
      R"(\bconstexpr\b[^;=({]*?\b([A-Za-z_][A-Za-z_0-9]*)\s*(?:\[\s*\])?\s*(=|\{))");
  // Searched in the whole line, because the unit may stand before the name, as a type, or after
  // it, as in "owner_wait = 2200ms". It is what keeps out limits of size: "data_message_limit =
  // 256 * 1024" has the right name but no unit of time.
  static const std::regex duration(R"(chrono::(seconds|milliseconds|minutes|hours|duration)\b|)"
                                   R"(\b(seconds|milliseconds|minutes|hours)\b|\b\d[\d']*(ms|s|min|h)\b)");
  // Matches anywhere in the name and in either case, which takes both kHealthTimeout and
  // download_retry_waits.
  static const std::regex named_for_a_limit("limit|deadline|timeout|wait|patience|grace", std::regex::icase);
  // The optional middle part steps over earlier arguments, such as the lock of a condition
  // variable, as long as they hold no brackets. The first digit has to be 1 to 9, so seconds(0) is
  // passed over. The duration is kept as written: 5s and std::chrono::seconds(5) make two
  // different keys.
  static const std::regex literal_wait(R"(\b(wait_for|wait_until|try_lock_for)\((?:[^;()]*,\s*)?)"
                                       R"((std::chrono::\w+\([1-9]\d*\)|[1-9]\d*(?:ms|s|min|h)\b))");
  std::smatch match;
  // The plain search for the word comes first, so the costlier patterns run only on the few lines
  // that have it. The two later searches do not write to match, so match[1] is still the declared
  // name when the key is made.
  if (code.find("constexpr") != std::string::npos && std::regex_search(code, match, declared) &&
      std::regex_search(code, duration) && std::regex_search(match[1].str(), named_for_a_limit))
    found.insert(file + ":" + match[1].str());
  // Another cheap way out before the pattern runs. It comes after the check for a declaration,
  // which would otherwise be skipped on lines like "constexpr auto stop_limit = 5s;" that hold no
  // wait call.
  if (code.find("wait_") == std::string::npos && code.find("try_lock_for") == std::string::npos) return;
  // Walks over all the waits of the line, not just the first. The iterator keeps pointers to the
  // pattern and positions in the text, so both have to outlive the loop: the pattern is static and
  // code belongs to the caller.
  for (auto it = std::sregex_iterator(code.begin(), code.end(), literal_wait); it != std::sregex_iterator(); ++it)
    found.insert(file + ":" + (*it)[1].str() + " " + (*it)[2].str());
}

TEST(FixedLimits, EveryFixedTimeLimitOfShippedCodeIsASettingOrListedWithWhyItStaysFixed) {
  // One set for the whole tree: the path in each key keeps limits of the same name in different
  // files apart, while repeats within a file fall together.
  std::set<std::string> found;
  const std::size_t read = quelby::testing::for_each_source(
      QUELBY_TREE, shipped, [&](const std::filesystem::path& relative, const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
          limits_of_line(relative.generic_string(), quelby::testing::code_outside_texts(line), found);
      });
  // A floor and not an exact count, so adding or removing a few sources does not touch it. When
  // the tree's path is wrong, it says so directly, beside the long list of entries that are then
  // no longer found.
  EXPECT_GT(read, 300u);
  // Compared both ways, with a message for each: the first for a limit found without an entry, the
  // second for an entry left behind. The second keeps a stale reason from quietly covering a later
  // limit that happens to take the same key.
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, fixed_limits,
      ": is a fixed time limit of shipped code and not listed (where a test reaches it on its passing path, make it "
      "a setting with the same default that the test sets wide; else list it with why it stays fixed)",
      ": is listed but no longer found as a fixed time limit"));
}

// The reading itself, on lines of each kind: what it takes and what it passes over.
TEST(FixedLimits, TheReadingTakesNamedLimitsAndLiteralWaitsAndPassesOverPausesAndLooks) {
  // The waits' words put together, so that the guards over the tests' waits do not take these
  // samples of shipped code for waits of this test.
  const std::string wait_for = std::string("wait_") + "for(";
  // A sample line and the exact keys it has to give; an empty set means that the line is passed
  // over.
  struct Case {
    std::string code;
    std::set<std::string> found;
  };
  // The samples passed over each miss one condition: restart_pause has no limit word in its name,
  // data_message_limit has no unit of time, peer_step_limit is a field without constexpr and so a
  // setting already, one wait is zero, and the last wait takes a variable. A change to a pattern
  // belongs here with a line of the new kind.
  const Case cases[] = {
      {"constexpr auto signalling_step_limit = std::chrono::seconds(10);", {"f.cpp:signalling_step_limit"}},
      {"inline constexpr std::chrono::milliseconds kProbeIoLimit{500};", {"f.cpp:kProbeIoLimit"}},
      {"constexpr auto owner_wait = 2200ms;", {"f.cpp:owner_wait"}},
      {"static constexpr std::chrono::seconds rest_grace_after_limit{2};", {"f.cpp:rest_grace_after_limit"}},
      {"constexpr auto restart_pause = std::chrono::seconds(1);", {}},
      {"constexpr std::size_t data_message_limit = 256 * 1024;", {}},
      {"std::chrono::milliseconds peer_step_limit{10'000};", {}},
      {"  (void)process->" + wait_for + "5s);", {"f.cpp:wait_for 5s"}},
      {"  done." + wait_for + "lock, std::chrono::seconds(10), [&] { return done; });",
       {"f.cpp:wait_for std::chrono::seconds(10)"}},
      {"  while (future." + wait_for + "std::chrono::seconds(0)) != ready) run_some();", {}},
      {"  changed." + wait_for + "lock, limit, [&] { return done; });", {}},
  };
  for (const auto& c : cases) {
    // Made anew for each sample, since limits_of_line only adds to the set it is given and earlier
    // keys would spoil the comparison.
    std::set<std::string> found;
    limits_of_line("f.cpp", c.code, found);
    // Equality of the whole sets also catches a key too many, which a search for the expected one
    // would let through.
    EXPECT_EQ(found, c.found) << c.code;
  }
}

}  // namespace
