// The judgement of the Linux image archive: its entries as libarchive reads them (only files and
// folders, and what the files hold together), and the names the unpacking tool lists (every name
// UTF-8, below "vm/", never climbing out and never twice, and the three files a Lume computer needs).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::computers {

// Lines split at line feeds, a carriage return before one dropped with it.
std::vector<std::string_view> split_lines(std::string_view text);

std::expected<std::vector<std::string>, std::string> check_name_listing(std::string_view output);
// The bytes the files of the image archive (a tar stream in gzip) hold together, saturating, from
// libarchive's reading of each entry: a name, an owner or a group name in the archive cannot steer
// it as it steers a tool's printed listing. Refused when an entry is neither a file nor a folder
// (a link of either kind, a device), or has no size; "could not be inspected" when it is no such
// stream.
std::expected<std::uint64_t, std::string> image_archive_file_bytes(const std::filesystem::path& archive);

// The refusal of an archive that holds a link, a device or another entry that is no file or folder.
std::string archive_unsafe_entry_text();

}  // namespace quelby::computers
