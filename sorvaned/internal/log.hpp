// The daemon's one structured logger: single lines "<UTC time> <LEVEL> <message> key=value…" on
// standard error, or on the bounded service log once the service has pointed it there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bounded_log.hpp"

namespace quelby::sorvaned {

using LogFields = std::vector<std::pair<std::string, std::string>>;

void log_info(std::string_view message, const LogFields& fields = {});
void log_warn(std::string_view message, const LogFields& fields = {});
void log_error(std::string_view message, const LogFields& fields = {});

// Where log lines go from now on (a descriptor the caller keeps open); -1 is standard error.
void set_log_descriptor(int fd);
// Log lines go into `log` from now on (the caller keeps it for the process's life): a file bounded
// while it is written. Null goes back to the descriptor.
void set_log_file(platform::BoundedLog* log);

}  // namespace quelby::sorvaned
