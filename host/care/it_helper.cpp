/*
 * Looks for the helper beside the running executable, runs it to learn its version, and puts
 * presence and versions into a status record. Only a regular file is ever run, and only output
 * that passes the version check is reported. Each failure becomes an absent value, so a status can
 * say installed and still have no version.
 */
#include "host/care/it_helper.hpp"

#include <sys/stat.h>

#include "host/common/command_runner.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::care {
namespace {

namespace fs = std::filesystem;

bool is_version_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

bool is_valid_helper_version(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!is_version_byte(c)) return false;
  }
  return true;
}

std::optional<fs::path> it_helper_path(const foundation::ExePathSource& exe_path) {
  auto exe = exe_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path helper = exe->parent_path() / it_helper_file_name;
  std::error_code error;
  // Links are followed, so a link to a regular file counts; with the error argument a missing file
  // gives none instead of an exception.
  auto status = fs::status(helper, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  return helper;
}

std::optional<std::string> it_helper_version(const fs::path& path, std::chrono::milliseconds limit) {
  // Nothing of the host's environment (the session, proxies, tokens) reaches the helper.
  auto run = common::run_captured(path.string(), {"--version"}, limit, it_helper_output_cap,
                                  platform::EnvironmentList{}, true);
  if (!run || !run->has_value() || !(*run)->status.success()) return std::nullopt;
  // Bytes that are not UTF-8 turn into replacement characters, which the version check refuses:
  // "1.0\377" is none, not "1.0".
  std::string text = foundation::utf8_lossy((*run)->standard_output);
  std::string trimmed(foundation::trim_unicode_white_space(text));
  if (!is_valid_helper_version(trimmed)) return std::nullopt;
  return trimmed;
}

records::ItHelperStatus it_helper_status(const foundation::ExePathSource& exe_path) {
  records::ItHelperStatus status;
  if (auto installed = it_helper_path(exe_path)) {
    status.installed = true;
    status.installed_version = it_helper_version(*installed);
  }
  // On this platform the delivered helper is the installed one; it is asked once more.
  if (auto bundled = it_helper_path(exe_path)) status.bundled_version = it_helper_version(*bundled);
  return status;
}

}  // namespace quelby::care
