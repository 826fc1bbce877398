// Temporaries named after their writer's process id are swept, once the writer is gone, by the
// platform's one sweep (platform::remove_abandoned_temporaries): it tells a writer that is gone from
// a process that took its id later, and keeps the sweeper's own temporaries when its other threads
// write them. This test reads the project's own sources and fails when a function walks a folder,
// judges a process by its id and removes entries: a second sweep of its own, which the platform's
// next mend would miss. Such a function takes the platform's sweep, or is listed with why it is no
// sweep of that kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;

bool holds_any(const std::string& code, std::initializer_list<const char*> texts) {
  for (const char* text : texts)
    if (code.find(text) != std::string::npos) return true;
  return false;
}

// Whether a function walks a folder, judges whether a process runs by its id, and removes what it
// walked: a sweep of temporaries by their writer.
bool sweeps_by_writer(const std::string& code) {
  const bool walks = holds_any(code, {"directory_iterator", "readdir(", "scandir("});
  const bool judges = holds_any(code, {"process_alive(", "temporary_writer_runs(", "kill(pid, 0)", ", 0) == 0"});
  const bool removes =
      holds_any(code, {"remove(", "remove_all(", "unlink(", "unlinkat(", "rmdir(", "remove_tree("});
  return walks && judges && removes;
}

// The one sweep.
const std::string the_sweep = "platform/abandoned_files.cpp:remove_abandoned_temporaries";

// Each "<file>:<function>" that walks a folder, judges processes by id and removes, with why it is
// no second sweep of temporaries.
const std::map<std::string, std::string> listed = {
    {"platform/process.cpp:remove_abandoned_cgroups",
     "no temporaries: empty control groups of jobs whose holder is gone, told by asking the kernel in the "
     "holder's own PID namespace (a group named in another is never taken), removed deepest first by rmdir "
     "only, which the kernel refuses for a group that still holds processes; a holder's id taken by a later "
     "process keeps an empty group, which costs nothing"},
};

TEST(AbandonedSweeps, TheReadingTellsASweepOfItsOwnFromATakingOfThePlatformsSweep) {
  // The daemon's own copy as it was.
  EXPECT_TRUE(sweeps_by_writer(
      "  for (const auto& entry : fs::directory_iterator(dir, ec)) {\n"
      "    if (pid <= 0 || pid == ::getpid() || pf::process_alive(pid)) continue;\n"
      "    fs::remove(entry.path(), ignored);\n  }\n"));
  EXPECT_FALSE(sweeps_by_writer(
      "  pf::remove_abandoned_temporaries(dir, temporary_prefix, \"\", pf::OwnTemporaries::kept);\n"));
  // A walk that only reads who runs removes nothing.
  EXPECT_FALSE(sweeps_by_writer(
      "  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {\n"
      "    if (!process_alive(*named)) continue;\n    entries.push_back(read(it->path()));\n  }\n"));
}

// The functions of the shipped sources that `flagged` takes, each checked against `listed`: one not
// listed fails with `advice`, and a listed one no longer taken fails too. Answers those found.
std::set<std::string> expect_flagged_are_listed(const std::function<bool(const std::string&)>& flagged,
                                                const std::map<std::string, std::string>& listed,
                                                const std::set<std::string>& allowed, const std::string& advice) {
  const auto found = quelby::testing::flagged_functions(
                         fs::path(QUELBY_TREE),
                         {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper", "consent-prompt"},
                         quelby::testing::top_level_functions, flagged, {})
                         .found;
  for (const auto& key : found)
    if (!allowed.contains(key) && !listed.contains(key)) ADD_FAILURE() << key << advice;
  for (const auto& [key, why] : listed)
    EXPECT_TRUE(found.contains(key)) << key << " (" << why << ") is listed but is no such place now";
  return found;
}

TEST(AbandonedSweeps, EveryRemovalOfTemporariesByTheirWritersIdIsThePlatformsOneSweepOrListed) {
  const auto found = expect_flagged_are_listed(
      sweeps_by_writer, listed, {the_sweep},
      " sweeps temporaries by their writer's process id itself: take the platform's one sweep "
      "(platform::remove_abandoned_temporaries, with OwnTemporaries::kept when other threads write them), or list "
      "it with why it is no such sweep");
  EXPECT_TRUE(found.contains(the_sweep)) << "the platform's sweep is not read as one; the reading is broken";
}

// Whether a function puts this process's bare id into a text (a name): directly, or through a
// name that holds it. A temporary named so keeps its writer's place for any later process that
// takes the id; a writer names it with platform::temporary_writer_tag instead.
bool writes_the_bare_process_id(const std::string& code) {
  // Both forms name the id's source; a function that never asks for it puts none in a text.
  if (code.find("getpid") == std::string::npos && code.find("current_process_id") == std::string::npos) return false;
  static const std::regex direct(R"(to_string\(\s*(::)?(platform::)?(getpid|current_process_id)\(\)\s*\))");
  if (std::regex_search(code, direct)) return true;
  static const std::regex kept(R"((\w+)\s*(=|\{)\s*(static_cast<[^>]*>\()?(::)?(platform::)?(getpid|current_process_id)\(\))");
  for (std::sregex_iterator it(code.begin(), code.end(), kept), end; it != end; ++it)
    if (code.find("to_string(" + (*it)[1].str() + ")") != std::string::npos) return true;
  return false;
}

// Each "<file>:<function>" that puts the bare id into a text, with why that text is no
// temporary's name (or why it is left).
const std::map<std::string, std::string> bare_ids = {
    {"host/computers/linux_image_archive.cpp:descriptor_path",
     "a /proc path to this process's own descriptor, no name on disk"},
    {"host/packs/voice_supervisor.cpp:start_child", "the parent's id handed to the bundle, no name on disk"},
    {"host/uninstall/windows_uninstall.cpp:start_user_data_cleanup",
     "the caller's id handed to the removal helper, no name on disk"},
    {"platform/data_protection.cpp:load_or_create_key",
     "an unusable key set aside for whoever puts it right, never swept; its temporary carries the tag"},
    {"platform/power_requests.cpp:power_create_request",
     "a power request's record, kept while its holder runs: the record holds the holder's start in ticks, "
     "which its readers compare"},
    {"platform/process.cpp:make_job_cgroup",
     "a job's control group, judged by remove_abandoned_cgroups in the holder's PID namespace (listed above)"},
    {"platform/abandoned_files.cpp:temporary_writer_tag", "the tag itself: the id, then the start in ticks"},
    {"it-helper/journal.cpp:sweep_when_due",
     "left: the IT helper's journal temporaries, swept by its own rule of age and host; not yet named with the tag"},
    {"it-helper/state.cpp:write_state_file",
     "left: the IT helper's state temporaries, replaced by its own writer; not yet named with the tag"},
};

TEST(AbandonedSweeps, TheReadingFindsABareProcessIdPutIntoAName) {
  EXPECT_TRUE(writes_the_bare_process_id(
      "  const fs::path staging = runtimes / (\".install-\" + std::to_string(::getpid()));\n"));
  EXPECT_TRUE(writes_the_bare_process_id(
      "  return \".seed-\" + std::to_string(platform::current_process_id()) + \"-\" + std::to_string(ns);\n"));
  EXPECT_TRUE(writes_the_bare_process_id(
      "  const pid_t self = ::getpid();\n  auto name = \".tmp-\" + std::to_string(self);\n"));
  EXPECT_TRUE(writes_the_bare_process_id(
      "  const auto own = static_cast<std::uint32_t>(current_process_id());\n  x += std::to_string(own);\n"));
  EXPECT_FALSE(writes_the_bare_process_id(
      "  const fs::path staging = runtimes / (\".install-\" + platform::temporary_writer_tag());\n"));
  EXPECT_FALSE(writes_the_bare_process_id("  const pid_t self = ::getpid();\n  if (writer == self) continue;\n"));
}

TEST(AbandonedSweeps, NoTemporaryIsNamedWithTheWritersBareIdUnlisted) {
  expect_flagged_are_listed(writes_the_bare_process_id, bare_ids, {},
                            " puts this process's bare id into a text: a temporary named so is kept for any later "
                            "process that takes the id; name it with platform::temporary_writer_tag(), or list it "
                            "with why the text is no temporary's name");
}

// Whether a function takes names from a folder and judges by an id whether a process runs, without
// reading the writer through the platform's one reader (platform::temporary_writer_of_tag,
// temporary_writer, or its sweep): a reader of its own, which reads neither the writer's start nor
// the forms the platform's next mend gives.
bool judges_writers_of_names_itself(const std::string& code) {
  const bool names = holds_any(code, {"directory_iterator", "readdir(", "scandir(", "filename()"});
  const bool judges = holds_any(code, {"process_alive(", "temporary_writer_runs(", "kill(pid, 0)", "is_running(",
                                       "running_pids", "process_start_ticks("});
  const bool through_the_reader =
      holds_any(code, {"temporary_writer_of_tag(", "temporary_writer(", "remove_abandoned_temporaries("});
  return names && judges && !through_the_reader;
}

// Each "<file>:<function>" that does, with why it reads no temporary's writer from its name.
const std::map<std::string, std::string> own_readers = {
    {"platform/power_requests.cpp:list_power_requests",
     "power requests' records, no temporaries: a record counts while the process its name gives runs as the "
     "record's owner and began at the start in ticks the record holds"},
    {"host/service/temp_cleanup.cpp:temp_file_owners_from_lines",
     "reads the program names of the process snapshot for running tools and other copies of the Host; a "
     "temporary's own writer is judged from its name by the platform's reader"},
    {"host/update/update_runner.cpp:end_run_leftovers",
     "ends what an earlier runner left working in its run folder, found by working folder; the file name it reads "
     "is a program's, no temporary's"},
};

TEST(AbandonedSweeps, TheReadingFindsAReaderOfWritersInNamesOfItsOwn) {
  // The host's clean-up of its staged disk images as it was.
  EXPECT_TRUE(judges_writers_of_names_itself(
      "  for (fs::directory_iterator it(folder, ec); it != end; it.increment(ec)) listing.push_back(it->path());\n"
      "  for (const auto& [path, pid] : collect(listing)) {\n"
      "    if (owners->is_running(pid) && pid != own_pid) continue;\n    remove_temporary_path(path);\n  }\n"));
  EXPECT_TRUE(judges_writers_of_names_itself(
      "  auto pid = parse_owner_pid(path.filename().native().substr(8));\n  if (process_alive(*pid)) keep();\n"));
  EXPECT_FALSE(judges_writers_of_names_itself(
      "  auto named = platform::temporary_writer_of_tag(path.filename().native().substr(8));\n"
      "  if (named && platform::temporary_writer_runs(*named)) keep();\n"));
}

TEST(AbandonedSweeps, EveryReaderOfAWriterInANameIsThePlatformsOrListed) {
  expect_flagged_are_listed(judges_writers_of_names_itself, own_readers, {},
                            " reads names from a folder and judges by an id whether their process runs, on its own: "
                            "cut the writer's tag out of the name and read it with "
                            "platform::temporary_writer_of_tag (judged by platform::temporary_writer_runs), or list "
                            "it with why it reads no temporary's writer");
}

}  // namespace
