#include "host/computers/linux_image_listing.hpp"

#include <algorithm>
#include <set>

#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::computers {

namespace {

std::string text_of(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

std::string non_utf8() {
  return text_of("native.linux_image.archive_non_utf8", "Linux image archive has non-UTF-8 paths");
}
std::string unsafe_path() {
  return text_of("native.linux_image.archive_unsafe_path", "Linux image archive contains an unsafe path");
}

// A name that climbs out or spells one entry in more than one way: a ".." component, or an empty or
// "." one ("vm//disk.img", "vm/./disk.img" are "vm/disk.img" to tar). One trailing "/" (a
// folder) is allowed.
bool has_odd_component(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// The entry a listed name stands for: a folder's trailing "/" dropped, so that a folder and a file
// of one name are the same entry.
std::string_view entry_name(std::string_view line) {
  if (line.ends_with('/')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::string archive_unsafe_entry_text() {
  return text_of("native.linux_image.archive_unsafe_entry",
                 "Linux image archive contains a link, device, or other unsafe entry");
}

std::expected<void, std::string> check_verbose_listing(std::string_view output) {
  if (!foundation::is_valid_utf8(output)) return std::unexpected(non_utf8());
  for (std::string_view line : split_lines(output)) {
    if (line.empty()) continue;
    if (line.front() != '-' && line.front() != 'd') {
      return std::unexpected(archive_unsafe_entry_text());
    }
  }
  return {};
}

std::optional<std::uint64_t> listed_file_bytes(std::string_view output) {
  std::uint64_t total = 0;
  for (std::string_view line : split_lines(output)) {
    if (line.empty() || line.front() != '-') continue;
    // The third field separated by blanks.
    std::string_view rest = line;
    std::string_view field;
    for (int index = 0; index < 3; ++index) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::size_t end = rest.find(' ');
      field = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (field.empty() || field.size() > 20) return std::nullopt;
    std::uint64_t size = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (size > (UINT64_MAX - digit) / 10) return std::nullopt;
      size = size * 10 + digit;
    }
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
  }
  return total;
}

std::expected<std::vector<std::string>, std::string> check_name_listing(std::string_view output) {
  if (!foundation::is_valid_utf8(output)) return std::unexpected(non_utf8());
  std::vector<std::string> entries;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : split_lines(output)) {
    if (line.empty()) continue;
    if (line.front() == '/' || has_odd_component(line) || line.size() < 3 || line.substr(0, 3) != "vm/" ||
        seen.contains(entry_name(line))) {
      return std::unexpected(unsafe_path());
    }
    seen.emplace(entry_name(line));
    entries.emplace_back(line);
  }
  // The three files must be listed as files: "vm/disk.img/" is a folder of that name.
  auto listed_as_file = [&](std::string_view name) {
    return std::find(entries.begin(), entries.end(), name) != entries.end();
  };
  for (const char* required : {"vm/config.json", "vm/disk.img", "vm/nvram.bin"}) {
    if (!listed_as_file(required)) {
      return std::unexpected(text_of("native.linux_image.archive_missing_files",
                                     "Linux image archive is missing its Lume config, disk, or NVRAM"));
    }
  }
  return entries;
}

}  // namespace quelby::computers
