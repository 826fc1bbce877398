// The service launcher the owner's account may hold in ".k2k"; the engine install asks for it.
#pragma once

#include <filesystem>
#include <optional>

namespace quelby::common {

// "<home>/.k2k/quelby-service-launcher" when it exists and is neither a folder nor a link.
std::optional<std::filesystem::path> service_launcher_path();

}  // namespace quelby::common
