// Test support: stand-ins for the Windows tools the removal runs, written as small shell programs
// into a machine root's Windows folder.
//
// - PowerShell decodes "-EncodedCommand" (Base64 of UTF-16LE), records each script as
//   "<records>/ps-<n>.script", and then either carries out one of the two detached scripts (the
//   uninstaller launch: wait for QUELBY_APP_PID, then QUELBY_UNINSTALLER "/S"; the folder cleanup:
//   wait, then delete each path of QUELBY_REMOVE) or prints "<records>/ps-output" and exits with the
//   code in "<records>/ps-exit" (0 when absent). Its QUELBY_ variables go to "<records>/ps-<n>.env";
//   with "<records>/no-wait" present the detached scripts do not wait for QUELBY_APP_PID; one that
//   waits for a running process makes "<records>/ps-<n>.waiting" first. With
//   "<records>/kill-parent-at-<n>" present, script n kills the program that started it (an
//   interrupted run).
// - sc.exe, schtasks.exe and the installer's uninstall.exe append their arguments to
//   "<records>/tool-calls" as "<name> <args>"; sc.exe exits with "<records>/sc-exit" (default 0).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace quelby::testing {

namespace fake_tools_detail {
// Replaced whole: a shell still running the earlier program (a detached script a run left going)
// reads it as it goes, and must never read on in the new one, nor find it empty.
inline void write_program(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path next = path.string() + ".next";
  std::ofstream(next, std::ios::trunc) << text;
  std::filesystem::permissions(next, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  std::filesystem::rename(next, path);
}

// Waits for the process named by QUELBY_APP_PID, as the detached scripts do (bounded here).
// A script that found the process running says so in "<records>/ps-<n>.waiting" before it waits,
// so that a test sees the wait itself rather than guessing it from time gone by.
inline std::string wait_for_app() {
  return "[ -f \"$rec/no-wait\" ] || case \"$QUELBY_APP_PID\" in ''|*[!0-9]*) ;; *)\n"
         "  kill -0 \"$QUELBY_APP_PID\" 2>/dev/null && [ -d \"$rec\" ] && : > \"$rec/ps-$n.waiting\"\n"
         "  i=0; while kill -0 \"$QUELBY_APP_PID\" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done ;;\n"
         "esac\n";
}
}  // namespace fake_tools_detail

inline void install_fake_powershell(const std::filesystem::path& windows_dir, const std::filesystem::path& records) {
  std::filesystem::create_directories(records);
  const std::string r = records.string();
  fake_tools_detail::write_program(
      windows_dir / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe",
      "#!/bin/sh\n"
      "PATH=/usr/bin:/bin; export PATH\n"
      "rec='" + r + "'\n"
      "enc=''; prev=''\n"
      "for a in \"$@\"; do [ \"$prev\" = '-EncodedCommand' ] && enc=\"$a\"; prev=\"$a\"; done\n"
      // Scripts may run at the same moment (a detached one still going as the next starts): each
      // takes the first free number by making its environment record exclusively.
      // A script that outlived its test finds the records gone: it ends instead of counting on.
      "n=0; while ! (set -C; : > \"$rec/ps-$n.env\") 2>/dev/null; do [ -d \"$rec\" ] || exit 0; n=$((n+1)); done\n"
      "script=\"$rec/ps-$n.script\"\n"
      "env | grep '^QUELBY_' | sort > \"$rec/ps-$n.env\"\n"
      "printf '%s' \"$enc\" | base64 -d | iconv -f UTF-16LE -t UTF-8 > \"$script.part.$$\" && mv \"$script.part.$$\" \"$script\"\n"
      "if grep -q 'QUELBY_UNINSTALLER' \"$script\"; then\n" +
          fake_tools_detail::wait_for_app() +
          "  [ -n \"$QUELBY_APP_PID\" ] && sleep 0.1\n"
          "  [ -n \"$QUELBY_UNINSTALLER\" ] && [ -e \"$QUELBY_UNINSTALLER\" ] && \"$QUELBY_UNINSTALLER\" /S\n"
          "  exit 0\n"
          "fi\n"
          "if grep -q 'QUELBY_REMOVE' \"$script\"; then\n" +
          fake_tools_detail::wait_for_app() +
          "  IFS='|'; for p in $QUELBY_REMOVE; do [ -n \"$p\" ] && rm -rf -- \"$p\"; done\n"
          "  echo done > \"$rec/cleanup-done\"\n"
          "  exit 0\n"
          "fi\n"
          // A program run in a job is its keeper's child, and a keeper is a fork of the program that
          // started the job (the same name): the program to kill is then the keeper's parent.
          "if [ -f \"$rec/kill-parent-at-$n\" ]; then\n"
          // /proc is read from the tool's own folder up ($PPID is this namespace's id, which /proc may
          // show otherwise), and the one killed by the id its status gives this namespace (NSpid's last).
          "  read -r own < /proc/self/stat; set -- $own; parent=$4\n"
          "  starter=$PPID; above=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$parent/status)\n"
          "  [ -n \"$above\" ] && [ \"$(cat /proc/$parent/comm)\" = \"$(cat /proc/$above/comm 2>/dev/null)\" ] &&\n"
          "    starter=$(sed -n 's/^NSpid:.*[[:space:]]//p' /proc/$above/status)\n"
          "  kill -9 $starter; exit 9\n"
          "fi\n"
          "[ -f \"$rec/ps-output\" ] && cat \"$rec/ps-output\"\n"
          "code=0; [ -f \"$rec/ps-exit\" ] && code=$(cat \"$rec/ps-exit\")\n"
          "exit $code\n");
}

inline void install_fake_tool(const std::filesystem::path& program, const std::filesystem::path& records,
                              const std::string& exit_file = "") {
  const std::string r = records.string();
  std::string text = "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"" + program.filename().string() + " $*\" >> '" + r + "/tool-calls'\n";
  if (!exit_file.empty()) {
    text += "code=0; [ -f '" + r + "/" + exit_file + "' ] && code=$(cat '" + r + "/" + exit_file + "')\nexit $code\n";
  } else {
    text += "exit 0\n";
  }
  fake_tools_detail::write_program(program, text);
}

// PowerShell, sc.exe and schtasks.exe in the Windows folder; uninstall.exe beside the program.
inline void install_fake_windows_tools(const std::filesystem::path& windows_dir, const std::filesystem::path& install_dir,
                                       const std::filesystem::path& records) {
  install_fake_powershell(windows_dir, records);
  install_fake_tool(windows_dir / "System32" / "sc.exe", records, "sc-exit");
  install_fake_tool(windows_dir / "System32" / "schtasks.exe", records);
  install_fake_tool(install_dir / "uninstall.exe", records);
}

}  // namespace quelby::testing
