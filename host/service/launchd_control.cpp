/*
 * Loads, unloads and watches a launchd job through launchctl, and puts an earlier plist back when
 * a rollback is asked for. The exit code of bootout or bootstrap is not taken as the last word:
 * the job is printed again and again until launchd shows the wanted state or the prints run out.
 * Paths, clock, health checks and hooks come in through LaunchdTools, and no state is kept here
 * between calls. Questions that might hang run on detached threads under a limit. A rollback
 * chains the pieces in a fixed order: bootout, plist, bootstrap, then the wait for the daemon.
 */
#include "host/service/launchd_control.hpp"

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "host/common/command_runner.hpp"
#include "host/common/launch_agent.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/deadline.hpp"

namespace quelby::service {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counted in characters, not bytes, so that the cut never splits a UTF-8 sequence.
constexpr std::size_t stderr_tail_chars = 400;
constexpr auto unload_pause = 100ms;
constexpr auto bootstrap_pause = 250ms;
constexpr auto ready_pause = 500ms;
constexpr auto background_limit = 5s;
constexpr auto report_limit = 3s;
// launchctl answers at once and a copy of the daemon's source takes seconds; a helper still running
// after this is ended with what it started.
constexpr std::chrono::milliseconds checked_program_limit = std::chrono::minutes(10);

// The last `count` characters of valid UTF-8 text.
std::string last_chars(const std::string& text, std::size_t count) {
  // Walks back over the bytes and counts those that are not continuation bytes (10xxxxxx), so a
  // cut falls on the first byte of a character. For "aé" (61 C3 A9) and a count of 1, A9 is
  // skipped, C3 is counted and "é" is returned. Text with fewer characters than `count` comes back
  // whole.
  std::size_t seen = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) != 0x80 && ++seen == count) return text.substr(i - 1);
  }
  return text;
}

std::string display(const fs::path& path) { return foundation::utf8_lossy(path.native()); }

// Runs the question on its own thread and waits at most `limit`; a question still running then is
// left to finish on its own (its answer is dropped).
template <class T>
std::optional<T> within(std::chrono::milliseconds limit, std::function<T()> question) {
  // The promise is shared with the thread because the thread may outlive this call. For the same
  // reason `question` must own all it uses: a reference to a caller's local could dangle once the
  // limit has passed.
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  std::thread([promise, question = std::move(question)] {
    try {
      promise->set_value(question());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  if (answer.wait_until(platform::deadline_after(limit)) != std::future_status::ready) return std::nullopt;
  try {
    return answer.get();
  } catch (...) {
    // A question that threw looks the same to the caller as one that ran out of time.
    return std::nullopt;
  }
}

// A wait gives up after this many prints in a row that gave no answer, so that a launchctl that
// hangs or cannot be started costs seconds, not the whole wait's hundreds of prints.
constexpr int unanswered_prints_in_a_row = 3;

using PrintAnswer = common::LaunchctlPrint::Answer;

// What a print of the job answers of it.
PrintAnswer print_job(const LaunchdTools& tools, std::string_view target) {
  return common::launchctl_print(target, common::launchctl_print_limit, tools.launchctl.native()).answer;
}

// Prints the job until it is as `wanted`, at most `prints` times a pause apart: none when it came
// to be so, else why the wait ended.
std::optional<std::string> wait_until_printed(const LaunchdTools& tools, std::string_view target, PrintAnswer wanted,
                                              int prints, std::string_view label, std::string_view not_reached) {
  int unanswered = 0;
  for (int print = 0; print < prints; ++print) {
    const PrintAnswer printed = print_job(tools, target);
    if (printed == wanted) return std::nullopt;
    // Only prints without an answer in a row count: no answer, no answer, printed, no answer gives
    // 1, 2, 0, 1, and the wait goes on. Any real answer, even an unwanted one, shows that
    // launchctl still works.
    unanswered = printed == PrintAnswer::no_answer ? unanswered + 1 : 0;
    if (unanswered == unanswered_prints_in_a_row) return std::string(label) + ": launchctl print gave no answer";
    tools.clock->sleep_for(unload_pause);
  }
  return std::string(label) + ": " + std::string(not_reached);
}

common::SetupReport report(const LaunchdTools& tools, std::string code, std::string_view target,
                           const fs::path& plist, std::string rendered_plist, const fs::path& release, bool flag) {
  const std::string target_text(target);
  const std::string launchctl = tools.launchctl.string();
  auto background_check = tools.background_item;
  // The print runs beside the background check below, so the two limits of 3 s overlap instead of
  // adding up to 6 s. The outer lambda may capture by reference because the future is waited for
  // before this function ends; the inner one copies, since its detached thread can run on after
  // that.
  auto print = std::async(std::launch::async, [&] {
    return within<common::LaunchctlPrint>(report_limit, [target_text, launchctl] {
      return common::launchctl_print(target_text, report_limit, launchctl);
    });
  });
  auto background = within<std::optional<std::uint8_t>>(
      report_limit, [background_check, plist] { return background_check(plist); });
  auto printed = print.get();
  auto made = common::new_setup_report(std::move(code), release, std::move(rendered_plist));
  made.detail = printed ? printed->text : std::string(common::launchctl_no_answer);
  // Two layers of optional fold into one here: no answer within the limit and a check that itself
  // found no state both end as none.
  made.background_permission = background ? *background : std::nullopt;
  made.flag = flag;
  return made;
}

}  // namespace

std::expected<void, std::string> run_checked(const fs::path& program, const std::vector<std::string>& args,
                                             std::string_view label) {
  auto run = common::run_captured(program.native(), args, checked_program_limit);
  // The outer layer is an error when the program could not be run, the inner one is empty when it
  // gave no result; the second reads "<label>: failed to spawn <program>: no answer".
  if (!run || !run->has_value()) {
    std::string cause = run ? std::string("no answer") : run.error().text();
    return std::unexpected(std::string(label) + ": failed to spawn " + display(program) + ": " + cause);
  }
  const common::CapturedRun& done = **run;
  if (done.status.success()) return {};
  // Made valid UTF-8 first, which last_chars relies on. The classification below gets the whole
  // error text, not the shortened tail, so a telling line further up still counts.
  std::string errors = foundation::utf8_lossy(done.standard_error);
  std::string text = std::string(label) + " failed: " + last_chars(errors, stderr_tail_chars);
  if (auto kind = foundation::classify_command_failure(display(program), done.status.code, errors)) {
    text = foundation::tag_host_error(std::move(text), *kind);
  }
  return std::unexpected(std::move(text));
}

// Where `xcode-select -p` fails, no developer tools are selected, and the PATH given leaves out
// /usr/bin, where macOS keeps the developer tool shims that ask to install the tools when run.
// Otherwise the list is empty and sets nothing.
platform::EnvironmentList uv_environment(const fs::path& xcode_select) {
  auto probe = common::run_captured(xcode_select.native(), {"-p"}, 10s, 0);
  if (probe && probe->has_value() && (*probe)->status.success()) return {};
  return {{"PATH", "/bin:/usr/sbin:/sbin"}};
}

// The probe for developer tools runs anew on each call, so a change between two steps is seen by
// the next.
std::expected<void, std::string> run_uv(std::string_view step, const fs::path& uv,
                                        const std::vector<std::string>& args, std::string_view label,
                                        const fs::path& xcode_select) {
  return common::run_command(nullptr, step, uv.native(), args, label, uv_environment(xcode_select));
}

std::expected<void, std::string> bootout_launch_agent(const LaunchdTools& tools, std::string_view target,
                                                      std::string_view label) {
  // A job that was not loaded makes bootout fail; the prints below decide.
  (void)run_checked(tools.launchctl, {"bootout", std::string(target)}, label);
  // A print that could not run, or ended by a signal, says nothing: the job counts as still there.
  if (auto ended = wait_until_printed(tools, target, PrintAnswer::not_there, tools.unload_prints, label,
                                      "launchd job did not finish unloading")) {
    return std::unexpected(std::move(*ended));
  }
  return {};
}

// Only a failed bootstrap is tried again. Once launchctl reports success, a job that does not show
// up within the prints is an error at once, without another attempt. When all attempts fail, the
// error of the last one is returned.
std::expected<void, std::string> bootstrap_launch_agent(const LaunchdTools& tools, std::string_view domain,
                                                        const fs::path& plist, std::string_view target,
                                                        std::string_view label) {
  if (!foundation::is_valid_utf8(plist.native())) {
    return std::unexpected(std::string(label) + ": plist path is not valid UTF-8");
  }
  std::string last_error;
  for (int attempt = 0; attempt < launchd_bootstrap_attempts; ++attempt) {
    auto booted = run_checked(tools.launchctl, {"bootstrap", std::string(domain), plist.native()}, label);
    if (booted) {
      if (auto ended = wait_until_printed(tools, target, PrintAnswer::printed, launchd_load_prints, label,
                                          "launchd job did not finish loading")) {
        return std::unexpected(std::move(*ended));
      }
      return {};
    }
    last_error = booted.error();
    // launchd sometimes reports a failure for a job it did load.
    if (print_job(tools, target) == PrintAnswer::printed) return {};
    tools.clock->sleep_for(bootstrap_pause);
  }
  return std::unexpected(last_error);
}

// Permissions are asked for only once the daemon is healthy, and both must hold in the same
// attempt. A permission error is kept even if later attempts find the daemon unhealthy: one seen
// at attempt 2 is still the text returned at the end, with the last field true to tell it from a
// daemon that never answered.
DaemonReadiness wait_for_daemon_ready(const LaunchdTools& tools, int attempts) {
  std::optional<std::string> last_error;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (tools.daemon_healthy()) {
      auto permissions = tools.desktop_permissions();
      if (permissions) return {true, "", false};
      last_error = permissions.error();
    }
    tools.clock->sleep_for(ready_pause);
  }
  if (last_error) return {false, *last_error, true};
  return {false, std::string(service_did_not_answer), false};
}

std::optional<std::uint8_t> background_item_state(const LaunchdTools& tools, const fs::path& plist) {
  // Copied so that a check still running after the limit does not reach into `tools`, which may be
  // gone by then.
  auto check = tools.background_item;
  auto answer = within<std::optional<std::uint8_t>>(background_limit, [check, plist] { return check(plist); });
  return answer ? *answer : std::nullopt;
}

common::SetupReport launch_agent_report(const LaunchdTools& tools, std::string code, std::string_view target,
                                        const fs::path& plist, std::string rendered_plist, const fs::path& release) {
  return report(tools, std::move(code), target, plist, std::move(rendered_plist), release, false);
}

common::SetupReport flagged_launch_agent_report(const LaunchdTools& tools, std::string code,
                                                std::string_view target, const fs::path& plist,
                                                std::string rendered_plist, const fs::path& release) {
  return report(tools, std::move(code), target, plist, std::move(rendered_plist), release, true);
}

std::expected<void, std::string> rollback_host_service(const LaunchdTools& tools,
                                                       const std::optional<std::string>& previous_plist,
                                                       const fs::path& plist, std::string_view domain,
                                                       std::string_view target) {
  // The result is held back, not returned at once, so that the plist on disk is restored even when
  // the job would not unload. If both fail, the plist error is the one reported.
  auto booted_out = bootout_launch_agent(tools, target, "rollback bootout");
  if (previous_plist) {
    if (auto written = platform::write_file_atomic(plist, *previous_plist); !written) {
      return std::unexpected("restore previous plist: " + written.error().text());
    }
  } else if (auto removed = common::remove_file_if_present(plist); !removed) {
    return std::unexpected("restore previous plist: " + removed.error());
  }
  // Nothing is bootstrapped while the old job may still be loaded under the same target.
  if (!booted_out) return std::unexpected(booted_out.error());
  // With no earlier plist there was no service to bring back: the rollback is done once the job is
  // gone and the file removed.
  if (!previous_plist) return {};
  // Written before the bootstrap, as the daemon may start as soon as its job is loaded. It is
  // cleared only when the bootstrap fails; a job that loads but does not become ready leaves it in
  // place. Either hook may be unset.
  if (tools.write_restart_intent) tools.write_restart_intent();
  if (auto booted = bootstrap_launch_agent(tools, domain, plist, target, "rollback bootstrap"); !booted) {
    if (tools.clear_restart_intent) tools.clear_restart_intent();
    return std::unexpected(booted.error());
  }
  auto ready = wait_for_daemon_ready(tools, daemon_ready_attempts);
  if (ready.ready) return {};
  std::cerr << "[daemon-install] the restored host service has not answered yet (" << platform::outside_text(ready.text)
            << "); waiting longer\n";
  // The second wait starts afresh, so its text, not the one just logged, ends up in the returned
  // error.
  ready = wait_for_daemon_ready(tools, daemon_ready_longer_attempts);
  if (ready.ready) return {};
  return std::unexpected("rollback service did not become ready: " + ready.text);
}

}  // namespace quelby::service
