#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::platform {

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// The process's environment is read and changed only through these calls. The C library's setenv
// may move the table that getenv and `environ` walk to new memory and free the old one, so a read
// on one thread beside a change on another reads freed memory: each call here holds one lock of the
// whole process and hands back copies, never a pointer into the table.

// The value of `name`, or none where it is not set. A name that is empty or holds '=' is no
// variable's: it is never answered (nor set below).
std::optional<std::string> environment_value(std::string_view name);
// The same, with an empty value read as not set.
std::optional<std::string> nonempty_environment_value(std::string_view name);

// The folder for temporary files the environment names, looked for as the C++ library's
// temp_directory_path looks (TMPDIR, TMP, TEMP, TEMPDIR, the first one set), but read under the
// lock; /tmp where none is set. Whether it is a folder is the caller's to check.
std::filesystem::path environment_temporary_folder();

// The environment of the calling process, in its order.
EnvironmentList current_environment();

// Gives `name` the value (none: removes it). A name already set keeps its place in the table.
// A change waits for every hold on other threads; one asked on a thread inside a hold of its own
// (below) would wait for ever, and ends the process instead, saying why (here and in the two
// changes after this one).
void set_environment_value(std::string_view name, const std::optional<std::string>& value);

// Leaves only `kept` in the environment, in that order.
void replace_environment(const EnvironmentList& kept);

// Runs `call` with the environment held unchanged until it returns: for a library's call that reads
// variables with getenv itself and cannot be handed their values. Reads go on beside it; a change
// waits for its end, so `call` must change no variable, and it must not wait on another process
// without a bound: every change of the environment waits as long. A hold inside a hold on one
// thread (a read of a value inside `call`) takes the lock no second time. Every lookup of a name in
// the process (getaddrinfo, whoever calls it) runs so too. A child forked meanwhile (by fork(), which
// runs the handlers this file sets) starts with the lock free, but for the forking thread's own
// holds, which it is still inside: the holds of threads it does not have never keep its changes
// waiting. A fork waits out a change under way on another thread.
void with_environment_unchanged(const std::function<void()>& call);

// The local time of `when` (none where the C library cannot convert it). The C library reads TZ at
// its first conversion to local time and keeps the zone it found; that first reading is made here
// with the environment held unchanged, so a later conversion reads nothing. (mktime reads TZ at
// every call: the product does not use it.)
std::optional<std::tm> local_time(std::time_t when);

// Removes every variable whose name `matches`, after clearing its text where it lies: the block a
// program started with stays readable in /proc/<pid>/environ whatever unsetenv leaves in the table.
// Every entry is visited, not the first one of a name: a block may name a variable more than once;
// and the text a variable started with is cleared too where it was set again since.
void remove_environment_values(const std::function<bool(std::string_view name)>& matches);

}  // namespace quelby::platform
