#include "host/cell/cell_windows.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace quelby::cell {

namespace {

// How long a stop waits for a child its job's end left running before it lets it go.
constexpr std::chrono::seconds unended_child_wait{5};

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

platform::EnvironmentList dedup_env_names(platform::EnvironmentList list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return upper_ascii(a.first) < upper_ascii(b.first); });
  platform::EnvironmentList out;
  out.reserve(list.size());
  for (auto& entry : list) {
    if (!out.empty() && upper_ascii(out.back().first) == upper_ascii(entry.first)) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

platform::OsResult<CellChild> spawn_in_job(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& working_dir,
                                           const platform::EnvironmentList& environment, int output_fd) {
  auto job = std::make_unique<platform::Job>(/*kill_on_close=*/true);
  platform::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.environment = dedup_env_names(environment);
  options.working_dir = working_dir;
  options.stdin_target = platform::StdioTarget::null_device();
  options.stdout_target = platform::StdioTarget::descriptor(output_fd);
  options.stderr_target = platform::StdioTarget::descriptor(output_fd);
  options.job = job.get();
  auto process = platform::start_process(options);
  if (!process) return std::unexpected(process.error());
  CellChild child;
  child.pid = static_cast<std::uint32_t>(process->pid());
  child.process = std::move(*process);
  child.job = std::move(job);
  return child;
}

platform::OsStatus terminate_job(CellChild& child) {
  if (!child.job) return {};
  return child.job->terminate();
}

platform::OsResult<int> wait_exit_code(CellChild& child) {
  auto status = child.process.wait();
  if (!status) return std::unexpected(status.error());
  return status->exit_code();
}

void stop_cell_child(std::optional<CellChild>& child) {
  if (!child) return;
  // A child the kill could not end may never be reaped: it is waited for only once its job ended,
  // and otherwise within the bound (what is left stays a zombie of this process, never a hang).
  if (terminate_job(*child))
    (void)wait_exit_code(*child);
  else
    (void)child->process.wait_for(unended_child_wait);
  child.reset();
}

platform::OsStatus write_bounded(platform::PipeConnection& connection, std::string_view bytes,
                                 std::chrono::milliseconds limit) {
  // The write time-out bounds the whole write, so a reader that takes a byte now and then holds
  // the writer no longer than one that takes nothing.
  if (auto set = connection.set_timeouts(std::chrono::milliseconds(0), limit); !set) return set;
  return connection.write_all(bytes);
}

}  // namespace quelby::cell
