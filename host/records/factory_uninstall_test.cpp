/*
 * Pins the exact JSON text of the uninstall records, the event sent for each progress step and the
 * order of the Windows display lists. Whole strings are compared, so a renamed key, a moved member
 * or a changed default fails here.
 */
#include "host/records/factory_uninstall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelby/build_settings.hpp"

namespace quelby::records {
namespace {

// Most members are left at their defaults to show that these are written too, such as
// "supported":true and "vmCount":0.
TEST(FactoryUninstall, PreviewWritesEveryMemberInOrder) {
  UninstallPreview preview;
  // One agent with a name and one without cover both forms of the optional: a string and null.
  preview.agents = {{"Ada", true}, {std::nullopt, false}};
  preview.detail = "Ready";
  preview.removal_targets = {"a", "b"};
  preview.cell_phase = "not_configured";
  EXPECT_EQ(uninstall_preview_to_json(preview),
            R"({"supported":true,"linux":false,"windows":true,"ready":false,)"
            R"("confirmationPhrase":"uninstall quelby host","signedIn":false,"enrolled":false,"vmCount":0,)"
            R"("runningVmCount":0,"agents":[{"name":"Ada","running":true},{"name":null,"running":false}],)"
            R"("templateCount":0,"otherComputerCount":0,"memorySaved":false,"cellConfigured":false,)"
            R"("cellPhase":"not_configured","detail":"Ready","removalTargets":["a","b"],)"
            R"("privateNetworkInstalled":false,"guestNetworkInstalled":false,"systemRemovalTargets":[],)"
            R"("registrationRejected":false,"unsavedComputerCount":0,"unsavedConfirmationRequired":false,)"
            R"("companyComputer":false,"uninstallAllowed":true,"uninstallRequest":null})");
}

TEST(FactoryUninstall, StartResultAndProgress) {
  EXPECT_EQ(uninstall_start_result_to_json({true, "started", "Removing"}),
            R"({"started":true,"outcome":"started","detail":"Removing"})");
  EXPECT_EQ(uninstall_progress_to_json({UninstallStage::removing_private_network, "Removing the network"}),
            R"({"stage":"removing_private_network","detail":"Removing the network"})");
  // Checks the word table directly, without a record around it.
  EXPECT_EQ(foundation::json_word(UninstallStage::waiting_for_admin), "waiting_for_admin");
}

// The sink copies the event name out of its string_view and takes over the payload, so the list
// can be compared after the calls.
TEST(FactoryUninstall, ProgressGoesOutAsItsEvent) {
  std::vector<std::pair<std::string, std::string>> sent;
  UninstallEventSink sink = [&](std::string_view event, std::string payload) {
    sent.emplace_back(std::string(event), std::move(payload));
  };
  emit_uninstall_progress(sink, UninstallStage::stalled, "Still working");
  emit_uninstall_progress(sink, UninstallStage::removed, "Closing in 5 s");
  // The nullptr becomes an empty sink. The call must return quietly, and the list below must still
  // hold two events.
  emit_uninstall_progress(nullptr, UninstallStage::failed, "nobody listens");
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"factory-uninstall://progress", R"({"stage":"stalled","detail":"Still working"})"},
                      {"factory-uninstall://progress", R"({"stage":"removed","detail":"Closing in 5 s"})"}}));
}

// The identifier and the maker are read from the build settings, so the expected texts follow
// whatever the build sets.
TEST(FactoryUninstall, WindowsTargetListsKeepTheirOrder) {
  const std::string id(build::app_identifier);
  EXPECT_EQ(windows_removal_targets("saved credentials"),
            (std::vector<std::string>{"%USERPROFILE%\\.k2k", "%LOCALAPPDATA%\\" + id, "%APPDATA%\\" + id,
                                      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\" + id,
                                      "saved credentials"}));
  auto system = windows_system_removal_targets("Hyper-V agent computers", "scheduled tasks");
  // ASSERT stops the test on a wrong size, before index 5 could read past a shorter list.
  ASSERT_EQ(system.size(), 8u);
  EXPECT_EQ(system.front(), "Hyper-V agent computers");
  EXPECT_EQ(system[5], "scheduled tasks");
  EXPECT_EQ(system.back(), "HKLM\\SOFTWARE\\" + std::string(build::maker) + "\\Quelby Host");
}

}  // namespace
}  // namespace quelby::records
