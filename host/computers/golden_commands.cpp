/*
 * Turns each setup command into a request to the host daemon and hands back the daemon's JSON as
 * text, or an error text. Most commands go through relay, which parses the answer and writes it
 * out again, so the JSON value is kept rather than the exact bytes. The status command also passes
 * its answer through merge_download_progress, and the build command first checks the process-wide
 * removal flag. Nothing is remembered between calls.
 */
#include "host/computers/golden_commands.hpp"

#include "host/clients/daemon.hpp"
#include "host/clients/json_text.hpp"
#include "host/common/account_messages.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/launch_agent.hpp"
#include "platform/files.hpp"

namespace quelby::computers {
namespace {

// The blank at the end counts: a step that stops after "macOS", with no version following, does
// not match.
constexpr std::string_view download_step_prefix = "download + verify Apple's macOS ";
// The catalog lists a few dozen releases; anything far bigger is not the file we ship.
constexpr std::size_t catalog_cap = 4u << 20;

// The path is passed a second time as the name used in error texts, as in "daemon /golden/build ->
// 204". With body_in_error false, an error leaves out what the daemon answered.
JsonAnswer relay(std::string_view method, std::string_view path, std::optional<std::string> body,
                 bool body_in_error = true) {
  auto answer = clients::daemon_json_request(method, path, body, path, body_in_error);
  if (!answer) return std::unexpected(answer.error());
  return answer->dump();
}

// A missing key, a null or a value of another type gives an empty string, so a malformed status
// cannot throw here.
std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void merge_download_progress(nlohmann::json& status, const std::optional<std::filesystem::path>& resource_dir,
                             const std::optional<std::filesystem::path>& home_dir) {
  if (!status.is_object()) return;
  auto phase = status.find("phase");
  auto step = status.find("step");
  // The comparison is exact: "Building" with a capital is another phase.
  if (phase == status.end() || *phase != "building") return;
  // The type is checked first because get_ref throws on a value that is no string.
  if (step == status.end() || !step->is_string() || !step->get_ref<const std::string&>().starts_with(download_step_prefix))
    return;
  if (!resource_dir || !home_dir) return;
  auto catalog = platform::read_file_capped(*resource_dir / "daemon-src" / "resources" / "macos-restore-catalog.json",
                                            catalog_cap);
  if (!catalog) return;
  // The version and build from the status pick the catalog entry; a build the catalog lacks gives
  // no progress.
  auto progress = common::golden_image_download_progress(*catalog, *home_dir / ".k2k" / "cache",
                                                         text_or_empty(status, "guest_os_version"),
                                                         text_or_empty(status, "guest_os_build"));
  // The only change made to the status, after every check has passed. It replaces a
  // "download_progress" the daemon sent itself.
  if (progress) status["download_progress"] = *progress;
}

JsonAnswer setup_build_golden() {
  // Checked before the request goes out, so no new build starts while the app is being removed.
  // The reset has no such check and still works then.
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  return relay("POST", "/golden/build", std::string());
}

JsonAnswer setup_golden_status(const std::optional<std::filesystem::path>& resource_dir) {
  auto status = clients::get_golden_status();
  if (!status) return std::unexpected(status.error());
  merge_download_progress(*status, resource_dir, common::unicode_home_dir());
  return status->dump();
}

JsonAnswer setup_golden_permissions() { return relay("GET", "/golden/permissions", std::nullopt); }

JsonAnswer setup_golden_open_permission(std::string_view pane) {
  // The pane goes through the JSON writer, so no text of it can change the request's shape.
  return relay("POST", "/golden/permissions/open", clients::compact_json({{"pane", pane}}));
}

// The credential is handed to the interface only: never logged, never part of an error text.
JsonAnswer setup_golden_credential() { return relay("GET", "/golden/credential", std::nullopt, false); }
JsonAnswer setup_golden_finalize() { return relay("POST", "/golden/finalize", std::string()); }
JsonAnswer setup_golden_requalify() { return relay("POST", "/golden/requalify", std::string()); }
JsonAnswer setup_golden_reset() { return relay("POST", "/golden/reset", std::string()); }

JsonAnswer setup_environments() {
  auto answer = clients::list_environments();
  if (!answer) return std::unexpected(answer.error());
  return answer->dump();
}

}  // namespace quelby::computers
