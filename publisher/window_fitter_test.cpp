#include "publisher/window_fitter.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "publisher/x11_window_fitter.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/special_files.hpp"
#include "testing/torn_files.hpp"

namespace quelby::publisher {
namespace {

TEST(FitTarget, LargestCentredRectangleHeldToTheMinimumAndClipped) {
  struct Case {
    int width, height;
    double aspect;
    std::optional<FitGeometry> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1920, 1080, 1, FitGeometry{420, 0, 1080, 1080}},
      {1366, 768, 1.7777, FitGeometry{1, 0, 1364, 768}},
      {800, 600, 4, FitGeometry{0, 180, 800, 240}},   // the minimum height, clipped to the width
      {1276, 688, 0.5, FitGeometry{428, 0, 420, 688}},  // the minimum width, clipped to the height
      {300, 200, 1, FitGeometry{0, 0, 300, 200}},     // smaller than the minimum: the whole area
      {1920, 1080, 0.2, FitGeometry{750, 0, 420, 1080}},
      {1920, 1080, 5, FitGeometry{0, 348, 1920, 384}},
      {1920, 1080, 0.1, std::nullopt},
      {1920, 1080, 6, std::nullopt},
      {1920, 1080, nan, std::nullopt},
      {1920, 1080, std::numeric_limits<double>::infinity(), std::nullopt},
      {0, 1080, 1, std::nullopt},
      {1920, 0, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fit_target(c.width, c.height, c.aspect);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.width << "x" << c.height << " " << c.aspect;
    if (got) {
      EXPECT_EQ((std::vector{got->x, got->y, got->width, got->height}),
                (std::vector{c.expected->x, c.expected->y, c.expected->width, c.expected->height}))
          << c.width << "x" << c.height << " " << c.aspect;
    }
  }
}

TEST(FitStatus, PayloadLeavesAnEmptyReasonOut) {
  EXPECT_EQ(nlohmann::json::parse(FitStatus{7, true, true, ""}.payload()),
            nlohmann::json::parse(R"({"type":"fit_status","window":7,"ok":true,"fitted":true})"));
  EXPECT_EQ(nlohmann::json::parse(FitStatus{0, false, false, "no_window"}.payload()),
            nlohmann::json::parse(R"({"type":"fit_status","window":0,"ok":false,"fitted":false,"reason":"no_window"})"));
}

TEST(X11FitText, FrameExtentsAndMaximisedStates) {
  struct Case {
    const char* output;
    std::vector<int> edges;
  };
  const Case cases[] = {
      {"_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 22, 4\n", {1, 1, 22, 4}},
      {"_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 200, 0\n", {0, 0, 200, 0}},
      {"_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 201, 4\n", {0, 0, 0, 0}},  // over 200: no frame
      {"_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 22\n", {0, 0, 0, 0}},      // three numbers
      {"_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 22, 4, 5\n", {0, 0, 0, 0}},
      {"_NET_FRAME_EXTENTS(CARDINAL) = 1, -1, 22, 4\n", {0, 0, 0, 0}},
      {"_NET_FRAME_EXTENTS(CARDINAL) = 1, 1x, 22, 4\n", {0, 0, 0, 0}},
      {"_NET_FRAME_EXTENTS:  not found.\n", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto e = parse_frame_extents(c.output);
    EXPECT_EQ((std::vector{e.left, e.right, e.top, e.bottom}), c.edges) << c.output;
  }
  EXPECT_EQ(parse_maximized("_NET_WM_STATE(ATOM) = _NET_WM_STATE_MAXIMIZED_HORZ, _NET_WM_STATE_MAXIMIZED_VERT\n"),
            (std::vector<std::string>{"maximized_vert", "maximized_horz"}));
  EXPECT_EQ(parse_maximized("_NET_WM_STATE(ATOM) = _NET_WM_STATE_FOCUSED\n"), std::vector<std::string>{});
  EXPECT_EQ(parse_maximized("_NET_WM_STATE(ATOM) = _NET_WM_STATE_MAXIMIZED_VERT\n"),
            std::vector<std::string>{"maximized_vert"});
}

class FitRefusal : public quelby::testing::MachineRootTest {};

// With the helper source, or a desktop that is not agent-placed, every request gets the fixed
// refusal and no saved file is read, written or deleted.
TEST_F(FitRefusal, FixedRefusalAnswersEveryRequestAndLeavesTheFileAlone) {
  struct Case {
    std::optional<std::string> placement;
    const char* reason;
  };
  const Case cases[] = {{std::nullopt, "host_native"}, {"host", "host_native"}, {" agent\t", "unsupported"}};
  const auto saved = root() / "desktop-fit.json";
  const std::string stale = R"({"display":":5","windows":[{"window":9,"original":{"x":0,"y":0,"width":10,"height":10}}]})";
  for (const auto& c : cases) {
    std::ofstream(saved) << stale;
    EnvironmentReader env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "K2K_DESKTOP_PLACEMENT") return c.placement;
      return std::nullopt;
    };
    auto fitter = make_window_fitter(env, nullptr, ":5");
    EXPECT_EQ(fitter->refusal(), c.reason);
    std::vector<std::string> answers;
    std::mutex mu;
    std::condition_variable cv;
    {
      // The same path as a real fitter would use: proves the refusing one never touches it.
      WindowFitter::Settings settings{fitter->refusal(), nullptr, ":5", saved};
      WindowFitting fitting(std::make_shared<WindowFitter>(settings), [](int) { ADD_FAILURE() << "exit"; });
      fitting.begin();
      fitting.fitter()->set_publisher([&](const std::string& identity, const std::string& payload) {
        std::lock_guard lock(mu);
        answers.push_back(identity + " " + payload);
        cv.notify_all();
      });
      EXPECT_TRUE(fitting.enqueue("viewer-a", R"({"kind":"fit","window":9,"aspect":1.5})"));
      EXPECT_TRUE(fitting.enqueue("viewer-a", R"({"kind":"fit_restore","window":4})"));
      EXPECT_TRUE(fitting.enqueue("viewer-a", R"({"kind":"fit","window":-1,"aspect":1.5})"));  // does not decode
      EXPECT_TRUE(fitting.enqueue("viewer-a", R"({"kind":"resize","window":3})"));               // not ours
      fitting.control_ended("viewer-a");
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers.size() >= 2; }));
    }
    ASSERT_EQ(answers.size(), 2u);
    const std::string reason = c.reason;
    EXPECT_EQ(answers[0], "viewer-a " + (FitStatus{9, false, false, reason}).payload());
    EXPECT_EQ(answers[1], "viewer-a " + (FitStatus{4, false, false, reason}).payload());
    std::ifstream in(saved);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), stale);
  }
}


// A desktop of plain windows that open and close; what it was asked to do is all it does.
class DesktopOfWindows final : public FitBackend {
 public:
  void open(std::uint32_t window) {
    std::lock_guard lock(mu_);
    windows_[window] = FitGeometry{10, 10, 500, 400};
  }
  void close(std::uint32_t window) {
    std::lock_guard lock(mu_);
    windows_.erase(window);
  }
  std::expected<void, std::string> apply(std::uint32_t window, const FitGeometry& geometry) override {
    std::lock_guard lock(mu_);
    if (!windows_.contains(window)) return std::unexpected(std::string("no such window"));
    windows_[window] = geometry;
    return {};
  }
  bool exists(std::uint32_t window) override {
    std::lock_guard lock(mu_);
    return windows_.contains(window);
  }
  FrameExtents frame_extents(std::uint32_t) override { return {}; }
  std::optional<FitGeometry> geometry(std::uint32_t window) override {
    std::lock_guard lock(mu_);
    auto found = windows_.find(window);
    if (found == windows_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::vector<std::string>> maximized(std::uint32_t) override { return std::vector<std::string>{}; }
  void refresh(std::uint32_t) override {}
  std::pair<int, int> screen() override { return {1920, 1080}; }
  std::expected<void, std::string> set_maximized(std::uint32_t, const std::vector<std::string>&, bool) override {
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::uint32_t, FitGeometry> windows_;
};

class FitLimit : public quelby::testing::MachineRootTest {};

// Windows closed while fitted do not hold the fitter's places: a viewer who fitted and closed the
// full number of windows can still fit the next one, and the saved file keeps only live windows.
TEST_F(FitLimit, ClosedWindowsGiveUpTheirPlaces) {
  auto desktop = std::make_shared<DesktopOfWindows>();
  const auto saved = root() / "fit" / "desktop-fit.json";
  WindowFitter fitter(WindowFitter::Settings{"", desktop, ":5", saved, std::chrono::milliseconds(0)});
  for (std::uint32_t window = 1; window <= max_fitted_windows; ++window) {
    desktop->open(window);
    ASSERT_TRUE(fitter.fit("viewer-a", window, 1.5).fitted) << window;
    desktop->close(window);
  }
  const std::uint32_t next = max_fitted_windows + 1;
  desktop->open(next);
  const FitStatus status = fitter.fit("viewer-a", next, 1.5);
  EXPECT_TRUE(status.ok) << status.reason;
  EXPECT_TRUE(status.fitted);
  ASSERT_EQ(fitter.records().size(), 1u);
  EXPECT_EQ(fitter.records()[0].window, next);

  // With every place taken by a live window, the next one is still refused.
  for (std::uint32_t window = next + 1; window < next + max_fitted_windows; ++window) {
    desktop->open(window);
    ASSERT_TRUE(fitter.fit("viewer-a", window, 1.5).fitted) << window;
  }
  desktop->open(100);
  EXPECT_EQ(fitter.fit("viewer-a", 100, 1.5).reason, "too_many_windows");
}

// A saved file the recovery could not read (every account may write it, here) still names an
// earlier run's windows to put back: no fit or restore of this run writes over it or deletes it.
// Once it reads again, the next save takes its windows in first, so that each still goes back.
TEST_F(FitLimit, ARefusedSavedFileIsNeitherWrittenOverNorRemoved) {
  auto desktop = std::make_shared<DesktopOfWindows>();
  const auto saved = root() / "fit" / "desktop-fit.json";
  std::filesystem::create_directories(saved.parent_path());
  const std::string earlier =
      R"({"display":":5","windows":[{"window":7,"original":{"x":1,"y":2,"width":300,"height":200}}]})";
  std::ofstream(saved) << earlier;
  ASSERT_EQ(::chmod(saved.c_str(), 0666), 0);
  const auto held = [&] {
    std::ifstream in(saved);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  WindowFitter fitter(WindowFitter::Settings{"", desktop, ":5", saved, std::chrono::milliseconds(0)});
  fitter.recover();
  EXPECT_TRUE(fitter.records().empty());
  desktop->open(3);
  ASSERT_TRUE(fitter.fit("viewer-a", 3, 1.5).fitted);
  EXPECT_EQ(held(), earlier);
  ASSERT_TRUE(fitter.restore_one(3).ok);  // no records left: a readable file would go now
  EXPECT_EQ(held(), earlier);

  ASSERT_EQ(::chmod(saved.c_str(), 0600), 0);
  desktop->open(4);
  ASSERT_TRUE(fitter.fit("viewer-a", 4, 1.5).fitted);
  const auto file = nlohmann::json::parse(held(), nullptr, false);
  ASSERT_TRUE(file.is_object() && file.contains("windows")) << held();
  std::set<std::uint32_t> windows;
  for (const auto& record : file["windows"]) windows.insert(record.value("window", 0u));
  EXPECT_EQ(windows, (std::set<std::uint32_t>{4, 7}));
}

// The saved file's name is the setting's: a device, a FIFO or a socket standing there once the
// last window went back is not the saved file, and stays. Before, it was removed like the file.
TEST_F(FitLimit, NoSavedFileLeftNeverRemovesADeviceAFifoOrASocket) {
  auto desktop = std::make_shared<DesktopOfWindows>();
  const auto saved = root() / "fit" / "desktop-fit.json";
  WindowFitter fitter(WindowFitter::Settings{"", desktop, ":5", saved, std::chrono::milliseconds(0)});
  fitter.recover();
  for (const std::string kind : quelby::testing::special_file_kinds) {
    SCOPED_TRACE(kind);
    desktop->open(3);
    ASSERT_TRUE(fitter.fit("viewer-a", 3, 1.5).fitted);
    ASSERT_TRUE(std::filesystem::is_regular_file(saved));
    std::filesystem::remove(saved);
    if (!quelby::testing::make_special_file(kind, saved)) GTEST_SKIP() << "this machine lets the test make no " << kind;
    const auto before = quelby::testing::node_at(saved);
    ASSERT_TRUE(fitter.restore_one(3).ok);  // no records left: the saved file would go now
    quelby::testing::expect_node_stays(saved, before);
    std::filesystem::remove(saved);
  }
}

// A saved file that reads but is none (torn, another build's, or larger than the fitter ever
// writes) is kept beside itself as "<name>.torn" at the recovery, never removed, and the fitter
// saves this run's windows anew.
TEST_F(FitLimit, ATornSavedFileIsKeptAsideNeverRemoved) {
  auto desktop = std::make_shared<DesktopOfWindows>();
  const auto saved = root() / "fit" / "desktop-fit.json";
  const auto copy = std::filesystem::path(saved.string() + ".torn");
  std::filesystem::create_directories(saved.parent_path());
  const auto held = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string whole =
      R"({"display":":5","windows":[{"window":7,"original":{"x":1,"y":2,"width":300,"height":200}}]})";
  auto rows = quelby::testing::torn_files(whole, R"({"display":5,"windows":{}})");
  // One of this account's own larger than the fitter ever writes would stay refused for good.
  rows.push_back({"this account's, over the cap", whole + std::string(70000, ' ')});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(saved);
    // Each row's copy is read alone: an earlier row's would stay beside it under the next number.
    std::filesystem::remove(copy);
    std::ofstream(saved, std::ios::binary) << row.bytes;
    ASSERT_EQ(::chmod(saved.c_str(), 0600), 0);
    WindowFitter fitter(WindowFitter::Settings{"", desktop, ":5", saved, std::chrono::milliseconds(0)});
    fitter.recover();
    EXPECT_EQ(held(copy), row.bytes);
    desktop->open(3);
    ASSERT_TRUE(fitter.fit("viewer-a", 3, 1.5).fitted);
    const auto file = nlohmann::json::parse(held(saved), nullptr, false);
    ASSERT_TRUE(file.is_object() && file.contains("windows")) << held(saved);
    EXPECT_EQ(file["windows"].size(), 1u);
    ASSERT_TRUE(fitter.restore_one(3).ok);
  }
}

}  // namespace
}  // namespace quelby::publisher
