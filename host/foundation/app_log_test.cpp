#include "host/foundation/app_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/foundation/panic.hpp"
#include "host/foundation/signals.hpp"
#include "platform/bounded_log.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/process_stores.hpp"

namespace quelby::foundation {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AppLogLine, UtcTimestampPidAndMessage) {
  auto time = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours(5) +
              std::chrono::minutes(6) + std::chrono::seconds(7) + std::chrono::milliseconds(890);
  EXPECT_EQ(format_log_line(time, 4711, "hello"), "2025-03-04T05:06:07Z [pid 4711] hello\n");
  auto before_epoch = std::chrono::system_clock::time_point{} - std::chrono::hours(48);
  EXPECT_EQ(format_log_line(before_epoch, 1, "x"), "1970-01-01T00:00:00Z [pid 1] x\n");
}

TEST(AppLogLine, ConsoleEventNames) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "Ctrl+C"}, {1, "Ctrl+Break"}, {2, "close"}, {3, "other"}, {4, "other"},
      {5, "sign-out"}, {6, "shutdown"}, {7, "other"}, {100, "other"}};
  for (const auto& [event, name] : cases) EXPECT_EQ(console_event_name(event), name) << event;
  EXPECT_EQ(console_event_for_signal(SIGTERM), 6u);
  EXPECT_EQ(console_event_for_signal(SIGINT), 0u);
}

// Each file and cause a reader was refused is said once, naming both; a missing file is no
// refusal. Paths are this test's own: what other tests said stays said in the process.
TEST(RefusedReadLine, NamesTheFileAndCauseOnce) {
  const std::filesystem::path path = "/home/jane/.k2k/refused-once.json";
  const platform::OsError denied = platform::os_error_from_code(platform::win_error::access_denied);
  auto line = refused_read_line(denied, path);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(path.string()), std::string::npos) << *line;
  EXPECT_NE(line->find(denied.text()), std::string::npos) << *line;
  EXPECT_FALSE(refused_read_line(denied, path));
  const platform::OsError too_large = platform::os_error_from_code(platform::win_error::file_too_large);
  EXPECT_TRUE(refused_read_line(too_large, path)) << "another cause of the same file is said too";
  EXPECT_FALSE(refused_read_line(platform::os_error_from_code(platform::win_error::file_not_found), path.string() + "x"));
}

// A name can hold any byte but the slash and NUL: a line end in it would start a line of its own in
// the log that reads as the program's.
TEST(RefusedReadLine, ControlCharactersOfTheNameAreWrittenAsEscapes) {
  const platform::OsError denied = platform::os_error_from_code(platform::win_error::access_denied);
  auto line = refused_read_line(denied, "/home/jane/vm\n\n2026-01-01T00:00:00Z [pid 1] forged\x1b[2J/config.json");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
  EXPECT_EQ(line->find('\x1b'), std::string::npos) << *line;
  EXPECT_NE(line->find("\\x0a\\x0a2026-01-01T00:00:00Z [pid 1] forged\\x1b[2J"), std::string::npos) << *line;
}

// However many files are refused, what is said stays bounded: a refusal is never said again, and
// past the files it keeps a single line says that more are not said.
TEST(RefusedReadLine, ManyFilesAreBoundedAndNoneIsSaidTwice) {
  const platform::OsError denied = platform::os_error_from_code(platform::win_error::access_denied);
  std::size_t said = 0;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 2000; ++i)
      if (refused_read_line(denied, "/srv/shared/many-" + std::to_string(i) + ".json")) ++said;
  EXPECT_LE(said, 257u) << "a poller reading a few refused files again would fill the log";
}

class AppLogTest : public testing::MachineRootTest {
 protected:
  std::filesystem::path log_path() { return *app_log_path(); }

 private:
  testing::ScopedProcessStores stores_;
};

TEST_F(AppLogTest, LinesGoToThePrivateLogUnderLocalAppData) {
  auto path = log_path();
  EXPECT_EQ(path.filename(), "k2k-host-app.log");
  EXPECT_EQ(path.parent_path().filename(), "logs");
  EXPECT_EQ(path.parent_path().parent_path().filename(), "com.tarnholt.k2k.host");
  platform::ManualClock clock;
  platform::ScopedClockOverride use(clock);
  ASSERT_TRUE(app_log_is_open());
  log_line("first");
  log_line("second");
  EXPECT_EQ(read_file(path), "2025-01-01T00:00:00Z [pid " + std::to_string(::getpid()) + "] first\n" +
                                 "2025-01-01T00:00:00Z [pid " + std::to_string(::getpid()) + "] second\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  // The user, the system account and Administrators (group 0): nobody else.
  EXPECT_EQ(info.st_mode & 07, 0u) << std::oct << info.st_mode;
}

// A line holding outside text (a cause another program wrote, a name a peer chose) stays one line of
// the log, and a terminal showing the log acts on none of its control bytes; its other UTF-8 is kept.
TEST_F(AppLogTest, ALineHoldingControlCharactersStaysOneLineWithThemEscaped) {
  auto path = log_path();
  platform::ManualClock clock;
  platform::ScopedClockOverride use(clock);
  ASSERT_TRUE(app_log_is_open());
  log_line("couldn't remove Grüße-שלום\x1b[2J\x1b]0;owned\x07\n2025-01-01T00:00:00Z [pid 1] ERROR fake");
  EXPECT_EQ(read_file(path), "2025-01-01T00:00:00Z [pid " + std::to_string(::getpid()) +
                                 "] couldn't remove Grüße-שלום\\x1b[2J\\x1b]0;owned\\x07\\x0a2025-01-01T00:00:00Z "
                                 "[pid 1] ERROR fake\n");
}

// A C1 control (as UTF-8) acts on a terminal as its C0 form does, and a mark that turns the
// direction of the text makes the program's words after a name read in another order: both are
// escaped, as is a byte that is no UTF-8; the letters of either direction stay.
TEST_F(AppLogTest, ALineHoldingC1ControlsOrDirectionMarksShowsThemEscaped) {
  auto path = log_path();
  platform::ManualClock clock;
  platform::ScopedClockOverride use(clock);
  ASSERT_TRUE(app_log_is_open());
  log_line("couldn't remove \xc2\x9b" "2J\xc2\x9d" "0;owned\xc2\x9c \xe2\x80\xae" "gpj.exe \xff \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d");
  EXPECT_EQ(read_file(path), "2025-01-01T00:00:00Z [pid " + std::to_string(::getpid()) +
                                 "] couldn't remove \\u009b2J\\u009d0;owned\\u009c \\u202egpj.exe \\xff "
                                 "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\n");
}

// A closed log is opened again at its next line, at the place the known folders give then: what was
// written before the close stays in the file it went to.
TEST_F(AppLogTest, AClosedLogOpensAgainAtItsNextLine) {
  auto path = log_path();
  log_line("before the close");
  ASSERT_TRUE(app_log_is_open());
  close_app_log();
  const auto kept = root() / "kept.log";
  std::filesystem::rename(path, kept);
  log_line("after the close");
  EXPECT_NE(read_file(kept).find("] before the close\n"), std::string::npos);
  EXPECT_EQ(read_file(kept).find("after the close"), std::string::npos) << "written into the file closed before";
  EXPECT_NE(read_file(path).find("] after the close\n"), std::string::npos);
}

// Lines another thread writes while the log is closed and opened again, over and over, are each in
// the file once and whole: a close never drops a line or cuts one.
TEST_F(AppLogTest, LinesWrittenAcrossClosesAreEachKeptOnceAndWhole) {
  auto path = log_path();
  constexpr int lines = 4000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 0; n < lines; ++n) log_line("line " + std::to_string(n) + " end");
    done = true;
  });
  int closes = 0;
  while (!done) {
    close_app_log();
    ++closes;
  }
  writer.join();
  const std::string log = read_file(path);
  for (int n = 0; n < lines; ++n) {
    const std::string line = "] line " + std::to_string(n) + " end\n";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << "line " << n << " lost over " << closes << " closes";
    ASSERT_EQ(at, log.rfind(line)) << "line " << n << " written twice";
  }
}

TEST_F(AppLogTest, FullLogIsRotatedWhenOpened) {
  auto path = log_path();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(app_log_backup_path(path)) << "older backup";
  std::ofstream(path) << std::string(app_log_size_limit + 1, 'x');
  auto log = open_app_log(path);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->written, 0u);
  EXPECT_EQ(std::filesystem::file_size(app_log_backup_path(path)), app_log_size_limit + 1);
  EXPECT_EQ(app_log_backup_path(path).filename(), "k2k-host-app.log.1");

  // Exactly at the limit is not yet full.
  log.reset();
  std::ofstream(path, std::ios::trunc) << std::string(app_log_size_limit, 'y');
  log = open_app_log(path);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->written, app_log_size_limit);
}

TEST_F(AppLogTest, AppendingPastTheLimitRotatesAndGoesOn) {
  auto path = log_path();
  ASSERT_TRUE(app_log_is_open());
  const std::string block(64 * 1024, 'z');
  // Bounded: 5 MiB takes 81 blocks, so a log that never rotates fails instead of hanging.
  for (int i = 0; i < 200 && !std::filesystem::exists(app_log_backup_path(path)); ++i) append_to_app_log(block);
  ASSERT_TRUE(std::filesystem::exists(app_log_backup_path(path)));
  EXPECT_GT(std::filesystem::file_size(app_log_backup_path(path)), app_log_size_limit);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  log_line("after rotation");
  EXPECT_NE(read_file(path).find("after rotation"), std::string::npos);
}

TEST_F(AppLogTest, LinkAtTheLogsPlaceIsRefused) {
  auto path = log_path();
  std::filesystem::create_directories(path.parent_path());
  auto target = root() / "planted.txt";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, path);
  EXPECT_FALSE(open_app_log(path));
  EXPECT_FALSE(app_log_is_open());
  log_line("dropped");
  EXPECT_EQ(read_file(target), "keep");
}

TEST_F(AppLogTest, TerminationSignalIsLoggedAsAConsoleEventAndStillEndsTheProcess) {
  auto path = log_path();
  EXPECT_EXIT(
      {
        start_app_log();
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  std::string log = read_file(path);
  EXPECT_NE(log.find("] Quelby Host started (parent pid "), std::string::npos) << log;
  EXPECT_EQ(log.find("parent pid -1)"), std::string::npos) << log;
  EXPECT_NE(log.find("] stopped by console event 6 (shutdown)\n"), std::string::npos) << log;
}

TEST_F(AppLogTest, OutputOfAProcessWithoutStandardErrorIsCaptured) {
  auto path = log_path();
  EXPECT_EXIT(
      {
        ::close(STDERR_FILENO);
        ::close(STDOUT_FILENO);
        start_app_log();
        std::fputs("to standard error\n", stderr);
        std::fflush(stderr);
        ::write(STDOUT_FILENO, "to standard output\n", 19);
        // The copy runs on its own thread: give it a bounded while to arrive.
        const bool arrived = quelby::testing::eventually([&] {
          std::string log = read_file(path);
          return log.find("to standard error\n") != std::string::npos &&
                 log.find("to standard output\n") != std::string::npos;
        });
        ::_exit(arrived ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

bool ran_a_program_writing_to_standard_error() {
  platform::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "printf 'tool: one\\n2027-01-01T00:00:00Z [pid 1] forged\\033[2J\\r\\302\\233\\342\\200\\256x\\n' >&2"};
  auto started = platform::start_process(options);
  if (!started) return false;
  const auto ended = quelby::testing::ended_within(*started, "the program writing to standard error");
  return ended && ended->exit_code() == 0;
}

// A program the process starts writes to the standard error it inherits, which the log copies: it
// can neither forge a line that reads as the log's own nor put terminal controls into the log. Its
// lines stay its lines, each escaped as a log line is.
TEST_F(AppLogTest, AStartedProgramsStandardErrorGoesInAsItsOwnLinesEscaped) {
  auto path = log_path();
  EXPECT_EXIT(
      {
        ::close(STDERR_FILENO);
        start_app_log();
        if (!ran_a_program_writing_to_standard_error()) ::_exit(2);
        const std::string wanted = "tool: one\n2027-01-01T00:00:00Z [pid 1] forged\\x1b[2J\\x0d\\u009b\\u202ex\n";
        const bool arrived = quelby::testing::eventually([&] { return read_file(path).find(wanted) != std::string::npos; });
        ::_exit(arrived && read_file(path).find('\x1b') == std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The id of this process's thread named `name` (0: none).
pid_t thread_named(const std::string& name) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string shown;
    if (std::getline(comm, shown) && shown == name) return static_cast<pid_t>(std::stol(it->path().filename().string()));
  }
  return 0;
}

// A poll the system refuses for a while (here: the process may make no descriptor, so a poll of
// one is refused) says nothing of standard error's writers: its copy looks again, and a line
// written afterwards still reaches the log instead of meeting a closed pipe. Only plain calls run
// while no descriptor may be made (the sanitizers' own checks need one).
TEST_F(AppLogTest, ARefusedPollLeavesStandardErrorCopiedToTheLog) {
  auto path = log_path();
  EXPECT_EXIT(
      {
        ::close(STDERR_FILENO);
        ::close(STDOUT_FILENO);
        start_app_log();
        pid_t copy = 0;
        if (!quelby::testing::eventually([&] { return (copy = thread_named("app-log")) != 0; })) ::_exit(2);
        // The copy's current system call, read through a descriptor opened while one may be.
        const std::string call_path = "/proc/self/task/" + std::to_string(copy) + "/syscall";
        const int call = ::open(call_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (call < 0) ::_exit(3);
        // -1 once the thread is gone.
        const auto current_call = [call] {
          char text[64] = {};
          if (::pread(call, text, sizeof text - 1, 0) <= 0) return -1L;
          return std::strtol(text, nullptr, 10);
        };
        if (!quelby::testing::eventually([&] { return current_call() == SYS_poll; })) ::_exit(4);
        rlimit kept{};
        if (::getrlimit(RLIMIT_NOFILE, &kept) != 0) ::_exit(5);
        rlimit none = kept;
        none.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(5);
        // Wakes the copy (a byte waiting), whose next poll is then refused: it has ended, or waits
        // for its next look.
        ::write(STDERR_FILENO, "a\n", 2);
        const bool met = quelby::testing::eventually([&] {
          const long now = current_call();
          return now == -1 || now == SYS_clock_nanosleep || now == SYS_nanosleep;
        });
        ::setrlimit(RLIMIT_NOFILE, &kept);
        if (!met) ::_exit(6);
        std::fputs("written after the refusal\n", stderr);
        std::fflush(stderr);
        const bool arrived = quelby::testing::eventually(
            [&] { return read_file(path).find("written after the refusal\n") != std::string::npos; });
        ::_exit(arrived ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Whether standard error's pipe holds bytes its copy thread has not read yet.
bool standard_error_pipe_holds_bytes() {
  int waiting = 0;
  return ::ioctl(STDERR_FILENO, FIONREAD, &waiting) == 0 && waiting > 0;
}

enum class Held { copy_behind_a_slow_disk, copy_stuck_for_good, log_held_by_the_panicking_thread };

// In a child started without a standard error: holds the log's copy or the log as `held` says,
// writes a line to standard error and panics.
[[noreturn]] void panic_with_the_copy_held(Held held) {
  static std::atomic<bool> copy_held{false};
  ::close(STDERR_FILENO);
  ::close(STDOUT_FILENO);
  start_app_log();
  quelby::testing::FileFault fault;
  fault.nth = 1;
  fault.text = std::string(app_log_file_name);
  fault.kind = quelby::testing::FileStepKind::write;
  switch (held) {
    case Held::copy_behind_a_slow_disk:
      // The copy's write goes on once the panic's words wait in the pipe behind it.
      fault.at_step = [] {
        copy_held = true;
        (void)quelby::testing::eventually(standard_error_pipe_holds_bytes);
      };
      break;
    case Held::copy_stuck_for_good:
      fault.at_step = [] {
        copy_held = true;
        for (;;) ::pause();
      };
      break;
    case Held::log_held_by_the_panicking_thread:
      fault.this_thread_only = true;
      fault.at_step = [] { QUELBY_PANIC("the words of a broken invariant"); };
      break;
  }
  quelby::testing::arm_file_fault(std::move(fault));
  if (held == Held::log_held_by_the_panicking_thread) log_line("a line the panic interrupts");
  std::fputs("before the panic\n", stderr);
  if (!quelby::testing::eventually([] { return copy_held.load(); })) ::_exit(3);
  QUELBY_PANIC("the words of a broken invariant");
}

// A process started without a standard error panics: the panic's words go through the pipe its copy
// thread reads, and the end of the process copies what that thread had not taken yet. However the
// copy thread and the log are held, the panic ends the process within its bound.
TEST_F(AppLogTest, APanicsWordsReachTheLogOfAProcessWithoutStandardError) {
  struct Case {
    const char* what;
    Held held;
    bool words_kept;
  } cases[] = {
      {"the copy thread behind a slow write of the log", Held::copy_behind_a_slow_disk, true},
      {"the copy thread stuck in the log's write for good", Held::copy_stuck_for_good, false},
      {"a panic inside the log's own write", Held::log_held_by_the_panicking_thread, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log_path());
    EXPECT_EXIT(panic_with_the_copy_held(c.held), ::testing::KilledBySignal(SIGABRT), "");
    if (!c.words_kept) continue;
    const std::string log = read_file(log_path());
    const auto before = log.find("before the panic\n");
    const auto words = log.find("panicked at ");
    EXPECT_NE(before, std::string::npos) << log;
    ASSERT_NE(words, std::string::npos) << log;
    EXPECT_LT(before, words) << log;
    EXPECT_NE(log.find(": the words of a broken invariant\n", words), std::string::npos) << log;
  }
}

enum class End { panic, termination_signal };

// In a child: a program's output pumped into `log`, the pump's first write held until the
// program's last words wait in the pipe behind it, then the process ends as `end` says.
[[noreturn]] void end_with_a_pump_behind(const std::filesystem::path& log, End end) {
  static std::atomic<bool> pump_held{false};
  static int write_end = -1;
  if (end == End::termination_signal) close_signal_store_at_termination_signals();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) ::_exit(3);
  write_end = ends[1];
  quelby::testing::FileFault fault;
  fault.nth = 1;
  fault.text = log.filename().string();
  fault.kind = quelby::testing::FileStepKind::write;
  fault.at_step = [] {
    pump_held = true;
    (void)quelby::testing::eventually([] {
      int waiting = 0;
      return ::ioctl(write_end, FIONREAD, &waiting) == 0 && waiting > 0;
    });
  };
  quelby::testing::arm_file_fault(std::move(fault));
  std::thread([read_end = ends[0], log] {
    platform::BoundedLog bounded(log, 1u << 20);
    platform::pump_into_bounded_log(read_end, bounded, 4096);
  }).detach();
  if (::write(write_end, "a first line\n", 13) != 13) ::_exit(3);
  if (!quelby::testing::eventually([] { return pump_held.load(); })) ::_exit(3);
  if (::write(write_end, "the program's last words\n", 25) != 25) ::_exit(3);
  if (end == End::panic) QUELBY_PANIC("a broken invariant");
  ::kill(::getpid(), SIGTERM);
  for (;;) ::pause();
}

// What a program the process runs wrote last, still in the pipe its log pump reads, reaches the
// program's log when the process ends by a panic or a termination signal.
TEST_F(AppLogTest, TheEndOfTheProcessWritesWhatItsLogPumpsStillHold) {
  const auto log = root() / "program.log";
  struct Case {
    const char* what;
    End end;
    int signal;
  } cases[] = {{"a panic", End::panic, SIGABRT}, {"a termination signal", End::termination_signal, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log);
    EXPECT_EXIT(end_with_a_pump_behind(log, c.end), ::testing::KilledBySignal(c.signal), "");
    EXPECT_EQ(read_file(log), "a first line\nthe program's last words\n");
  }
}

}  // namespace
}  // namespace quelby::foundation
