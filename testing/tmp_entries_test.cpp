#include "testing/tmp_entries.hpp"

#include "platform/process_facts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "testing/fired_log.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/sample_run.hpp"

namespace QUELBY_FILE_SCOPE {
namespace fs = std::filesystem;
using quelby::testing::entries_left_by;

// What is pinned on the test: of the entries new since it began, the ones this process noted
// (given whole or by a path inside) and the project's names holding its writer tag (id and start) as
// a word; never an entry that was there before, another program's, a name holding the id alone (a
// later process that was handed the id of one gone), another start's or another namespace's tag, or a
// name where the tag is part of a longer one.
TEST(TmpEntries, OnlyNewEntriesThisProcessMadeArePinnedOnTheTest) {
  const fs::path tmp = "/tmp";
  constexpr std::string_view tag = "4242+5178";
  struct Case {
    const char* entry;
    const char* noted;  // a path noted during the test, or ""
    bool pinned;
  };
  for (const auto& [entry, noted, pinned] : {
           Case{"quelby-root-Ab12Cd", "/tmp/quelby-root-Ab12Cd", true},
           Case{"room-viewer-Ab12Cd", "/tmp/room-viewer-Ab12Cd/browser-tmp", true},
           Case{"quelby-root-Ab12Cd.untrusted-20261231T014936Z-a00f36ea", "/tmp/quelby-root-Ab12Cd", true},
           Case{"quelby-root-Ab12Cdx.untrusted-20261231T014936Z-a00f36ea", "/tmp/quelby-root-Ab12Cd", false},
           Case{"file-fault-fired-4242+5178-0", "", true},
           Case{"file-fault-fired-4242+5178-3.Ab12Cd", "", true},
           Case{"quelby-display-home.4242+5178.Ab12Cd", "", true},
           Case{"file-fault-fired-4242-0", "", false},
           Case{"quelby-display-home.4242.Ab12Cd", "", false},
           Case{"file-fault-fired-4242+5179-0", "", false},
           Case{"file-fault-fired-4242+51780-0", "", false},
           Case{"file-fault-fired-4242+5178+4026531836-0", "", false},
           Case{"kill-fault-fired-14242+5178-0", "", false},
           Case{"quelby-display-home.Ab12Cd", "", false},
           Case{"org.chromium.Chromium.4242+5178", "", false},
           Case{"tmux-4242", "", false},
           Case{"quelby-root-Zz99Yy", "/var/tmp/quelby-root-Zz99Yy", false},
       }) {
    SCOPED_TRACE(entry);
    std::set<std::string> noted_paths;
    if (*noted != '\0') noted_paths.insert(noted);
    const auto left = entries_left_by({"kept-from-before"}, {"kept-from-before", entry}, noted_paths, tmp, tag);
    EXPECT_EQ(left.size(), pinned ? 1u : 0u);
  }
  // One there before the test began is never this test's, noted or not.
  EXPECT_TRUE(entries_left_by({"file-fault-fired-4242+5178-0", "quelby-root-Ab12Cd"},
                              {"file-fault-fired-4242+5178-0", "quelby-root-Ab12Cd"}, {"/tmp/quelby-root-Ab12Cd"}, tmp,
                              tag)
                  .empty());
}

// The helpers name what they make by the tag the check reads: this process's id and its start.
TEST(TmpEntries, TheHelpersNameTheirEntriesByThisProcesssIdAndStart) {
  const std::string tag = quelby::testing::tmp_name_tag();
  const auto named = quelby::platform::temporary_writer_of_tag(tag);
  ASSERT_TRUE(named && named->start_ticks) << tag << ": this machine shows no start of this process";
  EXPECT_EQ(named->pid, quelby::platform::this_process_id_as_proc_shows_it()) << tag;
  quelby::testing::FiredLog log("file-fault-fired");
  const std::string name = fs::path(log.path()).parent_path().filename().string();
  EXPECT_TRUE(name.starts_with("file-fault-fired-" + tag + "-")) << name;
}

constexpr const char* sample_variable = "QUELBY_TMP_ENTRIES_SAMPLE";

// A test program's own test that leaves an entry of its own fails, naming it; one that removed what
// it made, or left only an entry it cannot be told to have made, passes. The program runs this test
// again as the sample, which makes its entries as the variable says ("<how>:<tag>").
TEST(TmpEntries, ATestThatLeavesAnEntryOfItsOwnFailsAndNamesIt) {
  const fs::path tmp = quelby::testing::tmp_folder();
  if (const char* sample = std::getenv(sample_variable)) {
    const std::string how = std::string(sample).substr(0, std::string(sample).find(':'));
    const std::string tag = std::string(sample).substr(how.size() + 1);
    if (how == "noted" || how == "removed") {
      const fs::path made = quelby::testing::make_temp_dir("quelby-tmp-sample-" + tag);
      if (how == "removed") fs::remove_all(made);
    } else if (how == "named") {
      std::ofstream(tmp / ("quelby-tmp-sample-" + tag + "-" + quelby::testing::tmp_name_tag()));
    } else if (how == "unnamed") {
      std::ofstream(tmp / ("quelby-tmp-sample-" + tag + "-unnamed"));
    } else if (how == "reused") {
      // Made meanwhile by another process under this program's id alone: a child an earlier test
      // program left, whose id the system has since handed to this one, naming its own entry.
      std::ofstream(tmp / ("quelby-tmp-sample-" + tag + "-" + std::to_string(::getpid())));
    }
    return;
  }
  const std::string tag = "t" + std::to_string(::getpid());
  struct Case {
    const char* how;
    bool fails;
  };
  for (const auto& [how, fails] : {Case{"noted", true}, Case{"named", true}, Case{"removed", false},
                                   Case{"unnamed", false}, Case{"reused", false}}) {
    SCOPED_TRACE(how);
    const auto [started, output, status] = quelby::testing::run_this_program_as_sample(
        sample_variable, std::string(how) + ":" + tag, "TmpEntries.ATestThatLeavesAnEntryOfItsOwnFailsAndNamesIt");
    ASSERT_TRUE(started);
    std::string left;
    for (const auto& name : quelby::testing::tmp_listing(tmp)) {
      if (!name.starts_with("quelby-tmp-sample-" + tag)) continue;
      left = name;
      fs::remove_all(tmp / name);
    }
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status) != 0, fails) << output;
    if (fails) {
      EXPECT_NE(output.find("this test left 1 entry"), std::string::npos) << output;
      EXPECT_NE(output.find((tmp / left).string()), std::string::npos) << output;
    }
  }
}

}  // namespace
