/*
 * Runs the `lume` command line tool and a few system tools as child processes to stop a Linux VM,
 * and checks free disk space before an image refresh. Stopping a VM asks lume to stop it, falls
 * back to a TERM signal through pkill, then polls until the process table and lume's own state
 * agree. The space check compares what df reports with an estimate, and records a shortfall in one
 * mutex-guarded record that `disk_space_freed` later rereads to see whether the refresh now fits.
 * Failures of the tools come back as error text, except that an unreadable df result counts as
 * zero bytes free.
 */
#include "host/computers/lume_vm.hpp"

#include <charconv>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/common/command_runner.hpp"
#include "host/computers/linux_image_progress.hpp"
#include "host/computers/linux_image_settings.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::computers {
namespace fs = std::filesystem;

namespace {

// Bounds the polling after a stop request, not the stop command itself, which runs before the
// deadline is set.
constexpr auto stop_wait = std::chrono::seconds(60);
constexpr auto stop_poll = std::chrono::seconds(1);
constexpr std::uint64_t gibibyte = 1ull << 30;

std::string lume_text_of(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

// Result of the latest space check. `folder` is set only when that check fell short, so an empty
// `folder` means there is nothing to wait for; `required` is in bytes. Hold `mutex` for both
// fields, since they belong to the same check.
struct LastSpaceCheck {
  std::mutex mutex;
  std::optional<fs::path> folder;
  std::uint64_t required = 0;
};

LastSpaceCheck& last_space_check() {
  static LastSpaceCheck check;
  return check;
}

// Compares plain characters instead of calling the C library's classifier, so the result doesn't
// depend on the locale and bytes above 127 are never taken for spaces.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Rounds up: exactly 2 GiB gives 2, one byte more gives 3. Dividing first avoids the overflow that
// adding `gibibyte - 1` could cause near the top of the range.
std::uint64_t ceil_gib(std::uint64_t bytes) { return bytes / gibibyte + (bytes % gibibyte != 0 ? 1 : 0); }

// The host's own processes only: another account's process of the same name neither keeps the VM
// counting as running nor is signalled by the host. Both users are matched: a set-user-id program
// of root's that another account runs (su waiting for a password) has a root host's effective user
// but stays that account's by its real one.
std::vector<std::string> own_processes() {
  return {"-u", std::to_string(::geteuid()), "-U", std::to_string(::getuid())};
}

// `first` (a signal, say), the host's own users, then the rest.
std::vector<std::string> with_own_processes(std::vector<std::string> first, std::vector<std::string> rest) {
  std::vector<std::string> out = std::move(first);
  for (auto& arg : own_processes()) out.push_back(std::move(arg));
  for (auto& arg : rest) out.push_back(std::move(arg));
  return out;
}

}  // namespace

std::expected<ToolRun, std::string> run_tool(std::string_view program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds time_limit) {
  // Captures one byte more than the cap, so output that exactly fills the cap can be told from
  // output that goes past it. Without the extra byte, cut-off text could be parsed as if it were
  // complete.
  auto run = common::run_captured(program, args, time_limit, tool_output_cap + 1);
  if (!run) return std::unexpected(run.error().text());
  if (!*run) return std::unexpected(std::string("the program did not end within its time limit"));
  if ((*run)->standard_output.size() > tool_output_cap || (*run)->standard_error.size() > tool_output_cap) {
    return std::unexpected(std::string("the program wrote more output than is read"));
  }
  // A non-zero exit still counts as a successful run here; callers must look at `status`
  // themselves.
  return ToolRun{(*run)->status, std::move((*run)->standard_output), std::move((*run)->standard_error)};
}

// For tools where only the exit status matters: output goes to the host's own streams and is not
// captured. An error means the tool could not be started, waited for or finished in time, while a
// non-zero exit is returned as a status.
std::expected<platform::ExitStatus, std::string> run_tool_quietly(std::string_view program,
                                                                  const std::vector<std::string>& args,
                                                                  bool c_locale, std::chrono::milliseconds time_limit) {
  auto resolved = common::resolve_program(program);
  if (!resolved) return std::unexpected(resolved.error().text());
  platform::ProcessOptions options;
  options.program = *resolved;
  options.argv0 = std::string(program);
  options.args = args;
  if (c_locale) options.env_set = {{"LC_ALL", "C"}, {"LANG", "C"}};
  options.stdout_target = platform::StdioTarget::inherit();
  options.stderr_target = platform::StdioTarget::inherit();
  // In a kill-on-close job: a tool still running at its limit is ended with all it started.
  platform::Job job(/*kill_on_close=*/true);
  options.job = &job;
  auto child = platform::start_process(options);
  if (!child) return std::unexpected(child.error().text());
  auto status = child->wait_for(time_limit);
  if (!status) return std::unexpected(status.error().text());
  if (!*status) {
    // Ends the whole job, then waits once more for the child to go. The caller gets a timeout
    // error even if the child exits during that second wait.
    const auto ended = job.terminate();
    (void)child->wait_for(time_limit);
    std::string error = "the program did not end within its time limit";
    if (!ended) error += "; it could not be ended: " + ended.error().text();
    return std::unexpected(std::move(error));
  }
  return **status;
}

// Invalid UTF-8 is replaced before trimming, and text made only of whitespace comes back empty.
std::string lossy_trimmed(std::string_view bytes) {
  std::string text = foundation::utf8_lossy(bytes);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// An extended regular expression matched against the full command line. For a VM named `box` it
// matches `/opt/bin/lume run box --x` and `lume run box`, but not `lume run box2`, because a space
// or the end must follow the name.
std::string vm_process_pattern(std::string_view vm) { return "(^|/)lume run " + std::string(vm) + "( |$)"; }

std::string lume_missing_text() {
  return lume_text_of("native.linux_image.lume_missing", "the approved Lume runtime is not installed");
}

std::expected<nlohmann::json, std::string> inspect_lume_vm(const fs::path& lume, std::string_view vm) {
  auto run = run_tool(lume.native(), {"get", std::string(vm), "--format", "json"});
  if (!run) return std::unexpected("inspect installed Linux image: " + run.error());
  if (!run->status.success()) {
    return std::unexpected(
        lume_text_of("native.linux_image.lume_inspect_failed", "Lume could not inspect the installed Linux image"));
  }
  nlohmann::json state;
  try {
    state = nlohmann::json::parse(run->out);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("parse installed Linux image state: ") + e.what());
  }
  // Accepts either a bare object or a list, of which the first entry is taken. An empty list is
  // returned as it is, and `lume_vm_stopped` then reads it as not stopped because it is not an
  // object.
  if (state.is_array() && !state.empty()) return state.front();
  return state;
}

// True only when no matching process runs and lume reports the status `stopped`. A missing or
// unexpected status gives false, so callers keep waiting; a failed query is an error, never a
// false.
std::expected<bool, std::string> lume_vm_stopped(const fs::path& lume, std::string_view vm) {
  auto state = inspect_lume_vm(lume, vm);
  if (!state) return std::unexpected(state.error());
  auto settings = linux_image_settings();
  auto run = run_tool(settings->pgrep.native(), with_own_processes({}, {"-f", vm_process_pattern(vm)}));
  if (!run) return std::unexpected("inspect Ubuntu setup's temporary computer process: " + run.error());
  // pgrep exits with 0 when something matched and 1 when nothing did. Other codes mean the search
  // itself failed, so they must not be read as "no process".
  if (run->status.code == 0) return false;
  if (run->status.code == 1) {
    auto status = state->is_object() ? state->find("status") : state->end();
    return state->is_object() && status != state->end() && status->is_string() && *status == "stopped";
  }
  return std::unexpected(lume_text_of(
      "native.linux_image.stop_unverified",
      "Could not confirm that Ubuntu setup's temporary computer has stopped; its files were kept safe"));
}

std::expected<void, std::string> stop_lume_vm(const fs::path& lume, std::string_view vm) {
  auto stopped = lume_vm_stopped(lume, vm);
  if (!stopped) return std::unexpected(stopped.error());
  // A VM that is already stopped succeeds at once, which makes repeated calls harmless.
  if (*stopped) return {};
  auto settings = linux_image_settings();
  auto stop = run_tool(lume.native(), {"stop", std::string(vm)});
  if (!stop) return std::unexpected("stop Linux image initialization: " + stop.error());
  if (!stop->status.success()) {
    // Reached when lume ran but refused to stop the VM. pkill exits with 0 only if it signalled at
    // least one process, so finding none is a failure here too.
    auto killed = run_tool_quietly(settings->pkill.native(), with_own_processes({"-TERM"}, {"-f", vm_process_pattern(vm)}), true);
    if (!killed || killed->code != 0) {
      return std::unexpected(lume_text_of("native.linux_image.stop_failed",
                                     "Ubuntu setup could not stop the temporary computer it uses. Its files were "
                                     "kept safe; retry setup to finish."));
    }
  }
  platform::Clock& clock = linux_image_clock();
  const auto deadline = clock.now_steady() + stop_wait;
  for (;;) {
    // Tested before each probe, so no new probe starts once the deadline has passed. An error from
    // a probe ends the wait at once.
    if (clock.now_steady() >= deadline) {
      return std::unexpected(lume_text_of("native.linux_image.stop_timeout",
                                     "Ubuntu setup did not reach a stopped state. Its files were kept safe; retry "
                                     "setup to finish."));
    }
    auto now_stopped = lume_vm_stopped(lume, vm);
    if (!now_stopped) return std::unexpected(now_stopped.error());
    if (*now_stopped) return {};
    clock.sleep_for(stop_poll);
  }
}

std::expected<void, std::string> stop_template_vm(std::string_view vm) {
  auto settings = linux_image_settings();
  auto lume = settings->find_lume ? settings->find_lume() : std::nullopt;
  if (!lume) return std::unexpected(lume_missing_text());
  return stop_lume_vm(*lume, vm);
}

// Reads the second line of `df -Pk` output, whose fourth field is the available space in 1024-byte
// blocks. From `/dev/disk3s1 1000 400 600 40% /` it takes 600 and returns 614400. Returns 0 for
// anything it can't parse.
std::uint64_t parse_df_available(std::string_view output) {
  std::string text = foundation::utf8_lossy(output);
  auto lines = split_lines(text);
  if (lines.size() < 2) return 0;
  std::string_view line = lines[1];
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    std::size_t begin = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    if (at > begin) fields.push_back(line.substr(begin, at - begin));
  }
  if (fields.size() < 4) return 0;
  std::string_view number = fields[3];
  // `std::from_chars` does not accept a leading plus sign, so it is removed first.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::uint64_t blocks = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), blocks);
  // The whole field must be digits: `600K` stops early at the `K` and gives 0.
  if (number.empty() || error != std::errc() || end != number.data() + number.size()) return 0;
  return saturating_mul(blocks, 1024);
}

std::uint64_t free_disk_bytes(const fs::path& path) {
  auto settings = linux_image_settings();
  auto run = run_tool(settings->df.native(), {"-Pk", path.string()});
  if (!run || !run->status.success()) return 0;
  return parse_df_available(run->out);
}

// Twice the archive size, plus what is still to be downloaded, plus a fixed margin. With a 10 GiB
// archive and 4 GiB downloaded that is 20 + 6 = 26 GiB before the margin. The comparison keeps the
// unsigned subtraction from wrapping when `downloaded` is at or above the archive size, and the
// sums saturate for huge inputs.
std::uint64_t refresh_space_required(std::uint64_t archive_bytes, std::uint64_t downloaded) {
  std::uint64_t required = saturating_mul(archive_bytes, 2);
  if (downloaded < archive_bytes) required = saturating_add(required, archive_bytes - downloaded);
  return saturating_add(required, refresh_space_margin);
}

std::expected<void, std::string> check_refresh_space(const fs::path& folder, std::uint64_t archive_bytes,
                                                     std::uint64_t downloaded) {
  const std::uint64_t required = refresh_space_required(archive_bytes, downloaded);
  // Measured before the lock is taken, so a slow df run never holds up other users of the record.
  const std::uint64_t free = free_disk_bytes(folder);
  {
    auto& check = last_space_check();
    std::lock_guard lock(check.mutex);
    // A passing check clears the folder left by an earlier shortfall; otherwise `disk_space_freed`
    // would keep answering for a problem that is over.
    check.folder = free < required ? std::optional<fs::path>(folder) : std::nullopt;
    check.required = required;
  }
  if (free >= required) return {};
  std::string text = lume_text_of("native.linux_image.refresh_needs_space",
                             "Updating the Linux image needs about {required} GB free on this Mac ({free} GB free "
                             "now). Free up space and the update will run again.");
  return std::unexpected(foundation::fill_placeholders(
      text, {{"required", std::to_string(ceil_gib(required))}, {"free", std::to_string(ceil_gib(free))}}));
}

// True only if the image is blocked by disk space, a shortfall is on record, and the recorded
// folder now has the room that check asked for. A df failure reads as 0 bytes free and so does not
// report space as freed.
bool disk_space_freed() {
  if (!linux_image_blocked_by_disk_space()) return false;
  std::optional<fs::path> folder;
  std::uint64_t required = 0;
  {
    auto& check = last_space_check();
    std::lock_guard lock(check.mutex);
    // Copies both fields under one lock so they come from the same check, then runs df after the
    // lock is released.
    folder = check.folder;
    required = check.required;
  }
  if (!folder) return false;
  return free_disk_bytes(*folder) >= required;
}

void reset_space_check_for_testing() {
  auto& check = last_space_check();
  std::lock_guard lock(check.mutex);
  check.folder.reset();
  check.required = 0;
}

}  // namespace quelby::computers
