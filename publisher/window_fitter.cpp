#include "publisher/window_fitter.hpp"
#include "host/foundation/app_log.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>

#include "host/foundation/json_record.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/runtime.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/viewer_input.hpp"
#include "publisher/viewer_routing.hpp"
#include "platform/deadline.hpp"

namespace quelby::publisher {

// The saved file and the viewer request, read with the strict record contract.
inline const foundation::RecordSchema<FitGeometry>& json_schema(std::type_identity<FitGeometry>) {
  static const foundation::RecordSchema<FitGeometry> schema{"FitGeometry",
                                                            {
                                                                foundation::field("x", &FitGeometry::x).required(),
                                                                foundation::field("y", &FitGeometry::y).required(),
                                                                foundation::field("width", &FitGeometry::width).required(),
                                                                foundation::field("height", &FitGeometry::height).required(),
                                                            }};
  return schema;
}

// The owner is never written: a restored window belongs to no viewer.
inline const foundation::RecordSchema<FitRecord>& json_schema(std::type_identity<FitRecord>) {
  static const foundation::RecordSchema<FitRecord> schema{
      "FitRecord",
      {
          foundation::field("window", &FitRecord::window).required(),
          foundation::field("original", &FitRecord::original).required(),
          foundation::field("maximized", &FitRecord::maximized).omit_when_empty(),
      }};
  return schema;
}

inline const foundation::RecordSchema<FitFile>& json_schema(std::type_identity<FitFile>) {
  static const foundation::RecordSchema<FitFile> schema{"FitFile",
                                                        {
                                                            foundation::field("display", &FitFile::display).required(),
                                                            foundation::field("windows", &FitFile::windows).required(),
                                                        }};
  return schema;
}

inline const foundation::RecordSchema<FitRequest>& json_schema(std::type_identity<FitRequest>) {
  static const foundation::RecordSchema<FitRequest> schema{"FitRequest",
                                                           {
                                                               foundation::field("kind", &FitRequest::kind).required(),
                                                               foundation::field("window", &FitRequest::window),
                                                               foundation::field("aspect", &FitRequest::aspect),
                                                           }};
  return schema;
}

namespace {

// The file holds at most eight small records; anything far larger is not ours to read.
constexpr std::size_t fit_file_limit = 64 * 1024;
constexpr int min_fit_width = 420;
constexpr int min_fit_height = 240;
constexpr double min_aspect = 0.2;
constexpr double max_aspect = 5;

FitStatus refused(std::uint32_t window, std::string reason) { return {window, false, false, std::move(reason)}; }

}  // namespace

std::string FitStatus::payload() const {
  nlohmann::json message = {{"type", "fit_status"}, {"window", window}, {"ok", ok}, {"fitted", fitted}};
  if (!reason.empty()) message["reason"] = reason;
  return message.dump();
}

std::optional<FitGeometry> fit_target(int width, int height, double aspect) {
  if (width < 1 || height < 1 || !std::isfinite(aspect) || aspect < min_aspect || aspect > max_aspect) {
    return std::nullopt;
  }
  const double W = width, H = height;
  double w = W, h = W / aspect;
  if (W / aspect > H) {
    w = aspect * H;
    h = H;
  }
  if (w < min_fit_width) {
    w = min_fit_width;
    h = min_fit_width / aspect;
  }
  if (h < min_fit_height) {
    h = min_fit_height;
    w = min_fit_height * aspect;
  }
  auto even = [](double v) {
    auto i = static_cast<std::int32_t>(v);
    return i - i % 2;
  };
  const std::int32_t iw = even(std::min(w, W)), ih = even(std::min(h, H));
  return FitGeometry{(width - iw) / 2, (height - ih) / 2, iw, ih};
}

std::string fit_placement(const EnvironmentReader& env) {
  const std::string placement = env("K2K_DESKTOP_PLACEMENT").value_or("");
  return std::string(foundation::trim_unicode_white_space(placement));
}

std::filesystem::path default_fit_path() {
  auto home = platform::user_home_dir();
  if (!home || home->empty()) return {};
  return *home / ".k2k" / "desktop-fit.json";
}

WindowFitter::WindowFitter(Settings settings) : s_(std::move(settings)) {}

void WindowFitter::set_publisher(Publisher publish) {
  std::lock_guard lock(mu_);
  publish_ = std::move(publish);
}

std::vector<FitRecord> WindowFitter::records() {
  std::lock_guard lock(mu_);
  std::vector<FitRecord> out;
  for (const auto& [_, record] : records_) out.push_back(record);
  return out;
}

void WindowFitter::handle(const std::string& identity, const std::string& payload) {
  auto request = foundation::read_json_text<FitRequest>(payload);
  if (!request || (request->kind != "fit" && request->kind != "fit_restore")) return;
  auto status = request->kind == "fit" ? fit(identity, request->window, request->aspect) : restore_one(request->window);
  Publisher publish;
  {
    std::lock_guard lock(mu_);
    publish = publish_;
  }
  if (publish) publish(identity, status.payload());
}

FitStatus WindowFitter::fit(const std::string& identity, std::uint32_t window, double aspect) {
  if (!s_.refusal.empty()) return refused(window, s_.refusal);
  if (window == 0) return refused(window, "no_window");
  std::lock_guard lock(mu_);
  auto current = s_.backend->geometry(window);
  if (!current) return refused(window, "unknown_window");
  auto [screen_width, screen_height] = s_.backend->screen();
  auto frame = s_.backend->frame_extents(window);
  auto target =
      fit_target(screen_width - frame.left - frame.right, screen_height - frame.top - frame.bottom, aspect);
  if (!target) return refused(window, "bad_aspect");

  if (auto found = records_.find(window); found != records_.end()) {
    found->second.owner = identity;
  } else {
    if (records_.size() >= max_fitted_windows) {
      // Windows closed while fitted would otherwise hold their places until control changes.
      std::erase_if(records_, [&](const auto& entry) { return !s_.backend->exists(entry.first); });
      if (records_.size() >= max_fitted_windows) return refused(window, "too_many_windows");
    }
    // A window whose maximised state could not be read is not fitted: its record would have it
    // come back unmaximised.
    auto maximized = s_.backend->maximized(window);
    if (!maximized) {
      log_line("fit: window " + std::to_string(window) + ": its maximised state could not be read");
      return refused(window, "resize_failed");
    }
    records_[window] = FitRecord{window, *current, std::move(*maximized), identity};
    persist_locked();
  }
  const auto& record = records_[window];
  if (!record.maximized.empty()) {
    if (auto off = s_.backend->set_maximized(window, record.maximized, false); !off) {
      log_line("fit: window " + std::to_string(window) + ": " + off.error());
    }
  }
  FitGeometry placed{frame.left + target->x, frame.top + target->y, target->width, target->height};
  if (auto applied = s_.backend->apply(window, placed); !applied) {
    log_line("fit: window " + std::to_string(window) + ": " + applied.error());
    (void)restore_locked(window);
    return refused(window, "resize_failed");
  }
  refresh_later(window);
  return {window, true, true, {}};
}

FitStatus WindowFitter::restore_one(std::uint32_t window) {
  if (!s_.refusal.empty()) return refused(window, s_.refusal);
  std::lock_guard lock(mu_);
  if (!records_.contains(window)) return {window, true, false, {}};
  if (!restore_locked(window)) return refused(window, "restore_failed");
  refresh_later(window);
  return {window, true, false, {}};
}

void WindowFitter::restore_where(const Predicate& predicate) {
  if (!s_.refusal.empty()) return;
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> chosen;
  for (const auto& [window, record] : records_) {
    if (predicate(record)) chosen.push_back(window);
  }
  for (auto window : chosen) {
    (void)restore_locked(window);
    refresh_later(window);
  }
}

void WindowFitter::restore_all() {
  restore_where([](const FitRecord&) { return true; });
}

bool WindowFitter::restore_locked(std::uint32_t window) {
  auto found = records_.find(window);
  if (found == records_.end()) return true;
  const FitRecord record = found->second;
  bool ok = true;
  // A window that is gone counts as put back.
  if (s_.backend->exists(window)) {
    if (auto applied = s_.backend->apply(window, record.original); !applied) {
      log_line("fit: restore window " + std::to_string(window) + ": " + applied.error());
      ok = false;
    }
    if (!record.maximized.empty()) {
      if (auto on = s_.backend->set_maximized(window, record.maximized, true); !on) {
        log_line("fit: restore window " + std::to_string(window) + ": " + on.error());
      }
    }
  }
  // A window that could not be put back keeps its place on record, for the next restore or start.
  if (!ok) return false;
  records_.erase(window);
  persist_locked();
  return true;
}

void WindowFitter::refresh_later(std::uint32_t window) {
  // The refresh holds no lock of ours while it waits or asks the desktop.
  platform::Runtime::global()
      .run_after(s_.settle, [backend = s_.backend, window] { backend->refresh(window); })
      .detach();
}

namespace {

// The saved file as the recovery reads it; a file that is not there is none.
platform::OsResult<std::optional<std::string>> read_saved_file(const std::filesystem::path& path,
                                                                platform::JudgedFile& judged) {
  // The saved places move windows back: a file another account left at the name, or one every
  // account may write, says nothing of this account's windows and is left as it stands.
  auto text = foundation::read_own_file_keeping_oversize_aside(path, fit_file_limit, platform::Links::refuse, &judged);
  if (!text) {
    if (auto line = foundation::refused_read_line(text.error(), path)) log_line(*line);
  }
  return text;
}

}  // namespace

void WindowFitter::take_saved_records_locked(std::vector<FitRecord> saved) {
  for (auto& record : saved) {
    if (record.window == 0 || record.original.width <= 0 || record.original.height <= 0) continue;
    if (auto found = records_.find(record.window); found != records_.end()) {
      // Fitted by the earlier run and again by this one: the place to go back to is the earlier one.
      found->second.original = record.original;
      found->second.maximized = std::move(record.maximized);
      continue;
    }
    if (records_.size() >= max_fitted_windows) break;
    record.owner.clear();
    records_[record.window] = std::move(record);
  }
}

// Whether the saved file may be written or removed after the recovery could not read it: not while
// it still cannot be read (said once); once it is gone, yes; once it reads, after the windows it
// names are taken in, so that each still goes back.
bool WindowFitter::saved_file_taken_back_locked() {
  platform::JudgedFile judged;
  auto text = read_saved_file(s_.path, judged);
  if (!text) {
    if (!saved_file_refusal_said_)
      log_line("fit: saved geometry is not written over a saved file that was not read: " +
               platform::failure_naming(text.error(), s_.path));
    saved_file_refusal_said_ = true;
    return false;
  }
  if (*text) {
    auto saved = foundation::read_json_text<FitFile>(**text);
    if (!saved) {
      auto aside = foundation::set_torn_file_aside(s_.path, judged, saved.error());
      if (aside || !saved_file_refusal_said_) log_line("fit: " + (aside ? *aside : aside.error()));
      saved_file_refusal_said_ = true;
      if (!aside) return false;
    } else if (saved->display == s_.display) {
      take_saved_records_locked(std::move(saved->windows));
    }
  }
  saved_file_refused_ = false;
  return true;
}

void WindowFitter::persist_locked() {
  if (s_.path.empty()) return;
  if (saved_file_refused_ && !saved_file_taken_back_locked()) return;
  if (records_.empty()) {
    // The name is the setting's: only a file or link of its own goes, never a device, FIFO or
    // socket standing there.
    if (auto removed = platform::remove_own_file(s_.path); !removed)
      log_line("fit: clear saved geometry: " + platform::failure_naming(removed.error(), s_.path));
    return;
  }
  FitFile file{s_.display, {}};
  for (const auto& [_, record] : records_) file.windows.push_back(record);
  auto folder = platform::create_private_folder(s_.path.parent_path());
  if (!folder) {
    log_line("fit: save geometry: " + folder.error().text());
    return;
  }
  // Through a private temporary sibling renamed into place: a crash leaves the old file or the new.
  if (auto written = platform::write_file_durable(s_.path, foundation::write_json_text(file), true); !written) {
    log_line("fit: save geometry: " + written.error().text());
  }
}

void WindowFitter::recover() {
  if (!s_.refusal.empty() || s_.path.empty()) return;
  platform::JudgedFile judged;
  auto text = read_saved_file(s_.path, judged);
  std::lock_guard lock(mu_);
  if (!text) {
    saved_file_refused_ = true;
    return;
  }
  if (!*text) return;
  auto saved = foundation::read_json_text<FitFile>(**text);
  if (!saved) {
    // A torn saved file is kept aside, never removed; one that stays is written over by no save.
    auto aside = foundation::set_torn_file_aside(s_.path, judged, saved.error());
    log_line("fit: " + (aside ? *aside : aside.error()));
    if (!aside) saved_file_refused_ = true;
    return;
  }
  if (saved->display != s_.display) {
    persist_locked();  // no records yet: the stale file goes
    return;
  }
  take_saved_records_locked(std::move(saved->windows));
  if (records_.empty()) {
    persist_locked();
    return;
  }
  std::vector<std::uint32_t> windows;
  for (const auto& [window, _] : records_) windows.push_back(window);
  for (auto window : windows) {
    (void)restore_locked(window);
    refresh_later(window);
  }
}

WindowFitting::WindowFitting(std::shared_ptr<WindowFitter> fitter, std::function<void(int status)> exit_process,
                             std::chrono::milliseconds termination)
    : fitter_(std::move(fitter)) {
  stop_watch_ = watch_fit_termination(fitter_, std::move(exit_process), termination);
  jobs_.push_back([f = fitter_] { f->recover(); });
  worker_ = std::thread([this] { work(); });
}

WindowFitting::~WindowFitting() { finish(); }

bool WindowFitting::push(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    if (jobs_.size() >= queue_limit) {
      log_line("fit: worker busy; dropping a request");
      return false;
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WindowFitting::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return closing_ || (started_ && !jobs_.empty()); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void WindowFitting::begin() {
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  wake_.notify_one();
}

bool WindowFitting::enqueue(const std::string& identity, const std::string& payload) {
  return push([f = fitter_, identity, payload] { f->handle(identity, payload); });
}

void WindowFitting::new_controller(const std::string& identity) {
  if (!fitter_->refusal().empty()) return;
  (void)push([f = fitter_, identity] { f->restore_where([&](const FitRecord& r) { return r.owner != identity; }); });
}

void WindowFitting::control_ended(const std::string& identity) {
  if (!fitter_->refusal().empty()) return;
  (void)push([f = fitter_, identity] { f->restore_where([&](const FitRecord& r) { return r.owner == identity; }); });
}

void WindowFitting::finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    closing_ = true;
    // Requests still waiting no longer matter: every window goes back.
    jobs_.clear();
    jobs_.push_back([f = fitter_] { f->restore_all(); });
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
  stop_watch_();
  if (on_finished) on_finished();
}

std::function<void(const std::string&)> WindowFitting::source_filter(const std::string& identity,
                                                                     const std::string& payload,
                                                                     std::function<void(const std::string&)> to_source) {
  return [this, identity, kind = data_kind(payload), to_source = std::move(to_source)](const std::string& data) {
    if (data == release_all_message) {
      // The routing lets go of what a controller held: either this viewer released control, or it
      // just took control over from another viewer.
      if (kind == "release_all" || kind == "control_release") control_ended(identity);
      else new_controller(identity);
    } else if (kind == "fit" || kind == "fit_restore") {
      (void)enqueue(identity, data);
      return;
    }
    to_source(data);
  };
}

std::function<void()> watch_fit_termination(std::shared_ptr<WindowFitter> fitter,
                                            std::function<void(int status)> exit_process,
                                            std::chrono::milliseconds limit) {
  if (!fitter || !fitter->refusal().empty()) return [] {};
  struct Watch {
    std::atomic<bool> stopped{false};
    std::thread thread;
  };
  auto watch = std::make_shared<Watch>();
  watch->thread = std::thread([watch, fitter, exit_process = std::move(exit_process), limit] {
    // The same signals as every other run's watch: a closed terminal's hang-up ends the run too.
    while (!watch->stopped) {
      if (!take_console_signal(std::chrono::milliseconds(50))) continue;
      if (watch->stopped) return;
      // A restore that hangs must not keep the process alive past the limit.
      auto done = std::make_shared<std::promise<void>>();
      auto restored = done->get_future();
      std::thread([fitter, done] {
        fitter->restore_all();
        done->set_value();
      }).detach();
      (void)restored.wait_until(platform::deadline_after(limit));
      if (exit_process) exit_process(0);
      return;
    }
  });
  return [watch] {
    if (watch->stopped.exchange(true)) return;
    if (watch->thread.joinable()) watch->thread.join();
  };
}

}  // namespace quelby::publisher
