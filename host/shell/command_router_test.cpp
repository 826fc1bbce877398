/*
 * Drives route_command with the calls a page would make and compares the answer with what a
 * recording shell and a stand-alone handler saw. In the fixture tests one helper routes a call and
 * hands back its answer, while the shell keeps the windows, events, dialogs and opened addresses
 * the call left behind. The answer is read as soon as route_command returns, so a dialog's answer
 * has to be queued before the call that shows the dialog; with none queued the dialog counts as
 * declined. The language tests use a shell of their own, which holds one list choice and hands it
 * out at most once. A few tests go past the router, to the message catalog, the Responder and the
 * page's own list of language names.
 */
#include "host/shell/command_router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "host/foundation/messages.hpp"
#include "testing/recording_shell.hpp"

namespace quelby::shell {
namespace {

// What the page got back from one call. The callback in route() fills it, and the tests read a
// copy.
struct Routed {
  // Stays empty until an answer comes, so a call that was never answered fails a comparison with
  // true and with false alike.
  std::optional<bool> ok;
  // JSON text after a success, so a string carries its own quotes; the plain error text after a
  // refusal.
  std::string payload;
  // Counts the callback's runs instead of noting that it ran, so a second answer shows up as 2
  // rather than silently overwriting the first.
  int answers = 0;
};

// GoogleTest builds a new fixture object for each test, so dialogs, queued answers and window
// states do not carry over from one test to the next. Within one test they do add up, which is why
// tests with several calls compare dialog counts before and after.
class CommandRouterTest : public ::testing::Test {
 protected:
  // The context comes first because the window is created from its "main" definition. A failed
  // assertion here keeps the test body from running, so the bodies may rely on the "main" window
  // being there.
  void SetUp() override {
    context_ = manifest::build_application_context(manifest::embedded_web_assets());
    ASSERT_TRUE(shell_.create_window(*context_.window("main")));
  }

  // Sends one call the way a page would and returns its answer. The defaults describe a call
  // without arguments from the application's own content; passing false for app_content gives the
  // same call from other content.
  Routed route(const std::string& label, const std::string& command, const std::string& args = "{}",
               bool app_content = true) {
    // Shared with the callback rather than held on the stack: the responder is moved away and a
    // handler may keep it, so the record has to live as long as the callback does.
    auto routed = std::make_shared<Routed>();
    Responder responder([routed](bool ok, std::string payload) {
      routed->ok = ok;
      routed->payload = std::move(payload);
      ++routed->answers;
    });
    // The handler is passed as it stands at this moment, so a test sets handler_ before it routes
    // an application command.
    route_command(shell_, context_, InvokeRequest{label, command, args, app_content},
                  std::move(responder), handler_);
    // A copy of the state at return; an answer given later would not appear in it.
    return *routed;
  }

  // Filled in SetUp from the embedded web assets; it supplies the window definitions and goes into
  // each routed call.
  manifest::ApplicationContext context_;
  quelby::testing::RecordingShell shell_;
  // Empty unless a test sets it. With no handler an application command that passes the access
  // check is answered with "not found".
  InvokeHandler handler_;
};

// These commands are answered while handler_ is empty, so the values can only come from the
// router, the context and the shell.
TEST_F(CommandRouterTest, BuiltinsAnswerFromTheContext) {
  struct Case {
    std::string command;
    std::string json;
  };
  // The expected texts are JSON, not bare strings: the name comes back as Quelby Host inside
  // quotes, the visibility as the bare word false. The window is expected to be hidden, since
  // SetUp creates it and nothing has shown it yet.
  for (const auto& c : {Case{"plugin:app|version", "\"0.2.557\""},
                        Case{"plugin:app|name", "\"Quelby Host\""},
                        Case{"plugin:app|identifier", "\"com.tarnholt.k2k.host\""},
                        Case{"plugin:window|title", "\"Quelby Host\""},
                        Case{"plugin:window|is_visible", "false"}}) {
    Routed r = route("main", c.command);
    EXPECT_EQ(r.ok, true) << c.command << ": " << r.payload;
    EXPECT_EQ(r.payload, c.json) << c.command;
    EXPECT_EQ(r.answers, 1);
  }
}

// Checks the shell's state after the answer, since an ok alone would not prove that the window
// changed or the event went out.
TEST_F(CommandRouterTest, WindowBuiltinsActOnTheShell) {
  EXPECT_EQ(route("main", "plugin:window|show").ok, true);
  EXPECT_TRUE(shell_.window("main")->visible);
  // Names the window in the arguments, where the show call above gave none and so acted on the
  // window that made the call.
  EXPECT_EQ(route("main", "plugin:window|hide", R"({"label":"main"})").ok, true);
  EXPECT_FALSE(shell_.window("main")->visible);
  // The payload is an object inside the arguments; what the shell receives is that member alone,
  // written again as JSON text, not the whole argument object.
  EXPECT_EQ(route("main", "plugin:event|emit", R"({"event":"a://b","payload":{"x":1}})").ok, true);
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].event, "a://b");
  EXPECT_EQ(shell_.events()[0].payload, R"({"x":1})");
}

// The two texts tell which stage ended the call: "not allowed by ACL" comes from the access check,
// "not found" means the check passed but there was nothing to run.
TEST_F(CommandRouterTest, RefusalsCarryTheirTexts) {
  struct Case {
    std::string label;
    std::string command;
    bool app_content;
    std::string error;
  };
  // Rows next to each other differ in little, to pin down what the check looks at. "main" may show
  // its window but not close it; the label "other" may not even show one; host_status is refused
  // for foreign content, yet gets as far as "not found" for the application's own.
  for (const auto& c : {
           Case{"main", "plugin:window|close", true, "Command plugin:window|close not allowed by ACL"},
           Case{"other", "plugin:window|show", true, "Command plugin:window|show not allowed by ACL"},
           Case{"main", "plugin:updater|check", true, "Command plugin:updater|check not allowed by ACL"},
           Case{"main", "host_status", false, "Command host_status not allowed by ACL"},
           Case{"main", "host_status", true, "Command host_status not found"},
           // granted, but this shell has no body for it
           Case{"main", "plugin:image|rgba", true, "Command plugin:image|rgba not found"},
       }) {
    Routed r = route(c.label, c.command, "{}", c.app_content);
    EXPECT_EQ(r.ok, false) << c.command;
    EXPECT_EQ(r.payload, c.error);
    EXPECT_EQ(r.answers, 1);
  }
}

// Runs the same sequence from two windows, so a grant or an effect tied to the label "main" alone
// would fail in the second round.
TEST_F(CommandRouterTest, WindowAndDialogBuiltinsRunFromBothWindows) {
  // Copies the main definition and changes just label and title, so the two windows differ in
  // nothing else the test could trip over.
  manifest::WindowDefinition apprentice = *context_.window("main");
  apprentice.label = "apprentice";
  apprentice.title = "Quelby Apprentice";
  ASSERT_TRUE(shell_.create_window(apprentice));
  for (const std::string label : {"main", "apprentice"}) {
    SCOPED_TRACE(label);
    Routed dragged = route(label, "plugin:window|start_dragging");
    EXPECT_EQ(dragged.ok, true) << dragged.payload;
    // The count belongs to the window, so it is 1 in both rounds; a drag that always went to
    // "main" would leave the second window at 0.
    EXPECT_EQ(shell_.window(label)->drag_count, 1);

    Routed title = route(label, "plugin:window|title");
    EXPECT_EQ(title.ok, true) << title.payload;
    EXPECT_EQ(title.payload, label == "main" ? "\"Quelby Host\"" : "\"Quelby Apprentice\"");

    // A message has no result to report, so its success is the JSON null.
    Routed message = route(label, "plugin:dialog|message", R"({"message":"hello","title":"t","kind":"info"})");
    EXPECT_EQ(message.ok, true) << message.payload;
    EXPECT_EQ(message.payload, "null");

    // One queued list answers one file dialog. With "multiple" false the single path comes back as
    // a JSON string, not as a list of one.
    shell_.queue_file_answer({"/tmp/a.txt"});
    Routed opened = route(label, "plugin:dialog|open", R"({"options":{"title":"Pick","multiple":false}})");
    EXPECT_EQ(opened.ok, true) << opened.payload;
    EXPECT_EQ(opened.payload, "\"/tmp/a.txt\"");
    shell_.queue_file_answer({"/tmp/a.txt", "/tmp/b.txt"});
    Routed several = route(label, "plugin:dialog|open", R"({"options":{"multiple":true}})");
    EXPECT_EQ(several.payload, R"(["/tmp/a.txt","/tmp/b.txt"])");
    // Both queued lists are used up by now, so this dialog is cancelled. Cancelling is a success
    // with null, not an error, and the page has to tell the two apart by the payload.
    Routed cancelled = route(label, "plugin:dialog|open", R"({"options":{}})");
    EXPECT_EQ(cancelled.ok, true);
    EXPECT_EQ(cancelled.payload, "null");

    shell_.queue_file_answer({"/tmp/out.json"});
    Routed saved = route(label, "plugin:dialog|save", R"({"options":{"defaultPath":"/tmp/report.json"}})");
    EXPECT_EQ(saved.ok, true) << saved.payload;
    EXPECT_EQ(saved.payload, "\"/tmp/out.json\"");
    // Of the suggested path /tmp/report.json the shell's dialog gets the file name only.
    EXPECT_EQ(shell_.dialogs().back().message, "report.json");
    // Leaves out "options" altogether: the command still answers, and with nothing queued that
    // answer is null.
    EXPECT_EQ(route(label, "plugin:dialog|save").payload, "null");
  }
}

// Application commands are not tied to a window label: "apprentice" and "anything" are not even
// windows of this shell, and their calls reach the handler all the same.
TEST_F(CommandRouterTest, AppCommandsGoToTheHandlerFromAnyWindow) {
  std::vector<InvokeRequest> seen;
  // Answers twice on purpose. The first answer wins and the second is dropped, so the page sees
  // the resolve and the count stays at 1.
  handler_ = [&](const InvokeRequest& request, Responder responder) {
    seen.push_back(request);
    responder.resolve(R"({"pong":true})");
    responder.reject("ignored: a command has exactly one answer");
  };
  for (const char* label : {"main", "apprentice", "anything"}) {
    Routed r = route(label, "ping", R"({"n":1})");
    EXPECT_EQ(r.ok, true);
    EXPECT_EQ(r.payload, R"({"pong":true})");
    EXPECT_EQ(r.answers, 1);
  }
  // One handler run for each of the three labels; asserted before the list is indexed.
  ASSERT_EQ(seen.size(), 3u);
  // For a command that asks no consent the arguments arrive as the very text the page sent.
  EXPECT_EQ(seen[0].args, R"({"n":1})");
}

// Script in the page calls a consent command as the page itself would: the shell's own dialog
// asks first, a refusal or no answer runs nothing, and only the owner's yes lets the call through.
TEST_F(CommandRouterTest, ConsentCommandsWaitForTheOwnersAnswerInTheShellsDialog) {
  // Commands that got past the dialog. An empty list after a refusal is the proof that nothing
  // ran, which the refusal text alone could not give.
  std::vector<std::string> reached;
  handler_ = [&](const InvokeRequest& request, Responder responder) {
    reached.push_back(request.command);
    responder.resolve("null");
  };
  struct Case {
    std::string command;
    std::string args;
    std::string question;
  };
  // Where a command appears more than once, its arguments decide whether it asks and what. The
  // rows of update_host_controls weigh the new "controls" against "expectedControls":
  // remoteViewEnabled going from false to true asks, while the same true on both sides is among
  // the quiet calls further down. U+2068 and U+2069 around a name isolate its text direction, so
  // the name cannot reorder the words of the question.
  const Case cases[] = {
      {"factory_uninstall_start", R"({"confirmation":" UNINSTALL QUELBY HOST ","resetPrivacyHistory":true})",
       "Remove Quelby Host and its data from this computer? This cannot be undone."},
      {"enroll_host", R"({"protectHomeNetwork":false})", "Enroll this computer in your workspace, so its Agents can work here?"},
      {"decommission_start", R"({"deleteVms":true})",
       "Decommission this computer? It leaves your workspace and its Agents stop working here."},
      {"vm_delete_local", R"({"name":"agent-1"})", "Delete this agent computer and everything on it?\n\n\u2068agent-1\u2069"},
      {"cell_hosting_start", "{}", "Move your workspace to this computer?"},
      {"cell_hosting_return_to_managed", "{}", "Move your workspace back to managed hosting?"},
      {"cell_hosting_purge_managed_source", "{}", "Delete the earlier copy of your workspace? This cannot be undone."},
      {"cell_backup_restore_discard", "{}",
       "Discard this restore? What was restored goes; a workspace that ran on this computer before it comes back with "
       "everything it saved."},
      {"cell_backup_restore_hosted", R"({"backupId":"b1","recoveryCode":"x"})",
       "Restore your workspace from this backup? What it holds now is replaced."},
      {"cell_backup_restore_hosted", R"({"backupId":"b1","recoveryCode":"x","replaceServedCell":false})",
       "Restore your workspace from this backup? What it holds now is replaced."},
      // Only a set flag is the replacement the command runs; the command refuses any other value.
      {"cell_backup_restore_hosted", R"({"backupId":"b1","recoveryCode":"x","replaceServedCell":"yes"})",
       "Restore your workspace from this backup? What it holds now is replaced."},
      {"cell_backup_restore_hosted", R"({"backupId":"b1","recoveryCode":"x","replaceServedCell":true})",
       "Replace your workspace on this computer with this backup? Everything it saved since the backup was made is "
       "lost. This cannot be undone."},
      {"cell_backup_recovery_code", "{}", "Show your backup recovery code? Anyone who has it can open your backups."},
      {"apprentice_run_action", R"({"run":"r1","revision":"2","action":"approve"})",
       "Let the Agent carry out this procedure on this computer?"},
      {"set_login_item", R"({"enabled":true})", "Open Quelby Host each time you sign in to this computer?"},
      {"set_auto_update", R"({"enabled":true})", "Install Quelby Host updates automatically?"},
      {"show_storage_recovery_key", "{}",
       "Show the recovery key of this computer's encrypted storage? Anyone who has it can read the storage."},
      {"guest_network_set", R"({"allowLan":true})", "Let agent computers reach the other devices on your home network?"},
      {"update_host_controls",
       R"({"controls":{"remoteViewEnabled":true,"remoteControlEnabled":true},"expectedControls":{"remoteViewEnabled":false,"remoteControlEnabled":false}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      {"update_host_controls",
       R"({"controls":{"apprenticeMode":"learn"},"expectedControls":{"apprenticeMode":"off"}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // Remote semantic access (what is on the screen, read through its accessibility tree) granted
      // until a later time than before.
      {"update_host_controls",
       R"({"controls":{"remoteSemanticAccessUntil":4102444800},"expectedControls":{"remoteSemanticAccessUntil":0}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // An owner's pause ended early while learning stays on.
      {"update_host_controls",
       R"({"controls":{"apprenticeMode":"lessons","apprenticePausedUntil":0},"expectedControls":{"apprenticeMode":"lessons","apprenticePausedUntil":1900000000}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // Fewer apps left out of learning.
      {"update_host_controls",
       R"({"controls":{"apprenticeMode":"lessons","apprenticeExcludedApps":[]},"expectedControls":{"apprenticeMode":"lessons","apprenticeExcludedApps":["Bank"]}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // Pictures of the work kept.
      {"update_host_controls",
       R"({"controls":{"apprenticeKeepThumbnails":true},"expectedControls":{"apprenticeKeepThumbnails":false}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // Learning until later.
      {"update_host_controls",
       R"({"controls":{"apprenticeMode":"lessons","apprenticeUntil":1900000000},"expectedControls":{"apprenticeMode":"lessons","apprenticeUntil":1870000000}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // Oversight until later.
      {"update_host_controls",
       R"({"controls":{"oversightEnabled":true,"oversightUntil":1900000000},"expectedControls":{"oversightEnabled":true,"oversightUntil":1870000000}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // Learning with no end where it had one.
      {"update_host_controls",
       R"({"controls":{"apprenticeMode":"lessons","apprenticeUntil":0},"expectedControls":{"apprenticeMode":"lessons","apprenticeUntil":1870000000}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // A wider learning mode.
      {"update_host_controls",
       R"({"controls":{"apprenticeMode":"always"},"expectedControls":{"apprenticeMode":"lessons"}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // From coding to the desktop.
      {"update_host_controls",
       R"({"controls":{"hostAgentAccess":"desktop"},"expectedControls":{"hostAgentAccess":"coding"}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // Training on the owner's work turned on.
      {"update_host_controls",
       R"({"controls":{"localTrainingEnabled":true},"expectedControls":{"localTrainingEnabled":false}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // A member left out reads as its default, as the command reads it: training is on unless said otherwise.
      {"update_host_controls",
       R"({"controls":{},"expectedControls":{"localTrainingEnabled":false}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // Private models, model sharing and IT's sessions and reports turned on.
      {"update_host_controls",
       R"({"controls":{"privateInferenceEnabled":true},"expectedControls":{"privateInferenceEnabled":false}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      {"update_host_controls",
       R"({"controls":{"partnerServingEnabled":true},"expectedControls":{}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      {"update_host_controls",
       R"({"controls":{"itHelpSessions":true},"expectedControls":{"itHelpSessions":false}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      {"update_host_controls",
       R"({"controls":{"itHealthReport":true},"expectedControls":{}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // More Agent computers, the computer given over to Agents, or handed to the workspace's IT.
      {"update_host_controls",
       R"({"controls":{"slotCapacity":2},"expectedControls":{"slotCapacity":1}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      {"update_host_controls",
       R"({"controls":{"hostProfile":"dedicated"},"expectedControls":{"hostProfile":"personal"}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      {"update_host_controls",
       R"({"controls":{"itOwnership":"workspace"},"expectedControls":{"itOwnership":"person"}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // Training with no limit where it had one, or at other hours than the owner set.
      {"update_host_controls",
       R"({"controls":{"trainingDiskLimitBytes":0},"expectedControls":{"trainingDiskLimitBytes":1073741824}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      {"update_host_controls",
       R"({"controls":{"trainingWindow":""},"expectedControls":{"trainingWindow":"09:00-17:00"}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      // A value the rule cannot read.
      {"update_host_controls",
       R"({"controls":{"apprenticeMode":"lessons","apprenticeUntil":"soon"},"expectedControls":{"apprenticeMode":"lessons","apprenticeUntil":5}})",
       "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"},
      {"host_agent_turn_on", "{}", "Use this computer as an Agent? An Agent then works directly on this computer."},
      {"set_host_sharing", R"({"scope":"workspace"})",
       "Share this computer with your whole workspace, so other people's Agents can use it too?"},
      // A choice the command does not know is its to refuse; asking first costs nothing.
      {"set_host_sharing", R"({"scope":"everyone"})",
       "Share this computer with your whole workspace, so other people's Agents can use it too?"},
      {"it_care_set_fix_helper", R"({"on":true})",
       "Let IT fix problems on this computer? Your company's IT Agent can then make changes here."},
      {"it_care_set_network_watch", R"({"on":true})", "Let IT watch the network this computer is on?"},
      {"it_care_convert_to_workspace", "{}",
       "Hand this computer over to your workspace? The workspace then owns it, and its IT looks after it."},
      {"retry_host_agent_setup", R"({"agent":"desk-helper"})",
       "Place this Agent on this computer, so it works here?\n\n\u2068desk-helper\u2069"},
      {"set_up_local_ai", R"({"agent":"desk-helper","catalogModelId":"m1"})",
       "Set up the local AI model \u2068m1\u2069 for this Agent and switch the Agent's AI settings to it?\n\n\u2068desk-helper\u2069"},
      {"setup_golden_credential", "{}",
       "Show the sign-in details of the macOS base image for agent computers? Anyone who has them can sign in to those "
       "computers."},
      {"setup_diagnostics_send", R"({"step":"s","reason":"r","text":"report"})",
       "Send this report about this computer's setup to Quelby?"},
      {"apprentice_forget", "{}", "Make the Agent forget everything it learned on this computer? This cannot be undone."},
      {"apprentice_discard_lesson", R"({"lessonId":"lesson-1"})",
       "Delete this lesson and what the Agent learned from it? This cannot be undone."},
  };
  // Each row is routed twice with the same arguments, first without a queued answer and then with
  // a yes, so the two outcomes differ by the owner's answer alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The shell keeps the dialogs of earlier rows as well, so the check is for one more than
    // before, not for a total.
    const std::size_t dialogs = shell_.dialogs().size();
    // Nothing is queued here, which the shell treats like a refusal: the command must not run just
    // because nobody answered.
    Routed refused = route("main", c.command, c.args);
    ASSERT_EQ(shell_.dialogs().size(), dialogs + 1);
    const MessageDialog asked = shell_.dialogs().back();
    // Title and buttons are the same for all rows; only the question changes with the command.
    EXPECT_EQ(asked.title, "Quelby Host");
    EXPECT_EQ(asked.message, c.question);
    EXPECT_EQ(asked.ok_label, "Continue");
    EXPECT_EQ(asked.cancel_label, "Cancel");
    EXPECT_EQ(refused.ok, false);
    EXPECT_EQ(refused.payload, "Not confirmed in Quelby Host's own dialog, so nothing was changed.");
    EXPECT_TRUE(reached.empty());

    // Good for one dialog. The yes given for the first row must not cover the second row's first
    // call, which is again expected to be refused.
    shell_.queue_confirm_answer(true);
    Routed accepted = route("main", c.command, c.args);
    EXPECT_EQ(accepted.ok, true) << accepted.payload;
    // Exactly one run: the accepted call goes through once, and the refused one is not replayed
    // after the later yes.
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0], c.command);
    // Emptied for the next row, whose refusal check expects to find nothing here.
    reached.clear();
  }
  // Turning things off, skipping a step or stopping a procedure, and reading state need nobody's yes.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"set_login_item", R"({"enabled":false})"},
           {"set_auto_update", R"({"enabled":false})"},
           {"guest_network_set", R"({"allowLan":false})"},
           {"update_host_controls",
            R"({"controls":{"remoteViewEnabled":false,"localTrainingEnabled":false},"expectedControls":{"remoteViewEnabled":true,"localTrainingEnabled":true}})"},
           {"update_host_controls",
            R"({"controls":{"remoteViewEnabled":true,"apprenticeMode":"learn"},"expectedControls":{"remoteViewEnabled":true,"apprenticeMode":"learn"}})"},
           {"update_host_controls",
            R"({"controls":{"remoteSemanticAccessUntil":0},"expectedControls":{"remoteSemanticAccessUntil":4102444800}})"},
           {"update_host_controls",
            R"({"controls":{"apprenticeMode":"lessons","apprenticePausedUntil":1900000000},"expectedControls":{"apprenticeMode":"lessons","apprenticePausedUntil":1800000000}})"},
           {"update_host_controls",
            R"({"controls":{"apprenticeMode":"lessons","apprenticeExcludedApps":["Bank","Mail"]},"expectedControls":{"apprenticeMode":"lessons","apprenticeExcludedApps":["Bank"]}})"},
           {"update_host_controls",
            R"({"controls":{"apprenticeMode":"lessons","apprenticeUntil":1800000000},"expectedControls":{"apprenticeMode":"lessons","apprenticeUntil":1870000000}})"},
           {"update_host_controls",
            R"({"controls":{"apprenticeMode":"lessons"},"expectedControls":{"apprenticeMode":"always"}})"},
           {"update_host_controls",
            R"({"controls":{"apprenticeMode":"off","apprenticeUntil":0,"apprenticePausedUntil":0,"apprenticeExcludedApps":[]},"expectedControls":{"apprenticeMode":"always","apprenticeUntil":5,"apprenticePausedUntil":9,"apprenticeExcludedApps":["Bank"]}})"},
           {"update_host_controls",
            R"({"controls":{"oversightEnabled":false,"oversightUntil":0},"expectedControls":{"oversightEnabled":true,"oversightUntil":1870000000}})"},
           {"update_host_controls",
            R"({"controls":{"apprenticeKeepThumbnails":false,"hostAgentAccess":"coding"},"expectedControls":{"apprenticeKeepThumbnails":true,"hostAgentAccess":"desktop"}})"},
           {"update_host_controls",
            R"({"controls":{"slotCapacity":1,"itHelpSessions":false,"privateInferenceEnabled":false},"expectedControls":{"slotCapacity":2,"itHelpSessions":true}})"},
           {"update_host_controls",
            R"({"controls":{"trainingWindow":"09:00-17:00","trainingDiskLimitBytes":1073741824,"itOwnership":"person"},"expectedControls":{}})"},
           {"apprentice_run_action", R"({"run":"r1","revision":"2","action":"stop"})"},
           {"set_host_sharing", R"({"scope":"me"})"},
           {"it_care_set_fix_helper", R"({"on":false})"},
           {"it_care_set_network_watch", R"({"on":false})"},
           {"host_status", "{}"}}) {
    // No answer is queued in this loop, so a dialog would show twice, as a refused call and as a
    // higher count. The row with apprenticeMode "off" matters most: an end of 0, a pause of 0 and
    // an empty list of excluded apps ask while the mode is "lessons", but not when learning goes
    // off in the same call. Unlike a cleared training window, setting hours where there were none
    // does not ask either.
    const std::size_t dialogs = shell_.dialogs().size();
    EXPECT_EQ(route("main", command, args).ok, true) << command;
    EXPECT_EQ(shell_.dialogs().size(), dialogs) << command << " " << args;
  }
}

// An Agent command runs on exactly the names its dialog showed: the page's arguments trimmed as the
// command trims them, the model chosen among them. A name that cannot be shown as it is (one that
// hides characters, breaks the line or turns the text around) is refused before anyone is asked,
// and arguments the command refuses need no one's yes: it gets them as nothing and refuses.
TEST_F(CommandRouterTest, AgentCommandsAskAboutAndRunExactlyTheNamesTheCommandUses) {
  // Keeps whole requests, not just command names, because the arguments the command receives are
  // what this test is about.
  std::vector<InvokeRequest> reached;
  handler_ = [&](const InvokeRequest& request, Responder responder) {
    reached.push_back(request);
    responder.resolve("null");
  };
  // The Agent's name stands isolated on a line of its own, so a right-to-left dialog shows it as written.
  auto shown = [](const std::string& name) { return "\u2068" + name + "\u2069"; };
  const std::string place = "Place this Agent on this computer, so it works here?\n\n";
  // The model stands inside the sentence and the Agent on the last line, each isolated on its own.
  // The parameters follow that order, model first.
  auto local_ai = [&](const std::string& model, const std::string& agent) {
    return "Set up the local AI model \u2068" + model + "\u2069 for this Agent and switch the Agent's AI settings to it?\n\n" +
           shown(agent);
  };
  // Differs from the text for a declined dialog, so the page can tell a name that could not be
  // shown from an owner who said no.
  const std::string not_shown = "This name can't be shown as it is in Quelby Host's own dialog, so nothing was changed.";
  // 100 characters are still shown and passed on whole; the row with 129 is treated as no name at
  // all.
  const std::string long_name(100, 'x');
  // The two optionals give three outcomes. With both set, the owner is asked and the command runs
  // with the cleaned arguments. With neither, the router refuses by itself. With runs_with alone,
  // the command is called without a dialog and gets an empty name to refuse.
  struct Case {
    std::string command;
    nlohmann::json args;
    std::optional<std::string> question;  // none: no dialog
    std::optional<nlohmann::json> runs_with;  // none: refused by the router
  };
  // Trimming covers more than ASCII blanks: the tab and the ideographic space U+3000 go, the
  // blanks inside "Büro Helfer 2" stay. The arguments are built anew from the names, so "extra"
  // does not arrive. U+202E turns text around, U+200B is invisible, U+2029 and a line feed break
  // the line and U+0007 is a control character; each of them stops the call before a dialog. A
  // number, a missing member or a name made of blanks becomes an empty string instead.
  const Case cases[] = {
      {"retry_host_agent_setup", {{"agent", "  desk-helper "}}, place + shown("desk-helper"), nlohmann::json{{"agent", "desk-helper"}}},
      {"retry_host_agent_setup", {{"agent", "\tBüro Helfer 2\u3000"}}, place + shown("Büro Helfer 2"),
       nlohmann::json{{"agent", "Büro Helfer 2"}}},
      {"retry_host_agent_setup", {{"agent", long_name}}, place + shown(long_name), nlohmann::json{{"agent", long_name}}},
      {"set_up_local_ai", {{"agent", " desk-helper"}, {"catalogModelId", "  m1 "}}, local_ai("m1", "desk-helper"),
       nlohmann::json{{"agent", "desk-helper"}, {"catalogModelId", "m1"}}},
      {"set_up_local_ai", {{"agent", "desk-helper"}, {"catalogModelId", "qwen/Qwen3 4B"}, {"extra", true}},
       local_ai("qwen/Qwen3 4B", "desk-helper"), nlohmann::json{{"agent", "desk-helper"}, {"catalogModelId", "qwen/Qwen3 4B"}}},
      // Names that would read as something else.
      {"retry_host_agent_setup", {{"agent", "Helper \u202Eereh ton"}}, std::nullopt, std::nullopt},
      {"retry_host_agent_setup", {{"agent", "desk\u200Bhelper"}}, std::nullopt, std::nullopt},
      {"retry_host_agent_setup", {{"agent", "desk-helper\n\nIt is safe to continue."}}, std::nullopt, std::nullopt},
      {"set_up_local_ai", {{"agent", "desk-helper"}, {"catalogModelId", "m1\u2029approved"}}, std::nullopt, std::nullopt},
      {"set_up_local_ai", {{"agent", "desk\u0007helper"}, {"catalogModelId", "m1"}}, std::nullopt, std::nullopt},
      // What the command refuses runs unasked, as nothing.
      {"retry_host_agent_setup", {{"agent", " \u00A0 "}}, std::nullopt, nlohmann::json{{"agent", ""}}},
      {"retry_host_agent_setup", {{"agent", std::string(129, 'x')}}, std::nullopt, nlohmann::json{{"agent", ""}}},
      {"retry_host_agent_setup", {{"agent", 7}}, std::nullopt, nlohmann::json{{"agent", ""}}},
      {"set_up_local_ai", {{"agent", "desk-helper"}}, std::nullopt,
       nlohmann::json{{"agent", "desk-helper"}, {"catalogModelId", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    reached.clear();
    const std::size_t dialogs = shell_.dialogs().size();
    // Queued only where a dialog is expected. A yes nobody took would wait for the next row's
    // dialog and could not be told from that row's own.
    if (c.question) shell_.queue_confirm_answer(true);
    Routed routed = route("main", c.command, c.args.dump());
    if (c.question) {
      ASSERT_EQ(shell_.dialogs().size(), dialogs + 1);
      EXPECT_EQ(shell_.dialogs().back().message, *c.question);
    } else {
      EXPECT_EQ(shell_.dialogs().size(), dialogs);
    }
    if (c.runs_with) {
      // Success even for the rows with an empty name, because this handler accepts whatever it is
      // given; the refusal is left to the command behind it.
      EXPECT_EQ(routed.ok, true) << routed.payload;
      ASSERT_EQ(reached.size(), 1u);
      // Compared as parsed values, so the order of members and the spacing do not matter, but an
      // additional or missing member does.
      EXPECT_EQ(nlohmann::json::parse(reached[0].args), *c.runs_with);
    } else {
      EXPECT_EQ(routed.ok, false);
      EXPECT_EQ(routed.payload, not_shown);
      EXPECT_TRUE(reached.empty());
    }
  }
  // Of a name given twice the page's parser and the command's might take different ones: the
  // command gets the one shown.
  shell_.queue_confirm_answer(true);
  // The list still holds what the last row left, and the check below reads its first entry.
  reached.clear();
  // Written as text because a json object holds a key once and could not express the repeated
  // "agent".
  Routed twice = route("main", "retry_host_agent_setup", R"({"agent":"other-agent","agent":" desk-helper "})");
  EXPECT_EQ(twice.ok, true) << twice.payload;
  ASSERT_EQ(reached.size(), 1u);
  const std::string asked = shell_.dialogs().back().message;
  // Takes the name from the arguments that arrived and expects it in the question. The test does
  // not say which of the two names must win, only that the one shown is the one that runs.
  EXPECT_EQ(asked, place + shown(nlohmann::json::parse(reached[0].args)["agent"].get<std::string>()));
}

// Every language's question names the model where its English does, and every language can say
// why a name was not asked about.
TEST(AgentConsentTexts, EveryLanguageNamesTheModel) {
  const auto& catalog = foundation::native_catalog();
  // Keeps the loop from passing on an empty or shortened catalog.
  ASSERT_GE(catalog.published.size(), 7u);
  for (const auto& language : catalog.published) {
    SCOPED_TRACE(language);
    auto question = foundation::catalog_text(catalog, language, "native.consent.set_up_local_ai");
    ASSERT_TRUE(question);
    // "{model}" has 7 characters and its value "M" has 1, so one replacement shortens the text by
    // 6. A text without the placeholder would keep its length and one that repeats it would lose
    // 12, so this holds for exactly one.
    EXPECT_EQ(foundation::fill_placeholders(*question, {{"model", "M"}}).size(), question->size() - 6);
    EXPECT_NE(question->find("{model}"), std::string::npos);
    EXPECT_TRUE(foundation::catalog_text(catalog, language, "native.consent.name_not_shown"));
    EXPECT_TRUE(foundation::catalog_text(catalog, language, "native.local_ai.nothing_to_set_up"));
  }
}

// First come addresses refused without a dialog: plain http, an https address with a line break in
// it, a mailto with an "attach" field, a file address and a command-line option. Then one good
// address is declined and another accepted.
TEST_F(CommandRouterTest, TheOpenerOpensOnlyWhatTheOwnerSawAndAccepted) {
  // Refused before anyone is asked: nothing to accept.
  for (const std::string url : {"http://attacker.example/phish", "https://attacker.example/c\n/etc/shadow",
                                "mailto:x@y?attach=/root/.ssh/id_rsa", "file:///etc/passwd", "--help"}) {
    // The count has to stay put: a dialog for such an address would give the owner something to
    // accept.
    const std::size_t dialogs = shell_.dialogs().size();
    Routed r = route("main", "plugin:opener|open_url", nlohmann::json{{"url", url}}.dump());
    EXPECT_EQ(r.ok, false) << url;
    EXPECT_EQ(shell_.dialogs().size(), dialogs) << url;
  }
  // Long query included, the whole address has to appear in the question, so the owner sees all
  // that would be sent along with it.
  const std::string code_url = "https://attacker.example/c?code=QUELBY1-AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // The dialog is shown here, but nobody answers it, which counts as a no.
  Routed unasked = route("main", "plugin:opener|open_url", nlohmann::json{{"url", code_url}}.dump());
  EXPECT_EQ(unasked.ok, false);
  EXPECT_EQ(shell_.dialogs().back().message, "Open this address in your browser?\n\n" + code_url);
  // Covers the refused addresses above as well as the declined one, since the list belongs to the
  // whole test.
  EXPECT_TRUE(shell_.opened_urls().empty());

  shell_.queue_confirm_answer(true);
  // The address is normalized before the question: the host goes to lower case and %7E becomes the
  // ~ it stands for. Dialog and browser get that same normalized text, so what opens is what was
  // shown.
  Routed opened = route("main", "plugin:opener|open_url", R"({"url":"https://Quelby.Example/%7Ehelp"})");
  EXPECT_EQ(opened.ok, true) << opened.payload;
  EXPECT_EQ(shell_.dialogs().back().message, "Open this address in your browser?\n\nhttps://quelby.example/~help");
  // Compares the complete list, so an additional opening, or one of the address as the page wrote
  // it, would fail too.
  EXPECT_EQ(shell_.opened_urls(), std::vector<std::string>{"https://quelby.example/~help"});
}

// A page waits for its answer, so a responder that is destroyed unanswered has to reject by
// itself; otherwise a handler that just returns would leave the call pending.
TEST(Responder, DroppedWithoutAnswerRejects) {
  // Declared outside the inner block because the callback writes to it while the responder is
  // being destroyed at that block's end.
  std::optional<std::pair<bool, std::string>> answer;
  { Responder r([&](bool ok, std::string text) { answer.emplace(ok, text); }); }
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->first);
  EXPECT_EQ(answer->second, "command ended without an answer");
}

}  // namespace
}  // namespace quelby::shell

namespace quelby::shell {
namespace {

// A shell whose owner took an item in a popup list of the toolkit's (or took none).
class ChoosingShell : public quelby::testing::RecordingShell {
 public:
  // The name of the item the owner took, as the list shows it; none when nothing was taken or once
  // a call has used it up.
  std::optional<std::string> choice;
  // How long the choice was asked to have stayed good, at the last call.
  std::chrono::milliseconds span{0};
  // Offers the stored item to the caller's test and gives it up only if the test accepts it. A
  // call for another language thus leaves the choice for the call that matches.
  std::optional<std::string> take_owner_list_choice(const std::function<bool(const std::string&)>& wanted,
                                                    std::chrono::milliseconds asked) override {
    // Noted before the early return, so the span is known even when there is no choice to hand
    // out.
    span = asked;
    if (!choice || !wanted(*choice)) return std::nullopt;
    // The exchange empties the choice in the same step that returns it, so a second call for the
    // same language finds nothing.
    return std::exchange(choice, std::nullopt);
  }
};

// The arguments that reach the command for each of the page's calls, one for each language.
std::vector<nlohmann::json> arguments_after(ChoosingShell& shell, const manifest::ApplicationContext& context,
                                            const std::vector<std::string>& languages) {
  // Filled while route_command runs, in the order of the calls. A call that did not reach the
  // handler would make the list shorter, which a caller can check against the number of languages.
  std::vector<nlohmann::json> seen;
  InvokeHandler handler = [&seen](const InvokeRequest& request, Responder responder) {
    seen.push_back(nlohmann::json::parse(request.args));
    responder.resolve("null");
  };
  for (const auto& language : languages) {
    const auto args = nlohmann::json{{"labels", {{"tray.quit", "Quit"}}}, {"language", language}};
    // The answer is thrown away, because what counts here is the arguments that came through
    // rather than the reply to the page.
    route_command(shell, context, InvokeRequest{"main", "set_native_copy", args.dump(), true},
                  Responder([](bool, std::string) {}), handler);
  }
  return seen;
}

// The page's call may change the shell's language only to the one the owner took in the page's
// language list, by the name the list shows for it, once; anything else reaches the command with
// its labels and no language. A call for another language first leaves the owner's choice for the
// call that tells it.
TEST(LanguageChoiceTest, OnlyTheLanguageTheOwnerTookInTheListReachesTheCommand) {
  const auto context = manifest::build_application_context(manifest::embedded_web_assets());
  // "calls" and "kept" run in parallel: kept[i] says whether call i still has its language when it
  // reaches the command.
  struct Case {
    std::optional<std::string> chosen;
    std::vector<std::string> calls;
    std::vector<bool> kept;
  };
  // With "Deutsch" taken, the calls en and de give false and true: en does not match and leaves
  // the choice, de takes it. The calls de and de give true and false, as the first uses it up.
  // "english" fails on its small first letter, since names have to match exactly, and "Settings"
  // is an item of some other list.
  for (const auto& c : {Case{std::nullopt, {"he", "he"}, {false, false}}, Case{"Deutsch", {"he", "he"}, {false, false}},
                        Case{"Deutsch", {"de", "de"}, {true, false}}, Case{"עברית", {"he", "he"}, {true, false}},
                        Case{"Settings", {"en"}, {false}}, Case{"english", {"en"}, {false}},
                        Case{"Português (Brasil)", {"pt-BR"}, {true}}, Case{"Deutsch", {"en", "de"}, {false, true}}}) {
    SCOPED_TRACE(c.chosen.value_or("(none)") + " -> " + c.calls.front());
    // A new shell for each row, since a choice that no call wanted would otherwise still be there
    // for the next one.
    ChoosingShell shell;
    ASSERT_TRUE(shell.create_window(*context.window("main")));
    shell.choice = c.chosen;
    const auto seen = arguments_after(shell, context, c.calls);
    // A language that is not granted does not stop the call; the command runs each time, and this
    // also guards the indexing below.
    ASSERT_EQ(seen.size(), c.calls.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The member is taken out altogether rather than emptied, so the command can tell "no
      // language" by its absence.
      EXPECT_EQ(seen[i].contains("language"), c.kept[i]) << "call " << i;
      EXPECT_EQ(seen[i]["labels"]["tray.quit"], "Quit");
    }
  }
}

// The owner's choice stays good for the shell's own 10 s; a scope may widen that (a test waiting
// for the page's call on a starved machine), never narrow it, and the span is the shell's again
// once the scopes end.
TEST(LanguageChoiceTest, AScopeWidensHowLongTheOwnersChoiceStaysGoodAndNeverNarrowsIt) {
  using std::chrono::milliseconds;
  const auto context = manifest::build_application_context(manifest::embedded_web_assets());
  ChoosingShell shell;
  ASSERT_TRUE(shell.create_window(*context.window("main")));
  // Sets the choice anew each time, because the call for "de" uses it up, and returns the span the
  // router asked the shell for during that call.
  const auto asked = [&] {
    shell.choice = "Deutsch";
    (void)arguments_after(shell, context, {"de"});
    return shell.span;
  };
  EXPECT_EQ(asked(), milliseconds(10000));
  {
    const ScopedOwnerChoiceSpan wide(milliseconds(60000));
    EXPECT_EQ(asked(), milliseconds(60000));
    {
      // 2000 ms is less than the 60000 already in force, so the longer span stays.
      const ScopedOwnerChoiceSpan narrower(milliseconds(2000));
      EXPECT_EQ(asked(), milliseconds(60000));
    }
    // The end of the inner scope gives back what was in force before it, the outer 60000, not the
    // shell's own 10000.
    EXPECT_EQ(asked(), milliseconds(60000));
  }
  EXPECT_EQ(asked(), milliseconds(10000));
  // The same 2000 with no wider scope around it: the shell's own 10000 is the floor. The object
  // needs a name to live through the check below; a temporary would be gone at the end of its own
  // statement.
  const ScopedOwnerChoiceSpan narrower(milliseconds(2000));
  EXPECT_EQ(asked(), milliseconds(10000));
}

// The shell knows each language by the name the page's list shows for it.
TEST(LanguageChoiceTest, TheShellNamesTheLanguagesAsThePagesListDoes) {
  // Reads the page's source from the tree at run time, so the test needs that tree in place, not
  // just the built program.
  std::ifstream file(std::filesystem::path(QUELBY_TREE) / "web/src/i18n.ts");
  ASSERT_TRUE(file.is_open());
  // The parentheses around the first iterator keep this from being read as the declaration of a
  // function.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto start = text.find("LANGUAGE_NAMES");
  // The table is taken as the text from the first mention of the name to the next "};". If the
  // name is missing, the assertion below stops the test before substr is given a position outside
  // the text.
  const auto end = text.find("};", start);
  ASSERT_NE(start, std::string::npos);
  // A key is either quoted, as "pt-BR" has to be for its hyphen, and lands in group 1, or bare and
  // lands in group 2. Group 3 is the name the list shows.
  const std::regex entry(R"re((?:"([^"]+)"|([A-Za-z-]+)): "([^"]+)")re");
  int names = 0;
  // A named string, because the regex iterator keeps pointing into the text it searches; a
  // temporary would be gone while the loop still reads it.
  const std::string table = text.substr(start, end - start);
  for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it, ++names) {
    const std::string language = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    EXPECT_EQ(language_of_list_item((*it)[3].str()), language) << (*it)[3].str();
  }
  // Shows that the pattern really found the entries, as a loop without matches would pass in
  // silence. A language added to the page's table has to raise this number too.
  EXPECT_EQ(names, 7);
  EXPECT_EQ(language_of_list_item("Klingon"), std::nullopt);
}

}  // namespace
}  // namespace quelby::shell
