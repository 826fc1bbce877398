// Every file the platform layer names after a name that comes from outside (a task, a service, a
// pipe, an event, a credential's target) must fit a file name's 255 bytes for the longest name it
// accepts, and for the longest name an earlier build accepted: otherwise a name it took in answers
// "too long" only once its longest file (a temporary, an instance record) is made. This test reads
// the platform sources and fails when a line joins a path from a computed name that the list below
// does not hold, with why that name always fits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

// "<file>: <code>" of each place, and why what it names fits.
const std::map<std::string, std::string> listed = {
    {"platform/files.cpp: name_ = path.parent_path() / (staging_start(path) + temporary_writer_tag() + \"-\" +",
     "the file's name is cut (stem_that_fits) to leave room for the dot, the infix, the longest tag, a count and "
     "the suffix"},
    {"platform/files.cpp: return path.parent_path() / (replace_temporary_start(path) + temporary_writer_tag() + \"-\" +",
     "the file's name is cut (stem_that_fits) to leave room for the dots, the longest tag, a count and the suffix"},
    {"platform/files.cpp: return copy.parent_path() / (stem_that_fits(name, longest_file_name - number.size(), '~') + number);",
     "cut to leave room for the number"},
    {"platform/credentials.cpp: return vault / (stem + std::string(file_extension));",
     "the stem is the SHA-256 of the target in hexadecimal: 64 bytes"},
    {"platform/files.cpp: return folder / (name + \".note\");", "a 16-digit hash of the account folder's place"},
    {"platform/files.cpp: auto made = make_account_folder(place.shared / (place.name + \".\" + suffix), place.account, place.mode);",
     "an account's folder: its SID or number and a short suffix"},
    {"platform/named_event.cpp: return events_dir() / to_hex(bytes);", "an event name of at most 120 bytes, 240 in hexadecimal"},
    {"platform/pipe.cpp: return std::optional<fs::path>(**folder / *name);",
     "a pipe name of at most 255 bytes (pipe_base_name), its socket file itself; a bind of one too long for a socket "
     "address is answered 206"},
    {"platform/pipe.cpp: const fs::path path = folder.path / *name;", "as above"},
    {"platform/pipe.cpp: const fs::path path = *folder / *name;", "as above"},
    {"platform/pipe.cpp: state->path = **folder / *name;", "as above"},
    {"platform/power_requests.cpp: auto path = power_requests_dir() / (temporary_writer_tag() + \"-\" + std::to_string(next.fetch_add(1)) + \".json\");",
     "the writer's tag and a count: numbers and '+' only"},
    {"platform/scheduled_tasks.cpp: return folder.path / (task_stem_in(folder, name) + std::string(suffix));",
     "the task stem, shortened to leave room for the longest suffix and temporary; the whole escaped name only to "
     "end an earlier build's instance, by files that build made"},
    {"platform/scheduled_tasks.cpp: return hosted_instances_dir() / (folder.principal + \".\" + task_stem_in(folder, name) + std::string(suffix));",
     "the task stem leaves room for the longest SID too"},
    {"platform/scheduled_tasks.cpp: return folder / whole;",
     "an earlier build's file under the whole escaped name, named only where that name fits (earlier_task_file); "
     "looked for, locked, set aside under the stem or removed, and made only as that build's own lock beside its "
     "record"},
    {"platform/pipe.cpp: fs::path held_path = held_file_path(folder) / name;",
     "a name the sweep found in the folder: a file that is there"},
    {"platform/service_manager.cpp: fs::path whole_key_config_path(const std::string& key) { return service_table_dir() / (key + \".json\"); }",
     "the service key, shortened to leave room for the status's temporary, or an earlier build's whole key (only read "
     "and removed there: its writes go under the shortened key)"},
    {"platform/service_manager.cpp: fs::path status_path(const std::string& key) { return service_table_dir() / (file_key(key) + \".status.json\"); }",
     "the shortened key, also where an earlier build's record keeps the whole one"},
    {"platform/service_manager.cpp: fs::path lock_path(const std::string& key) { return service_table_dir() / (file_key(key) + \".lock\"); }",
     "as above"},
    {"platform/service_manager.cpp: return service_table_dir() / (stem_that_fits(file_key(key), longest_control_key, '\\\\') + \".control\");",
     "shortened further to fit a socket address"},
    {"platform/service_manager.cpp: fs::path entry_lock_path(const std::string& key) { return service_table_dir() / (file_key(key) + \".entry\"); }",
     "names an in-process lock, no file"},
};

// The sources that name files, locks and sockets after outside names: in these, a path joined with
// any computed right side (a plain variable too) is a place of the kind.
const std::set<std::string> naming_sources = {"credentials.cpp", "named_event.cpp", "pipe.cpp", "scheduled_tasks.cpp",
                                              "service_manager.cpp"};

// Each call of the platform's set-aside helpers (which name the copy after the file, a suffix after
// its name) on a file named from an outside name, and why the copy's name fits.
const std::map<std::string, std::string> listed_set_asides = {
    {"platform/scheduled_tasks.cpp: auto aside = set_torn_file_aside(record, judged, torn_file_copy_path(record_path(*folder, name)));",
     "kept under the stem's record name (and its numbers), which leaves room for the longest suffix, whatever name the "
     "record had"},
    {"platform/service_manager.cpp: fs::path torn_entry_copy_path(const std::string& key) { return torn_file_copy_path(config_path(file_key(key))); }",
     "kept under the shortened key's entry name, which leaves room for the status's temporary, whatever key the entry had"},
    {"platform/service_manager.cpp: if (auto aside = set_torn_file_aside(torn, judged, torn_entry_copy_path(*key)); !aside)", "as above"},
};

// The functions of the task stand-in that take or try a task's instance lock under its stem, and
// what each does about the lock an earlier build's instance holds under the whole escaped name.
const std::map<std::string, std::string> listed_instance_lock_users = {
    {"instance_running", "tries the earlier build's locks too: its instance is seen running"},
    {"hosted_instance_running", "tries root's earlier lock too"},
    {"run_located", "takes the earlier build's locks too and hands them to the new host, which keeps them to its end; "
                    "beside that build's record it makes that build's lock in the principal's folder where it is not there"},
    {"delete_task_keeping_torn", "judges the earlier build's lock where it is (none made): that build's files stay while "
                                 "it is held, and one it cannot judge stays and is named"},
    {"hosted_files_running", "root's lock of the files an end goes by: the earlier build's where it ends by the whole name"},
    {"files_running",
     "the locks of the files an end goes by: the earlier build's where it ends by the whole name, which end_task "
     "does only where that host's record is there"},
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

TEST(OutsideNameFiles, EveryPathJoinedFromANameIsListedWithWhyItFits) {
  // A path joined with a computed name: "/ (<expression> + ...)", "/ *name" or "/ to_hex(...)".
  static const std::regex joined(R"(/ (\(\w.*\+|\*\w|to_hex\())");
  // Where outside names are turned into files, any computed right side but a name already found
  // (a path's own file name) or a number.
  static const std::regex joined_in_naming_sources(R"([\w)\]] / (?!std::to_string\()(?![\w.>-]*(\.|->)filename\(\))[*(A-Za-z_])");
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(source_root / "platform")) {
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || entry.path().extension() != ".cpp" || file.ends_with("_test.cpp") ||
        file.find("for_tests") != std::string::npos)
      continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::string code = quelby::testing::code_of(line);
      if (code.find("/ ") == std::string::npos) continue;
      const std::string outside = quelby::testing::code_outside_texts(line);
      if (!std::regex_search(outside, joined) &&
          !(naming_sources.contains(file) && std::regex_search(outside, joined_in_naming_sources)))
        continue;
      found.insert("platform/" + file + ": " + trimmed(code));
    }
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed, " (a path joined from a name: say why it fits 255 bytes)",
                                               " (listed but not found)"));
}

// A set-aside names its copy after the file ("<name>.torn"): on a file named from an outside name
// at the length a name may have (an earlier build's whole name) that suffix may not fit, so each
// such call is listed with the name its copy is kept under.
TEST(OutsideNameFiles, EverySetAsideOfAFileNamedFromANameSaysWhyItsCopyFits) {
  static const std::regex set_aside(R"(\b(set_torn_file_aside|set_torn_file_aside_by_a_second_name|torn_file_copy_path)\()");
  std::set<std::string> found;
  for (const std::string& file : naming_sources) {
    std::ifstream in(source_root / "platform" / file);
    for (std::string line; std::getline(in, line);) {
      const std::string code = quelby::testing::code_of(line);
      if (!std::regex_search(quelby::testing::code_outside_texts(line), set_aside)) continue;
      found.insert("platform/" + file + ": " + trimmed(code));
    }
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed_set_asides,
                                               " (a set-aside of a file named from a name: say why its copy fits)",
                                               " (listed but not found)"));
}

// A task's instance lock under its stem is not the only one an instance may hold: an earlier
// build's instance, started before this build came, holds one under the whole escaped name. Every
// function that takes or tries the stem's lock is listed with what it does about that one.
TEST(OutsideNameFiles, EveryUseOfATasksInstanceLockSaysWhatItDoesAboutTheEarlierBuilds) {
  std::set<std::string> found;
  for (const auto& function : quelby::testing::top_level_functions(source_root / "platform" / "scheduled_tasks.cpp")) {
    const bool takes = std::regex_search(function.code, std::regex(R"(\btry_lock_(instance|hosted|existing)\()"));
    if (!takes || function.name.starts_with("try_lock_")) continue;
    found.insert(function.name);
    if (listed_instance_lock_users.contains(function.name)) {
      EXPECT_TRUE(std::regex_search(function.code, std::regex(R"(\btry_lock_earlier_(instance|hosted)\()")))
          << function.name << " no longer tries the earlier build's lock";
    }
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed_instance_lock_users, " (takes a task's instance lock: say what it does about "
                                                              "the earlier build's)",
                                               " (listed but not found)"));
}

// What is at a name in the principal's folder is the principal's to choose: a look that follows
// links, or takes any kind of file for a host's record, lets a link or a folder stand for a host
// that is not there (an end then waited its bound out over an earlier build's lock no host held).
// Every function of the task stand-in that looks whether a name is there says what it takes.
TEST(OutsideNameFiles, EveryLookWhetherATasksFileIsThereSaysWhatItTakesForOne) {
  const std::map<std::string, std::string> listed = {
      {"action_options", "the action's working folder, a path of the definition: a folder reached through links, as the "
                         "action would reach it"},
      {"end_task", "the earlier build's host record beside its lock: a plain file of the principal's or root's at the "
                   "name itself only"},
      {"end_instance", "root's own record of a host it started, in root's folder that no other account can change"},
      {"end_unanswered_run", "the instance record of a detached half that may have made it: anything at the name only "
                             "has the instance's own end tried before the held halves are ended; they are ended either way"},
      {"ensure_hosted_instances_dir", "root's folder of hosted instances: a folder of root's, closed to others, or refused"},
      {"visible_folders", "an account's task folder: a folder the account itself or root owns, at the name itself"},
      {"found_record_path", "which name holds the task's record: anything there is answered, for the read to refuse a "
                            "link or another account's file and say so"},
      {"folders_holding", "whether a folder holds the task: anything at the record's name, whose read then judges it; a "
                          "look that failed is said"},
      {"save_defined_record", "whether a definition is made where none is or replaces one: anything at the record's "
                              "name (or held off it by a replace) is read and judged; a look that failed is said"},
      {"remove_own_task_file", "what is at a name about to be removed, at the name itself: only a plain file or FIFO of "
                               "one name, the principal's or root's, is the task's own; anything else stays and is named"},
  };
  std::set<std::string> found;
  for (const auto& function : quelby::testing::top_level_functions(source_root / "platform" / "scheduled_tasks.cpp"))
    if (std::regex_search(function.code, std::regex(R"(\b(path|name)_(present|type)\(|::lstat\()"))) found.insert(function.name);
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed, " (looks whether a name is there: say what it takes for one)",
                                               " (listed but not found)"));
}

// A lock file that does not open is said with its name where the principal could have put
// something else there (a link at it said only "The name of the file cannot be resolved by the
// system"). Every function of the task stand-in that opens an instance lock itself says what its
// failure names.
TEST(OutsideNameFiles, EveryOpenOfATasksInstanceLockSaysWhatItsFailureNames) {
  const std::map<std::string, std::string> listed = {
      {"try_lock_instance", "the stem's lock in the principal's folder: through lock_open_failure, a link said by name"},
      {"try_lock_existing", "an earlier build's lock, the principal's or root's: through lock_open_failure"},
      {"try_lock_hosted", "root's own lock in root's closed folder, which no other account can put a link in: the "
                          "open's own cause"},
      {"hold_instance", "the hold of a lock already found held: one that does not open is no hold, and the end goes on "
                        "as without one"},
  };
  std::set<std::string> found;
  for (const auto& function : quelby::testing::top_level_functions(source_root / "platform" / "scheduled_tasks.cpp")) {
    // A lock is opened where its descriptor goes to lock_when_owned, or by the lock's own path.
    const bool opens = std::regex_search(function.code, std::regex(R"(::open\(|open_with_mode\()"));
    const bool a_lock = std::regex_search(function.code, std::regex(R"(lock_when_owned\(|open\(instance_lock_path\()"));
    if (!opens || !a_lock || function.name == "lock_when_owned") continue;
    found.insert(function.name);
    if (listed.contains(function.name) && listed.at(function.name).find("lock_open_failure") != std::string::npos) {
      EXPECT_NE(function.code.find("lock_open_failure("), std::string::npos) << function.name << " no longer names its lock";
    }
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed, " (opens an instance lock: say what its failure names)",
                                               " (listed but not found)"));
}

// A task's files sit in the principal's folder, where the principal may put anything at their
// names: a removal that takes whatever is there removes a link, a folder or another account's file,
// and one that judges a lock by making it leaves that lock behind (a delete beside a link at the
// earlier build's lock left the stem's lock file). Every function of the task stand-in that removes
// a file says what it takes for the task's own.
TEST(OutsideNameFiles, EveryRemovalOfATasksFileSaysWhatItTakesForTheTasksOwn) {
  const std::map<std::string, std::string> listed = {
      {"remove_own_task_file", "the one removal in the principal's folder: a plain file or FIFO of one name, the "
                               "principal's or root's; anything else stays and is named"},
      {"remove_earlier_record", "the earlier build's record, through remove_own_task_file"},
      {"write_record", "the earlier build's record once the stem's holds the task, through remove_earlier_record"},
      {"save_defined_record", "the earlier build's record once the stem's holds the task, through remove_earlier_record"},
      {"create_task", "a replaced task's record in another principal's folder, through remove_own_task_file"},
      {"remove_task_leftovers", "the task's files of one or both sets, each through remove_own_task_file; a lock only "
                                "where its caller holds it or none is there"},
      {"open_end_channel", "what is at the end channel's name before the host makes it, through remove_own_task_file"},
      {"run_task_host", "its records and end channel through remove_own_task_file, root's record in root's closed "
                        "folder, and a deleted task's leftovers"},
      {"run_located", "root's stale record in root's closed folder; the principal's stale record through "
                      "remove_own_task_file"},
      {"delete_task_keeping_torn", "the record read just before (a plain file of the principal's or root's, or set "
                                   "aside when torn), and the leftovers of each set whose lock no instance holds"},
  };
  std::set<std::string> found;
  for (const auto& function : quelby::testing::top_level_functions(source_root / "platform" / "scheduled_tasks.cpp")) {
    if (!std::regex_search(function.code, std::regex(R"(\bfs::remove(_all)?\(|::unlink(at)?\(|::rmdir\(|\bremove_(own_task_file|task_leftovers|earlier_record)\()")))
      continue;
    found.insert(function.name);
    const auto& why = listed.contains(function.name) ? listed.at(function.name) : std::string();
    if (why.find("through remove_own_task_file") != std::string::npos) {
      EXPECT_NE(function.code.find("remove_own_task_file("), std::string::npos) << function.name << " no longer judges what it removes";
    }
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed, " (removes a task's file: say what it takes for the task's own)",
                                               " (listed but not found)"));
}

}  // namespace
