#include "platform/proc_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quelby::platform {
namespace {

// Appends `text`, then `number` when it is not negative, at `at` of `path`; false when it does not
// fit (with room for the closing NUL).
bool append(ProcPath& path, std::size_t& at, const char* text, long number = -1) {
  for (; *text != '\0'; ++text) {
    if (at + 1 >= sizeof path.text) return false;
    path.text[at++] = *text;
  }
  if (number < 0) return true;
  char reversed[24];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0 && count < 20);
  if (at + static_cast<std::size_t>(count) >= sizeof path.text) return false;
  while (count > 0) path.text[at++] = reversed[--count];
  return true;
}

// Where the text after `key` starts, on the first line of [text, end) that starts with it; null
// without such a line.
const char* after_key(const char* text, const char* end, std::string_view key) {
  for (const char* line = text; line < end;) {
    if (static_cast<std::size_t>(end - line) >= key.size() && std::string_view(line, key.size()) == key)
      return line + key.size();
    while (line < end && *line != '\n') ++line;
    if (line < end) ++line;
  }
  return nullptr;
}

}  // namespace

ProcPath proc_path(pid_t id, const char* leaf, long number) {
  ProcPath path;
  std::size_t at = 0;
  path.fits = id >= 0 &&
              (id == 0 ? append(path, at, "/proc/self/") : append(path, at, "/proc/", id) && append(path, at, "/")) &&
              append(path, at, leaf, number);
  path.text[path.fits ? at : 0] = '\0';
  return path;
}

std::size_t read_proc_file(const char* path, char* text, std::size_t capacity) {
  if (path == nullptr || *path == '\0') return 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t size = 0;
  while (size < capacity) {
    const ssize_t got = ::read(fd, text + size, capacity - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return size;
}

bool leading_number(const char* text, const char* end, unsigned long long& value) {
  value = 0;
  const char* at = text;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) value = value * 10 + static_cast<unsigned>(*at - '0');
  return at != text;
}

int numbers_after(const char* text, std::size_t size, std::string_view key, unsigned long long* numbers, int most) {
  const char* const end = text + size;
  const char* at = after_key(text, end, key);
  if (at == nullptr) return 0;
  int count = 0;
  while (count < most) {
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    const char* first = at;
    while (at < end && *at >= '0' && *at <= '9') ++at;
    if (!leading_number(first, at, numbers[count])) break;
    ++count;
  }
  return count;
}

bool hex_number_after(const char* text, std::size_t size, std::string_view key, unsigned long long& value) {
  value = 0;
  const char* const end = text + size;
  const char* at = after_key(text, end, key);
  if (at == nullptr) return false;
  while (at < end && (*at == ' ' || *at == '\t')) ++at;
  int digits = 0;
  for (; at < end; ++at, ++digits) {
    const char c = *at;
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else break;
    if (value >> 60 != 0) return false;
    value = value * 16 + digit;
  }
  return digits > 0;
}

bool thread_ended(char state) { return state == 'Z' || state == 'X'; }

bool thread_group_ended(char state, unsigned long long threads) {
  return state == 'X' || (thread_ended(state) && threads <= 1);
}

bool parse_stat_brief(const char* text, std::size_t size, StatBrief& brief) {
  const char* const end = text + size;
  const char* close = nullptr;
  for (const char* at = text; at < end; ++at)
    if (*at == ')') close = at;
  // ") S PARENT ...": field 3 is the state, 4 the parent, 9 the kernel's flags, 20 the number of threads.
  if (close == nullptr || close + 4 >= end) return false;
  brief.state = close[2];
  const char* at = close + 4;
  unsigned long long number = 0;
  if (!leading_number(at, end, number)) return false;
  brief.parent = static_cast<pid_t>(number);
  for (int field = 4; field < 20; ++field) {
    while (at < end && *at != ' ') ++at;
    if (at == end) return false;
    ++at;
    if (field + 1 == 9 && !leading_number(at, end, brief.flags)) return false;
  }
  // Field 20 is never negative, but the fields before it may be: only its digits are read.
  if (!leading_number(at, end, brief.threads)) return false;
  // Field 22, after field 21 (always 0).
  for (int field = 20; field < 22; ++field) {
    while (at < end && *at != ' ') ++at;
    if (at == end) return false;
    ++at;
  }
  return leading_number(at, end, brief.start);
}

bool read_stat_brief(pid_t id, StatBrief& brief) {
  if (id <= 0) return false;
  char text[1024];
  const std::size_t got = read_proc_file(proc_path(id, "stat").text, text, sizeof text);
  return got > 0 && parse_stat_brief(text, got, brief);
}

namespace {

// The target of the link at `path` into `target`, up to `capacity` bytes; 0 when it cannot be read
// or does not fit, with errno telling why.
std::size_t read_link(const char* path, char* target, std::size_t capacity) {
  if (path == nullptr || *path == '\0' || capacity == 0) {
    errno = ENAMETOOLONG;
    return 0;
  }
  const ssize_t length = ::readlink(path, target, capacity);
  if (length < 0) return 0;
  if (length == 0 || static_cast<std::size_t>(length) >= capacity) {
    errno = ENAMETOOLONG;
    return 0;
  }
  return static_cast<std::size_t>(length);
}

// The directory entries as getdents64 gives them (dirent64 is not declared by every libc).
struct ListedEntry {
  unsigned long long inode;
  long long offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// How many of a process's threads are asked for a link its first thread no longer gives.
constexpr int thread_link_tries = 64;

}  // namespace

std::size_t read_process_link(pid_t id, const char* leaf, char* target, std::size_t capacity) {
  if (id <= 0) return 0;
  // One byte past `capacity` tells a target that does not fit from one that just fits.
  char found[4097];
  const std::size_t room = capacity + 1 < sizeof found ? capacity + 1 : sizeof found;
  auto take = [&](std::size_t length) {
    if (length == 0 || length > capacity) return std::size_t{0};
    for (std::size_t i = 0; i < length; ++i) target[i] = found[i];
    return length;
  };
  if (const std::size_t length = read_link(proc_path(id, leaf).text, found, room); length != 0) return take(length);
  // Its first thread ended (the link is gone, not refused): a thread that runs on still tells the
  // program and folder. A thread that runs is found at once; the tries are bounded all the same, so
  // that no process costs a reader more by the threads it starts.
  if (errno != ENOENT) return 0;
  const ProcPath tasks = proc_path(id, "task");
  if (!tasks.fits) return 0;
  const int fd = ::open(tasks.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  alignas(8) char listing[4096];
  std::size_t length = 0;
  int tries = 0;
  while (length == 0 && tries < thread_link_tries) {
    const long got = ::syscall(SYS_getdents64, fd, listing, sizeof listing);
    if (got <= 0) break;
    for (long at = 0; at < got && length == 0 && tries < thread_link_tries;) {
      const auto* entry = reinterpret_cast<const ListedEntry*>(listing + at);
      at += entry->length;
      unsigned long long thread = 0;
      const char* name = entry->name;
      const char* name_end = name;
      while (*name_end != '\0') ++name_end;
      if (!leading_number(name, name_end, thread) || thread == static_cast<unsigned long long>(id)) continue;
      ProcPath link;
      std::size_t used = 0;
      link.fits = append(link, used, "/proc/", id) && append(link, used, "/task/", static_cast<long>(thread)) &&
                  append(link, used, "/") && append(link, used, leaf);
      link.text[link.fits ? used : 0] = '\0';
      length = read_link(link.text, found, room);
      ++tries;
    }
  }
  ::close(fd);
  return take(length);
}

}  // namespace quelby::platform
