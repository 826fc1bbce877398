// Joining the room as the publisher, shared by both capture sources: the connect options, the
// error texts and the "room_connected" lines.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "publisher/options.hpp"
#include "publisher/room.hpp"
#include "publisher/run_publisher.hpp"
#include "publisher/viewer_input.hpp"

namespace quelby::publisher {

std::expected<std::unique_ptr<Room>, std::string> connect_publisher_room(const PublisherOptions& options,
                                                                        const std::string& url,
                                                                        const std::string& token,
                                                                        const PublisherDependencies& deps,
                                                                        RoomCallbacks callbacks);

// The default routing of an admitted viewer message when no router is given: releases end the
// lease, a refused viewer hears "another_viewer", a taken-over lease releases what the previous
// owner held, and the message goes to the capture source.
struct LeaseRoute {
  ControlLease& lease;
  bool input_enabled = true;
  std::function<void(const std::string& payload)> to_source;
  std::function<void(const std::string& identity, bool granted, const char* reason)> status;
};
void route_through_lease(const LeaseRoute& route, const std::string& identity, const std::string& payload);

// The transport line and the "room_connected" event.
void announce_room_connected(const PublisherOptions& options, const std::string& codec);

// Lets one run-time fallback to h264 run at a time, and none after one succeeded; a failed one may
// be tried again by a later call.
class FallbackGate {
 public:
  // The action's result, or false when it did not run.
  bool run(const std::function<bool()>& action);

 private:
  std::mutex mu_;
  bool in_flight_ = false, done_ = false;
};

// A room lost for good (the room client gave up resuming, or the room ended the session) ends the
// publishing: the source is stopped and the run ends as a failed one, naming the loss.
class RoomLoss {
 public:
  // The first loss is kept; every call stops the source.
  void lost(const std::string& reason, const std::function<void()>& stop_source);
  // The run's result: the loss when there was one, else the loop's own end.
  std::expected<void, std::string> outcome(const std::expected<void, std::string>& ran) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> reason_;
};

}  // namespace quelby::publisher
