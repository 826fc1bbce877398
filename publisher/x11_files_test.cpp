#include "publisher/x11_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "publisher/run_fixture_for_tests.hpp"
#include "publisher/streaming_room_for_tests.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/x11_dial.hpp"
#include "publisher/x11_source.hpp"
#include "publisher/x11_test_client_for_tests.hpp"
#include "platform/x11_connection.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"

namespace quelby::publisher {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(X11FilesRules, UriListsRoundTripAndSkipWhatIsNotALocalFile) {
  const std::vector<fs::path> paths = {"/tmp/plain.txt", "/home/ann/two words #1 100%.pdf", "/srv/caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9"};
  const std::string list = uri_list(paths);
  EXPECT_EQ(list.substr(0, list.find("\r\n") + 2), "file:///tmp/plain.txt\r\n");
  EXPECT_NE(list.find("file:///home/ann/two%20words%20%231%20100%25.pdf\r\n"), std::string::npos) << list;
  EXPECT_EQ(parse_uri_list(list), paths);

  struct Case {
    const char* line;
    const char* path;  // empty: skipped
  };
  for (const Case& c : std::initializer_list<Case>{
           {"file:///a/b", "/a/b"},
           {"  file://localhost/a/b  ", "/a/b"},
           {"file:/a/./c/../d/", "/a/d"},
           {"file:///", "/"},
           {"FILE:///upper", "/upper"},
           {"# file:///comment", ""},
           {"", ""},
           {"file://otherhost/a", ""},
           {"http://localhost/a", ""},
           {"file:relative/path", ""},
           {"file:///a%00b", ""},
           {"not a url at all", ""},
       }) {
    auto parsed = parse_uri_list(c.line);
    if (c.path[0] == '\0') {
      EXPECT_TRUE(parsed.empty()) << c.line;
    } else {
      ASSERT_EQ(parsed.size(), 1u) << c.line;
      EXPECT_EQ(parsed[0], c.path) << c.line;
    }
  }
  EXPECT_EQ(parse_uri_list("file:///one\r\n\r\n#x\nfile:///two"), (std::vector<fs::path>{"/one", "/two"}));
}

TEST(X11FilesRules, NumberedNames) {
  EXPECT_EQ(numbered_name("report.pdf", 3), "report 3.pdf");
  EXPECT_EQ(numbered_name("archive", 2), "archive 2");
  EXPECT_EQ(numbered_name(".profile", 2), " 2.profile");
  EXPECT_EQ(numbered_name("a.tar.gz", 2), "a.tar 2.gz");
}

class X11DesktopFallbackTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    staging_ = root() / "staging";
    fs::create_directories(staging_);
  }
  fs::path staged(const std::string& name, const std::string& text) {
    auto dir = staging_ / std::to_string(next_++);
    fs::create_directories(dir);
    write_file(dir / name, text);
    return dir / name;
  }
  fs::path staging_;
  int next_ = 0;
};

TEST_F(X11DesktopFallbackTest, NeverReplacesAndNumbersTheNextFreeName) {
  const fs::path desktop = root() / "home" / "Desktop" / "deeper";
  fs::create_directories(desktop);
  write_file(desktop / "report.pdf", "old");
  write_file(desktop / "report 2.pdf", "old 2");
  // A link already on the desktop is a taken name: nothing is written through it.
  write_file(root() / "outside.txt", "outside");
  fs::create_symlink(root() / "outside.txt", desktop / "notes.txt");
  // A dangling link is taken as well.
  fs::create_symlink(root() / "missing", desktop / "todo");

  auto moved = move_into(desktop, {staged("report.pdf", "new"), staged("archive", "a1"), staged("archive", "a2"),
                                   staged(".profile", "p1"), staged(".profile", "p2"), staged("notes.txt", "n"),
                                   staged("todo", "t")});
  EXPECT_EQ(moved.error, "");
  EXPECT_EQ(moved.moved, 7u);
  EXPECT_EQ(read_file(desktop / "report.pdf"), "old");
  EXPECT_EQ(read_file(desktop / "report 2.pdf"), "old 2");
  EXPECT_EQ(read_file(desktop / "report 3.pdf"), "new");
  EXPECT_EQ(read_file(desktop / "archive"), "a1");
  EXPECT_EQ(read_file(desktop / "archive 2"), "a2");
  EXPECT_EQ(read_file(desktop / ".profile"), "p1");
  EXPECT_EQ(read_file(desktop / " 2.profile"), "p2");
  EXPECT_EQ(read_file(root() / "outside.txt"), "outside");
  EXPECT_EQ(read_file(desktop / "notes 2.txt"), "n");
  EXPECT_FALSE(fs::exists(root() / "missing"));
  EXPECT_EQ(read_file(desktop / "todo 2"), "t");
}

TEST_F(X11DesktopFallbackTest, MakesTheFolderAndStopsAtTheFirstFailure) {
  const fs::path desktop = root() / "new" / "Desktop";
  auto first = staged("a.txt", "a");
  auto moved = move_into(desktop, {first, staging_ / "gone.txt", staged("b.txt", "b")});
  EXPECT_EQ(moved.moved, 1u);
  EXPECT_NE(moved.error.find("gone.txt"), std::string::npos) << moved.error;
  EXPECT_EQ(read_file(desktop / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(desktop / "b.txt"));
  struct stat info{};
  ASSERT_EQ(::stat(desktop.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));

  for (const fs::path& hostile : {fs::path("/"), staging_ / "..", staging_ / "."}) {
    auto refused = move_into(desktop, {hostile});
    EXPECT_EQ(refused.moved, 0u) << hostile;
    EXPECT_FALSE(refused.error.empty()) << hostile;
  }
}

TEST_F(X11DesktopFallbackTest, DesktopFolderFromTheUserDirsOrHome) {
  quelby::testing::ScopedEnv home("HOME", (root() / "home").string());
  quelby::testing::ScopedEnv config("XDG_CONFIG_HOME", (root() / "config").string());
  auto plain = desktop_dir();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, root() / "home" / "Desktop");
  fs::create_directories(root() / "config");
  write_file(root() / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  auto named = desktop_dir();
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, root() / "home" / "Schreibtisch");
  write_file(root() / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"relative\"\n");
  EXPECT_EQ(desktop_dir().value_or(""), root() / "home" / "Desktop");
}

// Whether the display shows no window at the point (a closed client's windows go once the
// server has seen it leave), waiting a bounded time.
bool wait_until_no_window_at(int x, int y) {
  xcb_connection_t* conn = platform::connect_x11(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  const bool clear = quelby::testing::eventually([&] {
    auto* reply = xcb_translate_coordinates_reply(
        conn, xcb_translate_coordinates(conn, root, root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)),
        nullptr);
    const bool none = reply && reply->child == XCB_WINDOW_NONE;
    std::free(reply);
    return none;
  });
  xcb_disconnect(conn);
  return clear;
}

// Drops against real drag-and-drop clients on a private display.
class X11DropTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!display_.start_with("640x480x24", window_manager_)) GTEST_SKIP() << "no Xvfb";
    display_name_ = std::getenv("DISPLAY");
    staging_ = root() / "staging";
    fs::create_directories(staging_);
  }
  // A drop target covering the screen; its window id.
  std::string target(TestClient& client, std::vector<std::string> flags) {
    std::vector<std::string> args = {"target", "640", "480"};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_TRUE(client.start(X11_DROP_TARGET_PATH, args));
    auto ready = client.next_line();
    EXPECT_TRUE(ready.starts_with("ready ")) << ready;
    return ready;
  }
  fs::path staged(const std::string& name) {
    write_file(staging_ / name, "content of " + name);
    return staging_ / name;
  }
  static std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  }

  bool window_manager_ = false;
  // The other side answers at once; a loaded machine is given far longer than the program waits.
  const XdndLimits limits_{30s, 30s, 30s, 30s};
  quelby::testing::PrivateDisplay display_;
  std::string display_name_;
  fs::path staging_;
};

TEST_F(X11DropTest, TargetsOfEachVersionWithAndWithoutAProxyTakeTheList) {
  struct Case {
    std::vector<std::string> flags;
    const char* enter;
  };
  const std::vector<fs::path> paths = {staged("one.txt"), staged("two words.txt")};
  const std::string data = "data " + escaped(uri_list(paths));
  for (const Case& c : std::vector<Case>{
           {{"4"}, "enter via=self window=outer version=4 type=text/uri-list"},
           {{"5"}, "enter via=self window=outer version=5 type=text/uri-list"},
           {{"7"}, "enter via=self window=outer version=5 type=text/uri-list"},
           {{"5", "proxy"}, "enter via=proxy window=outer version=5 type=text/uri-list"},
           {{"4", "stale-proxy"}, "enter via=self window=outer version=4 type=text/uri-list"},
           // A version-4 target that finishes without accepting still took the drop.
           {{"4", "finish-refuse"}, "enter via=self window=outer version=4 type=text/uri-list"},
       }) {
    SCOPED_TRACE(c.flags[0] + (c.flags.size() > 1 ? " " + c.flags[1] : ""));
    TestClient client;
    auto flags = c.flags;
    flags.push_back("name=Notes \xC3\xA9");
    target(client, flags);
    auto dropped = xdnd_drop(display_name_, paths, 320, 240, limits_);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(*dropped, "Notes \xC3\xA9");
    auto seen = client.lines(5);
    EXPECT_EQ(seen, (std::vector<std::string>{c.enter, "position 320 240 XdndActionCopy", "drop", data,
                                              c.flags.back() == "finish-refuse" ? "finished 0" : "finished 1"}));
  }
}

TEST_F(X11DropTest, RefusalsAndMissingTargets) {
  const std::vector<fs::path> paths = {staged("a.txt")};
  {
    // Nothing on the screen takes drops.
    EXPECT_EQ(xdnd_drop(display_name_, paths, 10, 10, limits_).error(), "no_drop_target");
  }
  {
    // The first drop-aware window on the way down decides, even when one deeper would accept.
    TestClient client;
    target(client, {"2", "inner=5"});
    EXPECT_EQ(xdnd_drop(display_name_, paths, 320, 240, limits_).error(), "no_drop_target");
  }
  {
    TestClient client;
    target(client, {"5", "refuse"});
    EXPECT_EQ(xdnd_drop(display_name_, paths, 100, 50, limits_).error(), "drop_refused");
    auto seen = client.lines(5);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[0].starts_with("enter "));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(seen[i], "position 100 50 XdndActionCopy");
    EXPECT_EQ(seen[4], "leave");
  }
  {
    TestClient client;
    target(client, {"5", "finish-refuse"});
    EXPECT_EQ(xdnd_drop(display_name_, paths, 320, 240, limits_).error(), "drop_refused");
  }
  {
    TestClient client;
    target(client, {"5", "no-finish"});
    XdndLimits limits = limits_;
    limits.finish = 1500ms;
    EXPECT_EQ(xdnd_drop(display_name_, paths, 320, 240, limits).error(), "drop target did not finish");
  }
  EXPECT_FALSE(xdnd_drop("unix:/nonexistent/socket", paths, 1, 1));
}

TEST_F(X11DropTest, ProbeReadsADragInProgress) {
  auto idle = xdnd_probe(display_name_, limits_);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_TRUE(idle->empty());
  TestClient source;
  ASSERT_TRUE(source.start(X11_DROP_TARGET_PATH, {"source", "file:///home/ann/a%20b.txt", "# note",
                                                  "http://example.invalid/x", "file://localhost/srv/./c"}));
  ASSERT_TRUE(source.next_line().starts_with("ready "));
  auto dragging = xdnd_probe(display_name_, limits_);
  ASSERT_TRUE(dragging) << dragging.error();
  EXPECT_EQ(*dragging, (std::vector<fs::path>{"/home/ann/a b.txt", "/srv/c"}));
  EXPECT_EQ(source.next_line(), "served text/uri-list");
}

// A drag whose list is longer than the probe reads is refused whole: a list cut in the middle of a
// line would name a file the drag never named.
TEST_F(X11DropTest, ProbeRefusesAListLongerThanItReads) {
  xcb_connection_t* conn = platform::connect_x11(display_name_.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(conn));
  auto intern = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  };
  const xcb_atom_t selection = intern("XdndSelection"), uri = intern("text/uri-list");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  const xcb_window_t window = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(conn, window, selection, XCB_CURRENT_TIME);
  xcb_flush(conn);
  // The probe reads four MiB; the line across that edge names "/data/report.pdf.private", and
  // cut there it would name "/data/report.pdf".
  constexpr std::size_t read_limit = 4u << 20;
  const std::string cut_line = "file:///data/report.pdf.private\r\n";
  std::string offered;
  while (offered.size() + 40 < read_limit - 23) offered += "file:///data/" + std::string(20, 'a') + "\r\n";
  offered += std::string(read_limit - 23 - offered.size() - 2, '#') + "\r\n";
  offered += cut_line;
  ASSERT_EQ(offered.substr(read_limit - 23, 23), "file:///data/report.pdf");
  ASSERT_LT(offered.size() / 4 + 8, xcb_get_maximum_request_length(conn));

  std::atomic<bool> stop{false};
  std::thread owner([&] {
    while (!stop) {
      xcb_generic_event_t* event = xcb_poll_for_event(conn);
      if (!event) {
        pollfd pfd{xcb_get_file_descriptor(conn), POLLIN, 0};
        (void)::poll(&pfd, 1, 20);
        continue;
      }
      if ((event->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
        auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
        xcb_atom_t property = XCB_ATOM_NONE;
        if (request->target == uri) {
          property = request->property;
          xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property, uri, 8,
                              static_cast<std::uint32_t>(offered.size()), offered.data());
        }
        const auto notify = selection_notify(*request, property);
        xcb_send_event(conn, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(conn);
      }
      std::free(event);
    }
  });
  auto dragging = xdnd_probe(display_name_, limits_);
  stop = true;
  owner.join();
  xcb_disconnect(conn);
  ASSERT_FALSE(dragging) << (dragging->empty() ? std::string("none") : dragging->back().string());
  EXPECT_NE(dragging.error().find("too long"), std::string::npos) << dragging.error();
}

// The back end over the source: the drop point from the captured area, the desktop fallback, and
// files that came in from a viewer.
class X11FilesBackendTest : public X11DropTest {
 protected:
  void SetUp() override {
    X11DropTest::SetUp();
    if (IsSkipped()) return;
    home_ = std::make_unique<quelby::testing::ScopedEnv>("HOME", (root() / "home").string());
    config_home_ = std::make_unique<quelby::testing::ScopedEnv>("XDG_CONFIG_HOME", (root() / "config").string());
    X11SourceConfig config;
    config.display = display_name_;
    config.width = 640;
    config.height = 480;
    config.tool_limit = testing::wide_step_limit();
    source_ = std::make_shared<X11Source>(config);
    files_ = std::make_shared<X11Files>(source_, limits_);
  }
  void TearDown() override {
    files_.reset();
    source_.reset();
    X11DropTest::TearDown();
  }
  std::unique_ptr<quelby::testing::ScopedEnv> home_, config_home_;
  std::shared_ptr<X11Source> source_;
  std::shared_ptr<X11Files> files_;
};

TEST_F(X11FilesBackendTest, DropsAtTheScaledPointOrOntoTheDesktop) {
  EXPECT_EQ(files_->kind(), "x11");
  {
    TestClient client;
    target(client, {"5"});
    auto delivered = files_->deliver({staged("in.txt")}, 0.25, 0.5);
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(*delivered, "Drop Target");
    EXPECT_EQ(client.lines(2).back(), "position 160 240 XdndActionCopy");
  }
  ASSERT_TRUE(wait_until_no_window_at(320, 240));
  // No target: the files move to the desktop folder, next to what is there already.
  fs::create_directories(root() / "home" / "Desktop");
  write_file(root() / "home" / "Desktop" / "in.txt", "already");
  auto moved = files_->deliver({staging_ / "in.txt", staged("other.txt")}, 0.5, 0.5);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, "Desktop (2)");
  EXPECT_EQ(read_file(root() / "home" / "Desktop" / "in.txt"), "already");
  EXPECT_EQ(read_file(root() / "home" / "Desktop" / "in 2.txt"), "content of in.txt");
  EXPECT_EQ(read_file(root() / "home" / "Desktop" / "other.txt"), "content of other.txt");
  {
    // A desktop that cannot be made leaves the files where they are.
    write_file(root() / "blocked", "a file");
    quelby::testing::ScopedEnv blocked_home("HOME", (root() / "blocked").string());
    EXPECT_EQ(files_->deliver({staged("kept.txt")}, 0.5, 0.5).error(), "no_drop_target");
    EXPECT_TRUE(fs::exists(staging_ / "kept.txt"));
  }
  // Out-of-range points and non-numbers stay on the captured area.
  TestClient client;
  target(client, {"5"});
  ASSERT_TRUE(files_->deliver({staged("edge.txt")}, std::numeric_limits<double>::quiet_NaN(), 7.0));
  EXPECT_EQ(client.lines(2).back(), "position 0 479 XdndActionCopy");
}

TEST_F(X11FilesBackendTest, ProbeAndCancelADrag) {
  {
    TestClient source;
    ASSERT_TRUE(source.start(X11_DROP_TARGET_PATH, {"source", "file:///a.txt"}));
    ASSERT_TRUE(source.next_line().starts_with("ready "));
    auto dragging = files_->probe_drag();
    ASSERT_TRUE(dragging) << dragging.error();
    EXPECT_EQ(*dragging, std::vector<fs::path>{"/a.txt"});
  }
  // Cancelling presses Escape where the keyboard is and lets every button go.
  TestClient recorder;
  ASSERT_TRUE(recorder.start(X11_INPUT_RECORDER_PATH, {"0", "0", "640", "480"}));
  ASSERT_FALSE(recorder.next_line().empty());
  source_->start_input();
  files_->cancel_drag();
  EXPECT_EQ(recorder.lines(2), (std::vector<std::string>{"key_down 0xff1b", "key_up 0xff1b"}));
}

class X11FilesWindowTest : public X11FilesBackendTest {
 protected:
  X11FilesWindowTest() { window_manager_ = true; }
};

TEST_F(X11FilesWindowTest, DropPointLiesInTheSelectedWindow) {
  TestClient client;
  ASSERT_TRUE(client.start(X11_DROP_TARGET_PATH, {"target", "300", "200", "5", "name=Selected"}));
  auto ready = client.next_line();
  ASSERT_TRUE(ready.starts_with("ready ")) << ready;
  const auto id = static_cast<std::uint32_t>(std::stoul(ready.substr(6)));
  source_->publish_data = [](const std::string&) {};
  // The window manager lists the window once it manages it.
  (void)quelby::testing::eventually(
      [&] {
        source_->request_list();
        source_->select_target(id);
        return source_->current_window() == id;
      },
      quelby::testing::eventually_limit, 100ms);
  ASSERT_EQ(source_->current_window(), id);
  const X11Window region = source_->region();
  auto delivered = files_->deliver({staged("w.txt")}, 0.5, 0.5);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, "Selected");
  auto seen = client.lines(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "position " + std::to_string(region.x + region.width / 2) + " " +
                         std::to_string(region.y + region.height / 2) + " XdndActionCopy");
}

// The program with --source x11 and --files: a viewer's file lands in staging and is dropped into
// the window under the drop point, or onto the desktop when no window there takes drops.
class X11FileDropRun : public testing::PublisherRunTest {
 protected:
  void TearDown() override {
    if (running_.valid()) {
      stop_signal_.raise();
      running_.wait_for(quelby::testing::eventually_limit);
    }
    PublisherRunTest::TearDown();
  }
  std::vector<json> messages(const std::string& who, const std::string& type, size_t count) {
    return testing::wait_messages(*record_, who, type, count, quelby::testing::eventually_limit);
  }
  void stream(const std::string& id, const std::string& text) {
    auto handler = streaming_.load()->handler(files_topic);
    ASSERT_TRUE(handler);
    auto sent = std::make_shared<bool>(false);
    handler("viewer-1", {{"id", id}, {"path", "hello.txt"}},
            [sent, text](std::span<std::uint8_t> buffer) -> std::expected<size_t, std::string> {
              if (*sent) return 0;
              *sent = true;
              std::memcpy(buffer.data(), text.data(), text.size());
              return text.size();
            });
  }
  std::future<std::expected<void, std::string>> running_;
  std::atomic<testing::StreamingRoom*> streaming_{nullptr};
};

TEST_F(X11FileDropRun, DroppedFileReachesTheWindowUnderTheDropPointOrTheDesktop) {
  quelby::testing::PrivateDisplay display;
  if (!display.start_with("640x480x24", false)) GTEST_SKIP() << "no Xvfb";
  quelby::testing::ScopedEnv home("HOME", (root() / "home").string());
  quelby::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (root() / "config").string());
  const fs::path staging = root() / "drops";
  record_->participants = {{"viewer-1", {{"quelby.files", "v1"}}}};
  std::optional<TestClient> target;
  target.emplace();
  ASSERT_TRUE(target->start(X11_DROP_TARGET_PATH, {"target", "640", "480", "5"}));
  ASSERT_TRUE(target->next_line().starts_with("ready "));

  const std::vector<std::string> args = {"--source", "x11", "--display", std::getenv("DISPLAY"), "--w", "640", "--h",
                                         "480", "--fps", "15", "--codec", "h264", "--files", "--files-root",
                                         staging.string(), "--url", "ws://u", "--token", "t"};
  auto deps = testing::with_byte_streams(this->deps(), [this](testing::StreamingRoom* room) { streaming_ = room; });
  running_ = std::async(std::launch::async, [args, deps] {
    auto options = parse_command_line(args, testing::environment_of({}));
    if (!options) return std::expected<void, std::string>(std::unexpected(options.error().text));
    return run_publisher(*options, testing::environment_of({}), deps);
  });
  // A viewer already in the room hears a status at once; the one naming the drop back end follows
  // when file transfers have started.
  bool files_announced = false;
  for (size_t count = 1; !files_announced && count < 16; ++count) {
    auto statuses = messages("", "publisher_status", count);
    if (statuses.size() < count) break;
    files_announced = statuses.back()["files"].is_object() && statuses.back()["files"]["backend"] == "x11";
  }
  EXPECT_TRUE(files_announced);
  RoomCallbacks room;
  {
    std::lock_guard lock(mutex_);
    room = callbacks_;
  }
  auto drop = [&](const std::string& id) {
    room.on_data("viewer-1",
                 json{{"kind", "file_drop_begin"}, {"id", id}, {"nx", 0.5}, {"ny", 0.25},
                      {"items", {{{"path", "hello.txt"}, {"size", 5}}}}}
                     .dump(),
                 "");
  };

  drop("drop-0001");
  auto accepted = messages("viewer-1", "file_drop_status", 1);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["state"], "accepted");
  stream("drop-0001", "hello");
  auto done = messages("viewer-1", "file_drop_status", 2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["state"], "delivered");
  EXPECT_EQ(done[1]["target"], "Drop Target");
  auto seen = target->lines(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], "position 320 120 XdndActionCopy");
  ASSERT_TRUE(seen[3].starts_with("data file://" + staging.string() + "/")) << seen[3];
  ASSERT_TRUE(seen[3].ends_with("/hello.txt\\r\\n")) << seen[3];
  auto landed = parse_uri_list(seen[3].substr(5, seen[3].size() - 9));
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(read_file(landed[0]), "hello");

  // The window goes away: the next file lands on the desktop, beside what is there.
  target.reset();
  ASSERT_TRUE(wait_until_no_window_at(320, 120));
  fs::create_directories(root() / "home" / "Desktop");
  write_file(root() / "home" / "Desktop" / "hello.txt", "older");
  drop("drop-0002");
  ASSERT_EQ(messages("viewer-1", "file_drop_status", 3).size(), 3u);
  stream("drop-0002", "again");
  auto moved = messages("viewer-1", "file_drop_status", 4);
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[3]["state"], "delivered");
  EXPECT_EQ(moved[3]["target"], "Desktop (1)");
  EXPECT_EQ(read_file(root() / "home" / "Desktop" / "hello.txt"), "older");
  EXPECT_EQ(read_file(root() / "home" / "Desktop" / "hello 2.txt"), "again");

  stop_signal_.raise();
  ASSERT_EQ(running_.wait_for(60s), std::future_status::ready);
  auto ran = running_.get();
  EXPECT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace quelby::publisher
