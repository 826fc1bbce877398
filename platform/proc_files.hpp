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

}  // namespace quelby::platform
