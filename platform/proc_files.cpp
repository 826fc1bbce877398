#include "platform/proc_files.hpp"

#include <fcntl.h>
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

}  // namespace quelby::platform
