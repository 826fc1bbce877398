/*
 * Keeps an event's state in a small file that processes find by name. The creator makes the file
 * empty, which reads as not set; set() writes one byte, and waiters read it again at intervals
 * until it appears. Ownership of the name moves with the handle, so one close removes the file.
 * Nothing here clears the byte, so an event once set stays set.
 */
#include "platform/named_event.hpp"
#include "platform/pause.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <thread>
#include <utility>

#include "platform/fixed_mode_folders.hpp"
#include "platform/hex.hpp"
#include "platform/machine_root.hpp"
#include "platform/deadline.hpp"

namespace quelby::platform {
namespace {

constexpr std::chrono::milliseconds poll_interval{20};

std::filesystem::path events_dir() { return stand_in_state_dir() / "events"; }

}  // namespace

std::filesystem::path named_event_path(std::string_view name) {
  // Hexadecimal keeps every name (backslashes included) a single, distinct file name.
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  return events_dir() / to_hex(bytes);
}

OsResult<NamedEvent> NamedEvent::create(std::string_view name) {
  // Hexadecimal doubles the length, so 120 bytes become 240 characters, inside the usual 255-byte
  // limit for a file name.
  if (name.empty() || name.size() > 120) return std::unexpected(os_error_from_code(win_error::invalid_name));
  if (auto ec = create_folders_with_mode(events_dir(), 0755)) return std::unexpected(os_error_from_errno(ec.value()));
  auto path = named_event_path(name);
  // O_EXCL lets the kernel pick one winner when two processes create the same name at once.
  int fd = open_with_mode(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(os_error_from_code(win_error::already_exists));
    return std::unexpected(last_os_error());
  }
  NamedEvent event;
  event.file_ = FileHandle(fd);
  event.path_ = std::move(path);
  event.owner_ = true;
  return event;
}

OsResult<NamedEvent> NamedEvent::open(std::string_view name) {
  auto path = named_event_path(name);
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  // owner_ stays false, so closing an opened event leaves the name in place.
  NamedEvent event;
  event.file_ = FileHandle(fd);
  event.path_ = std::move(path);
  return event;
}

NamedEvent::~NamedEvent() { close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), owner_(std::exchange(other.owner_, false)) {}

// Closing first removes a name this handle owned, before its path is overwritten.
NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

OsStatus NamedEvent::set() {
  if (!file_.valid()) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  const char one = '1';
  // Writing at offset 0 makes a repeated set rewrite the same byte.
  if (::pwrite(file_.get(), &one, 1, 0) != 1) return std::unexpected(last_os_error());
  return {};
}

bool NamedEvent::is_set() const {
  if (!file_.valid()) return false;
  char byte = 0;
  return ::pread(file_.get(), &byte, 1, 0) == 1 && byte == '1';
}

// The state is read before the clock, so a zero timeout still checks once. A 30 ms wait looks at
// about 0, 20 and 40 ms, and so may overrun by one interval.
bool NamedEvent::wait_for(std::chrono::milliseconds timeout) const {
  auto deadline = platform::deadline_after(timeout);
  while (!is_set()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause_for(poll_interval);
  }
  return true;
}

// Clearing owner_ makes a second close, such as the destructor's after an explicit one, harmless
// to a name since created anew.
void NamedEvent::close() {
  if (owner_ && !path_.empty()) ::unlink(path_.c_str());
  owner_ = false;
  path_.clear();
  file_ = FileHandle();
}

}  // namespace quelby::platform
