// The language the owner is shown, the catalog it comes from, the certificate authority its HTTPS
// clients trust, the environment, the umask, the working folder and the signals' handlers belong to the whole test process: a test that changes one and does not put it
// back changes every test after it in the same process, which then passes alone and fails when
// the program runs whole. A test changes them only through a scope that puts back what it found:
// ScopedShownLanguage, KeptShownLanguage and ScopedCatalog (testing/shown_language.hpp), ScopedEnv
// (testing/machine_root_fixture.hpp), ScopedUmask (testing/scoped_umask.hpp) and
// ScopedWorkingFolder (testing/working_folder.hpp), ScopedTrustedAuthority
// (testing/trusted_authority.hpp) and ScopedSignalHandler (testing/scoped_signal_handler.hpp). The limit
// every fixed-bound look of the program is given is the process's too: a test widens it only through
// LookLimitScope (testing/look_limits.hpp), since one left behind would let every later test's looks
// wait that long where the program's own limit is what they check. This test reads every test source and fails at
// any other change of them, unless listed below with why.
//
// The panic hook and the thread that takes the termination signals (install_panic_hook,
// start_app_log, close_signal_store_at_termination_signals, run_cell_supervisor_program) are a
// program's own for its life: no scope puts them back (a signal stays blocked in every later thread),
// so a test sets them only in a child that ends with its answer, listed below.
//
// The signal store and the app log are opened once and kept by their process (its configuration,
// its machine root's files, the upload thread on the test's clock): a test source that opens or
// records into either, or reads what they hold, holds ScopedProcessStores
// (testing/process_stores.hpp), which closes both at a test's start and end.
//
// The process-wide task pool runs from its first use on: every test program's main rests it after
// each test (testing/task_pool.hpp), so no later test forks beside the threads an earlier one had
// it start. The desktop toolkit opens its default display once a process and ends the process when
// that server goes: a test that runs the toolkit in its own process takes its display through
// PrivateDisplay::start_for_toolkit or start_nested_for_toolkit (testing/private_display.hpp), the
// one server (or nested pair) the program's toolkit tests share, never a server of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

using quelby::testing::AllowedPlaces;

const AllowedPlaces allowed = {
    {{"testing/shown_language.hpp", "foundation::set_ui_language(language)"}, "the shown language's scope itself"},
    {{"testing/shown_language.hpp", "foundation::use_native_catalog_for_testing(std::move(catalog))"},
     "the catalog's scope itself"},
    {{"testing/machine_root_fixture.cpp", "set_environment_value("}, "ScopedEnv, which puts back"},
    {{"platform/environment_test.cpp", "set_environment_value(\"PATH\", std::string(\"/elsewhere\"))"},
     "a forked child that ends with its answer: a variable set again before its value is cleared"},
    {{"platform/environment_test.cpp", "set_environment_value(name, std::string(\"after\"))"},
     "a forked child that ends with its answer: a change that waits for a hold on another thread"},
    {{"platform/environment_test.cpp", "remove_environment_values("},
     "the removal's own test, inside ScopedEnv scopes of the names it removes, which put them back"},
    {{"platform/environment_test.cpp", "set_environment_value(forked_variable, std::string(\"set\"));"},
     "forked children that exec, or end by the refusal of a change inside their thread's own hold"},
    {{"platform/environment_test.cpp", "set_environment_value(forked_variable, std::nullopt)"},
     "a forked child that ends by the refusal of a change inside its thread's own hold"},
    {{"platform/environment_test.cpp", "replace_environment(current_environment())"}, "the same"},
    {{"testing/scoped_umask.hpp", "umask("}, "the umask's scope itself"},
    {{"testing/scoped_signal_handler.hpp", "sigaction("}, "the signal handler's scope itself"},
    {{"testing/fake_host_daemon/fake_host_daemon_main.cpp", "std::signal(SIGSEGV, SIG_DFL)"},
     "a program's own main: the fake daemon's crash on request"},
    {{"testing/test_launcher/test_launcher_main.cpp", "sigaction("},
     "the test launcher's own main, a program of its own: it passes signals on to its test, whose child "
     "gets the handlers back before it execs the test, and ends by the test's signal"},
    {{"testing/broken_pipes.hpp", "::sigaction(SIGPIPE, &counting, nullptr)"},
     "the test programs' count of broken-pipe writes, put once at the program's start for its whole run"},
    {{"host/foundation/signals_test.cpp", "::signal(ignored, SIG_IGN)"},
     "a death test's child, started with the signal ignored as its case needs, ended by a termination signal"},
    {{"publisher/x11_source_test.cpp", "::sigaction(SIGPIPE, &before, nullptr)"},
     "puts back the handling it read at the test's start, once it has checked the source changed none of it"},
    {{"testing/trusted_authority.hpp", "trust_certificate_authority_for_testing("},
     "the trusted authority's scope itself"},
    {{"testing/look_limits.hpp", "hold_look_limit_for_testing("}, "the look limit's scope itself"},
    {{"testing/working_folder.hpp", ""}, "the working folder's scope itself"},
    {{"host/foundation/messages_test.cpp", "set_ui_language("},
     "the tests of storing the choice itself; their fixture keeps the choice the process held and puts it back"},
    {{"testing/fake_host_daemon/fake_host_daemon_main.cpp", "::setenv(\"QUELBY_MACHINE_ROOT\""},
     "a program's own main: the fake daemon's process alone"},
    {{"testing/file_faults/file_faults.cpp", "::unsetenv("},
     "the fault arming takes its variable out once read, so that programs the process starts begin unarmed"},
    {{"platform/registry_test.cpp", "::setenv(child_env, \"1\", 1)"}, "a forked child, just before its exec"},
    {{"platform/registry_test.cpp", "::setenv(machine_root_env, machine.c_str(), 1)"},
     "a forked child in its own mount namespace, which ends with its answer"},
    {{"platform/pipe_test.cpp", "::setenv(machine_root_env, machine.c_str(), 1)"},
     "a forked child in its own mount namespace, which ends with its answer"},
    {{"host/update/update_schedule_test.cpp", "::unsetenv(\"QUELBY_ACCOUNT_UID\")"},
     "a forked child dropped to another account, which ends with its answer"},
    {{"host/packs/runtime_pack_test.cpp", "::setenv(platform::machine_root_env"},
     "killed_download, which runs in a forked child that is killed mid-download"},
    {{"host/packs/runtime_pack_test.cpp", "clients::trust_certificate_authority_for_testing(given[1]"},
     "killed_download, which runs in a forked child that is killed mid-download"},
    {{"platform/files_test.cpp", "::umask(mask)"}, "a forked child, which ends with its answer"},
    {{"host/packs/exo_runtime_test.cpp", "::umask(0)"}, "a child run as another account, which ends with its answer"},
    {{"sorvaned/internal/node_store_test.cpp", "::umask(0)"}, "a forked child, which ends with its answer"},
    {{"consent-prompt/desktop_windows_x11_test.cpp", "::setenv(\"DISPLAY\""},
     "a held child forked before the relay's thread, which ends with its answer"},
    {{"host/foundation/signals_test.cpp", "install_panic_hook(SignalComponent::"},
     "in_child and death tests: a forked child that panics or ends with its answer"},
    {{"host/foundation/signals_test.cpp", "start_app_log();"},
     "a death test's child, ended by the termination signal it sends itself"},
    {{"host/foundation/signals_test.cpp", "close_signal_store_at_termination_signals("},
     "death tests' and forked children, ended by the termination signals sent to them or by their panic"},
    {{"host/foundation/app_log_test.cpp", "close_signal_store_at_termination_signals();"},
     "a death test's child, ended by the panic or the termination signal it sends itself"},
    {{"host/foundation/app_log_test.cpp", "start_app_log();"},
     "death tests' children, ended by a termination signal or their answer"},
    {{"sorvaned/internal/dataplane_test.cpp", "::setenv(\"QUELBY_SORVANE_TUN_DISABLED\""},
     "not put back: every test of the engine's program that starts an engine wants it set; its fixture is to "
     "take a ScopedEnv"},
};

// Whether `code` calls `name` (as a word, qualified or not): not a variable of that name being
// declared (`ScopedUmask umask(0)`), nor a member of something else (`c.umask`), nor a definition.
bool calls(const std::string& code, const std::string& name, bool needs_argument = false) {
  for (auto at = code.find(name + "("); at != std::string::npos; at = code.find(name + "(", at + 1)) {
    if (!quelby::testing::word_at(code, at, name.size())) continue;
    const bool qualified = at >= 2 && code.compare(at - 2, 2, "::") == 0;
    if (!qualified) {
      auto before = code.find_last_not_of(' ', at == 0 ? 0 : at - 1);
      if (at > 0 && before != std::string::npos) {
        const char c = code[before];
        // A member access names another thing's; a type before the name declares a variable.
        const bool member = c == '.' || (c == '>' && before >= 1 && code[before - 1] == '-');
        if (member) continue;
        const bool declared = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '>' || c == '&' ||
                              c == '*';
        if (declared && !code.substr(0, before + 1).ends_with("return")) continue;
      }
    }
    if (needs_argument) {
      const auto arguments = quelby::testing::call_arguments(code, at + name.size());
      if (arguments.empty() || arguments.front().find_first_not_of(' ') == std::string::npos) continue;
    }
    return true;
  }
  return false;
}

// Whether a line of a test changes a setting of its whole process.
bool changes_process_setting(const std::string& line) {
  const std::string code = quelby::testing::code_outside_texts(line);
  for (const char* name : {"set_ui_language", "use_native_catalog_for_testing", "trust_certificate_authority_for_testing",
                           "setenv", "unsetenv", "putenv", "clearenv", "set_environment_value", "replace_environment",
                           "remove_environment_values", "umask", "chdir", "fchdir", "install_panic_hook", "hold_look_limit_for_testing",
                           "start_app_log", "close_signal_store_at_termination_signals", "run_cell_supervisor_program"})
    if (calls(code, name)) return true;
  if (calls(code, "signal")) return true;
  // sigaction with an action to put; a look at the one in place passes none.
  for (auto at = code.find("sigaction("); at != std::string::npos; at = code.find("sigaction(", at + 1)) {
    if (!quelby::testing::word_at(code, at, 9) || !calls(code.substr(at), "sigaction")) continue;
    const auto arguments = quelby::testing::call_arguments(code, at + 9);
    if (arguments.size() < 2) continue;
    const auto begin = arguments[1].find_first_not_of(' ');
    const std::string action = begin == std::string::npos ? "" : arguments[1].substr(begin);
    if (action != "nullptr" && action != "NULL" && action != "0") return true;
  }
  return calls(code, "current_path", /*needs_argument=*/true);
}

std::vector<std::size_t> setting_changes(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (changes_process_setting(lines[n])) found.push_back(n + 1);
  return found;
}

// Calls that open the signal store or the app log, record into the store or read what either holds.
const std::vector<std::string> opened_once_calls = {"open_signal_store",  "record_signal",  "record_ui_signal",
                                                    "signal_store",       "app_log_is_open", "start_app_log",
                                                    "app_log_path",       "change_signal_store",
                                                    "write_signal_store_at_panic"};

// A test source's lines that call one of `names`, when no line of it names one of `scopes` (the
// scope or the call that keeps the process-wide state sound).
std::vector<std::size_t> calls_without(const std::vector<std::string>& lines, const std::vector<std::string>& names,
                                       const std::vector<std::string>& scopes) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    for (const std::string& scope : scopes)
      if (quelby::testing::has_word(code, scope)) return {};
    for (const std::string& name : names)
      if (calls(code, name)) {
        found.push_back(n + 1);
        break;
      }
  }
  return found;
}

// A test source's lines that use the signal store or the app log, when no line of it holds the
// scope that closes both.
std::vector<std::size_t> opened_once_uses(const std::vector<std::string>& lines) {
  return calls_without(lines, opened_once_calls, {"ScopedProcessStores"});
}

// None yet: a forked child that ends with its answer holds the scope too, since it inherits what
// the parent opened under an earlier test's root.
const AllowedPlaces opened_once_allowed = {};

TEST(ProcessWideSettings, TheReadingFindsATestThatUsesTheStoresItsProcessOpensOnce) {
  using Case = quelby::testing::LinesSample;
  quelby::testing::expect_samples_read(opened_once_uses, {
           Case{"opened, recorded into or read without the scope",
                "  open_signal_store(SignalComponent::host_app, \"2.0.1\", options);\n"
                "  foundation::record_signal(component, code, severity);\n"
                "  for (const auto& [key, group] : foundation::signal_store().groups) {\n"
                "  ASSERT_TRUE(app_log_is_open());\n"
                "  const auto log = foundation::app_log_path();\n",
                {1, 2, 3, 4, 5}},
           Case{"with the scope anywhere in the source",
                "  open_signal_store(SignalComponent::host_app, \"2.0.1\", options);\n"
                "  const quelby::testing::ScopedProcessStores stores;\n",
                {}},
           Case{"named only in a comment, a text or as another thing's member",
                "  // open_signal_store(...) keeps its thread\n"
                "  log_line(\"record_signal(x) was dropped\");\n"
                "  s.open_signal_store = [&](std::string_view v) {};\n"
                "  services.record_signal(code);\n",
                {}},
       });
}

TEST(ProcessWideSettings, ATestUsesTheStoresItsProcessOpensOnceOnlyThroughTheirScope) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, opened_once_uses, opened_once_allowed,
      "a test source that opens, records into or reads the signal store or the app log, which its process "
      "opens once and keeps for every later test: hold ScopedProcessStores (testing/process_stores.hpp) in "
      "its fixture or test, or list the source here with why");
}

// Calls that start the desktop toolkit inside the test's own process.
const std::vector<std::string> toolkit_starts = {"start_gtk_shell", "gtk_init", "gtk_init_check"};

// A test source's lines that start the toolkit in its process, when no line of it takes the display
// (or the nested display) the program's toolkit tests share.
std::vector<std::size_t> toolkit_starts_without_shared_display(const std::vector<std::string>& lines) {
  return calls_without(lines, toolkit_starts, {"start_for_toolkit", "start_nested_for_toolkit"});
}

const AllowedPlaces toolkit_display_allowed = {};

TEST(ProcessWideSettings, TheReadingFindsAToolkitStartedWithoutTheSharedDisplay) {
  using Case = quelby::testing::LinesSample;
  quelby::testing::expect_samples_read(toolkit_starts_without_shared_display, {
           Case{"started on a display of the test's own",
                "  ASSERT_TRUE(display_.start());\n"
                "  auto started = start_gtk_shell(std::move(options));\n"
                "  gtk_init(nullptr, nullptr);\n",
                {2, 3}},
           Case{"started on the shared display",
                "  ASSERT_TRUE(display_.start_for_toolkit());\n"
                "  auto started = start_gtk_shell(std::move(options));\n",
                {}},
           Case{"started on the shared nested display",
                "  if (!nested_.start_nested_for_toolkit(\"1600x1280x24\", screen)) return false;\n"
                "  auto started = start_gtk_shell(std::move(options));\n",
                {}},
           Case{"on a nested display of the test's own",
                "  if (!nested_.start_nested(screen)) return false;\n"
                "  auto started = start_gtk_shell(std::move(options));\n",
                {2}},
           Case{"named only in a comment or a text",
                "  // start_gtk_shell(options) opens the default display\n"
                "  log_line(\"gtk_init(x) failed\");\n",
                {}},
       });
}

TEST(ProcessWideSettings, ATestRunsTheToolkitInItsProcessOnlyOnTheDisplayItsProgramShares) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, toolkit_starts_without_shared_display, toolkit_display_allowed,
      "a test that starts the desktop toolkit in its own process on a display of its own: the toolkit keeps the "
      "first display it opened for the whole process and ends the process when that server goes, so every later "
      "test of the program would end with it; take the display through PrivateDisplay::start_for_toolkit "
      "or start_nested_for_toolkit (testing/private_display.hpp)");
}

TEST(ProcessWideSettings, EveryTestProgramRestsTheTaskPoolAfterEachTest) {
  std::ifstream main_source(std::string(QUELBY_TREE) + "/testing/test_main/checked_run.cpp");
  std::stringstream text;
  text << main_source.rdbuf();
  ASSERT_FALSE(text.str().empty()) << "the test programs' checked run was not found";
  EXPECT_NE(text.str().find("TaskPoolRest::install();"), std::string::npos)
      << "the test programs' checked run no longer rests the process-wide task pool after each test: a test that "
         "forks to run its own code would then meet the threads an earlier test had the pool start";
}

// The lines (from 1) that run a program's tests or start Google Test: the checks every test
// program keeps (threads left, temporary entries, broken pipes, the task pool's rest) are installed
// only by the checked run, so a main of its own that runs them itself runs its tests unchecked.
std::vector<std::size_t> tests_run_outside_the_checks(const fs::path&, const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string code = quelby::testing::code_outside_texts(quelby::testing::code_of(lines[at]));
    if (code.find("RUN_ALL_TESTS(") != std::string::npos || code.find("InitGoogleTest(") != std::string::npos)
      found.push_back(at + 1);
  }
  return found;
}

const quelby::testing::AllowedPlaces unchecked_runs_allowed = {
    {{"testing/test_main/checked_run.cpp", ""}, "the checked run itself, which installs every check first"},
};

TEST(ProcessWideSettings, TheReadingFindsATestProgramRunningItsTestsItself) {
  quelby::testing::expect_samples_read(
      [](const std::vector<std::string>& lines) { return tests_run_outside_the_checks({}, lines); },
      {
          {"a main of its own", "int main(int argc, char** argv) {\n  ::testing::InitGoogleTest(&argc, argv);\n"
                                "  return RUN_ALL_TESTS();\n}\n",
           {2, 3}},
          {"the checked run handed the command line",
           "int main(int argc, char** argv) {\n  quelby::testing::run_checked_tests(argc, argv);\n}\n", {}},
          {"named in a comment or a text", "// RUN_ALL_TESTS() runs them\n  log(\"InitGoogleTest(x)\");\n", {}},
      });
}

TEST(ProcessWideSettings, EveryTestProgramRunsItsTestsUnderTheChecks) {
  quelby::testing::expect_every_test_code_place_listed(
      fs::path(QUELBY_TREE), unchecked_runs_allowed, tests_run_outside_the_checks,
      "a test program that runs its tests itself runs them without the checks every test program keeps (a thread "
      "left running, a temporary entry left, a write into a gone reader, the task pool's rest): link the shared "
      "main, or have a main of its own hand its tests to quelby::testing::run_checked_tests "
      "(testing/test_main/checked_run.hpp)");
}

TEST(ProcessWideSettings, TheReadingFindsATestThatChangesASettingOfItsWholeProcess) {
  using Case = quelby::testing::LinesSample;
  quelby::testing::expect_samples_read(setting_changes, {
           Case{"the shown language and the catalog",
                "  foundation::set_ui_language(\"de\");\n"
                "  ASSERT_TRUE(set_ui_language(row.language));\n"
                "  foundation::use_native_catalog_for_testing(sample_catalog());\n",
                {1, 2, 3}},
           Case{"the environment",
                "  ::setenv(\"USER\", \"tester\", 1);\n"
                "  unsetenv(\"HOSTNAME\");\n"
                "  ::putenv(entry);\n"
                "  clearenv();\n",
                {1, 2, 3, 4}},
           Case{"the umask and the working folder",
                "  const mode_t earlier = ::umask(0);\n"
                "  std::filesystem::current_path(folder);\n"
                "  fs::current_path(dir_);\n"
                "  EXPECT_EQ(::fchdir(was), 0);\n"
                "  ::chdir(\"/\");\n",
                {1, 2, 3, 4, 5}},
           Case{"through the scopes, or only looked at",
                "  testing::ScopedShownLanguage german(\"de\");\n"
                "  shown_language_.show(\"en\");\n"
                "  const quelby::testing::ScopedUmask umask(mask);\n"
                "  ScopedUmask umask(c.umask);\n"
                "  const fs::path working = fs::current_path();\n"
                "  const char* path = std::getenv(\"PATH\");\n"
                "  testing::ScopedEnv lang(\"LANG\", \"C\");\n",
                {}},
           Case{"the limit of every fixed-bound look, set or held through its scope",
                "  platform::hold_look_limit_for_testing(quelby::testing::eventually_limit);\n"
                "  const quelby::testing::LookLimitScope wide_looks;\n",
                {1}},
           Case{"the panic hook and the termination signals' thread",
                "  install_panic_hook(SignalComponent::host_app);\n"
                "  foundation::start_app_log();\n"
                "  close_signal_store_at_termination_signals();\n"
                "  auto ran = cell::run_cell_supervisor_program(path);\n",
                {1, 2, 3, 4}},
           Case{"a signal's handler put, or only looked at",
                "  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &earlier), 0);\n"
                "  auto previous = std::signal(SIGPIPE, SIG_IGN);\n"
                "  sigaction(SIGHUP, &old_action, nullptr);\n"
                "  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);\n"
                "  struct sigaction quiet {};\n"
                "  (void)held->signal(SIGKILL);\n"
                "  const quelby::testing::ScopedSignalHandler quiet(SIGUSR2, [](int) {});\n",
                {1, 2, 3}},
           Case{"named only in a comment or a text",
                "  // ::setenv(\"USER\", \"x\", 1) would reach the next test\n"
                "  log_line(\"set_ui_language(de) was refused\");\n",
                {}},
       });
}

TEST(ProcessWideSettings, ATestChangesItsProcessesSettingsOnlyThroughAScopeThatPutsThemBack) {
  quelby::testing::expect_every_test_line_listed(
      QUELBY_TREE, changes_process_setting, allowed,
      "a test that changes the shown language, the catalog, the environment, the umask, the working folder or a "
      "signal's handler of "
      "its whole process, or the limit of the program's fixed-bound looks, without putting it back, or sets the panic hook or the termination signals' thread "
      "outside a child that ends with its answer: use ScopedShownLanguage or KeptShownLanguage and ScopedCatalog "
      "(testing/shown_language.hpp), ScopedEnv (testing/machine_root_fixture.hpp), ScopedUmask "
      "(testing/scoped_umask.hpp), ScopedWorkingFolder (testing/working_folder.hpp), ScopedTrustedAuthority "
      "(testing/trusted_authority.hpp), ScopedSignalHandler (testing/scoped_signal_handler.hpp) or LookLimitScope "
      "(testing/look_limits.hpp), or list the place here with "
      "why (a forked child that ends with its answer)");
}

}  // namespace
