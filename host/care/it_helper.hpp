// The IT helper delivered beside the host's executable: whether it is there, and the version it
// reports when asked with "--version". The host never sends it requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/login_item.hpp"
#include "host/records/answers.hpp"

namespace quelby::care {

inline constexpr std::string_view it_helper_file_name = "quelby-it-helper";
// A helper that has not answered "--version" by then is ended with everything it started.
inline constexpr std::chrono::milliseconds it_helper_version_limit{10'000};
// A version is one short line; more output than this is not read.
inline constexpr std::size_t it_helper_output_cap = 4096;

// 1 to 32 bytes of ASCII letters, digits, "+", "-", "." and "_".
bool is_valid_helper_version(std::string_view text);

// The helper beside the running executable, when it is there as a file (a folder does not count).
std::optional<std::filesystem::path> it_helper_path(
    const foundation::ExePathSource& exe_path = foundation::current_exe_path);
// The version the helper prints for "--version" (empty environment, no input), or none when it
// cannot start, fails, runs past the limit or prints something that is not a version.
std::optional<std::string> it_helper_version(const std::filesystem::path& path,
                                             std::chrono::milliseconds limit = it_helper_version_limit);
records::ItHelperStatus it_helper_status(const foundation::ExePathSource& exe_path = foundation::current_exe_path);

}  // namespace quelby::care
