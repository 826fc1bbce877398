// The host daemon's part in the update path, for the fake daemon: scripted answers to GET
// /healthz, GET /host-agent and GET /host-agent/activity, and the update-inhibit note the daemon
// writes, dated a chosen number of seconds ago.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/pipe_daemon.hpp"

namespace quelby::testing {

// The raw answers of each request in order; the last one repeats. An empty list answers 404.
struct UpdatePathScript {
  std::vector<std::string> healthz;
  std::vector<std::string> host_agent;
  std::vector<std::string> activity;
};

// A handler for PipeDaemon::set_handler that plays the script; any other request gets 404.
std::function<std::string(const RecordedRequest&)> update_path_handler(UpdatePathScript script);

// The note's JSON text: {"reasons":[...],"updated_at":N}. Reasons are plain test words.
std::string update_inhibit_text(const std::vector<std::string>& reasons, std::uint64_t updated_at);
// Writes the note with updated_at = now - age_seconds (a negative age dates it ahead).
void write_update_inhibit(const std::filesystem::path& path, const std::vector<std::string>& reasons,
                          std::int64_t age_seconds);

}  // namespace quelby::testing
