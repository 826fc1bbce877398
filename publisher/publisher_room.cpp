/*
 * Passes each viewer's data message through the control lease, so that only the current holder's
 * input reaches the capture source and its file messages the transfers. The rest serves the join:
 * it builds the connect options, the status message for viewers and the log lines, with the pacer
 * rate taken from the same options each time.
 */
#include "publisher/publisher_room.hpp"

#include <nlohmann/json.hpp>

#include "publisher/publisher_log.hpp"

namespace quelby::publisher {

namespace {
constexpr int retransmit_packets = 4096;
constexpr const char* release_all_message = R"({"kind":"release_all","reason":"publisher_cleanup"})";
}  // namespace

// Order matters here: the view-only filter runs before the lease is touched, so a message it
// refuses can neither take nor release control.
void route_through_lease(const LeaseRoute& route, const std::string& identity, const std::string& payload) {
  auto kind = data_kind(payload);
  if (!route.input_enabled && !allow_view_only_data(payload)) return;
  if (kind == "release_all" || kind == "control_release") {
    // The transfers see a release even from a viewer who does not hold the lease; the source and
    // the status hear of it only when the lease was really given up.
    if (route.files) route.files->observe_input(identity, kind, payload);
    if (route.lease.release(identity)) {
      route.to_source(release_all_message);
      route.status(identity, true, "released");
    }
    return;
  }
  auto [allowed, previous] = route.lease.allow(identity, kind, std::chrono::steady_clock::now());
  if (!allowed) {
    route.status(identity, false, "another_viewer");
    return;
  }
  // When control passes from viewer a to viewer b, the source gets release_all before b's first
  // message, so nothing a still held down mixes with b's input.
  if (!previous.empty()) route.to_source(release_all_message);
  // File messages need the lease like input does, but end here and never reach the source.
  if (is_file_kind(kind)) {
    if (route.files) route.files->handle(identity, payload);
    return;
  }
  route.to_source(payload);
  if (route.files) route.files->observe_input(identity, kind, payload);
  // Parsing without exceptions: a malformed payload yields a value that is no object, so the
  // action stays empty. The payload was already forwarded.
  auto message = nlohmann::json::parse(payload, nullptr, false);
  std::string action = message.is_object() && message.contains("action") && message["action"].is_string()
                           ? message["action"].get<std::string>()
                           : std::string();
  // Only a selection or a press is confirmed; pointer moves and key releases would otherwise each
  // send a status.
  if (kind == "select" || ((kind == "mouse" || kind == "key") && action == "down")) {
    route.status(identity, true, "granted");
  }
}

std::expected<std::unique_ptr<Room>, std::string> connect_publisher_room(const PublisherOptions& options,
                                                                        const std::string& url,
                                                                        const std::string& token,
                                                                        const PublisherDependencies& deps,
                                                                        RoomCallbacks callbacks) {
  RoomConnectOptions connect;
  connect.retransmit_packets = retransmit_packets;
  connect.pacer_rate_bps = options.pacer_rate_bps();
  if (!deps.connect_room) return std::unexpected("connect to room: no room client");
  auto connected = deps.connect_room(url, token, connect, std::move(callbacks));
  if (!connected) return std::unexpected("connect to room: " + connected.error());
  return connected;
}

std::string publisher_status_message(const PublisherOptions& options, const nlohmann::json& clipboard,
                                     const nlohmann::json& files) {
  return nlohmann::json{{"type", "publisher_status"},
                        {"target_bitrate_bps", options.bitrate * 1000},
                        {"pacer_bitrate_bps", options.pacer_rate_bps()},
                        {"pacer", options.pacer},
                        {"files", files},
                        {"clipboard", clipboard}}
      .dump();
}

void announce_room_connected(const PublisherOptions& options, const std::string& codec) {
  log_line("publisher transport: pacer=" + options.pacer + " bitrate=" + std::to_string(options.pacer_rate_bps()) +
           " retransmit_packets=" + std::to_string(retransmit_packets));
  publisher_event("room_connected", {{"source", options.source},
                                     {"codec", codec},
                                     {"pacer", options.pacer},
                                     {"pacer_bitrate_bps", options.pacer_rate_bps()},
                                     {"retransmit_packets", retransmit_packets}});
}

}  // namespace quelby::publisher
