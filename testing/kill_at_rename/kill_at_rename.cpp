/*
 * Counts the renames and removals whose path contains an armed text and sends the process SIGKILL
 * when the count reaches the armed number. Renames and removals keep separate states, so neither
 * advances the other's count. The arming calls fill a state, and the kill checks, run before each
 * operation, read it.
 */
#include "testing/kill_at_rename/kill_at_rename.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>


namespace quelby::testing {
namespace {

struct Armed {
  int nth = 0;
  std::string text;
  std::atomic<int> seen{0};
};

// Built on first use, so a rename during static initialization still finds a constructed state.
Armed& armed() {
  static Armed state;
  return state;
}

// A preloaded copy takes its arming from the environment once.
void arm_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* value = std::getenv(kill_at_rename_env);
    if (value == nullptr) return;
    char* rest = nullptr;
    long nth = std::strtol(value, &rest, 10);
    // "2:state.json" arms the second match; "2state.json" or "0:state.json" leaves nth at 0, which
    // means disarmed.
    if (rest == value || *rest != ':' || nth <= 0) return;
    armed().text = rest + 1;
    armed().nth = static_cast<int>(nth);
  });
}

// Notes the name a preloaded copy is killed at where the test's side looks for it; written with
// the system calls themselves, which no fault of this library fails.
void note_kill(const char* name) {
  const char* log = std::getenv(kill_at_rename_fired_env);
  if (log == nullptr || *log == '\0') return;
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd < 0) return;
  const std::string line = std::string(name) + "\n";
  (void)::syscall(SYS_write, fd, line.data(), line.size());
  ::syscall(SYS_close, fd);
}

}  // namespace

void kill_if_armed_at_rename(const char* new_name) {
  arm_from_environment();
  Armed& state = armed();
  if (state.nth <= 0 || new_name == nullptr || std::strstr(new_name, state.text.c_str()) == nullptr) return;
  // fetch_add returns the old count: with nth 2, the second match gives 1 + 1 and kills. Names
  // that don't match aren't counted.
  if (state.seen.fetch_add(1) + 1 == state.nth) {
    note_kill(new_name);
    ::kill(::getpid(), SIGKILL);
  }
}

namespace {

Armed& armed_removal() {
  static Armed state;
  return state;
}

}  // namespace

bool kill_at_removal_armed() { return armed_removal().nth > 0; }

void kill_if_armed_at_removal(const char* path) {
  Armed& state = armed_removal();
  if (state.nth <= 0 || path == nullptr || std::strstr(path, state.text.c_str()) == nullptr) return;
  if (state.seen.fetch_add(1) + 1 == state.nth) ::kill(::getpid(), SIGKILL);
}

void arm_kill_at_removal(int nth, std::string text) {
  armed_removal().text = std::move(text);
  armed_removal().seen = 0;
  armed_removal().nth = nth;
}


void arm_kill_at_rename(int nth, std::string text) {
  // Uses up the once flag first; otherwise the next rename check could overwrite this arming with
  // the environment's.
  arm_from_environment();
  armed().text = std::move(text);
  armed().seen = 0;
  armed().nth = nth;
}


}  // namespace quelby::testing
