// The X11 clipboard for the X11 source: reads CLIPBOARD or PRIMARY as UTF-8 text, offers a
// viewer's text on CLIPBOARD, watches CLIPBOARD for other programs' changes (XFixes), and serves
// the text of a paste. Every conversation runs on a clipboard connection of its own with its own
// selection window; only TARGETS and UTF8_STRING are offered or accepted, at most 8192 bytes.
//
// Failures are reason texts: "invalid", "timeout", "unsupported", "empty", "not_text", "secret",
// "too_large"; other texts pass through.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "publisher/x11_dial.hpp"

namespace quelby::publisher {

inline constexpr std::size_t x11_clipboard_text_limit = 8192;

class X11Clipboard {
 public:
  explicit X11Clipboard(std::string display, X11ClipboardLimits limits = {})
      : display_(std::move(display)), limits_(limits) {}
  ~X11Clipboard() { close(); }
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  bool can_watch() const { return xfixes_.load(); }
  // Looks for XFixes (watching needs it); the answer is kept for `set_watch`.
  bool probe();
  std::expected<std::string, std::string> read(const std::string& selection, std::chrono::milliseconds limit);
  std::expected<void, std::string> set(const std::string& text, std::chrono::milliseconds limit);
  std::expected<void, std::string> set_watch(bool on, std::function<void()> on_change, std::chrono::milliseconds limit);
  void close();

  // Owns CLIPBOARD and PRIMARY, runs the paste keystroke, and serves the text until the first
  // other program has taken it or the limit ends; the selections are then given up.
  static std::expected<void, std::string> paste(const std::string& display, const std::string& text,
                                                const std::function<std::expected<void, std::string>()>& trigger,
                                                std::chrono::milliseconds limit,
                                                const X11ClipboardLimits& limits = {});

 private:
  struct Task {
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void stop_owner_locked();

  const std::string display_;
  const X11ClipboardLimits limits_;
  std::atomic<bool> xfixes_{false};
  std::mutex mu_;
  std::unique_ptr<Task> owner_;
  std::unique_ptr<Task> watch_;
};

}  // namespace quelby::publisher
