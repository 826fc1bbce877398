/*
 * Checks the clean-up in three layers: pure parsing of names and process lines, the folder safety
 * check, and whole sweeps over a scratch home on the real file system. The sweep tests plant
 * entries whose names carry a gone, a live or a reused process id, run the sweep, and then compare
 * what is left. Where removal can be held back by a tool running elsewhere on the machine, the
 * sweep is repeated until the expected entries are gone, and the entries that must stay are
 * checked afterwards. Several tests change the owner of an entry, which needs the right to do so.
 * The warnings are shared by the whole process, so their test clears what it adds.
 */
#include "host/service/temp_cleanup.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <stop_token>
#include <fstream>
#include <functional>

#include "platform/process_facts.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/freed_process_id.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/paused_process.hpp"
#include "testing/test_fork.hpp"

namespace quelby::service {
namespace {

namespace fs = std::filesystem;
using Match = TempNameMatch;
using K = TempNameKind;

// Mixes lower and upper case hex digits, so the names built from it pass only if both cases are
// accepted.
constexpr const char* uuid = "0123abcd-4567-89ab-cdef-0123456789AB";

// Builds the expected result for a name that proves its writer. A start left out stays nullopt,
// which is not equal to a start of 0, so a bare "<pid>" name and a tagged one cannot be mistaken
// for each other in a comparison.
Match with(std::uint32_t pid, std::optional<std::uint64_t> start = std::nullopt,
           std::optional<std::uint64_t> pid_namespace = std::nullopt) {
  return {Match::Kind::writer, pid, start, pid_namespace};
}

// Each row gives a name, the kind it is read as, and the whole expected match. An expected `{}` is
// the default match: not a temporary, id 0, no start and no namespace, so a refused name must not
// carry a half-read id either. The row with 4294967296 is one past the largest 32-bit id and has
// to be refused, not wrapped round to 0. In the tag, "4242+9" is id and start and
// "4242+9+4026532000" adds the namespace, while a fourth part or a trailing "+" makes the name no
// temporary at all.
TEST(TempNamesTest, Forms) {
  struct Case {
    std::string name;
    K kind;
    Match expected;
  };
  const Case cases[] = {
      {".k2k-host-runtime-exo-download-4242-17.tar.gz", K::download_archive, with(4242)},
      {".k2k-host-runtime-cell-linux-download-7-1.tar.gz", K::download_archive, with(7)},
      {".k2k-host-runtime-cell-windows-download-7-1.tar.gz", K::download_archive, with(7)},
      {".k2k-host-runtime-voice-windows-download-7-1.tar.gz", K::download_archive, with(7)},
      {".k2k-host-runtime-exo-download-0-17.tar.gz", K::download_archive, {}},
      {".k2k-host-runtime-exo-download-4242-.tar.gz", K::download_archive, {}},
      {".k2k-host-runtime-exo-download-4242-1a.tar.gz", K::download_archive, {}},
      {".k2k-host-other-download-4242-1.tar.gz", K::download_archive, {}},
      {"x.k2k-host-runtime-exo-download-4242-1.tar.gz", K::download_archive, {}},
      {".k2k-host-runtime-exo-download-4294967296-1.tar.gz", K::download_archive, {}},
      {".install-4242", K::install_folder, with(4242)},
      {".install-+42", K::install_folder, {}},
      {".install-4242-1734393600123456789", K::install_folder, with(4242)},
      {".install-4242-", K::install_folder, {}},
      {".install-4242-17x", K::install_folder, {}},
      {".install-", K::install_folder, {}},
      {".k2k-template-ubuntu-2604-arm64-install-9", K::template_install_folder, with(9)},
      {".runtime-status.12.tmp", K::runtime_status_file, with(12)},
      {".runtime-status..tmp", K::runtime_status_file, {}},
      {".seed-4242-3", K::seed, with(4242)},
      {".seed-4242-3.iso", K::seed, with(4242)},
      {".seed-4242-", K::seed, {}},
      {".seed-4242-3.img", K::seed, {}},
      {std::string(".stage-") + uuid, K::stage_folder, {Match::Kind::no_writer, 0, std::nullopt, std::nullopt}},
      {std::string(".stage-{") + uuid + "}", K::stage_folder, {Match::Kind::no_writer, 0, std::nullopt, std::nullopt}},
      {std::string(".stage-URN:uuid:") + uuid, K::stage_folder, {Match::Kind::no_writer, 0, std::nullopt, std::nullopt}},
      {".stage-0123abcd4567890123456789abcdef01", K::stage_folder, {Match::Kind::no_writer, 0, std::nullopt, std::nullopt}},
      {std::string(".stage-55-") + uuid, K::stage_folder, with(55)},
      {".stage-55-nope", K::stage_folder, {}},
      {std::string("..quelby-ubuntu-install.json-8-") + uuid + ".tmp", K::install_record, with(8)},
      {std::string("..quelby-ubuntu-install.json-8-") + uuid, K::install_record, {}},
      // The writer's tag of this version: its id and its start in clock ticks.
      {".k2k-host-runtime-exo-download-4242+99-17.tar.gz", K::download_archive, with(4242, 99)},
      {".install-4242+99", K::install_folder, with(4242, 99)},
      {".install-4242+99-1734393600123456789", K::install_folder, with(4242, 99)},
      {".install-4242+", K::install_folder, {}},
      {".install-4242+9+9+9", K::install_folder, {}},
      {".install-4242+9+", K::install_folder, {}},
      // A writer in a PID namespace of its own: the namespace after its start.
      {".install-4242+9+4026532000", K::install_folder, with(4242, 9, 4026532000)},
      {".install-4242+9+4026532000-1734393600123456789", K::install_folder, with(4242, 9, 4026532000)},
      {".runtime-status.12+5+4026532000.tmp", K::runtime_status_file, with(12, 5, 4026532000)},
      {".k2k-template-ubuntu-2604-arm64-install-9+1", K::template_install_folder, with(9, 1)},
      {".runtime-status.12+5.tmp", K::runtime_status_file, with(12, 5)},
      {".seed-4242+7-3.iso", K::seed, with(4242, 7)},
      {std::string(".stage-55+3-") + uuid, K::stage_folder, with(55, 3)},
      {std::string("..quelby-ubuntu-install.json-8+2-") + uuid + ".tmp", K::install_record, with(8, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_file_owner_pid(c.name, c.kind), c.expected) << c.name;
  // Pins the number of folders and, on the next line, the place of one of them, so adding,
  // dropping or reordering folders has to be matched here.
  EXPECT_EQ(temporary_file_folders("/h").size(), 12u);
  EXPECT_EQ(temporary_file_folders("/h")[8].folder, fs::path("/h/.k2k/lume-linux"));
  // The middle entry has a valid writer but is no seed, so two of the three paths come back, in
  // the order listed. "/x/.seed-6-2" is thus at index 1.
  auto seeds = collect_cleanup_candidates({"/x/.seed-5-1.iso", "/x/.install-5", "/x/.seed-6-2"});
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[1], std::make_pair(fs::path("/x/.seed-6-2"), with(6)));
}

TEST(TempOwnersTest, Snapshot) {
  using platform::ProcessEntry;
  // Id 0 and the blank name are dropped. The ".exe" ending is stripped in either case and
  // repeatedly: "TAR.EXE" becomes "TAR" with its case kept, and "tar.exe.exe" becomes "tar".
  auto lines = process_lines({{0, 0, "idle"}, {5, 1, "  "}, {7, 1, "TAR.EXE"}, {8, 1, "tar.exe.exe"},
                              {9, 1, "untar"}, {10, 1, "Quelby Host"}, {11, 1, "lume-agent"}});
  EXPECT_EQ(lines, (std::vector<std::string>{"7 TAR", "8 tar", "9 untar", "10 Quelby Host", "11 lume-agent"}));
  // The second argument is the reader's own id. Here it is 10, the "Quelby Host" line, so that
  // line must not count as another copy.
  auto owners = temp_file_owners_from_lines(lines, 10);
  ASSERT_TRUE(owners);
  EXPECT_TRUE(owners->archive_tool_running);
  EXPECT_TRUE(owners->vm_tool_running);
  EXPECT_FALSE(owners->disk_image_tool_running);
  EXPECT_FALSE(owners->other_instance_running);  // its own name never counts
  // The binary search relies on the ids being sorted as numbers; sorted as text, "10" would come
  // before "7".
  EXPECT_TRUE(std::binary_search(owners->running_pids.begin(), owners->running_pids.end(), 9u));
  // The same lines read by process 99 make id 10 another copy of the Host.
  EXPECT_TRUE(temp_file_owners_from_lines(lines, 99)->other_instance_running);
  // "untar" merely contains the tool's name, which is not enough to count as an archive tool.
  EXPECT_FALSE(temp_file_owners_from_lines({"9 untar"}, 1)->archive_tool_running);

  // Both processes are filtered out, leaving no lines. That has to be an error: read as "nothing
  // is running", an empty snapshot would make every tool flag false and let a sweep go ahead on no
  // evidence.
  EXPECT_EQ(temp_file_owners_from_lines(process_lines({{0, 0, "idle"}, {4, 1, " "}}), 1).error(),
            "Empty process snapshot; cleanup deferred");
  // An id without a name is reported as incomplete, while an id that is not a number, or is 0, is
  // reported as invalid.
  EXPECT_EQ(temp_file_owners_from_lines({"12"}, 1).error(), "Incomplete process snapshot");
  EXPECT_EQ(temp_file_owners_from_lines({"x12 a"}, 1).error(), "Invalid process snapshot");
  EXPECT_EQ(temp_file_owners_from_lines({"0 a"}, 1).error(), "Invalid process snapshot");
  // Takes a real snapshot, which must at least hold the process running the test. The id is the
  // one /proc shows, since that can differ from getpid() when PID namespaces are involved.
  const auto all = find_temp_file_owners()->running_pids;
  EXPECT_TRUE(std::binary_search(all.begin(), all.end(), static_cast<std::uint32_t>(quelby::platform::this_process_id_as_proc_shows_it())));
}

// Gives each test a home below the fixture's root, with helpers that plant entries in it. Tests
// that expect a removal go through swept_until, and check what must stay only after it has
// returned.
class TempCleanupTest : public quelby::testing::MachineRootTest {
 protected:
  // Sweeps with `sweep` until `done` holds. A sweep keeps the temporaries of a kind while a tool of
  // that kind (an archive, disk image or virtual machine tool) runs anywhere on the machine, and on
  // a busy machine other tests' and programs' tools come and go: the leftovers go at a sweep that
  // finds none running.
  bool swept_until(const std::function<void()>& sweep, const std::function<bool()>& done) {
    // The sweep runs before the condition on every try, so the condition is never judged without a
    // sweep just before it. The result is false when the entries never went, hence the EXPECT_TRUE
    // around each call.
    return quelby::testing::eventually([&] {
      sweep();
      return done();
    });
  }
  bool swept_until(const std::function<bool()>& done) {
    return swept_until([&] { clean_temporary_files_under(home_); }, done);
  }

  void SetUp() override {
    // The base set-up has to come first, because root() is used on the next line.
    MachineRootTest::SetUp();
    home_ = root() / "home";
    fs::create_directories(home_);
  }
  // Creates the parent folders and a file of one byte. The path must be relative: joining an
  // absolute path with `/` would drop home_ and write outside it.
  fs::path file(const fs::path& relative) {
    auto path = home_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }
  // The folder is never empty, so removing it takes a walk through the tree and not just the
  // removal of one directory. The path must be relative here too.
  fs::path folder(const fs::path& relative) {
    auto path = home_ / relative;
    fs::create_directories(path / "inside");
    return path;
  }
  // The id was free when asked for, and another call may give another id. A test that plants
  // several entries for one writer therefore asks once and keeps the answer.
  static std::uint32_t gone_pid() { return static_cast<std::uint32_t>(quelby::testing::an_id_just_freed()); }
  fs::path home_;
};

TEST_F(TempCleanupTest, SafeFolders) {
  // The root itself counts as lying under the root.
  EXPECT_TRUE(is_safe_folder_under(home_, home_));
  fs::create_directories(home_ / "a" / "b");
  EXPECT_TRUE(is_safe_folder_under(home_, home_ / "a" / "b"));
  // The path leads to a real folder inside the root, yet ".." anywhere in it is enough for a
  // refusal.
  EXPECT_FALSE(is_safe_folder_under(home_, home_ / "a" / ".." / "a"));
  EXPECT_FALSE(is_safe_folder_under(home_, root()));
  EXPECT_FALSE(is_safe_folder_under(home_, home_ / "missing"));
  fs::create_directory_symlink(home_ / "a", home_ / "link");
  // "b" is a real folder and is accepted by its direct path above; only the link on the way to it
  // makes the difference.
  EXPECT_FALSE(is_safe_folder_under(home_, home_ / "link" / "b"));
  // A root that is itself a link is refused, even when the folder asked about is that same path.
  EXPECT_FALSE(is_safe_folder_under(home_ / "link", home_ / "link"));
  // Only the owner of the folder changes, so the same path that was accepted earlier is now
  // refused for that reason alone.
  ASSERT_EQ(::chown((home_ / "a" / "b").c_str(), 4321, 4321), 0);
  EXPECT_FALSE(is_safe_folder_under(home_, home_ / "a" / "b"));
}

TEST_F(TempCleanupTest, RemovesOrphansAndKeepsWhatIsLiveOrOdd) {
  const auto dead = gone_pid();
  const auto mine = static_cast<std::uint32_t>(quelby::platform::this_process_id_as_proc_shows_it());
  // A second process with an id of its own, so that "live" is tested apart from the sweeping
  // process itself.
  pid_t live = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  // The child only waits to be killed. It leaves with _exit so that it can never return into the
  // test run or do the parent's exit work a second time.
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto status_of = [](std::uint32_t pid) { return ".runtime-status." + std::to_string(pid) + ".tmp"; };
  const auto orphan = file(fs::path(".k2k/cells") / status_of(dead));
  // fork returns the id as this process sees it; it is converted to the id the process table
  // shows, the numbering the sweep judges writers in.
  const auto live_file = file(fs::path(".k2k/training") /
                              status_of(static_cast<std::uint32_t>(quelby::platform::shown_id_of_own(live, quelby::platform::proc_table_view()))));
  const auto own_file = file(fs::path(".k2k/cells") / status_of(mine));
  // A folder under a name that belongs to a file kind stays. The id is shifted because
  // status_of(dead) is already taken by the orphan in the same folder.
  const auto folder_not_file = folder(fs::path(".k2k/cells") / status_of(dead + 100000));
  // Seeds come in two shapes: a plain name is a folder and a name ending in ".iso" is a file. The
  // first two match their shape and go; the third is a folder with the file's name and stays.
  const auto seed_folder = folder(".k2k/lume-linux/.seed-" + std::to_string(dead) + "-3");
  const auto seed_file = file(".k2k/lume-linux/.seed-" + std::to_string(dead) + "-4.iso");
  const auto seed_wrong = folder(".k2k/lume-linux/.seed-" + std::to_string(dead) + "-5.iso");
  const auto foreign = file(fs::path(".k2k/training") / status_of(dead + 200000));
  ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
  fs::create_directories(home_ / ".k2k/cells/runtimes");
  // The link points at the folder that holds the whole home. Following it would delete everything
  // planted here, which the check of root() / "home" below would show.
  fs::create_symlink(root(), home_ / ".k2k/cells/runtimes" / (".install-" + std::to_string(dead)));
  const auto unrelated = file(".k2k/cells/notes.txt");

  EXPECT_TRUE(swept_until([&] { return !fs::exists(orphan) && !fs::exists(seed_folder) && !fs::exists(seed_file); }));
  // The child is killed only after the last sweep, since its file must be judged while it still
  // runs. waitpid then collects it so that no zombie is left.
  quelby::testing::signal_own_child(live, SIGKILL);
  ::waitpid(live, nullptr, 0);

  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(live_file));
  EXPECT_TRUE(fs::exists(own_file));
  EXPECT_TRUE(fs::exists(folder_not_file));
  EXPECT_FALSE(fs::exists(seed_folder));
  EXPECT_FALSE(fs::exists(seed_file));
  EXPECT_TRUE(fs::exists(seed_wrong));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::is_symlink(home_ / ".k2k/cells/runtimes" / (".install-" + std::to_string(dead))));
  EXPECT_TRUE(fs::exists(root() / "home"));
  EXPECT_TRUE(fs::exists(unrelated));
}

// A crowded folder is judged once, its writers once each: every name of a gone writer goes, and
// each of a running writer, another account's entry and a link stays wherever it lies among them.
TEST_F(TempCleanupTest, ACrowdedFolderKeepsWhatEachNameStandsFor) {
  const auto gone = std::to_string(gone_pid());
  const auto live = std::to_string(quelby::platform::this_process_id_as_proc_shows_it());
  const auto name = [](const std::string& writer, int i) {
    return ".k2k-host-runtime-exo-download-" + writer + "-" + std::to_string(i) + ".tar.gz";
  };
  const fs::path downloads = ".k2k/downloads";
  std::vector<fs::path> go, stay;
  // Names of the gone and the live writer are planted in turn, 300 of each, so a verdict on one
  // writer that leaked to its neighbour would show up in one of the two lists.
  for (int i = 0; i < 300; ++i) {
    go.push_back(file(downloads / name(gone, i)));
    stay.push_back(file(downloads / name(live, i)));
  }
  // The numbers 1000 and 1001 lie outside the loop's 0 to 299, so these two entries do not collide
  // with a planted archive. Their writer is gone, and only the owner and the link keep them.
  const auto foreign = file(downloads / name(gone, 1000));
  ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
  const auto link = home_ / downloads / name(gone, 1001);
  fs::create_symlink(file("elsewhere.tar.gz"), link);
  EXPECT_TRUE(swept_until([&] { return std::ranges::none_of(go, [](const fs::path& path) { return fs::exists(path); }); }));
  for (const auto& path : go) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : stay) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(home_ / "elsewhere.tar.gz"));
}

// A gone writer's install folder holds links (to a folder, to a file, deeper down) and a hard link
// to a file of the home: the sweep takes the folder with its own entries and follows no link, so
// what they lead to stays whole.
TEST_F(TempCleanupTest, AGoneWritersFolderIsTakenWithoutFollowingTheLinksInIt) {
  const auto install = folder(".k2k/cells/runtimes/.install-" + std::to_string(gone_pid()));
  // Lies outside the install folder, and is reached from inside it in three ways: through its
  // parent folder, by a symbolic link and by a hard link.
  const auto kept = file("keep/settings.json");
  fs::create_directory_symlink(kept.parent_path(), install / "to-folder");
  fs::create_directories(install / "deeper");
  fs::create_symlink(kept, install / "deeper" / "to-file");
  // Removing this name only lowers the file's link count from two to one, so the content stays
  // reachable under "keep".
  fs::create_hard_link(kept, install / "deeper" / "same-file");
  EXPECT_TRUE(swept_until([&] { return !fs::exists(install); }));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_directory(kept.parent_path()));
}

TEST_F(TempCleanupTest, DownloadArchivesAndInstallFolders) {
  const auto dead = std::to_string(gone_pid());
  const auto archive = file(".k2k/downloads/.k2k-host-runtime-exo-download-" + dead + "-17.tar.gz");
  // Id 0 cannot name a writer, so this is no temporary to the clean-up and stays, though the rest
  // of the name fits.
  const auto bad_archive = file(".k2k/downloads/.k2k-host-runtime-exo-download-0-17.tar.gz");
  // The finished downloads of this platform's Cell runtime and voice packs, each left by a crash.
  const auto cell_archive = file(".k2k/cells/.k2k-host-runtime-cell-windows-download-" + dead + "-17.tar.gz");
  const auto voice_archive =
      file(".k2k/cells/voice/.k2k-host-runtime-voice-windows-download-" + dead + "-17.tar.gz");
  const auto install = folder(".k2k/cells/runtimes/.install-" + dead);
  // A Cell runtime installation names its staging folder after its process and the time.
  const auto cell_staging = folder(".k2k/cells/runtimes/.install-" + dead + "-1734393600123456789");
  // Differs from the staging folder above only in its writer, which is this process, so the time
  // in the name plays no part in the verdict.
  const auto live_staging =
      folder(".k2k/cells/runtimes/.install-" + std::to_string(quelby::platform::this_process_id_as_proc_shows_it()) + "-1734393600123456789");
  // Install names stand for folders; a plain file with such a name stays although its writer is
  // gone.
  const auto install_file = file(".k2k/training/runtimes/.install-" + dead);
  EXPECT_TRUE(swept_until([&] {
    return !fs::exists(archive) && !fs::exists(cell_archive) && !fs::exists(voice_archive) && !fs::exists(install) &&
           !fs::exists(cell_staging);
  }));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(fs::exists(bad_archive));
  EXPECT_FALSE(fs::exists(cell_archive));
  EXPECT_FALSE(fs::exists(voice_archive));
  EXPECT_FALSE(fs::exists(install));
  EXPECT_FALSE(fs::exists(cell_staging));
  EXPECT_TRUE(fs::exists(live_staging));
  EXPECT_TRUE(fs::exists(install_file));
}

// Partial downloads are judged by age, not by a writer. Eight days are 691200 seconds, past the
// limit of 604800, so the old file goes and the one just written stays. The third file is as old
// but lacks the pack prefix.
TEST_F(TempCleanupTest, StalePartialDownloads) {
  const auto old_partial = file(".k2k/downloads/.k2k-host-runtime-exo-partial-1.tar.gz");
  const auto young_partial = file(".k2k/cells/.k2k-host-runtime-cell-partial-2.tar.gz");
  const auto other = file(".k2k/downloads/.other-partial-1.tar.gz");
  const auto eight_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  fs::last_write_time(old_partial, eight_days_ago);
  fs::last_write_time(other, eight_days_ago);
  clean_temporary_files_under(home_);
  EXPECT_FALSE(fs::exists(old_partial));
  EXPECT_TRUE(fs::exists(young_partial));
  EXPECT_TRUE(fs::exists(other));
  // With no minimum age the file is old enough at once, and only `keep` saves it; the same call
  // without `keep` then removes it. The pack is named without the dot the file name starts with.
  remove_stale_partial_downloads(home_ / ".k2k/cells", "k2k-host-runtime-cell", young_partial, std::nullopt);
  EXPECT_TRUE(fs::exists(young_partial));
  remove_stale_partial_downloads(home_ / ".k2k/cells", "k2k-host-runtime-cell", std::nullopt, std::nullopt);
  EXPECT_FALSE(fs::exists(young_partial));
}

// Calls the staging clean-up on its own. Unlike the general sweep, it also takes seeds of the
// calling process, so it must not run while this process still needs one. The shape rule still
// holds: a folder named like an ".iso" file stays.
TEST_F(TempCleanupTest, LumeStaging) {
  const auto dead = std::to_string(gone_pid());
  const auto own = std::to_string(quelby::platform::this_process_id_as_proc_shows_it());
  const auto seed = folder(".k2k/lume-linux/.seed-" + dead + "-1");
  const auto own_seed = file(".k2k/lume-linux/.seed-" + own + "-2.iso");
  const auto wrong = folder(".k2k/lume-linux/.seed-" + dead + "-3.iso");
  EXPECT_TRUE(swept_until([&] { clean_lume_linux_staging(home_); }, [&] { return !fs::exists(seed) && !fs::exists(own_seed); }));
  EXPECT_FALSE(fs::exists(seed));
  EXPECT_FALSE(fs::exists(own_seed));  // this process's own seed is not protected here
  EXPECT_TRUE(fs::exists(wrong));
}

// Every form of temporary the clean-up reads, with the writer's tag put in.
struct TemporaryForm {
  // The two halves of a path relative to the home, with the writer's tag put between them:
  // ".k2k/lume-linux/.seed-" and "-3.iso" around "7+5" give ".k2k/lume-linux/.seed-7+5-3.iso".
  std::string relative_before, relative_after;
  // Must agree with the kind the name stands for. An entry of the wrong shape is kept whoever
  // wrote it, and the test would then wait for a removal that never comes.
  bool folder;
};
const std::vector<TemporaryForm> every_form = {
    {".k2k/cells/.runtime-status.", ".tmp", false},
    {".k2k/downloads/.k2k-host-runtime-exo-download-", "-17.tar.gz", false},
    {".k2k/cells/runtimes/.install-", "", true},
    {".k2k/training/runtimes/.install-", "-1734393600123456789", true},
    {".k2k/cells/voice/runtimes/.stage-", std::string("-") + uuid, true},
    {".lume/.k2k-template-ubuntu-2604-arm64-install-", "", true},
    {".k2k/lume-linux/.seed-", "-3.iso", false},
    {".lume/k2k-template-ubuntu-2604-arm64/..quelby-ubuntu-install.json-", std::string("-") + uuid + ".tmp", false},
};

// A sweep asked to stop (the program's exit) ends between names: the name whose removal it was in
// goes whole, every later one stays whole for the next sweep, and the sweep is back at once rather
// than after every name of a crowded folder. Asked before it starts, it removes nothing.
TEST_F(TempCleanupTest, ASweepAskedToStopEndsBetweenNamesAndLeavesNothingHalfRemoved) {
  const auto dead = std::to_string(gone_pid());
  constexpr int count = 200;
  std::vector<fs::path> made;
  for (int i = 0; i < count; ++i) {
    // The number added to the time makes 200 different names of one gone writer, all of them due
    // for removal.
    const auto path = folder(".k2k/cells/runtimes/.install-" + dead + "-" + std::to_string(1734393600123456789 + i));
    // With a file at the top and one a level down, a removal broken off midway leaves a folder
    // that `whole` tells apart from an untouched one.
    std::ofstream(path / "inside" / "a") << "a";
    std::ofstream(path / "b") << "b";
    made.push_back(path);
  }
  const auto whole = [](const fs::path& path) { return fs::exists(path / "inside" / "a") && fs::exists(path / "b"); };
  const auto gone = [&] { return std::ranges::count_if(made, [](const fs::path& path) { return !fs::exists(path); }); };

  std::stop_source before;
  before.request_stop();
  clean_temporary_files_under(home_, before.get_token());
  EXPECT_EQ(gone(), 0);

  // Stopped at the first removal inside the first folder it takes, which then goes whole. A sweep
  // keeps install folders while an archive tool runs anywhere on the machine: it is tried again
  // until one removes.
  EXPECT_TRUE(quelby::testing::eventually([&] {
    // A stop once asked for cannot be taken back, so each try needs a source of its own.
    std::stop_source stop;
    // The hook runs at the first removal step on this thread and asks for the stop from inside the
    // sweep, when the first folder is already being taken. Removals by other threads do not set it
    // off.
    quelby::testing::arm_file_fault({.nth = 1,
                                     .text = "",
                                     .removals = true,
                                     .this_thread_only = true,
                                     .at_step = [&] { stop.request_stop(); }});
    clean_temporary_files_under(home_, stop.get_token());
    // Zero means this sweep removed nothing, for instance because an archive tool was running, and
    // calls for another try. The hook holds a reference to `stop`, so it is disarmed before that
    // goes out of scope.
    const bool asked = quelby::testing::file_faults_fired() > 0;
    quelby::testing::disarm_file_fault();
    return asked;
  }));
  // Tries that removed nothing leave the count at 0 and the one that fired takes a single folder,
  // so exactly one of the 200 is gone.
  EXPECT_EQ(gone(), 1) << "the sweep went on past the name it was asked to stop at";
  for (const auto& path : made) {
    if (fs::exists(path)) {
      EXPECT_TRUE(whole(path)) << path << " was left half removed";
    }
  }
  // The next sweep takes what the stopped one left.
  EXPECT_TRUE(swept_until([&] { return gone() == count; }));
}

TEST_F(TempCleanupTest, ATemporaryWhoseWritersIdALaterProcessTookIsSweptAndALiveWritersIsKept) {
  // Stays in scope for the whole test, so the process lives through every sweep that has to keep
  // its entries.
  const quelby::testing::PausedProcess live;
  ASSERT_GT(live.pid, 0);
  const auto tag = quelby::testing::writer_tag(live.shown());
  if (tag.empty()) GTEST_SKIP() << "the start of a process cannot be read here (no /proc)";
  const auto pid = std::to_string(live.shown());
  const auto dead = std::to_string(gone_pid());
  struct Writer {
    std::string tag;
    bool kept;
    const char* who;
  };
  // The last writer joins a gone id to the live process's start: with the tag "812+5530" and the
  // gone id 640, cutting the three characters of "812" leaves "+5530" and gives "640+5530". The
  // first has the live id but another start, so only the start can tell it from the live writer.
  const std::vector<Writer> writers = {
      // A live process with the id, begun at another start: a later process that took the id.
      {quelby::testing::writer_tag(live.shown(), true), false, "an id a later process took"},
      {tag, true, "a live writer"},
      // Names of earlier versions keep their temporary while the id lives, and go when it is gone.
      {pid, true, "a bare id that lives"},
      {dead, false, "a bare id that is gone"},
      {dead + tag.substr(pid.size()), false, "a writer that is gone"},
  };
  // Points into `writers`, which is const and never grows, so the pointers stay valid.
  std::vector<std::pair<fs::path, const Writer*>> made;
  // Eight forms with five writers each make 40 entries, so every form is tried against every
  // verdict.
  for (const auto& form : every_form)
    for (const auto& writer : writers) {
      const fs::path relative = form.relative_before + writer.tag + form.relative_after;
      made.emplace_back(form.folder ? folder(relative) : file(relative), &writer);
    }
  // Waits only for what must go. The loop below then checks all entries both ways, so a kept one
  // that was swept is reported with its writer.
  EXPECT_TRUE(swept_until([&] {
    return std::ranges::none_of(made, [](const auto& each) { return !each.second->kept && fs::exists(each.first); });
  }));
  for (const auto& [path, writer] : made)
    EXPECT_EQ(fs::exists(path), writer->kept) << path.filename() << " of " << writer->who;
}

TEST_F(TempCleanupTest, AnotherAccountsEntryIsLeftWhereverItLies) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give entries to a second account (uid 65534), and none can be used here";
  constexpr uid_t other = 65534;
  const auto dead = std::to_string(gone_pid());
  // The other account's entries, named as a writer that is gone: in this account's folders, and in
  // folders all of that account's (a home of its own).
  const auto in_ours = file(".k2k/cells/.runtime-status." + dead + ".tmp");
  const auto their_folder = folder(".k2k/cells/runtimes/.install-" + dead);
  const auto ours = file(".k2k/training/.runtime-status." + dead + ".tmp");
  // lchown changes one path and does not descend, so "inside" is listed by itself.
  for (const auto& path : {in_ours, their_folder, their_folder / "inside"})
    ASSERT_EQ(::lchown(path.c_str(), other, other), 0);
  const fs::path their_home = root() / "their-home";
  const auto theirs_at_home = their_home / ".k2k/cells" / (".runtime-status." + dead + ".tmp");
  fs::create_directories(theirs_at_home.parent_path());
  std::ofstream(theirs_at_home) << "x";
  // The home, the folders on the way and the file all get the same owner. Comparing folders with
  // the owner of their own root would find nothing odd here, so the file stays only if the account
  // running the sweep matters too.
  for (const auto& path : {their_home, their_home / ".k2k", their_home / ".k2k/cells", theirs_at_home})
    ASSERT_EQ(::lchown(path.c_str(), other, other), 0);

  clean_temporary_files_under(home_);
  clean_temporary_files_under(their_home);

  EXPECT_TRUE(fs::exists(in_ours));
  EXPECT_TRUE(fs::exists(their_folder / "inside"));
  EXPECT_TRUE(fs::exists(theirs_at_home));
  EXPECT_FALSE(fs::exists(ours)) << "this account's own leftover beside them still goes";
}

// The warnings outlive the test and may hold entries of others, so the checks search the text and
// do not compare all of it.
TEST(CleanupWarningsTest, OrderAndReplacement) {
  const fs::path a = "/cleanup-test/a", b = "/cleanup-test/b", gone = "/cleanup-test/never-there";
  // Noted before "a" on purpose: the text must follow the order of the paths, not the order of the
  // calls.
  note_cleanup_result(b, "second");
  note_cleanup_result(a, "first");
  note_cleanup_result(a, "first again");
  auto text = cleanup_warning_text();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("first again\nsecond"), std::string::npos);
  note_cleanup_result(gone, "old");
  // Nothing exists at this path. Finding it already gone counts as success and clears the "old"
  // warning.
  remove_temporary_path(gone);
  note_cleanup_result(a, std::nullopt);
  note_cleanup_result(b, std::nullopt);
  // No warnings at all gives nullopt, which is read here as an empty text.
  EXPECT_EQ(cleanup_warning_text().value_or("").find("old"), std::string::npos);
}

}  // namespace
}  // namespace quelby::service
