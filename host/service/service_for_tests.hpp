// Test support: a machine root laid out as the installer leaves it (the built program as the
// installed "Quelby Host.exe", the daemon material with the fake daemon as its Python), fake
// Windows tools, and a runner for the built program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/service/host_paths.hpp"
#include "host/service/service_control.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::service::test {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A hard link keeps the program's identity cheap; a copy where linking is not possible.
inline void place_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

struct RunResult {
  int exit_code = -1;
  // Standard output and standard error as one stream, in the order the mode wrote them.
  std::string standard_output;
};

class InstalledHostTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    paths_ = *resolve_host_paths();
    exe_ = paths_.install_dir / "Quelby Host.exe";
    place_program(QUELBY_HOST_PROGRAM, exe_);
    place_program(QUELBY_FAKE_DAEMON_PROGRAM, paths_.install_dir / "daemon-python" / "python.exe");
    fs::create_directories(paths_.install_dir / "daemon-site-packages" / "somepkg");
    write_text(paths_.install_dir / "daemon-src" / "k2k_host" / "__init__.py", "");
    write_text(paths_.install_dir / "daemon-src" / ".bundle-revision", "rev1\n");
    const auto system32 = paths_.windows_dir / "System32";
    const auto calls = root() / "tool-calls";
    for (const auto& tool : {system32 / "netsh.exe", system32 / "schtasks.exe"}) {
      write_text(tool, "#!/bin/sh\necho \"" + tool.filename().string() + " $*\" >> '" + calls.string() + "'\nexit 0\n", true);
    }
    write_text(windows_tool_path(), "#!/bin/sh\necho \"powershell $1\" >> '" + calls.string() +
                                        "'\necho 'removed the guest network'\nexit 0\n", true);
  }

  void TearDown() override {
    // A service left running would outlive the test's machine root.
    (void)stop_host_service(host_service_name);
    (void)stop_host_service(sorvane_service_name);
    MachineRootTest::TearDown();
  }

  fs::path windows_tool_path() const {
    return paths_.windows_dir / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  }

  RunResult run(const fs::path& program, const std::vector<std::string>& args, const platform::EnvironmentList& env = {}) {
    platform::ProcessOptions options;
    options.program = program;
    options.args = args;
    options.env_set = env;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    platform::FileHandle read_end(ends[0]);
    platform::FileHandle write_end(ends[1]);
    options.stdout_target = platform::StdioTarget::descriptor(write_end.get());
    options.stderr_target = platform::StdioTarget::descriptor(write_end.get());
    auto process = platform::start_process(options);
    write_end = platform::FileHandle();
    if (!process) return {};
    RunResult result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) result.standard_output.append(buffer, n);
    auto status = quelby::testing::ended_within(*process, "the service program");
    result.exit_code = status ? status->exit_code() : -1;
    return result;
  }

  RunResult run_mode(const std::vector<std::string>& args, const platform::EnvironmentList& env = {}) {
    return run(exe_, args, env);
  }

  HostPaths paths_;
  fs::path exe_;
};

}  // namespace quelby::service::test
