// Temporaries named after their writer's process id are swept, once the writer is gone, by the
// platform's one sweep (platform::remove_abandoned_temporaries): it tells a writer that is gone from
// a process that took its id later, and keeps the sweeper's own temporaries when its other threads
// write them. This test reads the project's own sources and fails when a function walks a folder,
// judges a process by its id and removes entries: a second sweep of its own, which the platform's
// next mend would miss. Such a function takes the platform's sweep, or is listed with why it is no
// sweep of that kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

TEST(AbandonedSweeps, EveryRemovalOfTemporariesByTheirWritersIdIsThePlatformsOneSweepOrListed) {
  const auto found = quelby::testing::flagged_functions(
                         fs::path(QUELBY_TREE),
                         {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper", "consent-prompt"},
                         quelby::testing::top_level_functions, sweeps_by_writer, {})
                         .found;
  EXPECT_TRUE(found.contains(the_sweep)) << "the platform's sweep is not read as one; the reading is broken";
  for (const auto& key : found) {
    if (key != the_sweep && !listed.contains(key))
      ADD_FAILURE() << key << " sweeps temporaries by their writer's process id itself: take the platform's one "
                    << "sweep (platform::remove_abandoned_temporaries, with OwnTemporaries::kept when other threads "
                    << "write them), or list it with why it is no such sweep";
  }
  for (const auto& [key, why] : listed)
    EXPECT_TRUE(found.contains(key)) << key << " (" << why << ") is listed but is no such place now";
}

}  // namespace
