// The helper's desktop over X11 (libxcb). Top-level windows are the window manager's clients
// plus mapped override-redirect windows (menus, tooltips), in the server's stacking order; window
// kinds come from _NET_WM_WINDOW_TYPE, owners from WM_TRANSIENT_FOR, frames from
// _NET_FRAME_EXTENTS. Monitors come from RandR. Window pictures are read from the Composite
// pixmap of the window's frame (so covered windows still show), monitors and screen copies from
// the root window through MIT-SHM; the pointer comes from XFixes.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "panestream-helper/desktop.hpp"
#include "panestream-helper/text_units.hpp"
#include "platform/x11_connection.hpp"

namespace quelby::panestream {
namespace {

// Property reads are capped: a window can publish anything.
constexpr std::uint32_t property_limit_words = 16 * 1024;
constexpr std::size_t class_name_limit = 127;
// A screen's picture is read in this many pieces of rows, so that the first ones are converted while
// the server copies the rest.
constexpr std::uint16_t picture_pieces = 4;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

enum AtomIndex : std::size_t {
  net_client_list_stacking,
  net_wm_state,
  net_wm_state_hidden,
  net_wm_state_above,
  net_wm_desktop,
  net_current_desktop,
  net_wm_window_type,
  type_desktop,
  type_dock,
  type_toolbar,
  type_menu,
  type_utility,
  type_splash,
  type_dialog,
  type_dropdown_menu,
  type_popup_menu,
  type_tooltip,
  type_notification,
  type_combo,
  type_normal,
  net_frame_extents,
  net_wm_pid,
  net_wm_name,
  utf8_string,
  wm_state,
  net_active_window,
  atom_count
};

constexpr std::array<const char*, atom_count> atom_names = {
    "_NET_CLIENT_LIST_STACKING", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE",
    "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_FRAME_EXTENTS", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING", "WM_STATE", "_NET_ACTIVE_WINDOW"};

enum class Kind { normal, dialog, tool, menu, combo, tooltip, desktop, dock };

// X cursor names (font cursors and the CSS names of cursor themes) of the standard shapes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> cursor_names = {{
    {"left_ptr", "default"},           {"default", "default"},
    {"arrow", "default"},              {"top_left_arrow", "default"},
    {"xterm", "text"},                 {"text", "text"},
    {"ibeam", "text"},                 {"hand1", "pointer"},
    {"hand2", "pointer"},              {"pointer", "pointer"},
    {"pointing_hand", "pointer"},      {"watch", "wait"},
    {"wait", "wait"},                  {"left_ptr_watch", "progress"},
    {"progress", "progress"},          {"crosshair", "crosshair"},
    {"cross", "crosshair"},            {"tcross", "crosshair"},
    {"fleur", "move"},                 {"move", "move"},
    {"all-scroll", "move"},            {"sb_h_double_arrow", "ew-resize"},
    {"h_double_arrow", "ew-resize"},   {"ew-resize", "ew-resize"},
    {"col-resize", "ew-resize"},       {"sb_v_double_arrow", "ns-resize"},
    {"v_double_arrow", "ns-resize"},   {"ns-resize", "ns-resize"},
    {"row-resize", "ns-resize"},       {"bottom_right_corner", "nwse-resize"},
    {"top_left_corner", "nwse-resize"}, {"nwse-resize", "nwse-resize"},
    {"size_fdiag", "nwse-resize"},     {"bottom_left_corner", "nesw-resize"},
    {"top_right_corner", "nesw-resize"}, {"nesw-resize", "nesw-resize"},
    {"size_bdiag", "nesw-resize"},     {"not-allowed", "not-allowed"},
    {"crossed_circle", "not-allowed"}, {"forbidden", "not-allowed"},
    {"no-drop", "not-allowed"},        {"question_arrow", "help"},
    {"help", "help"},                  {"whats_this", "help"},
}};

struct CursorImage {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t serial = 0;
  std::string name;
  std::vector<std::uint32_t> argb;  // premultiplied
};

// A BGRA picture being made, wherever its bytes live (a frame of its own or a reader's memory).
struct Canvas {
  std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Paints a premultiplied ARGB cursor into a BGRA picture whose top-left lies at (origin_x, origin_y).
void draw_cursor(const Canvas& frame, const CursorImage& cursor, std::int32_t origin_x, std::int32_t origin_y) {
  const std::int64_t left = static_cast<std::int64_t>(cursor.x) - cursor.hot_x - origin_x;
  const std::int64_t top = static_cast<std::int64_t>(cursor.y) - cursor.hot_y - origin_y;
  for (std::uint32_t row = 0; row < cursor.height; ++row) {
    const std::int64_t y = top + row;
    if (y < 0 || y >= frame.height) continue;
    for (std::uint32_t column = 0; column < cursor.width; ++column) {
      const std::int64_t x = left + column;
      if (x < 0 || x >= frame.width) continue;
      const std::uint32_t source = cursor.argb[static_cast<std::size_t>(row) * cursor.width + column];
      const std::uint32_t alpha = source >> 24;
      if (alpha == 0) continue;
      std::uint8_t* pixel = frame.pixels + (static_cast<std::size_t>(y) * frame.width + x) * 4;
      const std::array<std::uint32_t, 3> channels = {source & 0xFF, (source >> 8) & 0xFF, (source >> 16) & 0xFF};
      for (std::size_t c = 0; c < 3; ++c) {
        const std::uint32_t value = channels[c] + ((255 - alpha) * pixel[c] + 127) / 255;
        pixel[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
      }
    }
  }
}

class X11Connection {
 public:
  X11Connection() = default;
  ~X11Connection() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  std::expected<void, std::string> open(X11SharedMemory sharing) {
    int screen_number = 0;
    connection_ = platform::connect_x11(nullptr, &screen_number);
    if (xcb_connection_has_error(connection_) != 0) return std::unexpected("cannot open the display");
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_number && iterator.rem > 0; ++i) xcb_screen_next(&iterator);
    if (iterator.rem == 0) return std::unexpected("the display has no screen");
    screen_ = iterator.data;
    std::array<xcb_intern_atom_cookie_t, atom_count> cookies{};
    for (std::size_t i = 0; i < atom_count; ++i) {
      cookies[i] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(atom_names[i])),
                                   atom_names[i]);
    }
    for (std::size_t i = 0; i < atom_count; ++i) {
      auto reply = take(xcb_intern_atom_reply(connection_, cookies[i], nullptr));
      atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    auto xfixes = take(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 4, 0), nullptr));
    has_xfixes_ = xfixes != nullptr;
    auto composite = take(xcb_composite_query_version_reply(connection_, xcb_composite_query_version(connection_, 0, 4), nullptr));
    has_composite_ = composite != nullptr && (composite->major_version > 0 || composite->minor_version >= 2);
    auto shm = take(xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), nullptr));
    // Memory is shared only over a local socket: a server reached over TCP shares none with us
    // (nor can it tell our account, which a System V segment needs). Descriptors pass there, and
    // the server takes them from version 1.2 on.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const bool local = ::getsockname(xcb_get_file_descriptor(connection_), reinterpret_cast<sockaddr*>(&address),
                                     &length) == 0 &&
                       address.ss_family == AF_UNIX;
    has_shm_ = shm != nullptr && local;
    shm_takes_memory_files_ = sharing == X11SharedMemory::best && local && shm != nullptr &&
                              (shm->major_version > 1 || (shm->major_version == 1 && shm->minor_version >= 2));
    return {};
  }

  xcb_connection_t* c() const { return connection_; }
  xcb_window_t root() const { return screen_->root; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_atom_t atom(AtomIndex index) const { return atoms_[index]; }
  bool has_xfixes() const { return has_xfixes_; }
  bool has_shm() const { return has_shm_; }
  // Whether the server attaches memory handed to it as a descriptor (an anonymous memory file).
  bool shm_takes_memory_files() const { return shm_takes_memory_files_; }

  // Redirects every top-level window into its own pixmap, once, so its whole picture can be read
  // even where other windows cover it. The server keeps painting the screen itself.
  bool redirect_windows() {
    std::call_once(redirect_once_, [&] {
      if (!has_composite_) return;
      auto cookie = xcb_composite_redirect_subwindows_checked(connection_, root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      auto error = take(xcb_request_check(connection_, cookie));
      redirected_ = error == nullptr;
    });
    return redirected_;
  }

  // A property's raw value (format 32 as words, 8 as bytes), capped.
  std::optional<std::vector<std::uint8_t>> property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                                    std::uint8_t* format = nullptr) const {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto reply = take(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, property_limit_words), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    if (format != nullptr) *format = reply->format;
    return std::vector<std::uint8_t>(data, data + std::max(length, 0));
  }

  std::vector<std::uint32_t> words(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) const {
    std::uint8_t format = 0;
    auto bytes = this->property(window, property, type, &format);
    std::vector<std::uint32_t> out;
    if (!bytes || format != 32 || bytes->size() < 4) return out;
    out.resize(bytes->size() / 4);
    std::memcpy(out.data(), bytes->data(), out.size() * 4);
    return out;
  }

  std::optional<std::uint32_t> word(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) const {
    auto values = words(window, property, type);
    if (values.empty()) return std::nullopt;
    return values.front();
  }

  std::optional<CursorImage> cursor() { return cursor(ask_cursor()); }

  // The pointer's picture asked for and taken apart, so the question can travel with others.
  std::optional<xcb_xfixes_get_cursor_image_and_name_cookie_t> ask_cursor() {
    if (!has_xfixes_) return std::nullopt;
    return xcb_xfixes_get_cursor_image_and_name(connection_);
  }

  std::optional<CursorImage> cursor(std::optional<xcb_xfixes_get_cursor_image_and_name_cookie_t> asked) {
    if (!asked) return std::nullopt;
    auto reply = take(xcb_xfixes_get_cursor_image_and_name_reply(connection_, *asked, nullptr));
    if (!reply) return std::nullopt;
    CursorImage image;
    image.x = reply->x;
    image.y = reply->y;
    image.hot_x = reply->xhot;
    image.hot_y = reply->yhot;
    image.width = reply->width;
    image.height = reply->height;
    image.serial = reply->cursor_serial;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_and_name_cursor_image(reply.get());
    const int count = xcb_xfixes_get_cursor_image_and_name_cursor_image_length(reply.get());
    if (pixels != nullptr && count >= 0 && static_cast<std::size_t>(count) >= std::size_t{image.width} * image.height) {
      image.argb.assign(pixels, pixels + static_cast<std::size_t>(image.width) * image.height);
    } else {
      image.width = image.height = 0;
    }
    const char* name = xcb_xfixes_get_cursor_image_and_name_name(reply.get());
    const int name_length = xcb_xfixes_get_cursor_image_and_name_name_length(reply.get());
    if (name != nullptr && name_length > 0) image.name.assign(name, static_cast<std::size_t>(name_length));
    std::lock_guard lock(cursor_mutex_);
    if (cursor_names_.size() > 4096) cursor_names_.clear();
    cursor_names_[image.serial] = image.name;
    return image;
  }

  std::optional<std::string> cursor_name(std::uint32_t serial) {
    std::lock_guard lock(cursor_mutex_);
    auto it = cursor_names_.find(serial);
    if (it == cursor_names_.end()) return std::nullopt;
    return it->second;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::array<xcb_atom_t, atom_count> atoms_{};
  bool has_xfixes_ = false;
  bool has_composite_ = false;
  bool has_shm_ = false;
  bool shm_takes_memory_files_ = false;
  std::once_flag redirect_once_;
  bool redirected_ = false;
  std::mutex cursor_mutex_;
  std::map<std::uint32_t, std::string> cursor_names_;
};

// Pixels a reader holds for its last read: `bytes` of BGRA at `pixels`, the fourth byte meaningless
// when `opaque` (the drawable has no alpha channel).
struct ReadPixels {
  std::uint8_t* pixels = nullptr;
  std::size_t bytes = 0;
  bool opaque = true;
};

// Reads rectangles of one drawable, through a shared-memory segment when the server offers one.
class DrawableReader {
 public:
  explicit DrawableReader(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}
  ~DrawableReader() { release(); }
  DrawableReader(const DrawableReader&) = delete;
  DrawableReader& operator=(const DrawableReader&) = delete;

  // BGRA pixels of the rectangle; the alpha byte is 255 unless the drawable has depth 32.
  std::expected<OwnedFrame, std::string> read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                              std::uint16_t width, std::uint16_t height) {
    return copy_out(ask(drawable, x, y, width, height));
  }

  // The rectangle's pixels left where the server put them (the shared segment, or its answer), so
  // a picture that is only converted needs no copy. They hold until the reader's next read: the
  // server writes the next picture into the same segment.
  std::expected<ReadPixels, std::string> hold(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                               std::uint16_t width, std::uint16_t height) {
    return collect(ask(drawable, x, y, width, height));
  }

  // A read asked for, and its pixels collected later: the answers of other questions sent in
  // between come back in the same wait.
  struct Asked {
    xcb_drawable_t drawable = 0;
    std::int16_t x = 0, y = 0;
    std::uint16_t width = 0, height = 0;
    std::optional<xcb_shm_get_image_cookie_t> shared;
  };

  Asked ask(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
    answer_.reset();
    Asked asked{drawable, x, y, width, height, std::nullopt};
    if (x_->has_shm() && ensure_segment(static_cast<std::size_t>(width) * height * 4)) {
      asked.shared =
          xcb_shm_get_image(x_->c(), drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
    }
    return asked;
  }

  // A read into the shared segment in horizontal pieces, all asked for at once: the server copies
  // one piece while the one before it is used.
  struct AskedParts {
    xcb_drawable_t drawable = 0;
    std::int16_t x = 0, y = 0;
    std::uint16_t width = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> rows;  // each piece's [first, end)
    std::vector<xcb_shm_get_image_cookie_t> cookies;
  };

  // The shared segment's memory, where pieces are read to.
  std::uint8_t* segment() const { return memory_; }

  // Whether a picture of `bytes` can be read in pieces: the server shares a segment with us.
  bool can_read_in_parts(std::size_t bytes) { return x_->has_shm() && ensure_segment(bytes); }

  // Only after `can_read_in_parts` said yes for the rectangle's bytes.
  AskedParts ask_parts(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                       std::uint16_t height, std::uint16_t pieces) {
    answer_.reset();
    AskedParts asked{drawable, x, y, width, {}, {}};
    const std::uint16_t each = static_cast<std::uint16_t>(std::max(1, (height + pieces - 1) / pieces));
    for (std::uint32_t first = 0; first < height; first += each) {
      const auto end = static_cast<std::uint16_t>(std::min<std::uint32_t>(height, first + each));
      const auto rows = static_cast<std::uint16_t>(end - first);
      asked.rows.emplace_back(static_cast<std::uint16_t>(first), end);
      asked.cookies.push_back(xcb_shm_get_image(x_->c(), drawable, x, static_cast<std::int16_t>(y + first), width, rows,
                                                ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_,
                                                static_cast<std::uint32_t>(std::size_t{first} * width * 4)));
    }
    return asked;
  }

  // Takes the pieces' answers in order, handing each piece's rows to `piece` (first, end) once
  // they are in the segment. A piece the segment did not take is read plainly and copied into its
  // rows, so the picture stays in one place whatever happens to one piece. On an error, what
  // stopped the read (the answers still due are dropped).
  std::expected<void, std::string> collect_parts(const AskedParts& asked,
                                                          const std::function<void(std::uint32_t, std::uint32_t)>& piece) {
    const std::size_t row_bytes = std::size_t{asked.width} * 4;
    for (std::size_t k = 0; k < asked.cookies.size(); ++k) {
      const auto [first, end] = asked.rows[k];
      auto shared = take(xcb_shm_get_image_reply(x_->c(), asked.cookies[k], nullptr));
      if (!shared) {
        auto plain = read_plainly(asked.drawable, asked.x, static_cast<std::int16_t>(asked.y + first), asked.width,
                                  static_cast<std::uint16_t>(end - first));
        if (!plain) {
          for (std::size_t rest = k + 1; rest < asked.cookies.size(); ++rest) {
            xcb_discard_reply(x_->c(), asked.cookies[rest].sequence);
          }
          return std::unexpected(plain.error());
        }
        std::memcpy(memory_ + std::size_t{first} * row_bytes, xcb_get_image_data(plain->get()), row_bytes * (end - first));
      }
      piece(first, end);
    }
    return {};
  }

  // The asked read as a frame of its own.
  std::expected<OwnedFrame, std::string> copy_out(const Asked& asked) {
    auto held = collect(asked);
    if (!held) return std::unexpected(held.error());
    OwnedFrame frame;
    frame.width = asked.width;
    frame.height = asked.height;
    take_pixels(held->pixels, held->bytes, held->opaque, frame.pixels);
    return frame;
  }

  std::expected<ReadPixels, std::string> collect(const Asked& asked) {
    const std::size_t bytes = static_cast<std::size_t>(asked.width) * asked.height * 4;
    if (asked.shared) {
      auto reply = take(xcb_shm_get_image_reply(x_->c(), *asked.shared, nullptr));
      if (reply) return ReadPixels{memory_, bytes, reply->depth != 32};
    }
    auto read = read_plainly(asked.drawable, asked.x, asked.y, asked.width, asked.height);
    if (!read) return std::unexpected(read.error());
    auto reply = std::move(*read);
    const bool opaque = reply->depth != 32;
    std::uint8_t* data = xcb_get_image_data(reply.get());
    answer_ = std::move(reply);
    return ReadPixels{data, bytes, opaque};
  }

  // Makes a piece of a picture of a drawable without alpha opaque, a word a pixel, so the compiler
  // makes it a vector loop.
  static void make_opaque(std::uint8_t* pixels, std::size_t length) {
    constexpr std::uint32_t alpha = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
      std::uint32_t pixel;
      std::memcpy(&pixel, pixels + i, 4);
      pixel |= alpha;
      std::memcpy(pixels + i, &pixel, 4);
    }
  }

 private:
  // Copies the picture out of the server's answer. A drawable without an alpha channel leaves
  // the fourth byte meaningless, so it is made opaque while the piece just copied is still in the
  // cache: a second pass over a whole screen would read it from memory again.
  static void take_pixels(const std::uint8_t* from, std::size_t bytes, bool opaque, std::vector<std::uint8_t>& to) {
    constexpr std::size_t piece = 64u << 10;  // a multiple of 4: pieces start on a pixel
    to.clear();
    to.reserve(bytes);
    for (std::size_t at = 0; at < bytes; at += piece) {
      const std::size_t length = std::min(piece, bytes - at);
      to.insert(to.end(), from + at, from + at + length);
      if (opaque) make_opaque(to.data() + at, length);
    }
  }

  // The rectangle read without the segment, its answer holding all its pixels.
  std::expected<Reply<xcb_get_image_reply_t>, std::string> read_plainly(xcb_drawable_t drawable, std::int16_t x,
                                                                        std::int16_t y, std::uint16_t width,
                                                                        std::uint16_t height) {
    xcb_generic_error_t* error = nullptr;
    auto reply = take(xcb_get_image_reply(
        x_->c(), xcb_get_image(x_->c(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), &error));
    if (!reply) {
      const int code = error != nullptr ? error->error_code : 0;
      std::free(error);
      return std::unexpected("the picture could not be read (X error " + std::to_string(code) + ")");
    }
    const int length = xcb_get_image_data_length(reply.get());
    if (length < 0 || static_cast<std::size_t>(length) < std::size_t{width} * height * 4) {
      return std::unexpected("the picture has an unexpected format");
    }
    return reply;
  }

  bool ensure_segment(std::size_t bytes) {
    if (memory_ != nullptr && size_ >= bytes) return true;
    // A server that refused a System V segment of ours (one in another IPC namespace, or under
    // another account) refuses every one: no second round trip a picture for it.
    if (attach_refused_) return false;
    release();
    if (x_->shm_takes_memory_files() && attach_memory_file(bytes)) return true;
    return attach_system_segment(bytes);
  }

  // An anonymous memory file: no other process can open it by a name, and it goes with the last
  // descriptor or mapping of it, whenever this process ends.
  bool attach_memory_file(std::size_t bytes) {
    const int file = ::memfd_create("quelby-capture", MFD_CLOEXEC);
    if (file < 0) return false;
    void* memory = MAP_FAILED;
    if (::ftruncate(file, static_cast<off_t>(bytes)) == 0) {
      memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    }
    if (memory == MAP_FAILED) {
      ::close(file);
      return false;
    }
    segment_ = xcb_generate_id(x_->c());
    // The descriptor is the server's now: libxcb closes ours once it is sent.
    auto error = take(xcb_request_check(x_->c(), xcb_shm_attach_fd_checked(x_->c(), segment_, file, 0)));
    if (error) {
      ::munmap(memory, bytes);
      return false;
    }
    memory_ = static_cast<std::uint8_t*>(memory);
    size_ = bytes;
    mapped_file_ = true;
    return true;
  }

  // A System V segment, for servers that take no descriptors.
  bool attach_system_segment(std::size_t bytes) {
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* memory = shmat(id, nullptr, 0);
    // Marked for removal as soon as it is attached here, before the server is asked to attach it
    // (Linux lets a marked segment be attached while it has users): it goes away with its last
    // user, also when this process dies while waiting for the server's answer. Only a death
    // between the two calls above leaves it behind.
    shmctl(id, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void*>(-1)) return false;
    segment_ = xcb_generate_id(x_->c());
    auto error = take(xcb_request_check(x_->c(), xcb_shm_attach_checked(x_->c(), segment_, static_cast<std::uint32_t>(id), 0)));
    if (error) {
      shmdt(memory);
      attach_refused_ = true;
      return false;
    }
    memory_ = static_cast<std::uint8_t*>(memory);
    size_ = bytes;
    mapped_file_ = false;
    return true;
  }

  void release() {
    if (memory_ == nullptr) return;
    xcb_shm_detach(x_->c(), segment_);
    xcb_flush(x_->c());
    if (mapped_file_) {
      ::munmap(memory_, size_);
    } else {
      shmdt(memory_);
    }
    memory_ = nullptr;
    size_ = 0;
  }

  std::shared_ptr<X11Connection> x_;
  xcb_shm_seg_t segment_ = 0;
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_file_ = false;  // the memory is a mapped memory file, not a System V segment
  bool attach_refused_ = false;
  Reply<xcb_get_image_reply_t> answer_{nullptr, &std::free};  // the last picture read without the segment
};

class X11Desktop;

class X11WindowItem final : public CaptureItem {
 public:
  X11WindowItem(std::shared_ptr<X11Connection> x, X11Desktop& desktop, xcb_window_t window)
      : x_(x), desktop_(desktop), window_(window), reader_(x) {}
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> size() override;
  std::expected<std::optional<OwnedFrame>, std::string> read_frame(bool with_pointer) override;
  std::expected<std::optional<FrameView>, std::string> lend_frame(bool with_pointer) override;

 private:
  // The picture into `owned` when given, else left in the reader's memory; none when the window
  // has gone, an empty canvas when it shows nothing new.
  std::expected<std::optional<Canvas>, std::string> picture(bool with_pointer, OwnedFrame* owned);

  std::shared_ptr<X11Connection> x_;
  X11Desktop& desktop_;
  xcb_window_t window_;
  DrawableReader reader_;
};

class X11MonitorItem final : public CaptureItem {
 public:
  X11MonitorItem(std::shared_ptr<X11Connection> x, X11Desktop& desktop, MonitorHandle monitor, WindowBounds rect)
      : x_(x), desktop_(desktop), monitor_(monitor), rect_(rect), reader_(x) {}
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> size() override {
    return std::pair{rect_.width, rect_.height};
  }
  std::expected<std::optional<OwnedFrame>, std::string> read_frame(bool with_pointer) override;
  std::expected<std::optional<FrameView>, std::string> lend_frame(bool with_pointer) override;
  std::expected<std::optional<FrameView>, std::string> lend_frame_in_parts(bool with_pointer,
                                                                           const FramePart& part) override;

 private:
  // The picture `read` makes, lent; none once the monitor has gone, whatever the read gave. The
  // monitor's presence is asked for with the picture.
  template <class Read>
  std::expected<std::optional<FrameView>, std::string> lend(const Read& read);

  std::shared_ptr<X11Connection> x_;
  X11Desktop& desktop_;
  MonitorHandle monitor_;
  WindowBounds rect_;
  DrawableReader reader_;
  std::vector<std::uint8_t> composed_;  // a lent picture of a monitor that reaches past the screen
};

FrameView view_of(const Canvas& canvas) {
  return FrameView{{canvas.pixels, std::size_t{canvas.width} * canvas.height * 4}, canvas.width, canvas.height};
}

class X11Desktop final : public Desktop, public std::enable_shared_from_this<X11Desktop> {
 public:
  explicit X11Desktop(std::shared_ptr<X11Connection> x) : x_(std::move(x)), screen_reader_(x_) {}

  std::vector<WindowHandle> enum_windows() override {
    std::vector<WindowHandle> out;
    const auto clients = client_set();
    auto tree = take(xcb_query_tree_reply(x_->c(), xcb_query_tree(x_->c(), x_->root()), nullptr));
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = count - 1; i >= 0; --i) {  // the server lists bottom first
      const xcb_window_t child = children[i];
      if (clients.contains(child)) {
        out.push_back(child);
        continue;
      }
      if (auto client = client_inside(child, clients, 2)) {
        out.push_back(*client);
        continue;
      }
      auto attributes = take(xcb_get_window_attributes_reply(x_->c(), xcb_get_window_attributes(x_->c(), child), nullptr));
      if (attributes && attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
          attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        out.push_back(child);
      }
    }
    return out;
  }

  bool is_window(WindowHandle window) override { return attributes(window) != nullptr; }

  bool is_window_visible(WindowHandle window) override {
    auto attrs = attributes(window);
    if (!attrs) return false;
    if (attrs->override_redirect) return attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    // A managed window is shown unless withdrawn; one on another desktop stays "visible" (cloaked).
    if (auto state = x_->word(xwin(window), x_->atom(wm_state), x_->atom(wm_state))) return *state != 0;
    return attrs->map_state != XCB_MAP_STATE_UNMAPPED;
  }

  bool is_iconic(WindowHandle window) override {
    if (has_state(window, net_wm_state_hidden)) return true;
    auto state = x_->word(xwin(window), x_->atom(wm_state), x_->atom(wm_state));
    return state && *state == 3;
  }

  bool is_window_enabled(WindowHandle window) override { return is_window(window); }

  std::optional<bool> is_cloaked(WindowHandle window) override {
    auto desktop = x_->word(xwin(window), x_->atom(net_wm_desktop), XCB_ATOM_CARDINAL);
    auto current = x_->word(x_->root(), x_->atom(net_current_desktop), XCB_ATOM_CARDINAL);
    if (!desktop || !current) return false;
    return *desktop != 0xFFFFFFFF && *desktop != *current;
  }

  std::uint32_t window_style(WindowHandle window) override {
    auto attrs = attributes(window);
    if (!attrs || attrs->override_redirect) return 0;
    const Kind kind = kind_of(window, false);
    return kind == Kind::normal || kind == Kind::dialog ? ws_caption : 0;
  }

  std::uint32_t window_ex_style(WindowHandle window) override {
    auto attrs = attributes(window);
    if (!attrs) return 0;
    std::uint32_t style = 0;
    switch (kind_of(window, attrs->override_redirect)) {
      case Kind::tool: style |= ws_ex_toolwindow; break;
      case Kind::tooltip: style |= ws_ex_toolwindow | ws_ex_topmost | ws_ex_noactivate; break;
      case Kind::menu:
      case Kind::combo: style |= ws_ex_topmost | ws_ex_noactivate; break;
      default: break;
    }
    // Override-redirect windows float above everything and never take the focus.
    if (attrs->override_redirect) style |= ws_ex_topmost | ws_ex_noactivate;
    if (has_state(window, net_wm_state_above)) style |= ws_ex_topmost;
    return style;
  }

  std::string class_name(WindowHandle window) override {
    auto attrs = attributes(window);
    if (!attrs) return {};
    switch (kind_of(window, attrs->override_redirect)) {
      case Kind::desktop: return desktop_class;
      case Kind::dock: return taskbar_class;
      case Kind::menu: return menu_class;
      case Kind::combo: return combo_list_class;
      case Kind::dialog: return dialog_class;
      default: break;
    }
    auto bytes = x_->property(xwin(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!bytes) return {};
    // WM_CLASS holds the instance and then the class, each NUL-terminated.
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const auto first_end = text.find('\0');
    std::string_view name = first_end == std::string_view::npos ? text : text.substr(first_end + 1);
    if (const auto end = name.find('\0'); end != std::string_view::npos) name = name.substr(0, end);
    return std::string(name.substr(0, class_name_limit));
  }

  WindowHandle owner(WindowHandle window) override {
    auto owner = x_->word(xwin(window), XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    if (!owner || *owner == 0 || *owner == x_->root() || *owner == xwin(window)) return 0;
    return *owner;
  }

  std::optional<WindowBounds> extended_frame_bounds(WindowHandle window) override {
    auto geometry = take(xcb_get_geometry_reply(x_->c(), xcb_get_geometry(x_->c(), xwin(window)), nullptr));
    if (!geometry) return std::nullopt;
    auto position = take(xcb_translate_coordinates_reply(
        x_->c(), xcb_translate_coordinates(x_->c(), xwin(window), x_->root(), 0, 0), nullptr));
    if (!position) return std::nullopt;
    WindowBounds bounds{position->dst_x, position->dst_y, geometry->width, geometry->height};
    auto extents = x_->words(xwin(window), x_->atom(net_frame_extents), XCB_ATOM_CARDINAL);
    if (extents.size() >= 4 && std::all_of(extents.begin(), extents.begin() + 4, [](std::uint32_t v) { return v < 4096; })) {
      const auto left = static_cast<std::int32_t>(extents[0]);
      const auto right = static_cast<std::int32_t>(extents[1]);
      const auto top = static_cast<std::int32_t>(extents[2]);
      const auto bottom = static_cast<std::int32_t>(extents[3]);
      bounds = WindowBounds{bounds.x - left, bounds.y - top, bounds.width + left + right, bounds.height + top + bottom};
    }
    return bounds;
  }

  std::optional<WindowBounds> window_rect(WindowHandle window) override { return extended_frame_bounds(window); }

  std::uint32_t window_process_id(WindowHandle window) override {
    return x_->word(xwin(window), x_->atom(net_wm_pid), XCB_ATOM_CARDINAL).value_or(0);
  }

  std::string window_text(WindowHandle window, std::size_t max_units) override {
    auto bytes = x_->property(xwin(window), x_->atom(net_wm_name), x_->atom(utf8_string));
    std::string text;
    if (bytes) {
      text.assign(bytes->begin(), bytes->end());
    } else if (auto latin = x_->property(xwin(window), XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) {
      text = latin1_to_utf8(std::string_view(reinterpret_cast<const char*>(latin->data()), latin->size()));
    }
    if (const auto end = text.find('\0'); end != std::string::npos) text.resize(end);
    return cut_to_utf16_units(text, max_units);
  }

  WindowHandle foreground_window() override {
    auto active = x_->word(x_->root(), x_->atom(net_active_window), XCB_ATOM_WINDOW);
    if (active && *active != 0) return *active;
    auto focus = take(xcb_get_input_focus_reply(x_->c(), xcb_get_input_focus(x_->c()), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return 0;
    return focus->focus;
  }

  WindowHandle root_ancestor(WindowHandle window) override {
    if (!is_window(window)) return 0;
    const auto clients = client_set();
    // Walk up to the child of the root; a window manager's frame stands for the client inside it.
    xcb_window_t current = xwin(window);
    for (int depth = 0; depth < 64; ++depth) {
      if (clients.contains(current)) return current;
      auto tree = take(xcb_query_tree_reply(x_->c(), xcb_query_tree(x_->c(), current), nullptr));
      if (!tree) return 0;
      if (tree->parent == x_->root() || tree->parent == XCB_NONE) {
        if (auto client = client_inside(current, clients, 2)) return *client;
        return current;
      }
      current = tree->parent;
    }
    return 0;
  }

  WindowHandle menu_owner_or_focus(WindowHandle) override { return foreground_window(); }

  std::vector<MonitorHandle> enum_display_monitors() override {
    std::vector<MonitorHandle> out;
    for (const auto& monitor : monitors()) out.push_back(monitor.first);
    return out;
  }

  std::optional<MonitorInfo> monitor_info(MonitorHandle monitor) override {
    for (auto& entry : monitors()) {
      if (entry.first == monitor) return entry.second;
    }
    return std::nullopt;
  }

  std::pair<std::int32_t, std::int32_t> primary_screen_size() override {
    for (const auto& [handle, info] : monitors()) {
      if (info.primary) return {info.rect.width, info.rect.height};
    }
    return {x_->screen()->width_in_pixels, x_->screen()->height_in_pixels};
  }

  WindowBounds virtual_screen() override {
    return WindowBounds{0, 0, x_->screen()->width_in_pixels, x_->screen()->height_in_pixels};
  }

  std::optional<CursorInfo> cursor_info() override {
    auto pointer = take(xcb_query_pointer_reply(x_->c(), xcb_query_pointer(x_->c(), x_->root()), nullptr));
    if (!pointer) return std::nullopt;
    CursorInfo info{pointer->root_x, pointer->root_y, true, 0};
    if (auto image = x_->cursor()) info.cursor = image->serial;
    return info;
  }

  std::optional<std::string> cursor_shape_name(std::uint64_t cursor) override {
    auto name = x_->cursor_name(static_cast<std::uint32_t>(cursor));
    if (!name) return std::nullopt;
    return shape_for_cursor_name(*name);
  }

  std::expected<std::unique_ptr<CaptureItem>, std::string> capture_item_for_window(WindowHandle window) override {
    if (!is_window(window)) return std::unexpected("the window does not exist");
    if (!x_->redirect_windows()) return std::unexpected("window pictures are unavailable (no Composite extension)");
    return std::make_unique<X11WindowItem>(x_, *this, xwin(window));
  }

  std::expected<std::unique_ptr<CaptureItem>, std::string> capture_item_for_monitor(MonitorHandle monitor) override {
    auto info = monitor_info(monitor);
    if (!info) return std::unexpected("the monitor does not exist");
    return std::make_unique<X11MonitorItem>(x_, *this, monitor, info->rect);
  }

  std::expected<OwnedFrame, std::string> copy_screen(const WindowBounds& rect, bool draw_pointer) override {
    std::lock_guard lock(screen_mutex_);
    return read_root(screen_reader_, rect, draw_pointer);
  }

  // A rectangle of the screen, clipped to it (outside parts stay black).
  std::expected<OwnedFrame, std::string> read_root(DrawableReader& reader, const WindowBounds& rect, bool draw_pointer) {
    OwnedFrame frame;
    auto canvas = root_picture(reader, rect, draw_pointer, false, frame.pixels);
    if (!canvas) return std::unexpected(canvas.error());
    frame.width = canvas->width;
    frame.height = canvas->height;
    return frame;
  }

  // The same picture; with `lend`, a rectangle wholly on the screen (a monitor) stays in the
  // reader's memory, the fourth byte as the server left it. Every other picture is made in
  // `storage`, whose memory is kept.
  std::expected<Canvas, std::string> root_picture(DrawableReader& reader, const WindowBounds& rect, bool draw_pointer,
                                                  bool lend, std::vector<std::uint8_t>& storage) {
    Canvas frame;
    frame.width = static_cast<std::uint32_t>(std::max(rect.width, 1));
    frame.height = static_cast<std::uint32_t>(std::max(rect.height, 1));
    const std::int32_t screen_width = x_->screen()->width_in_pixels;
    const std::int32_t screen_height = x_->screen()->height_in_pixels;
    const std::int32_t left = std::max(rect.x, 0);
    const std::int32_t top = std::max(rect.y, 0);
    const std::int32_t right = std::min<std::int64_t>(std::int64_t{rect.x} + frame.width, screen_width);
    const std::int32_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + frame.height, screen_height);
    // A rectangle wholly on the screen (a monitor) is the picture as read: no black to lay first,
    // no second copy of a whole screen.
    const bool on_screen = left == rect.x && top == rect.y && right - left == static_cast<std::int64_t>(frame.width) &&
                           bottom - top == static_cast<std::int64_t>(frame.height);
    const auto part_x = static_cast<std::int16_t>(left), part_y = static_cast<std::int16_t>(top);
    const auto part_width = static_cast<std::uint16_t>(right - left), part_height = static_cast<std::uint16_t>(bottom - top);
    // The picture and the pointer are asked for together: one wait for both answers.
    std::optional<DrawableReader::Asked> asked;
    if (left < right && top < bottom) asked = reader.ask(x_->root(), part_x, part_y, part_width, part_height);
    // The pointer's answer is taken first, so a failed read below leaves no answer queued for good.
    const auto cursor = x_->cursor(draw_pointer ? x_->ask_cursor() : std::nullopt);
    if (on_screen && lend) {
      auto held = reader.collect(*asked);
      if (!held) return std::unexpected("screen copy: " + held.error());
      frame.pixels = held->pixels;
    } else if (on_screen) {
      auto part = reader.copy_out(*asked);
      if (!part) return std::unexpected("screen copy: " + part.error());
      storage = std::move(part->pixels);
      frame.pixels = storage.data();
    } else {
      storage.assign(static_cast<std::size_t>(frame.width) * frame.height * 4, 0);
      frame.pixels = storage.data();
      if (asked) {
        auto held = reader.collect(*asked);
        if (!held) return std::unexpected("screen copy: " + held.error());
        const std::size_t row_bytes = static_cast<std::size_t>(part_width) * 4;
        for (std::uint32_t row = 0; row < part_height; ++row) {
          std::uint8_t* to =
              frame.pixels + ((static_cast<std::size_t>(top - rect.y) + row) * frame.width + (left - rect.x)) * 4;
          std::memcpy(to, held->pixels + row * row_bytes, row_bytes);
          if (held->opaque) DrawableReader::make_opaque(to, row_bytes);
        }
      }
    }
    if (cursor) draw_cursor(frame, *cursor, rect.x, rect.y);
    return frame;
  }

  // The picture of a rectangle wholly on the screen (a monitor) read in pieces, each piece's rows
  // handed to `part`, pointer drawn in, as it arrives; any other rectangle, or a server that shares
  // no memory with us, is read whole and handed over at once.
  std::expected<Canvas, std::string> root_picture_in_parts(DrawableReader& reader, const WindowBounds& rect,
                                                           bool draw_pointer, std::vector<std::uint8_t>& storage,
                                                           const CaptureItem::FramePart& part) {
    const std::int64_t screen_width = x_->screen()->width_in_pixels;
    const std::int64_t screen_height = x_->screen()->height_in_pixels;
    const bool on_screen = rect.x >= 0 && rect.y >= 0 && rect.width > 0 && rect.height > 0 &&
                           std::int64_t{rect.x} + rect.width <= screen_width &&
                           std::int64_t{rect.y} + rect.height <= screen_height;
    const auto width = static_cast<std::uint32_t>(std::max(rect.width, 1));
    const auto height = static_cast<std::uint32_t>(std::max(rect.height, 1));
    if (!on_screen || !reader.can_read_in_parts(std::size_t{width} * height * 4)) {
      auto canvas = root_picture(reader, rect, draw_pointer, true, storage);
      if (canvas) part(view_of(*canvas), canvas->height);
      return canvas;
    }
    // The pointer is asked for first, so that its answer comes before the first piece's and is
    // drawn into each piece as it arrives.
    const auto asked_cursor = draw_pointer ? x_->ask_cursor() : std::nullopt;
    const auto asked = reader.ask_parts(x_->root(), static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                                        picture_pieces);
    const auto cursor = x_->cursor(asked_cursor);
    const Canvas frame{reader.segment(), width, height};
    auto read = reader.collect_parts(asked, [&](std::uint32_t first, std::uint32_t end) {
      if (cursor) {
        draw_cursor(Canvas{frame.pixels + std::size_t{first} * width * 4, width, end - first}, *cursor, rect.x,
                    rect.y + static_cast<std::int32_t>(first));
      }
      part(view_of(frame), end);
    });
    if (!read) return std::unexpected("screen copy: " + read.error());
    return frame;
  }

  void suspend_screen_saver(bool suspend) override {
    // Taking the display on also counts as activity now: a blanked screen comes back.
    if (suspend) xcb_force_screen_saver(x_->c(), XCB_SCREEN_SAVER_RESET);
    xcb_screensaver_suspend(x_->c(), suspend ? 1 : 0);
    xcb_flush(x_->c());
  }

  // The window manager's frame of a client (the root's child that holds it), or the window itself.
  std::optional<xcb_window_t> top_level_of(xcb_window_t window) {
    xcb_window_t current = window;
    for (int depth = 0; depth < 64; ++depth) {
      auto tree = take(xcb_query_tree_reply(x_->c(), xcb_query_tree(x_->c(), current), nullptr));
      if (!tree) return std::nullopt;
      if (tree->parent == x_->root() || tree->parent == XCB_NONE) return current;
      current = tree->parent;
    }
    return std::nullopt;
  }

  std::optional<CursorImage> cursor() { return x_->cursor(); }

  // Whether a monitor is still there; no names. Asked and answered apart, so a picture's read
  // travels with the question.
  xcb_randr_get_monitors_cookie_t ask_monitors() { return xcb_randr_get_monitors(x_->c(), x_->root(), 1); }

  bool monitor_present(xcb_randr_get_monitors_cookie_t asked, MonitorHandle monitor) {
    auto reply = take(xcb_randr_get_monitors_reply(x_->c(), asked, nullptr));
    if (!reply || xcb_randr_get_monitors_monitors_length(reply.get()) == 0) return monitor == fallback_monitor;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
      if (static_cast<MonitorHandle>(it.data->name) == monitor) return true;
    }
    return false;
  }

 private:
  static xcb_window_t xwin(WindowHandle handle) { return static_cast<xcb_window_t>(handle); }

  Reply<xcb_get_window_attributes_reply_t> attributes(WindowHandle window) {
    if (window <= 0 || window > 0xFFFFFFFFll) return take<xcb_get_window_attributes_reply_t>(nullptr);
    return take(xcb_get_window_attributes_reply(x_->c(), xcb_get_window_attributes(x_->c(), xwin(window)), nullptr));
  }

  bool has_state(WindowHandle window, AtomIndex state) {
    const auto values = x_->words(xwin(window), x_->atom(net_wm_state), XCB_ATOM_ATOM);
    return std::find(values.begin(), values.end(), x_->atom(state)) != values.end();
  }

  Kind kind_of(WindowHandle window, bool override_redirect) {
    for (std::uint32_t type : x_->words(xwin(window), x_->atom(net_wm_window_type), XCB_ATOM_ATOM)) {
      if (type == x_->atom(type_desktop)) return Kind::desktop;
      if (type == x_->atom(type_dock)) return Kind::dock;
      if (type == x_->atom(type_popup_menu) || type == x_->atom(type_dropdown_menu) || type == x_->atom(type_menu))
        return Kind::menu;
      if (type == x_->atom(type_combo)) return Kind::combo;
      if (type == x_->atom(type_tooltip) || type == x_->atom(type_notification)) return Kind::tooltip;
      if (type == x_->atom(type_utility) || type == x_->atom(type_toolbar) || type == x_->atom(type_splash))
        return Kind::tool;
      if (type == x_->atom(type_dialog)) return Kind::dialog;
      if (type == x_->atom(type_normal)) return Kind::normal;
    }
    return override_redirect ? Kind::menu : Kind::normal;
  }

  std::set<xcb_window_t> client_set() {
    auto list = x_->words(x_->root(), x_->atom(net_client_list_stacking), XCB_ATOM_WINDOW);
    return std::set<xcb_window_t>(list.begin(), list.end());
  }

  std::optional<xcb_window_t> client_inside(xcb_window_t window, const std::set<xcb_window_t>& clients, int depth) {
    if (depth == 0) return std::nullopt;
    auto tree = take(xcb_query_tree_reply(x_->c(), xcb_query_tree(x_->c(), window), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
      if (clients.contains(children[i])) return children[i];
    }
    for (int i = 0; i < count; ++i) {
      if (auto found = client_inside(children[i], clients, depth - 1)) return found;
    }
    return std::nullopt;
  }

  // The whole screen, when RandR lists no monitor.
  static constexpr MonitorHandle fallback_monitor = 1;

  std::vector<std::pair<MonitorHandle, MonitorInfo>> monitors() {
    std::vector<std::pair<MonitorHandle, MonitorInfo>> out;
    auto reply = take(xcb_randr_get_monitors_reply(x_->c(), xcb_randr_get_monitors(x_->c(), x_->root(), 1), nullptr));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const auto* monitor = it.data;
        MonitorInfo info;
        info.rect = WindowBounds{monitor->x, monitor->y, monitor->width, monitor->height};
        info.primary = monitor->primary != 0;
        info.device_name = atom_name(monitor->name);
        if (monitor->width_in_millimeters > 0) info.dpi = monitor->width * 25.4 / monitor->width_in_millimeters;
        out.emplace_back(static_cast<MonitorHandle>(monitor->name), std::move(info));
      }
    }
    if (out.empty()) {
      const auto* screen = x_->screen();
      MonitorInfo info;
      info.rect = WindowBounds{0, 0, screen->width_in_pixels, screen->height_in_pixels};
      info.primary = true;
      info.device_name = "screen";
      if (screen->width_in_millimeters > 0) info.dpi = screen->width_in_pixels * 25.4 / screen->width_in_millimeters;
      out.emplace_back(fallback_monitor, std::move(info));
    }
    return out;
  }

  std::string atom_name(xcb_atom_t atom) {
    auto reply = take(xcb_get_atom_name_reply(x_->c(), xcb_get_atom_name(x_->c(), atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }

  std::shared_ptr<X11Connection> x_;
  std::mutex screen_mutex_;
  DrawableReader screen_reader_;
};

std::expected<std::pair<std::int32_t, std::int32_t>, std::string> X11WindowItem::size() {
  auto frame = desktop_.top_level_of(window_);
  if (!frame) return std::unexpected("the window does not exist");
  auto geometry = take(xcb_get_geometry_reply(x_->c(), xcb_get_geometry(x_->c(), *frame), nullptr));
  if (!geometry) return std::unexpected("the window does not exist");
  return std::pair<std::int32_t, std::int32_t>{geometry->width, geometry->height};
}

std::expected<std::optional<Canvas>, std::string> X11WindowItem::picture(bool with_pointer, OwnedFrame* owned) {
  auto attributes = take(xcb_get_window_attributes_reply(x_->c(), xcb_get_window_attributes(x_->c(), window_), nullptr));
  if (!attributes) return std::optional<Canvas>{};  // gone
  auto frame_window = desktop_.top_level_of(window_);
  if (!frame_window) return std::optional<Canvas>{};
  auto geometry = take(xcb_get_geometry_reply(x_->c(), xcb_get_geometry(x_->c(), *frame_window), nullptr));
  if (!geometry) return std::optional<Canvas>{};
  auto frame_attributes =
      take(xcb_get_window_attributes_reply(x_->c(), xcb_get_window_attributes(x_->c(), *frame_window), nullptr));
  if (!frame_attributes || frame_attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
    return std::optional<Canvas>{Canvas{}};  // minimised or on another desktop: nothing new
  }
  const xcb_pixmap_t pixmap = xcb_generate_id(x_->c());
  auto error = take(xcb_request_check(x_->c(), xcb_composite_name_window_pixmap_checked(x_->c(), *frame_window, pixmap)));
  if (error) return std::optional<Canvas>{Canvas{}};
  const std::uint16_t width = geometry->width + 2 * geometry->border_width;
  const std::uint16_t height = geometry->height + 2 * geometry->border_width;
  Canvas canvas{nullptr, width, height};
  std::optional<std::string> failure;
  if (owned != nullptr) {
    if (auto read = reader_.read(pixmap, 0, 0, width, height)) {
      *owned = std::move(*read);
      canvas.pixels = owned->pixels.data();
    } else {
      failure = std::move(read.error());
    }
  } else if (auto held = reader_.hold(pixmap, 0, 0, width, height)) {
    canvas.pixels = held->pixels;
  } else {
    failure = std::move(held.error());
  }
  xcb_free_pixmap(x_->c(), pixmap);
  xcb_flush(x_->c());
  if (failure) return std::unexpected(std::move(*failure));
  if (with_pointer) {
    auto origin = take(xcb_translate_coordinates_reply(
        x_->c(), xcb_translate_coordinates(x_->c(), *frame_window, x_->root(), 0, 0), nullptr));
    auto cursor = desktop_.cursor();
    if (origin && cursor) {
      draw_cursor(canvas, *cursor, origin->dst_x - geometry->border_width, origin->dst_y - geometry->border_width);
    }
  }
  return std::optional<Canvas>{canvas};
}

std::expected<std::optional<OwnedFrame>, std::string> X11WindowItem::read_frame(bool with_pointer) {
  OwnedFrame frame;
  auto canvas = picture(with_pointer, &frame);
  if (!canvas) return std::unexpected(std::move(canvas.error()));
  if (!*canvas) return std::optional<OwnedFrame>{};
  return std::optional<OwnedFrame>{std::move(frame)};
}

std::expected<std::optional<FrameView>, std::string> X11WindowItem::lend_frame(bool with_pointer) {
  auto canvas = picture(with_pointer, nullptr);
  if (!canvas) return std::unexpected(std::move(canvas.error()));
  if (!*canvas) return std::optional<FrameView>{};
  return std::optional<FrameView>{view_of(**canvas)};
}

// The monitor's presence is asked for with the picture; a monitor that has gone has no picture,
// whatever its read gave.
std::expected<std::optional<OwnedFrame>, std::string> X11MonitorItem::read_frame(bool with_pointer) {
  const auto present = desktop_.ask_monitors();
  auto picture = desktop_.read_root(reader_, rect_, with_pointer);
  if (!desktop_.monitor_present(present, monitor_)) return std::optional<OwnedFrame>{};  // unplugged
  if (!picture) return std::unexpected(picture.error());
  return std::optional<OwnedFrame>{std::move(*picture)};
}

template <class Read>
std::expected<std::optional<FrameView>, std::string> X11MonitorItem::lend(const Read& read) {
  const auto present = desktop_.ask_monitors();
  auto canvas = read();
  if (!desktop_.monitor_present(present, monitor_)) return std::optional<FrameView>{};  // unplugged
  if (!canvas) return std::unexpected(canvas.error());
  return std::optional<FrameView>{view_of(*canvas)};
}

std::expected<std::optional<FrameView>, std::string> X11MonitorItem::lend_frame(bool with_pointer) {
  return lend([&] { return desktop_.root_picture(reader_, rect_, with_pointer, true, composed_); });
}

std::expected<std::optional<FrameView>, std::string> X11MonitorItem::lend_frame_in_parts(bool with_pointer,
                                                                                         const FramePart& part) {
  return lend([&] { return desktop_.root_picture_in_parts(reader_, rect_, with_pointer, composed_, part); });
}

}  // namespace

std::optional<std::string> shape_for_cursor_name(std::string_view name) {
  for (const auto& [x_name, shape] : cursor_names) {
    if (x_name == name) return std::string(shape);
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<Desktop>, std::string> open_x11_desktop(X11SharedMemory sharing) {
  auto connection = std::make_shared<X11Connection>();
  if (auto opened = connection->open(sharing); !opened) return std::unexpected(opened.error());
  return std::make_shared<X11Desktop>(std::move(connection));
}

}  // namespace quelby::panestream
