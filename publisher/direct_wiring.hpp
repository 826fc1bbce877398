// Direct screens in the publisher: the hub over screen encryption, its hooks into the viewer
// routing and the file service, and the signalling on standard input and output.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "publisher/direct_hub.hpp"
#include "publisher/options.hpp"

namespace quelby::publisher {

// The hub when screen encryption is on and K2K_SCREEN_DIRECT is exactly "1"; none otherwise, or
// (logged) when it cannot start. A room on this machine keeps the peers' ICE on loopback too.
std::shared_ptr<WebRtcDirectHub> start_direct_hub(const std::shared_ptr<ScreenE2EE>& e2ee, const EnvironmentReader& env,
                                                  const std::string& room_url);

struct DirectWiring {
  // An admitted viewer message (the router).
  std::function<void(const std::string& identity, const std::string& payload)> route;
  std::function<void(const std::string& identity)> viewer_gone;
  std::function<void()> keyframe;
  // The file service's receiver, when files are on.
  std::function<std::shared_ptr<FileTransfers>()> files;
  // The signalling's ends: standard input and output unless given.
  int input_fd = 0;
  std::function<void(const std::string& line)> write_line;
  // The hub dropped some of a viewer's messages.
  std::function<void(const std::string& identity)> input_lost;
};

// Installs the hub's hooks and serves the signalling on a task of its own, which ends with its input.
void wire_direct_hub(const std::shared_ptr<WebRtcDirectHub>& hub, const std::shared_ptr<ScreenE2EE>& e2ee,
                     DirectWiring wiring);

}  // namespace quelby::publisher
