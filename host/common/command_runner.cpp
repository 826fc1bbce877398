#include "host/common/command_runner.hpp"
#include "host/common/own_paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "host/common/shell_helpers.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/deadline.hpp"

namespace quelby::common {
namespace fs = std::filesystem;

namespace {

// A toolchain warning that some installers print by the hundred and that tells the owner nothing.
constexpr std::string_view dylib_patch_warning = "Failed to patch the install name of the dynamic library";
constexpr std::size_t read_buffer_bytes = 8 * 1024;

// The pairs with later names replacing earlier values, each name once, in first-seen order.
platform::EnvironmentList merged_environment(const platform::EnvironmentList& pairs) {
  platform::EnvironmentList merged;
  for (const auto& [name, value] : pairs) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& entry) { return entry.first == name; });
    if (same != merged.end()) {
      same->second = value;
    } else {
      merged.emplace_back(name, value);
    }
  }
  return merged;
}

// Output lines kept for the failure text: the last few, shared by both readers.
class RetainedOutput {
 public:
  void append(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > retained_output_lines) lines_.pop_front();
  }
  std::string joined() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) {
      if (!text.empty()) text.push_back('\n');
      text.append(line);
    }
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

void forward_line(std::string raw, AppHandle* app, const std::string& step, RetainedOutput& retained) {
  if (raw.ends_with('\r')) raw.pop_back();
  // A line that is not UTF-8 is shown with replacement characters rather than ending the
  // reader: a closed pipe would make the program fail on its next write.
  std::string line(foundation::trim_unicode_white_space_end(foundation::utf8_lossy(raw)));
  if (line.empty()) return;
  if (line.find(dylib_patch_warning) != std::string::npos) return;
  emit_setup_log(app, step, line);
  retained.append(std::move(line));
}

// Reads one output stream line by line until it ends or a read fails, then closes it.
void read_lines(int fd, AppHandle* app, std::string step, std::shared_ptr<RetainedOutput> shared) {
  RetainedOutput& retained = *shared;
  platform::FileHandle pipe(fd);
  std::string pending;
  bool cutting = false;  // dropping the rest of an over-long line
  char buffer[read_buffer_bytes];
  for (;;) {
    ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      std::size_t newline = chunk.find('\n');
      std::string_view part_of_line = chunk.substr(0, newline);
      if (!cutting) {
        std::size_t room = max_output_line_bytes - pending.size();
        pending.append(part_of_line.substr(0, room));
        if (part_of_line.size() > room) cutting = true;
      }
      if (newline == std::string_view::npos) break;
      // The rest of an over-long line is dropped: so is the run it was cut in, which may be a
      // piece of a secret that redaction could no longer recognise.
      if (cutting) pending = std::string(foundation::without_last_run(pending));
      forward_line(std::exchange(pending, {}), app, step, retained);
      cutting = false;
      chunk.remove_prefix(newline + 1);
    }
  }
  if (cutting) pending = std::string(foundation::without_last_run(pending));
  if (!pending.empty()) forward_line(std::move(pending), app, step, retained);
}

bool is_executable_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The captured outputs of a run, read without blocking from the calling thread, so that reading
// stops when the run does: a process the program left behind that holds a pipe open never holds
// up the answer.
class OutputCapture {
 public:
  OutputCapture(int out_fd, int err_fd, std::string& out, std::string& err, std::size_t cap, KeptOutput kept)
      : streams_{Stream{platform::FileHandle(out_fd), &out}, Stream{platform::FileHandle(err_fd), &err}},
        cap_(cap),
        kept_(kept) {
    for (auto& stream : streams_) {
      if (stream.pipe.get() >= 0) ::fcntl(stream.pipe.get(), F_SETFL, ::fcntl(stream.pipe.get(), F_GETFL) | O_NONBLOCK);
    }
  }

  // Waits until output comes, `handle` becomes readable or `timeout` (-1: none) passes, and takes
  // what came.
  void wait_and_read(int handle, int timeout_ms) {
    pollfd fds[3] = {{streams_[0].pipe.get(), POLLIN, 0}, {streams_[1].pipe.get(), POLLIN, 0}, {handle, POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents != 0) read_available(streams_[i], read_buffer_bytes * 64);
    }
  }

  // Takes what is already in the pipes, up to a bound (a process left behind may keep writing),
  // then closes them.
  void finish() {
    for (auto& stream : streams_) {
      read_available(stream, drain_bound_bytes);
      stream.pipe = platform::FileHandle();
      if (kept_ == KeptOutput::tail) foundation::keep_last_whole_lines(*stream.text, cap_, stream.inside_cut_line);
    }
  }

 private:
  struct Stream {
    platform::FileHandle pipe;
    std::string* text;
    // The kept tail was cut inside a line that has not ended yet: the rest of it is dropped.
    bool inside_cut_line = false;
    // The kept head reached the cap and was ended at a line's end.
    bool head_cut = false;
  };
  // What a program can have left in a pipe when it ends is a pipe's buffer (1 MiB at most unless
  // raised by the administrator); beyond this, what comes is a leftover's.
  static constexpr std::size_t drain_bound_bytes = 16u << 20;

  // Reads until the pipe is empty or ends, or `bound` bytes came; keeps at most the cap.
  void read_available(Stream& stream, std::size_t bound) {
    char buffer[read_buffer_bytes];
    for (std::size_t taken = 0; stream.pipe.get() >= 0 && taken < bound;) {
      ssize_t got = ::read(stream.pipe.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        stream.pipe = platform::FileHandle();
        return;
      }
      taken += static_cast<std::size_t>(got);
      std::string_view came(buffer, static_cast<std::size_t>(got));
      if (kept_ == KeptOutput::tail) {
        // The tail always starts at a line's start: a line whose beginning went is not kept.
        if (stream.inside_cut_line) {
          const std::size_t line_end = came.find('\n');
          if (line_end == std::string_view::npos) continue;
          came.remove_prefix(line_end + 1);
          stream.inside_cut_line = false;
        }
        stream.text->append(came);
        // Trimmed in batches, so that a long output costs no more than copying it once or twice.
        if (stream.text->size() > 2 * cap_) foundation::keep_last_whole_lines(*stream.text, cap_, stream.inside_cut_line);
        continue;
      }
      if (stream.head_cut) continue;
      const std::size_t room = cap_ - std::min(cap_, stream.text->size());
      stream.text->append(came.substr(0, room));
      // A kept head ends where a line does, or without the run it was cut in when it is one line:
      // the first characters of a secret the cap split are never kept.
      if (came.size() > room) {
        stream.head_cut = true;
        const std::size_t line_end = stream.text->rfind('\n');
        if (line_end != std::string::npos) {
          stream.text->resize(line_end + 1);
        } else if (came[room] != '\n') {
          stream.text->resize(foundation::without_last_run(*stream.text).size());
        }
      }
    }
  }

  Stream streams_[2];
  std::size_t cap_;
  KeptOutput kept_;
};

// How long a program that ran out of time is waited for once its job was ended. A process of the
// job may have hidden from the job (killed its keeper first, say): then it is killed by its own id,
// and the answer never waits for it beyond this.
constexpr auto terminated_wait_limit = std::chrono::seconds(2);

void wait_after_terminate(platform::Process& child) {
  auto ended = child.wait_for(terminated_wait_limit);
  if (ended && ended->has_value()) return;
  (void)child.kill();
  (void)child.wait_for(terminated_wait_limit);
}

}  // namespace

platform::OsResult<fs::path> resolve_program(std::string_view program) {
  if (program.empty()) return std::unexpected(platform::os_error_from_code(platform::win_error::file_not_found));
  if (program.find('/') != std::string_view::npos) return fs::path(program);
  const std::string search = platform::environment_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view dirs = search;
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the working folder; never search it for a bare name.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / program;
      // A program found by name is run as this account: one that another account owns or may
      // change (or that lies in such a folder) is passed over.
      if (is_executable_file(candidate) && is_trusted_path(candidate, PathKind::file)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(platform::os_error_from_code(platform::win_error::file_not_found));
}

std::expected<void, std::string> run_command(AppHandle* app, std::string_view step, std::string_view program,
                                             const std::vector<std::string>& args, std::string_view label,
                                             const platform::EnvironmentList& extra_env,
                                             std::chrono::milliseconds time_limit) {
  auto start_failure = [&](const platform::OsError& error) {
    std::string text(label);
    text.append(": failed to start ").append(program).append(": ").append(error.text());
    return std::unexpected(std::move(text));
  };
  auto resolved = resolve_program(program);
  if (!resolved) return start_failure(resolved.error());

  platform::EnvironmentList env{{"TERM", "xterm-256color"}, {"LC_ALL", "C"}, {"LANG", "C"}};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  platform::ProcessOptions options;
  options.program = *resolved;
  options.argv0 = std::string(program);
  options.args = args;
  options.env_set = merged_environment(env);
  options.stdin_target = platform::StdioTarget::null_device();
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::pipe();
  // In a job of its own: a step still running at its limit is ended with all it started. What it
  // leaves running when it ends by itself (a service it set up, say) goes on, but never holds the
  // answer past the limit.
  platform::Job job(/*kill_on_close=*/false);
  options.job = &job;
  auto child = platform::start_process(options);
  if (!child) return start_failure(child.error());
  // The step's time starts once it runs: its start is this program's own work, which a loaded
  // machine may take a while over, and no part of what the limit bounds.
  const auto deadline = platform::deadline_after(time_limit);

  // Shared with the readers, which outlive this call when waiting fails.
  auto retained = std::make_shared<RetainedOutput>();
  std::string step_text(step);
  auto read_in_thread = [&](int fd) {
    std::packaged_task<void()> reading([fd, app, step_text, retained] { read_lines(fd, app, step_text, retained); });
    auto done = reading.get_future();
    return std::pair{std::thread(std::move(reading)), std::move(done)};
  };
  auto [out_reader, out_done] = read_in_thread(child->take_stdout_pipe());
  auto [err_reader, err_done] = read_in_thread(child->take_stderr_pipe());
  auto status = child->wait_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  if (!status) {
    // The readers go on by themselves until their pipes end.
    out_reader.detach();
    err_reader.detach();
    std::string text(label);
    text.append(": wait failed: ").append(status.error().text());
    return std::unexpected(std::move(text));
  }
  const bool in_time = status->has_value() && out_done.wait_until(deadline) == std::future_status::ready &&
                       err_done.wait_until(deadline) == std::future_status::ready;
  std::optional<platform::OsError> unended;
  if (!in_time) {
    // The step, or what it left holding its output, ran past the limit: all of it is ended, and
    // so the pipes with it.
    if (auto ended = job.terminate(); !ended) unended = ended.error();
    if (!status->has_value()) wait_after_terminate(*child);
  }
  if (unended) {
    // What outlived the kill may hold the pipes for ever: the readers go on by themselves.
    out_reader.detach();
    err_reader.detach();
  } else {
    out_reader.join();
    err_reader.join();
  }
  // A step that ended well while what it left held its output past the limit did not finish either:
  // its output is not whole, and the step is not done as far as anyone can tell. One that ended in
  // failure failed, whatever it left: that is what the owner is told, with what it wrote in time.
  const bool ended_in_failure = status->has_value() && !(*status)->success();
  if (!in_time && !ended_in_failure) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(time_limit);
    const std::string limit = minutes >= std::chrono::minutes(1) && minutes == time_limit
                                  ? std::to_string(minutes.count()) + " minutes"
                                  : std::to_string(std::chrono::ceil<std::chrono::seconds>(time_limit).count()) + " seconds";
    std::string text(label);
    text.append(": did not finish within ").append(limit);
    if (unended) text.append("; it could not be ended: ").append(unended->text());
    return std::unexpected(std::move(text));
  }
  if ((*status)->success()) return {};

  std::string output = retained->joined();
  // The output is redacted whole before its tail is cut, and a run the cut splits goes too: a
  // secret cut in two is no longer found by its value, and its end would be left in the error.
  const std::string tail = foundation::cut_redacted(output, failure_tail_chars, true);
  std::string message(label);
  message.append(" failed: ").append(tail);
  if (auto failure_class = foundation::classify_command_failure(program, (*status)->code, output)) {
    return std::unexpected(foundation::tag_host_error(std::move(message), *failure_class));
  }
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> run_program(AppHandle* app, std::string_view step, std::string_view program,
                                             const std::vector<std::string>& args, std::string_view label) {
  return run_command(app, step, program, args, label, {});
}

std::string check_runnable_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "cannot be run: " + platform::last_os_error().text();
  if (!S_ISREG(st.st_mode)) return "cannot be run: not an executable file";
  return "can be run";
}

platform::OsResult<std::optional<CapturedRun>> run_captured(std::string_view program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds time_limit,
                                                            std::size_t max_output_bytes,
                                                            const std::optional<platform::EnvironmentList>& environment,
                                                            bool end_leftovers) {
  auto resolved = resolve_program(program);
  if (!resolved) return std::unexpected(resolved.error());
  platform::ProcessOptions options;
  options.program = *resolved;
  options.argv0 = std::string(program);
  options.args = args;
  if (environment) {
    options.environment = *environment;
  } else {
    options.env_set = {{"LC_ALL", "C"}, {"LANG", "C"}};
  }
  return run_captured_process(std::move(options), time_limit, max_output_bytes, end_leftovers);
}

platform::OsResult<std::optional<CapturedRun>> run_captured_process(platform::ProcessOptions options,
                                                                    std::chrono::milliseconds time_limit,
                                                                    std::size_t max_output_bytes, bool end_leftovers,
                                                                    KeptOutput kept) {
  options.stdin_target = platform::StdioTarget::null_device();
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::pipe();
  // In a job of its own, so that ending a program that ran out of time also ends everything it
  // started, however it left the program's group or session. What it leaves running when it ends
  // by itself goes on unless `end_leftovers` says otherwise (a service it started, say); then the
  // job also ends with this process, should it be ended first.
  platform::Job job(/*kill_on_close=*/end_leftovers);
  options.job = &job;
  auto child = platform::start_process(options);
  if (!child) return std::unexpected(child.error());

  CapturedRun run;
  OutputCapture capture(child->take_stdout_pipe(), child->take_stderr_pipe(), run.standard_output,
                        run.standard_error, max_output_bytes, kept);
  using Clock = std::chrono::steady_clock;
  const auto deadline = platform::deadline_after(time_limit);
  platform::OsResult<std::optional<platform::ExitStatus>> waited = std::optional<platform::ExitStatus>{};
  for (;;) {
    waited = child->try_wait();
    if (!waited || waited->has_value()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    int timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    const int handle = child->wait_handle();
    // Without a descriptor to wait on, look again now and then.
    if (handle < 0) timeout_ms = std::min(timeout_ms, 50);
    capture.wait_and_read(handle, timeout_ms);
  }
  const bool finished = waited && waited->has_value();
  if (!finished || end_leftovers) (void)job.terminate();
  if (!finished) wait_after_terminate(*child);
  capture.finish();
  if (!waited) return std::unexpected(waited.error());
  if (!finished) return std::optional<CapturedRun>{};
  run.status = **waited;
  return std::optional<CapturedRun>(std::move(run));
}

}  // namespace quelby::common
