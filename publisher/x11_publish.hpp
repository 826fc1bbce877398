// The publisher's run with the X11 source: room, first publication, the viewer features, the
// capture-control pipe and the encoder loop.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "publisher/clipboard_controller.hpp"
#include "publisher/options.hpp"
#include "publisher/run_publisher.hpp"
#include "publisher/x11_clipboard.hpp"

namespace quelby::publisher {

class ScreenE2EE;

// The codec the X11 source publishes first: AV1 for "auto" and "av1" when ffmpeg has the SVT-AV1
// encoder and the screen is not encrypted, H.264 otherwise.
std::string x11_effective_codec(const PublisherOptions& options, bool av1_available);

// The X11 clipboard as the clipboard controller's back end: its reason texts become failures.
class X11ClipboardBackend final : public ClipboardBackend {
 public:
  explicit X11ClipboardBackend(std::string display) : clipboard_(std::move(display)) {}
  // Looks for what watching needs; true when the clipboard watches.
  bool probe() { return clipboard_.probe() && clipboard_.can_watch(); }
  ClipboardCaps caps() override { return {true, true, clipboard_.can_watch(), {"clipboard", "primary"}}; }
  void close() override { clipboard_.close(); }
  std::expected<std::string, ClipboardFailure> read(const std::string& selection,
                                                    std::chrono::milliseconds limit) override;
  std::expected<void, ClipboardFailure> set(const std::string& text, std::chrono::milliseconds limit) override;
  std::expected<void, ClipboardFailure> set_watch(bool on, std::function<void()> on_change,
                                                  std::chrono::milliseconds limit) override;

 private:
  X11Clipboard clipboard_;
};

// What the start-up hands to the X11 run once the token is known.
struct X11Session {
  std::string url, token, codec;
  std::shared_ptr<ScreenE2EE> e2ee;  // none without screen encryption
  std::chrono::steady_clock::time_point start;
};

// A "stop" on the capture-control pipe ends the run normally.
std::expected<void, std::string> run_x11_publisher(const PublisherOptions& options, const X11Session& session,
                                                   const EnvironmentReader& env, const PublisherDependencies& deps);

}  // namespace quelby::publisher
