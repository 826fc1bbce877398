// The daemon's one structured logger: single lines "<UTC time> <LEVEL> <message> key=value…" on
// standard error, or on the service log once the service has pointed it there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::sorvaned {

using LogFields = std::vector<std::pair<std::string, std::string>>;

void log_info(std::string_view message, const LogFields& fields = {});
void log_warn(std::string_view message, const LogFields& fields = {});
void log_error(std::string_view message, const LogFields& fields = {});

// Where log lines go from now on (a descriptor the caller keeps open); -1 is standard error.
void set_log_descriptor(int fd);

}  // namespace quelby::sorvaned
