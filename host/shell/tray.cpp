/*
 * Keeps the tray's icon, tooltip and menu in step with what the agents do. The activity path
 * starts in read_shown_activity, which cleans up a snapshot; TrayActivityTracker::round turns it
 * into two menu flags and an ActivityLine, and the line picks the icon and the tooltip text. The
 * menu path starts in build_tray, which stores the services and hooks on_menu_event to the new
 * tray; later rebuilds and clicks work on a copy of those services. The flags, the services and
 * the last language live for the whole process in function-local statics, so rebuild_tray can run
 * from a poll round, a language change or a click.
 */
#include "host/shell/tray.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "host/agents/activity.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/shell/desktop_app.hpp"
#include "platform/bounded_log.hpp"
#include "platform/runtime.hpp"

namespace quelby::shell {
namespace {

using records::ActivityState;
using nlohmann::json;

// A key needs a row here to have any text at all: native_copy_text answers empty for one without a
// row before it asks the catalog. The keys that state_key and build_tray_menu use must therefore
// stay in step with this table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> builtin_texts{{
    {"tray.open", "Open Quelby Host\xE2\x80\xA6"},
    {"tray.check_update", "Check for Updates\xE2\x80\xA6"},
    {"tray.open_at_login", "Open at Login"},
    {"tray.quit", "Quit Quelby Host"},
    {"tray.idle", "No Agent activity right now"},
    {"tray.observing", "Agent is viewing your screen"},
    {"tray.controlling", "Agent is using your computer"},
    {"tray.paused", "Learning from your work is paused"},
    {"tray.unknown", "Open Quelby Host to see what your Agents are doing"},
    {"tray.waiting", "A procedure is waiting for your approval"},
    {"tray.stop_it_help", "Stop IT help session"},
    {"tray.low_space", "This Mac is low on space"},
}};

// The mutex guards `language`, which is compared and replaced as one step in install_native_copy.
struct NativeCopy {
  std::mutex mutex;
  // The language the tray's texts were last built in; none before the interface first spoke.
  std::optional<std::string> language;
};

NativeCopy& native_copy() {
  static NativeCopy copy;
  return copy;
}

// Set by set_tray_help_session and read by build_tray_menu. Atomic, so neither side needs a lock.
std::atomic<bool>& help_session_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& low_space_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Holds the callbacks build_tray was given, since rebuilds and menu events come later and receive
// nothing but the app.
struct InstalledServices {
  std::mutex mutex;
  TrayServices services;
};

InstalledServices& installed_services() {
  static InstalledServices installed;
  return installed;
}

// Returns a copy, so the callbacks run after the lock is released. A callback that led back here
// while the lock was held would deadlock, as the mutex is not recursive.
TrayServices current_services() {
  auto& installed = installed_services();
  std::lock_guard lock(installed.mutex);
  return installed.services;
}

TrayMenuItem menu_item(std::string id, std::string_view key) {
  TrayMenuItem item;
  item.id = std::move(id);
  item.text = native_copy_text(key);
  return item;
}

std::string_view state_key(ActivityState state) {
  switch (state) {
    case ActivityState::idle: return "tray.idle";
    case ActivityState::observing: return "tray.observing";
    case ActivityState::controlling: return "tray.controlling";
    case ActivityState::paused: return "tray.paused";
    case ActivityState::unknown: return "tray.unknown";
    case ActivityState::waiting: return "tray.waiting";
  }
  // Reached for a value outside the enumerators; the switch has no default, so a compiler can warn
  // when a new state lacks a case.
  return "tray.unknown";
}

// Decides whether a code may become part of a catalog key: 1 to 64 characters from a-z, 0-9 and
// underscore. "screen_2" passes; "Screen", "a.b" and the empty code do not, and the activity's own
// label is then used. The dot is refused, so a code cannot reach into another level of the dotted
// keys.
bool is_activity_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string cut_label(std::string_view text) {
  return std::string(foundation::first_scalars(text, tray_label_max_chars));
}

// --- Drawing ---------------------------------------------------------------------------------

constexpr int side = static_cast<int>(TrayIcon::side);

struct Rgb {
  uint8_t r, g, b;
};

// Unknown shares the colour of idle. What sets them apart is that plain idle gets no recolouring
// and no disc in activity_tray_icon.
Rgb state_colour(ActivityState state) {
  switch (state) {
    case ActivityState::idle: return {215, 155, 25};
    case ActivityState::observing: return {25, 180, 205};
    case ActivityState::controlling: return {240, 125, 30};
    case ActivityState::paused: return {140, 140, 150};
    case ActivityState::unknown: return {215, 155, 25};
    case ActivityState::waiting: return {150, 90, 230};
  }
  return {215, 155, 25};
}

// Index of a pixel's first byte, with rows from the top and four bytes a pixel: (28, 28) gives (28
// * 36 + 28) * 4 = 4144. Nothing is checked here, so x and y must lie in 0 to 35.
std::size_t offset(int x, int y) { return (static_cast<std::size_t>(y) * side + x) * 4; }

// Replaces the pixel rather than blending with it, so whatever is drawn later wins.
void put(TrayIcon& icon, int x, int y, Rgb colour, uint8_t alpha) {
  auto at = offset(x, y);
  icon.rgba[at] = colour.r;
  icon.rgba[at + 1] = colour.g;
  icon.rgba[at + 2] = colour.b;
  icon.rgba[at + 3] = alpha;
}

// The mark: a ring with a tail running down to the right, soft at its edges so that the glow
// and the recolouring have something to work with.
TrayIcon draw_base_image() {
  TrayIcon icon;
  // All zero means black and fully transparent; the loop below writes nothing but alpha.
  icon.rgba.assign(static_cast<std::size_t>(side) * side * 4, 0);
  const float cx = 16.0f, cy = 15.0f, inner = 6.5f, outer = 11.5f;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Distances are measured from the pixel's centre, hence the half.
      float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
      float d = std::hypot(px - cx, py - cy);
      // Distance to the nearer edge of the ring, shifted by half a pixel to soften it. At d = 9,
      // mid-ring, it is 3 and clamps to full cover; at d = 6.5, right on the inner edge, it is
      // 0.5; at d = 6 it reaches 0.
      float ring = std::min(d - inner, outer - d) + 0.5f;
      // The tail: a thick stroke from the ring's lower right towards the corner.
      float t = ((px - 21.0f) + (py - 20.0f)) / 2.0f;
      // Distance from the diagonal through (21, 20), while t counts the steps along it, from there
      // to (27, 26). The stroke is full up to 1.7 pixels from the diagonal and fades out at 2.7.
      float across = std::fabs((px - 21.0f) - (py - 20.0f)) / std::sqrt(2.0f);
      float tail = (t >= 0.0f && t <= 6.0f) ? 2.2f - across + 0.5f : -1.0f;
      // Taking the larger of the two joins ring and tail without a seam or a doubled edge where
      // they overlap.
      float coverage = std::clamp(std::max(ring, tail), 0.0f, 1.0f);
      icon.rgba[offset(x, y) + 3] = static_cast<uint8_t>(coverage * 255.0f);
    }
  }
  return icon;
}

uint8_t base_alpha(const TrayIcon& base, int x, int y) { return base.rgba[offset(x, y) + 3]; }

// Spreads the mark's alpha up to three pixels in each direction, fading with the squared distance.
// Beside a solid pixel the glow is 0.28 * 255 / 1.15, about 62; at the far corner (3, 3) it is
// 71.4 / 3.7, about 19. The search starts from the pixel's own alpha, so the mark itself is never
// dimmed.
uint8_t glow_alpha(const TrayIcon& base, int x, int y) {
  float best = base_alpha(base, x, y);
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -3; dx <= 3; ++dx) {
      int nx = x + dx, ny = y + dy;
      // Neighbours beyond the border are skipped, since offset would turn them into another row's
      // pixel or an index outside the buffer.
      if (nx < 0 || ny < 0 || nx >= side || ny >= side) continue;
      float value = 0.28f * static_cast<float>(base_alpha(base, nx, ny)) /
                    (1.0f + 0.15f * static_cast<float>(dx * dx + dy * dy));
      best = std::max(best, value);
    }
  }
  return static_cast<uint8_t>(std::clamp(best, 0.0f, 255.0f));
}

// The glyph on the status disc: five rows (y 25–29) of three two-pixel cells.
enum Cell : uint8_t { L = 1, M = 2, R = 4 };
using Glyph = std::array<uint8_t, 5>;

// One byte a row, top to bottom, with L as the lowest bit because draw_glyph tests bit `cell` from
// the left. In glyph_play the rows widen from one cell to three and narrow again, which makes a
// triangle pointing right.
constexpr Glyph glyph_exclamation{M, M, M, 0, M};
constexpr Glyph glyph_pause{L | R, L | R, L | R, L | R, L | R};
constexpr Glyph glyph_play{L, L | M, L | M | R, L | M, L};
constexpr Glyph glyph_plus{0, M, L | M | R, M, 0};
constexpr Glyph glyph_question{L | M | R, R, M | R, 0, M};

// Waiting wins over missing data, so a request for approval keeps its exclamation mark. For the
// other states a gap in the data gives the question mark, whatever the state claims.
const Glyph& choose_glyph(ActivityState state, bool unavailable) {
  if (state == ActivityState::waiting) return glyph_exclamation;
  if (!unavailable && state == ActivityState::paused) return glyph_pause;
  if (!unavailable && state == ActivityState::controlling) return glyph_play;
  if (!unavailable && state == ActivityState::observing) return glyph_plus;
  return glyph_question;
}

void draw_glyph(TrayIcon& icon, const Glyph& glyph) {
  constexpr Rgb white{255, 255, 255};
  for (int row = 0; row < 5; ++row) {
    for (int cell = 0; cell < 3; ++cell) {
      if ((glyph[static_cast<std::size_t>(row)] & (1u << cell)) == 0) continue;
      // Cells 0, 1 and 2 start at x = 25, 27 and 29, so the glyph fills x 25 to 30 and y 25 to 29,
      // inside the disc around (28, 28).
      int x = 25 + 2 * cell;
      put(icon, x, 25 + row, white, 255);
      put(icon, x + 1, 25 + row, white, 255);
    }
  }
}

}  // namespace

std::string_view builtin_tray_text(std::string_view key) {
  for (const auto& [k, text] : builtin_texts) {
    if (k == key) return text;
  }
  return {};
}

std::string native_copy_text(std::string_view key) {
  const std::string_view builtin = builtin_tray_text(key);
  if (builtin.empty()) return {};
  return cut_label(foundation::native_text("native." + std::string(key), builtin));
}

bool install_native_copy(const std::map<std::string, std::string>&) {
  const std::string language = foundation::current_ui_language();
  auto& copy = native_copy();
  std::lock_guard lock(copy.mutex);
  // Before the first call there is no stored language, which equals no string, so that call
  // reports a change in any language.
  if (copy.language == language) return false;
  copy.language = language;
  return true;
}

// Checks the whole message before it changes anything, so a bad `language` after good labels
// leaves the tray and the stored choice as they were. The labels must be texts, yet they do not
// reach the menu.
std::expected<void, std::string> set_native_copy(AppShell& app, const JsonText& args) {
  std::map<std::string, std::string> labels;
  std::optional<std::string> language;
  try {
    json value = json::parse(args);
    if (!value.is_object()) return std::unexpected("invalid args for command set_native_copy");
    auto found = value.find("labels");
    if (found == value.end() || !found->is_object()) {
      return std::unexpected("invalid args `labels` for command set_native_copy: expected an object");
    }
    for (const auto& [key, text] : found->items()) {
      if (!text.is_string()) {
        return std::unexpected("invalid args `labels` for command set_native_copy: `" + key +
                               "` is not a text");
      }
      labels.emplace(key, text.get<std::string>());
    }
    // A null language counts as none given: the stored choice is left alone and the call can still
    // succeed.
    if (auto lang = value.find("language"); lang != value.end() && !lang->is_null()) {
      if (!lang->is_string()) {
        return std::unexpected("invalid args `language` for command set_native_copy");
      }
      language = lang->get<std::string>();
    }
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid args for command set_native_copy: ") + e.what());
  }
  // The labels are the page's own texts and go in whatever happens to the stored choice; a choice
  // that could not be stored is answered, so the page never takes it as saved.
  std::expected<void, std::string> stored;
  // Must come before install_native_copy, which reads the current language back; in the other
  // order the change would go unnoticed until the next call.
  if (language) stored = foundation::set_ui_language(*language);
  if (install_native_copy(labels)) rebuild_tray(app);
  return stored;
}

void reset_native_copy_for_testing() {
  auto& copy = native_copy();
  std::lock_guard lock(copy.mutex);
  copy.language.reset();
}

// The exchange reads the old value and writes the new one in one step, so of two callers setting
// the same new value just one sees a change.
bool set_tray_help_session(bool value) { return help_session_flag().exchange(value) != value; }
bool set_tray_low_space(bool value) { return low_space_flag().exchange(value) != value; }

// The ids given here are the words on_menu_event compares, so the two must change together. The
// two conditional entries come first, above the fixed ones.
std::vector<TrayMenuItem> build_tray_menu(bool login_enabled) {
  std::vector<TrayMenuItem> menu;
  if (help_session_flag().load()) menu.push_back(menu_item("stop_it_help", "tray.stop_it_help"));
  if (low_space_flag().load()) menu.push_back(menu_item("low_space", "tray.low_space"));
  menu.push_back(menu_item("open", "tray.open"));
  menu.push_back(menu_item("check_update", "tray.check_update"));
  TrayMenuItem login = menu_item("login", "tray.open_at_login");
  login.kind = TrayMenuItem::Kind::Check;
  login.checked = login_enabled;
  menu.push_back(std::move(login));
  TrayMenuItem quit = menu_item("quit", "tray.quit");
  quit.accelerator = "CmdOrCtrl+Q";
  menu.push_back(std::move(quit));
  return menu;
}

Status build_tray(AppShell& app, TrayServices services) {
  {
    auto& installed = installed_services();
    std::lock_guard lock(installed.mutex);
    // Stored before the tray is created, so a click on the new menu already finds these services.
    installed.services = services;
  }
  // An empty function counts as login being off; calling it would throw std::bad_function_call.
  bool login = services.login_item_enabled && services.login_item_enabled();
  records::Status placeholder = activity_unavailable_placeholder();
  TraySpec spec;
  spec.id = tray_id;
  spec.icon = activity_tray_icon(placeholder.state, !placeholder.unavailable.empty());
  spec.tooltip = tray_tooltip;
  spec.menu = build_tray_menu(login);
  // The handler keeps a reference to `app`, which must therefore outlive the tray's callbacks.
  return app.create_tray(std::move(spec),
                         [&app](const std::string& item) { on_menu_event(app, item); });
}

void rebuild_tray(AppShell& app) {
  if (!app.has_tray(std::string(tray_id))) return;
  TrayServices services = current_services();
  bool login = services.login_item_enabled && services.login_item_enabled();
  (void)app.set_tray_menu(std::string(tray_id), build_tray_menu(login));
}

void on_menu_event(AppShell& app, const std::string& item_id) {
  if (item_id == "open" || item_id == "low_space") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "check_update") {
    request_update_check(app);
  } else if (item_id == "login") {
    TrayServices services = current_services();
    if (services.toggle_login_item) {
      if (auto toggled = services.toggle_login_item(); !toggled) {
        std::cerr << "could not change opening at login: " << platform::outside_text(toggled.error()) << "\n";
      }
    }
    // Runs after a failed toggle too: the check mark is read afresh from login_item_enabled
    // instead of being assumed to have flipped.
    rebuild_tray(app);
    (void)app.emit("login-item://changed", "null");
  } else if (item_id == "stop_it_help") {
    TrayServices services = current_services();
    if (services.stop_it_help_from_tray) {
      // The menu must not wait for the session to wind down.
      (void)platform::Runtime::global().spawn(std::move(services.stop_it_help_from_tray));
    }
  }
}

// While a run awaits approval the text stays the same and the icon alternates between the waiting
// look and the snapshot's own state. Gaps show in the second phase alone. Otherwise the text comes
// from one chosen activity, or from the state when there are none.
ActivityLine tray_activity_label(const records::Status& snapshot, bool awaiting, bool blink) {
  ActivityLine line;
  if (awaiting) {
    line.label = native_copy_text("tray.waiting");
    line.icon_state = blink ? ActivityState::waiting : snapshot.state;
    line.unavailable = !snapshot.unavailable.empty() && !blink;
    return line;
  }
  if (!snapshot.activities.empty()) {
    // The first "controlling" activity is preferred wherever it stands in the list; without one
    // the first entry is shown.
    const records::Activity* chosen = &snapshot.activities.front();
    for (const auto& activity : snapshot.activities) {
      if (activity.kind == "controlling") {
        chosen = &activity;
        break;
      }
    }
    if (chosen->code && is_activity_code(*chosen->code)) {
      line.label = cut_label(foundation::native_text("native.activity." + *chosen->code,
                                                     chosen->label));
    } else {
      line.label = cut_label(chosen->label);
    }
  } else {
    line.label = native_copy_text(state_key(snapshot.state));
  }
  line.icon_state = snapshot.state;
  line.unavailable = !snapshot.unavailable.empty();
  return line;
}

const TrayIcon& tray_base_image() {
  static const TrayIcon base = draw_base_image();
  return base;
}

TrayIcon activity_tray_icon(ActivityState state, bool unavailable) {
  const TrayIcon& base = tray_base_image();
  // Plain idle shows the uncoloured mark, without disc or glyph. Idle with gaps goes on and ends
  // up with the question mark.
  if (state == ActivityState::idle && !unavailable) return base;
  Rgb colour = state_colour(state);
  bool glows = state == ActivityState::observing || state == ActivityState::controlling ||
               state == ActivityState::waiting;
  TrayIcon icon = base;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Alpha is read from `base`, not from the icon being written; otherwise pixels already
      // glowing would feed their neighbours and the glow would creep across the image.
      put(icon, x, y, colour, glows ? glow_alpha(base, x, y) : base_alpha(base, x, y));
    }
  }
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // A disc of radius 6 around (28, 28), covering 22 to 34 both ways. It comes after the
      // recolouring and before the glyph because put overwrites.
      if ((x - 28) * (x - 28) + (y - 28) * (y - 28) <= 36) put(icon, x, y, colour, 255);
    }
  }
  draw_glyph(icon, choose_glyph(state, unavailable));
  return icon;
}

bool run_awaits_approval(std::string_view run_json) {
  // Parsing without exceptions yields a discarded value for broken text, which is not an object
  // and so answers false.
  json value = json::parse(run_json, nullptr, false);
  if (!value.is_object()) return false;
  auto run = value.find("run");
  if (run == value.end() || run->is_null()) return false;
  if (auto state = value.find("state"); state != value.end() && state->is_string()) {
    const auto& word = state->get_ref<const std::string&>();
    if (word == "completed" || word == "exception" || word == "cancelled") return false;
  }
  // Anything but a true boolean counts as not approved. With a non-null `run`, {"state":
  // "running"} and no `approved` gives true, while "completed" has already returned false.
  auto approved = value.find("approved");
  return !(approved != value.end() && approved->is_boolean() && approved->get<bool>());
}

records::Status activity_unavailable_placeholder() {
  records::Status status;
  status.version = 1;
  status.state = ActivityState::unknown;
  status.paused = false;
  status.unavailable = {std::string(activity_unavailable_text)};
  status.unavailable_items = {
      records::Gap{std::string("activity_status_unavailable"), std::string(activity_unavailable_text)}};
  return status;
}

records::Status normalize_activity_snapshot(records::Status snapshot) {
  // Just the two lists are replaced; state and activities stay. The icon thus keeps the state's
  // colour and, unless it is waiting, gets the question mark.
  if (snapshot.unavailable.size() != snapshot.unavailable_items.size()) {
    records::Status placeholder = activity_unavailable_placeholder();
    snapshot.unavailable = std::move(placeholder.unavailable);
    snapshot.unavailable_items = std::move(placeholder.unavailable_items);
  }
  return snapshot;
}

bool drop_not_connected(const records::Gap& gap) {
  return gap.code != std::optional<std::string>("native_activity_not_connected");
}

records::Status hide_not_connected_gaps(records::Status snapshot) {
  std::vector<std::string> texts;
  std::vector<records::Gap> items;
  // Runs to the end of the longer list, so a text without an item is kept even when a caller
  // passes lists that were not normalised.
  for (std::size_t i = 0; i < snapshot.unavailable.size() || i < snapshot.unavailable_items.size();
       ++i) {
    bool has_item = i < snapshot.unavailable_items.size();
    // A false answer means the gap goes, and its text at the same index goes with it, which keeps
    // the lists paired.
    if (has_item && !drop_not_connected(snapshot.unavailable_items[i])) continue;
    if (i < snapshot.unavailable.size()) texts.push_back(std::move(snapshot.unavailable[i]));
    if (has_item) items.push_back(std::move(snapshot.unavailable_items[i]));
  }
  snapshot.unavailable = std::move(texts);
  snapshot.unavailable_items = std::move(items);
  // If the hidden gaps were all that made the state unknown, it becomes paused or idle. One
  // "native_activity_not_connected" gap, no activities and not paused ends as idle, hence the
  // plain mark.
  if (snapshot.state == ActivityState::unknown && snapshot.unavailable.empty() &&
      snapshot.activities.empty()) {
    snapshot.state = snapshot.paused ? ActivityState::paused : ActivityState::idle;
  }
  return snapshot;
}

std::expected<records::Status, std::string> read_shown_activity(std::chrono::milliseconds limit) {
  auto status = agents::read_host_activity(limit);
  if (!status) return std::unexpected(status.error());
  // Normalising comes first, because the hiding step matches texts to items by index.
  return hide_not_connected_gaps(normalize_activity_snapshot(std::move(*status)));
}

void TrayActivityTracker::round(AppShell& app, const std::optional<records::Status>& read,
                                bool low_space, RunRead run) {
  records::Status snapshot = read ? *read : activity_unavailable_placeholder();
  // Both setters run before the test below; called inside the `||`, the second would be skipped
  // whenever the first reported a change.
  bool help_changed = set_tray_help_session(snapshot.help_session.has_value());
  bool space_changed = set_tray_low_space(low_space);
  if (help_changed || space_changed) rebuild_tray(app);

  switch (run) {
    case RunRead::awaiting: awaiting_ = true; break;
    case RunRead::not_awaiting:
    case RunRead::failed: awaiting_ = false; break;
    // A timeout says nothing about the run, so the last answer stands and the blinking goes on.
    case RunRead::timed_out: break;
  }
  // Starts at true, so the first awaiting round shows the waiting icon at once. Rounds of
  // awaiting, timed_out, awaiting give true, false, true; a round without waiting resets it.
  blink_ = awaiting_ ? !blink_ : false;

  ActivityLine line = tray_activity_label(snapshot, awaiting_, blink_);
  // Skips the drawing and the shell calls when nothing visible changed. Before the first success
  // `applied_` is empty and equals no line, so a tray created later still gets its icon.
  if (applied_ == line) return;
  const std::string id(tray_id);
  if (!app.has_tray(id)) return;
  // A failed icon change is tried again next round, so the line is remembered only after it.
  if (!app.set_tray_icon(id, activity_tray_icon(line.icon_state, line.unavailable))) return;
  (void)app.set_tray_tooltip(id, std::string(tray_tooltip) + " \xE2\x80\x94 " + line.label);
  applied_ = std::move(line);
}

}  // namespace quelby::shell
