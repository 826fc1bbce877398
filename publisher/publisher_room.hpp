// Joining the room as the publisher, shared by both capture sources: the connect options, the
// error texts and the "room_connected" lines.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "publisher/file_transfers.hpp"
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
  // File transfers, when on: the file kinds go there and the input they watch is shown to them.
  std::shared_ptr<FileTransfers> files;
};
void route_through_lease(const LeaseRoute& route, const std::string& identity, const std::string& payload);

// The "publisher_status" for viewers: the rates and the clipboard and file capability records
// (null when off).
std::string publisher_status_message(const PublisherOptions& options, const nlohmann::json& clipboard,
                                     const nlohmann::json& files);

// The transport line and the "room_connected" event.
void announce_room_connected(const PublisherOptions& options, const std::string& codec);

}  // namespace quelby::publisher
