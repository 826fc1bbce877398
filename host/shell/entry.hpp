// The program's entry: the first argument picks one command-line mode, which runs to its end and
// gives the process its exit code; anything else starts the desktop application. Nothing is set
// up before the choice: each mode prepares what it needs itself.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::shell {

// A mode word given without the argument it needs.
inline constexpr int usage_exit_code = 64;
// A mode that needs an administrator, started without one.
inline constexpr int needs_administrator_exit_code = 5;
// The update runner's "the run broke down".
inline constexpr int update_run_broke_down_exit_code = 101;

// The modes, each taking what the entry hands it and giving the process's exit code. Modes that
// this build does not carry say so on standard error and fail.
struct EntryModes {
  std::function<int(const std::string& owner_sid)> set_host_owner;
  std::function<int()> start_service_dispatcher;
  std::function<int(const std::string& run_name)> run_update;
  std::function<int()> install_host_service;
  std::function<int(bool purge)> uninstall_host_service;
  std::function<int(const std::vector<std::string>& args)> factory_uninstall;
  std::function<int()> clear_private_network;
  std::function<void()> install_cell_supervisor_panic_hook;
  std::function<std::expected<void, std::string>(const std::string& config_path)>
      run_cell_supervisor;
  std::function<void(std::vector<std::string> args)> run_gui;
};

// The modes this build carries.
EntryModes default_entry_modes();

// Whether the process acts with an administrator's rights.
bool process_is_administrator();

// One time-stamped line ("YYYY-MM-DDTHH:MM:SSZ message") on standard error, as the service-side
// modes log.
void service_log_line(std::string_view message);

// Dispatches on `args` (program path first). Returns the exit code of a mode; the desktop
// application does not return.
int run_main(const std::vector<std::string>& args, const EntryModes& modes);
int run_main(int argc, char** argv);

}  // namespace quelby::shell
