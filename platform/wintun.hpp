// Wintun, the tunnel driver the overlay engine installs on first use. The stand-in removes the
// driver through its library as WintunDeleteDriver would: the library must be present where the
// caller says it lies; there is no driver to remove beyond that.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace quelby::platform {

namespace wintun_error {
// ERROR_MOD_NOT_FOUND: the library could not be loaded.
inline constexpr uint32_t module_not_found = 126;
}

OsStatus delete_wintun_driver(const std::filesystem::path& library);

}  // namespace quelby::platform
