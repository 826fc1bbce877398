// The judgement of the Linux image archive's two listings (the verbose one and the names alone), on
// the raw output of the listing tool: only files and folders, every name UTF-8, below "vm/", never
// climbing out and never twice, and the three files a Lume computer needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::computers {

// Lines split at line feeds, a carriage return before one dropped with it.
std::vector<std::string_view> split_lines(std::string_view text);

std::expected<void, std::string> check_verbose_listing(std::string_view output);
std::expected<std::vector<std::string>, std::string> check_name_listing(std::string_view output);
// The bytes the files of a verbose listing hold together (the size field of each file line, as the
// listing tool prints it: "-rw-r--r-- owner/group SIZE DATE TIME NAME"), saturating; none when a
// file line has no readable size.
std::optional<std::uint64_t> listed_file_bytes(std::string_view output);

// The refusal of an archive that holds a link, a device or another entry that is no file or folder.
std::string archive_unsafe_entry_text();

}  // namespace quelby::computers
