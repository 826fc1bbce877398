#include "testing/checked_signals.hpp"
#include "testing/encodings.hpp"
#include "host/foundation/signals.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <cstring>
#include <unistd.h>

#include "host/foundation/app_log.hpp"
#include "host/foundation/panic.hpp"
#include "host/foundation/signal_upload.hpp"
#include "platform/files.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/eventually.hpp"
#include "testing/forked_child.hpp"
#include "testing/torn_files.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/process_stores.hpp"
#include "testing/other_account.hpp"
#include "testing/write_grants.hpp"
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::foundation {
namespace {

SignalStoreOptions no_upload() {
  SignalStoreOptions options;
  options.start_upload_thread = false;
  return options;
}

Signal make_signal(std::string code, SignalComponent component = SignalComponent::host_app) {
  Signal signal;
  signal.component = component;
  signal.code = std::move(code);
  signal.count = 1;
  signal.first_ts = 100;
  signal.last_ts = 100;
  return signal;
}

TEST(SignalRules, CodesBelongToTheirComponent) {
  const std::string long_code = "host_app." + std::string(87, 'a');  // 96 bytes
  struct Case {
    SignalComponent component;
    std::string code;
    bool valid;
  } cases[] = {
      {SignalComponent::host_app, "host_app.update.check_failed", true},
      {SignalComponent::host_app, "cell_supervisor.process.exit_failed", false},
      {SignalComponent::cell_supervisor, "cell_supervisor.process.exit_failed", true},
      {SignalComponent::host_app, "host_app.update.", false},
      {SignalComponent::host_app, "host_app.a.b.c.d.e", true},
      {SignalComponent::host_app, "host_app.a.b.c.d.e.f", false},
      {SignalComponent::host_app, "host_app.Update", false},
      {SignalComponent::host_app, "host_app", false},
      {SignalComponent::host_app, long_code, true},
      {SignalComponent::host_app, long_code + "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_signal_code(c.component, c.code), c.valid) << c.code;
}

TEST(SignalRules, FramesKeepOnlyOwnSourcePaths) {
  struct Case {
    const char* file;
    bool kept;
  } cases[] = {
      {"src/main.ts", true},
      {"src/some-dir/under_score/view.tsx", true},
      {"assets/index.js", true},
      {"host/foundation/signals.cpp", true},
      {"src/with blank/a.ts", false},
      {"src//a.ts", false},
      {"C:/src/a.ts", false},
      {"/src/a.ts", false},
      {"src/.ts", false},
      {"src/a.b.ts", false},
      {"src/a", false},
      {"src\\a.ts", false},
      {"lib/a.ts", false},
      {"src/a.rb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_frame(Frame{c.file, 1, {}}).has_value(), c.kept) << c.file;
  EXPECT_FALSE(sanitize_frame(Frame{"src/a.ts", 1'000'001, {}}));
  EXPECT_EQ(sanitize_frame(Frame{"src/a.ts", 1, "<anonymous>"})->function, "<anonymous>");
  EXPECT_FALSE(sanitize_frame(Frame{"src/a.ts", 1, "a:b"})->function);
}

TEST(SignalRules, AttributesKeepTwelveKnownValidMembersInByteOrder) {
  auto attrs = nlohmann::json::parse(R"({
    "attempt": 1, "consecutive_failures": 2, "duration_ms": 604800000, "exit_code": -1024,
    "framework": "shell", "http_status": 999, "model": "org/model:7b@q4", "phase": "p",
    "provider": "local", "reason": "r", "retryable": true, "signal": "s", "stage": "start",
    "unknown": 1, "state": "bad value"})");
  auto kept = clean_signal_attrs(attrs);
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_TRUE(kept.contains("attempt"));
  EXPECT_TRUE(kept.contains("signal"));
  EXPECT_FALSE(kept.contains("stage"));  // the thirteenth valid one

  struct Case {
    const char* json;
    bool kept;
  } cases[] = {
      {R"({"exit_code": -1025})", false},   {R"({"http_status": 1000})", false},
      {R"({"duration_ms": 604800000.5})", false}, {R"({"retryable": "true"})", false},
      {R"({"attempt": 1.0})", false},       {R"({"duration_ms": 1.5})", true},
      {R"({"stage": "Start"})", false},     {R"({"model": "a b"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_signal_attrs(nlohmann::json::parse(c.json)).size(), c.kept ? 1u : 0u) << c.json;
  EXPECT_TRUE(clean_signal_attrs(nlohmann::json::array()).empty());
}

TEST(SignalRules, NormalisationRepairsTimesCountsAndOptionalTexts) {
  Signal signal = make_signal("host_app.a.b");
  signal.first_ts = -5;
  signal.last_ts = std::numeric_limits<double>::quiet_NaN();
  signal.count = 0;
  signal.error_class = "9bad";
  signal.version = "1.0 beta";
  signal.platform = "Windows";
  auto normalized = normalize_signal(signal, 500);
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->first_ts, 500);
  EXPECT_EQ(normalized->last_ts, 500);
  EXPECT_EQ(normalized->count, 1u);
  EXPECT_FALSE(normalized->error_class);
  EXPECT_FALSE(normalized->version);
  EXPECT_FALSE(normalized->platform);

  signal = make_signal("host_app.a.b");
  signal.first_ts = 300;
  signal.last_ts = 200;
  signal.count = 5'000'000;
  normalized = normalize_signal(signal, 500);
  EXPECT_EQ(normalized->first_ts, 200);
  EXPECT_EQ(normalized->last_ts, 300);
  EXPECT_EQ(normalized->count, 1'000'000u);
  EXPECT_FALSE(normalize_signal(make_signal("host_app.bad."), 1));
}

TEST(SignalStoreTest, GroupsMergeByKeyAndOverflowPastFiveHundred) {
  SignalStore store;
  Signal a = make_signal("host_app.a.b");
  a.frames = {Frame{"src/a.ts", 1, {}}};
  Signal a_again = a;
  a_again.severity = SignalSeverity::error;
  a_again.last_ts = 200;
  Signal other_frame = a;
  other_frame.frames = {Frame{"src/a.ts", 2, {}}};
  add_signal_to_store(store, a);
  add_signal_to_store(store, a_again);
  add_signal_to_store(store, other_frame);
  ASSERT_EQ(store.groups.size(), 2u);
  const Signal& merged = store.groups.at("host_app|host_app.a.b||src/a.ts:1:");
  EXPECT_EQ(merged.count, 2u);
  EXPECT_EQ(merged.severity, SignalSeverity::error);
  EXPECT_EQ(merged.last_ts, 200);
  EXPECT_TRUE(store.dirty);

  Signal big = make_signal("host_app.big");
  big.count = 999'999;
  add_signal_to_store(store, big);
  big.count = 5;
  add_signal_to_store(store, big);
  EXPECT_EQ(store.groups.at("host_app|host_app.big||").count, 1'000'000u);

  for (int i = 0; store.groups.size() < max_signal_groups; ++i)
    add_signal_to_store(store, make_signal("host_app.fill.n" + std::to_string(i)));
  Signal late = make_signal("host_app.late", SignalComponent::host_app);
  late.count = 3;
  add_signal_to_store(store, late);
  add_signal_to_store(store, a);  // a known key still merges
  EXPECT_EQ(store.groups.size(), max_signal_groups);
  EXPECT_EQ(store.overflow.at(SignalComponent::host_app), 3u);
  EXPECT_EQ(store.groups.at("host_app|host_app.a.b||src/a.ts:1:").count, 3u);
}

class SignalStoreFiles : public testing::MachineRootTest {
 protected:
  std::filesystem::path data_home() { return *data_home_dir(); }
  // What an earlier run left in its signals file (the data folder made for it).
  std::string earlier_run_spool() {
    std::filesystem::create_directories(data_home());
    Spool earlier;
    earlier.groups.push_back(make_signal("host_app.old.event"));
    return write_spool(earlier);
  }
  // `text` grown past what the store ever writes.
  static std::string over_the_cap(std::string text) {
    text.resize(max_signal_file_bytes + 1, ' ');
    return text;
  }
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  testing::ScopedProcessStores stores_;
};

TEST_F(SignalStoreFiles, RecordingIsFlushedOnlyOnceConfiguredAndWhenChanged) {
  record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::error, "Timeout", {},
                nlohmann::json{{"attempt", 2}});
  flush_signals();  // not configured yet: memory only
  EXPECT_FALSE(std::filesystem::exists(signals_file_path(data_home(), SignalComponent::host_app)));
  {
    std::lock_guard lock(signal_store_mutex());
    EXPECT_EQ(signal_store().groups.begin()->second.version, std::string(built_in_build_id));
  }

  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  open_signal_store(SignalComponent::cell_supervisor, "9.9.9", no_upload());
  EXPECT_EQ(signal_store_config()->component, SignalComponent::host_app);
  EXPECT_EQ(signal_store_config()->version, "2.0.1");
  EXPECT_GE(*signal_store_first_delay(), std::chrono::seconds(60));

  record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::warning, "Timeout");
  flush_signals();
  auto path = signals_file_path(data_home(), SignalComponent::host_app);
  auto spool = read_spool(read(path));
  ASSERT_TRUE(spool) << spool.error();
  ASSERT_EQ(spool->groups.size(), 1u);
  EXPECT_EQ(spool->groups[0].count, 2u);
  EXPECT_EQ(spool->groups[0].severity, SignalSeverity::error);
  EXPECT_EQ(spool->groups[0].version, "2.0.1");
  EXPECT_TRUE(spool->groups[0].attrs.empty());  // the latest occurrence's attributes

  std::filesystem::remove(path);
  flush_signals();  // nothing changed since the last flush
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A close writes what the store holds and ends the open: the next open, of any component and
// version, is configured anew and reads back every signal once. A close whose write fails keeps
// the store open with all it holds, and a later close writes it.
TEST_F(SignalStoreFiles, AClosedStoreKeepsWhatItHeldAndTheNextOpenStartsAnew) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  auto stored = [&](std::string_view code) -> std::uint64_t {
    auto spool = read_spool(read(signals_path));
    if (!spool) return 0;
    for (const auto& group : spool->groups)
      if (group.code == code) return group.count;
    return 0;
  };
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::error);
  ASSERT_TRUE(close_signal_store());
  EXPECT_EQ(stored("host_app.update.check_failed"), 1u);
  EXPECT_EQ(signal_store_config(), nullptr);
  EXPECT_FALSE(signal_store_first_delay());
  {
    std::lock_guard lock(signal_store_mutex());
    EXPECT_TRUE(signal_store().groups.empty());
  }

  open_signal_store(SignalComponent::cell_supervisor, "1.2.3", no_upload());
  ASSERT_NE(signal_store_config(), nullptr);
  EXPECT_EQ(signal_store_config()->component, SignalComponent::cell_supervisor);
  EXPECT_EQ(signal_store_config()->version, "1.2.3");
  EXPECT_TRUE(signal_store_first_delay());
  ASSERT_TRUE(close_signal_store());

  open_signal_store(SignalComponent::host_app, "2.0.2", no_upload());
  record_signal(SignalComponent::host_app, "host_app.update.download_failed", SignalSeverity::error);
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = signals_path.filename().string(), .error = EIO, .sticky = true});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(close_signal_store()) << "a close that could not write said it had";
    (void)::testing::internal::GetCapturedStderr();
  }
  ASSERT_NE(signal_store_config(), nullptr) << "the store was closed with what it held unwritten";
  EXPECT_EQ(signal_store_config()->version, "2.0.2");
  ASSERT_TRUE(close_signal_store());
  EXPECT_EQ(stored("host_app.update.check_failed"), 1u) << "read back once, never counted twice";
  EXPECT_EQ(stored("host_app.update.download_failed"), 1u);
}

TEST_F(SignalStoreFiles, OpeningLoadsTheSpoolAndImportsAPendingPanic) {
  auto home = data_home();
  std::filesystem::create_directories(home);
  Spool spool;
  spool.groups.push_back(make_signal("host_app.old.event"));
  spool.groups.push_back(make_signal("host_app.bad."));
  spool.overflow.host_app = 999'999;
  std::ofstream(signals_file_path(home, SignalComponent::host_app)) << write_spool(spool);
  std::ofstream(panic_file_path(home, SignalComponent::host_app))
      << R"({"file":"src/foundation/app.cpp","line":42,"count":2,"first_ts":10,"last_ts":20})";

  open_signal_store(SignalComponent::host_app, "not a version!", no_upload());
  EXPECT_EQ(signal_store_config()->version, std::string(built_in_build_id));
  EXPECT_EQ(*signal_store_first_delay(), std::chrono::seconds(2));
  EXPECT_FALSE(std::filesystem::exists(panic_file_path(home, SignalComponent::host_app)));
  std::lock_guard lock(signal_store_mutex());
  const SignalStore& store = signal_store();
  ASSERT_EQ(store.groups.size(), 2u);
  EXPECT_EQ(store.overflow.at(SignalComponent::host_app), 999'999u);
  const Signal& panic = store.groups.at("host_app|host_app.process.panic||src/foundation/app.cpp:42:");
  EXPECT_EQ(panic.severity, SignalSeverity::fatal);
  EXPECT_EQ(panic.count, 2u);
  EXPECT_EQ(panic.first_ts, 10);
  EXPECT_EQ(panic.last_ts, 20);
}

TEST_F(SignalStoreFiles, MalformedPanicRecordLeavesItsNameKeptAsideAndCountsNothing) {
  auto path = data_home() / "host_app_panic.json";
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "{not json";
  import_panic_record(SignalComponent::host_app, path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read(torn_file_copy_path(path)), "{not json");
  std::lock_guard lock(signal_store_mutex());
  EXPECT_TRUE(signal_store().groups.empty());
}

TEST(PanicRecordFile, LocationsOutsideOwnSourcesHaveNoFile) {
  EXPECT_EQ(panic_record_file("/build/checkout/host/foundation/signals.cpp"), "src/foundation/signals.cpp");
  EXPECT_EQ(panic_record_file(R"(C:\work\host\shell\main.cpp)"), "src/shell/main.cpp");
  EXPECT_EQ(panic_record_file("src/main.ts"), "src/main.ts");
  EXPECT_FALSE(panic_record_file("/usr/include/c++/12/bits/stl_vector.h"));
  EXPECT_FALSE(panic_record_file("/work/host/foundation/a.b.cpp"));
}

// Runs `body` in a forked child and waits for it to end: by the abort of a panic, or on its own.
template <class F>
void in_child(F body, bool panics = true) {
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (panics) { EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status; }
  else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

template <class F>
void in_clean_child(F body) {
  in_child(body, false);
}

// A signals file that cannot be written is said once with its cause, the store stays dirty, and
// the next flush writes it.
TEST_F(SignalStoreFiles, AFlushThatFailsIsSaidOnceAndWrittenAgain) {
  const auto said = root() / "stderr.txt";
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  in_clean_child([&] {
    const int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
    open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
    record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::error, "Timeout");
    bool failed = false;
    {
      quelby::testing::FileFaultScope fault(
          {.nth = 1, .text = signals_path.filename().string(), .error = EIO, .sticky = true});
      failed = !flush_signals() && !flush_signals();
    }
    if (!failed || !flush_signals()) ::_exit(3);
  });
  const std::string text = read(said);
  const std::string line = "couldn't write the signals file " + signals_path.string() + ": ";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  EXPECT_NE(read(signals_path).find("host_app.update.check_failed"), std::string::npos);
}

// How many times the signals file at `path` counts `code` (0 when it or the group is not there).
std::uint64_t stored_count(const std::filesystem::path& path, std::string_view code) {
  auto text = read_signal_file(path);
  if (!text) return 0;
  auto spool = read_spool(*text);
  if (!spool) return 0;
  for (const auto& group : spool->groups)
    if (group.code == code) return group.count;
  return 0;
}

// How many times the store in memory counts `code`.
std::uint64_t held_count(std::string_view code) {
  std::lock_guard lock(signal_store_mutex());
  for (const auto& [key, group] : signal_store().groups)
    if (group.code == code) return group.count;
  return 0;
}

void record_error(std::string_view code) { record_signal(SignalComponent::host_app, code, SignalSeverity::error); }

// What another thread records while the close writes the store is in the file the close wrote, or
// waits in memory for the next open: it is never emptied away with what the file holds.
TEST_F(SignalStoreFiles, ASignalRecordedWhileTheCloseWritesIsKept) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  record_error("host_app.update.check_failed");
  {
    // The moment the close's write makes its temporary: the store was read for it already.
    quelby::testing::FileFaultScope fault({.nth = 1,
                                           .text = signals_path.filename().string(),
                                           .at_step = [] { std::thread(record_error, "host_app.update.download_failed").join(); },
                                           .kind = quelby::testing::FileStepKind::open});
    ASSERT_TRUE(close_signal_store());
  }
  const std::uint64_t written = stored_count(signals_path, "host_app.update.download_failed");
  const std::uint64_t waiting = held_count("host_app.update.download_failed");
  EXPECT_EQ(written + waiting, 1u) << "recorded during the close: in the file " << written << ", in memory " << waiting;
  EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), 1u);

  // Recorded during every write: the close gives up and says so, the store open with all of it.
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  std::uint64_t during = 0;
  {
    quelby::testing::FileFaultScope fault({.nth = 1,
                                           .text = signals_path.filename().string(),
                                           .sticky = true,
                                           .at_step =
                                               [&during] {
                                                 ++during;
                                                 std::thread(record_error, "host_app.update.download_failed").join();
                                               },
                                           .kind = quelby::testing::FileStepKind::open});
    EXPECT_FALSE(close_signal_store()) << "closed with a signal recorded during its last write unwritten";
  }
  ASSERT_NE(signal_store_config(), nullptr);
  EXPECT_EQ(held_count("host_app.update.download_failed"), 1 + during);
  ASSERT_TRUE(close_signal_store());
  EXPECT_EQ(stored_count(signals_path, "host_app.update.download_failed"), 1 + during);
}

// A signal recorded after the close (between the program's close and its end) writes itself into
// the file the close wrote; the next open reads each signal once.
TEST_F(SignalStoreFiles, ASignalRecordedAfterTheCloseIsWrittenOnItsOwn) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  open_signal_store(SignalComponent::host_app, "9.9.9", no_upload());  // a second open changes nothing
  EXPECT_EQ(signal_store_config()->version, "2.0.1");
  record_error("host_app.update.check_failed");
  ASSERT_TRUE(close_signal_store());
  const std::string closed = read(signals_path);
  EXPECT_TRUE(close_signal_store()) << "a second close of an empty store";
  EXPECT_EQ(read(signals_path), closed) << "a second close wrote the file";

  record_error("host_app.update.check_failed");
  EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), 2u) << "lost with the process's end";
  EXPECT_EQ(signal_store_config(), nullptr) << "the write left the store open";
  EXPECT_EQ(held_count("host_app.update.check_failed"), 0u) << "kept in memory too";
  EXPECT_TRUE(close_signal_store());
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  EXPECT_EQ(held_count("host_app.update.check_failed"), 2u);
  ASSERT_TRUE(close_signal_store());
  EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), 2u);
}

// A process whose close could not write (a full disk) saves again: what it records afterwards
// writes the store, with all the close kept, once the disk takes it.
TEST_F(SignalStoreFiles, AProcessWhoseCloseFailedSavesWhatItRecordsLater) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  record_error("host_app.update.check_failed");
  {
    quelby::testing::FileFaultScope full({.nth = 1, .text = signals_path.filename().string(), .sticky = true});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(close_signal_store());
    (void)::testing::internal::GetCapturedStderr();
  }
  EXPECT_FALSE(std::filesystem::exists(signals_path));
  record_error("host_app.update.download_failed");
  EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), 1u) << "never saved again";
  EXPECT_EQ(stored_count(signals_path, "host_app.update.download_failed"), 1u);
}

// Each file step of the close's write failing on a disk that fills and stays full keeps the store
// open with all it held and answers false, leaves no temporary, keeps the file as the earlier write
// left it, and the next close writes every signal once. A step that fails alone (an I/O error that
// passes, an fsync that fails once) is written again by the same close, which then holds.
TEST_F(SignalStoreFiles, ACloseWhoseWriteFailsAtAnyStepKeepsEverySignal) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  // The file's own steps and its folder's flush after the rename.
  const std::string steps_of = signals_path.filename().string() + "|" + data_home().filename().string() + "$";
  auto recorded_and_flushed = [&] {
    open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
    record_error("host_app.update.check_failed");
    ASSERT_TRUE(flush_signals());
    record_error("host_app.update.check_failed");
  };
  recorded_and_flushed();
  const auto steps = quelby::testing::count_file_steps(steps_of, [] { ASSERT_TRUE(close_signal_store()); });
  ASSERT_GE(steps.size(), 4u);
  std::uint64_t total = stored_count(signals_path, "host_app.update.check_failed");
  ASSERT_EQ(total, 2u);
  std::vector<quelby::testing::FileFault> faults = quelby::testing::filling_disk_faults(steps.size(), steps_of);
  for (int nth = 1; nth <= static_cast<int>(steps.size()); ++nth)
    faults.push_back({.nth = nth, .text = steps_of, .error = EIO});
  for (const auto& fault : faults) {
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    recorded_and_flushed();
    total += 2;
    const std::string before = read(signals_path);
    {
      quelby::testing::FileFaultScope armed(fault);
      ::testing::internal::CaptureStderr();
      const bool closed = close_signal_store();
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("couldn't write the signals file"), std::string::npos) << said;
      if (!fault.sticky) {
        EXPECT_TRUE(closed) << "a step that failed once lost the close";
        EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), total);
        continue;
      }
      EXPECT_FALSE(closed) << "a close whose write failed said it had written";
      EXPECT_NE(said.find("There is not enough space on the disk."), std::string::npos) << said;
    }
    ASSERT_NE(signal_store_config(), nullptr) << "closed with what it held unwritten";
    EXPECT_EQ(held_count("host_app.update.check_failed"), total);
    EXPECT_TRUE(quelby::testing::temporaries_left(data_home().string()).empty());
    const std::string after = read(signals_path);
    // Only a failed flush of the folder after the rename leaves the new file in place.
    if (fault.nth < static_cast<int>(steps.size())) {
      EXPECT_EQ(after, before);
    }
    ASSERT_TRUE(close_signal_store());
    EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), total);
  }
}

// A flush that another thread began before the close (the upload thread left running at the end
// of the program) never writes over what the close wrote, whatever is recorded after it (which
// writes itself into that file).
TEST_F(SignalStoreFiles, AFlushBegunBeforeTheCloseNeverWritesOverWhatTheCloseWrote) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> flushes{0};
  std::thread flusher([&] {
    while (!done) {
      (void)flush_signals();
      ++flushes;
    }
  });
  // Records once the moment each close has ended the open.
  std::atomic<int> round{0};
  std::thread recorder([&] {
    int recorded = 0;
    while (!done) {
      if (round > recorded && signal_store_config() == nullptr) {
        record_error("host_app.update.download_failed");
        recorded = round;
      }
    }
  });
  int lost = 0;
  for (int n = 1; n <= 100; ++n) {
    open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
    record_error("host_app.update.check_failed");
    round = n;
    ASSERT_TRUE(close_signal_store());
    const std::uint64_t seen = flushes;
    while (flushes < seen + 3) std::this_thread::yield();
    if (stored_count(signals_path, "host_app.update.check_failed") != static_cast<std::uint64_t>(n)) ++lost;
  }
  done = true;
  flusher.join();
  recorder.join();
  EXPECT_EQ(lost, 0) << "the file was written over after a close with less than the close wrote";
}

// A termination signal (the machine shutting down, Ctrl+C) ends the process with the store written:
// what this run recorded is in the file the next start reads.
TEST_F(SignalStoreFiles, ATerminationSignalEndsTheProcessWithTheStoreWritten) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  EXPECT_EXIT(
      {
        start_app_log();
        open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
        record_error("host_app.update.check_failed");
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), 1u) << "lost with the process";
}

// A flood of termination signals while the close runs (a stop script that sends them in a loop
// until the process is gone) still ends the process with the store written: the handler of each
// signal after the first has nothing left to tell and must never wait for the closing thread.
TEST_F(SignalStoreFiles, AFloodOfTerminationSignalsDuringTheCloseStillEndsTheProcessWithTheStoreWritten) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  int release[2];
  int told[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(release[1]);
    ::close(told[0]);
    open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
    record_error("host_app.update.check_failed");
    // The handler's pipe takes the lowest free descriptors: its read end is this one.
    const int next = ::dup(0);
    ::close(next);
    // The closing thread is held where the program says why it ends (its log line on a slow disk).
    close_signal_store_at_termination_signals([fd = release[0]](int) {
      char go = 0;
      while (::read(fd, &go, 1) < 0 && errno == EINTR) {
      }
    });
    if (::write(told[1], &next, sizeof(next)) != sizeof(next)) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(release[0]);
  ::close(told[1]);
  int read_end = -1;
  ASSERT_EQ(::read(told[0], &read_end, sizeof(read_end)), static_cast<ssize_t>(sizeof(read_end)));
  ::close(told[0]);
  const std::string handed = quelby::testing::proc_folder_of_own(child) + "/fd/" + std::to_string(read_end);
  const int handed_fd = ::open(handed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(handed_fd, 0) << handed << ": " << std::strerror(errno);
  const int capacity = ::fcntl(handed_fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  auto queued = [&] {
    int bytes = 0;
    return ::ioctl(handed_fd, FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  // Sent until the closing thread's pipe holds all it can (one short of its capacity, as the
  // closing thread took one byte), then some more: each later handler has nowhere to put its byte.
  std::size_t sent = 0;
  const auto deadline = quelby::testing::eventually_deadline();
  while (queued() < capacity - 1 && std::chrono::steady_clock::now() < deadline) {
    for (int n = 0; n < 1000; ++n, ++sent) quelby::testing::signal_own_child(child, SIGTERM);
  }
  const int held = queued();
  for (int n = 0; n < 10'000; ++n, ++sent) {
    quelby::testing::signal_own_child(child, SIGTERM);
    std::this_thread::yield();
  }
  ::close(handed_fd);
  ASSERT_EQ(::write(release[1], "g", 1), 1);
  ::close(release[1]);
  int status = 0;
  const bool ended = quelby::testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    quelby::testing::signal_own_child(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the process never ended after " << sent << " termination signals (" << held
                     << " bytes waiting for the closing thread)";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), 1u) << "lost with the process";
}

// A termination signal on a full disk: the close cannot write, and the process ends anyway. What it
// says is the loss as it is: no "written again at the next flush", as no flush comes after.
TEST_F(SignalStoreFiles, ATerminationSignalOnAFullDiskSaysTheSignalsAreLost) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  EXPECT_EXIT(
      {
        open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
        record_error("host_app.update.check_failed");
        quelby::testing::arm_file_fault({.nth = 1, .text = signals_path.filename().string(), .sticky = true});
        close_signal_store_at_termination_signals();
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM),
      "There is not enough space on the disk.*\n.*the signals recorded since the last save are lost as the process "
      "ends: they could not be written");
  EXPECT_FALSE(std::filesystem::exists(signals_path));
}

// A panic inside the close that a termination signal began (its own write failing a broken
// invariant): the process ends by the panic, its record left and the loss of what the close held
// said; what was saved before stays, and the next start counts the panic once.
TEST_F(SignalStoreFiles, APanicInsideTheCloseAtATerminationSignalLeavesItsRecordAndTheEarlierSave) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  EXPECT_EXIT(
      {
        install_panic_hook(SignalComponent::host_app);
        open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
        record_error("host_app.update.check_failed");
        if (!flush_signals()) ::_exit(2);
        record_error("host_app.update.download_failed");
        quelby::testing::arm_file_fault({.nth = 1,
                                         .text = signals_path.filename().string(),
                                         .at_step = [] { QUELBY_PANIC("a broken invariant inside the close"); },
                                         .kind = quelby::testing::FileStepKind::rename});
        close_signal_store_at_termination_signals();
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGABRT), "lost with this panic: the panic came while this thread wrote them");
  EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), 1u);
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  EXPECT_EQ(held_count("host_app.process.panic"), 1u);
  EXPECT_EQ(held_count("host_app.update.check_failed"), 1u);
  EXPECT_TRUE(close_signal_store());
  EXPECT_TRUE(quelby::testing::temporaries_left(data_home().string()).empty());
}

// A termination signal the program was started with ignored (nohup's hang-up, the interrupt and
// quit a shell ignores for a program it runs in the background) stays ignored: taking it over would
// end a program its starter meant to outlive the terminal. The others still end it, store written.
TEST_F(SignalStoreFiles, ATerminationSignalThatTheProgramWasStartedWithIgnoredStaysIgnored) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  for (int ignored : {SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(ignored));
    std::filesystem::remove(signals_path);
    EXPECT_EXIT(
        {
          ::signal(ignored, SIG_IGN);
          open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
          record_error("host_app.update.check_failed");
          close_signal_store_at_termination_signals();
          ::kill(::getpid(), ignored);
          ::kill(::getpid(), SIGTERM);
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), 1u) << "lost with the process";
  }
}

// A panic leaves its record, and what the run recorded before it is not lost with the process.
TEST_F(SignalStoreFiles, APanicEndsTheProcessWithWhatItRecordedKept) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  in_child([] {
    install_panic_hook(SignalComponent::host_app);
    open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
    record_error("host_app.update.check_failed");
    QUELBY_PANIC("a broken invariant");
  });
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  EXPECT_EQ(held_count("host_app.process.panic"), 1u);
  EXPECT_EQ(held_count("host_app.update.check_failed"), 1u) << "lost with the process";
}

// A panic where the store cannot be written in time still ends the process at once or within the
// panic's wait, with its record left and the loss said: inside the store's lock (the panicking
// thread holds it), or while another thread holds it and never lets go.
TEST_F(SignalStoreFiles, APanicWhereTheStoreIsHeldEndsWithItsRecordAndSaysTheLoss) {
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  struct Case {
    const char* what;
    bool by_this_thread;
    const char* said;
  } cases[] = {
      {"held by the panicking thread", true, "lost with this panic: the panic came inside the store's lock"},
      {"held by a thread that never lets go", false, "lost with this panic: another thread held the store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(panic_path);
    EXPECT_EXIT(
        {
          install_panic_hook(SignalComponent::host_app);
          open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
          record_error("host_app.update.check_failed");
          if (c.by_this_thread) {
            std::lock_guard lock(signal_store_mutex());
            QUELBY_PANIC("a broken invariant");
          }
          std::atomic<bool> held{false};
          std::thread([&held] {
            std::lock_guard lock(signal_store_mutex());
            held = true;
            for (;;) ::pause();
          }).detach();
          while (!held) std::this_thread::yield();
          QUELBY_PANIC("a broken invariant");
        },
        ::testing::KilledBySignal(SIGABRT), c.said);
    auto record = read_panic_record(read(panic_path));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->count, 1u);
  }
}

// Runs `before` and a close in a forked child held at the close's rename (its temporary made and
// flushed), kills it there and tells whether it got there (and what the child told when it did not).
::testing::AssertionResult killed_at_the_closes_rename(const std::filesystem::path& signals_path, const std::filesystem::path& marker,
                                 const std::function<void()>& before) {
  quelby::testing::RunThroughNote note;
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child < 0) return ::testing::AssertionFailure() << "no child could be forked";
  if (child == 0) {
    note.take_in_child();
    open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
    before();
    // The held rename's fired check is the marker it leaves, which the parent waits for.
    quelby::testing::arm_file_fault({.nth = 1,
                                     .text = signals_path.filename().string(),
                                     .at_step =
                                         [&marker] {
                                           ::close(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                                           for (;;) ::pause();
                                         },
                                     .kind = quelby::testing::FileStepKind::rename});
    quelby::testing::tell_run_through(close_signal_store());
    ::_exit(3);
  }
  const bool reached = quelby::testing::eventually([&] { return std::filesystem::exists(marker); });
  quelby::testing::signal_own_child(child, SIGKILL);
  int status = 0;
  (void)::waitpid(child, &status, 0);
  if (reached) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "its child told: " << note.said();
}

// A kill in the middle of the close's write leaves the file as the last write that held left it;
// the next start reads it.
TEST_F(SignalStoreFiles, AKillInTheClosesWriteKeepsTheEarlierFile) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  ASSERT_TRUE(killed_at_the_closes_rename(signals_path, root() / "at-rename", [] {
    record_error("host_app.update.check_failed");
    if (!flush_signals()) {
      quelby::testing::tell_run_through_text("the flush before the close failed");
      ::_exit(2);
    }
    record_error("host_app.update.download_failed");
  })) << "the close never reached its rename";
  EXPECT_EQ(stored_count(signals_path, "host_app.update.check_failed"), 1u);
  EXPECT_EQ(stored_count(signals_path, "host_app.update.download_failed"), 0u);
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  EXPECT_EQ(held_count("host_app.update.check_failed"), 1u);
}

// The run that starts right after such a kill saves its signals at its close: the temporary the
// killed writer left is no writer's any more, and goes at once.
TEST_F(SignalStoreFiles, TheRunAfterAKillInTheClosesWriteSavesItsSignals) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  ASSERT_TRUE(killed_at_the_closes_rename(signals_path, root() / "at-rename",
                                          [] { record_error("host_app.update.check_failed"); }))
      << "the close never reached its rename";
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  record_error("host_app.update.download_failed");
  ::testing::internal::CaptureStderr();
  const bool closed = close_signal_store();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed) << said;
  EXPECT_EQ(stored_count(signals_path, "host_app.update.download_failed"), 1u);
  EXPECT_TRUE(quelby::testing::temporaries_left(data_home().string()).empty());
}

// A start killed at each file step of its saves (the save that takes in the last run's panic
// record, the record's removal, the close's save): the next start counts every earlier signal and
// every panic of the record once, never twice, and what the killed run recorded at most once.
TEST_F(SignalStoreFiles, AStartKilledAtEveryStepOfItsSavesCountsNothingTwiceAndLosesNothingSaved) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  const std::filesystem::path marker = root() / "at-step";
  struct Walk {
    const char* what;
    std::string text;
    bool removals;
  } walks[] = {{"the signals file's writes", signals_path.filename().string(), false},
               {"the panic record's removal", panic_path.filename().string() + "$", true}};
  int killed = 0;
  for (const auto& walk : walks) {
    for (int nth = 1;; ++nth) {
      const std::string trace = std::string(walk.what) + ", step " + std::to_string(nth);
      SCOPED_TRACE(trace);
      std::filesystem::remove_all(data_home());
      std::filesystem::create_directories(data_home());
      std::ofstream(signals_path) << earlier_run_spool();
      std::ofstream(panic_path) << R"({"file":"src/foundation/app.cpp","line":42,"count":2,"first_ts":10,"last_ts":11})";
      std::filesystem::remove(marker);
      quelby::testing::RunThroughNote note;
      const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
      ASSERT_GE(child, 0);
      if (child == 0) {
        note.take_in_child();
        quelby::testing::arm_file_fault({.nth = nth,
                                         .text = walk.text,
                                         .removals = walk.removals,
                                         .at_step =
                                             [&marker] {
                                               ::close(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                                               for (;;) ::pause();
                                             },
                                         // A run with fewer steps ends by itself: the walk's end.
                                         .may_not_fire = true});
        open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
        record_error("host_app.update.check_failed");
        const bool closed = close_signal_store();
        quelby::testing::tell_run_through(closed);
        ::_exit(closed ? 0 : 3);
      }
      int status = 0;
      bool reached = false;
      ASSERT_TRUE(quelby::testing::eventually([&] {
        reached = std::filesystem::exists(marker);
        return reached || ::waitpid(child, &status, WNOHANG) == child;
      }));
      if (reached) {
        quelby::testing::signal_own_child(child, SIGKILL);
        (void)::waitpid(child, &status, 0);
        ++killed;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; " << note.said();
      }
      open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
      EXPECT_EQ(held_count("host_app.old.event"), 1u);
      EXPECT_EQ(held_count("host_app.process.panic"), 2u);
      EXPECT_LE(held_count("host_app.update.check_failed"), 1u);
      if (!reached) {
        EXPECT_EQ(held_count("host_app.update.check_failed"), 1u) << "the run that ended lost it";
      }
      EXPECT_TRUE(close_signal_store());
      EXPECT_FALSE(std::filesystem::exists(panic_path)) << "the record is left after a start that saved it";
      EXPECT_TRUE(quelby::testing::temporaries_left(data_home().string()).empty());
      if (!reached) break;
    }
  }
  EXPECT_GE(killed, 5);
}

// A disk that fills at each file step of a start's saves (once, or from there on): the next start
// counts every earlier signal and every panic of the record once, and what the full run recorded
// at most once.
TEST_F(SignalStoreFiles, ADiskThatFillsAtEveryStepOfAStartsSavesCountsNothingTwiceAndLosesNothingSaved) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  // The saves of a start and its close make fewer steps than this; the steps past them fail nothing.
  constexpr int steps_walked = 12;
  for (const bool sticky : {false, true}) {
    for (int nth = 1; nth <= steps_walked; ++nth) {
      SCOPED_TRACE(std::string(sticky ? "full from" : "full at") + " step " + std::to_string(nth));
      std::filesystem::remove_all(data_home());
      std::filesystem::create_directories(data_home());
      std::ofstream(signals_path) << earlier_run_spool();
      std::ofstream(panic_path) << R"({"file":"src/foundation/app.cpp","line":42,"count":2,"first_ts":10,"last_ts":11})";
      in_clean_child([&] {
        ::testing::internal::CaptureStderr();  // each failed write says so; what it said is not checked here
        // Past the saves' last step the fault fails nothing.
        quelby::testing::FileFaultScope full(
            {.nth = nth, .text = signals_path.filename().string(), .sticky = sticky, .may_not_fire = true});
        open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
        record_error("host_app.update.check_failed");
        (void)close_signal_store();
      });
      open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
      EXPECT_EQ(held_count("host_app.old.event"), 1u);
      EXPECT_EQ(held_count("host_app.process.panic"), 2u);
      EXPECT_LE(held_count("host_app.update.check_failed"), 1u);
      EXPECT_TRUE(close_signal_store());
      EXPECT_FALSE(std::filesystem::exists(panic_path));
      EXPECT_TRUE(quelby::testing::temporaries_left(data_home().string()).empty());
      discard_signal_store_for_testing();
    }
  }
}

TEST_F(SignalStoreFiles, TwoPanicsLeaveOneRecordThatTheNextOpenImports) {
  auto panic_path = panic_file_path(data_home(), SignalComponent::cell_supervisor);
  for (int i = 0; i < 2; ++i)
    in_child([] {
      install_panic_hook(SignalComponent::cell_supervisor);
      QUELBY_PANIC("the supervisor lost its state");
    });
  auto record = read_panic_record(read(panic_path));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->count, 2u);
  EXPECT_EQ(record->file, "src/foundation/signals_test.cpp");
  EXPECT_LE(record->first_ts, record->last_ts);

  open_signal_store(SignalComponent::cell_supervisor, "1.2.3", no_upload());
  EXPECT_FALSE(std::filesystem::exists(panic_path));
  std::lock_guard lock(signal_store_mutex());
  ASSERT_EQ(signal_store().groups.size(), 1u);
  const Signal& signal = signal_store().groups.begin()->second;
  EXPECT_EQ(signal.code, "cell_supervisor.process.panic");
  EXPECT_EQ(signal.count, 2u);
  ASSERT_EQ(signal.frames.size(), 1u);
  EXPECT_EQ(signal.frames[0].file, "src/foundation/signals_test.cpp");
}

const Signal* stored_panic(SignalComponent component) {
  for (const auto& [key, group] : signal_store().groups)
    if (group.component == component && group.code.ends_with(".process.panic")) return &group;
  return nullptr;
}

// The next start (this process's open) takes the host's panic record in and removes it, its panics
// counted `count` times in all.
void expect_the_next_open_counts_the_record(const std::filesystem::path& panic_path, std::uint64_t count) {
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  EXPECT_FALSE(std::filesystem::exists(panic_path));
  std::lock_guard lock(signal_store_mutex());
  const Signal* panic = stored_panic(SignalComponent::host_app);
  ASSERT_NE(panic, nullptr);
  EXPECT_EQ(panic->count, count);
}

// A start that crashes before its first flush still leaves every earlier panic counted, with the
// time of the first: the record goes only once the signals file holds it.
TEST_F(SignalStoreFiles, AStartUpCrashLoopCountsEveryPanicFromTheFirst) {
  auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  double first_panic = 0;
  constexpr int starts = 5;
  for (int i = 0; i < starts; ++i) {
    in_child([] {
      open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
      install_panic_hook(SignalComponent::host_app);
      QUELBY_PANIC("failed at start");
    });
    if (i == 0) {
      auto record = read_panic_record(read(panic_path));
      ASSERT_TRUE(record) << record.error();
      first_panic = record->first_ts;
    }
  }
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  EXPECT_FALSE(std::filesystem::exists(panic_path));
  std::lock_guard lock(signal_store_mutex());
  const Signal* panic = stored_panic(SignalComponent::host_app);
  ASSERT_NE(panic, nullptr);
  EXPECT_EQ(panic->count, static_cast<std::uint64_t>(starts));
  EXPECT_EQ(panic->first_ts, first_panic);
}

// A record whose removal fails stays on disk, and every start reads it again: what it counted is
// merged once, and a panic added to it later counts once more.
TEST_F(SignalStoreFiles, ARecordThatCannotBeRemovedIsCountedOnce) {
  auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  std::ofstream(panic_path) << R"({"file":"src/foundation/app.cpp","line":42,"count":1,"first_ts":10,"last_ts":10})";
  // Panics at different places are groups of their own: the count told is their sum.
  auto told_count = [&] {
    std::uint64_t count = 0;
    if (auto spool = read_spool(read(signals_path)))
      for (const auto& group : spool->groups)
        if (group.code == "host_app.process.panic") count += group.count;
    return count;
  };
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = "host_app_panic.json.torn$", .error = EIO, .sticky = true, .removals = true});
    for (int start = 1; start <= 3; ++start) {
      in_clean_child([] { open_signal_store(SignalComponent::host_app, "2.0.1", no_upload()); });
      EXPECT_TRUE(std::filesystem::exists(panic_path));
      EXPECT_EQ(told_count(), 1u) << "start " << start;
    }
    // A panic while the record is still there adds to it.
    in_child([] {
      install_panic_hook(SignalComponent::host_app);
      QUELBY_PANIC("again");
    });
    in_clean_child([] { open_signal_store(SignalComponent::host_app, "2.0.1", no_upload()); });
    EXPECT_EQ(told_count(), 2u);
  }
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  EXPECT_FALSE(std::filesystem::exists(panic_path));
  EXPECT_EQ(told_count(), 2u);
  std::lock_guard lock(signal_store_mutex());
  EXPECT_EQ(signal_store().groups.at("host_app|host_app.process.panic||src/foundation/app.cpp:42:").count, 1u);
}

// A merged record whose removal fails is said with the cause, stays, and goes at the next import
// without counting again.
TEST_F(SignalStoreFiles, ARecordThatCannotBeRemovedIsSaid) {
  auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
  std::ofstream(panic_path) << R"({"file":"src/foundation/app.cpp","line":7,"count":2,"first_ts":10,"last_ts":20})";
  std::string said;
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = "host_app_panic.json.torn$", .error = EIO, .sticky = true, .removals = true});
    ::testing::internal::CaptureStderr();
    import_panic_record(SignalComponent::host_app, panic_path);
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_NE(said.find("couldn't remove the panic record " + panic_path.string() + ": "), std::string::npos) << said;
  EXPECT_NE(said.find("(os error"), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::exists(panic_path));
  ::testing::internal::CaptureStderr();
  import_panic_record(SignalComponent::host_app, panic_path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(panic_path));
  std::lock_guard lock(signal_store_mutex());
  EXPECT_EQ(signal_store().groups.at("host_app|host_app.process.panic||src/foundation/app.cpp:7:").count, 2u);
}

// A panic record is this account's only while the account or root owns it and no other account may
// write it: a record another account left in the data folder, or one open to every account's
// writes, is neither read, counted nor added to (the next panic starts a record of its own); the
// account's own record is then merged as before.
TEST_F(SignalStoreFiles, ARecordAnotherAccountLeftOrEveryAccountMayWriteIsNeverTaken) {
  auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  const std::string planted = R"({"file":"src/foundation/app.cpp","line":9,"count":41,"first_ts":10,"last_ts":20})";
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  };
  std::vector<Case> cases = {{"open to every account", ::geteuid(), 0666}};
  if (::geteuid() == 0) cases.push_back({"another account's", quelby::testing::other_account_uid, 0600});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(panic_path) << planted;
    ASSERT_EQ(::chown(panic_path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(panic_path.c_str(), c.mode), 0);
    EXPECT_FALSE(read_signal_file(panic_path));
    import_panic_record(SignalComponent::host_app, panic_path);
    {
      std::lock_guard lock(signal_store_mutex());
      EXPECT_EQ(stored_panic(SignalComponent::host_app), nullptr);
    }
    // Nor written over: the panics it counts stay with it, and this one is said instead.
    ::testing::internal::CaptureStderr();
    write_panic_record(panic_path, "src/foundation/app.cpp", 9);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(panic_path), planted);
    EXPECT_NE(said.find("the panic record was not read, so this panic is not written over it: "), std::string::npos)
        << said;
    EXPECT_NE(said.find(panic_path.string()), std::string::npos) << said;
    struct stat after {};
    ASSERT_EQ(::stat(panic_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    std::filesystem::remove(panic_path);
  }
  std::ofstream(panic_path) << planted;
  ASSERT_EQ(::chmod(panic_path.c_str(), 0600), 0);
  import_panic_record(SignalComponent::host_app, panic_path);
  {
    std::lock_guard lock(signal_store_mutex());
    const Signal* panic = stored_panic(SignalComponent::host_app);
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ(panic->count, 41u);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a record of another account needs root to make it";
}

// The store's file and the panic record as a person finds them after a restore or a careless
// change: open to every account's writes, or another account's. Each is refused, and is never
// written over.
struct RefusedFile {
  const char* what;
  bool needs_root;
  std::function<void(const std::filesystem::path&)> make_refused;
  std::function<void(const std::filesystem::path&)> make_readable;
};

std::vector<RefusedFile> refused_files() {
  const auto chmod_to = [](mode_t mode) {
    return [mode](const std::filesystem::path& path) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); };
  };
  const auto chown_to = [](uid_t owner) {
    return [owner](const std::filesystem::path& path) { ASSERT_EQ(::chown(path.c_str(), owner, owner), 0); };
  };
  return {
      {"open to every account", false, chmod_to(0666), chmod_to(0600)},
      {"another account's", true, chown_to(quelby::testing::other_account_uid), chown_to(::geteuid())},
  };
}

// A signals file the open could not read keeps every signal it holds through the flushes of the
// run (each answers false, said once on the standard error); this run's signals wait in memory,
// and once the file reads again both are written together.
TEST_F(SignalStoreFiles, ARefusedSignalsFileKeepsItsSignalsThroughAFlush) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  const auto said = root() / "stderr.txt";
  std::filesystem::create_directories(data_home());
  Spool earlier;
  Signal old = make_signal("host_app.old.event");
  old.count = 7;
  earlier.groups.push_back(old);
  earlier.overflow.host_app = 3;
  const std::string held = write_spool(earlier);
  std::size_t rows = 0;
  for (const auto& row : refused_files()) {
    SCOPED_TRACE(row.what);
    if (row.needs_root && ::geteuid() != 0) continue;
    ++rows;
    std::filesystem::remove(signals_path);
    std::ofstream(signals_path) << held;
    ASSERT_EQ(::chmod(signals_path.c_str(), 0600), 0);
    row.make_refused(signals_path);
    in_clean_child([&] {
      const int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
      open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
      record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::error);
      if (flush_signals() || flush_signals()) ::_exit(3);
      std::ifstream in(signals_path);
      if (std::string((std::istreambuf_iterator<char>(in)), {}) != held) ::_exit(4);
      row.make_readable(signals_path);
      if (!flush_signals()) ::_exit(5);
    });
    const std::string text = read(said);
    const std::string line = "the signals file was not read, so nothing is written over it";
    EXPECT_NE(text.find(line + "; this run's signals are kept in memory until it can be read: "), std::string::npos)
        << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_NE(text.find(signals_path.string()), std::string::npos) << text;
    auto spool = read_spool(read(signals_path));
    ASSERT_TRUE(spool) << spool.error();
    std::map<std::string, std::uint64_t> counts;
    for (const auto& group : spool->groups) counts[group.code] = group.count;
    EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"host_app.old.event", 7}, {"host_app.update.check_failed", 1}}));
    EXPECT_EQ(spool->overflow.host_app, 3u);
  }
  EXPECT_GE(rows, 1u);
  if (::geteuid() != 0) GTEST_SKIP() << "the row of another account's file needs root to make it";
}

// A refused signals file that is then removed lets the store be written, and a panic record
// imported while the file was refused stays until the file holds it.
TEST_F(SignalStoreFiles, APanicImportedOverARefusedSignalsFileStaysUntilTheFileHoldsIt) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  std::ofstream(signals_path) << write_spool(Spool{});
  ASSERT_EQ(::chmod(signals_path.c_str(), 0666), 0);
  std::ofstream(panic_path) << R"({"file":null,"line":0,"count":3,"first_ts":10,"last_ts":20})";
  in_clean_child([&] {
    open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
    if (!std::filesystem::exists(panic_path)) ::_exit(3);
    std::filesystem::remove(signals_path);
    if (!flush_signals()) ::_exit(4);
  });
  EXPECT_TRUE(std::filesystem::exists(panic_path));
  auto spool = read_spool(read(signals_path));
  ASSERT_TRUE(spool) << spool.error();
  ASSERT_EQ(spool->groups.size(), 1u);
  EXPECT_EQ(spool->groups[0].count, 3u);
  // The next start finds the record merged already and removes it without counting it again.
  expect_the_next_open_counts_the_record(panic_path, 3);
}

// A run that merged a panic record into the signals file and could not remove the record leaves
// both; when the next start finds the signals file refused and it reads again later, those panics
// are counted once, not once from the record and again from the file.
TEST_F(SignalStoreFiles, APanicTheRefusedSignalsFileHoldsIsCountedOnceWhenItReadsAgain) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  const std::string record = R"({"file":null,"line":0,"count":3,"first_ts":10,"last_ts":20})";
  std::filesystem::create_directories(data_home());
  std::ofstream(panic_path) << record;
  in_clean_child([] { open_signal_store(SignalComponent::host_app, "2.0.1", no_upload()); });
  ASSERT_FALSE(std::filesystem::exists(panic_path));
  std::ofstream(panic_path) << record;  // its removal failed: said, and done again at the next start
  ASSERT_EQ(::chmod(signals_path.c_str(), 0666), 0);
  in_clean_child([&] {
    open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
    if (::chmod(signals_path.c_str(), 0600) != 0) ::_exit(3);
    if (!flush_signals()) ::_exit(4);
  });
  auto spool = read_spool(read(signals_path));
  ASSERT_TRUE(spool) << spool.error();
  ASSERT_EQ(spool->groups.size(), 1u);
  EXPECT_EQ(spool->groups[0].count, 3u);
  expect_the_next_open_counts_the_record(panic_path, 3);
}

// A panic over a record it cannot read leaves that record's count as it was, whatever made it
// unreadable; the panic is said on the standard error.
TEST_F(SignalStoreFiles, APanicOverARefusedRecordKeepsItsCount) {
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  const std::string planted = R"({"file":"src/foundation/app.cpp","line":9,"count":41,"first_ts":10,"last_ts":20})";
  for (const auto& row : refused_files()) {
    SCOPED_TRACE(row.what);
    if (row.needs_root && ::geteuid() != 0) continue;
    std::filesystem::remove(panic_path);
    std::ofstream(panic_path) << planted;
    ASSERT_EQ(::chmod(panic_path.c_str(), 0600), 0);
    row.make_refused(panic_path);
    in_child([] {
      install_panic_hook(SignalComponent::host_app);
      QUELBY_PANIC("failed over a refused record");
    });
    EXPECT_EQ(read(panic_path), planted);
    row.make_readable(panic_path);
    in_child([] {
      install_panic_hook(SignalComponent::host_app);
      QUELBY_PANIC("failed over a record of its own");
    });
    auto record = read_panic_record(read(panic_path));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->count, 42u);
    EXPECT_EQ(record->first_ts, 10);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the row of another account's record needs root to make it";
}

using quelby::testing::torn_files;

// The names beside `path` that start with its name: the file itself and what is kept of it.
std::set<std::string> names_beside(const std::filesystem::path& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    if (entry.path().filename().string().starts_with(path.filename().string()))
      names.insert(entry.path().filename().string());
  return names;
}

// A signals file that reads but does not parse is kept aside, whole, as "<name>.torn" and said in
// the log; the store then starts anew and its flush writes this run's signals. A later torn file
// replaces the kept copy, so no more than one is ever kept.
TEST_F(SignalStoreFiles, ATornSignalsFileIsKeptAsideAndTheStoreStartsAnew) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  const auto copy = torn_file_copy_path(signals_path);
  auto rows = torn_files(earlier_run_spool(), R"({"groups":{"host_app.a":1},"overflow":[]})");
  // Larger than the writer ever makes it, and this account's own: nothing a later read could take.
  rows.push_back({"this account's, over the cap", over_the_cap(earlier_run_spool())});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(signals_path);
    // Each row's copy is read alone: an earlier row's would stay beside it under the next number.
    std::filesystem::remove(copy);
    std::ofstream(signals_path, std::ios::binary) << row.bytes;
    ASSERT_EQ(::chmod(signals_path.c_str(), 0600), 0);
    const int code = quelby::testing::run_in_forked_child([] { return true; }, [&] {
      open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
      record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::error);
      if (!flush_signals()) return 1;
      const auto log = app_log_path();
      if (!log) return 2;
      std::ifstream in(*log);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      const std::string line = "it is kept as " + copy.string() + " and starts anew: " + signals_path.string();
      if (text.find(line) == std::string::npos) return 3;
      return 0;
    });
    EXPECT_EQ(code, 0) << "1: the flush failed; 2: no log; 3: not said";
    EXPECT_TRUE(read(copy) == row.bytes) << "the copy holds " << read(copy).size() << " bytes";
    auto spool = read_spool(read(signals_path));
    ASSERT_TRUE(spool) << spool.error();
    ASSERT_EQ(spool->groups.size(), 1u);
    EXPECT_EQ(spool->groups[0].code, "host_app.update.check_failed");
    EXPECT_EQ(names_beside(signals_path),
              (std::set<std::string>{signals_path.filename().string(), copy.filename().string()}));
  }
}

// A signals file of this account's own larger than the store ever writes (the writer keeps it
// under the cap) holds nothing a later read could take: it is kept aside whole, as a torn one is
// (at the open: a row of the test above), and this run's signals are saved, also when it is found
// at a flush once a refused file reads as this account's. Another account's stays refused,
// whatever its size.
TEST_F(SignalStoreFiles, AnOwnSignalsFileOverTheCapIsKeptAsideAndTheStoreGoesOn) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  const auto copy = torn_file_copy_path(signals_path);
  const std::string big = over_the_cap(earlier_run_spool());
  struct Row {
    const char* what;
    bool needs_root;
    std::function<void(const std::filesystem::path&)> at_open;  // makes the file as the open finds it
    std::function<void(const std::filesystem::path&)> later;    // then, before the second flush
    bool first_saved;
    bool saved;
    bool disk_full_at_the_first_flush = false;
  };
  const auto mode = [](mode_t m) {
    return [m](const std::filesystem::path& path) { ASSERT_EQ(::chmod(path.c_str(), m), 0); };
  };
  const auto owner = [](uid_t uid) {
    return [uid](const std::filesystem::path& path) { ASSERT_EQ(::chown(path.c_str(), uid, uid), 0); };
  };
  const std::vector<Row> rows = {
      {"refused at the open, this account's later", false, mode(0666), mode(0600), false, true},
      {"another account's", true, owner(quelby::testing::other_account_uid), mode(0600), false, false},
      // Kept aside, then a write that fails: answered unsaved, the signals kept for the next flush.
      {"this account's, the disk full at the first flush", false, mode(0600), mode(0600), false, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needs_root && ::geteuid() != 0) continue;
    std::filesystem::remove(signals_path);
    std::filesystem::remove(copy);
    std::ofstream(signals_path, std::ios::binary) << big;
    ASSERT_EQ(::chmod(signals_path.c_str(), 0600), 0);
    row.at_open(signals_path);
    const int code = quelby::testing::run_in_forked_child([] { return true; }, [&] {
      open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
      record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::error);
      bool first = false;
      if (row.disk_full_at_the_first_flush) {
        quelby::testing::FileFaultScope full({.nth = 1, .text = signals_path.filename().string()});
        first = flush_signals();
      } else {
        first = flush_signals();
      }
      row.later(signals_path);
      const bool second = flush_signals();
      return (first == row.first_saved ? 0 : 1) + (second == row.saved ? 0 : 2);
    });
    EXPECT_EQ(code, 0) << "1: the first flush, 2: the second answered other than expected";
    if (row.saved) {
      EXPECT_TRUE(read(copy) == big) << "the copy holds " << read(copy).size() << " bytes";
      auto spool = read_spool(read(signals_path));
      ASSERT_TRUE(spool) << spool.error();
      ASSERT_EQ(spool->groups.size(), 1u);
      EXPECT_EQ(spool->groups[0].code, "host_app.update.check_failed");
    } else {
      EXPECT_TRUE(read(signals_path) == big) << "the file holds " << read(signals_path).size() << " bytes";
      EXPECT_FALSE(std::filesystem::exists(copy));
    }
  }
}

// A panic record of this account's own over the cap holds nothing a read could count, and would keep
// every later panic from being counted: the hook and the import each keep it aside, whole, and the
// hook's count starts anew beside it.
TEST_F(SignalStoreFiles, AnOwnPanicRecordOverTheCapIsKeptAsideAndPanicsAreCountedAgain) {
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  const auto copy = torn_file_copy_path(panic_path);
  std::filesystem::create_directories(data_home());
  const std::string big =
      over_the_cap(R"({"file":"src/foundation/app.cpp","line":9,"count":41,"first_ts":100,"last_ts":110})");
  for (const std::string step : {"the hook", "the import"}) {
    SCOPED_TRACE(step);
    std::filesystem::remove(copy);
    std::ofstream(panic_path, std::ios::binary | std::ios::trunc) << big;
    ASSERT_EQ(::chmod(panic_path.c_str(), 0600), 0);
    if (step == "the hook") {
      ::testing::internal::CaptureStderr();
      write_panic_record(panic_path, "src/foundation/app.cpp", 9);
      (void)::testing::internal::GetCapturedStderr();
      auto record = read_panic_record(read(panic_path));
      ASSERT_TRUE(record) << record.error();
      EXPECT_EQ(record->count, 1u);
    } else {
      import_panic_record(SignalComponent::host_app, panic_path);
      EXPECT_FALSE(std::filesystem::exists(panic_path));
    }
    EXPECT_TRUE(read(copy) == big) << "the copy holds " << read(copy).size() << " bytes";
  }
}

// A torn signals file that cannot be moved aside stays where it is and no flush writes over it.
TEST_F(SignalStoreFiles, ATornSignalsFileThatCannotBeKeptAsideIsNotWrittenOver) {
  const auto signals_path = signals_file_path(data_home(), SignalComponent::host_app);
  const auto copy = torn_file_copy_path(signals_path);
  // Every copy's name is taken by a folder that holds something: a rename never goes over one.
  for (int n = 1; n <= platform::torn_copies_kept; ++n)
    std::filesystem::create_directories((n == 1 ? copy.string() : copy.string() + "." + std::to_string(n)) + "/in the way");
  const std::string torn = "{\"groups\":[{\"code\":\"host_app.old";
  std::ofstream(signals_path) << torn;
  ASSERT_EQ(::chmod(signals_path.c_str(), 0600), 0);
  in_clean_child([&] {
    open_signal_store(SignalComponent::host_app, "2.0.1", no_upload());
    record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::error);
    if (flush_signals() || flush_signals()) ::_exit(3);
    // Once the way is clear, the next flush keeps it aside and writes.
    const auto first = torn_file_copy_path(signals_file_path(*data_home_dir(), SignalComponent::host_app));
    std::filesystem::remove_all(first);
    if (!flush_signals()) ::_exit(4);
  });
  EXPECT_EQ(read(copy), torn);
  auto spool = read_spool(read(signals_path));
  ASSERT_TRUE(spool) << spool.error();
  ASSERT_EQ(spool->groups.size(), 1u);
}

// A panic over a torn record keeps the torn one aside before its count starts anew, and a torn
// record the next start finds is kept aside too, never removed.
TEST_F(SignalStoreFiles, ATornPanicRecordIsKeptAsideNeverLost) {
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  const auto copy = torn_file_copy_path(panic_path);
  std::filesystem::create_directories(data_home());
  const std::string whole = R"({"file":"src/foundation/app.cpp","line":9,"count":41,"first_ts":10,"last_ts":20})";
  for (const auto& row : torn_files(whole, R"({"file":"src/foundation/app.cpp","line":9,"count":"41"})")) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(panic_path);
    std::filesystem::remove(copy);
    std::ofstream(panic_path, std::ios::binary) << row.bytes;
    ASSERT_EQ(::chmod(panic_path.c_str(), 0600), 0);
    in_child([] {
      install_panic_hook(SignalComponent::host_app);
      QUELBY_PANIC("failed over a torn record");
    });
    EXPECT_EQ(read(copy), row.bytes);
    auto record = read_panic_record(read(panic_path));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->count, 1u);

    std::ofstream(panic_path, std::ios::binary | std::ios::trunc) << row.bytes;
    std::filesystem::remove(copy);  // read alone, as above
    in_clean_child([] { open_signal_store(SignalComponent::host_app, "2.0.1", no_upload()); });
    EXPECT_FALSE(std::filesystem::exists(panic_path));
    EXPECT_EQ(read(copy), row.bytes);
  }
}

// `saved` at the panic record as another process saves it (whole beside it, then renamed over it):
// this process's own writer takes a lock the hook may hold at that step.
void save_as_another_process(const std::filesystem::path& panic_path, const std::string& saved) {
  const auto beside = panic_path.parent_path() / "saved-by-another-process";
  std::ofstream(beside, std::ios::binary) << saved;
  ASSERT_EQ(::chmod(beside.c_str(), 0600), 0);
  std::filesystem::rename(beside, panic_path);
}

// The record holds the 41 panics another process saved meanwhile (from 10) and this one.
void expect_this_panic_added_to_the_41_saved(const std::filesystem::path& panic_path) {
  std::ifstream in(panic_path);
  auto record = read_panic_record(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->count, 42u) << "the panics the record saved meanwhile counted are lost";
  EXPECT_EQ(record->first_ts, 10.0);
}

// A record another process's panic saved while this panic sets a torn one aside (before the
// set-aside, or between it and the write) counts panics too: never written over by a count started
// anew, but read again and this panic added to it. Every copy kept holds the torn bytes.
TEST_F(SignalStoreFiles, APanicRecordSavedWhileATornOneIsReplacedIsCountedOn) {
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  const std::string torn = R"({"file":"src/foundation/app.cpp","line":9,"cou)";
  const std::string saved = R"({"file":"src/foundation/app.cpp","line":9,"count":41,"first_ts":10,"last_ts":20})";
  auto save_meanwhile = [&] { save_as_another_process(panic_path, saved); };
  const std::string name = panic_path.filename().string();
  struct Window {
    std::string what;
    quelby::testing::FileFault at;
  };
  const std::vector<Window> windows{
      {"before the set-aside", {.nth = 1, .text = name + ".torn", .at_step = save_meanwhile}},
      // The first file the write after the set-aside creates.
      {"between the set-aside and the write",
       {.nth = 1, .text = name, .at_step = save_meanwhile, .kind = quelby::testing::FileStepKind::open}},
  };
  for (const auto& window : windows) {
    SCOPED_TRACE(window.what);
    for (const auto& entry : std::filesystem::directory_iterator(data_home()))
      if (entry.path().filename().string().starts_with(name)) std::filesystem::remove(entry.path());
    std::ofstream(panic_path, std::ios::binary) << torn;
    ASSERT_EQ(::chmod(panic_path.c_str(), 0600), 0);
    ::testing::internal::CaptureStderr();
    {
      quelby::testing::FileFaultScope saved_while_counting(window.at);
      write_panic_record(panic_path, "src/foundation/app.cpp", 9);
    }
    (void)::testing::internal::GetCapturedStderr();
    expect_this_panic_added_to_the_41_saved(panic_path);
    for (const auto& entry : std::filesystem::directory_iterator(data_home())) {
      if (entry.path().filename().string().starts_with(name + ".torn")) {
        EXPECT_EQ(read(entry.path()), torn) << entry.path();
      }
    }
  }
}

// A record another process's panic saved between this panic's read of the record and its write
// (over a good record that was read, or where none was) counts panics too: it is read again and this
// panic added to it, never replaced by the count made from what was read before it.
TEST_F(SignalStoreFiles, APanicRecordSavedBetweenItsReadAndTheWriteIsCountedOn) {
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  const std::string saved = R"({"file":"src/foundation/app.cpp","line":9,"count":41,"first_ts":10,"last_ts":20})";
  auto save_meanwhile = [&] { save_as_another_process(panic_path, saved); };
  const std::string name = panic_path.filename().string();
  const std::vector<std::pair<std::string, std::optional<std::string>>> reads{
      {"a good record read", R"({"file":"src/foundation/app.cpp","line":9,"count":7,"first_ts":15,"last_ts":16})"},
      {"no record read", std::nullopt},
  };
  for (const auto& [what, earlier] : reads) {
    SCOPED_TRACE(what);
    for (const auto& entry : std::filesystem::directory_iterator(data_home()))
      if (entry.path().filename().string().find(name) != std::string::npos) std::filesystem::remove(entry.path());
    if (earlier) {
      std::ofstream(panic_path, std::ios::binary) << *earlier;
      ASSERT_EQ(::chmod(panic_path.c_str(), 0600), 0);
    }
    ::testing::internal::CaptureStderr();
    {
      // At the first file the write creates (the new record's temporary).
      quelby::testing::FileFaultScope saved_while_counting(
          {.nth = 1, .text = name, .at_step = save_meanwhile, .kind = quelby::testing::FileStepKind::open});
      write_panic_record(panic_path, "src/foundation/app.cpp", 9);
    }
    (void)::testing::internal::GetCapturedStderr();
    expect_this_panic_added_to_the_41_saved(panic_path);
    for (const auto& entry : std::filesystem::directory_iterator(data_home())) {
      if (entry.path().filename().string().find("panic") != std::string::npos) {
        EXPECT_EQ(entry.path(), panic_path) << "left beside the record";
      }
    }
  }
}

// The open imports the pending panic record and then removes it: a record another process's panic
// saved between the read and the removal is a count not merged yet, so it stays for the next open.
TEST_F(SignalStoreFiles, APanicRecordSavedBetweenItsImportAndItsRemovalStays) {
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  std::ofstream(panic_path, std::ios::binary)
      << R"({"file":"src/foundation/app.cpp","line":42,"count":2,"first_ts":10,"last_ts":20})";
  ASSERT_EQ(::chmod(panic_path.c_str(), 0600), 0);
  const std::string saved = R"({"file":"src/foundation/app.cpp","line":9,"count":41,"first_ts":10,"last_ts":20})";
  {
    // The removal of the record the import merged: another panic's record lands right before it.
    quelby::testing::FileFaultScope saved_meanwhile({.nth = 1, .text = panic_path.filename().string(),
                                                     .removals = true,
                                                     .at_step = [&] { save_as_another_process(panic_path, saved); }});
    open_signal_store(SignalComponent::host_app, "1.0.0", no_upload());
  }
  ASSERT_TRUE(std::filesystem::exists(panic_path)) << "the record saved after the import's read was removed";
  std::ifstream in(panic_path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), saved);
}

// A panic record whose name the disk holds open (EBUSY on every try, which answers as a record
// another panic saved since does) is said with that cause on the standard error, never as a record
// that kept changing or one saved meanwhile: by the panic's write of it (the record left as it was)
// and by the import's removal of it (the record stays for the next start). The saves of another
// process in between stay counted (APanicRecordSavedBetweenItsReadAndTheWriteIsCountedOn,
// APanicRecordSavedBetweenItsImportAndItsRemovalStays).
TEST_F(SignalStoreFiles, APanicRecordTheDiskHoldsOpenIsSaidWithItsOwnCause) {
  const auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  const std::string earlier = R"({"file":"src/foundation/app.cpp","line":9,"count":7,"first_ts":15,"last_ts":16})";
  const std::string busy = platform::system_message(platform::win_error::sharing_violation);
  struct Row {
    const char* what;
    std::function<void()> act;
    const char* said;
  };
  const std::vector<Row> rows{
      {"a panic's write", [&] { write_panic_record(panic_path, "src/foundation/app.cpp", 9); },
       "couldn't write the panic record"},
      {"an import's removal", [&] { open_signal_store(SignalComponent::host_app, "1.0.0", no_upload()); },
       "couldn't remove the panic record"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::ofstream(panic_path, std::ios::binary) << earlier;
    ASSERT_EQ(::chmod(panic_path.c_str(), 0600), 0);
    std::string said;
    {
      quelby::testing::FileFaultScope held({.nth = 1, .text = "/" + panic_path.filename().string() + "$", .error = EBUSY,
                                            .sticky = true, .removals = true, .held_open = true});
      ::testing::internal::CaptureStderr();
      row.act();
      said = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
    EXPECT_NE(said.find(busy), std::string::npos) << said;
    EXPECT_EQ(said.find("kept changing"), std::string::npos) << "said as a record that kept changing: " << said;
    EXPECT_EQ(read(panic_path), earlier) << "the record the disk held open was changed";
    (void)close_signal_store();
    std::filesystem::remove(panic_path);
  }
}

// A record or store a group, or another account or a group named in its access list, may write is
// not this account's: read_signal_file refuses it, and a panic record so written is neither counted
// nor merged; a mask that withholds the write, or a read-only entry, leaves it the account's.
TEST_F(SignalStoreFiles, ARecordAGroupOrANamedEntryMayWriteIsNeverTaken) {
  auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  int line = 9;
  for (const auto& grant : quelby::testing::write_grants()) {
    SCOPED_TRACE(grant.name);
    std::filesystem::remove(panic_path);
    // A run of panics of its own each time: one already merged is never counted twice.
    ++line;
    std::ofstream(panic_path) << R"({"file":"src/foundation/app.cpp","line":)" << line << R"(,"count":41,"first_ts":)"
                              << line * 100 << R"(,"last_ts":)" << line * 100 + 10 << "}";
    if (!quelby::testing::give_write_grant(panic_path, grant)) GTEST_SKIP() << "this file system keeps no access lists here";
    EXPECT_EQ(read_signal_file(panic_path).has_value(), grant.trusted);
    {
      std::lock_guard lock(signal_store_mutex());
      signal_store().groups.clear();
    }
    import_panic_record(SignalComponent::host_app, panic_path);
    std::lock_guard lock(signal_store_mutex());
    const Signal* panic = stored_panic(SignalComponent::host_app);
    EXPECT_EQ(panic != nullptr && panic->count == 41u, grant.trusted);
  }
}

// A signals file that cannot be written keeps the record, which the next start imports whole.
TEST_F(SignalStoreFiles, ARecordStaysUntilTheSignalsFileHoldsIt) {
  auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  std::filesystem::create_directories(data_home());
  std::ofstream(panic_path) << R"({"file":null,"line":0,"count":3,"first_ts":10,"last_ts":20})";
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "host_app_signals", .error = ENOSPC, .sticky = true});
    in_clean_child([] { open_signal_store(SignalComponent::host_app, "2.0.1", no_upload()); });
  }
  EXPECT_TRUE(std::filesystem::exists(panic_path));
  EXPECT_FALSE(std::filesystem::exists(signals_file_path(data_home(), SignalComponent::host_app)));
  expect_the_next_open_counts_the_record(panic_path, 3);
}

TEST_F(SignalStoreFiles, UncaughtExceptionIsAPanicWithoutOwnLocation) {
  in_child([] {
    install_panic_hook(SignalComponent::host_app);
    std::thread([] { throw std::runtime_error("escaped"); }).join();
  });
  auto panic_path = panic_file_path(data_home(), SignalComponent::host_app);
  auto record = read_panic_record(read(panic_path));
  ASSERT_TRUE(record) << record.error();
  EXPECT_FALSE(record->file);
  EXPECT_EQ(record->line, 0u);
  EXPECT_EQ(record->count, 1u);

  import_panic_record(SignalComponent::host_app, panic_path);
  std::lock_guard lock(signal_store_mutex());
  const Signal& signal = signal_store().groups.at("host_app|host_app.process.panic||");
  EXPECT_TRUE(signal.frames.empty());
  EXPECT_EQ(signal.attrs.at("reason"), "dependency");
}

TEST(UiSignals, OnlyInterfaceCodesAndExactSeveritiesAreRecorded) {
  const quelby::testing::ScopedProcessStores stores;
  auto frames = nlohmann::json::parse(
      R"([{"file":"assets/index.js","line":3,"function":7}, {"file":"/abs.js","line":1}, {"line":2}, "x"])");
  record_ui_signal("host_app.ui.unhandled_error", "error", "TypeError", frames,
                   nlohmann::json{{"reason", "thrown_string"}});
  record_ui_signal("host_app.setup.install_failed", "Error", std::nullopt, std::nullopt, std::nullopt);
  record_ui_signal("host_app.setup", "error", std::nullopt, std::nullopt, std::nullopt);
  record_ui_signal("host_app.update.check_failed", "error", std::nullopt, std::nullopt, std::nullopt);
  std::lock_guard lock(signal_store_mutex());
  ASSERT_EQ(signal_store().groups.size(), 1u);
  const Signal& signal = signal_store().groups.begin()->second;
  EXPECT_EQ(signal.code, "host_app.ui.unhandled_error");
  ASSERT_EQ(signal.frames.size(), 1u);
  EXPECT_EQ(signal.frames[0].file, "assets/index.js");
  EXPECT_FALSE(signal.frames[0].function);
  EXPECT_EQ(signal.attrs.at("reason"), "thrown_string");
}


// Every form a secret may travel in inside an upload body.
std::vector<std::string> encodings_of(const std::string& secret) {
  std::vector<std::string> out = {secret, nlohmann::json(secret).dump()};
  std::string percent, hex;
  static const char* digits = "0123456789ABCDEF";
  static const char* lower = "0123456789abcdef";
  for (unsigned char c : secret) {
    percent += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string{'%', digits[c >> 4], digits[c & 15]};
    hex += std::string{lower[c >> 4], lower[c & 15]};
  }
  out.push_back(percent);
  out.push_back(hex);
  out.push_back(quelby::testing::test_base64(secret, false, false));
  return out;
}

TEST(UiSignals, CredentialsInModelAndProviderNeverReachTheUpload) {
  const quelby::testing::ScopedProcessStores stores;
  const std::string proxy = "https://owner:MODELPW9988@proxy.example/v1";
  const std::string vendor_key = "sk-PROVIDERSECRETKEY123456";
  const std::string recovery = "QUELBY1-AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string data_home = "hex:00112233445566778899aabbccddeeff";
  // Credentials in front of a host without a scheme: bare, after "//", before a port.
  const std::string bare = "owner:MODELPW9988@proxy.example/v1";
  const std::string slashes = "//owner:SLASHPW7766@proxy.example";
  const std::string with_port = "owner:PORTPW5544@proxy:3128";
  int n = 0;
  for (const auto& [member, value] : std::vector<std::pair<std::string, std::string>>{
           {"model", proxy}, {"provider", vendor_key}, {"model", recovery}, {"provider", data_home},
           {"model", bare}, {"provider", slashes}, {"model", with_port}}) {
    record_ui_signal("host_app.ui.case_" + std::to_string(n++), "error", std::nullopt, std::nullopt,
                     nlohmann::json{{member, value}, {"reason", "planted"}});
  }
  record_ui_signal("host_app.ui.plain", "error", std::nullopt, std::nullopt,
                   nlohmann::json{{"model", "org/model:7b@q4"}, {"provider", "local"}});
  std::string body;
  {
    std::lock_guard lock(signal_store_mutex());
    body = upload_body(build_upload_batch(signal_store(), "0.2.557", "windows-x86_64", 200));
  }
  for (const std::string& secret : {proxy, vendor_key, recovery, data_home, std::string("MODELPW9988"),
                                     std::string("SLASHPW7766"), std::string("PORTPW5544")})
    for (const std::string& encoded : encodings_of(secret)) EXPECT_EQ(body.find(encoded), std::string::npos) << encoded;
  // The signals themselves still go, without the value; plain names stay.
  EXPECT_NE(body.find("host_app.ui.case_0"), std::string::npos);
  EXPECT_NE(body.find("\"planted\""), std::string::npos);
  EXPECT_NE(body.find("org/model:7b@q4"), std::string::npos);
}

}  // namespace
}  // namespace quelby::foundation
