// Test support: small files and a stand-in launchctl for the launch-agent tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quelby::service::test {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void write_script(const std::filesystem::path& path, const std::string& text) {
  write_text(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "<dir>/launchctl" notes each call in "<dir>/calls" and answers each subcommand with the exit
// codes listed one per line in "<dir>/<subcommand>" (the last line repeats, none means 0; "signal"
// has the call end by SIGKILL); a failure writes "<subcommand> error <n>" to standard error, a
// successful print the job's state.
// The nth call of a subcommand is counted in "<dir>/counts/<subcommand>" (removed with the calls).
// Only shell builtins run, so that the hundreds of calls of a long wait start one process each.
inline std::filesystem::path write_launchctl_stand_in(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  write_script(dir / "launchctl",
               "#!/bin/sh\n"
               "d='" + d + "'\n"
               "echo \"$*\" >> \"$d/calls\"\n"
               "[ -d \"$d/counts\" ] || mkdir \"$d/counts\" 2>/dev/null || [ -d \"$d/counts\" ] || exit 99\n"
               "n=0\n"
               "[ -f \"$d/counts/$1\" ] && read -r n < \"$d/counts/$1\"\n"
               "n=$((n + 1))\n"
               "echo \"$n\" > \"$d/counts/$1\"\n"
               "code=''\n"
               "last=''\n"
               "i=0\n"
               "if [ -f \"$d/$1\" ]; then\n"
               "  while IFS= read -r line || [ -n \"$line\" ]; do\n"
               "    i=$((i + 1)); last=$line\n"
               "    [ \"$i\" -eq \"$n\" ] && code=$line\n"
               "  done < \"$d/$1\"\n"
               "fi\n"
               "[ -z \"$code\" ] && code=$last\n"
               "[ -z \"$code\" ] && code=0\n"
               "[ \"$code\" = signal ] && kill -KILL $$\n"
               "if [ \"$code\" != 0 ]; then echo \"$1 error $n\" >&2; exit \"$code\"; fi\n"
               "[ \"$1\" = print ] && echo 'state = running'\n"
               "exit 0\n");
  return dir / "launchctl";
}

// Forgets the calls the stand-in has seen, so that the next call of each subcommand is its first.
inline void forget_launchctl_calls(const std::filesystem::path& dir) {
  std::filesystem::remove(dir / "calls");
  std::filesystem::remove_all(dir / "counts");
}

}  // namespace quelby::service::test
