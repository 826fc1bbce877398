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
// codes listed one per line in "<dir>/<subcommand>" (the last line repeats, none means 0); a
// failure writes "<subcommand> error <n>" to standard error, a successful print the job's state.
inline std::filesystem::path write_launchctl_stand_in(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  write_script(dir / "launchctl",
               "#!/bin/sh\n"
               "d='" + d + "'\n"
               "echo \"$*\" >> \"$d/calls\"\n"
               "n=$(grep -c \"^$1\" \"$d/calls\")\n"
               "code=$(sed -n \"${n}p\" \"$d/$1\" 2>/dev/null)\n"
               "[ -z \"$code\" ] && code=$(tail -n1 \"$d/$1\" 2>/dev/null)\n"
               "[ -z \"$code\" ] && code=0\n"
               "if [ \"$code\" != 0 ]; then echo \"$1 error $n\" >&2; exit \"$code\"; fi\n"
               "[ \"$1\" = print ] && echo 'state = running'\n"
               "exit 0\n");
  return dir / "launchctl";
}

}  // namespace quelby::service::test
