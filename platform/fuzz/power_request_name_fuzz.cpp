// Fuzz target for the reader of power requests: a record's name ("<tag>-<n>.json", or an earlier
// version's "<pid>-<n>.json" and "<pid>+<namespace>-<n>.json") and the record under it, in a folder
// every account's processes may write. The input is the name, a newline, and the record; "@" in the
// name stands for this process's writer tag and "@pid", "@ticks" in the record for its id and start,
// so that the reader's paths for a live holder are reached. Invariants: nothing crashes; a request
// that is held is of the process its name names, and that process runs.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/power_request_name.
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/power_requests.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"

namespace {

using quelby::fuzz::fail;

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// A machine root of the run's own, made once with its folder of requests, and removed at the run's end.
std::filesystem::path& machine_root_made() {
  static std::filesystem::path root;
  return root;
}

void use_a_machine_root_of_its_own() {
  if (!machine_root_made().empty()) return;
  char folder[] = "/tmp/quelby-power-request-fuzz-XXXXXX";
  if (::mkdtemp(folder) == nullptr) fail("no folder for the machine root", folder);
  machine_root_made() = folder;
  quelby::platform::set_environment_value(quelby::platform::machine_root_env, std::string(folder));
  if (quelby::platform::create_folders_with_mode(quelby::platform::power_requests_dir(), 0755))
    fail("no folder of requests", folder);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(machine_root_made(), ignored);
  });
}

void run_one(std::string_view input) {
  using namespace quelby::platform;
  use_a_machine_root_of_its_own();
  const auto line_end = input.find('\n');
  if (line_end == std::string_view::npos) return;
  std::string name(input.substr(0, line_end));
  std::string record(input.substr(line_end + 1));
  replace_all(name, "@", temporary_writer_tag());
  const pid_t self = this_process_id_as_proc_shows_it();
  replace_all(record, "@pid", std::to_string(self));
  replace_all(record, "@ticks", std::to_string(process_start_ticks(self).value_or(0)));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > 200)
    return;
  const std::filesystem::path folder = power_requests_dir();
  if (!write_file_atomic(folder / name, record)) return;
  // The one request of this input alone is read, whatever the last one left.
  struct Removed {
    std::filesystem::path path;
    ~Removed() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removed{folder / name};
  for (const HeldPowerRequest& held : list_power_requests()) {
    const auto dash = name.rfind('-');
    const auto writer = temporary_writer_of_tag(std::string_view(name).substr(0, dash == std::string::npos ? 0 : dash));
    if (!writer || writer->pid != held.pid) fail("a request was held for another process than its name names:", name + "\n" + record);
    if (!process_alive(held.pid)) fail("a request of a process that does not run was held:", name + "\n" + record);
  }
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
