// Reading the small files of /proc with plain calls alone: no allocation, no stream, no lock, so that
// a forked child of a process that may run other threads (a job's keeper, the leader of its group, a
// start before exec) may read them too. Every piece here is async-signal-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace quelby::platform {

// "/proc/<id>/<leaf>", then `number` when it is not negative ("/proc/self/fdinfo/" and a descriptor);
// id 0 names this process ("/proc/self/<leaf>"). `fits` is false (and the text empty) when it does
// not fit.
struct ProcPath {
  char text[64] = {};
  bool fits = false;
};
ProcPath proc_path(pid_t id, const char* leaf, long number = -1);

// The start of the file at `path`, up to `capacity` bytes; how many it read, 0 when it cannot be read.
std::size_t read_proc_file(const char* path, char* text, std::size_t capacity);

// The number at the start of [text, end) (its digits only); false when it holds none.
bool leading_number(const char* text, const char* end, unsigned long long& value);

// The numbers after `key` at the start of a line of [text, text + size) (blanks or tabs between),
// up to `most`; how many there were (0 without the line).
int numbers_after(const char* text, std::size_t size, std::string_view key, unsigned long long* numbers, int most);

// The hexadecimal number after `key` at the start of a line of [text, text + size) (blanks or tabs
// between), as a status file gives a signal mask ("SigPnd:\t0000000000001000"); false without the
// line or without a digit there, or past 64 bits.
bool hex_number_after(const char* text, std::size_t size, std::string_view key, unsigned long long& value);

// Whether a process that /proc shows in `state` with `threads` threads (fields 3 and 20 of its stat)
// has ended. Its first thread may end (pthread_exit from main) while the others run on: /proc then
// shows the process as a zombie, but counts that first thread until the process is reaped and every
// other thread until it ends, so only a zombie of one thread has ended. The one place that reads a
// process's zombie state as its end.
bool thread_group_ended(char state, unsigned long long threads);
// Whether one thread that /proc shows in `state` (field 3 of /proc/<id>/task/<thread>/stat) ended.
bool thread_ended(char state);

// The state, parent, kernel flags, thread count and start (clock ticks after the computer's start)
// that /proc/<id>/stat gives; false when it cannot be read. With the start, the id names one process.
struct StatBrief {
  char state = '?';
  pid_t parent = 0;
  unsigned long long flags = 0;
  unsigned long long threads = 0;
  unsigned long long start = 0;
  bool ended() const { return thread_group_ended(state, threads); }
};
bool read_stat_brief(pid_t id, StatBrief& brief);
// The same from the text of a stat file, [text, text + size).
bool parse_stat_brief(const char* text, std::size_t size, StatBrief& brief);

// The target of the link `leaf` ("exe", "cwd") of process `id` into `target` (not NUL-ended), up to
// `capacity` bytes; its length, 0 when it cannot be read or does not fit. The process's own link
// cannot be read once its first thread ended, so the link of a thread of it that runs is read then.
// The one reader of a process's program and working folder.
std::size_t read_process_link(pid_t id, const char* leaf, char* target, std::size_t capacity);

}  // namespace quelby::platform
