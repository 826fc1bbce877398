// A server that removes or replaces what stands at its socket's name as it starts takes the name of
// a live server when it reads "nobody there" wrongly: a refused connection is also what a server gets
// that has bound the name and not yet listens. This test reads the project's own sources and fails
// when a function binds a socket and removes a name, unless it is listed below with what tells a
// dead server from a starting one there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool holds(const std::string& code, const std::string& needle) { return code.find(needle) != std::string::npos; }

// Whether a function binds a socket to a name (directly, or through the single instance's helper)
// and removes a name, or replaces a stale socket file, on its way.
bool replaces_a_socket_name(const std::string& code) {
  const bool binds = holds(code, "::bind(") || (holds(code, "at_socket_path(") && holds(code, ", true)"));
  const bool removes = holds(code, "unlink(") || holds(code, "unlinkat(") || holds(code, "fs::remove(") ||
                       holds(code, "filesystem::remove(") || holds(code, "remove_all(") ||
                       holds(code, "remove_judged_name(") || holds(code, "clear_stale_socket(");
  return binds && removes;
}

// "<file>:<function>" → what tells a dead server from a starting one there.
const std::map<std::string, std::string> listed = {
    {"platform/pipe.cpp:create",
     "clear_stale_socket: replaces a socket file only when a connection is refused and the kernel, asked by "
     "the very file held (through its /proc path, or its table of Unix sockets where that path reaches no file), "
     "says no socket is bound to it (a server between its bind and its listen keeps it); "
     "the file is moved aside and taken only while it is still that file"},
    {"platform/service_manager.cpp:ServiceHost::listen",
     "removes the control socket's name only under the service's host lock, which a host holds for as long as "
     "it lives: a starting or live host holds it, so what stands at the name is a gone host's"},
    {"host/shell/single_instance.cpp:acquire_single_instance",
     "removes the socket's name only under the instance lock, held for the instance's life: a starting "
     "instance holds it already, and a second start hands over instead"},
    // start_agent_feedback, read by the name its return type (std::function<void()>) gives it.
    {"publisher/agent_feedback.cpp:function<void",
     "probes, removes a stale socket and binds only under the feedback lock, held until its stop has removed "
     "the name: a publisher starting or stopping beside it holds the lock, so neither takes the other's name"},
};

// Of those, the ones whose lock is held by the object they serve, taken before the function is called.
const std::map<std::string, std::string> locked_by_their_object = {
    {"platform/service_manager.cpp:ServiceHost::listen", "the host lock the ServiceHost was made with"},
};

// A probe and a removal are two steps: another server starting between them has its fresh socket
// removed, and listens where nobody reaches it. So the probe, the removal and the bind run under one
// lock the server holds for the socket's life, or the removal is of the very file the kernel says
// no socket is bound to (clear_stale_socket).
bool judges_under_a_lock_or_by_the_kernel(const std::string& code) {
  return holds(code, "FileLock::try_acquire(") || holds(code, "FileLock::acquire(") || holds(code, "clear_stale_socket(");
}

TEST(ReplacedSocketNames, TheReadingFindsABindBesideARemoval) {
  EXPECT_TRUE(replaces_a_socket_name("  ::unlink(path.c_str());\n  return ::bind(fd, address, length);\n"));
  EXPECT_TRUE(replaces_a_socket_name("  fs::remove(socket_path, ec);\n  int bound = at_socket_path(fd, socket_path, true);\n"));
  EXPECT_TRUE(replaces_a_socket_name("  clear_stale_socket(folder, name, path);\n  ::bind(listener, a, l);\n"));
  EXPECT_FALSE(replaces_a_socket_name("  bool ok = ::bind(fd, address, sizeof(address)) == 0;\n"));
  EXPECT_FALSE(replaces_a_socket_name("  ::unlink(path.c_str());\n  connect_unix_within(fd, a, l, limit);\n"));
}

TEST(ReplacedSocketNames, EveryServerThatReplacesItsSocketsNameAtStartTellsADeadServerFromAStartingOne) {
  const auto found = quelby::testing::shipped_functions_and_members_that(fs::path(QUELBY_TREE), replaces_a_socket_name);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " binds a socket and removes a name: a refused connection there may be a server between its bind and its "
      "listen; judge by a lock the server holds for the socket's life or by whether a socket is bound to the "
      "file (see clear_stale_socket in platform/pipe.cpp), and list it here",
      " is listed but no longer binds a socket beside a removal"));
}

TEST(ReplacedSocketNames, EveryServerThatReplacesItsSocketsNameJudgesItUnderALockOrByTheKernel) {
  const auto found = quelby::testing::shipped_functions_and_members_that(fs::path(QUELBY_TREE), [](const std::string& code) {
    return replaces_a_socket_name(code) && !judges_under_a_lock_or_by_the_kernel(code);
  });
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, locked_by_their_object,
      " binds a socket and removes a name with neither a lock held over the probe, the removal and the bind nor "
      "the kernel's word on the very file (another server starting between them loses its name): take a "
      "FileLock held for the socket's life, as acquire_single_instance does",
      " is listed but now judges its name under a lock of its own or by the kernel"));
}

}  // namespace QUELBY_FILE_SCOPE
