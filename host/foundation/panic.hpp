// Panics: the end of a process whose own invariants broke. QUELBY_PANIC records where it happened
// through the process's panic hook (install_panic_hook in signals.hpp writes the panic record the
// next start turns into a fatal signal), prints the message and aborts. An exception that escapes
// to std::terminate goes through the same hook, without a location of our own.
//
// Fatal signals (a wild pointer, an abort from a library) are deliberately not hooked: the record
// is JSON built from a read of the previous record, and nothing of that may run inside a signal
// handler. Such crashes leave no record.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace quelby::foundation {

struct PanicLocation {
  std::string_view file;  // as the compiler wrote it (__FILE__)
  unsigned line = 0;
};

// Runs at every panic, on the panicking thread; none: the location is not ours (std::terminate).
using PanicHook = std::function<void(std::optional<PanicLocation> location, std::string_view message)>;

// The hook in place (at first: print the message to standard error), which the caller may wrap.
PanicHook current_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the hook, then aborts. A panic inside the hook skips the hook and aborts at once.
[[noreturn]] void panic_at(const char* file, unsigned line, std::string_view message);

// Sends std::terminate through the panic hook before the terminate handler that was in place.
// Installing it more than once has no further effect.
void install_panic_terminate_handler();

}  // namespace quelby::foundation

// A broken invariant: the process cannot go on sensibly.
#define QUELBY_PANIC(message) ::quelby::foundation::panic_at(__FILE__, __LINE__, (message))
