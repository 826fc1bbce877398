// The X11 desktop's capture items in this process, on a private X server: a lent picture of a
// monitor or a window shows exactly what a picture of its own shows (the pointer drawn in or not),
// each read shows the screen as it is then, and pictures of their own stay opaque.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <random>
#include <vector>

#include "panestream-helper/desktop.hpp"
#include "panestream-helper/enumerate.hpp"
#include "platform/x11_connection.hpp"
#include "testing/checked_signals.hpp"
#include "testing/private_display.hpp"
#include "testing/ready_within.hpp"
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::panestream {
namespace {

constexpr std::uint16_t screen_width = 640, screen_height = 480;

// Another client of the display that paints windows with noise, as applications would.
class Painter {
 public:
  Painter() : connection_(platform::connect_x11(nullptr, nullptr)) {}
  ~Painter() { xcb_disconnect(connection_); }

  bool ready() const { return xcb_connection_has_error(connection_) == 0; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

  // A mapped override-redirect window (no window manager places it) with the given frame.
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
    const xcb_window_t id = xcb_generate_id(connection_);
    const std::uint32_t values[] = {1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, root(), x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, id);
    sync();
    return id;
  }

  void resize(xcb_window_t window, std::uint16_t width, std::uint16_t height) {
    const std::uint32_t values[] = {width, height};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    sync();
  }

  // Fills the window with noise of the seed and waits until the server has painted it.
  void noise(xcb_window_t window, std::uint16_t width, std::uint16_t height, unsigned seed) {
    if (gc_ == 0) {
      gc_ = xcb_generate_id(connection_);
      xcb_create_gc(connection_, gc_, root(), 0, nullptr);
    }
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> row(std::size_t{width} * 4);
    for (std::uint16_t y = 0; y < height; ++y) {
      for (auto& byte : row) byte = static_cast<std::uint8_t>(rng());
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc_, width, 1, 0, static_cast<std::int16_t>(y), 0, 24,
                    static_cast<std::uint32_t>(row.size()), row.data());
    }
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

 private:
  xcb_connection_t* connection_;
  xcb_gcontext_t gc_ = 0;
};

// Whether the display attaches a shared memory segment of this process, which reading a monitor's
// picture in pieces needs: without one the picture comes whole.
bool display_takes_shared_memory() {
  xcb_connection_t* connection = platform::connect_x11(nullptr, nullptr);
  bool takes = false;
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  if (xcb_connection_has_error(connection) == 0 && shm != nullptr && shm->present) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id >= 0) {
      void* memory = shmat(id, nullptr, 0);
      shmctl(id, IPC_RMID, nullptr);
      if (memory != reinterpret_cast<void*>(-1)) {
        const xcb_shm_seg_t segment = xcb_generate_id(connection);
        xcb_generic_error_t* error =
            xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, static_cast<std::uint32_t>(id), 0));
        takes = error == nullptr;
        std::free(error);
        if (takes) xcb_shm_detach(connection, segment);
        xcb_flush(connection);
        shmdt(memory);
      }
    }
  }
  xcb_disconnect(connection);
  return takes;
}

// Blue, green and red of every pixel: the fourth byte of a lent picture means nothing.
std::vector<std::uint8_t> colours(std::span<const std::uint8_t> bgra) {
  std::vector<std::uint8_t> out;
  out.reserve(bgra.size() / 4 * 3);
  for (std::size_t i = 0; i + 4 <= bgra.size(); i += 4) out.insert(out.end(), bgra.begin() + i, bgra.begin() + i + 3);
  return out;
}

struct Case {
  const char* name;
  bool window;        // a window's picture, else the monitor's
  bool with_pointer;  // the pointer drawn in
};

class X11FramesTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.start_with(std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24"));
  }

  // The case's item: the monitor, or a window under the pointer (which the server puts in the
  // middle of the screen), and what it shows (`target`, `width` × `height`).
  void open_item() {
    desktop_ = open_x11_desktop();
    ASSERT_TRUE(desktop_) << desktop_.error();
    painter_.emplace();
    ASSERT_TRUE(painter_->ready());
    const Case& c = GetParam();
    width_ = c.window ? 200 : screen_width;
    height_ = c.window ? 160 : screen_height;
    target_ = painter_->root();
    std::expected<std::unique_ptr<CaptureItem>, std::string> item = std::unexpected("none");
    if (c.window) {
      target_ = painter_->window(screen_width / 2 - 100, screen_height / 2 - 80, width_, height_);
      item = (*desktop_)->capture_item_for_window(handle_from_id(target_));
    } else {
      auto display = find_display(**desktop_, 0, false);
      ASSERT_TRUE(display);
      item = (*desktop_)->capture_item_for_monitor(display->monitor);
    }
    ASSERT_TRUE(item) << item.error();
    item_ = std::move(*item);
  }

  testing::PrivateDisplay display_;
  std::expected<std::shared_ptr<Desktop>, std::string> desktop_ = std::unexpected("not opened");
  std::optional<Painter> painter_;  // a client of the display, once it runs
  std::unique_ptr<CaptureItem> item_;
  xcb_window_t target_ = 0;
  std::uint16_t width_ = 0, height_ = 0;
};

TEST_P(X11FramesTest, LentPicturesShowWhatOwnedPicturesShowAndFollowTheScreen) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_item());

  std::vector<std::uint8_t> previous;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    painter_->noise(target_, width_, height_, seed);
    auto lent = item_->lend_frame(c.with_pointer);
    ASSERT_TRUE(lent) << lent.error();
    ASSERT_TRUE(*lent);
    ASSERT_EQ((*lent)->width, width_);
    ASSERT_EQ((*lent)->height, height_);
    ASSERT_EQ((*lent)->pixels.size(), std::size_t{width_} * height_ * 4);
    const auto lent_colours = colours((*lent)->pixels);

    auto owned = item_->read_frame(c.with_pointer);
    ASSERT_TRUE(owned) << owned.error();
    ASSERT_TRUE(*owned);
    ASSERT_EQ((*owned)->width, width_);
    ASSERT_EQ((*owned)->height, height_);
    EXPECT_TRUE(lent_colours == colours((*owned)->pixels));
    bool opaque = true;
    for (std::size_t i = 3; i < (*owned)->pixels.size(); i += 4) opaque = opaque && (*owned)->pixels[i] == 255;
    EXPECT_TRUE(opaque);
    // Each read is of the screen as painted then, not a picture kept from before.
    EXPECT_FALSE(lent_colours == previous);
    previous = lent_colours;

    // The pointer is in the picture exactly when asked for.
    auto other = item_->lend_frame(!c.with_pointer);
    ASSERT_TRUE(other && *other);
    EXPECT_FALSE(colours((*other)->pixels) == lent_colours);
  }
}

// A picture lent in parts arrives from the top, in more than one part for a monitor where the
// display shares memory with us (the server copies the rest while the first rows are used), each part's rows final when they are handed
// over, pointer included where asked for (the pointer in the middle of the screen crosses a
// part's edge); put together they are the picture lent whole.
TEST_P(X11FramesTest, APictureLentInPartsIsTheLentPictureArrivingFromTheTop) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_item());

  for (unsigned seed = 4; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    painter_->noise(target_, width_, height_, seed);
    std::vector<std::uint8_t> arrived;
    std::vector<std::uint32_t> parts;
    const std::uint8_t* memory = nullptr;
    auto lent = item_->lend_frame_in_parts(c.with_pointer, [&](const FrameView& frame, std::uint32_t rows) {
      ASSERT_EQ(frame.width, width_);
      ASSERT_EQ(frame.height, height_);
      ASSERT_GT(rows, parts.empty() ? 0u : parts.back());
      ASSERT_LE(rows, height_);
      if (memory == nullptr) memory = frame.pixels.data();
      ASSERT_EQ(frame.pixels.data(), memory);
      const std::size_t from = (parts.empty() ? 0 : std::size_t{parts.back()}) * width_ * 4;
      const auto just_arrived = colours(frame.pixels.subspan(from, std::size_t{rows} * width_ * 4 - from));
      arrived.insert(arrived.end(), just_arrived.begin(), just_arrived.end());
      parts.push_back(rows);
    });
    ASSERT_TRUE(lent) << lent.error();
    ASSERT_TRUE(*lent);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts.back(), height_);
    if (!c.window && display_takes_shared_memory()) {
      EXPECT_GT(parts.size(), 1u);
    }
    auto whole = item_->lend_frame(c.with_pointer);
    ASSERT_TRUE(whole && *whole);
    EXPECT_TRUE(arrived == colours((*whole)->pixels));
  }
}

INSTANTIATE_TEST_SUITE_P(Items, X11FramesTest,
                         ::testing::Values(Case{"Monitor", false, false}, Case{"MonitorWithPointer", false, true},
                                           Case{"Window", true, false}, Case{"WindowWithPointer", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The opaque bytes of a picture: every fourth byte 255.
bool opaque(std::span<const std::uint8_t> bgra) {
  for (std::size_t i = 3; i < bgra.size(); i += 4) {
    if (bgra[i] != 255) return false;
  }
  return true;
}

// Mappings of the capture's memory files that process `pid` holds.
int capture_memory_file_mappings(pid_t pid) {
  std::ifstream maps(quelby::testing::proc_folder_of_own(pid) + "/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find("/memfd:quelby-capture") != std::string::npos;
  return count;
}

// A window that grows and shrinks between reads is lent whole at each size, as its own picture
// shows it, also once the reader's memory had to grow; the server then holds only the latest
// memory: each one outgrown is given back to it.
TEST(X11FramesSizes, LentWindowPicturesFollowTheWindowsSize) {
  testing::PrivateDisplay display;
  ASSERT_TRUE(display.start_with("640x480x24"));
  auto desktop = open_x11_desktop();
  ASSERT_TRUE(desktop) << desktop.error();
  Painter painter;
  ASSERT_TRUE(painter.ready());
  const xcb_window_t window = painter.window(10, 10, 60, 40);
  auto item = (*desktop)->capture_item_for_window(handle_from_id(window));
  ASSERT_TRUE(item) << item.error();
  unsigned seed = 10;
  for (auto [width, height] : {std::pair<std::uint16_t, std::uint16_t>{60, 40}, {400, 300}, {30, 20}, {620, 460}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    painter.resize(window, width, height);
    painter.noise(window, width, height, ++seed);
    auto lent = (*item)->lend_frame(false);
    ASSERT_TRUE(lent && *lent) << (lent ? "" : lent.error());
    ASSERT_EQ((*lent)->width, width);
    ASSERT_EQ((*lent)->height, height);
    const auto lent_colours = colours((*lent)->pixels);
    auto owned = (*item)->read_frame(false);
    ASSERT_TRUE(owned && *owned);
    EXPECT_TRUE(lent_colours == colours((*owned)->pixels));
    EXPECT_TRUE(opaque((*owned)->pixels));
    painter.sync();  // the server has seen every detach sent before the question
    EXPECT_LE(capture_memory_file_mappings(display.server_pid()), 1);
  }
}


// The shared memory segments process `creator` made that the system still has, each with its
// number of users.
std::vector<std::pair<int, int>> segments_made_by(pid_t creator) {
  std::ifstream list("/proc/sysvipc/shm");
  std::string line;
  std::getline(list, line);  // the column names
  std::vector<std::pair<int, int>> segments;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    long long key = 0, size = 0;
    int id = 0, mode = 0, users = 0;
    pid_t made_by = 0, last = 0;
    if (fields >> key >> id >> mode >> size >> made_by >> last >> users && made_by == creator) {
      segments.emplace_back(id, users);
    }
  }
  return segments;
}

// The scheduler's state letter of a process ('S': asleep, waiting).
char process_state(pid_t pid) {
  std::ifstream stat(quelby::testing::proc_folder_of_own(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : '?';
}

bool wait_for(const std::function<bool()>& condition) {
  return quelby::testing::eventually(condition, quelby::testing::eventually_limit, std::chrono::milliseconds(5));
}

struct Route {
  const char* name;
  X11SharedMemory sharing;
};

class X11FramesSegments : public ::testing::TestWithParam<Route> {};

// A reader killed while it waits for the server to attach the memory it shares (here: a server
// held still) leaves nothing behind. Where the server takes descriptors that memory is an
// anonymous memory file and no System V segment is made at all; else it is a System V segment,
// already marked to go with its last user.
TEST_P(X11FramesSegments, AReaderKilledWhileTheServerAttachesItsMemoryLeavesNone) {
  const bool memory_file = GetParam().sharing == X11SharedMemory::best;
  testing::PrivateDisplay display;
  ASSERT_TRUE(display.start_with("640x480x24"));
  if (!display_takes_shared_memory()) GTEST_SKIP() << "the display attaches no shared segment of this process";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t reader = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    char byte = 0;
    auto desktop = open_x11_desktop(GetParam().sharing);
    if (!desktop) _exit(2);
    auto monitor = find_display(**desktop, 0, false);
    if (!monitor) _exit(3);
    auto item = (*desktop)->capture_item_for_monitor(monitor->monitor);
    if (!item) _exit(4);
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(5);
    (void)(*item)->lend_frame(false);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  // Whatever ends the test, the server runs on, the reader is gone and so is what it left.
  bool held = false, reaped = false;
  const auto end_reader = [&] {
    if (!reaped) {
      quelby::testing::signal_own_child(reader, SIGKILL);
      ::waitpid(reader, nullptr, 0);
      reaped = true;
    }
    if (held) ::kill(display.server_pid(), SIGCONT);
    held = false;
  };
  struct AtEnd {
    const std::function<void()> run;
    ~AtEnd() { run(); }
  } at_end{[&] {
    end_reader();
    for (const auto& [id, users] : segments_made_by(reader)) shmctl(id, IPC_RMID, nullptr);
    ::close(ready[0]);
    ::close(go[1]);
  }};
  ASSERT_TRUE(quelby::testing::ready_within(ready[0])) << "the reader did not open the display's monitor in time";
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the reader could not open the display's monitor";
  ASSERT_EQ(::kill(display.server_pid(), SIGSTOP), 0);
  held = true;
  ASSERT_TRUE(wait_for([&] { return process_state(display.server_pid()) == 'T'; }));
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  // Attached here and asleep: waiting for the server's answer.
  bool system_segment_beside_the_file = false;
  const bool waiting = wait_for([&] {
    const auto segments = segments_made_by(reader);
    if (memory_file && !segments.empty()) system_segment_beside_the_file = true;
    const bool attached = memory_file ? capture_memory_file_mappings(reader) > 0 : !segments.empty() && segments.front().second > 0;
    return attached && process_state(reader) == 'S';
  });
  end_reader();
  EXPECT_FALSE(system_segment_beside_the_file);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(wait_for([&] { return segments_made_by(reader).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Routes, X11FramesSegments,
                         ::testing::Values(Route{"MemoryFile", X11SharedMemory::best},
                                           Route{"SystemSegment", X11SharedMemory::system_segments}),
                         [](const auto& info) { return std::string(info.param.name); });

// A display reached over TCP shares no memory with us: its pictures come plainly, right, and no
// shared memory of ours is left for it.
TEST(X11FramesMemory, ADisplayReachedOverTcpGivesItsPicturesPlainlyAndKeepsNoSharedMemory) {
  testing::PrivateDisplay display;
  if (!display.start_listening_on_tcp("640x480x24")) GTEST_SKIP() << "no display listening on TCP can be started here";
  testing::ScopedEnv across_a_network("DISPLAY", "127.0.0.1" + display.name());
  auto desktop = open_x11_desktop();
  if (!desktop) GTEST_SKIP() << "the display cannot be reached over TCP here: " << desktop.error();
  auto monitor = find_display(**desktop, 0, false);
  ASSERT_TRUE(monitor);
  auto item = (*desktop)->capture_item_for_monitor(monitor->monitor);
  ASSERT_TRUE(item) << item.error();
  Painter painter;
  ASSERT_TRUE(painter.ready());
  painter.noise(painter.root(), screen_width, screen_height, 21);
  auto lent = (*item)->lend_frame(false);
  ASSERT_TRUE(lent && *lent);
  const auto lent_colours = colours((*lent)->pixels);
  auto owned = (*item)->read_frame(false);
  ASSERT_TRUE(owned && *owned);
  EXPECT_TRUE(lent_colours == colours((*owned)->pixels));
  EXPECT_TRUE(segments_made_by(::getpid()).empty());
  EXPECT_EQ(capture_memory_file_mappings(::getpid()), 0);
}

}  // namespace
}  // namespace quelby::panestream
