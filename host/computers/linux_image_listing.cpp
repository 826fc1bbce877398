/*
 * Judges a Linux image archive in two separate ways. One walks the tar entries with libarchive and
 * adds up the sizes of the regular files; the other takes the text of a name listing, checks it
 * line by line and returns the names. Both hand back std::expected, whose error is the message
 * text for the refusal. They share no state, so neither depends on the other having run.
 */
#include "host/computers/linux_image_listing.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <set>

#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::computers {

namespace {

std::string listing_text_of(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

std::string non_utf8() {
  return listing_text_of("native.linux_image.archive_non_utf8", "Linux image archive has non-UTF-8 paths");
}
std::string unsafe_path() {
  return listing_text_of("native.linux_image.archive_unsafe_path", "Linux image archive contains an unsafe path");
}

// A name that climbs out or spells one entry in more than one way: a ".." component, or an empty or
// "." one ("vm//disk.img", "vm/./disk.img" are "vm/disk.img" to tar). One trailing "/" (a
// folder) is allowed.
bool has_odd_component(std::string_view path) {
  // Dropped once only: "vm/" becomes "vm" and passes, while "vm//" becomes "vm/" and fails on its
  // empty last component.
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

// The views point into the given text, which must outlive them. A final line feed adds no empty
// line: "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives three lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // A carriage return at the end of a last line without a line feed stays in that line.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::string archive_unsafe_entry_text() {
  return listing_text_of("native.linux_image.archive_unsafe_entry",
                 "Linux image archive contains a link, device, or other unsafe entry");
}

std::expected<std::uint64_t, std::string> image_archive_file_bytes(const std::filesystem::path& archive) {
  const std::string not_inspected =
      listing_text_of("native.linux_image.archive_not_inspected", "Linux image archive could not be inspected");
  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  if (!reader) return std::unexpected(not_inspected);
  // What the unpacking tool takes with -z: a tar stream in gzip.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(not_inspected);
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status == ARCHIVE_RETRY) continue;
    // ARCHIVE_FAILED and ARCHIVE_FATAL lie below ARCHIVE_WARN, so an entry read with a warning is
    // still judged, while a failure ends the reading.
    if (status < ARCHIVE_WARN) return std::unexpected(not_inspected);
    // libarchive also reads uncompressed streams when only gzip is enabled, so an entry from such
    // a stream has to be refused here.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) return std::unexpected(not_inspected);
    // Tested before the type, because libarchive can report a hard link as a regular file.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr)
      return std::unexpected(archive_unsafe_entry_text());
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    // The size must be known and not negative before the cast below, which would turn -1 into the
    // largest unsigned value.
    if (type != AE_IFREG || !archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
      return std::unexpected(archive_unsafe_entry_text());
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    // Compared before adding, so the sum cannot wrap: with total at UINT64_MAX - 5, a size of 10
    // gives UINT64_MAX and not 4.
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
    // "vm/" itself passes, "vm" and "vmx/a" do not. The set holds names without their trailing
    // slash, so "vm/a/" after "vm/a" is refused as a duplicate.
    if (line.front() == '/' || has_odd_component(line) || line.size() < 3 || line.substr(0, 3) != "vm/" ||
        seen.contains(entry_name(line))) {
      return std::unexpected(unsafe_path());
    }
    seen.emplace(entry_name(line));
    // Stored with its trailing slash, which the search for the required files relies on.
    entries.emplace_back(line);
  }
  // The three files must be listed as files: "vm/disk.img/" is a folder of that name.
  auto listed_as_file = [&](std::string_view name) {
    return std::find(entries.begin(), entries.end(), name) != entries.end();
  };
  for (const char* required : {"vm/config.json", "vm/disk.img", "vm/nvram.bin"}) {
    if (!listed_as_file(required)) {
      return std::unexpected(listing_text_of("native.linux_image.archive_missing_files",
                                     "Linux image archive is missing its Lume config, disk, or NVRAM"));
    }
  }
  return entries;
}

}  // namespace quelby::computers
