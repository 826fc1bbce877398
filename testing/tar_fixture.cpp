/*
 * Turns a list of members into ustar bytes in memory, gzips them through libarchive and writes
 * them to a file. Headers are laid out by hand, so a member's type, name and link target go in
 * unchecked, whereas libarchive only compresses and never sees the tar's structure. Each member
 * adds a header and its padded data, preceded by an extended header pair when its name needs one.
 */
#include "testing/tar_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quelby::testing {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;

// Zero-padded octal filling all but the field's last byte, which stays NUL.
void put_octal(char* field, std::size_t width, unsigned long long value) {
  // The value must fit in width - 1 octal digits: 0644 in a field of 8 becomes "0000644".
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
  std::memcpy(field, text, width - 1);
}

std::string header_block(std::string_view name, char type, std::size_t size, unsigned mode,
                         std::string_view link_target) {
  std::string block(kBlock, '\0');
  char* h = block.data();
  std::memcpy(h, name.data(), std::min(name.size(), kNameField));
  put_octal(h + 100, 8, mode);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_octal(h + 124, 12, size);
  put_octal(h + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h + 157, link_target.data(), std::min(link_target.size(), kNameField));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum counts its own field as eight spaces, so this fill comes after every other field
  // is set and before the sum. The result is then stored as six octal digits, a NUL and a space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return block;
}

void append_padded(std::string& out, std::string_view data) {
  out.append(data);
  // The outer remainder keeps whole blocks unpadded: 700 bytes gain 324 zeros, while 0 or 512
  // bytes gain none.
  out.append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

// One "<length> key=value\n" record; the length counts itself.
std::string pax_record(std::string_view key, std::string_view value) {
  // The 3 counts the space, the equals sign and the newline. For "path" with a 100-byte value the
  // body is 107, and the length climbs from 108 to 110, where its three digits fit.
  std::size_t body = key.size() + value.size() + 3;
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

std::string tar_bytes(const std::vector<TarMember>& members) {
  std::string out;
  for (const TarMember& member : members) {
    std::string_view header_name = member.name;
    if (member.extended_name || member.name.size() > kNameField) {
      std::string records = pax_record("path", member.name);
      out += header_block("PaxHeader/member", 'x', records.size(), 0644, "");
      append_padded(out, records);
      // The extended record overrides this shortened name for readers that understand it.
      header_name = std::string_view(member.name).substr(0, std::min(member.name.size(), kNameField));
    }
    out += header_block(header_name, member.type, member.data.size(), member.mode, member.link_target);
    append_padded(out, member.data);
  }
  out.append(2 * kBlock, '\0');
  return out;
}

// Compressed with libarchive's gzip writer over its "raw" format (one nameless member).
std::string gzip_bytes(std::string_view data) {
  std::string out;
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_raw(writer);
  // Keeps libarchive from padding the last block, so no filler follows the gzip stream.
  archive_write_set_bytes_in_last_block(writer, 1);
  auto append = [](struct archive*, void* target, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  if (archive_write_open(writer, &out, nullptr, append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("couldn't start the gzip writer");
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  bool ok = archive_write_header(writer, entry) == ARCHIVE_OK &&
            archive_write_data(writer, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
  archive_entry_free(entry);
  // Closing flushes the remaining compressed bytes into the string, so it runs even after an
  // earlier failure and its own result counts.
  ok = archive_write_close(writer) == ARCHIVE_OK && ok;
  archive_write_free(writer);
  if (!ok) throw std::runtime_error("couldn't gzip the test archive");
  return out;
}

void write_tar_gz(const std::filesystem::path& file, const std::vector<TarMember>& members) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << gzip_bytes(tar_bytes(members));
  // Flushing here brings out a failed open or a buffered write error, which the destructor would
  // swallow.
  if (!stream.flush()) throw std::runtime_error("couldn't write " + file.string());
}

}  // namespace quelby::testing
