// The identity of the computer's current start: a text the kernel makes anew at every boot and
// keeps while the computer runs, whatever the wall clock does. A mark stored with it tells "from
// before the last restart" without comparing wall-clock times, which a clock set back or forward
// across the restart would get wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelby::platform {

// Names a file read instead of the kernel's (tests play a restart by changing its text).
inline constexpr const char* boot_id_file_env = "QUELBY_BOOT_ID_FILE";
inline constexpr const char* kernel_boot_id_file = "/proc/sys/kernel/random/boot_id";

// The current boot's identity: 1 to 64 lower-case hex digits and hyphens (the kernel gives a UUID),
// the line end dropped. None when the file cannot be read or holds anything else.
std::optional<std::string> current_boot_id();

// The same rule over a text already read.
std::optional<std::string> boot_id_from_text(std::string_view text);

}  // namespace quelby::platform
