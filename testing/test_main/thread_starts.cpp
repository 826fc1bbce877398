// Every thread of a test program starts through this pthread_create: the program's own definition
// comes before the C library's (and before a sanitizer's, which is reached as the next one), so a
// thread started by a library (GLib, GStreamer, libstdc++'s std::thread) is noted too.
#include "testing/test_main/thread_starts.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace quelby::testing {
namespace {

using StartRoutine = void* (*)(void*);
using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

struct Starts {
  std::mutex mutex;
  std::map<long, std::string> by_thread;
};
Starts& starts() {
  static auto* kept = new Starts;  // never destroyed: threads may start and end past static destruction
  return *kept;
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// The code a new thread runs: a std::thread's state object names its callable by type (a lambda's
// type carries the function it was written in); any other start routine is named by its symbol.
std::string code_of(StartRoutine routine, void* argument) {
  Dl_info info{};
  const bool found = ::dladdr(reinterpret_cast<void*>(routine), &info) != 0;
  const bool known = found && info.dli_sname != nullptr;
  // libstdc++ starts every std::thread through one routine of its own, which it does not export.
  const bool of_std_thread = found && info.dli_fname != nullptr && std::strstr(info.dli_fname, "libstdc++") != nullptr &&
                             (!known || std::strcmp(info.dli_sname, "execute_native_thread_routine") == 0);
  if (of_std_thread && argument != nullptr) {
    auto* state = static_cast<std::thread::_State*>(argument);
    std::string type = demangled(typeid(*state).name());
    // "std::thread::_State_impl<std::thread::_Invoker<std::tuple<CALLABLE> > >" says CALLABLE.
    const std::string head = "std::thread::_State_impl<std::thread::_Invoker<std::tuple<";
    if (type.starts_with(head) && type.ends_with("> > >")) type = type.substr(head.size(), type.size() - head.size() - 5);
    return type;
  }
  if (known) return demangled(info.dli_sname);
  if (found && info.dli_fname != nullptr) return std::string("a start routine of ") + info.dli_fname;
  return "an unnamed start routine";
}

std::string name_of_calling_thread() {
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

struct Trampoline {
  StartRoutine routine;
  void* argument;
  std::string started_by;
};

void* run_noted(void* raw) {
  std::unique_ptr<Trampoline> trampoline(static_cast<Trampoline*>(raw));
  const long id = ::gettid();
  {
    std::lock_guard lock(starts().mutex);
    starts().by_thread[id] = std::move(trampoline->started_by);
  }
  const StartRoutine routine = trampoline->routine;
  void* argument = trampoline->argument;
  trampoline.reset();
  void* result = routine(argument);
  std::lock_guard lock(starts().mutex);
  starts().by_thread.erase(id);
  return result;
}

PthreadCreate next_pthread_create() {
  static const auto next = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

std::optional<std::string> what_started_thread(long id) {
  std::lock_guard lock(starts().mutex);
  const auto found = starts().by_thread.find(id);
  if (found == starts().by_thread.end()) return std::nullopt;
  return found->second;
}

}  // namespace quelby::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
  using namespace quelby::testing;
  const PthreadCreate next = next_pthread_create();
  if (next == nullptr) return EAGAIN;
  auto* trampoline = new (std::nothrow) Trampoline{routine, argument, {}};
  if (trampoline == nullptr) return next(thread, attributes, routine, argument);
  trampoline->started_by = code_of(routine, argument) + ", started by thread '" + name_of_calling_thread() + "'";
  const int result = next(thread, attributes, run_noted, trampoline);
  if (result != 0) delete trampoline;
  return result;
}
