#include "consent-prompt/prompt_window.hpp"

#include "platform/toolkit_loop.hpp"

#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace quelby::consent_prompt {
namespace {

void set_colour(cairo_t* cr, const Rgb& c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void draw_fill(cairo_t* cr, const FillItem& item) {
  set_colour(cr, item.colour);
  cairo_rectangle(cr, item.rect.left, item.rect.top, item.rect.right - item.rect.left, item.rect.bottom - item.rect.top);
  cairo_fill(cr);
}

void draw_button(cairo_t* cr, const ButtonItem& item) {
  // The outline runs along the inside of the rectangle on pixel centres.
  const double left = item.rect.left + 0.5, top = item.rect.top + 0.5;
  const double right = item.rect.right - 0.5, bottom = item.rect.bottom - 0.5;
  const double r = item.corner / 2.0;
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - r, top + r, r, -M_PI / 2, 0);
  cairo_arc(cr, right - r, bottom - r, r, 0, M_PI / 2);
  cairo_arc(cr, left + r, bottom - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, left + r, top + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  set_colour(cr, item.fill);
  cairo_fill_preserve(cr);
  set_colour(cr, item.outline);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
}

// A layout for cr in the chosen font.
PangoLayout* font_layout(cairo_t* cr, const FontChoice& choice) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, choice.face.c_str());
  pango_font_description_set_absolute_size(font, choice.pixel_height * PANGO_SCALE);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(choice.weight));
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  return layout;
}

void draw_text(cairo_t* cr, const TextItem& item) {
  const int width = item.rect.right - item.rect.left;
  const int height = item.rect.bottom - item.rect.top;
  PangoLayout* layout = font_layout(cr, item.font);
  // A single line that is not cut runs past its rectangle and is clipped there, as a wrapped
  // label would no longer fit the button; every other text is laid out to the rectangle's width.
  const bool unbounded = (item.flags & single_line) && !(item.flags & end_ellipsis);
  pango_layout_set_width(layout, unbounded ? -1 : width * PANGO_SCALE);
  if (item.flags & single_line) pango_layout_set_single_paragraph_mode(layout, TRUE);
  if (item.flags & word_break) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_height(layout, height * PANGO_SCALE);  // lines past the rectangle are cut with "…"
  }
  if (item.flags & end_ellipsis) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  if ((item.flags & centre) && !unbounded) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout, item.text.c_str(), -1);
  int text_width = 0, text_height = 0;
  pango_layout_get_pixel_size(layout, &text_width, &text_height);
  const int x = ((item.flags & centre) && unbounded) ? item.rect.left + (width - text_width) / 2 : item.rect.left;
  const int y = (item.flags & vertical_centre) ? item.rect.top + (height - text_height) / 2 : item.rect.top;
  cairo_save(cr);
  cairo_rectangle(cr, item.rect.left, item.rect.top, width, height);
  cairo_clip(cr);
  set_colour(cr, item.colour);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Events of the desktop facility's own connection: the socket becomes readable, or events were
// already read off it by an earlier request.
struct DesktopSource {
  GSource base;
  platform::X11DesktopWindows* desktop;
  gpointer fd_tag;
};

gboolean desktop_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<DesktopSource*>(source)->desktop->has_queued_events();
}

gboolean desktop_check(GSource* source) {
  auto* s = reinterpret_cast<DesktopSource*>(source);
  return s->desktop->has_queued_events() || (g_source_query_unix_fd(source, s->fd_tag) & G_IO_IN) != 0;
}

gboolean desktop_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<DesktopSource*>(source)->desktop->dispatch();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs desktop_source_funcs{desktop_prepare, desktop_check, desktop_dispatch, nullptr, nullptr, nullptr};

// The loop serves only the most urgent of the sources that are ready, and the toolkit draws below
// the window system's events: another program that sends the window made-up events without pause
// (the server hands them to the program that made the window, whatever it asked for), or draws
// without pause where the desktop watch sees it, keeps one of the two connections readable all the
// time, and the prompt's face (its first picture, or a notice's new face) would never be drawn
// while the person clicked on what was there before. Both connections are served just below
// drawing: a drawing asked for comes first, and the two, each ready, are served together, so
// neither keeps the other's clicks and keys from the prompt.
// The platform's helper puts the toolkit's own source there.
const gint below_drawing = platform::toolkit_priority_below_drawing();

struct WindowRun {
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  // The prompt's picture, drawn once: the window shows exactly these pixels, so that what the
  // screen shows can be read back and compared with them.
  cairo_surface_t* image = nullptr;
  std::vector<std::uint32_t> pixels;
  gulong after_paint = 0;
  gulong before_paint = 0;
  GdkFrameClock* frame_clock = nullptr;
  std::unique_ptr<ConsentPrompt> prompt;
  guint timeout_timer = 0;
  guint guard_timer = 0;
  // The guard's last tick put off its look for a face waiting to be drawn.
  bool look_put_off = false;
  bool brought_forward = false;
  // The stamps of the latest left-button presses, and key presses, the toolkit took off its
  // connection, newest last.
  std::vector<std::uint32_t> heard_presses;
  std::vector<std::uint32_t> heard_keys;
};

// The window's own press of the left button: a core event (the toolkit takes core events, see
// start_toolkit) that the server, not another program, sent.
bool is_own_press(const XEvent& event) {
  return event.type == ButtonPress && !event.xany.send_event && event.xbutton.button == Button1;
}

// The window's own key press, of any key, that the server sent: the prompt asks only whether
// Escape from a device reached it (a key press the window heard only keeps the prompt from taking
// that Escape as a refusal again).
bool is_own_key_press(const XEvent& event) {
  return event.type == KeyPress && !event.xany.send_event;
}

void note(std::vector<std::uint32_t>& heard, std::uint32_t time) {
  if (heard.size() >= 16) heard.erase(heard.begin());
  heard.push_back(time);
}

// Notes each press and key press as the toolkit reads it off its connection, before it is handled.
GdkFilterReturn note_press(GdkXEvent* native, GdkEvent*, gpointer data) {
  const auto& event = *static_cast<const XEvent*>(native);
  auto* run = static_cast<WindowRun*>(data);
  if (is_own_press(event)) note(run->heard_presses, static_cast<std::uint32_t>(event.xbutton.time));
  if (is_own_key_press(event)) note(run->heard_keys, static_cast<std::uint32_t>(event.xkey.time));
  return GDK_FILTER_CONTINUE;
}

// Events another program made up and sent to the window (the server hands those to the program
// that made the window, whatever it selected). A program sending them without pause on a loaded
// machine kept the person's press and release, behind them in the toolkit's queue, from being
// handled for as long as it went on. A source of the prompt's own takes them all off that queue at
// each turn of the loop, in one
// pass over what is there (and no more, however fast they come), keeping the rest in order: they
// cost next to nothing and the person's events come next. Only what any program may do to the
// prompt stays for the toolkit: a release on Don't allow and Escape, which refuse (and end the
// prompt at the first), and the window manager's messages (closing refuses too). Its made-up word
// of where the window is goes too: the prompt asks the server where its window is, and a flood of
// them with changing sizes had the toolkit lay out and draw the prompt again at every one, so the
// person's click on Allow never counted.
bool made_up_event_counts(const XEvent& event, Atom protocols) {
  switch (event.type) {
    case ClientMessage: return protocols != None && event.xclient.message_type == protocols;
    // The prompt's window fills its toplevel: the point is the prompt's own.
    case ButtonRelease:
      return event.xbutton.button == Button1 && contains(deny_button, static_cast<std::uint16_t>(event.xbutton.x),
                                                         static_cast<std::uint16_t>(event.xbutton.y));
    case KeyPress: {
      XKeyEvent key = event.xkey;
      return XLookupKeysym(&key, 0) == XK_Escape;
    }
    default: return false;
  }
}

// Of the made-up events the toolkit is still handed, each of the window manager's messages matters
// only as the latest of its kind: another program sending them without pause (each a piece of
// work for the toolkit, a ping an answer) could keep the person's release behind them unhandled.
// Each pass keeps the last one of a kind and takes the rest off. A release on Don't allow and Escape end the
// prompt at the first: those have no kind here.
struct MadeUpKind {
  int type = 0;
  Window window = None;
  long what = 0;  // the message's protocol
  bool operator==(const MadeUpKind&) const = default;
};

std::optional<MadeUpKind> kind_of_made_up(const XEvent& event) {
  if (event.type == ClientMessage) return MadeUpKind{ClientMessage, event.xclient.window, event.xclient.data.l[0]};
  return std::nullopt;
}

struct MadeUpSource {
  GSource base;
  Display* display;
  Atom protocols;  // looked up beforehand: a look at the queue may not ask the server
  bool found;
  int plain;        // events at the queue's front before one that carries data of its own
  bool generic_seen;
  // The kinds of counted made-up events seen in this look at the queue; past the last slot every
  // further one is taken as a repeat.
  std::array<MadeUpKind, 16> kinds;
  std::size_t kinds_seen;
};

bool is_dropped(const XEvent& event, Atom protocols) {
  return event.xany.send_event && !made_up_event_counts(event, protocols);
}

// A counted made-up event of a kind already seen in this look: one of them is taken off.
bool repeats_a_kind(MadeUpSource& source, const XEvent& event) {
  if (!event.xany.send_event) return false;
  const auto kind = kind_of_made_up(event);
  if (!kind) return false;
  const auto seen = source.kinds.begin() + static_cast<std::ptrdiff_t>(source.kinds_seen);
  if (std::find(source.kinds.begin(), seen, *kind) != seen) return true;
  if (source.kinds_seen == source.kinds.size()) return true;
  source.kinds[source.kinds_seen++] = *kind;
  return false;
}

Bool find_dropped(Display*, XEvent* event, XPointer data) {
  auto* source = reinterpret_cast<MadeUpSource*>(data);
  if (!source->generic_seen && (is_dropped(*event, source->protocols) || repeats_a_kind(*source, *event))) {
    source->found = true;
  }
  // An extension's event with data of its own (the toolkit takes core events, so none is
  // expected) loses that data once taken off and put back: a pass ends before it.
  if (event->type == GenericEvent) source->generic_seen = true;
  if (!source->generic_seen) ++source->plain;
  return False;  // takes none
}

bool dropped_queued(GSource* base) {
  auto* source = reinterpret_cast<MadeUpSource*>(base);
  source->found = false;
  source->plain = 0;
  source->generic_seen = false;
  source->kinds_seen = 0;
  XEvent unused{};
  XCheckIfEvent(source->display, &unused, find_dropped, reinterpret_cast<XPointer>(source));
  return source->found;
}

gboolean made_up_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return dropped_queued(source);
}

gboolean made_up_check(GSource* source) { return dropped_queued(source); }

gboolean made_up_dispatch(GSource* base, GSourceFunc, gpointer) {
  auto* source = reinterpret_cast<MadeUpSource*>(base);
  Display* display = source->display;
  dropped_queued(base);
  std::vector<XEvent> taken;
  for (int left = std::min(source->plain, XEventsQueued(display, QueuedAlready)); left > 0; --left) {
    XEvent event{};
    XNextEvent(display, &event);
    if (!is_dropped(event, source->protocols)) taken.push_back(event);
  }
  // Each goes back to the front of the queue, the last first; of a kind only the latest.
  source->kinds_seen = 0;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (!repeats_a_kind(*source, *it)) XPutBackEvent(display, &*it);
  }
  return G_SOURCE_CONTINUE;
}

// What the prompt makes of another program's made-up events before its toolkit does.
struct MadeUpFilter {
  Atom protocols = None;
  Window window = None;  // the prompt's own
  ConsentPrompt* prompt = nullptr;
  // A made-up release on Don't allow, to be answered once the toolkit's turn is over, and where.
  guint refusal = 0;
  std::int32_t x = 0, y = 0;
};

gboolean refuse_from_made_up_release(gpointer data) {
  auto* filter = static_cast<MadeUpFilter*>(data);
  filter->refusal = 0;
  filter->prompt->on_sent_release(filter->x, filter->y);
  return G_SOURCE_REMOVE;
}

// What the toolkit reads itself: it goes on reading until it has an event of its own to hand on,
// and a made-up event that it makes nothing of is no event, so while another program sent them
// faster than they were read the toolkit never ended its turn (no drawing, no click, not even the
// answer's time limit). Each is handed on as an empty event instead: the turn ends with it, and
// the source above takes the rest.
// A made-up release on Don't allow is another program's word that the prompt be refused, as its
// made-up close and Escape are: the prompt answers it here, since the toolkit hands a button's
// event on only to a window it knows the pointer to be over, and another program sends it
// wherever the pointer is. Answered after the toolkit's turn, never inside its reading of the
// window's events. A made-up press, or a release anywhere else, answers nothing.
GdkFilterReturn take_made_up(GdkXEvent* native, GdkEvent* event, gpointer data) {
  const auto& x = *static_cast<const XEvent*>(native);
  auto* filter = static_cast<MadeUpFilter*>(data);
  if (!x.xany.send_event) return GDK_FILTER_CONTINUE;
  const bool refuses = x.type == ButtonRelease && x.xbutton.window == filter->window &&
                       made_up_event_counts(x, filter->protocols);
  if (refuses && filter->refusal == 0) {
    filter->x = x.xbutton.x;
    filter->y = x.xbutton.y;
    filter->refusal = g_idle_add_full(below_drawing, refuse_from_made_up_release, filter, nullptr);
  }
  if (!refuses && !is_dropped(x, filter->protocols)) return GDK_FILTER_CONTINUE;
  event->any.type = GDK_NOTHING;
  return GDK_FILTER_TRANSLATE;
}

GSourceFuncs made_up_source_funcs{made_up_prepare, made_up_check, made_up_dispatch, nullptr, nullptr, nullptr};

struct QueuedEvent {
  bool (*kind)(const XEvent&) = nullptr;
  std::uint32_t time = 0;
  bool found = false;
};

// Looks at each event waiting in the connection's queue and takes none.
Bool find_queued_event(Display*, XEvent* event, XPointer data) {
  auto* wanted = reinterpret_cast<QueuedEvent*>(data);
  // A button's and a key's events keep their time at the same place.
  if (wanted->kind(*event) && static_cast<std::uint32_t>(event->xbutton.time) == wanted->time) wanted->found = true;
  return False;
}

// Whether the window was given the event of that kind stamped `time`: after a round trip on the
// toolkit's connection every event the server sent the window before it is there, read by the
// toolkit already (noted in `heard`) or still in the queue.
bool window_heard(WindowRun& run, const std::vector<std::uint32_t>& heard, bool (*kind)(const XEvent&),
                  std::uint32_t time) {
  if (run.window == nullptr) return true;
  GdkDisplay* display = gtk_widget_get_display(run.window);
  if (!GDK_IS_X11_DISPLAY(display)) return true;
  gdk_display_sync(display);
  if (std::find(heard.begin(), heard.end(), time) != heard.end()) return true;
  QueuedEvent wanted{kind, time, false};
  XEvent unused{};
  XCheckIfEvent(GDK_DISPLAY_XDISPLAY(display), &unused, find_queued_event, reinterpret_cast<XPointer>(&wanted));
  return wanted.found;
}

// The prompt's own cursor, an arrow whose tip is its hot spot: black ("X") with a white inside
// ("."), the rest transparent. The prompt knows every pixel of it, so the cursor the screen shows
// over the prompt can be told from any other.
constexpr const char* own_cursor_rows[] = {
    "X           ", "XX          ", "X.X         ", "X..X        ", "X...X       ", "X....X      ",
    "X.....X     ", "X......X    ", "X.......X   ", "X........X  ", "X.........X ", "X......XXXXX",
    "X...X..X    ", "X..XX..X    ", "X.X  X..X   ", "XX   X..X   ", "X     X..X  ", "      X..X  ",
    "       XX   ",
};

platform::CursorPicture own_cursor_picture() {
  platform::CursorPicture picture;
  picture.height = static_cast<std::int32_t>(std::size(own_cursor_rows));
  picture.width = static_cast<std::int32_t>(std::strlen(own_cursor_rows[0]));
  for (const char* row : own_cursor_rows) {
    for (const char* c = row; *c != '\0'; ++c) {
      // Premultiplied: an opaque pixel is its colour, a transparent one is zero.
      picture.pixels.push_back(*c == 'X' ? 0xFF000000u : *c == '.' ? 0xFFFFFFFFu : 0u);
    }
  }
  return picture;
}

// Sets the prompt's own cursor on its windows; the toolkit keeps it there.
void set_own_cursor(WindowRun& run, const platform::CursorPicture& picture) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width, picture.height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < picture.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t{y} * stride);
    for (int x = 0; x < picture.width; ++x) row[x] = picture.pixels[std::size_t(y) * picture.width + x];
  }
  cairo_surface_mark_dirty(surface);
  GdkCursor* cursor =
      gdk_cursor_new_from_surface(gtk_widget_get_display(run.window), surface, picture.hot_x, picture.hot_y);
  cairo_surface_destroy(surface);
  if (cursor == nullptr) return;
  for (GtkWidget* widget : {run.window, run.area}) {
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_cursor(gdk, cursor);
  }
  // The toolkit gives the cursor to the server only once the pointer is over the window; the
  // server shows it from the first moment on, so that a pointer just brought over the prompt never
  // shows the desktop's cursor there.
  if (GdkWindow* top = gtk_widget_get_window(run.window); top != nullptr && GDK_IS_X11_WINDOW(top)) {
    XDefineCursor(GDK_WINDOW_XDISPLAY(top), gdk_x11_window_get_xid(top), gdk_x11_cursor_get_xcursor(cursor));
  }
  g_object_unref(cursor);
}

// Another program could set up a grab of the buttons on the prompt's own window, which would take
// the person's press from the prompt without a word (a grab on a window that holds the prompt is
// told by the grab watch instead). The server lets one program hold a given button grab on a
// window: the prompt holds every one on its window, on the toolkit's connection, before the window
// is shown, reported to the toolkit's windows as they would be without it.
void hold_own_button_grab(GdkWindow* top) {
  Display* display = GDK_WINDOW_XDISPLAY(top);
  XGrabButton(display, AnyButton, AnyModifier, gdk_x11_window_get_xid(top), True,
              ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, None, None);
  XSync(display, False);
}

// Draws the picture into an image of the prompt's size and keeps its pixels.
void make_picture(WindowRun& run) {
  auto texts = run.prompt->texts();
  if (run.image != nullptr) cairo_surface_destroy(run.image);
  run.image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, prompt_width, prompt_height);
  cairo_t* cr = cairo_create(run.image);
  draw_display_list(cr, paint_prompt(texts ? &*texts : nullptr, line_fits));
  cairo_destroy(cr);
  cairo_surface_flush(run.image);
  const unsigned char* data = cairo_image_surface_get_data(run.image);
  const int stride = cairo_image_surface_get_stride(run.image);
  run.pixels.clear();
  run.pixels.reserve(std::size_t{prompt_width} * prompt_height);
  for (int y = 0; y < prompt_height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t{y} * stride);
    for (int x = 0; x < prompt_width; ++x) run.pixels.push_back(row[x] & 0xFFFFFFu);
  }
}

// The native windows the toolkit keeps inside the prompt's window.
void collect_native(GdkWindow* parent, std::vector<platform::DesktopWindow>& out, int depth) {
  if (depth > 16) return;
  GList* children = gdk_window_peek_children(parent);
  for (GList* it = children; it != nullptr; it = it->next) {
    auto* child = static_cast<GdkWindow*>(it->data);
    if (gdk_window_has_native(child) && GDK_IS_X11_WINDOW(child)) out.push_back(gdk_x11_window_get_xid(child));
    collect_native(child, out, depth + 1);
  }
}

std::vector<platform::DesktopWindow> own_windows(WindowRun& run) {
  std::vector<platform::DesktopWindow> out;
  if (run.window == nullptr) return out;
  if (GdkWindow* top = gtk_widget_get_window(run.window)) collect_native(top, out, 0);
  return out;
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, run->image, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return TRUE;
}

// A frame has gone to the server: once the server has answered a round trip after it, the screen
// shows it, and the prompt reads back whether it does.
void on_after_paint(GdkFrameClock*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (run->window == nullptr) return;
  gdk_display_sync(gtk_widget_get_display(run->window));
  run->prompt->end_own_paint();
}

// A frame is about to be drawn: what the screen was drawn with before it is another program's.
void on_before_paint(GdkFrameClock*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (run->window == nullptr) return;
  run->prompt->begin_own_paint();
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // A press another program sent is no press at all; the second and third of a double or triple
  // click repeat the first one's press.
  if (event->send_event || event->type != GDK_BUTTON_PRESS) return TRUE;
  if (event->button == GDK_BUTTON_PRIMARY) {
    static_cast<WindowRun*>(data)->prompt->on_window_press(static_cast<std::int32_t>(std::floor(event->x)),
                                                           static_cast<std::int32_t>(std::floor(event->y)),
                                                           event->time);
  }
  return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) {
    auto& prompt = *static_cast<WindowRun*>(data)->prompt;
    const auto x = static_cast<std::int32_t>(std::floor(event->x));
    const auto y = static_cast<std::int32_t>(std::floor(event->y));
    // A release another program sent never reaches here: the prompt took it before the toolkit
    // (on Don't allow it refuses, as any program can close the prompt; it is never one on Allow).
    if (!event->send_event) prompt.on_button_release(x, y, event->time);
  }
  return TRUE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval == GDK_KEY_Escape) {
    static_cast<WindowRun*>(data)->prompt->on_escape();
    return TRUE;
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowRun*>(data)->prompt->on_close();
  return TRUE;  // the prompt destroys the window itself
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (!run->brought_forward) {
    // Once: ask for the keyboard focus, so that Escape reaches the prompt. Refused, the prompt
    // stays on top and the mouse and the timers still work.
    run->brought_forward = true;
    gtk_window_present(GTK_WINDOW(widget));
  }
  // The server shows the window now, and only now can it be seen; so too when another program
  // hid it and showed it again under the pointer.
  run->prompt->mark_shown();
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  run->window = nullptr;
  for (guint* timer : {&run->timeout_timer, &run->guard_timer}) {
    if (*timer != 0) g_source_remove(*timer);
    *timer = 0;
  }
  // Destroyed before the loop ran (the prompt ended before it could ask), there is none to end.
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean on_timeout_timer(gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  run->timeout_timer = 0;
  run->prompt->on_timeout_timer();
  return G_SOURCE_REMOVE;
}

gboolean on_guard_timer(gpointer data);

// Each tick is set for the interval after the last one ended, not after it began: a tick that a
// busy server kept longer than the interval would otherwise be due again at once, every time, and
// the toolkit's drawing, which gives way to a due timer, would not come for as long as the server
// stayed busy; a notice's new face then stayed undrawn while the person clicked on the old one.
// A look waits on the server for each of its many questions, seconds in all while another program
// keeps the server busy: the next one comes no sooner than the last one took, and it is served
// below drawing with both connections, so that the loop spends at least half its time on the
// person's presses and on drawing, and a face asked for is drawn before the next look.
void set_guard_timer(WindowRun& run, guint after_ms) {
  run.guard_timer = g_timeout_add_full(below_drawing, after_ms, on_guard_timer, &run, nullptr);
}

gboolean on_guard_timer(gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  run->guard_timer = 0;
  // A notice's new face made and not yet drawn (the toolkit's paint, due a frame later, comes
  // after a timer due now): the screen can only show the old one, and a look now would keep the
  // notice from the person for as long as it takes. Put off once, so that a face that never
  // gets drawn (the window hidden) still has the guard look.
  if (run->prompt->face_waits_to_be_drawn() && !std::exchange(run->look_put_off, true)) {
    set_guard_timer(*run, guard_interval_ms);
    return G_SOURCE_REMOVE;
  }
  run->look_put_off = false;
  const gint64 began = g_get_monotonic_time();
  run->prompt->on_guard_timer();
  const gint64 took_ms = (g_get_monotonic_time() - began) / 1000;
  if (run->window != nullptr) {
    set_guard_timer(*run, static_cast<guint>(std::clamp<gint64>(took_ms, guard_interval_ms, answer_timeout_ms)));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void draw_display_list(cairo_t* cr, const std::vector<DisplayItem>& items) {
  for (const auto& item : items) {
    if (auto* fill = std::get_if<FillItem>(&item)) draw_fill(cr, *fill);
    else if (auto* button = std::get_if<ButtonItem>(&item)) draw_button(cr, *button);
    else if (auto* text = std::get_if<TextItem>(&item)) draw_text(cr, *text);
  }
}

bool heading_fits(std::string_view heading) { return line_fits(heading_item(std::string(heading))); }

bool line_fits(const TextItem& item) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = font_layout(cr, item.font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, item.text.c_str(), static_cast<int>(item.text.size()));
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return width <= item.rect.right - item.rect.left;
}

std::expected<Answer, std::string> run_prompt_window(PromptState state, platform::X11DesktopWindows& desktop) {
  const ScreenPoint place = place_prompt(state.request.near, desktop);
  WindowRun run;
  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (run.window == nullptr) return std::unexpected("cannot create the prompt window");
  GtkWindow* window = GTK_WINDOW(run.window);
  gtk_window_set_title(window, prompt_title);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_gravity(window, GDK_GRAVITY_STATIC);
  gtk_window_set_default_size(window, prompt_width, prompt_height);
  gtk_window_move(window, place.x, place.y);

  GtkWidget* area = gtk_drawing_area_new();
  run.area = area;
  gtk_widget_set_size_request(area, prompt_width, prompt_height);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  gtk_container_add(GTK_CONTAINER(window), area);

  run.prompt = std::make_unique<ConsentPrompt>(
      desktop, PromptWindowHooks{[&run] {
                                   if (run.window != nullptr) gtk_widget_destroy(run.window);
                                 },
                                 [&run]() -> ScreenPoint {
                                   GdkWindow* gdk = run.window ? gtk_widget_get_window(run.window) : nullptr;
                                   gint x = 0, y = 0;
                                   if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
                                   return {x, y};
                                 },
                                 [&run]() -> const std::vector<std::uint32_t>& { return run.pixels; },
                                 [&run] { return own_windows(run); },
                                 [&run] {
                                   if (run.window != nullptr) gtk_widget_queue_draw(run.area);
                                 },
                                 [&run] {
                                   if (run.window == nullptr) return;
                                   make_picture(run);
                                   gtk_widget_queue_draw(run.area);
                                 },
                                 [&run](std::uint32_t time) {
                                   return window_heard(run, run.heard_presses, is_own_press, time);
                                 },
                                 [&run](std::uint32_t time) {
                                   return window_heard(run, run.heard_keys, is_own_key_press, time);
                                 }});
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), &run);
  g_signal_connect(area, "button-press-event", G_CALLBACK(on_button_press), &run);
  g_signal_connect(area, "button-release-event", G_CALLBACK(on_button_release), &run);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), &run);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &run);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), &run);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &run);

  gtk_widget_realize(run.window);
  GdkWindow* gdk_window = gtk_widget_get_window(run.window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
    gtk_widget_destroy(run.window);
    return std::unexpected("the prompt window is not an X11 window");
  }
  state.window = gdk_x11_window_get_xid(gdk_window);
  gdk_window_add_filter(nullptr, note_press, &run);
  hold_own_button_grab(gdk_window);
  state.own_cursor = own_cursor_picture();
  set_own_cursor(run, *state.own_cursor);
  state.shown_at = desktop.now_ms();
  state.on_screen = false;
  run.prompt->store(std::move(state));
  make_picture(run);
  run.frame_clock = gdk_window_get_frame_clock(gdk_window);
  if (run.frame_clock != nullptr) {
    // Held until the run ends, so that the handler can go before run does.
    g_object_ref(run.frame_clock);
    run.after_paint = g_signal_connect(run.frame_clock, "after-paint", G_CALLBACK(on_after_paint), &run);
    run.before_paint = g_signal_connect(run.frame_clock, "before-paint", G_CALLBACK(on_before_paint), &run);
  }
  gtk_widget_show_all(run.window);
  gdk_display_flush(gtk_widget_get_display(run.window));

  run.prompt->install_watches();
  // Gone already when the prompt ended before it could ask (a watch it cannot do without would
  // not start).
  if (run.window != nullptr) {
    auto* source = reinterpret_cast<DesktopSource*>(g_source_new(&desktop_source_funcs, sizeof(DesktopSource)));
    source->desktop = &desktop;
    source->fd_tag = g_source_add_unix_fd(&source->base, desktop.connection_fd(), G_IO_IN);
    g_source_set_priority(&source->base, below_drawing);
    g_source_attach(&source->base, nullptr);
    // Served with the toolkit's events, after them at each turn.
    auto* made_up = reinterpret_cast<MadeUpSource*>(g_source_new(&made_up_source_funcs, sizeof(MadeUpSource)));
    made_up->display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(run.window));
    made_up->protocols = XInternAtom(made_up->display, "WM_PROTOCOLS", False);
    g_source_set_priority(&made_up->base, below_drawing);
    g_source_attach(&made_up->base, nullptr);
    MadeUpFilter filter{made_up->protocols, gdk_x11_window_get_xid(gdk_window), run.prompt.get()};
    gdk_window_add_filter(nullptr, take_made_up, &filter);
    if (!platform::put_toolkit_events_below_drawing()) {
      static constexpr char line[] =
          "quelby-consent-prompt: the toolkit's source of window events was not found; another program sending "
          "the window events without pause could keep its face from being drawn\n";
      [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
    }
    run.timeout_timer = g_timeout_add(answer_timeout_ms, on_timeout_timer, &run);
    set_guard_timer(run, guard_interval_ms);
    gtk_widget_queue_draw(run.window);

    gtk_main();

    gdk_window_remove_filter(nullptr, take_made_up, &filter);
    if (filter.refusal != 0) g_source_remove(filter.refusal);
    for (GSource* own : {&source->base, &made_up->base}) {
      g_source_destroy(own);
      g_source_unref(own);
    }
  }
  gdk_window_remove_filter(nullptr, note_press, &run);
  run.prompt->remove_watches();
  if (run.frame_clock != nullptr) {
    for (gulong handler : {run.after_paint, run.before_paint}) {
      if (g_signal_handler_is_connected(run.frame_clock, handler)) g_signal_handler_disconnect(run.frame_clock, handler);
    }
    g_object_unref(run.frame_clock);
  }
  if (run.image != nullptr) cairo_surface_destroy(run.image);
  return run.prompt->final_answer();
}

}  // namespace quelby::consent_prompt
