// The program's entry: command line, privilege check, the request line and its operations.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "it-helper/json.hpp"

namespace quelby::it_helper {

inline constexpr std::size_t max_request_bytes = 262144;
inline constexpr std::size_t max_request_depth = 127;

// The process's effective uid is the service account's. Only the uid the machine says the process
// runs as counts: an account the environment claims to act as does not.
bool is_local_system();

// The line before the first line feed (or the whole input at its end); "request_too_large" or
// "invalid_request" on failure.
std::expected<std::string, std::string> read_request_line(int fd);

// The answer value for one request line (already read).
Json answer_request_line(std::string_view line);
Json report_it_helper_status();
Json report_network_support();

// Writes all of the text to a descriptor; a failure is ignored (the answer has nowhere else to go).
void write_text(int fd, std::string_view text);

// Runs the program with its arguments (after the program name) and returns the exit code.
int it_helper_main(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd);

}  // namespace quelby::it_helper
