#include "platform/bounded_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process_exit.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Every line of both files is one of the lines written, whole.
void expect_whole_lines(const std::string& text, std::string_view pattern) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line cut in two at the end";
    EXPECT_EQ(std::string_view(text).substr(start, end - start).find(pattern), 0u)
        << "a line cut in two: " << text.substr(start, std::min<std::size_t>(end - start, 80));
    start = end + 1;
  }
}

class BoundedLogTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_ = quelby::testing::make_temp_dir("bounded-log");
  fs::path log_ = folder_ / "program.log";
};

TEST_F(BoundedLogTest, EveryWriteKeepsTheLogWithinItsBoundAndOneOlderCopy) {
  constexpr std::uintmax_t bound = 1000;
  BoundedLog log(log_, bound);
  const std::string line(99, 'x');
  for (int i = 0; i < 95; ++i) {
    ASSERT_TRUE(log.append(std::to_string(i % 10) + line.substr(1) + "\n"));
    EXPECT_LE(size_or_zero(log_), bound) << i;
    EXPECT_LE(size_or_zero(log.older_path()), bound) << i;
  }
  // 95 lines of 100 bytes: ten to a file, the last five in the current one.
  EXPECT_EQ(size_or_zero(log_), 500u);
  EXPECT_EQ(size_or_zero(log.older_path()), 1000u);
  EXPECT_FALSE(fs::exists(folder_ / "program.log.2"));
  EXPECT_EQ((fs::status(log_).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BoundedLogTest, AFileMovedAsideOrRemovedUnderTheWriterIsOpenedAfresh) {
  BoundedLog log(log_, 1 << 20);
  ASSERT_TRUE(log.append("first\n"));
  fs::rename(log_, folder_ / "moved.log");
  ASSERT_TRUE(log.append("second\n"));
  fs::remove(log_);
  ASSERT_TRUE(log.append("third\n"));
  EXPECT_EQ(read_text(folder_ / "moved.log"), "first\n");
  EXPECT_EQ(read_text(log_), "third\n");
}

// A line written in pieces (a stream flushing a long line) is never split between two files: a
// file that started inside a line would start with its end, a secret's last characters among them.
TEST_F(BoundedLogTest, ATurnoverNeverFallsInsideALine) {
  BoundedLog log(log_, 120);
  ASSERT_TRUE(log.append(std::string(80, 'a') + "\n"));
  ASSERT_TRUE(log.append("a long line's first piece "));
  ASSERT_TRUE(log.append("and its end\nthe next line\n"));
  EXPECT_EQ(read_text(log.older_path()), std::string(80, 'a') + "\na long line's first piece and its end\n");
  EXPECT_EQ(read_text(log_), "the next line\n");
  // A line that runs on past twice the bound is dropped up to its end.
  ASSERT_TRUE(log.append("another line "));
  ASSERT_TRUE(log.append(std::string(300, 'b')));
  ASSERT_TRUE(log.append(std::string(20, 'c')));
  ASSERT_TRUE(log.append("its end\nafter it\n"));
  EXPECT_EQ(read_text(log_), "after it\n");
  EXPECT_EQ(read_text(log.older_path()), "the next line\nanother line ");
}

TEST_F(BoundedLogTest, ALinkOrAFolderIsNeverWrittenThrough) {
  fs::create_symlink(folder_ / "elsewhere", log_);
  BoundedLog linked(log_, 1000);
  EXPECT_FALSE(linked.append("line\n"));
  EXPECT_FALSE(fs::exists(folder_ / "elsewhere"));
  EXPECT_EQ(open_bounded_log_stream(log_, 1000), nullptr);
  EXPECT_EQ(errno, ELOOP);
  fs::remove(log_);
  fs::create_directory(log_);
  BoundedLog folder(log_, 1000);
  EXPECT_FALSE(folder.append("line\n"));
}

// A log named at a FIFO (or a device: a setting of /dev/null) is neither written nor turned over:
// the turnover once renamed the node to the older copy's name, and the next line made a regular file
// at the device's name.
TEST_F(BoundedLogTest, ALogNamedAtAFifoIsNeverTurnedOverAwayFromIt) {
  ASSERT_EQ(::mkfifo(log_.c_str(), 0666), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(log_.c_str(), &before), 0);
  BoundedLog log(log_, 10);
  EXPECT_FALSE(log.append(std::string(20, 'a') + "\n"));
  const auto turned = log.turn_over();
  ASSERT_FALSE(turned);
  EXPECT_NE(turned.error().text().find(log_.string()), std::string::npos) << turned.error().text();
  struct stat after {};
  ASSERT_EQ(::lstat(log_.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(fs::symlink_status(log.older_path())));
}

TEST_F(BoundedLogTest, AFailedTurnoverIsReportedAndNothingGoesPastTheBound) {
  BoundedLog log(log_, 100);
  ASSERT_TRUE(log.append(std::string(90, 'a') + "\n"));
  // The older copy's name is taken by a folder that holds something: the move cannot replace it.
  fs::create_directories(log.older_path() / "kept");
  auto refused = log.append(std::string(20, 'b') + "\n");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("directory"), std::string::npos) << refused.error().text();
  EXPECT_EQ(size_or_zero(log_), 91u);
}

TEST_F(BoundedLogTest, AStreamWritesWholeLinesWithinTheBound) {
  constexpr std::uintmax_t bound = 4096;
  std::FILE* stream = open_bounded_log_stream(log_, bound);
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 500; ++i) {
    std::fprintf(stream, "line %d %s\n", i, std::string(static_cast<std::size_t>(i % 97), 'y').c_str());
    std::fflush(stream);
    ASSERT_LE(size_or_zero(log_), bound) << i;
  }
  std::fclose(stream);
  EXPECT_LE(size_or_zero(folder_ / "program.log.1"), bound);
  expect_whole_lines(read_text(log_), "line ");
  expect_whole_lines(read_text(folder_ / "program.log.1"), "line ");
  EXPECT_NE(read_text(log_).find("line 499 "), std::string::npos);
}

// A stream still open when its program ends (the log of a thread that runs until then) is no
// leak: the program ends with its own status, its last line in the log.
TEST_F(BoundedLogTest, AStreamStillOpenWhenItsProgramEndsIsNoLeak) {
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::FILE* stream = open_bounded_log_stream(log_, 4096);
    if (stream == nullptr) ::_exit(90);
    std::fputs("last line\n", stream);
    end_process(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(read_text(log_), "last line\n");
}

// A log and its older copy found at 100 times the bound (left by a writer that held no bound): each
// writer's first line goes into a fresh file, the oversized older copy is replaced at that turnover
// and the earlier current file goes at the next, so that from the second turnover on neither file
// is past the bound; nothing of the oversized files is read.
TEST_F(BoundedLogTest, ALogFoundAtAHundredTimesItsBoundIsTurnedOverAtTheFirstWrite) {
  constexpr std::uintmax_t bound = 4096;
  const std::string line = std::string(99, 'w') + "\n";
  using Writer = std::function<void(const std::string&)>;
  struct Case {
    const char* what;
    std::function<void(const std::function<void(const Writer&)>&)> with_writer;
  };
  const std::vector<Case> cases = {
      {"log", [&](const auto& work) {
         BoundedLog log(log_, bound);
         work([&](const std::string& text) { ASSERT_TRUE(log.append(text)); });
       }},
      {"stream", [&](const auto& work) {
         std::FILE* stream = open_bounded_log_stream(log_, bound);
         ASSERT_NE(stream, nullptr);
         work([&](const std::string& text) {
           std::fputs(text.c_str(), stream);
           std::fflush(stream);
         });
         std::fclose(stream);
       }},
      {"pump", [&](const auto& work) {
         int fds[2];
         ASSERT_EQ(::pipe(fds), 0);
         BoundedLog log(log_, bound);
         std::thread pumping([&] { pump_into_bounded_log(fds[0], log, 4096); });
         work([&](const std::string& text) {
           // Each line is in the log before the next is judged (a turnover never leaves the size as it
           // was). A turnover moves the log aside before the line lands in the new one: for a moment
           // there is no log, or an empty one, which is no sign of the line yet.
           const auto before = size_or_zero(log_);
           ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
           ASSERT_TRUE(quelby::testing::eventually([&] {
             const auto now = size_or_zero(log_);
             return now != before && now != 0;
           }));
         });
         ::close(fds[1]);
         pumping.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log_);
    fs::remove(folder_ / "program.log.1");
    for (const fs::path& oversized : {log_, folder_ / "program.log.1"}) {
      std::ofstream(oversized) << "old\n";
      fs::resize_file(oversized, 100 * bound);
    }
    c.with_writer([&](const Writer& write) {
      write(line);
      EXPECT_EQ(size_or_zero(log_), line.size());
      EXPECT_EQ(size_or_zero(folder_ / "program.log.1"), 100 * bound);
      for (std::uintmax_t written = line.size(); written <= bound + line.size(); written += line.size()) write(line);
      EXPECT_LE(size_or_zero(log_), bound);
      EXPECT_LE(size_or_zero(folder_ / "program.log.1"), bound);
    });
  }
}

TEST(LogExcerpt, EscapesWhatCouldForgeALineAndCapsTheRest) {
  struct Case {
    std::string outside;
    std::size_t cap;
    std::string logged;
  } cases[] = {
      {"9.9.9", 256, "9.9.9"},
      {"1.0\n2026-01-01T00:00:00Z the update to 9.9.9 was installed", 256,
       "1.0\\n2026-01-01T00:00:00Z the update to 9.9.9 was installed"},
      {"a\rb\tc\x1b[2Kd\x7f", 256, "a\\rb\\tc\\x1b[2Kd\\x7f"},
      {"back\\slash", 256, "back\\\\slash"},
      {std::string("nul\0byte", 8), 256, "nul\\x00byte"},
      {"caf\xc3\xa9 \xe2\x9c\x93", 256, "caf\xc3\xa9 \xe2\x9c\x93"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9nel\xc2\x85", 256, "sep\\u2028par\\u2029nel\\u0085"},
      {"bad\xff\xc3(\xc0\xaf\xed\xa0\x80", 256, "bad\\xff\\xc3(\\xc0\\xaf\\xed\\xa0\\x80"},
      // A name that turns the direction of what follows it makes the program's words after it read
      // in another order; the marks that embed one direction in another do the same.
      {"report\xe2\x80\xae" "cod.exe failed", 256, "report\\u202ecod.exe failed"},
      {"a\xe2\x81\xa6" "b\xe2\x81\xa9" "c\xe2\x80\x8f" "d\xe2\x80\x8e" "e\xd8\x9c" "f\xe2\x80\xaag\xe2\x80\xacs", 256,
       "a\\u2066b\\u2069c\\u200fd\\u200ee\\u061cf\\u202ag\\u202cs"},
      {"c1\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c", 256, "c1\\u009b2J\\u009d0;t\\u009c"},
      // Letters of either direction, joiners and a space of no width stand as they are.
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 z\xe2\x80\x8bw \xe2\x80\x8d", 256,
       "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 z\xe2\x80\x8bw \xe2\x80\x8d"},
      {"0123456789", 4, "0123...(6 more bytes)"},
      {"ab\xc3\xa9", 3, "ab...(2 more bytes)"},
      {"", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log_excerpt(c.outside, c.cap), c.logged) << c.outside;
  EXPECT_EQ(log_excerpt(std::string(100000, 'v')).size(), 256u + std::string("...(99744 more bytes)").size());
  // The cap never cuts a character: one that would cross it is left out whole.
  EXPECT_EQ(outside_text(std::string(4095, 'a') + "\xe2\x80\xae"), std::string(4095, 'a') + "...(3 more bytes)");
}

// A whole line as a log writer is given it: what could act on a terminal, end the line or turn the
// words after it is escaped, and a backslash stays, so that a line escaped by its maker (or JSON)
// reads the same.
TEST(LineEscaped, EscapesEveryCharacterALineShowsAsAnEscapeAndKeepsTheRest) {
  const struct {
    std::string line;
    std::string escaped;
  } cases[] = {
      {"files: deliver a\n2027-01-01 00:00:00 forged\x1b[2J", "files: deliver a\\x0a2027-01-01 00:00:00 forged\\x1b[2J"},
      {"room: dropping messages of p\xc2\x9b" "2J\xe2\x80\xae", "room: dropping messages of p\\u009b2J\\u202e"},
      {"bad\xff\xc0\xaf", "bad\\xff\\xc0\\xaf"},
      {"publisher-qoe {\"event\":\"a\\nb\"}", "publisher-qoe {\"event\":\"a\\nb\"}"},
      {"Gr\xc3\xbc\xc3\x9f" "e \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "Gr\xc3\xbc\xc3\x9f" "e \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_escaped(c.line), c.escaped) << c.line;
}

class BoundedLogPumpTest : public BoundedLogTest {
 protected:
  // Pumps what `writer` writes into a pipe into the log until the writer closes its end.
  void pump(std::uintmax_t bound, std::uintmax_t allowance, const std::function<void(int)>& writer) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    BoundedLog log(log_, bound);
    std::thread pumping([&] { pump_into_bounded_log(fds[0], log, allowance); });
    writer(fds[1]);
    ::close(fds[1]);
    pumping.join();
  }
};

TEST_F(BoundedLogPumpTest, AProgramsOutputIsTurnedOverWhereALineEnds) {
  constexpr std::uintmax_t bound = 64 * 1024;
  std::size_t written = 0;
  pump(bound, 4096, [&](int fd) {
    for (int i = 0; written < 10 * bound; ++i) {
      std::string line = "out " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 37 % 900), 'z') + "\n";
      ASSERT_TRUE(write_all(fd, line));
      written += line.size();
    }
  });
  EXPECT_LE(size_or_zero(log_), bound);
  EXPECT_LE(size_or_zero(folder_ / "program.log.1"), bound);
  EXPECT_GT(size_or_zero(folder_ / "program.log.1"), bound / 2);
  expect_whole_lines(read_text(log_), "out ");
  expect_whole_lines(read_text(folder_ / "program.log.1"), "out ");
}

TEST_F(BoundedLogPumpTest, AnEndlessLineIsCutPastTheAllowanceAndTheNewFileStartsAtTheNextLine) {
  constexpr std::uintmax_t bound = 256 * 1024;
  constexpr std::uintmax_t allowance = 64 * 1024;
  pump(bound, allowance, [&](int fd) {
    ASSERT_TRUE(write_all(fd, "first\n"));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(write_all(fd, std::string(1000, 'e')));
    ASSERT_TRUE(write_all(fd, "\nnext\n"));
  });
  // At most one read of the pipe (64 KiB) runs on past the allowance.
  EXPECT_LE(size_or_zero(folder_ / "program.log.1"), bound + allowance + 64 * 1024);
  EXPECT_EQ(read_text(folder_ / "program.log.1").substr(0, 6), "first\n");
  EXPECT_EQ(read_text(log_), "next\n");
}

// The bound and the allowance hold the escaped text: an endless line of bytes that are not UTF-8
// (each written as four), and of characters cut at every byte, a byte a write, is cut as a plain one.
TEST_F(BoundedLogPumpTest, AnEndlessLineOfEscapesIsCutPastTheAllowanceAsAPlainOne) {
  constexpr std::uintmax_t bound = 256 * 1024;
  constexpr std::uintmax_t allowance = 64 * 1024;
  pump(bound, allowance, [&](int fd) {
    ASSERT_TRUE(write_all(fd, "first\n"));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(write_all(fd, std::string(1000, '\xff')));
    for (const char byte : std::string("\xe2\x80\xae\xf0\x9f\x98\x80"))
      ASSERT_TRUE(write_all(fd, std::string(1, byte)));
    ASSERT_TRUE(write_all(fd, "\nnext \xe2\x80"));
    ASSERT_TRUE(write_all(fd, "\xae\r"));
    ASSERT_TRUE(write_all(fd, "\n"));
  });
  // At most one read of the pipe (64 KiB, four times as long escaped) runs on past the allowance.
  EXPECT_LE(size_or_zero(folder_ / "program.log.1"), bound + allowance + 4 * 64 * 1024);
  EXPECT_EQ(read_text(folder_ / "program.log.1").substr(0, 10), "first\n\\xff");
  EXPECT_EQ(read_text(log_), "next \\u202e\r\n");
}

}  // namespace
}  // namespace quelby::platform

namespace quelby::platform {
namespace {
// A stream of lines written in two or three pieces split at every byte, under bounds from 16 to 160
// (a long line past twice the bound among them): no file the writer leaves starts inside a line.
TEST_F(BoundedLogTest, NoFileStartsInsideALineWhereverThePiecesAndTheBoundFall) {
  const std::string stream =
      "first line of the log\nbackup call with QUELBY1-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 (401)\nshort\n\nthe next line here\nend\n";
  std::set<std::string> lines;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t end = stream.find('\n', at);
    lines.insert(stream.substr(at, end - at + 1));
    at = end + 1;
  }
  int bad = 0, runs = 0;
  for (std::uintmax_t bound = 16; bound <= 160; bound += 3)
    for (std::size_t a = 1; a < stream.size(); a += 1)
      for (std::size_t b : {a, std::min(stream.size(), a + 7), std::min(stream.size(), a + 31)}) {
        fs::remove(log_);
        fs::remove(folder_ / "program.log.1");
        {
          BoundedLog log(log_, bound);
          ASSERT_TRUE(log.append("0123456789\n"));
          ASSERT_TRUE(log.append(stream.substr(0, a)));
          if (b > a) {
            ASSERT_TRUE(log.append(stream.substr(a, b - a)));
          }
          ASSERT_TRUE(log.append(stream.substr(b)));
        }
        ++runs;
        for (const fs::path& file : {log_, folder_ / "program.log.1"}) {
          const std::string text = read_text(file);
          if (text.empty()) continue;
          const std::size_t first_end = text.find('\n');
          const std::string first = first_end == std::string::npos ? text : text.substr(0, first_end + 1);
          if (!lines.count(first) && first != "0123456789\n") {
            ++bad;
            if (bad < 10) ADD_FAILURE() << "bound " << bound << " split " << a << "," << b << " " << file.filename() << " starts: " << first;
          }
        }
      }
  EXPECT_EQ(bad, 0) << "of " << runs << " runs";
}
}  // namespace
}  // namespace quelby::platform

namespace quelby::platform {
namespace {
// The pump as the service's pipe feeds it: a line reaching it in two pieces split at every few
// bytes, under bounds from 16 to 160 and a small allowance: no file it leaves starts inside a line.
TEST_F(BoundedLogPumpTest, NoFileStartsInsideALineWhereverAPieceAndTheBoundFall) {
  const std::string stream = "backup call with QUELBY1-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 (401)\nthe next line here\n";
  int bad = 0, runs = 0;
  for (std::uintmax_t bound = 16; bound <= 160; bound += 12)
    for (std::size_t split = 1; split < stream.size(); split += 4) {
      fs::remove(log_);
      fs::remove(folder_ / "program.log.1");
      pump(bound, 24, [&](int fd) {
        ASSERT_TRUE(write_all(fd, "0123456789\n"));
        ASSERT_TRUE(quelby::testing::eventually([&] { return size_or_zero(log_) == 11; }));
        ASSERT_TRUE(write_all(fd, stream.substr(0, split)));
        // The piece is taken before the rest comes, so the pump reads the line in two.
        // (A piece the pump drops leaves no mark to wait for, so this waits a short while at most.)
        (void)quelby::testing::eventually([&] { return size_or_zero(log_) + size_or_zero(folder_ / "program.log.1") > 11; },
                                          std::chrono::milliseconds(500), std::chrono::milliseconds(2));
        ASSERT_TRUE(write_all(fd, stream.substr(split)));
      });
      ++runs;
      for (const fs::path& file : {log_, folder_ / "program.log.1"}) {
        const std::string text = read_text(file);
        if (text.empty()) continue;
        if (!text.starts_with("0123456789\n") && !text.starts_with("backup call") && !text.starts_with("the next line")) {
          ++bad;
          ADD_FAILURE() << "bound " << bound << " split " << split << " " << file.filename() << " starts: " << text.substr(0, 40);
        }
      }
    }
  EXPECT_EQ(bad, 0) << "of " << runs << " runs";
}
// A writer that outlived its job and writes a line every few milliseconds never lets the pipe stay
// empty for long: a stop asked meanwhile still ends the pump, though the writer goes on.
TEST_F(BoundedLogPumpTest, AStopEndsThePumpWhileAWriterThatOutlivedItsJobGoesOnWriting) {
  // A stream the pump reads as it reads a pipe; the writer's sends raise no SIGPIPE once the pump
  // has ended and closed its end (a pipe's write would end this test program there).
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  BoundedLog log(log_, 1 << 20);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    const std::string line = "a worker's line\n";
    while (writing) {
      if (::send(fds[1], line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fds[1]);
  });
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::thread pumping([&] {
    pump_into_bounded_log(fds[0], log, 4096, stop.get_token());
    ended = true;
  });
  EXPECT_TRUE(quelby::testing::eventually([&] { return size_or_zero(log_) > 0; }));
  stop.request_stop();
  const bool stopped = quelby::testing::eventually([&] { return ended.load(); });
  writing = false;  // ends the pump (the pipe's last writer goes) where the stop did not
  writer.join();
  pumping.join();
  EXPECT_TRUE(stopped) << "the pump went on while its writer wrote";
}
// A poll the system refuses for a while (here: the process may make no descriptor, so a poll of
// one is refused) says nothing of the writer, which goes on: the pump looks again, and what the
// writer sends afterwards still reaches the log. Only plain calls run while no descriptor may be
// made (the sanitizers' own checks need one).
TEST_F(BoundedLogPumpTest, APollRefusedForAWhileIsNoEndOfTheOutput) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  BoundedLog log(log_, 1 << 20);
  std::atomic<pid_t> pump_thread{0};
  std::atomic<bool> ended{false};
  std::thread pumping([&] {
    pump_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    pump_into_bounded_log(fds[0], log, 4096);
    ended = true;
  });
  ASSERT_TRUE(quelby::testing::eventually([&] { return pump_thread.load() != 0; }));
  // The pump's current system call, read through a descriptor opened while one may be.
  const std::string call_path = "/proc/self/task/" + std::to_string(pump_thread.load()) + "/syscall";
  const int call = ::open(call_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(call, 0) << call_path;
  const auto in_call = [call](long number) {
    char text[64] = {};
    if (::pread(call, text, sizeof text - 1, 0) <= 0) return false;
    char* end = nullptr;
    return std::strtol(text, &end, 10) == number && end != text;
  };
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  rlimit none = kept;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // Until the pump has met a refused poll: then it has ended, or waits for its next look.
  const bool met = quelby::testing::eventually([&] { return ended.load() || in_call(SYS_clock_nanosleep) || in_call(SYS_nanosleep); });
  ::setrlimit(RLIMIT_NOFILE, &kept);
  ::close(call);
  EXPECT_TRUE(met);
  EXPECT_FALSE(ended.load()) << "the pump ended at a refused poll while its writer went on";
  const std::string line = "said after the refusal\n";
  (void)::send(fds[1], line.data(), line.size(), MSG_NOSIGNAL);
  ::close(fds[1]);
  pumping.join();
  EXPECT_EQ(read_text(log_), line);
}
// The end of the process asks every pump to take what its pipe holds while its writer (a program
// that outlived its job) writes without end as fast as it can: each pump ends within the end's
// limit, and the log stays within its bound.
TEST_F(BoundedLogPumpTest, TheEndOfTheProcessEndsAPumpWhoseWriterWritesWithoutEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  constexpr std::uintmax_t bound = 64u << 20;
  BoundedLog log(log_, bound);
  std::atomic<bool> writing{true};
  std::atomic<std::uint64_t> written{0};
  std::thread writer([&] {
    const std::string lines = [] {
      std::string text;
      while (text.size() < 60'000) text += "y\n";
      return text;
    }();
    while (writing) {
      const ssize_t sent = ::send(fds[1], lines.data(), lines.size(), MSG_NOSIGNAL);
      if (sent < 0) break;
      written += static_cast<std::uint64_t>(sent);
    }
    ::close(fds[1]);
  });
  std::atomic<bool> ended{false};
  std::thread pumping([&] {
    pump_into_bounded_log(fds[0], log, 4096);
    ended = true;
  });
  EXPECT_TRUE(quelby::testing::eventually([&] { return size_or_zero(log_) > (1u << 20); }));
  const bool finished = finish_log_pumps_within(std::chrono::seconds(2));
  const bool pump_ended = ended.load();
  const auto after = size_or_zero(log_);
  writing = false;  // ends the pump (its writer goes) where the end did not
  writer.join();
  pumping.join();
  EXPECT_TRUE(finished) << "the end waited past its limit for a pump whose writer goes on";
  EXPECT_TRUE(pump_ended);
  EXPECT_LE(after, bound);
}
// A program's output copied as it comes keeps its lines (and their line ends) and has each escaped as
// a log line is; a character a read cut in two goes in whole once the next piece completes it.
TEST(LinesEscaped, EscapesEachLineAndKeepsTheLineEndsAndTheCharactersCutBetweenPieces) {
  const struct {
    std::vector<std::string> pieces;
    std::string escaped;
  } cases[] = {
      {{"ready\n2027-01-01T00:00:00Z [pid 1] forged\r\x1b]0;title\x07\n"},
       "ready\n2027-01-01T00:00:00Z [pid 1] forged\\x0d\\x1b]0;title\\x07\n"},
      {{"p\xc2\x9b" "2J \xe2\x80\xae" "txt\n"}, "p\\u009b2J \\u202etxt\n"},
      {{"Gr\xc3", "\xbc\xc3\x9f" "e \xd7", "\xa9\xe2\x80", "\xae\n"}, "Gr\xc3\xbc\xc3\x9f" "e \xd7\xa9\\u202e\n"},
      {{"\xf0\x9f", "\x98", "\x80 ok\n"}, "\xf0\x9f\x98\x80 ok\n"},
      {{"{\"event\":\"a\\nb\"}\n"}, "{\"event\":\"a\\nb\"}\n"},
      {{"bad\xff\xc0\xaf\n"}, "bad\\xff\\xc0\\xaf\n"},
      {{"cut at the end \xe2\x80"}, "cut at the end \\xe2\\x80"},
      {{"\xe2", "x\n"}, "\\xe2x\n"},
      // A program's "\r\n" line ends stay as they were, however its writes cut them; a carriage
      // return anywhere else is escaped.
      {{"key\r\nMIIE\r", "\nend\r\n"}, "key\r\nMIIE\r\nend\r\n"},
      {{"a\r", "b\r\r\n"}, "a\\x0db\\x0d\r\n"},
      {{"ends inside a line end\r"}, "ends inside a line end\\x0d"},
      {{"\r", "\xe2\x80", "\xaeok\r", "", "\n"}, "\\x0d\\u202eok\r\n"},
      // Its tabs too (a table, a stack trace's frames, the lines of a key it printed indented).
      {{"Exception in main\n\tat Main.run(Main.java:7)\t\x0b\n"}, "Exception in main\n\tat Main.run(Main.java:7)\t\\x0b\n"},
  };
  for (const auto& c : cases) {
    LinesEscaped escaping;
    std::string out;
    for (const std::string& piece : c.pieces) out += escaping.take(piece);
    out += escaping.rest();
    EXPECT_EQ(out, c.escaped) << c.pieces.front();
  }
}

// A program whose output the pump copies (a daemon, a Cell runtime, a task's action) can neither
// forge a line that reads as the log's own nor put terminal controls into the log: its lines stay
// its lines, each escaped; a character cut between two writes goes in whole.
TEST_F(BoundedLogPumpTest, AProgramsOutputGoesInAsItsOwnLinesEscaped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  BoundedLog log(log_, 1 << 20);
  std::thread pumping([&] { pump_into_bounded_log(fds[0], log, 4096); });
  const std::string first = "engine: started\nengine: \x1b[2Jforged\rline \xd7";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(quelby::testing::eventually([&] { return read_text(log_).find("line ") != std::string::npos; }));
  const std::string second = "\xa9 \xe2\x80\xae" "done\n\xc2\x9b" "6n\xe2";
  ASSERT_EQ(::write(fds[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(fds[1]);
  pumping.join();
  EXPECT_EQ(read_text(log_),
            "engine: started\nengine: \\x1b[2Jforged\\x0dline \xd7\xa9 \\u202e" "done\n\\u009b6n\\xe2");
}

}  // namespace
}  // namespace quelby::platform
