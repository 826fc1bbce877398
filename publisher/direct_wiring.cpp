/*
 * Connects the direct hub to the rest of the publisher: it decides whether a hub is started,
 * installs the hooks that pass on viewer messages and file streams, and runs the signalling on a
 * detached thread. Messages and streams are checked against the viewer's grant attributes as they
 * arrive. Hooks go in before the signalling starts, so they are in place for the first offer.
 */
#include "publisher/direct_wiring.hpp"

#include <boost/url/parse.hpp>

#include <cstdio>
#include <thread>

#include "platform/loopback.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/viewer_input.hpp"

namespace quelby::publisher {

namespace {

// Read as the room client reads the address it connects to.
bool loopback_url(const std::string& url) {
  // A URL that does not parse counts as not loopback. host_address() gives an IPv6 host without
  // its brackets.
  auto parsed = boost::urls::parse_uri(url);
  return parsed && platform::is_loopback_host(parsed->host_address());
}

}  // namespace

std::shared_ptr<WebRtcDirectHub> start_direct_hub(const std::shared_ptr<ScreenE2EE>& e2ee, const EnvironmentReader& env,
                                                  const std::string& room_url) {
  if (!e2ee || env("K2K_SCREEN_DIRECT").value_or("") != "1") return nullptr;
  DirectHubOptions options;
  options.loopback_only = loopback_url(room_url);
  auto hub = WebRtcDirectHub::create(e2ee, options);
  if (!hub) {
    log_line("direct screens unavailable: " + hub.error());
    return nullptr;
  }
  return *hub;
}

void wire_direct_hub(const std::shared_ptr<WebRtcDirectHub>& hub, const std::shared_ptr<ScreenE2EE>& e2ee,
                     DirectWiring wiring) {
  // A null hub means direct screens are off, so the result of start_direct_hub can be passed on
  // unchecked. With a hub, e2ee must be set too.
  if (!hub) return;
  DirectHubHooks hooks;
  // A direct viewer's messages pass on the permissions of its verified grant.
  hooks.on_data = [e2ee, route = wiring.route](const std::string& identity, const std::string& payload) {
    if (passes_control_rule(identity, e2ee->grant_attributes(identity))) route(identity, payload);
  };
  hooks.on_gone = wiring.viewer_gone;
  hooks.on_lost = wiring.input_lost;
  hooks.on_keyframe = wiring.keyframe;
  hooks.on_stream = [e2ee, files = wiring.files](const std::string& identity,
                                                 const std::map<std::string, std::string>& attributes,
                                                 ByteSource reader) {
    // The service is asked for on each stream, so a change in what files() returns takes effect
    // with the next one. A stream that is not admitted is still handed over, with a null service.
    auto service = files ? files() : nullptr;
    bool admitted = service && passes_control_rule(identity, e2ee->grant_attributes(identity));
    receive_file_stream(admitted ? service : nullptr, e2ee, identity, attributes, std::move(reader));
  };
  hub->set_hooks(std::move(hooks));
  auto write_line = wiring.write_line ? wiring.write_line : [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Output to a pipe is buffered in blocks, so without the flush the launcher could wait for a
    // line already written.
    std::fflush(stdout);
  };
  // The signalling reads until the launcher closes its end; the program's end does not wait for it.
  std::thread([hub, self = e2ee->self(), fd = wiring.input_fd, write_line] {
    // The thread holds its own share of the hub, which keeps it alive while the signalling uses it
    // by reference.
    serve_direct_signaling(*hub, self, fd, write_line);
  }).detach();
}

}  // namespace quelby::publisher
