#include "host/agents/storage.hpp"

#include "host/agents/agent_support.hpp"
#include "host/clients/daemon.hpp"
#include "host/common/company_setup.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::agents {

Answer storage_usage() {
  return std::string(
      R"({"supported":false,"totalBytes":0,"freeBytes":0,"items":[],"installerBytes":0,"partial":false})");
}

Answer storage_remove_macos_installer() {
  if (common::app_removing().load()) return std::unexpected(detail::removal_text());
  return std::unexpected(foundation::native_text(
      "native.storage.installer_unchecked",
      "Quelby Host couldn\xE2\x80\x99t check whether anything here still needs the macOS installer, so it was kept. "
      "Try again in a moment."));
}

Answer storage_encryption_status() { return std::string("null"); }

namespace {

// What an answer other than 200 from the recovery-key calls quotes: its error code alone, since
// the body may still carry the key.
std::string quoted_error_code(std::string_view body) {
  auto code = foundation::body_error_code(body);
  return code ? nlohmann::json{{"code", *code}}.dump() : std::string();
}

}  // namespace

Answer show_storage_recovery_key() {
  auto answer = clients::daemon_request("POST", "/storage/encryption/recovery-key", std::string("{}"));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(
        foundation::daemon_status_error("recovery key", answer->status, quoted_error_code(answer->body)));
  }
  // The key goes to the interface in this one answer: nothing here logs, keeps or quotes it, and
  // a broken answer is reported by position only.
  auto value = read_whole_json(answer->body);
  if (!value) return std::unexpected(value.error());
  return value->dump();
}

Answer storage_recovery_key_saved() {
  auto answer = clients::daemon_request("POST", "/storage/encryption/recovery-key/saved", std::string("{}"));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(
        foundation::daemon_status_error("recovery key saved", answer->status, quoted_error_code(answer->body)));
  }
  return std::string("null");
}

}  // namespace quelby::agents
