// A reader that refuses a file (another account's, one others may write, a link) answers a bare
// "Access is denied." unless its caller names the file: a person shown that text cannot tell which
// file to look at. This test reads every shipped function that reads a file under an owner check and
// fails when the failure's text is handed on (an error text, a log line) without the file's path
// beside it, outside the list below, each place with why.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const std::map<std::string, std::string> known = {
    {"host/common/daemon_update_status.cpp:read_daemon_update_failure",
     "the coded text names the file in its own {path} argument beside {error}"},
    {"host/uninstall/elevated_removal.cpp:factory_uninstall",
     "the cause is put in a text that names config_path on the line after"},
};

// Readers that answer their defaults (nothing recorded, the default preference) for a file they
// were refused, and say nothing of it, each with why.
const std::map<std::string, std::string> silent = {
    {"platform/scheduled_tasks.cpp:ask_hosted_host_to_end",
     "left: root's record of a hosted task; the platform has no log of its own here, and the end it "
     "cannot ask for is answered by the caller's check that the task still runs"},
    {"platform/scheduled_tasks.cpp:simulate_system_start",
     "left: a task record of an account refused at a simulated start; the platform has no log of its own"},
    {"platform/scheduled_tasks.cpp:run_task_host",
     "left: the task host of a record it is refused ends with 1 and starts nothing; the platform has no log here"},
    {"platform/credentials.cpp:enumerate_credentials",
     "a vault file the account does not own alone is no credential of its own (a damaged one, one copied in from "
     "another vault): the platform has no log, and read_credential hands the same refusal on for one name"},
    {"platform/power_requests.cpp:list_power_requests",
     "a record another account left for a process it does not run is nobody's request, and each is passed over "
     "silently: saying each would let another account grow the log; no request is written back"},
    {"host/packs/voice_files.cpp:read_voice_installation",
     "the refusal comes as a coded text without its cause (read_private_voice_file); voice_status tells a "
     "configuration that is no private file, and every writer of the record reads it again through "
     "read_installation_to_settle, which refuses"},
};

// Each place that takes a reader's answer when that reader answers its defaults for a refused file
// and then writes or removes a file ("<reader> <- <user>"), with why nothing the refused file held
// is lost: either what it writes is another file, or its write does not go over a refused one.
const std::map<std::string, std::string> written_after_defaults = {
    {"host/cell/cell_runtime.cpp:read_small <- host/cell/cell_runtime.cpp:align_runtime_pointers",
     "the pointers are copies of the target state, written again from it"},
    {"host/cell/cell_runtime.cpp:read_small <- host/cell/cell_runtime.cpp:place_release",
     "converted: a release is not replaced while the supervisor's configuration cannot be read "
     "(unreadable_supervisor_config)"},
    {"host/cell/cell_runtime.cpp:read_small <- host/cell/cell_runtime.cpp:prune_cell_runtimes",
     "converted: nothing is pruned while the supervisor's configuration cannot be read"},
    {"host/cell/supervisor_install.cpp:configured_cell <- host/cell/supervisor_install.cpp:restore_interrupted_install",
     "only the Cell's name comes from it; the copies put back are read with read_existing, which refuses"},
    {"host/computers/linux_image_init.cpp:candidate_addresses <- host/computers/linux_image_init.cpp:initialize_linux_image",
     "writes the image's seed files and its record, never the machine's configuration it read"},
    {"host/foundation/messages.cpp:read_preference_file <- host/foundation/messages.cpp:set_ui_language",
     "the file holds the one choice the owner replaces: nothing else of it could be kept"},
    {"host/foundation/signals.cpp:read_signal_file_kept <- host/foundation/signals.cpp:refused_signals_file_taken_back",
     "converted: no flush writes over a signals file the open could not read, until it reads again (merged first, "
     "or kept aside when torn or this account's over the cap) or is gone; a refused one is not moved"},
    {"host/foundation/signals.cpp:read_signal_file_kept <- host/foundation/signals.cpp:import_panic_record",
     "a refused record is neither merged nor removed; one of this account's over the cap is kept aside whole"},
    {"host/foundation/signals.cpp:read_signal_file_kept <- host/foundation/signals.cpp:open_locked",
     "converted: a refused signals file marks the store so that no flush writes over it; one of this account's "
     "over the cap is kept aside whole and the store goes on"},
    {"host/foundation/signals.cpp:read_signal_file_kept <- host/foundation/signals.cpp:write_panic_record",
     "converted: a panic over a refused record leaves it and is said on the standard error; one of this "
     "account's over the cap is kept aside whole first"},
    {"host/records/cell_hosted_backup.cpp:load_hosted_backup_status <- host/network/host_status.cpp:collect_host_status",
     "writes the ownership record, never the backup status"},
    {"host/records/cell_hosted_backup.cpp:load_hosted_backup_status <- host/uninstall/factory_uninstall.cpp:settlement_defaults",
     "a refused status reads unverified, and the uninstall then removes nothing"},
    {"host/records/cell_supervisor_status.cpp:read_supervisor_status_file <- host/cell/cell_runtime_follow.cpp:default_supervisor_seams",
     "the status is the supervisor's, written whole from its own state; the seams write its configuration"},
    {"host/service/host_config.cpp:read_config_object <- host/care/it_care.cpp:it_care_convert_to_workspace",
     "takes the host id; writes the IT care ownership record"},
    {"host/service/host_config.cpp:read_config_object <- host/network/enrollment.cpp:register_host",
     "takes the host profile; writes the network enrolment state, whose keys it sets whole"},
    {"host/service/host_config.cpp:read_config_object <- host/network/host_status.cpp:collect_host_status",
     "takes settings; writes the ownership record"},
    {"host/service/host_config.cpp:read_config_object <- host/network/private_network_commands.cpp:clear_old_private_network",
     "takes the host id for the elevated clear; writes no configuration"},
    {"host/service/host_config.cpp:read_config_object <- host/service/host_config.cpp:migrate_coordinator_url",
     "a refused configuration names no address to move, so nothing is written"},
    {"host/service/host_config.cpp:read_config_object <- host/shell/command_dispatch.cpp:shell_command_services",
     "a table of services, each its own: none writes the configuration from what another read"},
    {"host/service/host_config.cpp:read_config_object <- host/shell/desktop_app.cpp:default_setup_services",
     "a table of services: the login item is what it writes"},
    {"host/service/network_enrollment_state.cpp:read_state_file <- host/network/enrollment.cpp:store_network_state",
     "every key the state file holds is set by the call (host, completion, deferral): nothing of it is kept"},
    {"host/service/network_enrollment_state.cpp:read_state_file <- host/service/network_enrollment_state.cpp:record_network_enrollment",
     "the same"},
    {"host/update/auto_update.cpp:load_auto_update <- host/commands/update_commands.cpp:add_update_commands",
     "a table of commands, each its own"},
    {"host/update/auto_update.cpp:load_auto_update <- host/update/auto_update.cpp:schedule_automatic_update",
     "writes the booking only, through save_update_schedule (refused_booking); never the preference"},
    {"host/update/auto_update.cpp:load_auto_update <- host/update/auto_update.cpp:set_auto_update",
     "the preference it rewrites is read by change_preference, which refuses"},
    {"host/update/auto_update.cpp:load_auto_update <- host/update/auto_update.cpp:start_auto_update",
     "the defaults hold no declined version, so nothing is written"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/auto_update.cpp:schedule_automatic_update",
     "converted: save_update_schedule refuses to book over a refused booking (refused_booking)"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:save_update_schedule_if",
     "a refused booking returns before this read (refused_booking), so the read in the turn only decides whether "
     "the caller still wants its booking"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/auto_update.cpp:set_auto_update",
     "clears only an automatic booking it read"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/auto_update.cpp:update_now_through_host_service",
     "converted: save_update_schedule refuses to book over a refused booking"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:cancel_scheduled_update",
     "converted: a cancel of a refused booking answers the file and the cause and removes nothing"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:withdraw_unbooked_request",
     "a refused booking returns before this read (refused_booking, asked again in the turn), and nothing is written "
     "to the booking: only the request left without one is withdrawn"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:clear_booking_read",
     "acts only when the booking reads and is the one held"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:clear_schedule_if_current",
     "acts only when the booking reads and is the one held"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:forget_schedule_if_current",
     "the same"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:swap_schedule_if_current",
     "the same"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:write_schedule_if_current",
     "the same"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_tick.cpp:give_up",
     "declines and clears only a booking it read, through the checks above"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_tick.cpp:run_scheduled_update",
     "acts only on a booking it read"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_tick.cpp:start_update_schedule",
     "removes only a booking it read"},
    {"platform/credentials.cpp:enumerate_credentials <- host/uninstall/windows_uninstall.cpp:remove_user_registrations",
     "deletes only the credentials it read; a refused vault file stays"},
    {"platform/scheduled_tasks.cpp:ask_hosted_host_to_end <- platform/scheduled_tasks.cpp:end_instance",
     "a refused record asks no host to end; the records end_instance writes are root's own"},
    {"platform/scheduled_tasks.cpp:run_task_host <- platform/scheduled_tasks.cpp:run_task_host",
     "a refused record starts nothing and writes nothing"},
    {"platform/scheduled_tasks.cpp:run_task_host <- platform/scheduled_tasks.cpp:schtasks_program_main",
     "the same"},
    {"platform/scheduled_tasks.cpp:simulate_system_start <- platform/scheduled_tasks.cpp:simulate_system_start",
     "a refused record is not started; the runs write their own records"},
    {"publisher/window_fitter.cpp:read_saved_file <- publisher/window_fitter.cpp:saved_file_taken_back_locked",
     "converted: only a saved file that reads and is torn is moved aside, to its own .torn name; a refused one "
     "is left and no save goes over it"},
    {"publisher/window_fitter.cpp:read_saved_file <- publisher/window_fitter.cpp:recover",
     "converted: a refused saved file marks the fitter so that no save goes over it"},
};

bool holds(const std::string& code, const std::string& what) { return code.find(what) != std::string::npos; }

// Whether `code` calls `name` (a call of that function, not one whose name ends with it).
bool calls(const std::string& code, const std::string& name) {
  const std::string call = name + "(";
  for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
    if (at == 0) return true;
    const char before = code[at - 1];
    if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
  }
  return false;
}

// Whether a function reads a file under an owner check: one of the checked readers, or an owner
// rule named or handed in ("pf::Owners owners").
bool reads_under_an_owner_check(const std::string& code) {
  for (const std::string form : {"read_private_file(", "read_file_private_to_current_user(", "open_owned_file(",
                                 "check_file_owner(", "Owners::own_or_root", "Owners::account_or_root(",
                                 "Owners owners", "read_signal_file(", "read_file_tail_os(",
                                 "read_own_file_if_there(", "read_own_file_keeping_oversize_aside("}) {
    if (holds(code, form)) return true;
  }
  return false;
}

// The owner-checked readers of the source whose functions are being read: a function that calls one
// of them reads under the owner check too ("auto credential = open_file(...)").
std::set<std::string> readers_of_this_source;

// The names the function gives what its reads answer ("auto bytes = read_file_capped(...)").
std::set<std::string> read_results(const std::string& code) {
  std::set<std::string> names;
  for (std::size_t at = code.find("auto "); at != std::string::npos; at = code.find("auto ", at + 1)) {
    const std::size_t name_start = at + 5;
    const std::size_t equals = code.find(" = ", name_start);
    if (equals == std::string::npos) break;
    const std::string name = code.substr(name_start, equals - name_start);
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") != std::string::npos)
      continue;
    const std::size_t end = code.find(';', equals);
    const std::string value = code.substr(equals, end == std::string::npos ? std::string::npos : end - equals);
    for (const std::string reader : {"read_file_capped(", "read_private_file(", "read_file_private_to_current_user(",
                                     "open_owned_file(", "read_signal_file(", "read_file_tail_os(", "open_no_follow(",
                                     "read_own_file_if_there(", "read_own_file_keeping_oversize_aside("}) {
      if (holds(value, reader)) names.insert(name);
    }
    for (const auto& reader : readers_of_this_source)
      if (holds(value, reader + "(")) names.insert(name);
  }
  return names;
}

// Whether a line hands the failure of one of `reads` on as text without naming a path in it.
bool hands_on_a_bare_failure(const std::string& line, const std::set<std::string>& reads) {
  bool of_a_read = false;
  for (const auto& name : reads) of_a_read = of_a_read || holds(line, name + ".error().text()");
  if (!of_a_read) return false;
  for (const std::string naming : {"failure_naming(", ".string()", "path_text(", "display("}) {
    if (holds(line, naming)) return false;
  }
  return true;
}

// Hands `look` each shipped function that reads a file under an owner check, as "<file>:<name>"
// and its code; answers how many there were.
std::size_t for_each_owner_checked_reader(const std::function<void(const std::string&, const std::string&)>& look) {
  std::size_t readers = 0;
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE),
      {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper", "consent-prompt"},
      [&](const std::string& relative, const fs::path& file) {
        const auto functions = quelby::testing::top_level_functions(file);
        std::set<std::string> checked;
        // A reader that says the refusal itself hands on no refusal for its callers to say again.
        std::set<std::string> handing_on;
        for (const auto& function : functions) {
          if (!reads_under_an_owner_check(function.code)) continue;
          checked.insert(function.name);
          if (!holds(function.code, "log_refused_read(") && !holds(function.code, "refused_read_line("))
            handing_on.insert(function.name);
        }
        for (const auto& function : functions) {
          bool through_one = false;
          for (const auto& reader : handing_on)
            through_one = through_one || (reader != function.name && calls(function.code, reader));
          if (!checked.contains(function.name) && !through_one) continue;
          ++readers;
          readers_of_this_source = handing_on;
          readers_of_this_source.erase(function.name);
          look(relative + ":" + function.name, function.code);
          readers_of_this_source.clear();
        }
      });
  return readers;
}

// What follows "if (!<name>)" at `at`: the block, or the one statement.
std::string guarded_by(const std::string& code, std::size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
  if (at < code.size() && code[at] == '{') {
    int depth = 0;
    for (std::size_t i = at; i < code.size(); ++i) {
      if (code[i] == '{') ++depth;
      if (code[i] == '}' && --depth == 0) return code.substr(at, i + 1 - at);
    }
    return code.substr(at);
  }
  const std::size_t end = code.find(';', at);
  return code.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// Whether a function answers a default for one of its reads' failures without ever looking at the
// failure (saying it with log_refused_read, naming it, handing it on, or telling missing from
// refused): "if (!bytes) return {};" with no "bytes.error()" anywhere, or "value_or(" on a read.
bool answers_a_default_unseen(const std::string& code, const std::set<std::string>& reads) {
  for (const auto& name : reads) {
    if (holds(code, name + ".error()")) continue;
    if (holds(code, name + ".value_or(")) return true;
    // Only a read that held is taken, the others passed over: "if (credential && ...)".
    if (holds(code, "if (" + name + " &&")) return true;
    const std::string test = "if (!" + name + ")";
    for (std::size_t at = code.find(test); at != std::string::npos; at = code.find(test, at + 1)) {
      const std::string then = guarded_by(code, at + test.size());
      for (const std::string answer : {"return", "continue;", "break;"})
        if (holds(then, answer)) return true;
    }
  }
  // A descriptor the owner check refused, passed over: "if (... !check_file_owner(fd, ...)) continue;".
  for (std::size_t at = code.find("check_file_owner("); at != std::string::npos;
       at = code.find("check_file_owner(", at + 1)) {
    const std::size_t line_start = code.rfind('\n', at) + 1;
    const std::string before = code.substr(line_start, at - line_start);
    if (!before.ends_with("!") && !before.ends_with("!platform::")) continue;
    const std::size_t condition = code.rfind("if (", at);
    if (condition == std::string::npos || condition < line_start) continue;
    int depth = 0;
    std::size_t close = condition + 3;
    for (; close < code.size(); ++close) {
      if (code[close] == '(') ++depth;
      if (code[close] == ')' && --depth == 0) break;
    }
    const std::string then = guarded_by(code, close + 1);
    if (holds(then, "std::unexpected(") || holds(then, "fail(")) continue;
    for (const std::string answer : {"return", "continue;", "break;"})
      if (holds(then, answer)) return true;
  }
  for (const std::string reader : {"read_file_capped(", "read_private_file(", "read_file_private_to_current_user(",
                                   "read_signal_file(", "read_file_tail_os("}) {
    for (std::size_t at = code.find(reader); at != std::string::npos; at = code.find(reader, at + 1)) {
      const std::size_t end = code.find(';', at);
      if (holds(code.substr(at, end == std::string::npos ? std::string::npos : end - at), ".value_or(")) return true;
    }
  }
  return false;
}

TEST(ReadRefusals, TheReadingTellsADefaultAnsweredUnseenFromASaidOne) {
  const std::set<std::string> reads = {"bytes"};
  EXPECT_TRUE(answers_a_default_unseen("  if (!bytes) return {};\n", reads));
  EXPECT_TRUE(answers_a_default_unseen("  if (!bytes)\n    return std::nullopt;\n", reads));
  EXPECT_TRUE(answers_a_default_unseen("    if (!bytes) {\n      continue;\n    }\n", reads));
  EXPECT_TRUE(answers_a_default_unseen(
      "  return pf::read_file_capped(path, 9, pf::Links::refuse, pf::Owners::own_or_root).value_or(\"\");\n", {}));
  EXPECT_FALSE(answers_a_default_unseen(
      "  if (!bytes) {\n    foundation::log_refused_read(bytes.error(), path);\n    return {};\n  }\n", reads));
  EXPECT_FALSE(answers_a_default_unseen("  if (!bytes) return std::unexpected(failure_naming(bytes.error(), p));\n", reads));
  EXPECT_FALSE(answers_a_default_unseen("  if (!bytes) ok = false;\n", reads));
  EXPECT_TRUE(answers_a_default_unseen("    if (bytes && matches(*bytes)) found.push_back(*bytes);\n", reads));
  EXPECT_TRUE(answers_a_default_unseen(
      "    if (!file.valid() || !check_file_owner(file.get(), Owners::own_or_root)) continue;\n", {}));
  EXPECT_FALSE(answers_a_default_unseen(
      "  if (!platform::check_file_owner(fd, platform::Owners::own_or_root))\n"
      "    return std::unexpected(NativeError::plain(\"the file was replaced\"));\n",
      {}));
}

// A reader that answers its defaults in place of a file it was refused leaves the owner with a
// setting fallen back and no word of which file: each such reader looks at the failure (says it,
// naming the file and the cause, with foundation::log_refused_read, or hands it on), outside the
// list above.
TEST(ReadRefusals, EveryOwnerCheckedReadThatAnswersItsDefaultsSaysTheRefusal) {
  std::set<std::string> unseen;
  for_each_owner_checked_reader([&](const std::string& key, const std::string& code) {
    if (answers_a_default_unseen(code, read_results(code))) unseen.insert(key);
  });
  EXPECT_TRUE(quelby::testing::found_as_listed(unseen, silent,
                                               " answers its defaults for a refused file and says nothing of it",
                                               " is listed but says the refusal now, or reads no file"));
}

// ---- a file taken for its defaults, then written back ----------------------------------------

// Whether a function's own code writes or removes a file: a call of a writer of the tree's ("write_",
// "store_", "save_", "persist", "flush_", "replace_", "remove_", "delete_", "clear_" and the like)
// or a removal by the library.
const std::set<std::string> not_a_file_write = {"remove_prefix", "remove_suffix", "record_signal", "write_spool",
                                                 "clear_nonblock", "replace_all_literal", "write_all"};

bool writes_a_file_itself(const std::string& code) {
  for (const std::string removal : {"fs::remove(", "std::filesystem::remove(", "filesystem::remove_all(",
                                    "fs::remove_all(", "fs::rename(", "std::filesystem::rename(", "::unlink(",
                                    "::rename("}) {
    if (holds(code, removal)) return true;
  }
  for (std::size_t at = code.find('('); at != std::string::npos; at = code.find('(', at + 1)) {
    std::size_t start = at;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(code[start - 1])) || code[start - 1] == '_')) --start;
    const std::string name = code.substr(start, at - start);
    for (const std::string prefix : {"write_", "store_", "save_", "persist", "flush_", "replace_", "remove_", "delete_",
                                     "clear_", "forget_", "record_", "cancel_"}) {
      if (!name.starts_with(prefix) || not_a_file_write.contains(name)) continue;
      bool names_a_thing = false;  // record_path(), write_spool_text(), store_unavailable_reason(): no write
      for (const std::string made : {"_text", "_json", "_path", "_stem", "_name", "_spans", "_reason"})
        names_a_thing = names_a_thing || name.ends_with(made);
      if (!names_a_thing) return true;
    }
  }
  return false;
}

struct TreeFunction {
  std::string file;  // relative to the tree
  std::string name;
  std::string code;
  std::string key() const { return file + ":" + name; }
};

// Every top-level function of the shipped sources.
std::vector<TreeFunction> shipped_functions() {
  std::vector<TreeFunction> all;
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE),
      {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper", "consent-prompt"},
      [&](const std::string& relative, const fs::path& file) {
        for (auto& function : quelby::testing::top_level_functions(file))
          all.push_back({relative, function.name, std::move(function.code)});
      });
  return all;
}

// Whether the source `file` includes `header` (both relative to the tree).
bool includes(const std::string& file, const std::string& header) {
  static std::map<std::string, std::set<std::string>> seen;
  auto found = seen.find(file);
  if (found == seen.end()) {
    std::set<std::string> headers;
    std::ifstream in(fs::path(QUELBY_TREE) / file);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("#include \"")) continue;
      const std::size_t end = line.find('"', 10);
      if (end != std::string::npos) headers.insert(line.substr(10, end - 10));
    }
    found = seen.emplace(file, std::move(headers)).first;
  }
  return found->second.contains(header);
}

// Whether `name`, defined in the source `file`, can be called from another source: the header
// beside the source declares it.
bool declared_beside(const std::string& file, const std::string& name) {
  std::ifstream in(fs::path(QUELBY_TREE) / fs::path(file).replace_extension(".hpp"));
  for (std::string line; std::getline(in, line);)
    if (calls(quelby::testing::code_of(line), name)) return true;
  return false;
}

// Whether `user` calls `callee` as the function defined in `callee_file`: from the same source, or
// from another when the callee's header declares it.
bool calls_function(const TreeFunction& user, const std::string& callee_file, const std::string& callee) {
  if (!calls(user.code, callee)) return false;
  if (user.file == callee_file) return true;
  const std::string header = fs::path(callee_file).replace_extension(".hpp").generic_string();
  return includes(user.file, header) && declared_beside(callee_file, callee);
}

// Whether a reader answers its defaults for a file it was refused: it says the refusal
// (log_refused_read, refused_read_line) and goes on with its defaults, or answers them unseen.
bool answers_defaults_for_a_refusal(const std::string& code) {
  return holds(code, "log_refused_read(") || holds(code, "refused_read_line(") ||
         answers_a_default_unseen(code, read_results(code));
}

// The functions of the tree that write or remove a file, themselves or through a function of the
// tree that does.
class TreeWriters {
 public:
  explicit TreeWriters(const std::vector<TreeFunction>& all) : all_(all) {
    for (const auto& f : all_)
      if (writes_a_file_itself(f.code)) self_writers_.push_back(&f);
  }
  bool writes(const TreeFunction& f) {
    auto found = known_.find(f.key());
    if (found != known_.end()) return found->second;
    bool writer = writes_a_file_itself(f.code);
    for (const auto* callee : self_writers_)
      writer = writer || (callee->name != f.name && calls_function(f, callee->file, callee->name));
    known_[f.key()] = writer;
    return writer;
  }
  // The function `key` (defined in `file` as `name`) itself and each function that takes its answer
  // (directly, or through a wrapper that answers with it), where it writes or removes a file.
  std::vector<const TreeFunction*> writing_users(const std::string& key) {
    const std::string file = key.substr(0, key.find(':'));
    const std::string name = key.substr(key.find(':') + 1);
    std::vector<const TreeFunction*> users;
    std::vector<const TreeFunction*> wrappers;
    for (const auto& f : all_) {
      if (f.key() == key) {
        users.push_back(&f);
      } else if (calls_function(f, file, name)) {
        users.push_back(&f);
        if (!writes(f)) wrappers.push_back(&f);
      }
    }
    for (const auto* wrapper : wrappers)
      for (const auto& f : all_)
        if (f.key() != wrapper->key() && calls_function(f, wrapper->file, wrapper->name)) users.push_back(&f);
    std::vector<const TreeFunction*> writing;
    for (const auto* user : users)
      if (writes(*user)) writing.push_back(user);
    return writing;
  }

 private:
  const std::vector<TreeFunction>& all_;
  std::vector<const TreeFunction*> self_writers_;
  std::map<std::string, bool> known_;
};

// Each "<reader> <- <user>": a function of the tree that takes a reader's answer (directly, or
// through a wrapper that answers with it) when that reader answers its defaults for a refused file,
// and writes or removes a file (itself, or through a function of the tree that does). The reader
// itself counts as its own user.
std::set<std::string> defaults_written_back() {
  const auto all = shipped_functions();
  TreeWriters writers(all);
  std::set<std::string> pairs;
  for_each_owner_checked_reader([&](const std::string& key, const std::string& code) {
    if (!answers_defaults_for_a_refusal(code)) return;
    for (const auto* user : writers.writing_users(key)) pairs.insert(key + " <- " + user->key());
  });
  return pairs;
}

TEST(ReadRefusals, TheReadingTellsAWriteFromALookAndACallFromANameThatEndsWithIt) {
  EXPECT_TRUE(calls("  return read_update_schedule_file(*folder);\n", "read_update_schedule_file"));
  EXPECT_FALSE(calls("  return load_read_update_schedule_file(*folder);\n", "read_update_schedule_file"));
  EXPECT_TRUE(calls("  s.load = [] { return records::load_hosted_backup_status(); };\n", "load_hosted_backup_status"));
  EXPECT_TRUE(writes_a_file_itself("  if (auto w = write_config_object(path, config); !w) return w;\n"));
  EXPECT_TRUE(writes_a_file_itself("  std::filesystem::remove(path, ec);\n"));
  EXPECT_TRUE(writes_a_file_itself("  persist_locked();\n"));
  EXPECT_FALSE(writes_a_file_itself("  text.remove_prefix(2);\n  auto path = record_path(folder);\n"));
  EXPECT_FALSE(writes_a_file_itself("  return write_spool_text(spool);\n"));
  EXPECT_FALSE(writes_a_file_itself("  if (const auto& reason = store_unavailable_reason()) return reason;\n"));
  EXPECT_FALSE(writes_a_file_itself("  auto bytes = read_file_capped(path, 64);\n"));
}

// A reader that takes its defaults for a file it was refused (another account's, one others may
// write, one too large) is safe only while nothing writes what it answered back over that file:
// the write would lose all the refused file held (an earlier run's signals, a panic count, the
// windows to put back, a booking). Each place that uses such a reader and writes or removes a file
// is listed with why nothing is lost, and a new one fails here until it is looked at.
void expect_listed(const std::set<std::string>& found, const std::map<std::string, std::string>& listed,
                   const std::string& unlisted) {
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed, unlisted, " is listed but is no such place now"));
}

TEST(ReadRefusals, EveryWriteAfterAReadThatTookItsDefaultsIsListedWithWhyNothingIsLost) {
  expect_listed(defaults_written_back(), written_after_defaults,
                " writes after a read that takes its defaults for a refused file: see that the write never goes "
                "over the refused file, and list it");
}

// ---- a file read but not parsed, then written over ----------------------------------------------

// Whether a function reads a file and parses what it read: a read of the tree's and a parse of its
// text. Such a function takes a torn file (cut short, empty, another build's) for whatever its parse
// failure answers.
bool parses_a_file_it_read(const std::string& code) {
  bool reads = false;
  for (const std::string reader : {"read_file_capped(", "read_private_file(", "read_file_private_to_current_user(",
                                   "read_own_file_if_there(", "read_own_file_keeping_oversize_aside(",
                                   "read_signal_file(", "read_signal_file_kept(",
                                   "open_owned_file(", "read_small(", "read_saved_file(", "read_text_file(",
                                   "read_file(", "read_capped("})
    reads = reads || calls(code, reader.substr(0, reader.size() - 1));
  if (!reads) return false;
  for (const std::string parser : {"read_json_text<", "json::parse(", "read_spool(", "read_panic_record(",
                                   "config_object_of(", "public_key_pem(", "verify_identity("}) {
    if (holds(code, parser)) return true;
  }
  for (std::size_t at = code.find("parse_"); at != std::string::npos; at = code.find("parse_", at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
    std::size_t end = at;
    while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_')) ++end;
    if (end < code.size() && code[end] == '(') return true;
  }
  return false;
}

// Each "<parser> <- <user>": a function of the tree that parses a file it read, and a function that
// is it or takes its answer (directly, or through a wrapper that answers with it) and writes or
// removes a file, where neither keeps a torn file aside (set_torn_file_aside, or the daemon's
// set_key_aside, which keeps numbered copies of a key so that none replaces an earlier one).
std::set<std::string> torn_written_back() {
  const auto all = shipped_functions();
  TreeWriters writers(all);
  const auto keeps_aside = [](const TreeFunction& f) {
    return holds(f.code, "set_torn_file_aside") || holds(f.code, "set_key_aside(");
  };
  std::set<std::string> pairs;
  for (const auto& parser : all) {
    if (!parses_a_file_it_read(parser.code) || keeps_aside(parser)) continue;
    for (const auto* user : writers.writing_users(parser.key()))
      if (!keeps_aside(*user)) pairs.insert(parser.key() + " <- " + user->key());
  }
  return pairs;
}

// Each place that parses a store's file and writes or removes a file without keeping a torn one
// aside, with why a torn file is not lost: what it writes is another file, it writes only after its
// parse held, or the file is not its to move.
const std::map<std::string, std::string> torn_written_after = {
    {"host/cell/cell_runtime.cpp:read_runtime_manifest <- host/cell/cell_runtime.cpp:activate_cell_runtime",
     "writes the runtime pointers only; the manifest is a member of the release's signed archive, never written by "
     "the host, and a release whose manifest is torn is fetched again whole "
     "(CellRuntimeInstallTest.ATornManifestOfAnInstalledReleaseIsFetchedAgainWhole)"},
    {"host/cell/cell_runtime.cpp:read_runtime_manifest <- host/cell/cell_runtime.cpp:run_cell_runtime_install",
     "a release whose manifest is torn is not reused: the same release is fetched again and its verified copy "
     "takes the torn one's place (the test above)"},
    {"host/cell/cell_runtime.cpp:referenced_releases <- host/cell/cell_runtime.cpp:place_release",
     "converted: unreadable_supervisor_config refuses a configuration that does not read as one before any release is replaced"},
    {"host/cell/cell_runtime.cpp:referenced_releases <- host/cell/cell_runtime.cpp:prune_cell_runtimes",
     "converted: nothing is pruned while the configuration does not read as one (unreadable_supervisor_config)"},
    {"host/cell/cell_runtime.cpp:unreadable_supervisor_config <- host/cell/cell_runtime.cpp:place_release",
     "the check itself: a torn configuration is the supervisor's, left as it is and named"},
    {"host/cell/cell_runtime.cpp:unreadable_supervisor_config <- host/cell/cell_runtime.cpp:prune_cell_runtimes",
     "the same"},
    {"host/cell/cell_runtime.cpp:verify_runtime_tree <- host/cell/cell_runtime.cpp:install_release_tree",
     "verifies the staging it has just unpacked: a torn manifest fails its digest, and only the staging goes"},
    {"host/cell/cell_runtime.cpp:verify_runtime_tree <- host/cell/cell_runtime.cpp:run_cell_runtime_install",
     "the same, for a release on the disk: a torn manifest fails its digest, so it is fetched again"},
    {"host/common/daemon_update_status.cpp:read_daemon_update_failure <- host/network/host_status.cpp:collect_host_status",
     "a torn record reads as a failure that names its file and is shown; writes the ownership record, never "
     "the failure's"},
    {"host/common/daemon_update_status.cpp:read_daemon_update_failure <- host/shell/setup_hook.cpp:host_daemon_sync_loop",
     "a torn record reads as a failure, so the loop tries again; it writes no failure record from what it read"},
    {"host/common/host_provenance.cpp:write_current_host_provenance <- host/common/host_provenance.cpp:write_current_host_provenance",
     "parses the build's bundled file and writes another, the current copy; a torn bundle is answered and "
     "nothing written"},
    {"host/computers/linux_image_archive.cpp:extract_image_archive <- host/computers/linux_image_archive.cpp:extract_image_archive",
     "the configuration is the archive's, in this process's staging: a torn one refuses the image before anything "
     "is written (ArchiveUnpack.ATornConfigurationRefusesTheImageAndWritesNothing)"},
    {"host/computers/linux_image_archive.cpp:extract_image_archive <- host/computers/linux_image_archive.cpp:unpack_image_archive",
     "the same; it removes only this process's staging folder"},
    {"host/computers/linux_image_init.cpp:candidate_addresses <- host/computers/linux_image_init.cpp:initialize_linux_image",
     "as for a refused file: " "writes the image's seed files and its record, never the machine's configuration it read"},
    {"host/records/cell_setup_state.cpp:load_setup_state <- host/cell/managed_return.cpp:cell_hosting_purge_managed_source",
     "a torn state is answered as unreadable before anything is asked, stored or removed"},
    {"host/records/cell_setup_state.cpp:load_setup_state <- host/cell/managed_return.cpp:left_copy_purge",
     "the same: its purge stops at a state that does not load"},
    {"host/records/cell_setup_state.cpp:load_setup_state <- host/cell/managed_return.cpp:return_cell_to_managed",
     "the same"},
    {"host/records/cell_setup_state.cpp:load_setup_state <- host/cell/served_cell_replacement.cpp:settle_kept_served_cell",
     "the same: a kept copy is neither put back nor dropped beside a state that does not load"},
    {"host/service/host_config.cpp:configured_api_key <- host/care/it_care.cpp:it_care_convert_to_workspace",
     "a torn configuration holds no key: answered as not registered; writes the IT care ownership record only"},
    {"host/service/host_config.cpp:configured_api_key <- host/commands/network_commands.cpp:add_network_commands",
     "a table of commands, each its own: the workspace release answers no key and writes nothing"},
    {"host/service/host_config.cpp:forget_host_registration <- host/service/host_config.cpp:forget_host_registration",
     "a configuration that reads but is none is replaced by design: the registration must go, and a torn copy kept "
     "aside would keep its key on the disk (so a copy the owner record kept aside goes too: "
     "HostConfigTest.ForgetEmptiesTheRegistrationAndKeepsTheRest)"},
    {"host/service/network_enrollment_state.cpp:read_state_file <- host/network/enrollment.cpp:store_network_state",
     "as for a refused file: " "every key the state file holds is set by the call (host, completion, deferral): nothing of it is kept"},
    {"host/service/network_enrollment_state.cpp:read_state_file <- host/service/network_enrollment_state.cpp:record_network_enrollment",
     "the same"},
    {"host/uninstall/elevated_removal.cpp:factory_uninstall <- host/uninstall/elevated_removal.cpp:factory_uninstall",
     "a configuration that does not parse counts as registered: nothing is removed unless the owner asked for the "
     "unsaved to go with the service down (ElevatedRemovalTest.ATornConfigurationCountsAsRegisteredAndNothingIsRemoved)"},
    {"host/update/auto_update.cpp:load_auto_update <- host/commands/update_commands.cpp:add_update_commands",
     "as for a refused file: " "a table of commands, each its own"},
    {"host/update/auto_update.cpp:load_auto_update <- host/update/auto_update.cpp:schedule_automatic_update",
     "writes the booking only, through save_update_schedule, whose refused_booking keeps a torn booking aside"},
    {"host/update/auto_update.cpp:load_auto_update <- host/update/auto_update.cpp:set_auto_update",
     "the preference it rewrites is read by change_preference, which keeps a torn one aside"},
    {"host/update/auto_update.cpp:load_auto_update <- host/update/auto_update.cpp:start_auto_update",
     "as for a refused file: " "the defaults hold no declined version, so nothing is written"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/auto_update.cpp:schedule_automatic_update",
     "converted: save_update_schedule keeps a torn booking aside before it books (refused_booking)"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:save_update_schedule_if",
     "the read in the turn only decides whether the caller still wants its booking; a torn booking is kept aside "
     "before the booking is written (refused_booking), as for every booking saved"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/auto_update.cpp:set_auto_update",
     "as for a refused file: " "clears only an automatic booking it read"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/auto_update.cpp:update_now_through_host_service",
     "converted: books through save_update_schedule, which keeps a torn booking aside first"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:cancel_scheduled_update",
     "converted: a cancel keeps a torn booking aside first (refused_booking), so it removes nothing torn"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:withdraw_unbooked_request",
     "keeps a torn booking aside first (refused_booking) and writes nothing to the booking: it withdraws only the "
     "request left without one"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:clear_booking_read",
     "as for a refused file: " "acts only when the booking reads and is the one held"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:clear_schedule_if_current",
     "as for a refused file: " "acts only when the booking reads and is the one held"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:forget_schedule_if_current",
     "the same"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:swap_schedule_if_current",
     "the same"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_schedule_store.cpp:write_schedule_if_current",
     "the same"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_tick.cpp:give_up",
     "as for a refused file: " "declines and clears only a booking it read, through the checks above"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_tick.cpp:run_scheduled_update",
     "as for a refused file: " "acts only on a booking it read"},
    {"host/update/update_schedule_store.cpp:read_update_schedule_file <- host/update/update_tick.cpp:start_update_schedule",
     "as for a refused file: " "removes only a booking it read"},
    {"platform/credentials.cpp:open_file <- host/uninstall/windows_uninstall.cpp:remove_user_registrations",
     "the removal is what was asked (the session's entry by name); a file that does not open is left and said"},
    {"platform/process.cpp:cgroup_pids <- platform/process.cpp:collect_members",
     "parses the kernel's own list of a control group (cgroup.procs), which no program writes; no file is written from it"},
    {"platform/process.cpp:children_of <- platform/process.cpp:collect_members",
     "parses the kernel's own lists of a process's children (/proc/<pid>/task/*/children), which no program writes"},
    {"platform/process.cpp:children_of <- platform/process.cpp:launch",
     "the same"},
    {"platform/process.cpp:children_of <- platform/process.cpp:try_wait",
     "the same: the keeper is found among this process's children where no pidfd tells its id; nothing is written "
     "from that list"},
    {"platform/process.cpp:children_of <- platform/process.cpp:terminate",
     "the same: what the job's end then removes is socket names nothing holds, judged by the kernel, not by that list"},
    {"platform/scheduled_tasks.cpp:ask_hosted_host_to_end <- platform/scheduled_tasks.cpp:end_instance",
     "writes nothing over root's record: a torn one names no host, which is asked through its end channel, and an end "
     "it leaves running names the record (torn_record)"},
    {"platform/scheduled_tasks.cpp:read_instance <- platform/scheduled_tasks.cpp:end_instance",
     "writes nothing over the record: a torn one is answered at once naming it, the instance not said ended "
     "(read_instance's torn); its host removes it as it ends"},
    {"platform/scheduled_tasks.cpp:read_record <- platform/scheduled_tasks.cpp:end_task",
     "a torn record is refused naming it (torn_record); nothing is ended or written"},
    {"platform/scheduled_tasks.cpp:read_record <- platform/scheduled_tasks.cpp:run_task",
     "the same: nothing starts, and what a run writes is the instance's files, never the record"},
    {"platform/scheduled_tasks.cpp:read_record <- platform/scheduled_tasks.cpp:run_task_host",
     "a host whose record does not read ends before it writes anything; the run is answered failed"},
    {"platform/scheduled_tasks.cpp:read_record <- platform/scheduled_tasks.cpp:save_defined_record",
     "a replace the caller asked for writes over the very record read, torn or whole, through replace_read_file "
     "(a record saved since stays and is read again); a record that does not read for another cause is refused"},
    {"platform/scheduled_tasks.cpp:read_record <- platform/scheduled_tasks.cpp:set_task_enabled",
     "writes the record only once it read whole; a torn one is refused naming it"},
    {"platform/scheduled_tasks.cpp:read_record <- platform/scheduled_tasks.cpp:simulate_system_start",
     "starts only tasks whose record read whole, and writes no record"},
    {"platform/scheduled_tasks.cpp:simulate_system_start <- platform/scheduled_tasks.cpp:simulate_system_start",
     "the same: a record that does not read is skipped and left as it is"},
    {"platform/sessions.cpp:read_sessions_record <- host/update/boot_task.cpp:close_host_programs",
     "reads which session a process is in and writes no file it read: it removes only the pipe names of the "
     "programs it ended"},
    {"platform/sessions.cpp:read_sessions_record <- panestream-helper/query_commands.cpp:handle_session",
     "writes its answer line to standard output, no file; the sessions record is written only by "
     "write_sessions_record, which no shipped code calls"},
    {"sorvaned/internal/node_store.cpp:finish_file_set_locked <- sorvaned/internal/node_store.cpp:finish_file_set_locked",
     "a marker that does not read is refused, named and left with its staged files; files are moved only as a "
     "marker that reads names them, staged ones dropped only when there is none"},
    {"sorvaned/internal/node_store.cpp:finish_file_set_locked <- sorvaned/internal/node_store.cpp:finish_node_file_set",
     "the same (answers with it)"},
    {"sorvaned/internal/node_store.cpp:finish_file_set_locked <- sorvaned/internal/node_store.cpp:install_file_set",
     "stages a new set only once the earlier marker was finished: a torn one refuses it first"},
    {"sorvaned/internal/node_store.cpp:install_renewal <- sorvaned/internal/node_store.cpp:install_renewal",
     "a key that does not read as the certificate's refuses the renewal before anything is staged; the key is "
     "never written"},
    {"sorvaned/internal/node_store.cpp:installed_certificate_expired <- sorvaned/internal/node_store.cpp:install_renewal",
     "a certificate that does not read refuses the renewal before anything is staged (installed_network reads it "
     "first)"},
    {"sorvaned/internal/node_store.cpp:load_metadata <- sorvaned/cmd/commands.cpp:retarget",
     "a node record that does not read refuses the retarget before the controller is asked or a file written; "
     "named, left as it is"},
    {"sorvaned/internal/node_store.cpp:load_metadata <- sorvaned/internal/node_store.cpp:install_profile_bundle",
     "a node record that does not read refuses it before anything is staged; named, left as it is (only it names "
     "the controller, so it is never made anew)"},
    {"sorvaned/internal/node_store.cpp:load_metadata <- sorvaned/internal/node_store.cpp:install_profile_status",
     "the same"},
    {"sorvaned/internal/node_store.cpp:load_metadata <- sorvaned/internal/node_store.cpp:install_renewal",
     "the same"},
    {"sorvaned/internal/node_store.cpp:load_metadata <- sorvaned/internal/node_store.cpp:retarget_controller",
     "the same: refused before the controller CA or the record is written"},
    {"sorvaned/internal/node_store.cpp:load_pending_enrollment <- sorvaned/cmd/commands.cpp:enroll",
     "a record that does not read (it may hold the answer to a spent grant) refuses the enrolment before the "
     "controller is called; named, left as it is"},
    {"sorvaned/internal/node_store.cpp:load_pending_enrollment <- sorvaned/cmd/commands.cpp:retarget",
     "read through installed_node only to say what finishes a kept answer where no node is installed: a record "
     "that does not read is passed over, and the node record's own refusal stops the retarget before anything is "
     "written"},
    {"sorvaned/internal/node_store.cpp:load_pending_enrollment <- sorvaned/internal/node_store.cpp:put_back_unjudged_answer",
     "a record that does not read stops the put back before it writes; the copy stays and the run names it"},
    {"sorvaned/internal/node_store.cpp:load_pending_enrollment <- sorvaned/cmd/run.cpp:finish_kept_enrollment",
     "a record that does not read stops the run before anything is written; named, left as it is"},
};

// A file that reads but does not parse (cut short by a crash, left empty, written by another
// build) is no "nothing recorded": a store that started fresh over it and wrote would lose all it
// held. Each place that parses a file it read and then writes keeps a torn one aside through
// set_torn_file_aside, or is listed with why nothing is lost; a new one fails here until looked at.
TEST(TornFiles, EveryWriteAfterAParseOfAFileKeepsATornOneAsideOrIsListed) {
  expect_listed(torn_written_back(), torn_written_after,
                " writes after parsing a file it read, and keeps no torn file aside (foundation::set_torn_file_aside): "
                "see that a torn file is never written over, and list it");
}

TEST(TornFiles, TheReadingTellsAParseOfAFileItReadFromOtherCode) {
  EXPECT_TRUE(parses_a_file_it_read(
      "  auto bytes = read_own_file_if_there(path, 9, links);\n  auto p = records::parse_preference(**bytes);\n"));
  EXPECT_TRUE(parses_a_file_it_read("  auto text = read_small(p);\n  auto v = nlohmann::json::parse(*text);\n"));
  EXPECT_FALSE(parses_a_file_it_read("  auto v = nlohmann::json::parse(body);\n  write_file(path, v);\n"));
  EXPECT_FALSE(parses_a_file_it_read("  auto text = read_small(p);\n  auto v = reparse_(text);\n"));
  // A key read back is parsed by what takes its public half or checks it against a certificate.
  EXPECT_TRUE(parses_a_file_it_read("  auto key = read_capped(dir / node_file::key);\n  auto pub = public_key_pem(*key);\n"));
  EXPECT_TRUE(parses_a_file_it_read(
      "  auto key = read_capped(dir / node_file::key);\n  if (auto r = verify_identity(ca, cert, *key); !r) return r;\n"));
  EXPECT_FALSE(parses_a_file_it_read("  auto key = new_node_key();\n  auto pub = public_key_pem(key->private_pem);\n"));
}

// ---- a file of the account's own over its cap ----------------------------------------------------

// Whether a function reads a file of the account's own under a size cap: such a read refuses a file
// larger than the cap as it refuses another account's.
bool reads_an_own_capped_file(const std::string& code) {
  for (const std::string reader : {"read_own_file_if_there", "read_signal_file_kept", "read_signal_file"})
    if (calls(code, reader)) return true;
  return false;
}

// Each function that reads a file of the account's own under a cap and does not keep one over the
// cap aside (over_the_cap), with what it does with such a file.
const std::map<std::string, std::string> own_over_the_cap = {
    {"host/cell/cell_runtime.cpp:unreadable_supervisor_config",
     "the supervisor's configuration, not this program's: named, and no release goes for it"},
    {"host/foundation/app_log.cpp:read_own_file_if_there", "the reader itself: hands the refusal on"},
    {"host/foundation/signals.cpp:read_signal_file", "the reader's wrapper for the panic path of a flush"},
    {"host/foundation/signals.cpp:read_signal_file_kept", "the store's reader: hands the refusal on"},
};

// A store's file of the account's own larger than its writer ever makes it is refused by a capped
// read as another account's is; taken for refused for good, it keeps every later write of the store
// from being saved (every run's signals, every panic). Each place that reads such a file keeps one
// over the cap aside, whole, or is listed with what it does with one; a new one fails here.
TEST(OwnFilesOverTheCap, EveryReadOfAnOwnCappedFileKeepsOneOverTheCapAsideOrIsListed) {
  std::set<std::string> found;
  for (const auto& f : shipped_functions())
    if (reads_an_own_capped_file(f.code) && !holds(f.code, "over_the_cap(")) found.insert(f.key());
  expect_listed(found, own_over_the_cap,
                " reads a file of the account's own under a cap: keep one over the cap aside, or list it");
}

TEST(OwnFilesOverTheCap, TheReadingTellsAnOwnCappedReadFromOtherReads) {
  EXPECT_TRUE(reads_an_own_capped_file("  auto text = read_own_file_if_there(path, 9, links);\n"));
  EXPECT_TRUE(reads_an_own_capped_file("  auto kept = read_signal_file_kept(panic_path);\n"));
  EXPECT_FALSE(reads_an_own_capped_file("  auto text = platform::read_file_capped(path, 9);\n"));
}

TEST(ReadRefusals, TheReadingTellsABareFailureFromANamedOne) {
  const auto reads = read_results(
      "  auto bytes = platform::read_file_capped(path, 64, platform::Links::refuse,\n"
      "                                          platform::Owners::own_or_root);\n"
      "  auto written = platform::write_file_atomic(path, text);\n");
  EXPECT_EQ(reads, (std::set<std::string>{"bytes"}));
  EXPECT_TRUE(reads_under_an_owner_check("Result<std::string> load_token(const fs::path& path, pf::Owners owners) {"));
  EXPECT_TRUE(hands_on_a_bare_failure("    return std::unexpected(bytes.error().text());", reads));
  EXPECT_TRUE(hands_on_a_bare_failure("  if (!bytes) return std::unexpected(\"read the key: \" + bytes.error().text());", reads));
  EXPECT_FALSE(hands_on_a_bare_failure("    return std::unexpected(platform::failure_naming(bytes.error(), path));", reads));
  EXPECT_FALSE(hands_on_a_bare_failure("  return std::unexpected(\"read \" + path.string() + \": \" + bytes.error().text());", reads));
  EXPECT_FALSE(hands_on_a_bare_failure("  return std::unexpected(\"write: \" + written.error().text());", reads));
}

TEST(ReadRefusals, EveryOwnerCheckedReadThatHandsOnItsFailureNamesTheFile) {
  std::set<std::string> bare;
  const std::size_t readers = for_each_owner_checked_reader([&](const std::string& key, const std::string& code) {
    const auto reads = read_results(code);
    std::size_t at = 0;
    for (std::size_t end; at < code.size(); at = end + 1) {
      end = code.find('\n', at);
      if (end == std::string::npos) end = code.size();
      if (hands_on_a_bare_failure(code.substr(at, end - at), reads)) {
        bare.insert(key);
        break;
      }
    }
  });
  EXPECT_GT(readers, 20u);
  EXPECT_TRUE(quelby::testing::found_as_listed(bare, known, " hands on a read's failure without naming the file",
                                               " is listed but names the file now, or reads no file"));
}

// The stand-ins' own checks of the files and folders they keep their state in (a lock, a pipe's
// socket, a task's folder, record or instance lock) answer access denied naming the path and why
// (platform::refusal_naming): a bare "Access is denied." from them reaches the owner as a task, pipe
// or lock that would not start, with nothing to look at. This reads those sources and fails for a
// bare access denied outside the list, each place with why it names no path.
const quelby::testing::AllowedPlaces bare_refusals = {
    {{"platform/files.cpp", "    return std::unexpected(os_error_from_code(win_error::access_denied));"},
     "check_file_owner: the owner-checked readers' refusal, which their callers name (failure_naming; the "
     "test above reads them)"},
    {{"platform/files.cpp", "if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode)) return std::unexpected(os_error_from_code("},
     "open_owned_file: the same"},
    {{"platform/files.cpp", "if (!owners.allows(handle.get(), st)) return std::unexpected(os_error_from_code("},
     "open_owned_file: the same"},
    {{"platform/scheduled_tasks.cpp", "if (ambiguous) return std::unexpected(os_error_from_code("},
     "a name several other accounts use: no one file is refused, and Windows answers access denied"},
    {{"platform/scheduled_tasks.cpp", "if (folder.account != ::geteuid() && ::geteuid() != 0) return std::unexpected("},
     "a caller that may not act for the task's account: a permission, not a file"},
    {{"platform/scheduled_tasks.cpp", "if (for_another && !acts_for_every_account()) return std::unexpected("},
     "the same, at a registration"},
    {{"platform/scheduled_tasks.cpp", "if (named && *named != *principal) return std::unexpected(os_error_from_code("},
     "a name that carries another account than the task runs as: a request refused, no file"},
};

bool answers_bare_access_denied(const std::string& line) {
  return holds(quelby::testing::code_of(line), "os_error_from_code(win_error::access_denied)");
}

TEST(ReadRefusals, TheStandInsRefusalsOfTheirOwnFilesNameThem) {
  const auto reading = quelby::testing::read_sources(
      fs::path(QUELBY_TREE),
      [](const fs::path& relative) {
        const std::string text = relative.generic_string();
        return text == "platform/files.cpp" || text == "platform/pipe.cpp" || text == "platform/scheduled_tasks.cpp";
      },
      bare_refusals, quelby::testing::lines_taken_by(answers_bare_access_denied), quelby::testing::MatchIn::code);
  EXPECT_EQ(reading.files, 3u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a bare access denied where the stand-ins refuse a file of their own (use "
                                        "platform::refusal_naming, or list the place with why it names no path):\n"
                                     << listing.str();
  for (const auto& [place, why] : bare_refusals)
    EXPECT_EQ(reading.allowed_hits.count(place) ? reading.allowed_hits.at(place) : 0, 1)
        << place.first << " (" << why << ") is listed once";
}

}  // namespace
