#include "platform/environment.hpp"
#include "platform/environment_for_tests.hpp"
#include "platform/lock_made_again.hpp"

#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <unistd.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <time.h>

extern char** environ;

namespace quelby::platform {
namespace {

// How many holds of the environment the calling thread is inside.
thread_local int holds_on_this_thread = 0;

// The lock once made, for the fork handlers below (which take no guard of a static: a fork beside
// the lock's making would copy that guard held).
std::shared_mutex* made_lock = nullptr;

// A fork waits until no change of the environment is under way on another thread (a change holds
// the C library's own lock of the table too, and may have the table half moved): the child starts
// with the table whole. Reads go on meanwhile, and a hold does not keep the fork waiting (the lock
// lets readers in beside a waiting writer). A thread that forks inside a hold of its own holds the
// lock already.
void hold_for_a_fork() {
  if (made_lock != nullptr && holds_on_this_thread == 0) made_lock->lock_shared();
}
void let_go_after_a_fork() {
  if (made_lock != nullptr && holds_on_this_thread == 0) made_lock->unlock_shared();
}
// The child has only the forking thread: the holds of the parent's other threads (a lookup of a
// name on a resolver's thread) are not there to end, and a change the child makes before it execs
// would wait for them for ever. Its lock starts free, taken again only for the forking thread's own
// holds, which it is still inside and ends as that thread would.
void fresh_lock_in_the_child() {
  if (made_lock == nullptr) return;
  // Held shared by this thread: taken by the fork handler, or by its own hold.
  make_lock_again_in_place(made_lock, HeldAtTheFork::shared);
  if (holds_on_this_thread > 0) made_lock->lock_shared();
}

// Never destroyed: a thread still running while the process ends may read the environment. Made
// before main, as OpenSSL is set up below, so before any thread could fork.
std::shared_mutex& environment_lock() {
  static auto* lock = [] {
    made_lock = new std::shared_mutex;
    watch_forks_for_locks_made_again();
    ::pthread_atfork(hold_for_a_fork, let_go_after_a_fork, fresh_lock_in_the_child);
    return made_lock;
  }();
  return *lock;
}

// A change asked on a thread inside a hold of its own would wait for that hold, which ends only
// after the change: for ever, and every other change and hold behind it. It is a fault of the
// caller's (a callback of a library's under a hold that changes a variable, a fork inside a hold
// whose child changes its own before it leaves the hold): the process ends, saying so.
void refuse_a_change_inside_a_hold() {
  if (holds_on_this_thread == 0) return;
  static constexpr std::string_view said =
      "the environment was to be changed on a thread that holds it unchanged (inside with_environment_unchanged "
      "or a read of it): the change would wait for that thread's own hold for ever\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, said.data(), said.size());
  std::abort();
}

// A change of the environment: the lock taken alone, once no hold is left on any thread. The thread
// counts as holding the environment meanwhile: a read inside the change (a removal's match that
// asks a value) reads under the change's lock, and a change inside it is refused as above.
class Change {
 public:
  Change() {
    refuse_a_change_inside_a_hold();
    environment_lock().lock();
    ++holds_on_this_thread;
  }
  ~Change() {
    --holds_on_this_thread;
    environment_lock().unlock();
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
};

// The entries of the block the program started with, as the table held them when this file was
// loaded (before main and any thread): a variable set since points the table at a new text, while
// its first text stays in the block /proc/<pid>/environ shows. Those texts are never freed, and the
// list is never destroyed, as the lock.
const std::vector<char*>& started_entries() {
  static const auto* entries = [] {
    auto* taken = new std::vector<char*>;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) taken->push_back(*entry);
    return taken;
  }();
  return *entries;
}
[[maybe_unused]] const std::vector<char*>& entries_taken_at_load = started_entries();

// A hold of the environment on the calling thread. Only the outermost one takes the lock (shared);
// one inside it takes nothing more, as the thread holds the lock already. A library's call under a
// hold reads a variable through these calls again now and then (the toolkit's start logs a message,
// and the message's writer asks whether debug messages are wanted): a second shared lock of one
// std::shared_mutex on one thread is undefined, and with a lock that lets a waiting writer go first
// the inner lock would wait for the writer, which waits for the outer one.
class Hold {
 public:
  Hold() {
    if (holds_on_this_thread == 0) environment_lock().lock_shared();
    ++holds_on_this_thread;
  }
  ~Hold() {
    if (--holds_on_this_thread == 0) environment_lock().unlock_shared();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// A name the C library can hold: getenv("A=B") would match the entry of A whose value starts "B=",
// and setenv refuses such a name.
bool is_variable_name(std::string_view name) { return !name.empty() && name.find('=') == std::string_view::npos; }

}  // namespace

std::optional<std::string> environment_value(std::string_view name) {
  if (!is_variable_name(name)) return std::nullopt;
  const std::string key(name);
  const Hold hold;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> nonempty_environment_value(std::string_view name) {
  auto value = environment_value(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::filesystem::path environment_temporary_folder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (auto value = nonempty_environment_value(name)) return *value;
  }
  return "/tmp";
}

EnvironmentList current_environment() {
  EnvironmentList env;
  const Hold hold;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

void set_environment_value(std::string_view name, const std::optional<std::string>& value) {
  if (!is_variable_name(name)) return;
  const std::string key(name);
  const Change change;
  if (value) {
    ::setenv(key.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

void with_environment_unchanged(const std::function<void()>& call) {
  const Hold hold;
  call();
}

bool environment_held_on_this_thread() { return holds_on_this_thread > 0; }

bool environment_change_would_wait() {
  if (!environment_lock().try_lock()) return true;
  environment_lock().unlock();
  return false;
}

std::optional<std::tm> local_time(std::time_t when) {
  static std::once_flag zone_read;
  std::call_once(zone_read, [] { with_environment_unchanged([] { ::tzset(); }); });
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
  return local;
}

void replace_environment(const EnvironmentList& kept) {
  const Change change;
  ::clearenv();
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
}

void remove_environment_values(const std::function<bool(std::string_view name)>& matches) {
  const Change change;
  std::vector<std::string> names;
  const auto clear_matching = [&](char* entry, bool in_table) {
    char* equals = std::strchr(entry, '=');
    if (equals == nullptr) return;
    std::string name(entry, static_cast<std::size_t>(equals - entry));
    if (!matches(name)) return;
    std::memset(equals + 1, 0, std::strlen(equals + 1));
    if (in_table) names.push_back(std::move(name));
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) clear_matching(*entry, true);
  for (char* entry : started_entries()) clear_matching(entry, false);
  for (const auto& name : names) ::unsetenv(name.c_str());
}

namespace {

// OpenSSL reads OPENSSL_CONF (and what its configuration includes) once, at its first use on
// whichever thread that is, a hash as much as a TLS context. Its set-up is made here, before main
// and so before any thread, with the environment held unchanged all the same; OpenSSL keeps what
// it read, and a later use reads no variable for it. Programs that run peer connections set OpenSSL
// up earlier still, without its exit handler (a constructor of a lower number runs first).
[[gnu::constructor]] void set_up_openssl_before_any_thread() {
  with_environment_unchanged([] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

}  // namespace

}  // namespace quelby::platform

// Every lookup of a name in the process, whoever makes it (libcurl's resolver, which runs each
// lookup on a thread of its own, GLib's, the product's own), comes here in place of the C
// library's: the C library's resolver reads LOCALDOMAIN and RES_OPTIONS with getenv as it sets up
// each thread's first lookup (and again when the resolver's configuration changed), and
// HOSTALIASES at each lookup of a name without a dot. Its own calls of getenv cannot be handed
// values, so the lookup runs with the environment held unchanged. It may wait on the name server,
// within the resolver's own limits; reads go on meanwhile, and only a change of the environment
// waits as long (the product changes its environment only as a program starts, before any lookup).
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** found) {
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (next == nullptr) return EAI_SYSTEM;
  int answer = EAI_SYSTEM;
  quelby::platform::with_environment_unchanged([&] { answer = next(node, service, hints, found); });
  return answer;
}
