// The `quelby-test-child` program that tests start as a child process, and a builder for its
// command list. The program runs its commands in order:
//   print-lines N          "line 1" … "line N" on standard output
//   print TEXT             TEXT and a new line on standard output
//   print-bytes HEX        the bytes HEX stands for, as they are
//   stderr TEXT            TEXT and a new line on standard error
//   write-fd FD TEXT       TEXT and a new line on descriptor FD
//   print-env NAME         the variable's value, or "<unset>"
//   print-env-count        the number of environment variables
//   print-cwd              the working folder
//   print-stdin-target     what descriptor 0 refers to ("/dev/null", "pipe:[…]")
//   echo-stdin             copies standard input to standard output until its end
//   print-pid              "<pid> <parent pid>"
//   list-fds               the open descriptor numbers, separated by spaces
//   sleep-ms N             pauses N milliseconds
//   exit CODE              ends with CODE
//   raise SIGNAL           sends itself SIGNAL
//   hang                   waits until killed
//   spawn-grandchild-and-hang   starts a process that waits forever, prints "grandchild <pid>",
//                          and waits until killed
//   serve-foreign-pipe FD UID ANSWERHEX   becomes UID, listens on the bound socket FD and answers
//                          every request with the bytes ANSWERHEX stands for, reporting each
//                          request on standard output as "<length>\n<bytes>" (the fake host
//                          daemon's foreign-owner mode)
//   listen-at FOLDER NAME  listens on a socket named NAME in FOLDER, bound through a descriptor of
//                          the folder ("/proc/self/fd/N/NAME") that it keeps open
// Without `exit` it ends with 0 after the last command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::testing {

// Absolute path of the built `quelby-test-child` executable.
std::filesystem::path test_child_path();

// Lower-case hexadecimal form of bytes, as print-bytes takes them.
std::string hex_encode(std::string_view bytes);

class ChildCommands {
 public:
  ChildCommands& print_lines(int count) { return add({"print-lines", std::to_string(count)}); }
  ChildCommands& print(const std::string& text) { return add({"print", text}); }
  ChildCommands& print_bytes(const std::string& hex) { return add({"print-bytes", hex}); }
  ChildCommands& to_stderr(const std::string& text) { return add({"stderr", text}); }
  ChildCommands& write_fd(int fd, const std::string& text) { return add({"write-fd", std::to_string(fd), text}); }
  ChildCommands& print_env(const std::string& name) { return add({"print-env", name}); }
  ChildCommands& print_env_count() { return add({"print-env-count"}); }
  ChildCommands& print_cwd() { return add({"print-cwd"}); }
  ChildCommands& print_stdin_target() { return add({"print-stdin-target"}); }
  ChildCommands& echo_stdin() { return add({"echo-stdin"}); }
  ChildCommands& print_pid() { return add({"print-pid"}); }
  ChildCommands& list_fds() { return add({"list-fds"}); }
  ChildCommands& sleep_ms(int ms) { return add({"sleep-ms", std::to_string(ms)}); }
  ChildCommands& exit(int code) { return add({"exit", std::to_string(code)}); }
  ChildCommands& raise(int signal) { return add({"raise", std::to_string(signal)}); }
  ChildCommands& hang() { return add({"hang"}); }
  // Threads that wait for ever, as many as `count`; the child exits with 6 when one cannot start.
  ChildCommands& start_threads(int count) { return add({"start-threads", std::to_string(count)}); }
  ChildCommands& spawn_grandchild_and_hang() { return add({"spawn-grandchild-and-hang"}); }
  ChildCommands& serve_foreign_pipe(int socket_fd, unsigned uid, const std::string& answer) {
    return add({"serve-foreign-pipe", std::to_string(socket_fd), std::to_string(uid), hex_encode(answer)});
  }

  ChildCommands& listen_at(const std::string& folder, const std::string& name) {
    return add({"listen-at", folder, name});
  }

  // The argument list after argv[0].
  const std::vector<std::string>& args() const { return args_; }

 private:
  ChildCommands& add(std::initializer_list<std::string> words) {
    args_.insert(args_.end(), words);
    return *this;
  }
  std::vector<std::string> args_;
};

}  // namespace quelby::testing
