#include "publisher/x11_window_fitter.hpp"
#include "platform/pause.hpp"

#include <charconv>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "publisher/x11_source.hpp"
#include "publisher/x11_tools.hpp"
#include "platform/deadline.hpp"

namespace quelby::publisher {

namespace {

constexpr int max_frame_edge = 200;
// A window manager that places a window off by more than this did something else than offset it.
constexpr int max_manager_offset = 64;
// Between looks whether a change whose tool ran out of time shows on the window.
constexpr auto shown_look_pause = std::chrono::milliseconds(50);

std::string hex_id(std::uint32_t window) {
  std::ostringstream id;
  id << "0x" << std::hex << window;
  return id.str();
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<int> small_edge(const std::string& text) {
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0 || value > max_frame_edge) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

FrameExtents parse_frame_extents(const std::string& output) {
  const auto equals = output.find('=');
  if (equals == std::string::npos) return {};
  std::vector<int> edges;
  std::istringstream in(output.substr(equals + 1));
  for (std::string part; std::getline(in, part, ',');) {
    auto edge = small_edge(trimmed(part));
    if (!edge) return {};
    edges.push_back(*edge);
  }
  if (edges.size() != 4) return {};
  return {edges[0], edges[1], edges[2], edges[3]};
}

std::vector<std::string> parse_maximized(const std::string& output) {
  std::vector<std::string> states;
  for (auto [atom, name] : {std::pair{"_NET_WM_STATE_MAXIMIZED_VERT", "maximized_vert"},
                            std::pair{"_NET_WM_STATE_MAXIMIZED_HORZ", "maximized_horz"}}) {
    if (output.find(atom) != std::string::npos) states.emplace_back(name);
  }
  return states;
}

X11FitBackend::X11FitBackend(std::shared_ptr<X11Source> source, std::chrono::milliseconds change_limit)
    : display_(source->config().display),
      width_(source->config().width),
      height_(source->config().height),
      look_limit_(source->config().tool_limit),
      change_limit_(change_limit),
      source_(std::move(source)) {}

void X11FitBackend::detach() {
  std::lock_guard lock(mu_);
  source_.reset();
}

std::shared_ptr<X11Source> X11FitBackend::source() {
  std::lock_guard lock(mu_);
  return source_;
}

std::expected<void, std::string> X11FitBackend::xdotool(std::vector<std::string> args) {
  auto ran = run_tool("xdotool", std::move(args), display_, change_limit_);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::optional<FitGeometry> X11FitBackend::geometry(std::uint32_t window) {
  // Only windows the source lists (and so offers to viewers) are fitted.
  auto src = source();
  if (!src) return std::nullopt;
  bool listed = false;
  for (const auto& w : src->windows()) listed = listed || w.id == window;
  if (!listed) return std::nullopt;
  auto details = src->win_info(window);
  if (!details.viewable || details.window.width <= 0 || details.window.height <= 0) return std::nullopt;
  return FitGeometry{details.window.x, details.window.y, details.window.width, details.window.height};
}

bool X11FitBackend::exists(std::uint32_t window) {
  // Only the display's own word that the window is gone says so: a look that could not run or
  // answer leaves the window there, so its place is still put back and never forgotten as restored.
  // A second look at the root window would not do: a display that refused the first look and took
  // the second (a client that left between them) would have the window forgotten where it was fitted.
  return look_at_window(window, display_, look_limit_).answer != WindowLook::Answer::gone;
}

std::pair<int, int> X11FitBackend::screen() { return {width_, height_}; }

FrameExtents X11FitBackend::frame_extents(std::uint32_t window) {
  auto output = run_tool("xprop", {"-id", hex_id(window), "_NET_FRAME_EXTENTS"}, display_, look_limit_);
  return output ? parse_frame_extents(*output) : FrameExtents{};
}

std::optional<std::vector<std::string>> X11FitBackend::maximized(std::uint32_t window) {
  auto output = run_tool("xprop", {"-id", hex_id(window), "_NET_WM_STATE"}, display_, look_limit_);
  if (!output) return std::nullopt;
  return parse_maximized(*output);
}

std::expected<void, std::string> X11FitBackend::set_maximized(std::uint32_t window,
                                                              const std::vector<std::string>& states, bool on) {
  if (states.empty()) return {};
  std::string change = on ? "add" : "remove";
  for (const auto& state : states) change += "," + state;
  auto ran = run_tool("wmctrl", {"-i", "-r", hex_id(window), "-b", change}, display_, change_limit_);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::expected<void, std::string> X11FitBackend::apply(std::uint32_t window, const FitGeometry& g) {
  const std::string id = std::to_string(window);
  // A change xdotool said it failed (it could not open the display, or found no such window) was
  // not made. One whose run ran out of time may have been (a window manager slow to confirm) or not
  // (on a busy machine the tool can be ended before it sent the change): it counts only once the
  // window shows it, within one more limit, so a change never made is not answered as done.
  using Shows = bool (*)(const FitGeometry& now, const FitGeometry& wanted);
  const auto synced = [&](std::string step, std::vector<std::string> args, Shows shows) -> std::expected<void, std::string> {
    auto ran = run_tool_for_exit("xdotool", std::move(args), display_, change_limit_);
    if (ran && ran->code == 0) return {};
    if (ran) return std::unexpected(step + ": xdotool: exit status " + std::to_string(ran->code));
    const auto deadline = platform::deadline_after(change_limit_);
    for (;;) {
      if (auto now = geometry(window); now && shows(*now, g)) return {};
      if (std::chrono::steady_clock::now() >= deadline) break;
      quelby::platform::pause_for(shown_look_pause);
    }
    return std::unexpected(step + ": " + ran.error());
  };
  auto current = geometry(window);
  if (!current || current->width != g.width || current->height != g.height) {
    auto resized = synced("resize", {"windowsize", "--sync", id, std::to_string(g.width), std::to_string(g.height)},
                          [](const FitGeometry& now, const FitGeometry& wanted) {
                            return now.width == wanted.width && now.height == wanted.height;
                          });
    if (!resized) return resized;
  }
  if (auto moved = synced("move", {"windowmove", "--sync", id, std::to_string(g.x), std::to_string(g.y)},
                          [](const FitGeometry& now, const FitGeometry& wanted) {
                            return std::abs(now.x - wanted.x) <= max_manager_offset &&
                                   std::abs(now.y - wanted.y) <= max_manager_offset;
                          });
      !moved)
    return moved;
  // The window manager may place the window off by its frame: move once more by the difference.
  // A look that gives no answer is asked again within the limit; one never answered fails the
  // change, so a window left off by its frame is not answered as put back. Nor is a window not
  // shown (minimised): the window manager places it when it is shown again, where it may stand off
  // by its frame; its record stays for the restore after that. A window gone needs no place.
  auto look = look_at_window(window, display_, look_limit_);
  for (const auto deadline = platform::deadline_after(change_limit_);
       look.answer == WindowLook::Answer::unanswered && std::chrono::steady_clock::now() < deadline;) {
    quelby::platform::pause_for(shown_look_pause);
    look = look_at_window(window, display_, look_limit_);
  }
  if (look.answer == WindowLook::Answer::unanswered) return std::unexpected("move: the window's place could not be read");
  if (look.answer == WindowLook::Answer::gone) return {};
  if (!look.details.viewable) return std::unexpected("move: the window is not shown, so where it stands cannot be read");
  const auto& placed = look.details.window;
  if ((placed.x != g.x || placed.y != g.y) && std::abs(placed.x - g.x) <= max_manager_offset &&
      std::abs(placed.y - g.y) <= max_manager_offset) {
    (void)xdotool({"windowmove", id, std::to_string(2 * g.x - placed.x), std::to_string(2 * g.y - placed.y)});
  }
  return {};
}

void X11FitBackend::refresh(std::uint32_t window) {
  // Held across the calls: the run that owns the source waits in `detach` until this is done.
  std::lock_guard lock(mu_);
  if (!source_) return;
  source_->request_list();
  if (source_->current_window() == window) source_->select_target(window);
}

std::shared_ptr<WindowFitter> make_window_fitter(const EnvironmentReader& env, std::shared_ptr<X11FitBackend> backend,
                                                 const std::string& display) {
  WindowFitter::Settings settings;
  if (fit_placement(env) != "agent") settings.refusal = "host_native";
  else if (!backend) settings.refusal = "unsupported";
  settings.backend = std::move(backend);
  settings.display = display;
  settings.path = default_fit_path();
  return std::make_shared<WindowFitter>(std::move(settings));
}

std::shared_ptr<WindowFitting> start_window_fitting(
    const EnvironmentReader& env, std::shared_ptr<X11Source> source, const std::string& display,
    std::function<void(const std::string& identity, const std::string& payload)> send,
    std::function<void(int status)> exit_process, std::chrono::milliseconds termination) {
  auto backend = source ? std::make_shared<X11FitBackend>(std::move(source)) : nullptr;
  auto fitter = make_window_fitter(env, backend, display);
  fitter->set_publisher(std::move(send));
  auto fitting = std::make_shared<WindowFitting>(fitter, std::move(exit_process), termination);
  if (backend) fitting->on_finished = [backend] { backend->detach(); };
  return fitting;
}

}  // namespace quelby::publisher
