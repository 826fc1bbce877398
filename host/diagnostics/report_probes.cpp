#include "host/diagnostics/report_probes.hpp"
#include "host/foundation/app_log.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "host/common/launch_agent.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/ascii.hpp"
#include "platform/files.hpp"
#include "platform/system_info.hpp"

namespace quelby::diagnostics {

void push_report_section(std::string& report, std::string_view title, std::string_view content) {
  report.append("\n===== ").append(title).append(" =====\n");
  report.append(foundation::utf8_lossy(content));
  report.push_back('\n');
}

std::string read_failure_kind(const platform::OsError& error) {
  namespace code = platform::win_error;
  switch (error.code) {
    case code::file_not_found:
    case code::path_not_found:
      return "entity not found";
    case code::access_denied:
      return "permission denied";
    case 32:  // sharing violation
    case 33:  // lock violation
      return "resource busy";
    case 8:   // not enough memory
    case 14:  // out of memory
      return "out of memory";
    case 123:  // invalid name
    case 206:  // name too long
      return "invalid filename";
    case 1921:  // the name cannot be resolved by the system (a loop of links)
      return "filesystem loop";
    case platform::file_error::reparse_point_encountered:
      return "a link, not a file";
    default:
      return "other error";
  }
}

namespace {

namespace fs = std::filesystem;

using platform::is_ascii_digit;

// A date as rotating writers put it in a copy's name: "20261230" or "2026-12-30", and whatever
// time, number or "Z" they add after it.
bool is_date_suffix(std::string_view rest) {
  const bool compact = rest.size() >= 8 && std::all_of(rest.begin(), rest.begin() + 8, is_ascii_digit);
  const bool dashed = rest.size() >= 10 && is_ascii_digit(rest[0]) && is_ascii_digit(rest[1]) && is_ascii_digit(rest[2]) &&
                      is_ascii_digit(rest[3]) && rest[4] == '-' && is_ascii_digit(rest[5]) && is_ascii_digit(rest[6]) && rest[7] == '-' &&
                      is_ascii_digit(rest[8]) && is_ascii_digit(rest[9]);
  if (!compact && !dashed) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return is_ascii_digit(c) || c == '-' || c == '_' || c == '.' || c == 'T' || c == 'Z'; });
}

// A number as rotating writers put it after a copy's name: ".1" (this host's writers, a rotating
// file handler, logrotate), "_001", "-3"; a date after the same separators or none ("-20261230",
// "20261230"); ".old", ".bak" and an editor's or a tool's "~".
bool suffix_names_a_copy(std::string_view rest) {
  constexpr std::size_t max_number_digits = 20;
  if (rest == ".old" || rest == ".bak" || rest == "~" || is_date_suffix(rest)) return true;
  if (rest.size() < 2 || (rest[0] != '-' && rest[0] != '.' && rest[0] != '_')) return false;
  rest.remove_prefix(1);
  return is_date_suffix(rest) || (rest.size() <= max_number_digits && std::all_of(rest.begin(), rest.end(), is_ascii_digit));
}

// The compression logrotate and rotating handlers leave their copies in, as libarchive reads it.
struct Compression {
  std::string_view extension;
  int (*support)(archive*);
};
constexpr Compression compressions[] = {{".gz", archive_read_support_filter_gzip}};

// Whether `name` is a copy a writer turned the log `log` over to, by the suffixes above after the
// log's name or before its extension ("host.1.log", "host-20261230.log", "host_001.log"), itself
// compressed or not ("host.log.1.gz", "host-20261230.log.gz"). The compression, when there is one.
std::optional<const Compression*> turned_over_copy(std::string_view name, std::string_view log) {
  const Compression* compression = nullptr;
  for (const Compression& known : compressions)
    if (name.ends_with(known.extension) && !log.ends_with(known.extension)) {
      name.remove_suffix(known.extension.size());
      compression = &known;
      break;
    }
  if (name.size() > log.size() && name.starts_with(log) && suffix_names_a_copy(name.substr(log.size())))
    return compression;
  const std::size_t dot = log.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view stem = log.substr(0, dot), extension = log.substr(dot);
  if (name.size() <= log.size() || !name.starts_with(stem) || !name.ends_with(extension)) return std::nullopt;
  if (!suffix_names_a_copy(name.substr(stem.size(), name.size() - stem.size() - extension.size()))) return std::nullopt;
  return compression;
}

// A compressed copy is read whole to reach its end: at most this much of it, and of what all the
// compressed copies beside a log stand for, so copies that would cost far more than the log's
// reading are taken as ones that cannot be read.
constexpr std::size_t most_compressed_copy_bytes = std::size_t{16} << 20;
constexpr std::size_t most_decompressed_copies_bytes = std::size_t{128} << 20;

// The last `keep` bytes of what a compressed copy stands for, taking its length from `budget`;
// none when it cannot be read whole (not that compression, cut short, more than the budget).
std::optional<std::string> decompressed_tail(const std::string& compressed, const Compression& compression,
                                             std::size_t keep, std::size_t& budget) {
  if (compressed.size() > most_compressed_copy_bytes) return std::nullopt;
  struct Free {
    void operator()(archive* reader) const { archive_read_free(reader); }
  };
  std::unique_ptr<archive, Free> reader(archive_read_new());
  if (!reader || compression.support(reader.get()) != ARCHIVE_OK ||
      archive_read_support_format_raw(reader.get()) != ARCHIVE_OK ||
      archive_read_open_memory(reader.get(), compressed.data(), compressed.size()) != ARCHIVE_OK)
    return std::nullopt;
  archive_entry* entry = nullptr;
  // A copy that is not of its name's compression reads as itself through the raw format: refused.
  if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK || archive_filter_count(reader.get()) < 2)
    return std::nullopt;
  std::string tail;
  auto keep_end = [&] { tail.erase(0, tail.size() - std::min(tail.size(), keep)); };
  std::array<char, 65536> buffer{};
  for (;;) {
    const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
    if (got == 0) break;
    if (got == ARCHIVE_RETRY) continue;
    if (got < 0) return std::nullopt;
    if (static_cast<std::size_t>(got) > budget) return std::nullopt;
    budget -= static_cast<std::size_t>(got);
    tail.append(buffer.data(), static_cast<std::size_t>(got));
    if (tail.size() > 2 * keep) keep_end();
  }
  keep_end();
  return tail;
}

// The end of a copy: its last `keep` bytes, through its compression when it has one; none when it
// cannot be read (a link, another account's file, not a plain file, a compression that fails).
std::optional<std::string> copy_tail(const fs::path& copy, const Compression* compression, uid_t owner,
                                     std::size_t keep, std::size_t& budget) {
  if (compression == nullptr) {
    auto bytes = common::read_file_tail_os(copy, 0, keep, owner);
    if (!bytes) {
      foundation::log_refused_read(bytes.error(), copy);
      return std::nullopt;
    }
    return std::move(*bytes);
  }
  auto bytes = common::read_file_tail_os(copy, 0, most_compressed_copy_bytes + 1, owner);
  if (!bytes) {
    foundation::log_refused_read(bytes.error(), copy);
    return std::nullopt;
  }
  return decompressed_tail(*bytes, *compression, keep, budget);
}

// More names of copies than any writer keeps beside its log: a folder someone filled, read as if
// no copy could be read rather than opening each.
constexpr std::size_t most_copies_read = 64;

// How the log's first line began when its writer turned it over: "" when the copy before ends at
// a line's end (the file starts a line), else what the copy holds after its last line end (at
// most the context's bytes); none when that cannot be known. The newest name is not always the
// turnover's copy (a copy someone kept, a writer's other scheme, a name touched later), so every
// copy beside the log is read: one that ends inside a line is the one the first line may continue;
// where none does, the file starts a line; where two end inside a line differently, or a copy
// cannot be read or is empty, which one the log continues cannot be told.
std::optional<std::string> first_lines_start_in_copy(const fs::path& path, uid_t owner) {
  std::error_code ec;
  const std::string log = path.filename().string();
  std::vector<std::pair<fs::path, const Compression*>> copies;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<const Compression*> compression = turned_over_copy(it->path().filename().string(), log);
    if (!compression) continue;
    if (copies.size() == most_copies_read) return std::nullopt;
    copies.emplace_back(it->path(), *compression);
  }
  if (ec || copies.empty()) return std::nullopt;
  std::optional<std::string> inside_a_line;
  std::size_t budget = most_decompressed_copies_bytes;
  for (const auto& [copy, compression] : copies) {
    const std::optional<std::string> bytes = copy_tail(copy, compression, owner, file_tail_context_bytes, budget);
    if (!bytes || bytes->empty()) return std::nullopt;
    const std::size_t line_end = bytes->rfind('\n');
    if (line_end + 1 == bytes->size()) continue;
    // As written: the log's bytes are joined to it before either is made valid UTF-8.
    std::string rest = line_end == std::string::npos ? *bytes : bytes->substr(line_end + 1);
    if (inside_a_line && *inside_a_line != rest) return std::nullopt;
    inside_a_line = std::move(rest);
  }
  return inside_a_line ? *inside_a_line : std::string();
}

// Whether `text` begins with `shape`: "d" a digit, "M" a letter, any other character itself but
// "-" (also "/") and "T" (also " ").
bool begins_with_shape(std::string_view text, std::string_view shape) {
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i], s = shape[i];
    const bool fits = s == 'd'   ? is_ascii_digit(c)
                      : s == 'M' ? (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                      : s == '-' ? c == '-' || c == '/'
                      : s == 'T' ? c == 'T' || c == ' '
                                 : c == s;
    if (!fits) return false;
  }
  return true;
}

// A line that begins with a level or with what a program prints first when it fails, as no
// value's last characters followed by the rest of its line would: a level word closed by a blank,
// ":" or "[" ("ERROR …", "WARN[0000] …", "INFO: …", logrus's "ERRO["), alone in brackets
// ("[ERROR] …"), as a key ("level=warn …", {"level":"…"}), and a Go panic's or a trace's first line
// ("panic: …", "fatal error: …", "goroutine 1 [running]:", "Traceback (most recent call last):",
// "Exception in thread \"main\" …", "thread 'main' panicked at …", "error: …", "Error: …").
bool starts_with_a_level_or_a_banner(std::string_view text) {
  constexpr std::string_view levels[] = {"CRITICAL", "WARNING", "NOTICE", "ERROR", "FATAL", "DEBUG", "TRACE", "PANIC",
                                         "ERRO",     "WARN",    "INFO",   "DEBU",  "FATA",  "TRAC",  "PANI",  "CRIT"};
  auto level_at = [&](std::string_view rest) -> std::size_t {
    for (std::string_view level : levels) {
      if (rest.size() <= level.size() || !rest.starts_with(level)) continue;
      const char after = rest[level.size()];
      if (after == ' ' || after == '\t' || after == ':' || after == '[' || after == ']') return level.size();
    }
    return 0;
  };
  if (level_at(text) > 0) return true;
  if (text.starts_with('[')) {
    std::size_t at = 1;
    const std::size_t length = level_at(text.substr(at));
    if (length > 0) {
      at += length;
      while (at < text.size() && text[at] == ' ') ++at;
      if (at < text.size() && text[at] == ']') return true;
    }
  }
  for (std::string_view banner : {"panic: ", "fatal error: ", "Traceback (most recent call last):", "Exception in thread \"",
                                  "thread '", "error: ", "error[E", "Error: ", "warning: ", "level=", "lvl=",
                                  "{\"level\":\"", "{\"lvl\":\""})
    if (text.starts_with(banner)) return banner != "thread '" || text.substr(0, text.find('\n')).find("' panicked at ") != std::string_view::npos;
  if (text.starts_with("goroutine ")) {
    std::size_t at = 10, digits = 0;
    while (at < text.size() && is_ascii_digit(text[at])) ++at, ++digits;
    return digits > 0 && text.substr(at).starts_with(" [");
  }
  return false;
}

// A line that begins as a line of a log does, which no last few characters of a value can make:
// the host's prefixes (a time, "[step] "), or a time as logging libraries print it at a line's
// start, after a byte order mark, a bracket or a time key: "2026-12-30 07:13:38,123",
// "2026/12/30 07:13:38" (Go's log), "[2026-12-30T07:13:38Z INFO …]", "time=2026-…" (logfmt),
// {"time":"2026-…"} (JSON lines), "I1230 07:13:38.123456" (glog), "Dec 30 07:13:38" (syslog); or
// a level or a failure's banner (above).
bool starts_like_a_line(std::string_view text) {
  if (text.starts_with(secret_marker) || line_prefix_length(text.substr(0, text.find('\n'))) > 0) return true;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::string_view opening : {"[", "time=", "time=\"", "ts=", "{\"time\":\"", "{\"ts\":\"", "{\"timestamp\":\""})
    if (text.starts_with(opening) && begins_with_shape(text.substr(opening.size()), "dddd-dd-ddTdd:dd:dd")) return true;
  for (std::string_view shape : {"dddd-dd-ddTdd:dd:dd", "Mdddd dd:dd:dd.", "MMM dd dd:dd:dd", "MMM  d dd:dd:dd"})
    if (begins_with_shape(text, shape)) return true;
  return starts_with_a_level_or_a_banner(text);
}

// The redacted text from `start` on, at most `limit` bytes of it. Where the bound falls inside a
// line, or `start` is a cut that may (`start_is_a_cut`), from the next line's start. "…" in front
// when anything was left out.
std::string kept_tail(std::string_view whole, std::size_t start, std::size_t limit, bool cut_before,
                      bool start_is_a_cut) {
  start = std::min(start, whole.size());
  if (whole.size() - start > limit) {
    start = next_char_boundary(whole, whole.size() - limit);
    start_is_a_cut = cut_before = true;
  }
  const std::string_view kept = start_is_a_cut ? kept_from_cut(whole, start) : whole.substr(start);
  return (cut_before ? std::string(cut_marker) : std::string()) + std::string(kept);
}

// Whether the text begins with a held text's last characters, from three (a value ending in
// "ERR" that the program's "OR: …" after it makes a level word of, as "INF" + "O" and "lvl" + "=")
// to one short of a piece, blanks and all: a value such as "Tr0ub4dor WARN q7Zx" cut after
// "Tr0ub4dor " leaves a first line that starts as a log's line does, which the search at a line's
// start (no blanks, six characters at least) does not take. Fewer than three cannot be told from
// a log's own first line: nearly every one- or two-character text ends some held text.
bool begins_with_a_held_end(std::string_view text, const std::vector<std::string>& held_texts) {
  constexpr std::size_t fewest = 3;
  for (const std::string& held : held_texts)
    for (std::size_t length = fewest; length < min_held_secret_bytes && length <= held.size(); ++length)
      if (text.size() >= length && text.compare(0, length, held, held.size() - length, length) == 0) return true;
  return false;
}

// A log read from its first byte. Its first line may be the end of a line whose beginning its
// writer turned over into the copy beside it, another program's writer inside a line: the last
// few characters of a value no search can tell apart alone. So that line is joined to the copy's
// last line before the search, and only the log's own part is kept. Where no copy can be read,
// whether another program's file starts its writer's output cannot be known (a copy may have been
// removed or compressed): a first line that does not begin as a log's line does, or begins with a
// held value's last characters, goes. The copy's part and the log are joined as written and searched
// so before the joined text is made valid UTF-8 (a value's UTF-16 text split by the turnover).
std::string whole_file_tail(const fs::path& path, uid_t owner, std::string_view bytes, std::size_t limit,
                            const std::vector<std::string>& held_texts, LogWriter writer) {
  if (bytes.empty()) return {};
  const std::string text = held_searched_valid_text(bytes, held_texts);
  const std::optional<std::string> line_start = first_lines_start_in_copy(path, owner);
  if (line_start && line_start->empty()) return redact_tail(text, limit, held_texts);
  if (!line_start && (writer == LogWriter::host || (starts_like_a_line(text) && !begins_with_a_held_end(text, held_texts))))
    return redact_tail(text, limit, held_texts);
  std::string joined = text;
  std::size_t own = 0;
  if (line_start) {
    const std::string written = *line_start + std::string(bytes);
    if (foundation::is_valid_utf8(written)) {
      joined = written;
      own = line_start->size();
    } else {
      // Each side made valid on its own, so the log's own part still starts where it did.
      const RedactedText searched = redact_held_secret_texts(written, held_texts, line_start->size());
      joined = foundation::utf8_lossy(std::string_view(searched.text).substr(0, searched.offset));
      own = joined.size();
      joined += foundation::utf8_lossy(std::string_view(searched.text).substr(searched.offset));
    }
  }
  const RedactedText held = redact_held_secret_texts(joined, held_texts, own);
  const RedactedText redacted = redact_secrets(held.text, held.offset);
  const std::string_view whole = redacted.text;
  if (line_start) return kept_tail(whole, redacted.offset, limit, false, false);
  // No copy: the first line goes, but a value found there (its marker) says all that was.
  std::string_view kept = whole.starts_with(secret_marker) ? whole : foundation::from_first_whole_line(whole, false);
  if (kept.empty() && !whole.empty()) kept = foundation::without_first_run(whole);
  return kept_tail(whole, whole.size() - kept.size(), limit, kept.size() < whole.size(), false);
}

}  // namespace

std::string report_file_tail(const std::filesystem::path& path, std::size_t limit, uid_t owner,
                             const std::vector<std::string>& held_texts, LogWriter writer) {
  const std::size_t wanted = limit + file_tail_extra_bytes;
  // The file at the path itself, never a link's target, and only one of `owner`'s: a log that
  // another account could have put there is not read as its caller.
  auto bytes = common::read_file_tail_os(path, 0, wanted, owner);
  if (!bytes) {
    const auto code = bytes.error().code;
    if (code == platform::win_error::file_not_found || code == platform::win_error::path_not_found)
      return "(not present)";
    return "(unreadable: " + read_failure_kind(bytes.error()) + ")";
  }
  if (bytes->size() < wanted) return whole_file_tail(path, owner, *bytes, limit, held_texts, writer);
  std::string text = held_searched_valid_text(*bytes, held_texts);
  // The file's beginning is cut off: the first bytes only give the secret pass its context.
  const std::size_t cut = next_char_boundary(text, file_tail_context_bytes);
  const RedactedText held = redact_held_secret_texts(text, held_texts, cut);
  RedactedText redacted = redact_secrets(held.text, held.offset);
  // What is kept starts where a line does: the context's end and the bound fall anywhere.
  return kept_tail(redacted.text, redacted.offset, limit, true, true);
}

std::vector<std::string> report_host_names(const platform::OsResult<std::string>& system_name) {
  std::vector<std::string> names;
  for (std::string_view variable : {"HOSTNAME", "COMPUTERNAME"})
    if (auto value = common::lookup_env_var(variable))
      names.emplace_back(foundation::trim_unicode_white_space(*value));
  // A desktop session seldom exports either variable, so the machine's own name is taken too, and
  // the computer's short name when the system gives a dotted one.
  if (system_name && foundation::is_valid_utf8(*system_name)) {
    std::string name(foundation::trim_unicode_white_space(*system_name));
    if (!name.empty()) {
      const std::size_t dot = name.find('.');
      names.push_back(name);
      if (dot != std::string::npos && dot > 0) names.push_back(name.substr(0, dot));
    }
  }
  return names;
}

std::vector<std::string> report_host_names() { return report_host_names(platform::host_name_from_system()); }

}  // namespace quelby::diagnostics
