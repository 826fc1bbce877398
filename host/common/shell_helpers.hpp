// Helpers the desktop shell shares with most other subsystems: the setup log with its live lines
// to the interface, the desktop application's error signal, plain message parameters, the
// environment lookup handed to the builders of child environments, and the context texts of a few
// failing steps. The error tags themselves live in host/foundation/error_text.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/app_handle.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::common {

// The setup log keeps the last 400 lines, each "[<step>] <line>" with the line cut to 2000
// characters (scalar values, not bytes). It lives only in memory.
inline constexpr std::size_t setup_log_capacity = 400;
inline constexpr std::size_t setup_log_line_chars = 2000;

void push_setup_log_line(std::string_view step, std::string_view line);
// A copy of the kept lines, oldest first.
std::vector<std::string> setup_log_lines();
// The kept lines, oldest first, joined by line feeds; empty when none are kept.
std::string setup_log_text();
// Tests: make the ring behave as after a failed holder, and empty it again.
void break_setup_log_for_testing();
void reset_setup_log_for_testing();

// Keeps the line in the setup log and sends it whole to the interface as "setup://log" with the
// payload {"line": ..., "step": ...}. A failure to deliver is dropped.
void emit_setup_log(AppHandle& app, std::string_view step, std::string_view line);
// The same for code that may run without a window (the line then only reaches the setup log).
void emit_setup_log(AppHandle* app, std::string_view step, std::string_view line);

// One error signal of the desktop application under the given code, without class, frames or
// attributes.
void record_host_app_error(std::string_view code);

// Parameter values for coded messages that hold only a text.
foundation::NativeError message_param_text(std::string text);
foundation::NativeError message_param_number(std::uint64_t number);

// The variable of this process's environment; none when it is unset or not valid Unicode.
std::optional<std::string> lookup_env_var(std::string_view name);

// Context texts of the Cell supervisor's configuration reader.
std::string cell_config_read_error(std::string_view error);
std::string cell_config_parse_error(std::string_view error);

}  // namespace quelby::common
