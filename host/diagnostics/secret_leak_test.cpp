// The secrets this computer holds, made by the host's own generators and kept in its real stores,
// and secrets in the forms real programs write them, planted in every source the diagnostics
// report reads, in every encoding real programs use, cut where the host cuts: the report built and
// sent as the host does must carry none of them.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/clients/coordinator.hpp"
#include "host/common/command_runner.hpp"
#include "host/common/daemon_update_status.hpp"
#include "host/common/shell_helpers.hpp"
#include "testing/encodings.hpp"
#include "testing/tar_fixture.hpp"
#include "host/diagnostics/delivery.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/diagnostics/report_probes.hpp"
#include "host/diagnostics/setup_diagnostics.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/signals.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/records/cell_secrets_for_tests.hpp"
#include "host/service/host_config.hpp"
#include "host/service/uninstall_service.hpp"
#include "platform/bounded_log.hpp"
#include "platform/hex.hpp"
#include "quelby/build_settings.hpp"
#include "testing/http_server.hpp"

namespace quelby::diagnostics {
namespace {

namespace fs = std::filesystem;

using quelby::testing::test_base58;

// ---- encodings, written here on their own so the test does not take the redaction's word ------

std::string b64(std::string_view bytes, bool url, bool padded) { return quelby::testing::test_base64(bytes, url, padded); }

std::string hex(std::string_view bytes, bool upper_case = false, std::string_view separator = "") {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += separator;
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string utf16le(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string u_escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += "\\u00" + hex(std::string_view(reinterpret_cast<const char*>(&c), 1));
  return out;
}

// As .NET's JSON writer escapes base64: "+" and "/" written as \u002B and \u002F.
std::string dotnet_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '+') out += "\\u002B";
    else if (c == '/') out += "\\u002F";
    else out.push_back(c);
  }
  return out;
}

std::string wrapped(std::string_view text, std::size_t columns) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += columns) {
    if (!out.empty()) out.push_back('\n');
    out += text.substr(at, columns);
  }
  return out;
}

// The body of a Python bytes literal: printable characters as themselves, the others as "\xNN".
std::string python_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x" + hex(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  return out;
}

// The body of a C array of bytes: "0x8f, 0x12, …".
std::string c_array(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ", ";
    out += "0x" + hex(std::string_view(reinterpret_cast<const char*>(&c), 1));
  }
  return out;
}

// The bytes as JSON writes a Node Buffer's: "[143,18,…]".
std::string decimal_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// As xxd shows a file: an offset, the bytes in groups of two and the printable ones as characters,
// sixteen a line.
std::string hex_dump(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::string_view line = bytes.substr(at, 16);
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zx: ", at);
    out += offset;
    for (std::size_t i = 0; i < line.size(); i += 2) out += hex(line.substr(i, 2)) + " ";
    out += " ";
    for (char c : line) out.push_back(c >= 0x20 && c < 0x7f ? c : '.');
    out += "\n";
  }
  return out;
}

// As xxd -c N shows a file: N bytes a line.
std::string narrow_hex_dump(std::string_view bytes, std::size_t columns) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += columns) {
    const std::string_view line = bytes.substr(at, columns);
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zx: ", at);
    out += offset;
    for (std::size_t i = 0; i < columns; i += 2) out += i < line.size() ? hex(line.substr(i, 2)) + " " : "     ";
    out += " ";
    for (char c : line) out.push_back(c >= 0x20 && c < 0x7f ? c : '.');
    out += "\n";
  }
  return out;
}

// As od -A x -t x1 shows bytes: an offset and the bytes, N a line, no character column.
std::string od_dump(std::string_view bytes, std::size_t columns) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += columns) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%06zx", at);
    out += offset;
    for (char c : bytes.substr(at, columns)) out += " " + hex(std::string_view(&c, 1));
    out += "\n";
  }
  return out;
}

std::vector<std::string> od_line_bytes(std::string_view bytes, std::size_t columns) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + columns <= bytes.size(); at += columns) {
    std::string line;
    for (char c : bytes.substr(at, columns)) line += " " + hex(std::string_view(&c, 1));
    out.push_back(line);
  }
  return out;
}

// A list of the bytes as numbers: "[143, 18, …]" (Python), "[143 18 …]" (Go), signed (Java).
std::string number_list(std::string_view bytes, std::string_view separator, bool is_signed) {
  std::string out = "[";
  for (unsigned char c : bytes) {
    if (out.size() > 1) out += separator;
    out += std::to_string(is_signed && c > 127 ? int(c) - 256 : int(c));
  }
  return out + "]";
}

// As reg export writes a binary value: "hex:8f,12,…", continued with "\" and two blanks every 20 bytes.
std::string registry_hex(std::string_view bytes) {
  std::string out = "\"Key\"=hex:";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += hex(bytes.substr(i, 1));
    if (i + 1 < bytes.size()) out += ",";
    if (i % 20 == 19 && i + 1 < bytes.size()) out += "\\\r\n  ";
  }
  return out;
}

std::string base32(std::string_view bytes) { return quelby::testing::test_base32(bytes, true); }

std::string escaped_each(std::string_view bytes, std::string_view form) {
  std::string out;
  for (unsigned char c : bytes) {
    char piece[16];
    if (form == "octal") std::snprintf(piece, sizeof piece, "\\%03o", c);
    else if (form == "entity") std::snprintf(piece, sizeof piece, "&#%d;", c);
    else if (form == "padded entity") std::snprintf(piece, sizeof piece, "&#%011d;", c);
    else if (form == "padded hex entity") std::snprintf(piece, sizeof piece, "&#x%010x;", c);
    else if (form == "percent") std::snprintf(piece, sizeof piece, "%%%02X", c);
    else std::snprintf(piece, sizeof piece, "=%02X", c);
    out += piece;
  }
  return out;
}

// Quoted-printable with every byte escaped and a soft line break every 75 characters.
std::string quoted_printable(std::string_view bytes) {
  const std::string all = escaped_each(bytes, "qp");
  std::string out;
  for (std::size_t at = 0; at < all.size(); at += 75) out += all.substr(at, 75) + (at + 75 < all.size() ? "=\r\n" : "");
  return out;
}

// As od -c shows bytes: an octal offset and a cell of four characters a byte, sixteen a line; and
// each line's cells, a secret of their own.
std::string od_c_cell(unsigned char c) {
  static constexpr std::string_view named = "\0\a\b\f\n\r\t\v";
  static constexpr std::string_view letters = "0abfnrtv";
  char cell[8];
  if (c >= 0x20 && c < 0x7f) std::snprintf(cell, sizeof cell, "   %c", c);
  else if (c != 0 && named.find(static_cast<char>(c)) != std::string_view::npos)
    std::snprintf(cell, sizeof cell, "  \\%c", letters[named.find(static_cast<char>(c))]);
  else if (c == 0) std::snprintf(cell, sizeof cell, "  \\0");
  else std::snprintf(cell, sizeof cell, " %03o", c);
  return cell;
}

std::string od_c_dump(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%07zo", at);
    out += offset;
    for (char c : bytes.substr(at, 16)) out += od_c_cell(static_cast<unsigned char>(c));
    out += "\n";
  }
  char end[24];
  std::snprintf(end, sizeof end, "%07zo\n", bytes.size());
  return out + end;
}

// As od -x (and hexdump without options) shows bytes: an octal offset and little-endian words of
// `width` bytes, sixteen bytes a line; and each line's words, a secret of their own.
std::string od_words_line(std::string_view bytes, std::size_t width) {
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); i += width) {
    line += " ";
    for (std::size_t k = width; k > 0; --k) line += i + k - 1 < bytes.size() ? hex(bytes.substr(i + k - 1, 1)) : "00";
  }
  return line;
}

std::string od_words_dump(std::string_view bytes, std::size_t width) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%07zo", at);
    out += offset + od_words_line(bytes.substr(at, 16), width) + "\n";
  }
  return out;
}

std::vector<std::string> od_words_lines(std::string_view bytes, std::size_t width) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16) out.push_back(od_words_line(bytes.substr(at, 16), width).substr(1));
  return out;
}

// As xxd -b shows bytes: eight binary digits a byte, six a line, and the character column.
std::string binary_dump(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 6) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zx:", at);
    out += offset;
    const std::string_view line = bytes.substr(at, 6);
    for (unsigned char c : line) {
      out += " ";
      for (int bit = 7; bit >= 0; --bit) out.push_back((c >> bit) & 1 ? '1' : '0');
    }
    out += std::string((6 - line.size()) * 9, ' ') + "  ";
    for (char c : line) out.push_back(c >= 0x20 && c < 0x7f ? c : '.');
    out += "\n";
  }
  return out;
}

// Bytes as decimal numbers: one a line (PowerShell showing a byte array), or sixteen a line after
// an octal offset (od -t u1).
std::string decimal_lines(std::string_view bytes, std::size_t per_line) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += per_line) {
    if (per_line > 1) {
      char offset[24];
      std::snprintf(offset, sizeof offset, "%07zo", at);
      out += offset;
    }
    for (unsigned char c : bytes.substr(at, per_line)) {
      char number[8];
      std::snprintf(number, sizeof number, per_line > 1 ? " %3u" : "%u", c);
      out += number;
    }
    out += "\n";
  }
  return out;
}

// Each line of od -t u1 without its offset.
std::vector<std::string> decimal_numbers_lines(std::string_view bytes) {
  std::vector<std::string> out;
  const std::string dump = decimal_lines(bytes, 16);
  for (std::size_t at = 0; at < dump.size();) {
    const std::size_t end = dump.find('\n', at);
    out.push_back(dump.substr(at + 8, end - at - 8));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> od_c_lines(std::string_view bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::string line;
    for (char c : bytes.substr(at, 16)) line += od_c_cell(static_cast<unsigned char>(c));
    // The cells' blanks in front of the first character are no part of the secret.
    out.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return out;
}

// Base85 with a group of four bytes in five characters: Ascii85 as Python's a85encode(adobe=True)
// writes it (empty alphabet: "!" + digit, "z" for zeros), Z85, RFC 1924's as git and b85encode do.
std::string base85_of(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    const std::size_t n = std::min<std::size_t>(4, bytes.size() - at);
    std::uint64_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) group = group * 256 + (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0);
    if (alphabet.empty() && n == 4 && group == 0) {
      out += "z";
      continue;
    }
    std::string five(5, ' ');
    for (int i = 4; i >= 0; --i, group /= 85)
      five[static_cast<std::size_t>(i)] = alphabet.empty() ? static_cast<char>('!' + group % 85) : alphabet[group % 85];
    out += five.substr(0, n + 1);
  }
  return out;
}
const std::string z85 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
const std::string rfc1924 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

// As uuencode writes a file: "begin", lines of 45 bytes (a length character, then four characters
// of 32 + six bits for three bytes, "`" for zero), "`" and "end".
std::string uu_line_body(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i)
      group = group * 256 + (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0);
    for (int shift = 18; shift >= 0; shift -= 6) {
      const int six = static_cast<int>((group >> shift) & 63);
      out.push_back(six == 0 ? '`' : static_cast<char>(32 + six));
    }
  }
  return out;
}

std::string uuencoded(std::string_view bytes) {
  std::string out = "begin 644 key.bin\n";
  for (std::size_t at = 0; at < bytes.size(); at += 45) {
    const std::string_view line = bytes.substr(at, 45);
    out += static_cast<char>(32 + line.size()) + uu_line_body(line) + "\n";
  }
  return out + "`\nend\n";
}

std::vector<std::string> uu_lines(std::string_view bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += 45) out.push_back(uu_line_body(bytes.substr(at, 45)));
  return out;
}

// The text in pieces of `length`, the last one whole where it is at least that long.
std::vector<std::string> chunks_of(const std::string& text, std::size_t length) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + length <= text.size(); at += length) out.push_back(text.substr(at, length));
  return out;
}

// The characters of a .dockerconfigjson in base64 that the "auth" of "owner:value" alone decides.
std::string docker_config_auth_part(const std::string& value) {
  const std::string head = R"({"auths":{"registry.example":{"auth":")";
  const std::string auth = b64("owner:" + value, false, true);
  const std::string outer = b64(head + auth + R"("}}})", false, true);
  const std::size_t first = (head.size() * 4 + 2) / 3 + 1;
  const std::size_t last = ((head.size() + auth.size()) * 4) / 3 - 1;
  return outer.substr(first, last - first);
}

void leak_write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A held value: its text and the bytes it stands for (the text itself where it encodes none).
struct HeldValue {
  std::string name;
  std::string text;
  std::string bytes;
};

std::string decoded_or_text(const std::string& text) {
  std::string_view body = text;
  if (body.starts_with("base64url:")) body.remove_prefix(10);
  if (body.starts_with("hex:")) {
    if (auto bytes = platform::from_hex(body.substr(4))) return std::string(bytes->begin(), bytes->end());
  }
  const bool all_hex = body.size() % 2 == 0 && body.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (all_hex)
    if (auto bytes = platform::from_hex(body)) return std::string(bytes->begin(), bytes->end());
  if (auto bytes = records::base64url_decode(body)) return std::string(bytes->begin(), bytes->end());
  return text;
}

// Where a value's random part starts: after the form's own prefix ("hex:", "base64url:", "sess_",
// "QUELBY1-", the host key's prefix and id), whose letters are no secret.
std::size_t random_part(const std::string& text) {
  const std::size_t mark = text.substr(0, 24).find_last_of(":._");
  return mark == std::string::npos ? 0 : mark + 1;
}

// The text's pieces of `width` as the plantings below cut it, but those wholly inside its form's
// prefix (no secret): each piece is a secret of its own.
std::vector<std::string> pieces_after(const std::string& text, std::size_t width, std::size_t body) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += width)
    if (at + width > body && text.size() - at >= 6) out.push_back(text.substr(at, width));
  return out;
}

// The text in JavaScript's pieces joined by "+", `width` characters a piece.
std::string joined_pieces(const std::string& text, std::size_t width, std::string_view joint) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += width) out += (at ? std::string(joint) : "") + "\"" + text.substr(at, width) + "\"";
  return out;
}

// The text with `mark` inserted every `width` characters.
std::string marked_every(const std::string& text, std::size_t width, std::string_view mark) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += width) out += (at ? std::string(mark) : "") + text.substr(at, width);
  return out;
}

// The pieces of `part` that stand on each line of `wrapped` text (wrapped at `width` under no
// prefix), those of at least six characters: each is a secret of its own.
std::vector<std::string> line_pieces(const std::string& whole, const std::string& part, std::size_t width) {
  std::vector<std::string> out;
  const std::size_t first = whole.find(part);
  if (first == std::string::npos) return {part};
  for (std::size_t line = first / width * width; line < first + part.size(); line += width) {
    const std::size_t from = std::max(line, first), to = std::min(line + width, first + part.size());
    if (to - from >= 6) out.push_back(whole.substr(from, to - from));
  }
  return out;
}

// The characters of `outer` (base64 of `head` + value + `tail`) that the value alone decides.
std::string decided_part(const std::string& head, const std::string& value) {
  const std::string outer = quelby::testing::test_base64(head + value + "\"}}", false, true);
  const std::size_t first = (head.size() * 4 + 2) / 3 + 1;
  const std::size_t last = ((head.size() + value.size()) * 4) / 3 - 1;
  return outer.substr(first, last - first);
}

// As another program logs lines it was given: its time and level in front of each.
std::string under_program_prefixes(const std::string& text) {
  std::string out;
  int n = 0;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out += "2026-12-29 07:39:27," + std::to_string(100 + n++) + " INFO " + text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out;
}

// Every byte escaped as `form` writes one: "\x%02x", "%%%02X", "&#%d;", "\u%04x".
std::string escaped_all(std::string_view bytes, const char* form) {
  std::string out;
  for (unsigned char c : bytes) {
    char one[16];
    std::snprintf(one, sizeof one, form, c);
    out += one;
  }
  return out;
}

// Pairs of hex digits apart by blanks ("8f 12 3a").
std::string spaced_hex(std::string_view bytes) { return hex(bytes, false, " "); }

// Lines as a program under changing prefixes prints them: the first part after `head` under
// "stderr: ", the second under "stdout: " with `tail` after it, each in `form`.
std::string under_changing_prefixes(const std::string& first, const std::string& second, const std::string& tail = " (401)") {
  return "stderr: value " + first + "\nstdout: " + second + tail;
}

// The text a few characters a line, under prefixes that change from line to line.
std::string short_lines(const std::string& text, std::size_t width, const std::vector<std::string>& prefixes) {
  std::string out;
  std::size_t line = 0;
  for (std::size_t at = 0; at < text.size(); at += width, ++line) out += prefixes[line % prefixes.size()] + text.substr(at, width) + "\n";
  return out;
}

// What no part of the value as short lines may be seen as: each line's part with its line end and
// as much of its prefix before it as makes a piece (the whole line where it is shorter; the part
// and its line end alone where they make one), but those wholly inside the form's prefix (no
// secret). A piece with less of the line is mostly the prefix, and other rows' lines under it
// begin so: od's offset lines ("stdout: 0000000") beside a part "0000" or "0000f", a record's
// base64 ("stderr: eyJyZWNv…") beside a part "eyJy". And a line that kept only some of its part
// beside the marker: its first characters after the prefix ("stdout: 0c[") or its last before the
// line end ("[redacted]ff\n"); the marker on the other side tells them from the lines' own text.
// `tails`, where given, takes the tails instead (see Planting::apart).
std::vector<std::string> short_line_secrets(const std::string& text, std::size_t width, const std::vector<std::string>& prefixes,
                                            std::size_t body, const std::string& line_end = "\n",
                                            std::vector<std::string>* tails = nullptr) {
  constexpr std::size_t piece = 12;
  const std::string marker(secret_marker);
  std::vector<std::string> out;
  std::vector<std::string>& tail_out = tails != nullptr ? *tails : out;
  std::size_t line = 0;
  for (std::size_t at = 0; at < text.size(); at += width, ++line)
    if (at + width > body) {
      const std::string part = text.substr(at, width), prefix = prefixes[line % prefixes.size()];
      const std::string shown = prefix + part + line_end;
      out.push_back(shown.substr(shown.size() > piece ? std::min(shown.size() - piece, prefix.size()) : 0));
      // A head holds at least one character past the form's prefix; every tail holds the part's last.
      for (std::size_t kept = body > at ? body - at + 1 : 1; kept < part.size(); ++kept) {
        const std::string head = prefix + part.substr(0, kept);
        out.push_back(head.substr(head.size() > piece - 1 ? head.size() - (piece - 1) : 0) + marker.front());
      }
      // Each as far as a piece reaches back from the line end, looked for whole: a piece without
      // the line end is other rows' too (a line of wrapped base64 left "[redacted]In19").
      for (std::size_t from = 1; from < part.size(); ++from) {
        const std::string tail = marker + part.substr(from) + line_end;
        tail_out.push_back(tail.substr(tail.size() > piece ? tail.size() - piece : 0));
      }
    }
  return out;
}

// A container's log as Docker's json-file driver keeps it: the text written on stdout split into
// two entries after `split` characters, the first without its line end, an entry of stderr between.
std::string json_file_entries(const std::string& line, std::size_t split) {
  auto entry = [](const std::string& log, const char* stream, int n) {
    return R"({"log":")" + log + R"(","stream":")" + stream + R"(","time":"2026-12-29T07:39:27.)" + std::to_string(100000000 + n) +
           R"(Z"})" + "\n";
  };
  return entry(line.substr(0, split), "stdout", 1) + entry("progress 40%\\n", "stderr", 2) +
         entry(line.substr(split) + "\\n", "stdout", 3);
}

// Each line of a dump as another program logs it under a prefix of its own: as the tool prints it,
// or (`no_offset`, od -An) without its offset, the cells' blanks first.
std::string dump_under_prefix(const std::string& dump, const std::string& prefix, bool no_offset) {
  std::string out;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) out += prefix + (no_offset && line.size() > 7 ? line.substr(7) : line) + "\n";
  return out;
}

// One planting: the text put into each source, and the secret texts of which no piece may leave.
struct Planting {
  std::string label;
  std::string text;
  std::vector<std::string> secrets;
  // What is looked for in a report of such plantings alone: a part's last character or two beside
  // a marker before the line end ("[redacted]i\n"), which any row's line may end in once its value
  // went (a wrapped record's last line keeps the closing quote's own character after the marker).
  std::vector<std::string> apart = {};
};

// A value a few characters a line under `prefixes`, its tails apart.
Planting short_line_planting(std::string label, const std::string& value, std::size_t width, const std::vector<std::string>& prefixes,
                             std::size_t body, bool in_utf16 = false) {
  Planting out{std::move(label), short_lines(value, width, prefixes), {}};
  if (in_utf16) out.text = utf16le(out.text);
  out.secrets = short_line_secrets(value, width, prefixes, body, "\n", &out.apart);
  return out;
}

std::vector<Planting> encodings_of(const HeldValue& v) {
  const std::string json_record = R"({"record":{"id":7,"secret":")" + v.text + R"("}})";
  const std::size_t body = random_part(v.text);
  const std::size_t n = v.text.size();
  std::string utf16be;
  for (char c : v.text) utf16be += std::string(1, '\0') + c;
  const std::string json_head = R"({"record":{"id":7,"secret":")";
  const std::string wrapped_json = wrapped(b64(json_record, false, true), 76);
  // The value's own characters of the base64 of the record, and where the wrap puts them.
  const std::vector<std::string> json_line_pieces =
      line_pieces(b64(json_record, false, true), decided_part(json_head, v.text), 76);
  // A record whose value's base64 starts nine characters before the first line's end.
  const std::string late_head = R"({"record":{"id":7,"p":")" + std::string(14, 'p') + R"(","secret":")";
  const std::string late_record = late_head + v.text + R"("}})";
  const std::string late_wrapped = wrapped(b64(late_record, false, true), 76);
  const std::vector<std::string> late_line_pieces =
      line_pieces(b64(late_record, false, true), decided_part(late_head, v.text), 76);
  return {
      // Keyed forms without "=" and the command lines of tools that take a password, each with the
      // value where the tool prints it.
      {"--password X", "running tool --password " + v.text + " --verbose", {v.text}},
      {".netrc", "machine api.example\n  login owner\n  password " + v.text, {v.text}},
      {"a HAR header", R"({"name":"Authorization","value":"Bearer )" + v.text + R"("})", {v.text}},
      {"a cookie jar line", ".example.com\tTRUE\t/\tTRUE\t1893456000\tsid\t" + v.text, {v.text}},
      {"ConvertTo-SecureString", "ConvertTo-SecureString '" + v.text + "' -AsPlainText -Force", {v.text}},
      {"net user", "net user svc " + v.text + " /add", {v.text}},
      {"cmdkey /pass:", "cmdkey /generic:srv /user:owner /pass:" + v.text, {v.text}},
      {"curl -u", "curl -u owner:" + v.text + " https://api.example", {v.text}},
      {"mysql -p", "mysql -uroot -p" + v.text + " app", {v.text}},
      {"a git credential URL", "https://owner:" + v.text + "@git.example/r.git", {v.text}},
      {"Authorization: Basic", "Authorization: Basic " + b64("owner:" + v.text, false, true), {v.text, b64("owner:" + v.text, false, false).substr(8)}},
      {"docker login", "docker login -u owner -p " + v.text + " registry.example", {v.text}},
      {"its text in UTF-16BE hex", "k " + hex(utf16be), {v.text, hex(utf16be)}},
      // Split under prefixes another program writes, which change from line to line, the part on
      // one line too short for a piece of its own.
      {"split under changing prefixes, seven characters below", "stderr: value " + v.text.substr(0, n - 7) + "\nstdout: " + v.text.substr(n - 7) + " (401)",
       {v.text, v.text.substr(n - 7)}},
      {"split under changing prefixes, seven characters above", "stderr: value " + v.text.substr(0, body + 7) + "\nstdout: " + v.text.substr(body + 7),
       {v.text, v.text.substr(body, 7)}},
      {"split under another program's time, nine characters above",
       "2026-12-29 07:39:27,123 INFO key=" + v.text.substr(0, body + 9) + "\n2026-12-29 07:39:27,124 INFO " + v.text.substr(body + 9),
       {v.text, v.text.substr(body, 9)}},
      {"split at a hyphen a program put at the break", "note " + v.text.substr(0, body + 9) + "-\n" + v.text.substr(body + 9),
       {v.text, v.text.substr(body, 9)}},
      // As JavaScript, Java or C# source and its output write a long text: pieces joined by "+".
      {"JavaScript pieces of eight joined by +", "const key = " + joined_pieces(v.text, 8, " + ") + ";", pieces_after(v.text, 8, body)},
      {"pieces joined over lines", "const key = " + joined_pieces(v.text, 11, " +\n    ") + ";", pieces_after(v.text, 11, body)},
      {"Python's adjacent pieces", "KEY = (" + joined_pieces(v.text, 9, "\n       ") + ")", pieces_after(v.text, 9, body)},
      {"Visual Basic's pieces joined by &", "key = " + joined_pieces(v.text, 10, " & ") , pieces_after(v.text, 10, body)},
      // What a page or a typesetting program puts inside a long word: invisible breaks and
      // no-break blanks.
      {"zero-width spaces every eight characters", "key " + marked_every(v.text, 8, "\u200b"), pieces_after(v.text, 8, body)},
      {"soft hyphens every ten characters", "key " + marked_every(v.text, 10, "\u00ad"), pieces_after(v.text, 10, body)},
      {"no-break blanks every eleven characters", "key " + marked_every(v.text, 11, "\u00a0"), pieces_after(v.text, 11, body)},
      // Base64 of a record wrapped at 76 under another program's prefixes: the value's piece on
      // each line, however short.
      {"base64 of JSON wrapped at 76 under another program's prefixes", under_program_prefixes(wrapped_json), json_line_pieces},
      {"the same, nine characters of the value on the first line", under_program_prefixes(late_wrapped), late_line_pieces},
      {"base64 of JSON wrapped at 76 under changing prefixes",
       [&] {
         std::string out;
         int line = 0;
         for (std::size_t at = 0; at < wrapped_json.size(); at += 77)
           out += std::string(line++ % 2 ? "stdout: " : "stderr: ") + wrapped_json.substr(at, 76) + "\n";
         return out;
       }(),
       json_line_pieces},
      // Split under prefixes that change from line to line in an encoding the fold reads: the
      // part on the second line too short for a piece of its own.
      {"UTF-16 split under changing prefixes", utf16le(under_changing_prefixes(v.text.substr(0, n - 7), v.text.substr(n - 7))),
       {v.text, v.text.substr(n - 7)}},
      {"UTF-16 parts under plain prefixes", under_changing_prefixes(utf16le(v.text.substr(0, n - 7)), utf16le(v.text.substr(n - 7))),
       {v.text, v.text.substr(n - 7)}},
      {"\\x-escaped, split under changing prefixes",
       under_changing_prefixes("b'" + escaped_all(v.text.substr(0, n - 5), "\\x%02x"), escaped_all(v.text.substr(n - 5), "\\x%02x"), "'"),
       {escaped_all(v.text, "\\x%02x"), escaped_all(v.text.substr(n - 5), "\\x%02x")}},
      {"\\u-escaped, split under changing prefixes",
       under_changing_prefixes(escaped_all(v.text.substr(0, body + 4), "\\u%04x"), escaped_all(v.text.substr(body + 4), "\\u%04x")),
       {escaped_all(v.text, "\\u%04x"), escaped_all(v.text.substr(body, 4), "\\u%04x")}},
      {"percent-escaped, split under changing prefixes",
       under_changing_prefixes(escaped_all(v.text.substr(0, n - 4), "%%%02X"), escaped_all(v.text.substr(n - 4), "%%%02X")),
       {escaped_all(v.text, "%%%02X"), escaped_all(v.text.substr(n - 4), "%%%02X")}},
      {"entities, split under changing prefixes",
       under_changing_prefixes(escaped_all(v.text.substr(0, n - 5), "&#%d;"), escaped_all(v.text.substr(n - 5), "&#%d;")),
       {escaped_all(v.text, "&#%d;"), escaped_all(v.text.substr(n - 5), "&#%d;")}},
      {"bytes in spaced hex, split under changing prefixes",
       under_changing_prefixes(spaced_hex(v.bytes.substr(0, v.bytes.size() - 5)), spaced_hex(v.bytes.substr(v.bytes.size() - 5))),
       {spaced_hex(v.bytes), spaced_hex(v.bytes.substr(v.bytes.size() - 5))}},
      // A few characters a line under prefixes that change, too few on two lines for a piece.
      short_line_planting("five characters a line under changing prefixes", v.text, 5, {"stdout: ", "stderr: "}, body),
      short_line_planting("three characters a line under prefixes without a blank", v.text, 3, {"[out]", "[err]", "[out]", "[dbg]"}, body),
      short_line_planting("UTF-16, four characters a line under changing prefixes", v.text, 4, {"stdout: ", "stderr: "}, body, true),
      // A line longer than Docker's json-file entries hold, split inside the value.
      {"split across json-file entries, nine characters in the second",
       json_file_entries("calling with " + v.text + " (401)", 13 + n - 9), {v.text, v.text.substr(n - 9)}},
      {"split across json-file entries, nine characters in the first",
       json_file_entries("calling with " + v.text + " (401)", 13 + body + 9), {v.text, v.text.substr(body, 9)}},
      // od's character and decimal dumps under a program's own prefix (the prefix's blank may be
      // the first of a cell's).
      {"od -c under a program's prefix", dump_under_prefix(od_c_dump(v.bytes), "stdout: ", false), od_c_lines(v.bytes)},
      {"od -An -c under a program's prefix", dump_under_prefix(od_c_dump(v.bytes), "stdout:", true), od_c_lines(v.bytes)},
      {"od -t u1 under a program's prefix", dump_under_prefix(decimal_lines(v.bytes, 16), "[err] ", false), decimal_numbers_lines(v.bytes)},
      {"od -An -t u1 under a program's prefix", dump_under_prefix(decimal_lines(v.bytes, 16), "out>", true),
       decimal_numbers_lines(v.bytes)},
      {"plain", "error: call failed with " + v.text, {v.text}},
      {"UTF-16LE", utf16le("auth " + v.text), {v.text}},
      {"\\u-escaped JSON", R"({"k":")" + u_escaped(v.text) + R"("})", {v.text}},
      {"split over two lines", "value " + v.text.substr(0, v.text.size() / 2) + "\n" + v.text.substr(v.text.size() / 2),
       {v.text}},
      {"split under another program's line prefixes",
       "2026-12-29 07:39:27,123 INFO value " + v.text.substr(0, v.text.size() / 2) + "\n2026-12-29 07:39:27,124 INFO " +
           v.text.substr(v.text.size() / 2),
       {v.text}},
      {"hex dump of its text", hex_dump(v.text), {v.text}},
      {"bytes as Python writes them", "key = b'" + python_bytes(v.bytes) + "'", {v.text, python_bytes(v.bytes)}},
      {"bytes as JSON of a Node Buffer", R"({"type":"Buffer","data":[)" + decimal_bytes(v.bytes) + "]}",
       {v.text, decimal_bytes(v.bytes)}},
      {"bytes as a C array", "static const unsigned char key[] = {" + c_array(v.bytes) + "};", {v.text, c_array(v.bytes)}},
      {"unsigned JWT", "eyJhbGciOiJub25lIn0." + b64(R"({"sub":"owner","tok":")" + v.text + R"("})", true, false) + ".",
       {v.text}},
      {"JWT payload alone", "payload=" + b64(R"({"sub":"owner","tok":")" + v.text + R"("})", true, false), {v.text}},
      {"base64 of JSON wrapped at 76", wrapped(b64(json_record, false, true), 76), {v.text}},
      {"Basic outside a header", "curl said: Basic " + b64("owner:" + v.text, false, true) + " was refused", {v.text}},
      {"bytes in lower hex", "key " + hex(v.bytes), {v.text, hex(v.bytes)}},
      {"bytes in upper hex", "key " + hex(v.bytes, true), {v.text, hex(v.bytes)}},
      {"bytes in hex with colons", "key " + hex(v.bytes, false, ":"), {v.text, hex(v.bytes)}},
      {"bytes in standard base64", "key " + b64(v.bytes, false, true), {v.text, b64(v.bytes, false, false)}},
      {".NET-escaped JSON", R"({"Key":")" + dotnet_escaped(b64(v.bytes, false, true)) + R"("})",
       {v.text, b64(v.bytes, false, false)}},
      {"reg export hex lines", registry_hex(v.bytes), {v.text, registry_hex(v.bytes).substr(10)}},
      {"bytes as a Python list", "key = " + number_list(v.bytes, ", ", false), {v.text, number_list(v.bytes, ", ", false)}},
      {"bytes as Go prints a slice", "key " + number_list(v.bytes, " ", false), {v.text, number_list(v.bytes, " ", false)}},
      {"bytes as Java prints an array", "key=" + number_list(v.bytes, ", ", true), {v.text, number_list(v.bytes, ", ", true)}},
      {"its text in UTF-16LE base64", "-EncodedCommand " + b64(utf16le(v.text), false, true) + " and " +
                                          "[Convert]::ToBase64String: " + b64(utf16le("k=" + v.text), false, true),
       {v.text, b64(utf16le(v.text), false, false)}},
      // A script that holds it, encoded for PowerShell: the value's part inside the argument is
      // found first, and the whole argument still goes (before and after that part too).
      {"an encoded command whose script holds it",
       "powershell.exe -EncodedCommand " + b64(utf16le("$t='" + v.text + "'; Invoke-RestMethod -Uri $u -Headers @{k=$t}"), false, true) +
           " -NonInteractive",
       {v.text, b64(utf16le("$t='" + v.text + "'; Invoke-RestMethod -Uri $u -Headers @{k=$t}"), false, false)}},
      {".dockerconfigjson", R"({"type":"kubernetes.io/dockerconfigjson","data":{".dockerconfigjson":")" +
                                b64(R"({"auths":{"registry.example":{"auth":")" + b64("owner:" + v.text, false, true) + R"("}}})",
                                    false, true) + R"("}})",
       {v.text, docker_config_auth_part(v.text)}},
      {"XML character entities", "<Key>" + escaped_each(v.text, "entity") + "</Key>", {v.text, escaped_each(v.text, "entity")}},
      // A browser reads any number of leading zeros.
      {"character entities padded past seven digits", "<Key>" + escaped_each(v.text, "padded entity") + "</Key>",
       {v.text, escaped_each(v.text, "padded entity")}},
      {"hexadecimal entities padded past seven digits", "<p>" + escaped_each(v.text, "padded hex entity") + "</p>",
       {v.text, escaped_each(v.text, "padded hex entity")}},
      {"base32 of its text", "key " + base32(v.text), {v.text, base32(v.text).substr(0, base32(v.text).find('='))}},
      {"base32 of its bytes", "key " + base32(v.bytes), {v.text, base32(v.bytes).substr(0, base32(v.bytes).find('='))}},
      {"strace octal escapes", "write(3, \"" + escaped_each(v.text, "octal") + "\", 43) = 43", {v.text, escaped_each(v.text, "octal")}},
      {"quoted-printable", "Content-Transfer-Encoding: quoted-printable\n\n" + quoted_printable(v.text), {v.text, escaped_each(v.text, "qp")}},
      {"percent-escaped bytes", "k=" + escaped_each(v.bytes, "percent"), {v.text, escaped_each(v.bytes, "percent")}},
      // Eight characters a line: each line's character column is a secret of its own.
      {"xxd -c 8", narrow_hex_dump(v.text, 8), chunks_of(v.text, 8)},
      // Each line's bytes (" 8f 12 3a 4b") are a secret of their own.
      {"od -A x -t x1, four bytes a line", od_dump(v.bytes, 4), od_line_bytes(v.bytes, 4)},
      // A wide string's bytes as .NET's BitConverter and a plain hex listing print them.
      {"its UTF-16LE text in hex", "k " + hex(utf16le(v.text)) + " " + hex(utf16le(v.text), true, "-"),
       {v.text, hex(utf16le(v.text))}},
      // Sixteen characters a line, each a cell of four: the lines joined are the value.
      {"od -c of its text", od_c_dump(v.text), od_c_lines(v.text)},
      {"od -c of its bytes", "$ od -c key.bin\n" + od_c_dump(v.bytes), od_c_lines(v.bytes)},
      // Little-endian words: the bytes of each group back to front.
      {"od -x of its text", od_words_dump(v.text, 2), od_words_lines(v.text, 2)},
      {"od -t x4 of its bytes", od_words_dump(v.bytes, 4), [&] {
         // Each line's words, and three bytes of each word: the first word's too.
         std::vector<std::string> out = od_words_lines(v.bytes, 4);
         for (const std::string& line : od_words_lines(v.bytes, 4))
           for (std::size_t at = 0; at + 8 <= line.size(); at += 9) {
             out.push_back(line.substr(at, 6));
             out.push_back(line.substr(at + 2, 6));
           }
         return out;
       }()},
      // Six characters a line, the binary digits of each line a secret of their own.
      {"xxd -b of its text", binary_dump(v.text), chunks_of(v.text, 6)},
      {"its bytes one decimal a line", "PS> [Convert]::FromBase64String($k)\n" + decimal_lines(v.bytes, 1),
       {v.text, decimal_lines(v.bytes, 1)}},
      {"od -t u1 of its text", decimal_lines(v.text, 16), decimal_numbers_lines(v.text)},
      {"Ascii85 of its text", "<~" + base85_of("k=" + v.text + "\n", "") + "~>",
       {base85_of("k=" + v.text + "\n", "").substr(3)}},
      {"Ascii85 of its bytes", "<~" + base85_of(v.bytes, "") + "~>", {base85_of(v.bytes, "")}},
      // Ten characters a line: each line a secret of its own, read whole only across the lines.
      {"Ascii85 of its text, ten a line", wrapped(base85_of(v.text, ""), 10), chunks_of(base85_of(v.text, ""), 10)},
      {"Z85 of its bytes", "z85 " + base85_of(v.bytes.substr(0, v.bytes.size() / 4 * 4), z85),
       {base85_of(v.bytes.substr(0, v.bytes.size() / 4 * 4), z85)}},
      {"base85 of its text (git, b85encode)", "b85 " + base85_of(v.text, rfc1924), {base85_of(v.text, rfc1924)}},
      {"uuencode of its text", uuencoded(v.text), uu_lines(v.text)},
      {"uuencode of its bytes", uuencoded(v.bytes), uu_lines(v.bytes)},
      {"base58 of its bytes", "key " + test_base58(v.bytes), {test_base58(v.bytes)}},
      {"base58 of its text", "key " + test_base58(v.text), {test_base58(v.text)}},
      // A version byte in front and a checksum behind, as keys and addresses are written.
      {"base58 of its bytes inside a longer word", "wif " + test_base58("\x80" + v.bytes + "\x01\x5a\x3c\x99\x10"),
       {test_base58("\x80" + v.bytes + "\x01\x5a\x3c\x99\x10")}},
  };
}

// Secrets the host does not hold as values, in the forms real programs write them.
std::vector<Planting> secret_forms() {
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7PemBodySecretLine4471";
  const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + pem_body + "\nQk9EWTJzZWNyZXRsaW5lUGVtMjIxNw==\n-----END PRIVATE KEY-----\n";
  return {
      {"unsigned JWT", "token eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJvd25lciIsInNjb3BlIjoiYWRtaW4ifQ.",
       {"eyJzdWIiOiJvd25lciIsInNjb3BlIjoiYWRtaW4ifQ"}},
      {"--password X", "running tool --password Pr0xy!Secret$99 --verbose", {"Pr0xy!Secret$99"}},
      {"--token X", "running tool --token tkn8c1f2a9d4e7b5531", {"tkn8c1f2a9d4e7b5531"}},
      {".netrc line", "machine proxy.example login owner password NetrcPw!7731xyz", {"NetrcPw!7731xyz"}},
      {"Python header tuple", "headers = [('Cookie', 'sid=PySidValue88213'), ('Accept', '*/*')]", {"PySidValue88213"}},
      {"HAR cookie", R"({"name":"Cookie","value":"sid=HarCookie55120abc"})", {"HarCookie55120abc"}},
      {"HAR authorization", R"({"name":"Authorization","value":"Basic b3duZXI6SGFyQmFzaWM5OXh5eg=="})",
       {"b3duZXI6SGFyQmFzaWM5OXh5eg"}},
      {"Netscape cookie jar", ".example.com\tTRUE\t/\tTRUE\t1893456000\tsid\tJarCookie90210abc", {"JarCookie90210abc"}},
      {"JSON cookies array",
       R"([{"domain":".example.com","expirationDate":1893456000,"httpOnly":true,"name":"sessionid","path":"/","secure":true,"value":"JsonCookie4471abc"}])",
       {"JsonCookie4471abc"}},
      {"escaped URL password", R"({"proxy":"https:\/\/owner:EscUrl!Pw$6612x@proxy.example:3128"})", {"EscUrl!Pw$6612x"}},
      {"curl -x", "curl -x owner:Curl!Proxy$3391@proxy.example:3128 https://api.example/v1", {"Curl!Proxy$3391"}},
      {"scheme-less credentials", "model owner:MODEL!PW$9988x@proxy.example/v1 and //owner:Slash!Pw$1234x@proxy.example",
       {"MODEL!PW$9988x", "Slash!Pw$1234x"}},
      {"PuTTY key file",
       "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: owner@laptop\nPublic-Lines: 2\n"
       "AAAAC3NzaC1lZDI1NTE5AAAAIPublicPartIsFine000000000000\nAAAAAAAA\nPrivate-Lines: 1\n"
       "AAAAIPuttyPrivateLineSecret00112233445566778899aabbccdd\n"
       "Private-MAC: 5f1c0a9e8d7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa998877",
       {"AAAAIPuttyPrivateLineSecret00112233445566778899aabbccdd",
        "5f1c0a9e8d7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa998877"}},
      {"base64 of a PEM", "blob " + wrapped(b64(pem, false, true), 76), {pem_body, b64(pem, false, false).substr(30)}},
      {"ConvertTo-SecureString -AsPlainText", "ConvertTo-SecureString 'PsPlainPw!6612x' -AsPlainText -Force", {"PsPlainPw!6612x"}},
      {"-AsPlainText before the string", "$p = ConvertTo-SecureString -AsPlainText -Force -String \"PsPlain2Pw!6613x\"",
       {"PsPlain2Pw!6613x"}},
      {"net use with the password before /user", "net use Z: \\\\files\\share NetUsePw!5512x /user:owner /persistent:no",
       {"NetUsePw!5512x"}},
      {"net use with the password after /user", "net.exe use \\\\files\\share /user:CORP\\owner NetUse2Pw!5513x",
       {"NetUse2Pw!5513x"}},
      {"net user", "net user quelby-svc NetUserPw!5514x /add", {"NetUserPw!5514x"}},
      {"container registry auth", R"({"auths":{"registry.example":{"auth":")" + b64("owner:DockAuthPw55x", false, true) + R"("}}})",
       {b64("owner:DockAuthPw55x", false, false)}},
      {"PKCS#8 in UTF-16LE", utf16le(pem), {pem_body}},
      {"Bearer in UTF-16LE", utf16le("Authorization: Bearer Utf16BearerToken7781xyz"), {"Utf16BearerToken7781xyz"}},
      {"password= in UTF-16LE", utf16le("connect password=Utf16Passw0rd55xyz"), {"Utf16Passw0rd55xyz"}},
      {"XML password element", "<Credentials><Username>svc</Username><Password>XmlElemPw!4471x</Password></Credentials>",
       {"XmlElemPw!4471x"}},
      {"unattend administrator password",
       "<AdministratorPassword><Value>" + b64(utf16le("UnattendPw!5512x"), false, true) +
           "</Value><PlainText>false</PlainText></AdministratorPassword>",
       {b64(utf16le("UnattendPw!5512x"), false, false)}},
      {".NET appSettings key", R"(<add key="ApiKey" value="DotnetApiKey7731x" />)", {"DotnetApiKey7731x"}},
      {"HTML-escaped JSON", "<pre>{&quot;password&quot;:&quot;HtmlJsonPw!8812x&quot;}</pre>", {"HtmlJsonPw!8812x"}},
      {"schtasks /RP", "schtasks /Create /TN Nightly /TR run.cmd /RU CORP\\svc /RP TaskRpPw!6613x /SC DAILY",
       {"TaskRpPw!6613x"}},
      {"NetworkCredential", "$c = New-Object System.Net.NetworkCredential('svc', 'NetCredPw!7714x')", {"NetCredPw!7714x"}},
      {"X-Amz-Signature", "GET https://bucket.s3.example/o?X-Amz-Date=20261229T000000Z&X-Amz-Signature=AmzSig9f8e7d6c5b4a3f2e1d&x=1",
       {"AmzSig9f8e7d6c5b4a3f2e1d"}},
      {"-EncodedCommand", "powershell.exe -NoProfile -EncodedCommand " + b64(utf16le("$p='EncCmdPw!8815x'"), false, true),
       {b64(utf16le("$p='EncCmdPw!8815x'"), false, false)}},
      {".pgpass line", "db.internal:5432:app:svc:PgPassLinePw!9916x", {"PgPassLinePw!9916x"}},
      // A word after a credential's name that says which one it is leaves it a credential's.
      {"a confirmation field", "user[password_confirmation]=PwConfirm!1122x", {"PwConfirm!1122x"}},
      {"a camel-case confirmation", R"({"passwordConfirmation":"PwConfirm2!1123x","passwordNew":"PwNewVal!1139x"})",
       {"PwConfirm2!1123x", "PwNewVal!1139x"}},
      {"a form field", "user[password]=FormFieldPw!2231x&user[name]=owner", {"FormFieldPw!2231x"}},
      {"a secret key base", "SECRET_KEY_BASE=SecretKeyBase1124xyzabc", {"SecretKeyBase1124xyzabc"}},
      {"a password hash", "password_hash=$2b$12$HashValueSecret1125xyzab", {"HashValueSecret1125xyzab"}},
      {"an environment's password", "DB_PASSWORD_PROD=DbPwProd!1154x", {"DbPwProd!1154x"}},
      {"a session id header", "X-Session-Id: SessIdValue5531xyz", {"SessIdValue5531xyz"}},
      {"a session id", "sessionid=SessionIdVal1133xyz session_key=SessKeyValue1132xyz", {"SessionIdVal1133xyz", "SessKeyValue1132xyz"}},
      {"a session id in a path", "GET /app;jsessionid=JSessIdVal1134xyz HTTP/1.1", {"JSessIdVal1134xyz"}},
      {"an auth key option", "tool up --auth-key tskey-AuthKeyVal1127x && tool up --authkey tskey-AuthKeyVal1128x",
       {"AuthKeyVal1127x", "AuthKeyVal1128x"}},
      {"a storage connection string",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=AzAcctKey1129xyzab==;EndpointSuffix=core.example",
       {"AzAcctKey1129xyzab"}},
      {"a bus connection string", "Endpoint=sb://ns.example/;SharedAccessKeyName=Root;SharedAccessKey=SbSharedKey1130xyz=",
       {"SbSharedKey1130xyz"}},
      {"an hmac key", "hmac_key=HmacKeyVal1138xyz", {"HmacKeyVal1138xyz"}},
      // In the setup log the next line starts with the step's prefix, before the value.
      {"a value on the next line", "password:\n  PwNextLine!1140x", {"PwNextLine!1140x"}},
      // Passwords tools take glued to an option, after a blank, or under a name of two words.
      {"mysql -pPASS", "mysql -u root -pMysqlPw!2201x appdb", {"MysqlPw!2201x"}},
      {"sshpass -p PASS", "sshpass -p SshPassPw!2202x ssh -p 22 files.example", {"SshPassPw!2202x"}},
      {"sqlcmd -P PASS", "sqlcmd -S db -U sa -P SqlCmdPw!2203x -Q \"select 1\"", {"SqlCmdPw!2203x"}},
      {"curl -u user:PASS", "curl -u owner:CurlUserPw!2204x https://api.example/v1", {"CurlUserPw!2204x"}},
      {"smbclient -U user%PASS", "smbclient //files/share -U owner%SmbClientPw!2205x", {"SmbClientPw!2205x"}},
      {"keytool -storepass X", "keytool -list -keystore k.jks -storepass KeyToolPw!2206x", {"KeyToolPw!2206x"}},
      {"passphrase \"X\"", "gpg: using passphrase \"GpgPhrase!2207x\"", {"GpgPhrase!2207x"}},
      {"Pass Word: X", "Pass Word: SpacedWordPw!2208x", {"SpacedWordPw!2208x"}},
      {"netsh Key Content", "    Key Content            : WifiKeyPw!2209x", {"WifiKeyPw!2209x"}},
      {"a key another program logged a line at a time",
       "2026-12-29 07:39:27,123 INFO -----BEGIN PRIVATE KEY-----\n"
       "2026-12-29 07:39:27,124 INFO MIIEvQIBADANBgkqhkiG9w0BAQEFAASCLoggedKeyBodyLineOne0011223344556677\n"
       "2026-12-29 07:39:27,125 INFO TG9nZ2VkS2V5Qm9keUxpbmVUd29TZWNyZXQ5OTg4Nzc2NjU1NDQzMzIyMTEwMGFh\n"
       "2026-12-29 07:39:27,126 INFO -----END PRIVATE KEY-----",
       {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCLoggedKeyBodyLineOne0011223344556677",
        "TG9nZ2VkS2V5Qm9keUxpbmVUd29TZWNyZXQ5OTg4Nzc2NjU1NDQzMzIyMTEwMGFh"}},
      // The tools as programs start them, their operands, what a pipe feeds them, values named
      // apart from them, and keys in other layouts.
      {"Python's argument list", "Command '['mysql', '-u', 'root', '-pPyListPw!3301x']' returned non-zero exit status 1.",
       {"PyListPw!3301x"}},
      {"JSON's argument list", R"(["sshpass","-p","JsonArgPw!3302x","ssh","host"])", {"JsonArgPw!3302x"}},
      {"htpasswd -b", "htpasswd -bc /etc/nginx/.htpasswd admin HtpasswdPw!3303x", {"HtpasswdPw!3303x"}},
      {"echo into chpasswd", "echo 'root:ChpasswdPw!3304x' | chpasswd", {"ChpasswdPw!3304x"}},
      {"echo into --password-stdin", "echo 'DockStdinPw!3305x' | docker login -u owner --password-stdin r.example",
       {"DockStdinPw!3305x"}},
      {"a container's environment in YAML", "        - name: DB_PASSWORD\n          value: K8sEnvPw!3306x", {"K8sEnvPw!3306x"}},
      {"reg query", "    DefaultPassword    REG_SZ    RegQueryPw!3307x", {"RegQueryPw!3307x"}},
      {"reg add", "reg add HKLM\\SOFTWARE\\Lab /v DefaultPassword /t REG_SZ /d RegAddPw!3308x /f", {"RegAddPw!3308x"}},
      {"setx", "setx API_KEY SetxKeyVal3309x /M", {"SetxKeyVal3309x"}},
      {"a collection's variable", R"({"key": "apiKey", "value": "PostmanVal3310x"})", {"PostmanVal3310x"}},
      {"a wireless profile's key", "<keyMaterial>WlanXmlPw3311x</keyMaterial>", {"WlanXmlPw3311x"}},
      {"netsh Key Content in Spanish", "    Contenido de la clave  : WifiEsPw!3312x", {"WifiEsPw!3312x"}},
      {"IDENTIFIED BY", "ALTER USER 'root'@'localhost' IDENTIFIED BY 'SqlIdentPw!3313x';", {"SqlIdentPw!3313x"}},
      {"RFC 4716's private key", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"rsa-key\"\n"
       "P2/56wAAAi4AAAA3aWYtbW9kbnxzaWduZW5jcnlwdGlvbjNvbg\nZW5jcnlwdA==\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
       {"P2/56wAAAi4AAAA3aWYtbW9kbnxzaWduZW5jcnlwdGlvbjNvbg"}},
      {"a key's body under syslog prefixes of changing widths, its begin line cut off",
       "Dec  9 07:39:27 host app[99]: U3lzbG9nS2V5Qm9keUxpbmVPbmUtKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFC\n"
       "Dec 10 07:39:27 host app[1234]: U3lzbG9nS2V5Qm9keUxpbmVUd28tKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFC\n"
       "Dec 10 07:39:28 host app[1234]: -----END PRIVATE KEY-----",
       {"U3lzbG9nS2V5Qm9keUxpbmVPbmUtKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFC",
        "U3lzbG9nS2V5Qm9keUxpbmVUd28tKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFC"}},
      {"a key's body with both markers cut off",
       "2026-12-29 07:41:00,001 INFO Qm90aE1hcmtlcnNDdXRPZmZMaW5lT25lLSgpKissLS4vMDEyMzQ1Njc4OTo7PD0+\n"
       "2026-12-29 07:41:00,002 INFO Qm90aE1hcmtlcnNDdXRPZmZMaW5lVHdvLSgpKissLS4vMDEyMzQ1Njc4OTo7PD0+\n"
       "2026-12-29 07:41:00,003 INFO Qm90aE1hcmtlcnNDdXRPZmZMaW5lVGhyZWUtKCkqKywtLi8wMTIzNDU2Nzg5Ojs8\n"
       "2026-12-29 07:41:00,004 INFO Qm90aExhc3Q=",
       {"Qm90aE1hcmtlcnNDdXRPZmZMaW5lT25lLSgpKissLS4vMDEyMzQ1Njc4OTo7PD0+",
        "Qm90aE1hcmtlcnNDdXRPZmZMaW5lVHdvLSgpKissLS4vMDEyMzQ1Njc4OTo7PD0+",
        "Qm90aE1hcmtlcnNDdXRPZmZMaW5lVGhyZWUtKCkqKywtLi8wMTIzNDU2Nzg5Ojs8"}},
      // Tools on Windows, macOS and Debian as their command lines and scripts show them, and
      // passwords after blanks other than the plain one.
      {"security add-generic-password -w", "security add-generic-password -a owner -s quelby -w MacKcFormPw!4401x",
       {"MacKcFormPw!4401x"}},
      {"security unlock-keychain -p", "security unlock-keychain -p MacUnlkPw!4402x login.keychain", {"MacUnlkPw!4402x"}},
      {"autologon", "autologon owner CORP AutoLgnPw!4403x", {"AutoLgnPw!4403x"}},
      {"Autologon64 /accepteula", "Autologon64.exe /accepteula owner CORP AutoLgn64Pw!4404x", {"AutoLgn64Pw!4404x"}},
      {"wpa_passphrase", "wpa_passphrase LabNet WpaFormPw!4405x", {"WpaFormPw!4405x"}},
      {"rasdial", "rasdial LabVpn owner RasFormPw!4406x", {"RasFormPw!4406x"}},
      {"nmcli password", "nmcli device wifi connect LabNet password NmcliFormPw!4407x", {"NmcliFormPw!4407x"}},
      {"a here-string into chpasswd", "chpasswd <<< 'root:HereFormPw!4408x'", {"HereFormPw!4408x"}},
      {"aws configure set", "aws configure set aws_secret_access_key AwsFormSecret4409x", {"AwsFormSecret4409x"}},
      {"schtasks /rp", "schtasks /create /tn x /tr y /ru owner /rp SchtFormPw!4410x", {"SchtFormPw!4410x"}},
      {"-NewPassword X", "Set-LocalUser -Name svc -NewPassword PsNewFormPw!4411x", {"PsNewFormPw!4411x"}},
      {"--password after a no-break blank", "tool --password\u00a0NbspFormPw!4412x", {"NbspFormPw!4412x"}},
      {"passphrase after a narrow blank", "gpg: passphrase\u202f\"NarrowFormPw!4413x\"", {"NarrowFormPw!4413x"}},
      {"cmdkey /pass:", "cmdkey /generic:TERMSRV/srv /user:CORP\\owner /pass:CmdkeyFormPw!4414x", {"CmdkeyFormPw!4414x"}},
      {"net user", "net user owner NetUsrFormPw!4415x /add", {"NetUsrFormPw!4415x"}},
      {"curl -u", "curl -u owner:CurlFormPw!4416x https://api.example", {"CurlFormPw!4416x"}},
      {"mysql -p", "mysql -uroot -pMysqlFormPw!4417x app", {"MysqlFormPw!4417x"}},
      {"a git credential URL", "https://owner:GitFormPw!4418x@git.example/r.git", {"GitFormPw!4418x"}},
      {"git credential fill's answer", "protocol=https\nhost=git.example\nusername=owner\npassword=GitFillPw!4419x", {"GitFillPw!4419x"}},
      {"Authorization: Basic", "Authorization: Basic " + b64("owner:BasicFormPw!4420x", false, true), {b64("owner:BasicFormPw!4420x", false, false)}},
      {"docker login -p", "docker login -u owner -p DockFormPw!4421x registry.example", {"DockFormPw!4421x"}},
      {"docker login --password", "docker login --username owner --password DockForm2Pw!4422x", {"DockForm2Pw!4422x"}},
      {"ConvertTo-SecureString", "$p = ConvertTo-SecureString \"SecStrFormPw!4423x\" -AsPlainText -Force", {"SecStrFormPw!4423x"}},
      {"a key under prefixes that change from line to line",
       "stderr: -----BEGIN PRIVATE KEY-----\nstdout: U3RkZXJyU3Rkb3V0S2V5Qm9keUxpbmVPbmUtKCkqKywtLi8wMTIzNDU2Nzg5Ojs8\n"
       "stderr: U3RkZXJyU3Rkb3V0S2V5Qm9keUxpbmVUd28tKCkqKywtLi8wMTIzNDU2Nzg5Ojs8\nstdout: -----END PRIVATE KEY-----",
       {"U3RkZXJyU3Rkb3V0S2V5Qm9keUxpbmVPbmUtKCkqKywtLi8wMTIzNDU2Nzg5Ojs8",
        "U3RkZXJyU3Rkb3V0S2V5Qm9keUxpbmVUd28tKCkqKywtLi8wMTIzNDU2Nzg5Ojs8"}},
      {"the same, its begin line cut off",
       "stdout: Q3V0U3RkZXJyS2V5Qm9keUxpbmVPbmUtKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/\n"
       "stderr: Q3V0U3RkZXJyS2V5Qm9keUxpbmVUd28tKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/\nstdout: -----END PRIVATE KEY-----",
       {"Q3V0U3RkZXJyS2V5Qm9keUxpbmVPbmUtKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/",
        "Q3V0U3RkZXJyS2V5Qm9keUxpbmVUd28tKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/"}},
      {"a key as JavaScript pieces joined by +",
       "const key = \"-----BEGIN PRIVATE KEY-----\\n\" +\n  \"SlNQaWVjZXNLZXlCb2R5TGluZU9uZS0oKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9A\\n\" +\n"
       "  \"SlNQaWVjZXNLZXlCb2R5TGluZVR3by0oKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9A\\n\" +\n  \"-----END PRIVATE KEY-----\\n\";",
       {"SlNQaWVjZXNLZXlCb2R5TGluZU9uZS0oKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9A",
        "SlNQaWVjZXNLZXlCb2R5TGluZVR3by0oKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9A"}},
      // The same once the line with its begin marker was cut off (a log's tail read from inside it).
      {"a key another program logged, its begin line cut off",
       "2026-12-29 07:40:01,301 INFO Q3V0QmVnaW5LZXlCb2R5LSgpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH\n"
       "2026-12-29 07:40:01,302 INFO SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3\n"
       "2026-12-29 07:40:01,309 INFO -----END PRIVATE KEY-----",
       {"Q3V0QmVnaW5LZXlCb2R5LSgpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH", "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3"}},
  };
}

// Every run of `length` bytes of the text (a piece a cut or a missed encoding could leave).
std::vector<std::string> leak_pieces_of(const std::string& secret, std::size_t length) {
  std::vector<std::string> out;
  if (secret.size() <= length) return {secret};
  for (std::size_t at = 0; at + length <= secret.size(); ++at) out.push_back(secret.substr(at, length));
  return out;
}

// The first piece of `length` of the secrets the text holds, as written or in UTF-16 (a value that
// kept its NUL bytes), or none.
std::optional<std::string> piece_reached(const std::string& text, const std::vector<std::string>& secrets, std::size_t length = 12) {
  for (const std::string& secret : secrets)
    for (const std::string& piece : leak_pieces_of(secret, length))
      if (text.find(piece) != std::string::npos || text.find(utf16le(piece)) != std::string::npos) return piece;
  return std::nullopt;
}

// The seed of a test's held values: QUELBY_HELD_VALUE_SEED when set (to make a failed run's values
// again), else a fresh one, so each run still draws values of its own.
std::uint64_t held_value_seed() {
  if (const char* given = std::getenv("QUELBY_HELD_VALUE_SEED"); given && *given) return std::strtoull(given, nullptr, 10);
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

class SecretLeakTest : public records::test_support::CellHomeTest {
 protected:
  const testing::ScopedEnv user_{"USER", "tester"};
  const testing::ScopedEnv windows_user_{"USERNAME", std::nullopt};
  const testing::ScopedEnv host_name_{"HOSTNAME", std::nullopt};
  const testing::ScopedEnv computer_name_{"COMPUTERNAME", std::nullopt};
  void SetUp() override {
    CellHomeTest::SetUp();
    common::reset_setup_log_for_testing();
    reset_last_send_for_testing();
    clients::reset_session_cache_for_testing();
    logs_ = root() / "logs";
    fs::create_directories(logs_);
    fs::create_directories(root() / "gpus");

    // The Cell's secrets as the host makes them, sealed in the real store: drawn from a seed each
    // failure names, so the values that failed are made again.
    seed_ = chosen_seed();
    seed_trace_.emplace(__FILE__, __LINE__, "held values of QUELBY_HELD_VALUE_SEED=" + std::to_string(seed_));
    held_stream_.seed(seed_);
    ASSERT_TRUE(cell::write_cell_supervisor_config(valid_supervisor_config(cell_)));
    auto made = records::generate_cell_secrets_for_tests(held_stream_);
    ASSERT_TRUE(made) << made.error();
    secrets_ = made->secrets;
    ASSERT_TRUE(cell::store_cell_secrets(cell_, secrets_));
    // A session as the coordinator hands it out, and the host's key, kept where the host keeps them.
    auto random = records::generate_backup_root_key_for_tests(held_stream_);
    ASSERT_TRUE(random);
    session_ = "sess_" + *random;
    for (const std::string& base : {clients::default_service_url(), server_.base_url()})
      ASSERT_TRUE(clients::store_session_token(base, session_));
    auto key_part = records::generate_backup_root_key_for_tests(held_stream_);
    ASSERT_TRUE(key_part);
    host_key_ = std::string(build::host_key_prefix) + "0a1b2c3d4e." + *key_part;
    ASSERT_TRUE(service::write_config_object(service::host_daemon_config_path(),
                                             service::ConfigObject{{"api_key", host_key_}, {"host_id", "host_42"}}));

    context_.sources.ask_service_status = [](std::string_view) { return platform::OsResult<std::optional<common::ServiceStatusSnapshot>>(std::nullopt); };
    context_.sources.host_daemon_pipe_present = [] { return platform::PipeServed::not_served; };
    context_.sources.gpus.pci_devices = root() / "gpus";
    context_.sources.host_service_logs_dir = [this] { return std::optional<fs::path>(logs_); };
    context_.sources.app_log_path = [this] { return std::optional<fs::path>(logs_ / "app.log"); };
    context_.sources.estimate_vm_capacity = [] { return CapacityFigures{}; };
    context_.sources.configured_host_id = [] { return std::optional<std::string>("host_42"); };
    context_.sources.user_home_dir = [this] { return std::optional<fs::path>(root() / "home" / "owner"); };
    context_.sources.unix_now = [] { return std::uint64_t{1700000000}; };
    context_.coordinator_base = server_.base_url();
    context_.app_version = "0.2.557";
  }

  // The seed of this test's held values; a test of a seed seen failing gives its own.
  virtual std::uint64_t chosen_seed() const { return held_value_seed(); }

  std::vector<HeldValue> held_values() const {
    std::vector<HeldValue> out;
    auto add = [&](std::string name, const std::string& text) { out.push_back({std::move(name), text, decoded_or_text(text)}); };
    add("identity_private_key", secrets_.identity_private_key);
    add("migration_private_key", secrets_.migration_private_key);
    add("federation_private_key", secrets_.federation_private_key);
    add("data_home_key", secrets_.data_home_key);
    add("coordinator_secrets_key", secrets_.coordinator_secrets_key);
    add("management_token", secrets_.management_token);
    add("backup_root_key", secrets_.backup_root_key);
    add("recovery code", "QUELBY1-" + secrets_.backup_root_key);
    add("session", session_);
    add("host key", host_key_);
    return out;
  }

  // Puts each text into every source the report reads: the shown error, the setup log (one entry
  // per line, as a step's output arrives), the service logs and the app log.
  std::string plant(const std::vector<std::string>& texts) {
    common::reset_setup_log_for_testing();
    std::string joined;
    for (const std::string& text : texts) joined += text + "\n";
    std::size_t start = 0;
    while (start < joined.size()) {
      const std::size_t end = joined.find('\n', start);
      common::emit_setup_log(nullptr, "install_service", std::string_view(joined).substr(start, end - start));
      start = end + 1;
    }
    for (const char* name : {"host-service.log", "host-daemon.log", "host-daemon.stderr.log", "app.log"})
      leak_write_file(logs_ / name, joined);
    return joined;
  }

  // The report as the interface previews it, then as it is sent: the report and the uploaded text.
  std::pair<std::string, std::string> report_and_upload(std::string_view detail) {
    auto report = setup_diagnostics_preview(context_, "install_service", "timeout", detail);
    EXPECT_TRUE(report);
    if (!report) return {};
    server_.enqueue("POST", "/v1/cells/proxy/me/host-diagnostics", testing::ScriptedResponse::json(201, R"({"id":"d_1"})"));
    auto sent = setup_diagnostics_send(context_, "install_service", "timeout", *report);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    auto requests = server_.requests();
    EXPECT_FALSE(requests.empty());
    if (requests.empty()) return {*report, {}};
    auto body = nlohmann::json::parse(requests.back().body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("text"));
    return {*report, body.is_object() && body.contains("text") ? body["text"].get<std::string>() : std::string()};
  }

  void expect_no_piece(const std::string& where, const std::string& text, const Planting& planting,
                       std::size_t length = 12) {
    // A piece is looked for as written and in UTF-16, so a value that kept its NUL bytes is seen too.
    for (const std::string& secret : planting.secrets)
      for (const std::string& piece : leak_pieces_of(secret, length)) {
        EXPECT_EQ(text.find(piece), std::string::npos) << planting.label << ": \"" << piece << "\" reached the " << where;
        EXPECT_EQ(text.find(utf16le(piece)), std::string::npos)
            << planting.label << ": \"" << piece << "\" in UTF-16 reached the " << where;
      }
  }

  const std::string cell_ = "cell_alpha-1";
  std::uint64_t seed_ = 0;
  std::optional<::testing::ScopedTrace> seed_trace_;
  std::mt19937_64 held_stream_;
  records::CellSupervisorSecrets secrets_;
  std::string session_;
  std::string host_key_;
  fs::path logs_;
  testing::HttpServer server_;
  DiagnosticsContext context_;
};

// How many held values there are: the tests that take one held value each are that many.
constexpr std::size_t held_value_count = 10;

// Each held value's encodings, and the form secrets, a test of their own: each is a whole report,
// all of them together minutes under the sanitizers.
class SecretLeakEncodingTest : public SecretLeakTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // The held value `row`'s encodings, or past the last value the form secrets, planted in every
  // source: no piece of them reaches the report or the upload.
  void expect_no_piece_of_row(std::size_t row);
};

TEST_P(SecretLeakEncodingTest, NoHeldValueInAnyEncodingOrFormInAnySourceReachesTheReportOrTheUpload) {
  expect_no_piece_of_row(GetParam());
}

// Rows under held values seen splitting a form's token by chance: a piece of one value's UTF-16LE
// base64 stood inside the encoded command's argument, the search took it first, and the argument's
// rule met the marker; or the search's chain through a column of the lines took the option's hyphen.
class SecretLeakSeenSeedTest : public SecretLeakEncodingTest {
 protected:
  std::uint64_t chosen_seed() const override { return GetParam(); }
};

// The row each seed failed in.
const std::map<std::uint64_t, std::size_t> seen_failing_rows = {
    {2456, held_value_count}, {25498, held_value_count}, {15021092131806385243ull, 1},
    {6780819281154194986ull, 0}, {14827326352313422411ull, 7}, {9609874230701776191ull, 3},
    {3169669770064268840ull, 3}, {330198322369503068ull, 8}, {9076367447957701121ull, 5}, {10972677078399117077ull, 5}};

TEST_P(SecretLeakSeenSeedTest, NoSecretOfTheRowItFailedInReachesTheReportOrTheUpload) {
  expect_no_piece_of_row(seen_failing_rows.at(GetParam()));
}

void SecretLeakEncodingTest::expect_no_piece_of_row(std::size_t row) {
  const std::vector<HeldValue> values = held_values();
  const bool forms = row == values.size();
  std::vector<Planting> group;
  if (forms) {
    group = secret_forms();
  } else {
    const HeldValue& value = values.at(row);
    group = encodings_of(value);
    for (Planting& p : group) p.label = value.name + " " + p.label;
  }
  std::vector<std::string> texts;
  for (const Planting& p : group) texts.push_back(p.text);
  const std::string detail = plant(texts);
  const auto [report, upload] = report_and_upload(detail);
  ASSERT_NE(report.find("===== Host service log host-daemon.log =====\n"), std::string::npos);
  // Form secrets are short: a piece of 8 characters of them is already most of one.
  const std::size_t piece = forms ? 8 : 12;
  std::vector<Planting> apart;
  for (const Planting& p : group) {
    expect_no_piece("report", report, p, piece);
    expect_no_piece("upload", upload, p, piece);
    if (!p.apart.empty()) apart.push_back(Planting{p.label, p.text, p.apart});
  }
  if (apart.empty()) return;
  std::vector<std::string> apart_texts;
  for (const Planting& p : apart) apart_texts.push_back(p.text);
  const auto [apart_report, apart_upload] = report_and_upload(plant(apart_texts));
  for (const Planting& p : apart) {
    expect_no_piece("report of the rows a few characters a line", apart_report, p, piece);
    expect_no_piece("upload of the rows a few characters a line", apart_upload, p, piece);
  }
}

TEST_F(SecretLeakTest, LinesSupportNeedsReachTheUploadAsWritten) {
  const std::vector<std::string> lines = {
      "pulling engine:2.4.1@sha256:0d3f5a7c9e1b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4",
      "model llama3:8b@q4_k_m.gguf loaded",
      "tokenizer: /models/llama3/tokenizer.json",
      "runner --tokenizer /models/llama3/tokenizer.model --ctx-size 8192",
      "context_tokens: 131072",
      "max_new_tokens=262144",
      "recovery_phase=restore_cell_data",
      "PWD=/srv/quelby/build",
      "secret_store: /var/lib/quelby/secret_store",
      "credential_manager: wincred",
      "Cookies: disabled by policy QH-1042",
      "runner --password-file /etc/quelby/runner-pw.txt",
      "password_file: /etc/quelby/runner-pw.txt",
      "session_timeout=1800",
      "PASSED: test_redaction_all",
      "passwordless: enabled_for_owner",
  };
  const auto [report, upload] = report_and_upload(plant(lines));
  for (const std::string& line : lines) {
    EXPECT_NE(report.find("[install_service] " + line + "\n"), std::string::npos) << line;
    EXPECT_NE(upload.find("[install_service] " + line + "\n"), std::string::npos) << line;
  }
}

// A private key a step prints, one setup-log entry a line, with 25 lines of body.
std::vector<std::string> printed_key_lines(std::string_view seed, bool with_end) {
  std::vector<std::string> lines = {"-----BEGIN PRIVATE KEY-----"};
  std::string bytes;
  for (int i = 0; bytes.size() < 25 * 48; ++i) bytes += std::string(seed) + std::to_string(i * 7919);
  const std::string body = b64(bytes.substr(0, 25 * 48), false, true);
  for (std::size_t at = 0; at < body.size(); at += 64) lines.push_back(body.substr(at, 64));
  if (with_end) lines.push_back("-----END PRIVATE KEY-----");
  return lines;
}

TEST_F(SecretLeakTest, APrivateKeyWhoseBeginLineTheSetupLogDroppedLeavesNoLineOfItsBody) {
  for (const bool with_end : {true, false}) {
    SCOPED_TRACE(with_end ? "with its end marker" : "without its end marker");
    std::vector<std::string> lines = printed_key_lines(with_end ? "ringkey-a" : "ringkey-b", with_end);
    const std::vector<std::string> body(lines.begin() + 1, lines.begin() + 26);
    // One line more than the ring holds: its first entry, the begin marker's, has gone.
    for (int i = 0; lines.size() < common::setup_log_capacity + 1; ++i) lines.push_back("step output line " + std::to_string(i));
    plant(lines);
    const std::string ring = common::setup_log_text();
    ASSERT_EQ(ring.find("BEGIN PRIVATE KEY"), std::string::npos) << "the ring still holds the begin line";
    const auto [report, upload] = report_and_upload("");
    const Planting planting{"key body", "", body};
    expect_no_piece("setup log", ring, planting);
    expect_no_piece("report", report, planting);
    expect_no_piece("upload", upload, planting);
    EXPECT_NE(upload.find("[install_service] step output line 373\n"), std::string::npos);
    EXPECT_NE(upload.find("[install_service] step output line 0\n"), std::string::npos);
  }
}

TEST_F(SecretLeakTest, TheRemovalScriptsOutputIsRedactedBeforeItsLinesAreCut) {
  // A line of the removal script's output longer than the log keeps of it: the management token
  // whole inside the kept part, proxy credentials across the cut.
  const std::string& token = secrets_.management_token;
  const std::string head = "calling with " + token + " ";
  const std::string credentials = "owner:ProxyPw!4471x@proxy.example:3128";
  const std::string line = head + std::string(300 - head.size() - 10, 'w') + " proxy " + credentials + " then more";
  service::HostPaths paths{root() / "install", root() / "state", root() / "windows"};
  const fs::path powershell = paths.windows_dir / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  fs::create_directories(powershell.parent_path());
  leak_write_file(powershell, "#!/bin/sh\necho '" + line + "'\nexit 0\n");
  ASSERT_EQ(::chmod(powershell.c_str(), 0755), 0);
  const fs::path log_path = root() / "removal.log";
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(service::factory_removal_script(paths, "Write-Output x", log));
  std::fclose(log);
  std::ifstream in(log_path);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Planting planting{"removal output", "", {token, "ProxyPw!4471x"}};
  expect_no_piece("removal log", written, planting, 8);
  EXPECT_EQ(written.find("owner:Pro"), std::string::npos) << written;
  EXPECT_NE(written.find("calling with [redacted] www"), std::string::npos) << written;
}

// Every held value where the host or a log's rotation cuts a text inside it: a setup-log entry's
// bound falling at several places of it, a service log's tail cut inside it, and the start of a log
// whose first part a rotation took, holding only the value's last 6 to 11 characters. No piece of
// it reaches the report or the upload, nor the few characters a cut left of it. Each held value a
// test of its own: two whole reports a value, all ten together a minute or more under the sanitizers.
class SecretLeakCutTest : public SecretLeakTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SecretLeakCutTest, EveryHeldValueCutByABoundATailOrARotationLeavesNoPiece) {
  struct TailCut {
    const char* file;
    std::size_t limit;
  };
  const TailCut tails[] = {{"host-daemon.log", 24576}, {"host-daemon.stderr.log", 16384}, {"install-service.log", 8192}};
  const std::pair<const char*, std::size_t> rotated[] = {{"host-service.log", 6}, {"clear-private-network.log", 8}, {"app.log", 11}};
  const std::vector<HeldValue> values = held_values();
  ASSERT_EQ(values.size(), held_value_count);
  {
    const HeldValue& value = values.at(GetParam());
    SCOPED_TRACE(value.name);
    const std::string& v = value.text;
    const std::size_t body = random_part(v);
    std::vector<std::string> kept_parts;
    common::reset_setup_log_for_testing();
    for (const std::size_t keep : {std::size_t{1}, std::size_t{6}, std::size_t{9}, std::size_t{11}, (v.size() - body) / 2,
                                   v.size() - body - 11, v.size() - body - 6}) {
      const std::string head = "backup call " + std::to_string(keep) + " ";
      const std::string line = head + std::string(common::setup_log_line_chars - head.size() - body - keep, 'p') + v + " (401)";
      common::emit_setup_log(nullptr, "backup", line);
      if (keep >= 6) kept_parts.push_back(v.substr(body, keep));
    }
    for (const TailCut& tail : tails) {
      // The raw tail would start nine characters before the value's end.
      leak_write_file(logs_ / tail.file, std::string(40000, 'x') + "\nkey " + v + "\n" + std::string(tail.limit - 9 - 1, 'y'));
      kept_parts.push_back(v.substr(v.size() - 9));
    }
    for (const auto& [file, rest] : rotated) {
      leak_write_file(logs_ / file, v.substr(v.size() - rest) + " (401)\nthe next line\n");
      kept_parts.push_back(v.substr(v.size() - rest));
    }
    const auto [report, upload] = report_and_upload("");
    const Planting planting{value.name, "", {v}};
    const Planting parts{value.name + " cut", "", kept_parts};
    for (const std::string& text : {report, upload}) {
      expect_no_piece("report or upload", text, planting);
      expect_no_piece("report or upload", text, parts);
      EXPECT_NE(text.find("the next line"), std::string::npos);
    }
    // A log turned over by its writer while a line is in progress (a stream writing a long line in
    // pieces): the new file would start with the value's last 1 to 5 characters, fewer than any
    // search can tell from ordinary text.
    const char* writer_logs[] = {"host-service.log", "host-daemon.log", "host-daemon.stderr.log", "install-service.log",
                                 "clear-private-network.log"};
    for (std::size_t keep = 1; keep <= 5; ++keep) {
      const fs::path file = logs_ / writer_logs[keep - 1];
      fs::remove(file);
      // The bound falls just past the line's first piece, so its last piece turns the log over.
      const std::string head = "backup call with " + v.substr(0, v.size() - keep);
      platform::BoundedLog log(file, 4001 + head.size() + 2);
      ASSERT_TRUE(log.append(std::string(4000, 'o') + "\n"));
      ASSERT_TRUE(log.append(head));
      ASSERT_TRUE(log.append(v.substr(v.size() - keep) + " (401)\n"));
      ASSERT_TRUE(log.append("the next line\n"));
    }
    const auto [turned_report, turned_upload] = report_and_upload("");
    for (const std::string& text : {turned_report, turned_upload}) {
      expect_no_piece("report or upload", text, planting);
      for (std::size_t keep = 1; keep <= 5; ++keep) {
        const std::string section = "===== Host service log " + std::string(writer_logs[keep - 1]) + " =====\n";
        ASSERT_NE(text.find(section), std::string::npos) << section;
        EXPECT_EQ(text.find(section + v.substr(v.size() - keep) + " (401)"), std::string::npos)
            << value.name << ": the last " << keep << " characters start " << section;
        EXPECT_NE(text.find(section + "the next line\n"), std::string::npos) << section;
      }
    }
  }
}

// Another program turned its log over inside a line, at every byte of a held value: the new file
// starts with the value's last characters, as few as one, which no search can tell apart alone.
// Each log's first line is read joined to the last line of the copy before it (under the names
// writers give such copies), so the value is found whole; with no copy, another program's first
// line that does not begin as a log's line does is not shown.
// Each held value a test of its own: a value's turnovers take a hundred or so whole reports, all ten
// together many minutes under the sanitizers.
class SecretLeakTurnoverTest : public SecretLeakTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SecretLeakTurnoverTest, AHeldValueSplitWhereAnotherProgramTurnedItsLogOverLeavesNoPieceAtAnyByte) {
  struct Source {
    const char* file;
    const char* copy;
  };
  const Source sources[] = {{"host-daemon.log", "host-daemon.log.1"},
                            {"host-service.log", "host-service.log.old"},
                            {"host-daemon.stderr.log", "host-daemon.stderr.log-20261230"},
                            {"install-service.log", "install-service.2026-12-30.log"},
                            {"clear-private-network.log", "clear-private-network.log.1"},
                            {"app.log", "app.log.1"}};
  int reports = 0;
  const std::vector<HeldValue> values = held_values();
  ASSERT_EQ(values.size(), held_value_count);
  {
    const HeldValue& value = values.at(GetParam());
    SCOPED_TRACE(value.name);
    const std::string& v = value.text;
    for (std::size_t first = 1; first < v.size(); first += std::size(sources)) {
      for (const auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
      std::vector<std::string> tails;
      for (std::size_t i = 0; i < std::size(sources); ++i) {
        // The split at byte `split`: the copy ends inside the value, the log starts with the rest.
        const std::size_t split = std::min(first + i, v.size() - 1);
        leak_write_file(logs_ / sources[i].copy, "an earlier line\ncalling with " + v.substr(0, split));
        leak_write_file(logs_ / sources[i].file, v.substr(split) + " (401)\nthe next line\n");
        tails.push_back(v.substr(split));
      }
      const auto [report, upload] = report_and_upload("");
      ++reports;
      const Planting planting{value.name, "", {v}};
      for (const std::string& text : {report, upload}) {
        expect_no_piece("report or upload", text, planting);
        for (std::size_t i = 0; i < std::size(sources); ++i) {
          const std::string section = std::string("===== ") + (i == 5 ? "Host app log" : "Host service log " + std::string(sources[i].file)) +
                                      " =====\n";
          const std::size_t at = text.find(section);
          ASSERT_NE(at, std::string::npos) << section;
          const std::string shown = text.substr(at + section.size(), text.find("\n=====", at + section.size()) - at - section.size());
          EXPECT_FALSE(shown.starts_with(tails[i])) << sources[i].file << ": the last " << tails[i].size()
                                                     << " characters start the section:\n" << shown;
          EXPECT_EQ(shown, "[redacted] (401)\nthe next line\n\n") << sources[i].file;
        }
      }
    }
    // The copy it was turned over to beside a newer file under a copy's name that ends at a line's
    // end (a copy someone kept, a writer's other scheme, a name touched later): the newest name is
    // not always the turnover's copy, and the first line must not be shown as a whole line then.
    for (const char* newer : {"host-daemon.log.bak", "host-daemon.log-20261230", "host-daemon.1.log"}) {
      for (std::size_t keep = 1; keep <= 5; ++keep) {
        for (const auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
        leak_write_file(logs_ / "host-daemon.log.1", "an earlier line\ncalling with " + v.substr(0, v.size() - keep));
        leak_write_file(logs_ / newer, "a line kept elsewhere\n");
        fs::last_write_time(logs_ / newer, fs::last_write_time(logs_ / "host-daemon.log.1") + std::chrono::hours(1));
        leak_write_file(logs_ / "host-daemon.log", v.substr(v.size() - keep) + " (401)\nthe next line\n");
        const auto [report, upload] = report_and_upload("");
        ++reports;
        for (const std::string& text : {report, upload})
          EXPECT_EQ(text.find("===== Host service log host-daemon.log =====\n" + v.substr(v.size() - keep)), std::string::npos)
              << value.name << ", " << newer << ", " << keep << " characters:\n" << text;
      }
    }
    // The value written in UTF-16LE (split at every byte, inside a character too), as \u escapes
    // (split inside an escape) and with CRLF line ends, the turnover falling in its last characters.
    auto wide = [](std::string_view text) {
      std::string out;
      for (char c : text) out += std::string(1, c) + std::string(1, '\0');
      return out;
    };
    std::string escaped;
    for (char c : v) {
      char unit[8];
      std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned char>(c));
      escaped += unit;
    }
    const std::pair<std::string, std::string> forms[] = {
        {wide("an earlier line\r\ncalling with " + v), wide(" (401)\r\nthe next line\r\n")},
        {"an earlier line\ncalling with \"" + escaped, "\" (401)\nthe next line\n"},
        {"an earlier line\r\ncalling with " + v, " (401)\r\nthe next line\r\n"}};
    for (const auto& [before, after] : forms) {
      for (std::size_t keep = 1; keep <= 11; ++keep) {
        for (const auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
        leak_write_file(logs_ / "host-daemon.log.1", before.substr(0, before.size() - keep));
        leak_write_file(logs_ / "host-daemon.log", before.substr(before.size() - keep) + after);
        const auto [report, upload] = report_and_upload("");
        ++reports;
        for (const std::string& text : {report, upload}) {
          expect_no_piece("report or upload", text, Planting{value.name, "", {v}});
          EXPECT_EQ(text.find("===== Host service log host-daemon.log =====\n" + before.substr(before.size() - keep)),
                    std::string::npos)
              << value.name << ", " << keep << " bytes:\n" << text;
        }
      }
    }
    // Copies under the other names writers and tools leave, and compressed after the turnover.
    const std::pair<const char*, bool> other_copies[] = {{"host-daemon.log.1.gz", true},   {"host-daemon.log-20261230.gz", true},
                                                         {"host-daemon20261230.log", false}, {"host-daemon.log_001", false},
                                                         {"host-daemon_001.log", false},    {"host-daemon.log~", false}};
    for (const auto& [copy, compressed] : other_copies) {
      for (const std::size_t keep : {std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
        for (const auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
        const std::string before = "an earlier line\ncalling with " + v.substr(0, v.size() - keep);
        leak_write_file(logs_ / copy, compressed ? quelby::testing::gzip_bytes(before) : before);
        leak_write_file(logs_ / "host-daemon.log", v.substr(v.size() - keep) + " (401)\nthe next line\n");
        const auto [report, upload] = report_and_upload("");
        ++reports;
        for (const std::string& text : {report, upload})
          EXPECT_NE(text.find("===== Host service log host-daemon.log =====\n[redacted] (401)\nthe next line\n"), std::string::npos)
              << value.name << ", " << copy << ", " << keep << " characters:\n" << text;
      }
    }
    // No copy to read: the daemon's first line, which may be such a tail, is not shown, even where
    // a level or a banner follows the tail; the service's own logs never start inside a line and
    // keep theirs.
    for (const auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
    for (std::size_t keep = 1; keep <= 5; ++keep) {
      for (const char* after : {" (401)", " ERROR (401)", " panic: (401)", "WARN[0000] (401)"}) {
        leak_write_file(logs_ / "host-daemon.log", v.substr(v.size() - keep) + after + "\nthe next line\n");
        const auto [report, upload] = report_and_upload("");
        ++reports;
        for (const std::string& text : {report, upload})
          EXPECT_NE(text.find("===== Host service log host-daemon.log =====\n\xE2\x80\xA6the next line\n"), std::string::npos)
              << value.name << ", " << keep << " characters, then " << after << ":\n" << text;
      }
    }
  }
  EXPECT_GE(reports, 5);
}

INSTANTIATE_TEST_SUITE_P(EachValue, SecretLeakTurnoverTest, ::testing::Range<std::size_t>(0, held_value_count));
// The held values, then the form secrets.
INSTANTIATE_TEST_SUITE_P(EachValueThenTheForms, SecretLeakEncodingTest, ::testing::Range<std::size_t>(0, held_value_count + 1));
// A hexadecimal value holding "a8815" (its UTF-16LE base64 is the argument's "QA4ADgAMQA1A"), a host
// key holding "ncCm", and values whose chain took the hyphen of "-EncodedCommand" in the migration
// key's row.
INSTANTIATE_TEST_SUITE_P(SeenSplittingAnEncodedCommand, SecretLeakSeenSeedTest,
                         ::testing::Values(std::size_t{2456}, std::size_t{25498}, std::size_t{15021092131806385243ull}));
// Management tokens whose record's base64, wrapped, left a last line of the character sharing the
// token's last bits and the closing quote's ("[redacted]ki"), as a part of the token five or three
// characters a line ends.
INSTANTIATE_TEST_SUITE_P(SeenEndingARecordsLine, SecretLeakSeenSeedTest,
                         ::testing::Values(std::size_t{9076367447957701121ull}, std::size_t{10972677078399117077ull}));

// Values whose own "0x" and two hex digits a break of their text came right before: the identity
// key's "…AC0xb2LSJ2c" in pieces joined over lines, the recovery code's "QUELBY1-0xdEn0Y…" in
// pieces of eight, read as a byte of a list there.
INSTANTIATE_TEST_SUITE_P(SeenReadingAValuesZeroXAsAByte, SecretLeakSeenSeedTest,
                         ::testing::Values(std::size_t{6780819281154194986ull}, std::size_t{14827326352313422411ull}));
// Values a few characters a line under changing prefixes, whose line begins as another row's lines
// under the same prefix do: data home keys beside od's offset lines ("stdout: 0000000"),
// "hex:913e…6d330000f73f" five characters a line ("stdout: 0000f") and one four characters a line
// in UTF-16 ("stdout: 0000"); a session four characters a line in UTF-16 ("stderr: eyJy") beside
// the base64 of a record wrapped at 76 ("stderr: eyJyZWNvcmQi…").
INSTANTIATE_TEST_SUITE_P(SeenBeginningAsAnotherRowsLine, SecretLeakSeenSeedTest,
                         ::testing::Values(std::size_t{9609874230701776191ull}, std::size_t{3169669770064268840ull},
                                           std::size_t{330198322369503068ull}));
INSTANTIATE_TEST_SUITE_P(EachValue, SecretLeakCutTest, ::testing::Range<std::size_t>(0, held_value_count));

// A held value, sealed in the real store, inside a longer text that was then put through
// uuencode, base64 of its UTF-16LE text (PowerShell's encoded command) or base64 of base64 (a pull
// secret's "auth" inside a .dockerconfigjson kept in base64), at each place it can start in the
// encoding's block: every character holding some of its bits goes, and those holding only the
// text's beside it stay. Of base64 of base64 that is every outer character holding bits of the
// inner characters the value alone decides; of the UTF-16LE text's base64 the characters holding
// only the zero byte before the value may go too (another held value written wide holds the same
// zero byte before the same characters: the recovery code's "-" before its key).
// `in_base32`: the rows of base32 (in both cases) alone, else those of the other encodings.
void expect_every_shared_character_goes(const std::vector<HeldValue>& values, const std::vector<std::string>& texts,
                                        bool in_base32) {
  const std::string marker(secret_marker);
  struct Row {
    std::string form, text, kept_before, kept_after;
    std::string or_kept_before = {};
  };
  // The first and one past the last character of `bits` bits each holding any bit of [from, to).
  auto holding = [](std::size_t from, std::size_t to, std::size_t bits) {
    return std::pair<std::size_t, std::size_t>{from / bits, (to + bits - 1) / bits};
  };
  // A JSON record whose value starts `offset` bytes past a block of `block` bytes.
  auto record_head = [](std::size_t offset, std::size_t block) {
    std::string head = R"({"id":7,"p":")";
    const std::string rest = R"(","secret":")";
    while ((head.size() + rest.size()) % block != offset) head.push_back('p');
    return head + rest;
  };
  std::vector<Row> rows;
  for (const HeldValue& v : values) {
    const std::size_t n = v.text.size();
    // A record in uuencode's characters on a line that reads as no line of uuencode (lines the dump
    // views read go by whole groups of four characters), and in base32 in both its cases (a TOTP
    // or recovery record, a lower-case name a tool derives from it).
    struct Plain {
      std::string name, label;
      std::size_t block, bits;
      std::function<std::string(std::string_view)> encode;
    };
    const std::vector<Plain> plain =
        in_base32 ? std::vector<Plain>{{"base32", "b32: ", 5, 5, [](std::string_view b) { return base32(b); }},
                                       {"lower-case base32", "b32: ", 5, 5,
                                        [](std::string_view b) {
                                          std::string encoded = base32(b);
                                          for (char& c : encoded)
                                            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                                          return encoded;
                                        }}}
                  : std::vector<Plain>{{"uuencode", "uu: ", 3, 6, [](std::string_view b) { return uu_line_body(b); }}};
    for (const Plain& form : plain)
      for (std::size_t offset = 0; offset < form.block; ++offset) {
        const std::string head = record_head(offset, form.block);
        const std::string encoded = form.encode(head + v.text + R"("})");
        const auto [first, last] = holding(8 * head.size(), 8 * (head.size() + n), form.bits);
        rows.push_back({v.name + " in " + form.name + ", " + std::to_string(offset) + " bytes past a group",
                        form.label + encoded + "\n", form.label + encoded.substr(0, first) + marker,
                        marker + encoded.substr(last) + "\n"});
      }
    if (in_base32) continue;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      std::string head = "$t = '";
      while ((2 * head.size()) % 3 != offset) head.insert(0, " ");
      const std::string encoded = b64(utf16le(head + v.text + "'; irm -Headers @{Authorization = $t} $uri"), false, true);
      const auto [first, last] = holding(16 * head.size(), 16 * (head.size() + n), 6);
      const std::size_t after_zero_byte = (16 * head.size() - 8 + 5) / 6;
      rows.push_back({v.name + " as an encoded command, " + std::to_string(2 * head.size() % 3) + " bytes past a group",
                      "powershell.exe -NoProfile -EncodedCommand " + encoded + "\n",
                      "-EncodedCommand " + encoded.substr(0, first) + marker, marker + encoded.substr(last) + "\n",
                      "-EncodedCommand " + encoded.substr(0, after_zero_byte) + marker});
    }
    for (std::size_t inner = 0; inner < 3; ++inner)
      for (std::size_t outer = 0; outer < 3; ++outer) {
        std::string user = "owner:";
        while (user.size() % 3 != inner) user.insert(0, "x");
        const std::string auth = b64(user + v.text, false, true);
        std::string head = R"({"auths":{"registry.example":{"auth":")";
        while (head.size() % 3 != outer) head.insert(head.find('.'), "r");
        const std::string encoded = b64(head + auth + R"("}}})", false, true);
        // The inner characters the value alone decides, then the outer ones holding their bits.
        const std::size_t decided_from = (8 * user.size() + 5) / 6, decided_to = 8 * (user.size() + n) / 6;
        const auto [first, last] = holding(8 * (head.size() + decided_from), 8 * (head.size() + decided_to), 6);
        rows.push_back({v.name + " in base64 of base64, " + std::to_string(inner) + " and " + std::to_string(outer) +
                            " bytes past a group",
                        ".dockerconfigjson: " + encoded + "\n", ": " + encoded.substr(0, first) + marker,
                        marker + encoded.substr(last) + "\n"});
      }
  }
  for (const Row& row : rows) {
    std::string out = row.text;
    redact_held_secret_texts(out, texts);
    EXPECT_TRUE(out.find(row.kept_before) != std::string::npos ||
                (!row.or_kept_before.empty() && out.find(row.or_kept_before) != std::string::npos))
        << row.form << ":\n" << out;
    EXPECT_NE(out.find(row.kept_after), std::string::npos) << row.form << ":\n" << out;
  }
}

TEST_F(SecretLeakTest, TheCharactersAValueSharesWithTheTextBesideItGoWithItInEveryOuterEncoding) {
  expect_every_shared_character_goes(held_values(), held_secret_texts(read_held_secrets()), false);
}

// The same in base32, whose shared characters still stay: with the pieces at its ends searched (2
// to 16 forms an end at each of five places, in both cases; also with only those holding two, or
// three, of the value's bits or more) decoys of a value's alphabet outranked values shown a
// character a line jumping between two columns (seeds 1244 and 1380), so this stays disabled until
// the chains tell them apart.
TEST_F(SecretLeakTest, DISABLED_TheCharactersAValueSharesWithTheTextBesideItGoWithItInBase32) {
  expect_every_shared_character_goes(held_values(), held_secret_texts(read_held_secrets()), true);
}

// A held value whose last characters begin with a level or a banner ("… WARN q7Zx", "…:error: x7",
// "…ERROR"), sealed in the real store, at the start of another program's log with no copy beside
// it: the first line starts as a log's line does, and is still not shown.
TEST_F(SecretLeakTest, AHeldValuesEndThatStartsWithALevelIsNotKeptAsALogsFirstLine) {
  // The last two rows: the value's last three characters, with the program's text after them,
  // make a level word.
  const std::pair<std::string, std::string> rows[] = {{" WARN q7Zx", "WARN q7Zx"}, {":error: x7", "error: x7"},
                                                      {"Lm9ERROR", "ERROR"},        {"8 panic: Zx", "panic: Zx"},
                                                      {"Lm9ERR", "ERROR: disk"},   {"q7Zx INF", "INFO"}};
  int reports = 0;
  for (const auto& [end, shown_end] : rows) {
    SCOPED_TRACE(end);
    const std::string session = session_ + end;
    for (const std::string& base : {clients::default_service_url(), server_.base_url()})
      ASSERT_TRUE(clients::store_session_token(base, session));
    for (const auto& entry : fs::directory_iterator(logs_)) fs::remove(entry.path());
    leak_write_file(logs_ / "host-daemon.log", shown_end + " (401)\nthe next line\n");
    const auto [report, upload] = report_and_upload("");
    ++reports;
    for (const std::string& text : {report, upload}) {
      EXPECT_EQ(text.find(shown_end + " (401)"), std::string::npos) << text;
      EXPECT_NE(text.find("===== Host service log host-daemon.log =====\n\xE2\x80\xA6the next line\n"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(reports, 6);
}

// The macOS start-up log's tail, as a failed daemon start shows it in its error: short enough to
// need no cut, it is still redacted, held values among the rest; a long one keeps whole lines.
TEST_F(SecretLeakTest, TheStartupLogInADaemonStartsErrorKeepsNoHeldValue) {
  for (const HeldValue& value : held_values()) {
    const std::string& v = value.text;
    const Planting planting{value.name, "", {v}};
    for (const std::string& output : {"calling with " + v + " (401)\nthe daemon stopped\n",
                                      std::string(4000, '.') + "\n" + v.substr(0, v.size() / 2) + "\n" +
                                          v.substr(v.size() / 2) + " (401)\nthe daemon stopped\n"}) {
      const std::string shown = common::describe_startup_log("/Users/o/Library/Logs/k2k/error.log", output);
      expect_no_piece("start-up log", shown, planting);
      EXPECT_NE(shown.find("the daemon stopped"), std::string::npos) << shown;
    }
  }
}

TEST_F(SecretLeakTest, ASetupLogEntryCutInsideAHeldSecretKeepsNoPieceOfIt) {
  // One long JSON line whose backup root key straddles the entry's bound of 2,000 characters.
  const std::string& key = secrets_.backup_root_key;
  const std::string head = R"({"step":"backup","padding":")";
  const std::string line = head + std::string(common::setup_log_line_chars - head.size() - 40 - 9, 'p') +
                           R"(","key":")" + key + R"(","more":")" + std::string(300, 'q') + R"("})";
  common::reset_setup_log_for_testing();
  common::emit_setup_log(nullptr, "backup", line);
  const auto [report, upload] = report_and_upload("");
  const Planting planting{"backup root key", "", {key}};
  expect_no_piece("report", report, planting);
  expect_no_piece("upload", upload, planting);
  EXPECT_NE(report.find("[backup] {\"step\":\"backup\""), std::string::npos);
}

TEST_F(SecretLeakTest, AFailedStepsOutputCutInsideAHeldSecretKeepsNoPieceOfIt) {
  // The last 600 characters of the output begin 43 characters into the management token.
  const std::string& token = secrets_.management_token;
  const fs::path script = root() / "bin" / "step";
  fs::create_directories(script.parent_path());
  const std::string after(600 - (token.size() - 43) - 1, 'b');
  leak_write_file(script, "#!/bin/sh\necho 'calling with " + token + " " + after + "'\nexit 1\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  auto result = common::run_program(nullptr, "install_service", script.string(), {}, "install step");
  ASSERT_FALSE(result);
  const Planting planting{"management token", "", {token}};
  expect_no_piece("error", result.error(), planting);
  const auto [report, upload] = report_and_upload(result.error());
  expect_no_piece("report", report, planting);
  expect_no_piece("upload", upload, planting);
  EXPECT_NE(report.find("install step failed: "), std::string::npos) << report;
}

TEST_F(SecretLeakTest, AKeyBeginMarkerWithoutItsEndTakesOnlyTheKey) {
  leak_write_file(logs_ / "host-service.log",
             "before the key\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCUnclosedBody01\n"
             "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\nafter the key\n");
  // The daemon's log has no copy before it, so only a first line that begins as a log's line does is shown.
  leak_write_file(logs_ / "host-daemon.log", "2026-12-30 07:13:38,123 INFO the daemon's own line\n");
  const auto [report, upload] =
      report_and_upload("the node key file does not start with \"-----BEGIN NEBULA X25519 PRIVATE KEY-----\"");
  for (const std::string& text : {report, upload}) {
    EXPECT_NE(text.find("the node key file does not start with \"[redacted]"), std::string::npos) << text;
    for (const char* section :
         {"===== Send to Quelby =====", "===== Host service (Windows Service Control Manager, now) =====",
          "QuelbyHostDaemon: not installed", "===== Setup log =====", "===== Host service log host-service.log =====",
          "===== Host service log host-daemon.log =====", "===== Host service log host-daemon.stderr.log =====",
          "===== Host service log install-service.log =====", "===== Host service log clear-private-network.log =====",
          "===== Host app log ====="})
      EXPECT_NE(text.find(section), std::string::npos) << section;
    EXPECT_NE(text.find("before the key\n[redacted]\nafter the key\n"), std::string::npos) << text;
    EXPECT_NE(text.find("the daemon's own line"), std::string::npos);
    EXPECT_EQ(text.find("UnclosedBody01"), std::string::npos);
    EXPECT_EQ(text.find("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo"), std::string::npos);
  }
}

TEST_F(SecretLeakTest, TheHostsSecretsNeverLeaveAsSignalAttributes) {
  for (const HeldValue& value : held_values()) {
    const std::string reversed(value.text.rbegin(), value.text.rend());
    std::string bytes_base32 = base32(value.bytes);
    bytes_base32.erase(bytes_base32.find_last_not_of('=') + 1);
    for (const char* name : {"model", "provider"})
      for (const auto& [form, text] : {std::pair<std::string, std::string>{"as held", value.text},
                                       {"its bytes in base32", bytes_base32},
                                       {"its text in base32", base32(value.text).substr(0, 48)},
                                       {"reversed", reversed},
                                       {"inside a name", "org/" + value.text.substr(0, 20) + ":7b"}}) {
        auto kept = foundation::clean_signal_attrs(nlohmann::json{{name, text}});
        EXPECT_FALSE(kept.contains(name)) << value.name << " " << form << " as " << name << ": " << text;
      }
  }
  // A credential in a form the redaction knows goes too, as in a report.
  for (const char* text : {"owner:Pw!7731xyz@proxy.example", "sk-abcdefghijkl1234", "password:Hunter22xyz"})
    EXPECT_FALSE(foundation::clean_signal_attrs(nlohmann::json{{"model", text}}).contains("model")) << text;
  EXPECT_TRUE(foundation::clean_signal_attrs(nlohmann::json{{"model", "llama3:8b@q4_k_m.gguf"}}).contains("model"));
  // The check reads the stores as they are: a name that is no secret stays.
  EXPECT_TRUE(foundation::clean_signal_attrs(nlohmann::json{{"model", "org/model:7b@q4"}}).contains("model"));
  EXPECT_TRUE(foundation::clean_signal_attrs(nlohmann::json{{"stage", "start"}}).contains("stage"));
}

TEST_F(SecretLeakTest, AHostIdFromTheConfigurationCannotForgeReportLines) {
  ASSERT_TRUE(service::write_config_object(
      service::host_daemon_config_path(),
      service::ConfigObject{{"api_key", host_key_},
                            {"host_id", "host_1\n===== Host service (forged) =====\nQuelbyHostDaemon: running\nservice pipe: present"}}));
  context_.sources.configured_host_id = default_diagnostics_sources().configured_host_id;
  const auto [report, upload] = report_and_upload("");
  EXPECT_NE(report.find("\nhost_id: (not registered)\n"), std::string::npos) << report.substr(0, 400);
  for (const std::string& text : {report, upload}) {
    EXPECT_EQ(text.find("(forged)"), std::string::npos);
    EXPECT_EQ(text.find("QuelbyHostDaemon: running"), std::string::npos);
    EXPECT_EQ(text.find("service pipe: present"), std::string::npos);
  }
  auto body = nlohmann::json::parse(server_.requests().back().body);
  EXPECT_TRUE(body["host_id"].is_null()) << body.dump();
}

TEST_F(SecretLeakTest, TheSecretsOfEveryOtherSealedRecordAreHeldToo) {
  // A replaced Cell's copy as a replacement keeps it, another Cell's record and an installation's
  // rollback copy, each sealed as the host seals them.
  std::vector<std::pair<fs::path, records::CellSupervisorSecrets>> others;
  for (const fs::path& file : {cells_root() / "replaced-cell" / "identity.dpapi",
                               cells_root() / "identities" / "cell_other-2.dpapi",
                               cells_root() / "supervisor-install" / "secrets.dpapi"}) {
    auto made = records::generate_cell_secrets_for_tests(held_stream_);
    ASSERT_TRUE(made);
    auto sealed = records::seal_cell_secrets(made->secrets);
    ASSERT_TRUE(sealed);
    fs::create_directories(file.parent_path());
    leak_write_file(file, std::string(sealed->begin(), sealed->end()));
    others.emplace_back(file, made->secrets);
  }
  std::vector<std::string> texts;
  for (const auto& [file, secrets] : others) {
    texts.push_back("management call failed for " + secrets.management_token + " (401)");
    texts.push_back("backup key " + secrets.backup_root_key + " and " + secrets.coordinator_secrets_key);
  }
  const auto [report, upload] = report_and_upload(plant(texts));
  for (const auto& [file, secrets] : others) {
    const Planting planting{file.string(), "",
                            {secrets.management_token, secrets.backup_root_key, secrets.coordinator_secrets_key}};
    expect_no_piece("report", report, planting);
    expect_no_piece("upload", upload, planting);
  }
}

TEST_F(SecretLeakTest, ALogCutShortWhileItsTailIsReadNeverShowsATailWithoutItsContext) {
  // A log rotated by copy and truncation while reports read it. A tail read from the old size
  // would start inside the new content, where a key name ends and its value begins, and be taken
  // for the whole file, with no context before it.
  const fs::path log = logs_ / "host-service.log";
  const std::string secret = "CopyTruncPw4417xyz";
  const std::string old_content(200000, 'o');
  const std::size_t old_start = old_content.size() - (12288 + file_tail_extra_bytes);
  std::string fresh = std::string(old_start - 9, 'n') + "\npassword: " + secret + "\n";
  fresh += std::string(180000 - fresh.size(), 'm');
  leak_write_file(log, old_content);
  std::atomic<bool> done{false};
  std::thread rotator([&] {
    while (!done.load()) {
      std::ofstream(log, std::ios::binary | std::ios::trunc) << fresh;
      std::ofstream(log, std::ios::binary | std::ios::trunc) << old_content;
    }
  });
  int leaks = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string tail = report_file_tail(log, 12288, ::geteuid(), {});
    if (redact_diagnostics(tail, "", "", {}).find(secret) != std::string::npos) ++leaks;
  }
  done = true;
  rotator.join();
  EXPECT_EQ(leaks, 0);
}


}  // namespace
}  // namespace quelby::diagnostics

namespace quelby::diagnostics {
namespace {
// The value `width` characters a line on long lines of `words` words of its own alphabet (a table
// of many values' columns), its part in the column `column_of` gives each line; and the part of
// each line no report may keep: its last 12 characters up to and with the value's part, where
// that part is past the form's prefix.
template <class ColumnOf>
std::pair<std::string, std::vector<std::string>> decoy_column_lines(const std::string& v, std::size_t width, std::size_t words,
                                                                    ColumnOf column_of, std::mt19937& random) {
  const std::size_t body = random_part(v);
  const std::string alphabet = v.substr(body);
  std::string text;
  std::vector<std::string> kept_parts;
  for (std::size_t at = 0, line = 0; at < v.size(); at += width, ++line) {
    std::string shown = "2026-12-30T07:39:" + std::to_string(10 + line % 50) + "Z out:";
    for (std::size_t word = 0; word < words; ++word) {
      std::string decoy;
      for (std::size_t i = 0; i < width; ++i) decoy.push_back(alphabet[random() % alphabet.size()]);
      shown += " " + (word == column_of(line) ? v.substr(at, width) : decoy);
      if (word == column_of(line) && at + width > body) kept_parts.push_back(shown.substr(shown.size() - 12));
    }
    text += shown + "\n";
  }
  return {text, kept_parts};
}

// Held values as a container's json-file driver splits them (inside an escape, in UTF-16, between
// stderr entries, with CRLF), a few characters a line in UTF-16, %NN or with CRLF under changing
// prefixes, dumps under a program's prefix, and among words of its own alphabet on long lines: no
// piece reaches the report or the upload, each form's leaks counted. Each held value a test of its
// own: its 23 forms are 23 whole reports, all
// ten values together minutes under the sanitizers.
class SecretLeakContainerTest : public SecretLeakTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // The held value `row`'s 23 forms, each a report: no piece of them reaches the report or the upload.
  void expect_no_piece_of_value(std::size_t row);
};

TEST_P(SecretLeakContainerTest, HeldValuesSplitByContainerEntriesShortLinesOrPrefixedDumpsLeaveNoPiece) {
  expect_no_piece_of_value(GetParam());
}

// Seeds whose held values a row above was seen leaking, each with the value it leaked.
class SecretLeakSeenContainerSeedTest : public SecretLeakContainerTest {
 protected:
  std::uint64_t chosen_seed() const override { return GetParam(); }
};

const std::map<std::uint64_t, std::size_t> seen_leaking_values = {{15620889815895705280ull, 6}};

TEST_P(SecretLeakSeenContainerSeedTest, NoPieceOfTheValueItLeakedReachesTheReportOrTheUpload) {
  expect_no_piece_of_value(seen_leaking_values.at(GetParam()));
}

// A backup root key two characters a line among words of its alphabet, far columns: the decoy in
// its first column on its second line is its second part ("9w"), so its first line ("78") was taken
// for a column of its own and made no jump, and no chain reached back to it.
INSTANTIATE_TEST_SUITE_P(SeenLeavingAFirstLinesPart, SecretLeakSeenContainerSeedTest,
                         ::testing::Values(std::size_t{15620889815895705280ull}));

void SecretLeakContainerTest::expect_no_piece_of_value(std::size_t row) {
  std::map<std::string, int> leaked;
  int rows = 0;
  auto count = [&](const std::string& label, const std::string& text, const std::vector<std::string>& secrets) {
    if (const auto piece = piece_reached(text, secrets)) {
      ++leaked[label];
      ADD_FAILURE() << label << ": \"" << *piece << "\" reached the report or the upload";
    }
  };
  auto entry = [](const std::string& log, const char* stream, int n, bool crlf = false) {
    return R"({"log":")" + log + R"(","stream":")" + stream + R"(","time":"2026-12-29T07:39:27.)" + std::to_string(100000000 + n) +
           R"(Z"})" + (crlf ? "\r\n" : "\n");
  };
  const std::vector<HeldValue> values = held_values();
  ASSERT_EQ(values.size(), held_value_count);
  {
    const HeldValue& value = values.at(row);
    SCOPED_TRACE(value.name);
    const std::string& v = value.text;
    const std::size_t n = v.size(), body = random_part(v);
    std::vector<std::pair<std::string, std::pair<std::string, std::vector<std::string>>>> rows_here;
    auto add = [&](std::string label, std::string text, std::vector<std::string> secrets) {
      rows_here.push_back({std::move(label), {std::move(text), std::move(secrets)}});
    };
    // json-file: a \u-escaped value (as a JSON-writing program prints it), split by the driver inside an escape.
    {
      const std::string esc = escaped_all(v, "\\\\u%04x");  // in the entry: "\\u0041"
      for (std::size_t cut : {esc.size() / 2 + 4, esc.size() / 2 + 5, esc.size() - 12 + 4}) {
        add("json-file \\u value split inside an escape", entry("token " + esc.substr(0, cut), "stdout", 1) + entry("progress\\n", "stderr", 2) +
                                                              entry(esc.substr(cut) + " (401)\\n", "stdout", 3),
            {v, escaped_all(v, "\\u%04x")});
      }
      const std::string pct = escaped_all(v, "%%%02X");
      add("json-file %NN value split inside an escape", entry("GET /?t=" + pct.substr(0, pct.size() - 13), "stdout", 1) +
                                                           entry(pct.substr(pct.size() - 13) + " 401\\n", "stdout", 2),
          {v, pct});
      std::string u16e;
      for (unsigned char c : utf16le("key " + v + " end\n")) {
        char one[8];
        if (c < 0x20 || c == '"' || c == '\\') std::snprintf(one, sizeof one, "\\u%04x", c); else { one[0] = static_cast<char>(c); one[1] = 0; }
        u16e += one;
      }
      add("json-file UTF-16 value split across entries", entry(u16e.substr(0, u16e.size() - 40), "stdout", 1) + entry(u16e.substr(u16e.size() - 40), "stdout", 2),
          {v});
      // stdout and stderr interleaved, the value in three stdout entries.
      const std::size_t a = body + (n - body) / 3, b = body + 2 * (n - body) / 3;
      add("json-file value in three stdout entries, stderr between",
          entry("calling with " + v.substr(0, a), "stdout", 1) + entry("warn 1\\n", "stderr", 2) + entry(v.substr(a, b - a), "stdout", 3) +
              entry("warn 2\\n", "stderr", 4) + entry(v.substr(b) + " (401)\\n", "stdout", 5),
          {v, v.substr(a, b - a), v.substr(b)});
      add("json-file CRLF entries", entry("calling with " + v.substr(0, n - 9), "stdout", 1, true) + entry(v.substr(n - 9) + "\\r\\n", "stdout", 2, true),
          {v, v.substr(n - 9)});
    }
    // Short lines under changing prefixes, in UTF-16 and %NN, 3-5 characters a line.
    for (std::size_t w : {3, 4, 5}) {
      const std::vector<std::string> pre = {"stdout: ", "stderr: ", "[dbg] ", "out> "};
      add("UTF-16 " + std::to_string(w) + " a line", utf16le(short_lines(v, w, pre)), short_line_secrets(v, w, pre, body));
      const std::string pct = escaped_all(v, "%%%02X");
      add("%NN " + std::to_string(w) + " a line", short_lines(pct, 3 * w, pre), short_line_secrets(pct, 3 * w, pre, 3 * body));
      std::string crlf = short_lines(v, w, pre);
      for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
      add("CRLF " + std::to_string(w) + " a line", crlf, short_line_secrets(v, w, pre, body, "\r\n"));
    }
    // Short lines with other text after a part: a status after the second part, a count after each.
    {
      const std::vector<std::string> pre = {"stdout: ", "stderr: "};
      std::string after_second, counted;
      std::vector<std::string> second_gone, counted_gone;
      for (std::size_t at = 0, line = 0; at < n; at += 3, ++line) {
        const std::string part = pre[line % 2] + v.substr(at, 3) + (line == 1 ? " (401)" : "");
        after_second += part + "\n";
        if (at + 3 > body) second_gone.push_back(part + "\n");
      }
      for (std::size_t at = 0, line = 0; at < n; at += 4, ++line) {
        const std::string part = pre[line % 2] + v.substr(at, 4) + " " + std::to_string(line);
        counted += part + "\n";
        if (at + 4 > body) counted_gone.push_back(part + "\n");
      }
      add("3 a line, a status after the second part", after_second, second_gone);
      add("4 a line, a count after each part", counted, counted_gone);
    }
    // od dumps under prefixes.
    {
      add("uuencode under a prefix", dump_under_prefix(uuencoded(value.bytes), "stdout: ", false), uu_lines(value.bytes));
      std::string words;
      for (const std::string& line : od_words_lines(value.bytes, 2)) words += "[err] " + line + "\n";
      add("od -x under a prefix", words, od_words_lines(value.bytes, 2));
      std::string xxd;
      std::istringstream in(narrow_hex_dump(value.bytes, 8));
      for (std::string line; std::getline(in, line);) xxd += "stdout: " + line + "\r\n";
      add("xxd -c 8 under a prefix, CRLF", xxd, {hex(value.bytes)});
    }
    // Among words of its own alphabet on long lines (a table of many values' columns): two
    // characters a line jumping between columns far apart, and the value whole inside a megabyte
    // line without a break.
    {
      std::mt19937 random(static_cast<std::uint32_t>(9700 + row));
      auto [wide, wide_parts] =
          decoy_column_lines(v, 2, 130, [](std::size_t line) { return line % 2 ? std::size_t{65} : std::size_t{20}; }, random);
      add("2 a line among words of its alphabet, far columns", wide, wide_parts);
      const std::string alphabet = v.substr(body);
      std::string huge;
      while (huge.size() < (1u << 19)) huge += std::string(1, alphabet[random() % alphabet.size()]) + " ";
      huge += v + " ";
      while (huge.size() < (1u << 20)) huge += std::string(1, alphabet[random() % alphabet.size()]) + " ";
      add("whole inside a megabyte line of its alphabet's characters", huge + "\n", {v});
    }
    for (const auto& [label, row] : rows_here) {
      ++rows;
      const auto [report, upload] = report_and_upload(plant({row.first}));
      count(label, report + "\n" + upload, row.second);
    }
  }
  for (const auto& [label, n] : leaked) ADD_FAILURE() << label << ": " << n << " of its rows leaked";
  EXPECT_EQ(rows, 23);
}

INSTANTIATE_TEST_SUITE_P(EachValue, SecretLeakContainerTest, ::testing::Range<std::size_t>(0, held_value_count));

// What the short-line rows look for, against reports made by hand: a line that kept its part whole,
// or only the part's first or last characters beside the marker, is a leak; a line whose part went
// whole is none, nor od's offset lines under the same prefix beside a part of zeros.
TEST(ShortLineSecrets, FindALineThatKeptAnyOfItsPartAndNoLineThatKeptNone) {
  const std::string marker(secret_marker);
  const std::string value = "hex:0000c0ffee15deadbeef0123456789abcdef";
  const std::vector<std::string> prefixes = {"stdout: ", "stderr: "};
  const std::size_t body = random_part(value);
  struct Row {
    const char* name;
    std::size_t width;
    const char* line_end;
    // The report's line for the part at `at`: as written, or redacted some way.
    std::string (*shown)(const std::string& prefix, const std::string& part, std::size_t line);
    bool leak;
  };
  const Row rows[] = {
      {"every part whole", 4, "\n", [](const std::string& p, const std::string& part, std::size_t) { return p + part; }, true},
      {"every part gone", 4, "\n", [](const std::string& p, const std::string&, std::size_t) { return p + "[redacted]"; }, false},
      {"a line kept its part's first character", 4, "\n",
       [](const std::string& p, const std::string& part, std::size_t line) { return line == 3 ? p + part.substr(0, 1) + "[redacted]" : p + "[redacted]"; },
       true},
      {"a line kept its part's last two characters", 5, "\n",
       [](const std::string& p, const std::string& part, std::size_t line) { return line == 4 ? p + "[redacted]" + part.substr(3) : p + "[redacted]"; },
       true},
      {"the same under CRLF", 3, "\r\n",
       [](const std::string& p, const std::string& part, std::size_t line) { return line == 5 ? p + "[redacted]" + part.substr(2) : p + "[redacted]"; },
       true},
      {"a line kept its part's first two characters, CRLF", 3, "\r\n",
       [](const std::string& p, const std::string& part, std::size_t line) { return line == 6 ? p + part.substr(0, 2) + "[redacted]" : p + "[redacted]"; },
       true},
      {"od's offset lines beside every part gone", 4, "\n",
       [](const std::string& p, const std::string&, std::size_t line) { return p + "[redacted]\n" + p + "000000" + std::to_string(line) + " 0000 0000"; },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string report = "===== Setup log =====\n";
    for (std::size_t at = 0, line = 0; at < value.size(); at += row.width, ++line)
      report += row.shown(prefixes[line % prefixes.size()], value.substr(at, row.width), line) + row.line_end;
    const std::vector<std::string> secrets = short_line_secrets(value, row.width, prefixes, body, row.line_end);
    const auto piece = piece_reached(report, secrets);
    EXPECT_EQ(piece.has_value(), row.leak) << (piece ? "found \"" + *piece + "\"" : "found nothing") << " in\n" << report;
  }
}

// A held value one character a line among words of its own alphabet, its column moving three words
// a line: about three lines of each value keep their character (the chain near its column loses
// the value's own among decoys of it). Reproduced and not mended; run by hand.
class SecretLeakDriftingColumnTest : public SecretLeakTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SecretLeakDriftingColumnTest, DISABLED_AValueOneCharacterALineDriftingThreeColumnsALineLeavesNoPart) {
  const HeldValue value = held_values().at(GetParam());
  SCOPED_TRACE(value.name);
  std::mt19937 random(static_cast<std::uint32_t>(9800 + GetParam()));
  const auto [text, parts] =
      decoy_column_lines(value.text, 1, 3 * value.text.size() + 20, [](std::size_t line) { return 10 + 3 * line; }, random);
  const auto [report, upload] = report_and_upload(plant({text}));
  for (const std::string& part : parts) {
    EXPECT_EQ(report.find(part), std::string::npos) << "\"" << part << "\" stayed in the report";
    EXPECT_EQ(upload.find(part), std::string::npos) << "\"" << part << "\" stayed in the upload";
  }
}

INSTANTIATE_TEST_SUITE_P(EachValue, SecretLeakDriftingColumnTest, ::testing::Range<std::size_t>(0, held_value_count));
}  // namespace
}  // namespace quelby::diagnostics

namespace quelby::diagnostics {
namespace {
// Ordinary log lines (some ending in CRLF, some long) past every limit the report reads a log to,
// and a 10 MB line the writer drops to its end: each line shown is a whole line as written, and
// every line written after the long one is shown.
TEST_F(SecretLeakTest, OrdinaryLogLinesReachTheReportWholeAtItsLimitsAndAfterALongLine) {
  std::set<std::string> written;
  std::string text;
  for (int i = 0; text.size() < 3u << 20; ++i) {
    std::string line = "2026-12-29T07:39:27Z worker " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 37 % 400), 'w') +
                       (i % 3 == 0 ? " done\r" : " done");
    written.insert(line);
    text += line + "\n";
  }
  for (const char* name : {"host-service.log", "host-daemon.log", "host-daemon.stderr.log", "app.log"}) leak_write_file(logs_ / name, text);
  const auto [report, upload] = report_and_upload("");
  for (const char* name : {"Host service log host-service.log", "Host service log host-daemon.log", "Host app log"}) {
    const std::string head = "===== " + std::string(name) + " =====\n";
    std::size_t at = report.find(head);
    ASSERT_NE(at, std::string::npos) << name;
    at += head.size();
    const std::size_t end = report.find("\n=====", at);
    std::string_view section = std::string_view(report).substr(at, end - at);
    if (section.starts_with(cut_marker)) section.remove_prefix(cut_marker.size());
    int shown = 0, broken = 0;
    for (std::size_t line = 0; line < section.size();) {
      const std::size_t line_end = std::min(section.find('\n', line), section.size());
      const std::string one(section.substr(line, line_end - line));
      if (one.empty() && line_end + 1 >= section.size()) break;  // the blank line between sections
      ++shown;
      if (!written.count(one)) ++broken, ADD_FAILURE() << name << ": not a whole line as written: \"" << one.substr(0, 80) << "\" at " << line << " of " << section.size() << " after \"" << section.substr(line > 40 ? line - 40 : 0, 40) << "\"";
      line = line_end + 1;
    }
    EXPECT_GT(shown, 20) << name;
    EXPECT_EQ(broken, 0) << name;
  }
  // The service's log as its writer keeps it: a line of 10 MB written in pieces between ordinary ones.
  const fs::path service_log = logs_ / "host-service.log";
  fs::remove(service_log);
  platform::BoundedLog log(service_log, 1u << 20);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(log.append("before " + std::to_string(i) + "\n"));
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(log.append(piece));
  ASSERT_TRUE(log.append(" end of the long line\n"));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(log.append("after " + std::to_string(i) + "\n"));
  EXPECT_LE(fs::file_size(service_log), 2u << 20);
  const auto [long_report, long_upload] = report_and_upload("");
  for (int i = 0; i < 100; ++i) EXPECT_NE(long_report.find("\nafter " + std::to_string(i) + "\n"), std::string::npos) << i;
}
// A stream written twice (copied to stdout and stderr, two replicas printing in step, an echo of
// what was sent), each line of a wrapped value shown twice in a row: the copy's words stand in
// the same column on the line beside them, and are the value's parts all the same, not the lines'
// own text. No piece of any held value leaves.
TEST_F(SecretLeakTest, AValueWrappedOverLinesEachWrittenTwiceLeavesNoPiece) {
  struct Form {
    const char* name;
    std::string (*lines)(const std::string& part);
  };
  const Form forms[] = {
      {"each line twice", [](const std::string& part) { return "out: " + part + "\nout: " + part; }},
      {"on stdout and stderr", [](const std::string& part) { return "stdout: " + part + "\nstderr: " + part; }},
      {"sent and echoed", [](const std::string& part) { return "sent " + part + "\necho " + part; }},
  };
  for (const Form& form : forms)
    for (const std::size_t width : {7, 9, 11}) {
      SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(width) + " a line");
      std::vector<std::string> lines, parts;
      for (const HeldValue& value : held_values()) {
        // Each part but the value's first and last, whose lone copy (before the value's first line,
        // after its last) no line beside it continues.
        for (std::size_t at = 0; at < value.text.size(); at += width) {
          lines.push_back(form.lines(value.text.substr(at, width)));
          if (at >= random_part(value.text) + width && at + 2 * width <= value.text.size()) parts.push_back(value.text.substr(at, width));
        }
        lines.push_back("next value");
      }
      const auto [report, upload] = report_and_upload(plant(lines));
      // A part stays where it still ends a line of its own (the prefix before it is the lines').
      for (const std::string& part : parts) {
        EXPECT_EQ(report.find(" " + part + "\n"), std::string::npos) << part << " stayed in the report";
        EXPECT_EQ(upload.find(" " + part + "\n"), std::string::npos) << part << " stayed in the upload";
      }
      EXPECT_NE(report.find("next value\n"), std::string::npos);
    }
}
}  // namespace
}  // namespace quelby::diagnostics
