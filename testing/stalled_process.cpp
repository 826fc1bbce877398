/*
 * Builds a text report of a stuck process for a test to print. It walks the process and its
 * descendants through /proc, one line per thread with its state, kernel wait point and current
 * system call, then adds the stacks the debugger gives for the root process alone. Failures to
 * read or to start the debugger become text or gaps in the report.
 */
#include "testing/stalled_process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "testing/child_output.hpp"

namespace quelby::testing {
namespace {
namespace fs = std::filesystem;

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "state wchan syscall", with the target of the call's first argument when it names a descriptor.
std::string thread_line(const fs::path& process, const fs::path& task) {
  std::string stat = first_line(task / "stat");
  // The name may itself hold spaces and parentheses, so the last ')' ends it: "7 (a) b) S 1" gives
  // the name "a) b" and the state S, two characters further on.
  const auto close = stat.rfind(')');
  const std::string name = close == std::string::npos ? "?" : stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  const std::string state = close == std::string::npos || close + 2 >= stat.size() ? "?" : stat.substr(close + 2, 1);
  std::string line = "  " + task.filename().string() + " (" + name + ") " + state + " in " + first_line(task / "wchan");
  const std::string call = first_line(task / "syscall");
  line += ", call " + call;
  std::istringstream fields(call);
  long number = -1;
  std::string first;
  // A thread that is on the CPU has the word "running" here, so the number fails to parse and no
  // descriptor is looked up.
  if (fields >> number >> first && number >= 0) {
    const long fd = std::strtol(first.c_str(), nullptr, 16);
    std::error_code ec;
    const auto target = fs::read_symlink(process / "fd" / std::to_string(fd), ec);
    // Any call's first argument is tried as a descriptor: 0x5 becomes 5, while a pointer falls out
    // by the range or by having no link.
    if (!ec && fd >= 0 && fd < 65536) line += " (descriptor " + std::to_string(fd) + ": " + target.string() + ")";
  }
  return line + "\n";
}

// The process /proc shows as `shown` and what runs below it, by the children /proc lists.
void describe(pid_t shown, std::string& out, int depth) {
  const fs::path process = "/proc/" + std::to_string(shown);
  std::error_code ec;
  if (!fs::exists(process, ec) || depth > 8) return;
  std::string command = first_line(process / "cmdline");
  // The arguments in cmdline are separated by NUL bytes.
  for (char& c : command) c = c == '\0' ? ' ' : c;
  out += "process " + std::to_string(shown) + ": " + command.substr(0, 200) + "\n";
  std::vector<pid_t> children;
  for (const auto& task : fs::directory_iterator(process / "task", ec)) {
    out += thread_line(process, task.path());
    std::istringstream below(first_line(task.path() / "children"));
    for (pid_t child; below >> child;) children.push_back(child);
  }
  for (pid_t shown_child : children) describe(shown_child, out, depth + 1);
}

// The program's own stacks, through the debugger where there is one; what it said, or why not.
std::string stacks_of(pid_t pid) {
  constexpr const char* debugger = "/usr/bin/gdb";
  std::error_code ec;
  if (!fs::exists(debugger, ec)) return "no debugger to show the stacks\n";
  platform::ProcessOptions options;
  options.program = debugger;
  options.args = {"-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt"};
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::null_device();
  auto started = platform::start_process(options);
  if (!started) return "the debugger did not start: " + started.error().text() + "\n";
  auto said = stdout_of(*started);
  // Without its output the debugger is killed, so the wait below need not run to its limit.
  if (!said) (void)started->kill();
  (void)started->wait_for(eventually_limit);
  return said ? *said : "the debugger did not finish: " + said.error().text() + "\n";
}

}  // namespace

std::string what_the_process_tree_is_doing(pid_t pid) {
  std::string out;
  describe(platform::shown_id_of_own(pid, platform::proc_table_view()), out, 0);
  // Nothing was described because /proc no longer shows the process, so the debugger is not
  // started.
  if (out.empty()) return out;
  return "what the program's processes are doing:\n" + out + "its stacks:\n" + stacks_of(pid);
}

}  // namespace quelby::testing
