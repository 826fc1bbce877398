// Logs that a running program writes, held within a bound while they are written: the size is read
// before each write, the file is turned over to one older copy ("<name>.1", replacing the earlier
// one) once a write would take it past its bound, and a file moved or removed under the writer is
// opened afresh. Text that comes from outside the program goes into a line only escaped and capped,
// so that it can neither forge a line of its own nor make one line fill the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/outside_text.hpp"

namespace quelby::platform {

class BoundedLog {
 public:
  // Nothing is opened until the first write.
  BoundedLog(std::filesystem::path path, std::uintmax_t bound);

  const std::filesystem::path& path() const { return path_; }
  std::uintmax_t bound() const { return bound_; }
  // The older copy a turnover keeps ("<name>.1").
  std::filesystem::path older_path() const;

  // Appends `text`, turning the log over first when `text` would take a file that holds anything
  // past the bound. A text longer than the bound goes whole into a fresh file. When the turnover
  // fails nothing is written past the bound and its cause is reported. A turnover falls only where
  // a line ends, so no file starts inside a line: a line in progress (a stream writing a long line
  // in pieces) is ended in the file first, and one running on past twice the bound is dropped up
  // to its end.
  OsStatus append(std::string_view text);
  // Appends `text` to the file as it stands, for a writer that judged the bound itself (one that
  // lets a line in progress run on a little so that no line is cut in two).
  OsStatus append_here(std::string_view text);
  // The size of the file now (opened, or opened again when it was moved aside or removed).
  OsResult<std::uintmax_t> size();
  // Moves the file to its older copy; the next write opens a new one.
  OsStatus turn_over();

 private:
  OsStatus open_current();
  OsResult<std::uintmax_t> size_locked();
  OsStatus turn_over_locked();
  OsStatus write_locked(std::string_view text);

  std::filesystem::path path_;
  std::uintmax_t bound_;
  FileHandle file_;
  // This writer's last text did not end its line (a log found on disk is taken to end one).
  bool line_open_ = false;
  // The rest of a line that ran on past twice the bound is dropped up to its end.
  bool dropping_partial_line_ = false;
  std::mutex mutex_;
};

// A stdio stream whose every write goes through a BoundedLog of `path` (line buffered: a line is
// written once it ends, and a caller's fflush writes what it holds). Null, with errno set, when
// the file cannot be opened (it is opened at once, never through a link) or the stream made;
// `fclose` ends it.
std::FILE* open_bounded_log_stream(const std::filesystem::path& path, std::uintmax_t bound);

// Copies what a program writes into the pipe `pipe_fd` (taken over and closed) into `log` until
// the pipe's writers are gone, each of its lines escaped as a log line is (platform::LinesEscaped:
// control characters, direction marks and bytes that are not UTF-8 as escapes, its tabs and line
// ends kept).
// The log is turned over only where a line ends, so that neither file
// holds a line cut in two: at the last line end that keeps the old file within the bound, else
// where it already ends a line, else once the line running on past the bound ends. A line longer
// than `line_allowance` past the bound is cut after all, and the new file starts at the next line.
// Once `stop` is asked, only what the pipe holds already is taken, and at most 1 MiB of it (a
// writer that outlived its job could otherwise keep the pipe from ever being empty).
void pump_into_bounded_log(int pipe_fd, BoundedLog& log, std::uintmax_t line_allowance, std::stop_token stop = {});
// At the end of a process (a panic, a termination signal), on the ending thread: asks every pump
// running in this process to take what its pipe holds now, as a stop does, and waits for them to
// end, never past `limit`: what a program wrote last would otherwise be lost with the pump. True
// when every pump ended within it.
bool finish_log_pumps_within(std::chrono::milliseconds limit);

}  // namespace quelby::platform
