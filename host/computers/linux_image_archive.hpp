// Turns the downloaded image archive into a VM folder. Nothing in the archive is trusted: it is
// listed twice and judged before anything is written, extracted into a private staging folder of
// this process, checked again, given an unfinished install record and moved into place with one
// rename that never replaces anything.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/computers/linux_image_listing.hpp"

namespace quelby::computers {

std::filesystem::path image_staging_folder(const std::filesystem::path& home);

std::expected<void, std::string> unpack_image_archive(const std::filesystem::path& archive,
                                                      const nlohmann::json& package,
                                                      const std::filesystem::path& target,
                                                      std::optional<std::uint64_t> sequence);
std::expected<void, std::string> extract_image_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& staging,
                                                       const nlohmann::json& package,
                                                       std::optional<std::uint64_t> sequence,
                                                       const std::filesystem::path& target);

}  // namespace quelby::computers
