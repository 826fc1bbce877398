#include "platform/proc_tables.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/proc_files.hpp"

namespace quelby::platform {

ProcLookDeadline proc_look_deadline() { return std::chrono::steady_clock::now() + proc_look_limit; }

ProcTableText read_proc_table(const char* path, ProcLookDeadline deadline, std::size_t cap) {
  ProcTableText table;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  constexpr std::size_t chunk = 64 * 1024;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    // One byte past the cap is asked for, so that a table of exactly the cap reads whole.
    const std::size_t want = std::min(chunk, cap + 1 - table.text.size());
    const std::size_t at = table.text.size();
    table.text.resize(at + want);
    const ssize_t got = ::read(fd, table.text.data() + at, want);
    table.text.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      table.whole = true;
      break;
    }
    if (table.text.size() > cap) {
      table.text.resize(cap);
      break;
    }
  }
  ::close(fd);
  return table;
}

void for_each_table_line(const ProcTableText& table, const std::function<void(std::string_view)>& visit) {
  std::string_view rest = table.text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      if (table.whole) visit(rest);
      return;
    }
    visit(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
}

DescriptorWalk walk_process_descriptors(pid_t shown, const std::function<bool(std::string_view)>& visit,
                                        ProcLookDeadline deadline, std::size_t cap) {
  const ProcPath folder_path = proc_path(shown, "fd");
  if (!folder_path.fits || shown <= 0) return DescriptorWalk::cut_short;
  DIR* folder = ::opendir(folder_path.text);
  if (folder == nullptr) return errno == ENOENT || errno == ESRCH ? DescriptorWalk::whole : DescriptorWalk::cut_short;
  DescriptorWalk end = DescriptorWalk::cut_short;
  std::size_t seen = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      // A process that ended while it was read leaves a folder that reads as failed: it holds nothing.
      if (errno == 0 || errno == ENOENT || errno == ESRCH) end = DescriptorWalk::whole;
      break;
    }
    if (entry->d_name[0] == '.') continue;
    if (++seen > cap || std::chrono::steady_clock::now() >= deadline) break;
    char target[256];
    const ssize_t length = ::readlinkat(::dirfd(folder), entry->d_name, target, sizeof target);
    // A descriptor closed since the listing holds nothing.
    if (length < 0) continue;
    if (visit(std::string_view(target, static_cast<std::size_t>(length)))) {
      end = DescriptorWalk::stopped;
      break;
    }
  }
  ::closedir(folder);
  return end;
}

}  // namespace quelby::platform
