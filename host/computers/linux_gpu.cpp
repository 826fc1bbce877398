/*
 * Runs the NVIDIA driver helper through pkexec and turns how it ended into JSON with a restart
 * flag or a localized message for the owner. The helper reports on a line starting with "result: "
 * that holds a JSON object with a state and a reason. install_nvidia_driver_ubuntu captures the
 * output, first_result finds that line, and linux_gpu_message maps the pair to a RestartFlag or an
 * error text. The exit code matters only when no usable result line was found.
 */
#include "host/computers/linux_gpu.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/common/command_runner.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::computers {
namespace {

constexpr std::string_view result_prefix = "result: ";
constexpr std::string_view journal_command = "journalctl -t quelby-host-nvidia-driver";
constexpr std::size_t reason_cap = 64;

// A key that is absent or null in the result line leaves its field empty.
struct RunResult {
  std::string state;
  std::string reason;
};

// Returns a view into the caller's text. Vertical tabs and form feeds matter because the JSON
// parser does not skip them as it does blanks, tabs and carriage returns.
std::string_view trim_end(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                           line.back() == '\n' || line.back() == '\v' || line.back() == '\f'))
    line.remove_suffix(1);
  return line;
}

// Only the first result line counts: a later line could be anything the run echoed.
std::optional<RunResult> first_result(std::string_view output) {
  while (true) {
    auto end = output.find('\n');
    // On the last line end may be npos, and substr then takes all that is left, so a result
    // without a newline still counts.
    std::string_view line = trim_end(output.substr(0, end));
    if (line.starts_with(result_prefix)) {
      // The false turns exceptions off: broken JSON comes back as a discarded value.
      auto value = nlohmann::json::parse(line.substr(result_prefix.size()), nullptr, false);
      // A malformed first result line ends the search; later result lines are not tried in its
      // place.
      if (value.is_discarded() || !value.is_object()) return std::nullopt;
      RunResult result;
      // Tells three cases apart: an absent or null key gives "", a string gives itself, and
      // another type gives nullopt, which rejects the whole line. So {"state":"installed"} is
      // accepted with an empty reason, while {"state":1} counts as no result.
      auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      auto state = text("state");
      auto reason = text("reason");
      if (!state || !reason) return std::nullopt;
      result.state = *state;
      result.reason = *reason;
      return result;
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Keeps only ASCII letters, digits and underscores, 64 at most, because the reason comes from the
// helper's output and is shown in a message. "dkms failed: 2!" becomes "dkmsfailed2".
std::string reason_text(std::string_view reason) {
  std::string kept;
  for (char c : reason) {
    if (kept.size() == reason_cap) break;
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word) kept.push_back(c);
  }
  return kept;
}

// The names in params match the placeholders in the English text, such as {reason}, and the values
// go in as plain text.
std::string message(std::string key, std::string_view english,
                    std::vector<std::pair<std::string, std::string>> params = {}) {
  std::vector<std::pair<std::string, foundation::NativeError>> list;
  for (auto& [name, value] : params) list.emplace_back(name, foundation::NativeError::plain(value));
  return foundation::localize_message(foundation::NativeError::coded(std::move(key), english, std::move(list)));
}

// Puts the reason in as given, so text from the helper has to pass through reason_text first.
std::string failed(std::string_view reason) {
  return message("native.linux_gpu.failed", "The NVIDIA driver didn't install ({reason}). Details: {command}.",
                 {{"reason", std::string(reason)}, {"command", std::string(journal_command)}});
}

std::string busy() {
  return message("native.linux_gpu.busy", "Ubuntu is installing other software right now. Try again in a few minutes.");
}

}  // namespace

GpuOutcome linux_gpu_message(std::string_view output, int exit_code) {
  auto result = first_result(output);
  if (!result) {
    // pkexec itself ends with 126 or 127 when the authorization was dismissed or not obtained, and
    // then the helper printed nothing. A result line, where there is one, takes precedence over
    // these codes.
    if (exit_code == 126 || exit_code == 127)
      return message("native.linux_gpu.no_password",
                     "Ubuntu didn't get an administrator password, so the NVIDIA driver wasn't installed.");
    return failed("no_result");
  }
  const std::string& state = result->state;
  const std::string& reason = result->reason;
  // Another reason with "done" matches neither line and ends in the failure message at the bottom.
  if (state == "done" && reason == "already_loaded") return RestartFlag{false};
  if (state == "done" && reason == "restart_pending") return RestartFlag{true};
  // The reason is not looked at here: a fresh install asks for a restart in any case.
  if (state == "installed") return RestartFlag{true};
  if (state == "refused") {
    // No NVIDIA GPU means there is nothing to install, so this refusal counts as success without a
    // restart.
    if (reason == "no_nvidia_gpu") return RestartFlag{false};
    if (reason == "no_signed_driver")
      return message("native.linux_gpu.no_signed_driver",
                     "Ubuntu has no signed, ready-built NVIDIA server driver for this GPU and kernel, so nothing "
                     "was installed.");
    if (reason == "driver_not_loading")
      return message("native.linux_gpu.not_loading",
                     "The NVIDIA driver is installed but didn't start after the restart. Details: {command}.",
                     {{"command", "journalctl -k -g nvidia"}});
    if (reason == "update_in_progress" || reason == "package_manager_busy" || reason == "packages_half_configured")
      return busy();
    if (reason == "nvidia_run_installer")
      return message("native.linux_gpu.run_installer",
                     "An NVIDIA driver from NVIDIA's own installer is on this computer, so Quelby Host leaves "
                     "drivers to it.");
    if (reason == "desktop_use_additional_drivers")
      return message("native.linux_gpu.desktop",
                     "This computer's screen may run on its NVIDIA GPU, so install the driver from Ubuntu's "
                     "Software & Updates, under Additional Drivers, then restart.");
  }
  // Reached by unknown states and by refusals with a reason not listed above. An empty reason is
  // shown as "unknown".
  return failed(reason.empty() ? std::string("unknown") : reason_text(reason));
}

constexpr std::chrono::milliseconds driver_install_limit = std::chrono::hours(2);

std::expected<std::string, std::string> install_nvidia_driver_ubuntu(std::string_view pkexec,
                                                                    std::vector<std::string> args) {
  // The password prompt waits on the owner and the driver's packages download and build: the
  // limit is generous, yet a helper that never ends is ended with what it started.
  auto run = common::run_captured(pkexec, args, driver_install_limit);
  // Two failures share this message: the run gave an error, or it ended without a result. error()
  // may be read only in the first case, hence the test inside the parameter.
  if (!run || !*run)
    return std::unexpected(message("native.linux_uninstall.pkexec_unavailable",
                                   "Couldn't ask Ubuntu for your password ({error}).",
                                   {{"error", run ? std::string("no result") : run.error().text()}}));
  // Invalid UTF-8 is replaced before parsing, since the JSON parser rejects it and one bad byte in
  // the result line would lose the whole result.
  GpuOutcome outcome = linux_gpu_message(foundation::utf8_lossy((*run)->standard_output), (*run)->status.exit_code());
  // A restart flag becomes {"restart":true} or {"restart":false}; otherwise the outcome holds the
  // message text, returned as the error.
  if (const auto* flag = std::get_if<RestartFlag>(&outcome)) return nlohmann::json{{"restart", flag->restart}}.dump();
  return std::unexpected(std::get<std::string>(outcome));
}

}  // namespace quelby::computers
