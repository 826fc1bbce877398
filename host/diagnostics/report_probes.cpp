#include "host/diagnostics/report_probes.hpp"

#include "host/common/launch_agent.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/foundation/unicode.hpp"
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

std::string report_file_tail(const std::filesystem::path& path, std::size_t limit, uid_t owner,
                             const std::vector<std::string>& held_texts) {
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
  std::string text = foundation::utf8_lossy(*bytes);
  if (bytes->size() < wanted) return redact_tail(text, limit, held_texts);
  // The file's beginning is cut off: the first bytes only give the secret pass its context.
  const std::size_t cut = next_char_boundary(text, file_tail_context_bytes);
  const RedactedText held = redact_held_secret_texts(text, held_texts, cut);
  RedactedText redacted = redact_secrets(held.text, held.offset);
  // What is kept starts where a line does: the context's end and the bound fall anywhere.
  const std::string_view whole = redacted.text;
  std::size_t start = std::min(redacted.offset, whole.size());
  if (whole.size() - start > limit) start = next_char_boundary(whole, whole.size() - limit);
  return std::string(cut_marker) + std::string(kept_from_cut(whole, start));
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
