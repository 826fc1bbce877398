// A stand-in of panestream-helper for the publisher's tests: it answers the start-up queries
// as the environment scripts them and casts real H.264 (x264) pictures whose top rows carry the
// frame number as 16 black or white blocks over a dark red field, with the frame's time as its
// presentation time. Every
// command line it receives is appended to $FAKE_HELPER_LOG.
//
// FAKE_HELPER_MODE (comma-separated words):
//   no_capabilities      answers "capabilities" with the unknown-command error
//   silent_permission    never answers "permission"
//   h265_cast            answers "start_cast" with codec h265
//   cast_error_after_N   writes a cast_error line after N access units
//   frames_N             ends its output after N access units (default: until stdin ends)
//   no_frames            answers "start_cast" but never casts
//   clipboard            offers the clipboard (FAKE_HELPER_CLIPBOARD holds its first text)
//   pointer              relays the pointer: a shape and a position after each cast start, and
//                        answers "cast_cursor" with the mode asked for
//   decline_cursor       answers "cast_cursor" with the embedded mode whatever is asked
//   files                offers files.v1: drops land "in Notes", drag probes report no drag
//   stable_canvas        casts keep their encoded size ("canvas":"stable")
//   refuse_window_N      answers a cast of window N with "cast_switch_failed"
// Windows with ids of 100 and more are cast at a larger size.
// FAKE_HELPER_WINDOWS: the JSON array of the "windows" answer.
// FAKE_HELPER_SESSION: the JSON of the "session" answer.
// FAKE_HELPER_STAMPS: a file that gets "<frame number> <wall-clock microseconds>" as each picture
// is handed to the encoder (for latency measurements).
// FAKE_HELPER_HOLD_INPUT: a file; at the first press it is sent ("action":"down"), the helper stops
// reading its commands until that file exists, as a helper stuck in a slow injection would.
#include <cstdint>

#include <x264.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;

namespace {

std::mutex out_mutex;

void write_all(const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, size);
    if (n <= 0) std::_Exit(0);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void write_line(const json& line, const std::string& payload = {}) {
  std::lock_guard lock(out_mutex);
  std::string text = line.dump() + "\n";
  write_all(text.data(), text.size());
  if (!payload.empty()) write_all(payload.data(), payload.size());
}

std::string mode() {
  const char* m = std::getenv("FAKE_HELPER_MODE");
  return m ? m : "";
}

bool has_mode(const std::string& word) { return ("," + mode() + ",").find("," + word + ",") != std::string::npos; }

long mode_number(const std::string& prefix) {
  auto m = "," + mode() + ",";
  auto at = m.find("," + prefix);
  if (at == std::string::npos) return -1;
  return std::atol(m.c_str() + at + 1 + prefix.size());
}

constexpr int width = 128;
constexpr int height = 80;
constexpr int large_width = 192;
constexpr int large_height = 112;

class Cast {
 public:
  void start(int fps, int w = width, int h = height) {
    stop();
    running_ = true;
    thread_ = std::thread([this, fps, w, h] { loop(fps, w, h); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void keyframe() { force_key_ = true; }
  ~Cast() { stop(); }

 private:
  void loop(int fps, int width, int height) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = static_cast<uint32_t>(fps);
    param.i_fps_den = 1;
    param.i_keyint_max = fps * 2;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_threads = 1;
    param.i_log_level = X264_LOG_WARNING;
    x264_param_apply_profile(&param, "baseline");
    x264_t* encoder = x264_encoder_open(&param);
    x264_picture_t picture;
    x264_picture_alloc(&picture, X264_CSP_I420, width, height);
    long error_after = mode_number("cast_error_after_");
    long limit = mode_number("frames_");
    std::ofstream stamps;
    if (const char* path = std::getenv("FAKE_HELPER_STAMPS")) stamps.open(path, std::ios::app);
    auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto begin = std::chrono::steady_clock::now();
    for (long n = 0; running_; ++n) {
      if (limit >= 0 && n >= limit) {
        // The helper's output ends, as when it exits.
        std::fflush(stdout);
        std::_Exit(0);
      }
      if (error_after >= 0 && n == error_after) {
        write_line({{"error", "capture lost"}, {"type", "cast_error"}});
        return;
      }
      // The field below the blocks is dark red (only its chroma differs from black, so readers of
      // the luma see the same picture); the blocks' rows stay neutral.
      std::memset(picture.img.plane[0], 16, width * height);
      std::memset(picture.img.plane[1], 128, width * 4 / 2);
      std::memset(picture.img.plane[2], 128, width * 4 / 2);
      std::memset(picture.img.plane[1] + width * 4 / 2, 90, width * (height - 8) / 4);
      std::memset(picture.img.plane[2] + width * 4 / 2, 240, width * (height - 8) / 4);
      for (int bit = 0; bit < 16; ++bit) {
        unsigned char value = (n >> bit) & 1 ? 235 : 16;
        for (int y = 0; y < 8; ++y) std::memset(picture.img.plane[0] + y * width + bit * 8, value, 8);
      }
      std::int64_t pts_ns = 1'000'000'000 + n * interval.count();
      if (stamps.is_open()) {
        auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
        stamps << n << ' ' << wall.count() << std::endl;
      }
      picture.i_pts = n;
      picture.i_type = force_key_.exchange(false) ? X264_TYPE_IDR : X264_TYPE_AUTO;
      x264_nal_t* nals = nullptr;
      int count = 0;
      x264_picture_t out;
      int size = x264_encoder_encode(encoder, &nals, &count, &picture, &out);
      if (size > 0) {
        std::string unit(reinterpret_cast<char*>(nals[0].p_payload), static_cast<size_t>(size));
        write_line({{"duration_ns", interval.count()}, {"key", out.b_keyframe != 0}, {"len", unit.size()},
                    {"pts_ns", pts_ns}, {"type", "nal"}},
                   unit);
      }
      std::this_thread::sleep_until(begin + interval * (n + 1));
    }
    x264_picture_clean(&picture);
    x264_encoder_close(encoder);
  }

  std::atomic<bool> running_{false};
  std::atomic<bool> force_key_{false};
  std::thread thread_;
};

}  // namespace

int main() {
  std::ofstream log;
  if (const char* path = std::getenv("FAKE_HELPER_LOG")) log.open(path, std::ios::app);
  Cast cast;
  const char* first_text = std::getenv("FAKE_HELPER_CLIPBOARD");
  std::string clipboard = first_text ? first_text : "";
  const char* hold_input = std::getenv("FAKE_HELPER_HOLD_INPUT");
  bool held = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (log.is_open()) log << line << std::endl;
    if (hold_input && !held && line.find(R"("action":"down")") != std::string::npos) {
      held = true;
      while (::access(hold_input, F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    json command = json::parse(line, nullptr, false);
    if (!command.is_object()) continue;
    std::string cmd = command.value("cmd", "");
    if (cmd == "session") {
      const char* answer = std::getenv("FAKE_HELPER_SESSION");
      json session = answer ? json::parse(answer, nullptr, false) : json::object();
      session["type"] = "session";
      write_line(session);
    } else if (cmd == "list_displays") {
      write_line({{"displays", json::array({{{"id", 7}}})}, {"type", "displays"}});
    } else if (cmd == "permission" || cmd == "axpermission") {
      if (has_mode("silent_permission")) continue;
      write_line({{"granted", true}, {"locked", false}, {"type", "permission"}});
    } else if (cmd == "capabilities") {
      if (has_mode("no_capabilities")) {
        write_line({{"error", "unknown cmd: capabilities"}, {"type", "error"}});
      } else {
        write_line({{"clipboard", has_mode("clipboard") ? 1 : 0},
                    {"files", has_mode("files") ? 1 : 0},
                    {"pointer", has_mode("pointer") ? 1 : 0},
                    {"type", "capabilities"}});
      }
    } else if (cmd == "start_cast") {
      long window = command.value("window", 0L);
      if (window != 0 && window == mode_number("refuse_window_")) {
        write_line({{"error", "window gone"}, {"reason", "gone"}, {"type", "cast_switch_failed"}, {"window", window}});
        continue;
      }
      bool large = window >= 100;
      bool local = command.value("local_cursor", false);
      json started = {{"codec", has_mode("h265_cast") ? "h265" : "h264"}, {"cursor", local ? "local" : "embedded"},
                      {"h", large ? large_height : height}, {"type", "cast_started"}, {"w", large ? large_width : width}};
      if (has_mode("stable_canvas")) started["canvas"] = "stable";
      if (command.contains("window")) {
        started["window"] = command["window"];
      } else {
        started["id"] = command.value("id", 0);
      }
      write_line(started);
      if (has_mode("pointer")) {
        write_line({{"serial", 3}, {"shape", "text"}, {"type", "pointer_shape"}});
        write_line({{"serial", 3}, {"type", "pointer"}, {"visible", true}, {"x", 0.25}, {"y", 0.5}});
      }
      if (!has_mode("no_frames")) {
        cast.start(std::max(1, std::min(60, command.value("fps", 30))), large ? large_width : width,
                   large ? large_height : height);
      }
    } else if (cmd == "file_drop") {
      write_line({{"ok", true}, {"request_id", command.value("request_id", "")}, {"target", "Notes"},
                  {"type", "file_drop_result"}});
    } else if (cmd == "drag_probe") {
      write_line({{"paths", json::array()}, {"request_id", command.value("request_id", "")}, {"type", "drag_probe_result"}});
    } else if (cmd == "cast_cursor") {
      bool local = command.value("local", false) && !has_mode("decline_cursor");
      write_line({{"cursor", local ? "local" : ""}, {"type", "cast_cursor"}});
    } else if (cmd == "clipboard_read" || cmd == "clipboard_set" || cmd == "clipboard_watch") {
      if (cmd == "clipboard_set") clipboard = command.value("text", "");
      json answer = {{"ok", true}, {"request_id", command.value("request_id", "")}, {"type", "clipboard_result"}};
      if (cmd == "clipboard_read") answer["text"] = clipboard;
      write_line(answer);
    } else if (cmd == "stop_cast") {
      cast.stop();
      write_line({{"type", "cast_stopped"}});
    } else if (cmd == "keyframe") {
      cast.keyframe();
    } else if (cmd == "list") {
      const char* windows = std::getenv("FAKE_HELPER_WINDOWS");
      json list = windows ? json::parse(windows, nullptr, false) : json::array();
      write_line({{"type", "windows"}, {"windows", list.is_array() ? list : json::array()}});
    }
  }
  return 0;
}
