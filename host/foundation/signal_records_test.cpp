/*
 * Pins down the JSON text of the signals and panic files and the way write_private_file puts them
 * on disk. The first tests work on strings alone: they compare written text byte for byte and feed
 * the readers documents that must be taken or refused. The SignalFileTest cases then write real
 * files under root() and look at what is left in the folder, since a temporary's name decides
 * whether the next write removes it. They lean on the writer tag, which is the same for all
 * threads of one process and differs for another process.
 */
#include "host/foundation/signal_records.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/abandoned_files.hpp"
#include "platform/process_facts.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/paused_process.hpp"
#include "testing/test_fork.hpp"

namespace quelby::foundation {
namespace {

// Neither "groups" nor "overflow" is required by the schema, so "{}" reads. Both are still written
// when empty, as they have no omit rule, while "imported_panic" disappears when there is none.
TEST(SignalRecords, EmptyDocumentsReadAsEmptyAndWriteEveryMember) {
  auto spool = read_spool("{}");
  ASSERT_TRUE(spool) << spool.error();
  EXPECT_TRUE(spool->groups.empty());
  EXPECT_EQ(spool->overflow, OverflowCounts{});
  EXPECT_EQ(write_spool(Spool{}), R"({"groups":[],"overflow":{}})");

  auto panic = read_panic_record(" {} \n");
  ASSERT_TRUE(panic) << panic.error();
  EXPECT_FALSE(panic->file);
  EXPECT_EQ(panic->line, 0u);
  EXPECT_EQ(panic->count, 0u);
  // "file" has no omit rule in the PanicRecord schema, so an absent one is written as null, unlike
  // the absent texts of a signal.
  EXPECT_EQ(write_panic_record_text(*panic), R"({"file":null,"line":0,"count":0,"first_ts":0.0,"last_ts":0.0})");
}

// Member order is that of the schema's field list, so reordering the fields there changes the
// file's text and fails here.
TEST(SignalRecords, SignalWritesItsMembersInOrderAndLeavesOutAbsentOnes) {
  Signal signal;
  signal.component = SignalComponent::cell_supervisor;
  signal.code = "cell_supervisor.process.exit_failed";
  signal.severity = SignalSeverity::error;
  signal.frames = {Frame{"src/main.ts", 12, std::nullopt}};
  signal.attrs = {{"stage", "start"}};
  signal.count = 3;
  signal.first_ts = 1700000000.25;
  signal.last_ts = 1700000001.0;
  Spool spool;
  spool.groups.push_back(signal);
  // Set in the opposite order to the expected text: the codec writes host_app first whatever was
  // filled in first.
  spool.overflow.cell_supervisor = 4;
  spool.overflow.host_app = 7;
  EXPECT_EQ(write_spool(spool),
            R"({"groups":[{"component":"cell_supervisor","code":"cell_supervisor.process.exit_failed",)"
            R"("severity":"error","frames":[{"file":"src/main.ts","line":12}],"attrs":{"stage":"start"},)"
            R"("count":3,"first_ts":1700000000.25,"last_ts":1700000001.0}],)"
            R"("overflow":{"host_app":7,"cell_supervisor":4}})");

  // Whole seconds keep their ".0" and present-day times never take an exponent.
  spool.groups[0].first_ts = 1700000000.0;
  EXPECT_NE(write_spool(spool).find(R"("count":3,"first_ts":1700000000.0,"last_ts":1700000001.0})"), std::string::npos)
      << write_spool(spool);

  auto back = read_spool(write_spool(spool));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->groups.at(0).first_ts, 1700000000.0);
  EXPECT_EQ(back->groups.at(0).frames, signal.frames);
  EXPECT_EQ(back->overflow, spool.overflow);
}

// The upload form goes through nlohmann::json, whose objects sort their keys, so "code" comes
// before "component" ('d' is below 'm') although the schema lists component first. The empty attrs
// are left out here too.
TEST(SignalRecords, UploadObjectListsKeysInByteOrder) {
  Signal signal;
  signal.code = "host_app.update.check_failed";
  signal.error_class = "Timeout";
  signal.frames = {Frame{"src/a.ts", 1, std::string("run")}};
  signal.version = "1.0.0";
  signal.platform = "windows-x86_64";
  signal.count = 1;
  EXPECT_EQ(signal_upload_object(signal).dump(),
            R"({"code":"host_app.update.check_failed","component":"host_app","count":1,"error_class":"Timeout",)"
            R"("first_ts":0.0,"frames":[{"file":"src/a.ts","function":"run","line":1}],"last_ts":0.0,)"
            R"("platform":"windows-x86_64","severity":"info","version":"1.0.0"})");
}

// One ending for a spool document: text is appended to kHead, and readable says whether the whole
// must be accepted.
struct ReadCase {
  const char* name;
  const char* text;
  bool readable;
};

// Stops inside the first signal, just after a comma. Each ending therefore has to give the
// remaining members and close the signal, the array and the document with "}]}".
constexpr const char* kHead = R"({"groups":[{"component":"host_app","code":"host_app.a.b","severity":"info",)";

TEST(SignalRecords, SpoolReadingFollowsTheStrictContract) {
  const std::string head = kHead;
  // Null is taken for the optional texts but refused for frames and attrs, which are plain
  // containers: an absent list is left out, not written as null. The minimal case must stay first,
  // because cases[0] is read again below.
  const ReadCase cases[] = {
      {"minimal signal", R"("count":1,"first_ts":1700000000,"last_ts":1.5}]})", true},
      {"null optional texts", R"("error_class":null,"version":null,"platform":null,"count":1,"first_ts":1,"last_ts":1}]})", true},
      {"unknown key skipped", R"("extra":{"x":[1,2]},"count":1,"first_ts":1,"last_ts":1}]})", true},
      {"null frames", R"("frames":null,"count":1,"first_ts":1,"last_ts":1}]})", false},
      {"null attrs", R"("attrs":null,"count":1,"first_ts":1,"last_ts":1}]})", false},
      {"negative count", R"("count":-1,"first_ts":1,"last_ts":1}]})", false},
      {"fractional count", R"("count":1.5,"first_ts":1,"last_ts":1}]})", false},
      {"missing count", R"("first_ts":1,"last_ts":1}]})", false},
      {"duplicate key", R"("count":1,"count":2,"first_ts":1,"last_ts":1}]})", false},
      {"frame without line", R"("frames":[{"file":"src/a.ts"}],"count":1,"first_ts":1,"last_ts":1}]})", false},
      {"trailing garbage", R"("count":1,"first_ts":1,"last_ts":1}]} x)", false},
  };
  for (const auto& c : cases) {
    auto spool = read_spool(head + c.text);
    EXPECT_EQ(spool.has_value(), c.readable) << c.name;
  }
  auto spool = read_spool(head + cases[0].text);
  ASSERT_TRUE(spool);
  EXPECT_DOUBLE_EQ(spool->groups[0].first_ts, 1700000000.0);
  EXPECT_TRUE(spool->groups[0].frames.empty());
  EXPECT_TRUE(spool->groups[0].attrs.empty());
  EXPECT_FALSE(spool->groups[0].error_class);
}

TEST(SignalRecords, WordsAreExactAndOverflowTakesOnlyComponents) {
  // Each document breaks one rule: a word in the wrong case or spelling, an overflow key that is
  // no component or comes twice, null for a container, or a positional array where object_only
  // demands an object.
  const char* unreadable[] = {
      R"({"groups":[{"component":"host_app","code":"host_app.a","severity":"Info","count":1,"first_ts":1,"last_ts":1}]})",
      R"({"groups":[{"component":"cell-supervisor","code":"host_app.a","severity":"info","count":1,"first_ts":1,"last_ts":1}]})",
      R"({"overflow":{"other":1}})",
      R"({"overflow":{"host_app":1,"host_app":2}})",
      R"({"overflow":null})",
      R"({"groups":null})",
      R"([[],{}])",
      R"({"groups":[["host_app","host_app.a","info",null,[],{},null,null,1,1,1]]})",
      R"({"groups":[{"component":"host_app","code":"host_app.a","severity":"info","frames":[["src/a.ts",1]],"count":1,"first_ts":1,"last_ts":1}]})",
  };
  for (const char* text : unreadable) EXPECT_FALSE(read_spool(text)) << text;
  // A word may also come as an object with the word as its one key and null as its value; it reads
  // like the plain string.
  auto word_object = read_spool(
      R"({"groups":[{"component":{"host_app":null},"code":"host_app.a","severity":"fatal","count":1,"first_ts":1,"last_ts":1}]})");
  ASSERT_TRUE(word_object) << word_object.error();
  EXPECT_EQ(word_object->groups[0].severity, SignalSeverity::fatal);
}

// Every member may be missing, but one that is present must fit its type: null suits the optional
// file and not the integer line.
TEST(SignalRecords, PanicRecordMembersAreOptionalButTyped) {
  auto full = read_panic_record(R"({"file":"src/main.cpp","line":7,"count":2,"first_ts":5,"last_ts":6.5})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->file, "src/main.cpp");
  EXPECT_EQ(full->count, 2u);
  EXPECT_FALSE(read_panic_record(R"({"line":null})"));
  EXPECT_FALSE(read_panic_record(R"({"count":1,"count":1})"));
  EXPECT_TRUE(read_panic_record(R"({"file":null})"));
  EXPECT_FALSE(read_panic_record(R"(["src/main.cpp",7,2,5,6.5])"));
  EXPECT_FALSE(read_panic_record("[]"));
}

class SignalFileTest : public testing::MachineRootTest {};

// The folder is not made beforehand, so the first write also shows that missing parents are
// created. The second has to replace an existing target.
TEST_F(SignalFileTest, PrivateFileIsWrittenWholeThroughItsTemporarySibling) {
  auto target = root() / "home" / ".k2k" / "host_app_signals.json";
  ASSERT_TRUE(write_private_file(target, "first"));
  ASSERT_TRUE(write_private_file(target, "second"));
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "second");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits. The mode was set when the temporary was created, and the
  // rename carries it over to the target.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(private_temp_path(target)));
  EXPECT_EQ(private_temp_path(target).filename(), "host_app_signals.json.tmp-" + platform::temporary_writer_tag());
}

TEST_F(SignalFileTest, WritersSharingATemporaryNameNeverMixTheirContent) {
  auto folder = root() / "home" / ".k2k";
  // "x.json" and "x.bak" are both written through "x.json.tmp".
  const std::filesystem::path targets[2] = {folder / "host_app_signals.json", folder / "host_app_signals.bak"};
  // Without a shared name the two threads could not collide and the rest of the test would prove
  // nothing.
  ASSERT_EQ(private_temp_path(targets[0]), private_temp_path(targets[1]));
  constexpr int rounds = 300;
  std::atomic<int> failures{0}, wrong{0};
  auto writer = [&](int which) {
    for (int r = 0; r < rounds; ++r) {
      // Lengths run from 4096 to 4395 and each thread has its own letter, so foreign bytes, a cut
      // or a leftover tail all show as a difference. Each thread reads back only its own target,
      // which the other never writes.
      std::string content(4096 + r, static_cast<char>('a' + which));
      if (!write_private_file(targets[which], content)) {
        ++failures;
        continue;
      }
      std::ifstream in(targets[which]);
      if (std::string((std::istreambuf_iterator<char>(in)), {}) != content) ++wrong;
    }
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(private_temp_path(targets[0])));
}

// A temporary whose writer is gone (killed mid-write) is removed at once, never written through; a
// live writer's is left to it; an earlier build's untagged one goes once it is old.
TEST_F(SignalFileTest, TemporariesOfGoneWritersAreRemovedNotWrittenThrough) {
  auto folder = root() / "home" / ".k2k";
  std::filesystem::create_directories(folder);
  auto target = folder / "host_app_signals.json";
  // The child only ends: no code of the test runs in it.
  const pid_t gone = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  // Until it is waited for, an ended child still holds its process id; after this the id belongs
  // to no running child.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The live writer has to be another process: this process's own temporaries are removed by
  // write_private_file, so its own tag would not show that a live one is spared.
  const pid_t parent = ::getppid();
  const auto parent_start = platform::process_start_ticks(parent);
  ASSERT_TRUE(parent_start);
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"host_app_signals.json.tmp-" + quelby::testing::writer_tag_at(gone, 1), true},
      {"host_app_signals.json.tmp-" + quelby::testing::writer_tag_at(parent, *parent_start), false},
      {"host_app_signals.json.tmp", true},  // an earlier build's, aged below
      {"host_app_signals.json.tmp-x", false},  // no writer's name: not a temporary of this writer
  };
  for (const auto& c : cases) {
    std::ofstream(folder / c.name) << "left over, longer than the new content";
    // A second name keeps the content reachable after the first is unlinked, so it can be checked
    // at the end.
    std::filesystem::create_hard_link(folder / c.name, root() / ("second-name-" + c.name));
  }
  // Five minutes is 300 seconds, past the 30 an untagged temporary is left alone. This has to
  // follow the loop, since writing the file sets its time to now.
  std::filesystem::last_write_time(folder / "host_app_signals.json.tmp",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  ASSERT_TRUE(write_private_file(target, "new"));
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "new");
  for (const auto& c : cases) {
    EXPECT_EQ(!std::filesystem::exists(folder / c.name), c.removed) << c.name;
    // Unlinked, never truncated and reused.
    std::ifstream other(root() / ("second-name-" + c.name));
    // Had a leftover been opened and written through, both names would show the new content.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(other)), {}), "left over, longer than the new content");
  }
  EXPECT_FALSE(std::filesystem::exists(private_temp_path(target)));
}

// A link planted at this writer's temporary name is removed itself, never followed.
TEST_F(SignalFileTest, ALinkAtTheTemporaryNameIsNeverFollowed) {
  auto folder = root() / "home" / ".k2k";
  std::filesystem::create_directories(folder);
  auto target = folder / "host_app_panic.json";
  ASSERT_TRUE(write_private_file(target, "old"));
  auto elsewhere = root() / "elsewhere.txt";
  std::ofstream(elsewhere) << "untouched";
  // The name carries this process's own tag, so the next write meets the link exactly where it
  // creates its temporary.
  std::filesystem::create_symlink(elsewhere, private_temp_path(target));
  ASSERT_TRUE(write_private_file(target, "new"));
  std::ifstream in(target), other(elsewhere);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "new");
  // This is the telling check. A followed link would put "new" into elsewhere.txt, and the rename
  // would move the link onto the target, which would then read as "new" as well.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(other)), {}), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(private_temp_path(target)));
}

}  // namespace
}  // namespace quelby::foundation
