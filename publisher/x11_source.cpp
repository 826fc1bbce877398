#include "publisher/x11_source.hpp"
#include "platform/pause.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "publisher/publisher_log.hpp"
#include "publisher/x11_clipboard.hpp"
#include "publisher/x11_encoder.hpp"
#include "publisher/x11_tools.hpp"
#include "publisher/x11_window_grabber.hpp"
#include "platform/x11_connection.hpp"
#include "platform/deadline.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

constexpr const char* fresh_publication_needed = "capture target requires a fresh publication";
constexpr auto restart_pause = std::chrono::seconds(1);
constexpr auto av1_early_exit = std::chrono::seconds(5);
constexpr auto display_cursor_settle = std::chrono::seconds(3);
constexpr int listed_minimum_edge = 64;

std::vector<std::string> fields_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::optional<std::uint32_t> parse_hex32(std::string text) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

int last_int(const std::string& line) {
  auto fields = fields_of(line);
  if (fields.empty()) return 0;
  try {
    std::size_t used = 0;
    int value = std::stoi(fields.back(), &used, 10);
    return used == fields.back().size() ? value : 0;
  } catch (...) {
    return 0;
  }
}

std::string trim_source_text(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json window_json(const X11Window& w) {
  return {{"id", w.id}, {"app", w.app}, {"title", w.title}, {"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height}};
}

}  // namespace

bool ffmpeg_has_av1(std::chrono::milliseconds limit) {
  auto listed = run_tool("ffmpeg", {"-hide_banner", "-encoders"}, "", limit);
  return listed && listed->find("libsvtav1") != std::string::npos;
}

WindowDetails parse_window_info(std::uint32_t id, const std::string& output) {
  WindowDetails details;
  details.window.id = id;
  std::istringstream in(output);
  for (std::string raw; std::getline(in, raw);) {
    auto line = trim_source_text(raw);
    if (line.rfind("Absolute upper-left X:", 0) == 0) details.window.x = last_int(line);
    else if (line.rfind("Absolute upper-left Y:", 0) == 0) details.window.y = last_int(line);
    else if (line.rfind("Width:", 0) == 0) details.window.width = last_int(line);
    else if (line.rfind("Height:", 0) == 0) details.window.height = last_int(line);
    else if (line.rfind("Map State:", 0) == 0) details.viewable = line.find("IsViewable") != std::string::npos;
  }
  return details;
}

std::uint32_t parse_active_window(const std::string& output) {
  auto at = output.find("0x");
  if (at == std::string::npos) return 0;
  auto fields = fields_of(output.substr(at));
  if (fields.empty()) return 0;
  auto text = fields[0];
  while (!text.empty() && text.back() == ',') text.pop_back();
  return parse_hex32(text).value_or(0);
}

X11Window clamp_region(X11Window r, int display_width, int display_height) {
  if (r.x < 0) {
    r.width += r.x;
    r.x = 0;
  }
  if (r.y < 0) {
    r.height += r.y;
    r.y = 0;
  }
  if (r.x + r.width > display_width) r.width = display_width - r.x;
  if (r.y + r.height > display_height) r.height = display_height - r.y;
  r.width -= r.width % 2;
  r.height -= r.height % 2;
  return r;
}

X11Source::X11Source(X11SourceConfig config) : config_(std::move(config)), codec_(config_.codec) {
  cursor_thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!closing_) {
      if (!cursor_deadline_) {
        cursor_wake_.wait(lock);
        continue;
      }
      auto deadline = *cursor_deadline_;
      if (cursor_wake_.wait_until(lock, deadline) == std::cv_status::timeout && cursor_deadline_ == deadline) {
        cursor_deadline_.reset();
        lock.unlock();
        apply_display_cursor();
        lock.lock();
      }
    }
  });
}

void X11Source::shutdown() {
  stop();
  pointer_stop_ = true;
  if (pointer_thread_.joinable()) pointer_thread_.join();
  input_queue_.close();
  if (input_thread_.joinable()) input_thread_.join();
}

X11Source::~X11Source() {
  shutdown();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cursor_wake_.notify_all();
  cursor_thread_.join();
}

void X11Source::set_published(const std::string& codec, std::shared_ptr<VideoTrack> track) {
  std::lock_guard lock(mu_);
  codec_ = codec;
  track_ = std::move(track);
}

void X11Source::set_fallback_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  on_fallback_ = std::move(hook);
}

std::string X11Source::current_codec() {
  std::lock_guard lock(mu_);
  return codec_;
}

std::uint64_t X11Source::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

bool X11Source::parked() {
  std::lock_guard lock(mu_);
  return parked_;
}

std::uint32_t X11Source::current_window() {
  std::lock_guard lock(mu_);
  return cur_window_;
}

InputTarget X11Source::target_locked() {
  InputTarget target{generation_, cur_window_, 0, 0, config_.width, config_.height};
  if (cur_window_ != 0) {
    target.x = region_.x;
    target.y = region_.y;
    target.w = region_.width;
    target.h = region_.height;
  }
  return target;
}

InputTarget X11Source::current_target() {
  std::lock_guard lock(mu_);
  return target_locked();
}

X11Window X11Source::region() {
  std::lock_guard lock(mu_);
  return region_;
}

std::vector<X11Window> X11Source::windows() {
  std::lock_guard lock(mu_);
  std::vector<X11Window> out;
  for (const auto& [id, w] : wins_) out.push_back(w);
  return out;
}

FeedbackTarget X11Source::feedback_target(const std::string& display_id) {
  std::lock_guard lock(mu_);
  FeedbackTarget target;
  target.sid = bound_sid_;
  target.window = bound_window_;
  target.generation = bound_generation_;
  target.changed_ms = feedback_changed_ms_;
  X11Window area = region_;
  if (cur_window_ == 0 && area.width == 0) area = {0, "", "", 0, 0, config_.width, config_.height};
  target.x = area.x;
  target.y = area.y;
  target.w = area.width;
  target.h = area.height;
  for (const auto& [id, w] : wins_) target.windows.push_back({w.id, w.app, w.title, double(w.x), double(w.y), double(w.width), double(w.height)});
  target.ready = !bound_sid_.empty() && track_ && bound_sid_ == track_->sid() && bound_window_ == cur_window_ &&
                 !pending_track_ && !paused_ && (display_id.empty() || display_id == config_.display);
  return target;
}

void X11Source::signal_restart() {
  std::lock_guard lock(mu_);
  restart_ = true;
  wake_.notify_all();
}

void X11Source::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  wake_.notify_all();
}

void X11Source::set_paused(bool paused) {
  {
    std::lock_guard input_lock(input_mu_);
    std::lock_guard lock(mu_);
    if (paused_ == paused) return;
    paused_ = paused;
    if (paused) {
      ++generation_;
      feedback_changed_ms_ = unix_ms();
      input_queue_.reset();
    }
  }
  signal_restart();
}

void X11Source::request_fallback(const std::string& reason) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    if (codec_ != "av1" || !on_fallback_) return;
    hook = on_fallback_;
  }
  hook(reason);
}

void X11Source::switch_to_h264(std::shared_ptr<VideoTrack> track) {
  std::shared_ptr<VideoTrack> old;
  {
    std::lock_guard lock(mu_);
    codec_ = "h264";
    old = std::exchange(track_, std::move(track));
  }
  if (old && drop_track) drop_track(old);
  signal_restart();
}

void X11Source::handle_data(const std::string& payload) {
  json message = json::parse(payload, nullptr, false);
  if (message.is_object() && message.contains("kind") && message["kind"].is_string()) {
    const auto kind = message["kind"].get<std::string>();
    if (kind == "list") {
      if (announce_capture) announce_capture();
      request_list();
      return;
    }
    if (kind == "select") {
      std::uint32_t window = 0;
      if (message.contains("window")) {
        if (!message["window"].is_number_unsigned() || message["window"].get<std::uint64_t>() > 0xFFFFFFFFull) return;
        window = message["window"].get<std::uint32_t>();
      }
      select_target(window);
      return;
    }
    if (kind == "codec") {
      if (message.contains("codec") && message["codec"].is_string()) {
        auto codec = message["codec"].get<std::string>();
        std::transform(codec.begin(), codec.end(), codec.begin(), [](unsigned char c) { return std::tolower(c); });
        if (codec == "h264") request_fallback("viewer cannot decode av1");
      }
      return;
    }
  }
  send_input(payload);
}

void X11Source::start_input() {
  if (input_thread_.joinable()) return;
  input_thread_ = std::thread([this] { inject_loop(); });
}

void X11Source::send_input(const std::string& payload) {
  constexpr std::size_t payload_limit = 65536;
  if (payload.size() > payload_limit) return;
  auto event = parse_input_event(payload);
  if (!event) return;
  if (event->kind == "paste" && (event->text.empty() || !valid_clipboard_text(event->text))) return;
  bool queued = true;
  {
    std::lock_guard lock(mu_);
    if (paused_ && event->kind != "release_all") return;
    queued = input_queue_.push({*event, target_locked()});
  }
  if (!queued && publish_data) publish_data(R"({"type":"input_interrupted","reason":"queue_saturated"})");
}

void X11Source::inject_loop() {
  if (auto opened = XInjector::open(config_.display)) {
    injector_ = std::move(*opened);
    log_line("x11 input: XTEST injector ready (" + config_.display + ")");
  } else {
    log_line("x11 input: XTEST unavailable (" + opened.error() + ") — falling back to xdotool");
  }
  while (auto queued = input_queue_.pop()) {
    std::lock_guard input_lock(input_mu_);
    bool current = false;
    {
      std::lock_guard lock(mu_);
      current = queued->event.kind == "release_all" || (!paused_ && queued->target.generation == generation_);
    }
    if (!current) continue;
    for (const auto& event : input_state_.apply(queued->event)) inject(event, queued->target);
  }
}

void X11Source::xdotool(std::vector<std::string> args, std::chrono::milliseconds limit) {
  (void)run_tool("xdotool", std::move(args), config_.display, limit);
}

void X11Source::scroll_notches(int x, int y, int button, int count) {
  if (injector_) {
    (void)injector_->move_to(x, y);
    for (int i = 0; i < count; ++i) (void)injector_->click(button);
    return;
  }
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", std::to_string(count), "--delay", "1",
           std::to_string(button)});
}

void X11Source::inject(const InputEvent& event, const InputTarget& target) {
  if (event.kind == "key") {
    const std::string id = event.code.empty() ? event.key : event.code;
    if (event.action == "down") {
      if (auto cp = type_as_text(input_state_.command_held(), event)) {
        typed_downs_.insert(id);
        auto keysym = rune_keysym(*cp);
        if (safe_keysym(keysym)) xdotool({"key", "--clearmodifiers", keysym});
        return;
      }
    } else if (typed_downs_.erase(id) > 0) {
      return;
    }
    auto keysym = keysym_for(event.key, event.code);
    // Only plain keysym names reach xdotool: nothing it could read as an option or a chord.
    if (!safe_keysym(keysym)) return;
    xdotool({event.action == "down" ? "keydown" : "keyup", keysym});
    return;
  }
  const int px = static_cast<int>(std::trunc(target.w * event.nx)) + target.x;
  const int py = static_cast<int>(std::trunc(target.h * event.ny)) + target.y;
  if (event.kind == "mouse") {
    const std::string b = std::to_string(x_button_for(event.button));
    if (event.action == "down") {
      if (target.window != 0) xdotool({"windowactivate", std::to_string(target.window)});
      if (injector_) {
        (void)injector_->move_to(px, py);
        if (auto pressed = injector_->button(x_button_for(event.button), true); !pressed) {
          log_line("x11 inject down: " + pressed.error());
        }
      } else {
        xdotool({"mousemove", std::to_string(px), std::to_string(py)});
        xdotool({"mousedown", b});
      }
    } else if (event.action == "up") {
      if (injector_) (void)injector_->button(x_button_for(event.button), false);
      else xdotool({"mouseup", b});
    } else if (event.action == "move") {
      if (injector_) {
        if (auto moved = injector_->move_to(px, py); !moved) log_line("x11 inject move: " + moved.error());
      } else {
        xdotool({"mousemove", std::to_string(px), std::to_string(py)});
      }
    }
    return;
  }
  if (event.kind == "scroll") {
    auto clicks = scroll_.add(event.dx, event.dy);
    if (clicks.vertical != 0) scroll_notches(px, py, clicks.vertical > 0 ? 5 : 4, std::abs(clicks.vertical));
    if (clicks.horizontal != 0) scroll_notches(px, py, clicks.horizontal > 0 ? 7 : 6, std::abs(clicks.horizontal));
    return;
  }
  if (event.kind == "paste") {
    if (event.text.empty() || !valid_clipboard_text(event.text)) return;
    constexpr auto paste_limit = std::chrono::seconds(5);
    const auto deadline = std::chrono::steady_clock::now() + paste_limit;
    auto left = [&] {
      return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
    };
    if (target.window != 0 &&
        !run_tool("xdotool", {"windowactivate", "--sync", std::to_string(target.window)}, config_.display, left())) {
      return;
    }
    (void)X11Clipboard::paste(
        config_.display, event.text,
        [&]() -> std::expected<void, std::string> {
          auto pressed = run_tool("xdotool", {"key", "--clearmodifiers", "shift+Insert"}, config_.display, left());
          if (!pressed) return std::unexpected(pressed.error());
          return {};
        },
        left());
  }
}

WindowLook look_at_window(std::uint32_t window, const std::string& display, std::chrono::milliseconds limit) {
  std::ostringstream id;
  id << "0x" << std::hex << window;
  const auto deadline = platform::deadline_after(limit);
  auto asked = run_tool_for_exit("xwininfo", {"-id", id.str()}, display, limit, ToolErrors::with_output);
  if (!asked) {
    WindowLook none;
    none.ran_out_of_time = std::chrono::steady_clock::now() >= deadline;
    return none;
  }
  // xwininfo says whether every window it found is mapped: an answer without it (a broken tool, a
  // display that sent garbage) says nothing of the window, and never drops it from the list.
  if (asked->code == 0) {
    if (asked->output.find("Map State:") == std::string::npos) return {};
    return {WindowLook::Answer::shown, parse_window_info(window, asked->output)};
  }
  // xwininfo exits alike for a window that is gone and for a display it could not open (one that
  // takes no more clients, say): only the display's own error for the window says it is gone.
  if (asked->output.find(no_such_window_error) != std::string::npos) return {WindowLook::Answer::gone, {}};
  return {};
}

WindowDetails X11Source::win_info(std::uint32_t window) {
  auto look = look_at_window(window, config_.display, config_.tool_limit);
  return look.answer == WindowLook::Answer::shown ? look.details : WindowDetails{};
}

std::uint32_t X11Source::active_window() {
  auto output = run_tool("xprop", {"-root", "-notype", "_NET_ACTIVE_WINDOW"}, config_.display, config_.tool_limit);
  return output ? parse_active_window(*output) : 0;
}

void X11Source::request_list() {
  auto listing = run_tool("wmctrl", {"-l", "-G"}, config_.display, config_.tool_limit);
  if (!listing) return;
  std::vector<X11Window> kept;
  std::istringstream in(*listing);
  // A viewer's list request waits for the pass: its looks share one deadline, and once a look ran
  // out of time (a hung tool, a stalled display) the windows after it are not asked in this pass.
  // Each is then a look that gave no answer, kept as it was listed before. A tool that hangs costs
  // a pass its own limit once, not once a window.
  const auto looks_deadline = std::chrono::steady_clock::now() + 2 * config_.tool_limit;
  bool stalled = false;
  for (std::string line; std::getline(in, line);) {
    auto fields = fields_of(line);
    if (fields.size() < 8) continue;
    auto id = parse_hex32(fields[0]);
    if (!id) continue;
    WindowLook look;
    const auto left =
        std::chrono::floor<std::chrono::milliseconds>(looks_deadline - std::chrono::steady_clock::now());
    if (!stalled && left.count() > 0) {
      look = look_at_window(*id, config_.display, std::min<std::chrono::milliseconds>(left, config_.tool_limit));
      stalled = look.ran_out_of_time;
    }
    if (look.answer == WindowLook::Answer::unanswered) {
      // A look that gave no answer (a loaded machine ran the tool out of time) is no window gone:
      // a window listed before stays listed as it was, rather than vanishing from the viewers' list
      // and from what the fitter may put back.
      std::lock_guard lock(mu_);
      if (auto before = wins_.find(*id); before != wins_.end()) kept.push_back(before->second);
      continue;
    }
    auto& details = look.details;
    if (look.answer == WindowLook::Answer::gone || !details.viewable || details.window.width < listed_minimum_edge ||
        details.window.height < listed_minimum_edge) {
      continue;
    }
    std::string name;
    for (std::size_t i = 7; i < fields.size(); ++i) name += (i > 7 ? " " : "") + fields[i];
    details.window.app = details.window.title = name;
    kept.push_back(details.window);
  }
  {
    std::lock_guard lock(mu_);
    wins_.clear();
    for (const auto& w : kept) wins_[w.id] = w;
  }
  if (!publish_data) return;
  const auto active = active_window();
  json list = kept.empty() ? json(nullptr) : json::array();
  bool active_listed = false;
  for (const auto& w : kept) {
    list.push_back(window_json(w));
    active_listed = active_listed || w.id == active;
  }
  publish_data(json{{"type", "windows"},
                    {"windows", list},
                    {"paste_text", true},
                    {"caps", 1},
                    {"pointer", 1},
                    {"active", active_listed ? active : 0}}
                   .dump());
}

void X11Source::select_target(std::uint32_t window) {
  {
    std::lock_guard input_lock(input_mu_);
    std::unique_lock lock(mu_);
    std::optional<X11Window> region;
    if (window != 0) {
      auto found = wins_.find(window);
      if (found != wins_.end()) region = clamp_region(found->second, config_.width, config_.height);
      // A window wholly off-screen cannot be cast; it is refused like an unlisted one and the
      // viewer hears the binding again, so it does not wait for a switch that never comes.
      if (!region || region->width < 2 || region->height < 2) {
        lock.unlock();
        if (region && announce_capture) announce_capture();
        return;
      }
    }
    ++generation_;
    feedback_changed_ms_ = unix_ms();
    input_queue_.reset();
    if (region) region_ = *region;
    cur_window_ = window;
  }
  if (new_track) {
    auto fresh = new_track();
    if (!fresh) {
      log_line("x11 select: fresh-track publish failed (staying on current track): " + fresh.error());
    } else {
      std::shared_ptr<VideoTrack> previous;
      {
        std::lock_guard lock(mu_);
        previous = std::exchange(pending_track_, *fresh);
      }
      if (previous && drop_track) drop_track(previous);
    }
  }
  signal_restart();
}

std::string X11Source::target_desc() {
  std::lock_guard lock(mu_);
  if (cur_window_ != 0) {
    return "window " + std::to_string(cur_window_) + " " + std::to_string(region_.width) + "x" +
           std::to_string(region_.height);
  }
  return "display " + config_.display + " " + std::to_string(config_.width) + "x" + std::to_string(config_.height);
}

void X11Source::set_display_pointer_embed(bool on) {
  display_pointer_embed_ = on;
  std::lock_guard lock(mu_);
  cursor_deadline_ = std::chrono::steady_clock::now() + display_cursor_settle;
  cursor_wake_.notify_all();
}

void X11Source::apply_display_cursor() {
  bool restart = false;
  {
    std::lock_guard lock(mu_);
    restart = display_running_ && cur_window_ == 0 && !paused_ && display_cursor_local_ == display_pointer_embed_.load();
  }
  if (restart) signal_restart();
}

std::expected<void, std::string> X11Source::run(std::int64_t interval_ns) {
  std::once_flag first_sample_once;
  for (;;) {
    // A fresh publication prepared by a target change is taken into use at the encoder's restart.
    std::shared_ptr<VideoTrack> replaced;
    {
      std::lock_guard lock(mu_);
      if (pending_track_) replaced = std::exchange(track_, std::exchange(pending_track_, nullptr));
    }
    if (replaced && drop_track) drop_track(replaced);
    std::string codec;
    std::shared_ptr<VideoTrack> track;
    std::uint32_t window = 0;
    X11Window region;
    bool cursor_local = false;
    {
      std::unique_lock lock(mu_);
      if (stopped_) return {};
      codec = codec_;
      track = track_;
      window = cur_window_;
      region = region_;
      display_running_ = !paused_ && window == 0;
      if (window == 0) display_cursor_local_ = !display_pointer_embed_.load();
      cursor_local = display_cursor_local_;
      if (paused_) {
        parked_ = true;
        wake_.wait(lock, [&] { return restart_ || stopped_; });
        parked_ = false;
        restart_ = false;
        continue;
      }
      restart_ = false;
      const bool bound_elsewhere = track && !bound_sid_.empty() && track->sid() == bound_sid_ && bound_window_ != window;
      if (bound_elsewhere) return std::unexpected(fresh_publication_needed);
    }
    if (!track) return std::unexpected("x11 source: no publication");
    const bool window_mode = window != 0 && region.width >= 2 && region.height >= 2;
    if (window != 0 && !window_mode) return std::unexpected(fresh_publication_needed);

    std::vector<std::string> args;
    if (codec == "av1") {
      args = window_mode ? ffmpeg_av1_raw_args(region.width, region.height, config_.fps, config_.kbps)
                         : ffmpeg_av1_args(config_.display, config_.width, config_.height, config_.fps, config_.kbps,
                                           !cursor_local);
    } else {
      args = window_mode ? ffmpeg_h264_raw_args(region.width, region.height, config_.fps, config_.kbps)
                         : ffmpeg_h264_args(config_.display, config_.width, config_.height, config_.fps, config_.kbps,
                                            !cursor_local);
    }
    auto options = tool_options("ffmpeg", std::move(args), config_.display);
    if (!options) return std::unexpected(options.error());
    options->stdout_target = platform::StdioTarget::pipe();
    options->stderr_target = platform::StdioTarget::inherit();
    if (window_mode) options->stdin_target = platform::StdioTarget::pipe();
    // The encoder and all it starts: what it left holding its output would hold the pump's join.
    platform::Job encoder_job(/*kill_on_close=*/true);
    options->job = &encoder_job;
    auto started = platform::start_process(*options);
    if (!started) return std::unexpected("start ffmpeg: " + started.error().text());
    platform::Process process = std::move(*started);
    log_line("x11 capturing " + target_desc() + " (" + codec + ")");
    const auto began = std::chrono::steady_clock::now();

    std::atomic<bool> feed_stop{false};
    std::thread feed;
    if (window_mode) {
      int sink = process.take_stdin_pipe();
      feed = std::thread([this, window, region, interval_ns, sink, &feed_stop] {
        feed_window_pixmap(config_.display, window, region.width, region.height, interval_ns, sink, feed_stop,
                           [this] { return !pointer_viewers_.load(); });
      });
    }

    std::atomic<int> frames{0};
    bool pump_done = false;
    std::expected<void, std::string> pumped;
    std::once_flag activated;
    auto after_write = [&] {
      std::call_once(activated, [&] { bind_capture(window, track->sid()); });
      std::call_once(first_sample_once, [&] {
        if (on_first_sample) on_first_sample(codec);
      });
    };
    std::thread pump([&, fd = process.stdout_pipe()] {
      auto reader = descriptor_reader(fd);
      std::expected<void, std::string> result;
      if (codec == "av1") {
        IntervalClock clock(interval_ns);
        result = read_ivf_frames(reader, [&](std::span<const std::uint8_t> frame) -> std::expected<void, std::string> {
          ++frames;
          if (auto written = track->write_sample({frame, interval_ns, clock.next()}); !written) return written;
          after_write();
          return {};
        });
      } else {
        result = pump_annexb(reader, *track, interval_ns, after_write);
      }
      std::lock_guard lock(mu_);
      pumped = std::move(result);
      pump_done = true;
      wake_.notify_all();
    });

    bool restart_asked = false;
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return pump_done || restart_ || stopped_; });
      restart_asked = !pump_done && restart_;
      stopping = stopped_;
      if (restart_asked) restart_ = false;
    }
    (void)process.kill();
    (void)encoder_job.terminate();
    feed_stop = true;
    if (feed.joinable()) feed.join();
    pump.join();
    (void)process.wait();
    if (stopping) return {};

    if (!restart_asked) {
      if (!pumped) log_line("x11 publish loop ended: " + pumped.error());
      if (codec == "av1" && window == 0 && frames.load() == 0 &&
          std::chrono::steady_clock::now() - began < av1_early_exit) {
        request_fallback("av1 encoder produced no frames");
      }
      std::shared_ptr<VideoTrack> fresh;
      if (window != 0 && new_track) {
        // The window's publication stays bound to the window: the display goes out on a new one.
        if (auto made = new_track()) fresh = *made;
        else log_line("x11: fresh publication for the display failed: " + made.error());
      }
      std::shared_ptr<VideoTrack> old;
      {
        std::unique_lock lock(mu_);
        if (window != 0) {
          cur_window_ = 0;
          if (fresh) old = std::exchange(track_, fresh);
        }
        wake_.wait_for(lock, restart_pause, [&] { return stopped_; });
      }
      if (old && drop_track) drop_track(old);
    }
  }
}

}  // namespace quelby::publisher

namespace quelby::publisher {

namespace {

constexpr auto pointer_tick = std::chrono::milliseconds(16);

}  // namespace

void X11Source::set_pointer_viewers(bool all_draw) {
  if (pointer_viewers_.exchange(all_draw) == all_draw) return;
  std::uint32_t window = 0;
  std::string sid;
  {
    std::lock_guard lock(mu_);
    if (bound_sid_.empty() || bound_window_ != cur_window_) return;
    window = bound_window_;
    sid = bound_sid_;
  }
  // The binding announces the cursor mode that now holds.
  bind_capture(window, sid);
}

void X11Source::bind_capture(std::uint32_t window, const std::string& sid) {
  std::uint64_t generation = 0;
  bool local = false;
  {
    std::lock_guard lock(mu_);
    bound_window_ = window;
    bound_sid_ = sid;
    bound_generation_ = generation = generation_;
    // The display encoder leaves the pointer out when asked; a window picture carries it unless
    // every viewer draws it.
    bound_cursor_local_ = local = window == 0 ? display_cursor_local_ : pointer_viewers_.load();
  }
  if (activate_capture) activate_capture(window, sid, generation, local);
}

void X11Source::resend_pointer_shape() {
  std::string payload;
  {
    std::lock_guard lock(mu_);
    payload = pointer_shape_payload_;
  }
  if (!payload.empty() && publish_data) publish_data(payload);
}

void X11Source::start_pointer(PointerFormats formats) {
  if (pointer_thread_.joinable()) return;
  pointer_thread_ = std::thread([this, formats = std::move(formats)] { pointer_loop(formats); });
}

void X11Source::pointer_loop(PointerFormats formats) {
  int screen_number = 0;
  xcb_connection_t* conn = platform::connect_x11(config_.display.c_str(), &screen_number);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    log_line("x11 pointer channel unavailable: x connect " + config_.display + ": connection failed");
    return;
  }
  struct Disconnect {
    xcb_connection_t* conn;
    ~Disconnect() { xcb_disconnect(conn); }
  } disconnect{conn};
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && roots.rem; ++i) xcb_screen_next(&roots);
  const xcb_window_t root = roots.data->root;
  bool shapes = false;
  std::uint8_t fixes_event_base = 0;
  if (const auto* ext = xcb_get_extension_data(conn, &xcb_xfixes_id); ext && ext->present) {
    xcb_generic_error_t* error = nullptr;
    auto* version = xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), &error);
    shapes = version && !error;
    std::free(version);
    std::free(error);
    fixes_event_base = ext->first_event;
  }
  if (shapes) {
    xcb_xfixes_select_cursor_input(conn, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    xcb_flush(conn);
  }

  PointerRecord last;
  bool last_hidden = true;
  bool shape_dirty = true;
  std::string shape_message;
  std::uint32_t fetched_serial = 0, sent_serial = 0;
  bool shape_sent = false;
  auto next = std::chrono::steady_clock::now();
  while (!pointer_stop_.load()) {
    next += pointer_tick;
    quelby::platform::pause_until(next);
    if (std::chrono::steady_clock::now() > next + pointer_tick) next = std::chrono::steady_clock::now();
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      if (shapes && (event->response_type & 0x7F) == fixes_event_base + XCB_XFIXES_CURSOR_NOTIFY) shape_dirty = true;
      std::free(event);
    }
    if (xcb_connection_has_error(conn)) {
      log_line("x11 pointer channel lost");
      return;
    }
    std::uint32_t window = 0;
    X11Window region;
    bool paused = false, bound = false, local = false;
    std::string sid;
    std::uint64_t generation = 0;
    std::function<void(const std::string&)> reliable, lossy;
    {
      std::lock_guard lock(mu_);
      window = cur_window_;
      region = region_;
      paused = paused_;
      sid = bound_sid_;
      generation = bound_generation_;
      bound = !bound_sid_.empty() && bound_window_ == cur_window_;
      local = bound_cursor_local_;
      reliable = publish_data;
      lossy = publish_lossy;
    }
    if (!reliable || !lossy) continue;
    if (!pointer_viewers_.load() && (window != 0 || !local)) {
      // The pointer is in the video now.
      if (last.visible) {
        last.visible = false;
        lossy(formats.position({last.track_sid, last.generation, 0, 0, false, last.serial}));
      }
      last_hidden = false;
      continue;
    }
    if (shapes && shape_dirty) {
      auto* image = xcb_xfixes_get_cursor_image_and_name_reply(conn, xcb_xfixes_get_cursor_image_and_name(conn),
                                                                 nullptr);
      if (image) {
        std::string name(xcb_xfixes_get_cursor_image_and_name_name(image),
                         static_cast<std::size_t>(xcb_xfixes_get_cursor_image_and_name_name_length(image)));
        const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_and_name_cursor_image(image);
        std::vector<std::uint32_t> argb(
            pixels, pixels + xcb_xfixes_get_cursor_image_and_name_cursor_image_length(image));
        shape_message = formats.shape(image->cursor_serial, name, image->width, image->height, image->xhot,
                                      image->yhot, argb);
        fetched_serial = image->cursor_serial;
        std::free(image);
      }
      shape_dirty = false;
    }
    PointerRecord record{sid, generation, 0, 0, false, 0};
    auto query = [&](xcb_window_t of, int width, int height) {
      auto* reply = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, of), nullptr);
      if (!reply) return;
      if (reply->same_screen) {
        const int x = of == root ? reply->root_x : reply->win_x;
        const int y = of == root ? reply->root_y : reply->win_y;
        if (auto at = formats.in_frame(x, y, width, height)) {
          record.visible = true;
          record.x = at->first;
          record.y = at->second;
        }
      }
      std::free(reply);
    };
    if (window != 0) {
      if (!paused && bound) query(window, region.width, region.height);
    } else if (local && !paused && bound) {
      query(root, config_.width, config_.height);
    }
    if (record.visible && !shape_message.empty()) {
      if (!shape_sent || sent_serial != fetched_serial) {
        {
          std::lock_guard lock(mu_);
          pointer_shape_payload_ = shape_message;
        }
        reliable(shape_message);
        shape_sent = true;
      }
      sent_serial = fetched_serial;
    }
    record.serial = record.visible ? sent_serial : 0;
    if (!record.visible && last_hidden && record.track_sid == last.track_sid && record.generation == last.generation) {
      continue;
    }
    if (record.visible && record == last) {
      last_hidden = false;
      continue;
    }
    last = record;
    lossy(formats.position(record));
    last_hidden = !record.visible;
  }
}

}  // namespace quelby::publisher
