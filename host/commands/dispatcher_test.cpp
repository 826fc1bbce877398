/*
 * Pins down how the dispatcher turns a named call with a payload into one answer. The table tests
 * render the real rows to text and compare them with a written list, so a changed mode, parameter
 * or removal rule shows up as a text difference. The fixture tests build a dispatcher over a small
 * body table, invoke it and wait for the answer, which shows the order it keeps: name lookup,
 * argument decoding, removal refusal, then the body. The removal flag is process-wide, so the
 * fixture clears it before and after a test.
 */
#include "host/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "host/commands/command_services.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/recording_app.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::commands {
namespace {

using namespace std::chrono_literals;

// One line per command: name, mode, removal rule, then each parameter as key:kind.
constexpr std::string_view expected_table = R"(
account_language async runs
agent_computer_capacity async runs
agents_availability async runs
apprentice_discard_lesson async runs lessonId:text
apprentice_forget async runs
apprentice_lessons async runs
apprentice_narration async runs lesson:text action:text
apprentice_narration_clip async runs lesson:text wavBase64:text
apprentice_open_overlay async runs app
apprentice_run_action async runs run:text revision:text action:text
apprentice_run_status async runs
ask_other_workspace_to_release async refused
auto_update_offered async runs app version:text
auto_update_status sync runs app
automatic_update_check_due sync runs
cancel_scheduled_update sync runs app
cancel_update_wait sync runs
cancel_voice_install sync runs
cell_backup_create_hosted async runs
cell_backup_list_hosted async runs
cell_backup_recovery_code sync runs
cell_backup_restore_discard async runs
cell_backup_restore_hosted async runs backupId:text recoveryCode:text replaceServedCell:opt-flag
cell_backup_status sync runs
cell_hosting_purge_managed_source async runs
cell_hosting_return_to_managed async runs
cell_hosting_start async runs
cell_hosting_status sync runs
check_for_update async runs app
clear_old_private_network async refused
company_enrollment_again async refused
coordinator_sign_in async refused app provider:text
decommission_start async runs deleteVms:flag
decommission_status async runs
enroll_host async body app attachNetwork:opt-flag deferNetworkForApproval:opt-flag protectHomeNetwork:opt-flag
enrollment_conflict_options sync runs
ensure_host_agent async body remembered:opt-text purpose:opt-text create:opt-flag
factory_uninstall_preview async runs
factory_uninstall_quit sync runs app
factory_uninstall_start async runs app confirmation:text resetPrivacyHistory:flag deleteUnsavedComputers:opt-flag reason:opt-text
factory_uninstall_stop_waiting sync runs
forget_enrollment async runs
guest_network_remove async refused
guest_network_set async refused allowLan:flag
guest_network_status sync runs
host_activity_status async runs
host_agent_ai async runs agent:text
host_agent_physical async runs name:text
host_agent_status async runs
host_agent_turn_on async refused
host_auth_state async runs
host_controls async runs
host_room async runs
host_status async runs
install_cell_runtime_pack async refused app
install_nvidia_driver async runs
install_update async body app
install_voice async refused automaticUpdates:flag
it_care_business_name async runs
it_care_convert_to_workspace async refused
it_care_set_fix_helper async refused on:flag
it_care_set_network_watch async refused on:flag
it_helper_install async refused
it_helper_status async runs
it_helper_uninstall async runs
it_network_confirm async refused
join_company_private_network async refused app
linux_host_preflight sync runs
linux_image_download_bytes async runs
linux_window_control sync runs window action:text
list_vms async runs app
local_ai_offer async runs agent:text
local_network_access async runs
login_item_status async runs
nvidia_driver_state sync runs
open_agent_chat_ui sync runs app agent:opt-text
open_agent_settings_ui sync runs app agent:text
open_bitlocker_settings sync runs
open_connected_applications_ui sync runs app
open_coordinator_ui sync runs app
open_download_page sync runs app
open_hire_agent_ui sync runs app
open_host_settings_ui sync runs app
open_models_ui sync runs app
open_privacy_settings sync runs pane:text
open_signup_ui sync runs app goal:opt-text
open_voice_settings sync runs app
panestream_request_all_permissions async runs
panestream_request_input_permission async runs
panestream_request_permission async runs
panestream_request_watch_permission async runs
panestream_status async runs
park_host_agent async runs remembered:opt-text
prepare_host_agent async refused
private_network_state async runs
private_network_status async runs
remove_guest_environment async runs guestProfile:text
remove_voice async runs
report_ui_signal sync runs code:text severity:text errorClass:opt-text frames:opt-json attrs:opt-json
retry_host_agent_setup async refused agent:text
retry_runtime_packs async refused app
schedule_update_tonight async runs app version:text
scheduled_update sync runs app
set_account_language async runs language:opt-text
set_auto_update async runs app enabled:flag
set_host_sharing async refused scope:text
set_host_take_turns async refused state:text
set_login_item async runs app enabled:flag
set_native_copy sync runs app labels:map language:opt-text
set_take_turns async refused enabled:flag runningAtOnce:opt-count
set_up_local_ai async refused agent:text catalogModelId:text
set_voice_automatic_updates async runs enabled:flag
setup_build_golden async refused
setup_check_linux_environment_update async runs
setup_company_computer async body app requested:opt-flag
setup_diagnostics_preview async runs app step:text reason:text detail:text
setup_diagnostics_save async runs text:text
setup_diagnostics_send async runs app step:text reason:text text:text
setup_encrypted_storage async refused disk:text
setup_environments async runs
setup_golden_credential async runs
setup_golden_finalize async runs
setup_golden_open_permission async runs pane:text
setup_golden_permissions async runs
setup_golden_requalify async runs
setup_golden_reset async runs
setup_golden_status async runs app
setup_install_daemon async refused app
setup_install_linux_environment async refused app
setup_install_lume async refused app
setup_linux_environment_status sync runs
setup_migrate_daemon async refused app
setup_partner_engine async refused
setup_refresh_linux_environment async refused app
setup_retry_daemon_update async refused app
show_storage_recovery_key async runs
sign_out async runs
signed_out_agent_install async refused
signed_out_agent_remove async runs
signed_out_agent_status async runs
stop_it_help async runs
stop_learning async body
storage_encryption_status async runs
storage_recovery_key_saved async runs
storage_remove_macos_installer async refused
storage_usage async runs
take_connect_goal async runs
take_pending_update_check sync runs
trained_models_here async runs
update_host_controls async body controls:controls expectedControls:controls
update_now_through_host_service async runs app version:text
update_prompt async runs window title:text text:text buttons:list
update_tonight_available sync runs
vm_adopt async runs name:text
vm_delete_local async runs name:text
vm_open_viewer async runs app name:text
vm_rebind_vnc async runs name:text
windows_host_preflight sync runs
)";

// Supplies the words used in the expected list. The switch has no default, so a compiler with
// switch warnings can point at a newly added kind. Until that kind gets a word it comes out as
// "?", which matches no line of the list and fails the comparison.
std::string kind_word(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return "text";
    case ArgKind::flag: return "flag";
    case ArgKind::optional_text: return "opt-text";
    case ArgKind::optional_flag: return "opt-flag";
    case ArgKind::optional_small_count: return "opt-count";
    case ArgKind::text_list: return "list";
    case ArgKind::text_map: return "map";
    case ArgKind::optional_json: return "opt-json";
    case ArgKind::host_controls: return "controls";
    case ArgKind::app_handle: return "app";
    case ArgKind::calling_window: return "window";
  }
  return "?";
}

// Builds a line in exactly the shape of the expected list, so the two can be compared as plain
// strings. The row of linux_window_control, for instance, becomes "linux_window_control sync runs
// window action:text". Swapping two parameters of a row changes its line too.
std::string describe(const CommandRow& row) {
  std::string line = std::string(row.name) + (row.mode == Mode::synchronous ? " sync " : " async ");
  // Whatever is neither runs nor refused prints as body: the command is started during a removal
  // and has to check the flag itself.
  line += row.removal == Removal::runs ? "runs" : row.removal == Removal::refused ? "refused" : "body";
  for (const Param& p : row.params) {
    line += " ";
    // The app handle and the calling window are not read from the payload, so they print as a bare
    // word without a key.
    line += (p.kind == ArgKind::app_handle || p.kind == ArgKind::calling_window)
                ? kind_word(p.kind)
                : std::string(p.key) + ":" + kind_word(p.kind);
  }
  return line;
}

TEST(CommandTable, EveryCommandWithItsModeArgumentsAndRemovalRule) {
  std::istringstream expected{std::string(expected_table)};
  std::string line;
  std::vector<std::string> want;
  while (std::getline(expected, line)) {
    // The raw string opens with a line break, so the first line read is empty and has to be
    // dropped; otherwise the list would be one longer than the table.
    if (!line.empty()) want.push_back(line);
  }
  std::vector<std::string> got;
  for (const auto& row : command_table()) got.push_back(describe(row));
  // A wrong count ends the test here, before the lists are compared. Adding a command therefore
  // means changing this number, the list above, the 158 in the last test and, where they apply,
  // the two totals below.
  ASSERT_EQ(got.size(), 158u);
  // The vectors are compared position by position, so a row inserted at another place than in the
  // alphabetical list fails as well.
  EXPECT_EQ(got, want);

  int synchronous = 0, refusing = 0;
  for (const auto& row : command_table()) {
    synchronous += row.mode == Mode::synchronous;
    // Covers two of the rules in the list: the 33 rows marked refused and the 6 marked body
    // together give the 39 asserted below.
    refusing += row.refuses_during_removal();
    // Comparing addresses shows that the lookup returns the table's own row and not a copy. It
    // also catches a name used twice, since one lookup cannot give both rows.
    EXPECT_EQ(find_command(row.name), &row) << row.name;
    // The shortest names, such as list_vms, have 8 characters and the longest,
    // setup_check_linux_environment_update, has 36. A new name outside that range, or one of
    // exactly 10 or 32 characters, fails here.
    EXPECT_GE(row.name.size(), 8u);
    EXPECT_LE(row.name.size(), 36u);
    EXPECT_NE(row.name.size(), 10u);
    EXPECT_NE(row.name.size(), 32u);
    // A command that may be refused during a removal has to be asynchronous, whether the
    // dispatcher refuses it or its own body does.
    if (row.refuses_during_removal()) {
      EXPECT_EQ(row.mode, Mode::asynchronous) << row.name;
    }
  }
  EXPECT_EQ(synchronous, 34);
  EXPECT_EQ(refusing, 39);
}

// Matching is case-sensitive and trims nothing. The near misses include one letter too few, one
// too many, a space on either side, and the empty name.
TEST(CommandTable, LookupIsExact) {
  EXPECT_NE(find_command("host_status"), nullptr);
  for (std::string_view other : {"HOST_STATUS", "Host_status", "host_status ", " host_status", "host_statu",
                                 "host_statuss", "", "plugin:app|version"}) {
    EXPECT_EQ(find_command(other), nullptr) << "[" << other << "]";
  }
}

// Runs a task on a thread of its own, as the runtime would, and lets the test wait for answers.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<bool, std::string>> got;

  // The returned function keeps a pointer to this object, so the object must stay where it is, and
  // alive, until the last expected answer has arrived.
  AnswerChannel channel() {
    return [this](bool ok, std::string payload) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, std::move(payload));
      // Notifying while the lock is held means a waiter cannot return, and let this object go,
      // before the notification is done.
      changed.notify_all();
    };
  }
  // Returns a copy of what has arrived once there are at least count answers, or after the time
  // limit with fewer. Callers therefore check the size or handle an empty result.
  std::vector<std::pair<bool, std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, quelby::testing::eventually_limit, [&] { return got.size() >= count; });
    return got;
  }
};

class DispatcherTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The flag outlives a single test. Left set by an earlier one, it would turn the answers of
    // refusing commands into removal errors here.
    common::app_removing().store(false);
  }
  void TearDown() override {
    common::app_removing().store(false);
    MachineRootTest::TearDown();
  }

  // Invokes and waits for the one answer.
  std::pair<bool, std::string> call(Dispatcher& dispatcher, std::string name, std::string args = "{}",
                                    bool raw = false) {
    Answers answers;
    Invocation invocation{std::move(name), Payload{std::move(args), raw}, "main", answers.channel()};
    // A false return would mean that the name is no command and no answer will come; the
    // expectation records that before the wait runs into its limit.
    EXPECT_TRUE(dispatcher.invoke_handler(std::move(invocation)));
    auto got = answers.wait_for(1);
    // A timeout gives a recognisable text instead of reading the front of an empty vector, so the
    // caller's comparison fails with a clear message.
    return got.empty() ? std::pair<bool, std::string>{false, "<no answer>"} : got.front();
  }

  // Commands left out of the bodies are still known by name; without a body they are answered with
  // an error.
  Dispatcher make(BodyTable bodies = {}) { return Dispatcher(app, std::move(bodies)); }
  // Bodies that answer which values reached them, so the decoding can be seen.
  static Body echo() {
    return [](CommandCall& c) -> Answer {
      // A JSON object of this library keeps its keys sorted, so the answer's text does not depend
      // on parameter order: code, severity, frames come back as code, frames, severity.
      nlohmann::json out = nlohmann::json::object();
      for (const Param& p : c.row.params) {
        // Walking the row's parameters, not the payload, leaves unknown keys out. An optional
        // value sent as null counts as absent and is left out too.
        if (c.args.has(p.key)) out[std::string(p.key)] = *c.args.optional_json(p.key);
      }
      return out.dump();
    };
  }

  common::test::RecordingApp app;
};

// The bodies are plain echoes that report no errors, so each error text seen here was made before
// the body ran. It names both the key and the command, because the caller sees only this string.
TEST_F(DispatcherTest, ArgumentErrorsNameKeyAndCommand) {
  auto dispatcher = make({{"vm_adopt", echo()}, {"set_take_turns", echo()}, {"set_native_copy", echo()},
                          {"update_prompt", echo()}, {"report_ui_signal", echo()}});
  struct Case {
    std::string command, args, answer;
    bool ok;
  };
  // The count shows the range check: 255 is the largest u8 and passes, 300 and -1 are whole
  // numbers outside 0 to 255 and give "invalid value", while 1.5 is the wrong kind of number and
  // gives "invalid type". A payload that is not JSON behaves like one without keys, so it reports
  // the first required key as missing.
  const std::vector<Case> cases = {
      {"vm_adopt", "{}", "invalid args `name` for command `vm_adopt`: command vm_adopt missing required key name", false},
      {"vm_adopt", R"({"name":5})", "invalid args `name` for command `vm_adopt`: invalid type: integer `5`, expected a string", false},
      {"vm_adopt", R"({"name":null})", "invalid args `name` for command `vm_adopt`: invalid type: null, expected a string", false},
      {"vm_adopt", R"({"name":"a","other":[1]})", R"({"name":"a"})", true},
      {"vm_adopt", "not json", "invalid args `name` for command `vm_adopt`: command vm_adopt missing required key name", false},
      {"set_take_turns", R"({"enabled":true,"runningAtOnce":null})", R"({"enabled":true})", true},
      {"set_take_turns", R"({"enabled":true,"runningAtOnce":255})", R"({"enabled":true,"runningAtOnce":255})", true},
      {"set_take_turns", R"({"enabled":true,"runningAtOnce":300})", "invalid args `runningAtOnce` for command `set_take_turns`: invalid value: integer `300`, expected u8", false},
      {"set_take_turns", R"({"enabled":true,"runningAtOnce":-1})", "invalid args `runningAtOnce` for command `set_take_turns`: invalid value: integer `-1`, expected u8", false},
      {"set_take_turns", R"({"enabled":true,"runningAtOnce":1.5})", "invalid args `runningAtOnce` for command `set_take_turns`: invalid type: floating point `1.5`, expected u8", false},
      {"set_take_turns", R"({"enabled":"yes"})", "invalid args `enabled` for command `set_take_turns`: invalid type: string \"yes\", expected a boolean", false},
      {"set_native_copy", R"({"labels":{"a":1}})", "invalid args `labels` for command `set_native_copy`: invalid type: integer `1`, expected a string", false},
      {"set_native_copy", R"({"labels":{"a":"b"},"language":null})", R"({"labels":{"a":"b"}})", true},
      {"update_prompt", R"({"title":"t","text":"x","buttons":["a",2]})", "invalid args `buttons` for command `update_prompt`: invalid type: integer `2`, expected a string", false},
      {"update_prompt", R"({"title":"t","text":"x","buttons":"a"})", "invalid args `buttons` for command `update_prompt`: invalid type: string \"a\", expected a sequence", false},
      {"report_ui_signal", R"({"code":"c","severity":"info","frames":{"x":1}})", R"({"code":"c","frames":{"x":1},"severity":"info"})", true},
  };
  for (const auto& c : cases) {
    auto [ok, answer] = call(dispatcher, c.command, c.args);
    EXPECT_EQ(ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer, c.answer) << c.command << " " << c.args;
  }
}

TEST_F(DispatcherTest, HostControlsArgumentsAreReadAsTheRecord) {
  // Writing the decoded record back out lets one string comparison cover the whole round trip:
  // text to record to the same text.
  Body seen = [](CommandCall& c) -> Answer { return records::host_controls_to_json(c.args.controls("controls")); };
  auto dispatcher = make({{"update_host_controls", seen}});
  std::string controls = records::host_controls_to_json(records::HostSettings::defaults());
  auto [ok, answer] = call(dispatcher, "update_host_controls",
                           R"({"controls":)" + controls + R"(,"expectedControls":)" + controls + "}");
  EXPECT_TRUE(ok) << answer;
  EXPECT_EQ(answer, controls);
  auto [bad_ok, bad] = call(dispatcher, "update_host_controls", R"({"controls":"x","expectedControls":{}})");
  EXPECT_FALSE(bad_ok);
  // Only the beginning is compared, which leaves the record reader free in how it words the
  // reason.
  EXPECT_TRUE(bad.starts_with("invalid args `controls` for command `update_host_controls`: ")) << bad;
}

TEST_F(DispatcherTest, RawBytesPayloadFailsEveryKeyedParameter) {
  auto dispatcher = make({{"vm_adopt", echo()}, {"nvidia_driver_state", echo()}, {"open_coordinator_ui", echo()}});
  EXPECT_EQ(call(dispatcher, "vm_adopt", "bytes", true).second,
            "invalid args `name` for command `vm_adopt`: command vm_adopt expected a value for key name but the IPC "
            "call used a bytes payload");
  // Commands that read no key do not look at the payload at all.
  EXPECT_EQ(call(dispatcher, "nvidia_driver_state", "bytes", true), std::make_pair(true, std::string("{}")));
  // Its only parameter is the app handle, which is supplied without the payload, so a bytes
  // payload does no harm here.
  EXPECT_EQ(call(dispatcher, "open_coordinator_ui", "bytes", true), std::make_pair(true, std::string("{}")));
}

// A false return hands the invocation back to the shell. The answer channel must stay untouched in
// that case, or the caller could be answered twice.
TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  auto dispatcher = make();
  for (std::string name : {"HOST_STATUS", "host_status ", "host_statu", "plugin:window|show"}) {
    bool answered = false;
    Invocation invocation{name, {}, "main", [&](bool, std::string) { answered = true; }};
    EXPECT_FALSE(dispatcher.invoke_handler(std::move(invocation))) << name;
    EXPECT_FALSE(answered);
  }
}

TEST_F(DispatcherTest, RemovalRefusalComesAfterTheArguments) {
  // Atomic because the asynchronous bodies run on other threads. It is declared before the
  // dispatcher and so outlives the bodies that refer to it.
  std::atomic<int> bodies{0};
  Body count = [&](CommandCall&) -> Answer {
    ++bodies;
    return std::string("null");
  };
  auto dispatcher = make({{"guest_network_set", count}, {"host_status", count}, {"nvidia_driver_state", count},
                          {"sign_out", count}});
  common::app_removing().store(true);
  // The arguments are valid, so nothing but the removal can refuse this call.
  auto refused = call(dispatcher, "guest_network_set", R"({"allowLan":true})");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second, "Quelby Host is being removed from this Mac. [host_error:removing]");
  // With the key left out, the same command reports the argument error although the removal is on:
  // decoding comes first.
  auto args = call(dispatcher, "guest_network_set", "{}");
  EXPECT_EQ(args.second,
            "invalid args `allowLan` for command `guest_network_set`: command guest_network_set missing required key "
            "allowLan");
  // Neither the refusal nor the argument error reached the body. The three commands below have the
  // rule runs, so they raise the count to 3.
  EXPECT_EQ(bodies.load(), 0);
  EXPECT_TRUE(call(dispatcher, "host_status").first);
  EXPECT_TRUE(call(dispatcher, "nvidia_driver_state").first);
  EXPECT_TRUE(call(dispatcher, "sign_out").first);
  EXPECT_EQ(bodies.load(), 3);
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerInsideTheCallAsynchronousOnesFromTasks) {
  std::thread::id caller = std::this_thread::get_id();
  // The starting values are the opposite of what is expected, so a body that never ran would fail
  // the checks as well.
  std::atomic<bool> sync_on_caller{false}, async_on_caller{true};
  auto dispatcher = make({{"nvidia_driver_state", [&](CommandCall&) -> Answer {
                             sync_on_caller = std::this_thread::get_id() == caller;
                             return std::string("1");
                           }},
                          {"host_status", [&](CommandCall&) -> Answer {
                             async_on_caller = std::this_thread::get_id() == caller;
                             return std::string("2");
                           }}});
  // A plain bool without any waiting is enough: the answer to a synchronous command is given on
  // this thread before invoke_handler returns.
  bool answered_inside = false;
  Invocation sync{"nvidia_driver_state", {}, "main", [&](bool, std::string) { answered_inside = true; }};
  ASSERT_TRUE(dispatcher.invoke_handler(std::move(sync)));
  EXPECT_TRUE(answered_inside);
  EXPECT_TRUE(sync_on_caller);

  // Two of the same command back to back both run and both answer.
  Answers answers;
  ASSERT_TRUE(dispatcher.invoke_handler({"host_status", {}, "main", answers.channel()}));
  ASSERT_TRUE(dispatcher.invoke_handler({"host_status", {}, "main", answers.channel()}));
  auto got = answers.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string("2")));
  EXPECT_EQ(got[1], std::make_pair(true, std::string("2")));
  // Read only after both answers have arrived, when both bodies have stored their result.
  EXPECT_FALSE(async_on_caller);
}

TEST_F(DispatcherTest, EveryCommandHasABodyAndAnswersOnce) {
  // The commands library holds every body but those of the features above it, which the
  // application registers through the command services.
  const std::set<std::string> registered_above = {
      "apprentice_open_overlay",   "cell_backup_create_hosted",      "cell_backup_list_hosted",
      "cell_backup_recovery_code", "cell_backup_restore_discard", "cell_backup_restore_hosted",     "cell_backup_status",
      "cell_hosting_purge_managed_source", "cell_hosting_return_to_managed", "cell_hosting_start",
      "cell_hosting_status",       "host_activity_status",           "install_cell_runtime_pack",
      "install_voice",             "remove_voice",                   "set_voice_automatic_updates",
      "take_connect_goal",         "windows_host_preflight"};
  CommandServices services;
  // With these two functions replaced, no body can end the test process or open a real browser.
  services.exit_app = [](int) {};
  services.open_browser = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("open browser: not in tests"));
  };
  BodyTable bodies = command_bodies(services);
  std::set<std::string> missing;
  for (const auto& row : command_table()) {
    // Collecting the names first and comparing sets later shows all differences in one failure, in
    // both directions.
    if (!bodies.contains(row.name)) missing.emplace(row.name);
  }
  EXPECT_EQ(missing, registered_above);
  // 158 rows less the 18 listed above leaves 140 bodies. The size also catches a body registered
  // under a name that is not in the table, which the set of missing names cannot show.
  EXPECT_EQ(bodies.size(), 158u - registered_above.size());
  auto dispatcher = make(bodies);
  // The name is in the table, so the dispatcher takes the call and answers it with an error; it is
  // not left to the shell.
  auto [ok, answer] = call(dispatcher, "cell_hosting_return_to_managed");
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, "command cell_hosting_return_to_managed has no body");
  // The signed-out agent is never supported here, also while the system is being removed.
  EXPECT_EQ(call(dispatcher, "signed_out_agent_status"), std::make_pair(true, std::string(R"({"supported":false,"installed":"no"})")));
  // signed_out_agent_status has the rule runs, so its answer must be the same as before the flag
  // was set.
  common::app_removing().store(true);
  EXPECT_EQ(call(dispatcher, "signed_out_agent_status"), std::make_pair(true, std::string(R"({"supported":false,"installed":"no"})")));
  // A command that checks the removal in its own body still refuses first.
  EXPECT_EQ(call(dispatcher, "install_update").second, "Quelby Host is being removed from this Mac. [host_error:removing]");
}

}  // namespace
}  // namespace quelby::commands
