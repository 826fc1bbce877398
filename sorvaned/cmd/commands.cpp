#include "sorvaned/cmd/commands.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/security.hpp"
#include "platform/known_folders.hpp"
#include "sorvaned/cmd/flags.hpp"
#include "sorvaned/cmd/run.hpp"
#include "sorvaned/cmd/service.hpp"
#include "sorvaned/internal/log.hpp"
#include "sorvaned/internal/node_store.hpp"
#include "sorvaned/internal/pki.hpp"
#include "sorvaned/internal/securefile.hpp"

namespace quelby::sorvaned {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t max_error_text_bytes = 512;
// The controller CA an operator gives is a few certificates at most.
constexpr size_t max_controller_ca_bytes = 1 << 20;
constexpr const char* usage_line =
    "usage: sorvaned <enroll|retarget-controller|run|status|version|install-service|uninstall-service> [options]";

Status print_json(const json& value) {
  std::string text = value.dump(2) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail("write result: standard output is not writable");
  }
  return {};
}

Result<std::string> read_controller_ca(const std::string& path, const char* context) {
  auto bytes = platform::read_file_capped(path, max_controller_ca_bytes);
  if (!bytes) return fail(std::string(context) + ": " + bytes.error().text());
  return *bytes;
}

struct ClientFlags {
  std::string controller_url;
  std::string controller_ca;
  bool allow_loopback_http = false;

  void add(FlagSet& flags) {
    flags.text("controller", &controller_url, "Sorvane controller URL");
    flags.text("controller-ca", &controller_ca, "private controller TLS CA file");
    flags.boolean("allow-loopback-http", &allow_loopback_http,
                  "development only: permit plaintext loopback controller URL");
  }
};

Time now_utc() { return std::chrono::system_clock::now(); }

Status enroll(const std::vector<std::string>& args) {
  FlagSet flags("sorvaned enroll");
  ClientFlags client_flags;
  std::string state_dir = default_state_dir().string();
  std::string grant_path;
  bool consume_grant = true;
  client_flags.add(flags);
  flags.text("state-dir", &state_dir, "private node state directory");
  flags.text("grant-token", &grant_path, "one-time enrollment grant file");
  flags.boolean("consume-grant", &consume_grant, "delete the grant file after successful enrollment");
  if (auto r = flags.parse(args); !r) return r;
  if (grant_path.empty()) return fail("grant-token is required");
  auto grant = load_token(grant_path);
  if (!grant) return fail(grant.error());
  // The controller CA is read once: the same bytes pin the client and are installed.
  std::optional<std::string> ca;
  if (!client_flags.controller_ca.empty()) {
    auto bytes = read_controller_ca(client_flags.controller_ca, "read controller CA for installation");
    if (!bytes) return fail(bytes.error());
    ca = *bytes;
  }
  if (auto r = preflight_enrollment(state_dir, ca && !ca->empty()); !r) return r;
  auto key = new_node_key();
  if (!key) return fail(key.error());
  auto client = ControllerClient::create(client_flags.controller_url, ca, client_flags.allow_loopback_http);
  if (!client) return fail(client.error());
  auto bundle = client->enroll(*grant, key->public_pem);
  if (!bundle) return fail(bundle.error());
  auto installed = install_enrollment(state_dir, client_flags.controller_url, ca.value_or(""), key->private_pem,
                                      *bundle, now_utc());
  if (!installed) return fail(installed.error());
  if (consume_grant) {
    std::error_code ec;
    if (!fs::remove(grant_path, ec) || ec) {
      return fail("enrollment succeeded but used grant could not be removed: " +
                  (ec ? ec.message() : std::string("the file is gone")));
    }
  }
  return print_json({{"status", "enrolled"},
                     {"node_id", installed->node_id},
                     {"realm_id", installed->realm_id},
                     {"address", installed->address},
                     {"certificate_expires_at", installed->certificate_expires_at}});
}

Status retarget(const std::vector<std::string>& args) {
  FlagSet flags("sorvaned retarget-controller");
  ClientFlags client_flags;
  std::string state_dir = default_state_dir().string();
  client_flags.add(flags);
  flags.text("state-dir", &state_dir, "private node state directory");
  if (auto r = flags.parse(args); !r) return r;
  if (client_flags.controller_url.empty()) return fail("controller is required");
  if (client_flags.controller_ca.empty()) return fail("controller-ca is required");
  auto metadata = load_metadata(state_dir);
  if (!metadata) return fail(metadata.error());
  auto token = load_node_token(state_dir);
  if (!token) return fail(token.error());
  auto ca = read_controller_ca(client_flags.controller_ca, "read controller CA for retargeting");
  if (!ca) return fail(ca.error());
  auto client = ControllerClient::create(client_flags.controller_url, *ca, client_flags.allow_loopback_http);
  if (!client) return fail(client.error());
  auto status = client->status(*token, false);
  if (!status) return fail(wrap("authenticate installed identity with target controller", status.error()));
  if (status->revoked || status->node_id != metadata->node_id || status->realm_id != metadata->realm_id ||
      status->role != metadata->role || status->address != metadata->address) {
    return fail("target controller identity does not match installed node");
  }
  auto updated = retarget_controller(state_dir, client_flags.controller_url, *ca, now_utc());
  if (!updated) return fail(updated.error());
  return print_json({{"status", "retargeted"},
                     {"node_id", updated->node_id},
                     {"realm_id", updated->realm_id},
                     {"address", updated->address},
                     {"controller_url", updated->controller_url}});
}

Status status_command(const std::vector<std::string>& args) {
  FlagSet flags("sorvaned status");
  std::string state_dir = default_state_dir().string();
  bool remote = true;
  flags.text("state-dir", &state_dir, "private node state directory");
  flags.boolean("remote", &remote, "include controller status");
  if (auto r = flags.parse(args); !r) return r;
  auto metadata = load_metadata(state_dir);
  if (!metadata) return fail(metadata.error());
  bool key_exists = platform::query_file_attributes(fs::path(state_dir) / node_file::key).has_value();
  json out = {{"installed", json::parse(metadata_to_json(*metadata).dump())}, {"key_exists", key_exists}};
  if (remote) {
    auto loaded = load_client(state_dir);
    if (!loaded) return fail(loaded.error());
    auto status = loaded->client.status(loaded->token, false);
    if (!status) return fail(status.error());
    out["controller"] = json::parse(node_status_to_json(*status).dump());
  }
  return print_json(out);
}

Status version_command() {
  return print_json({{"sorvaned_version", sorvaned_version},
                     {"nebula", {{"version", reported_engine_version}, {"delivery", "embedded"}}}});
}

}  // namespace

fs::path default_state_dir() {
  auto data = platform::known_folder_path(platform::KnownFolder::ProgramData);
  if (!data) return fs::path("C:\\ProgramData\\Quelby\\Sorvane");
  return *data / "Quelby" / "Sorvane";
}

fs::path default_status_file() { return default_state_dir() / node_file::status; }
fs::path service_log_path() { return default_state_dir() / "sorvaned.log"; }

std::string error_text(const std::string& text) {
  std::string flat = text;
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  auto first = flat.find_first_not_of(" \t\v\f");
  if (first == std::string::npos) return "";
  auto last = flat.find_last_not_of(" \t\v\f");
  flat = flat.substr(first, last - first + 1);
  if (flat.size() <= max_error_text_bytes) return flat;
  // Cut before a UTF-8 continuation byte never splits a character.
  size_t cut = max_error_text_bytes;
  while (cut > 0 && (static_cast<unsigned char>(flat[cut]) & 0xC0) == 0x80) --cut;
  return flat.substr(0, cut);
}

Result<LoadedClient> load_client(const fs::path& state_dir) {
  auto metadata = load_metadata(state_dir);
  if (!metadata) return fail(metadata.error());
  auto token = load_node_token(state_dir);
  if (!token) return fail(token.error());
  std::optional<std::string> ca;
  if (!metadata->controller_ca.empty()) {
    auto bytes = platform::read_file_capped(state_dir / metadata->controller_ca, max_controller_ca_bytes,
                                            platform::Links::refuse);
    if (!bytes) return fail("read controller CA: " + bytes.error().text());
    ca = *bytes;
  }
  const std::string& url = metadata->controller_url;
  // Only a permission: the client admits plain http solely for a host it parses as the loopback.
  bool loopback = url.starts_with("http://127.0.0.1") || url.starts_with("http://localhost");
  auto client = ControllerClient::create(url, ca, loopback);
  if (!client) return fail(client.error());
  return LoadedClient{std::move(*client), std::move(*token), std::move(*metadata)};
}

int sorvaned_main(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << usage_line << "\n";
    return 2;
  }
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Status result;
  if (command == "enroll") {
    result = enroll(rest);
  } else if (command == "retarget-controller") {
    result = retarget(rest);
  } else if (command == "status") {
    result = status_command(rest);
  } else if (command == "version") {
    result = version_command();
  } else if (command == "run") {
    result = run_command(rest);
  } else if (auto handled = platform_command(command, rest)) {
    result = *handled;
  } else {
    std::cerr << usage_line << "\n";
    return 2;
  }
  if (!result) {
    log_error("sorvaned failed", {{"error", result.error().text}});
    return 1;
  }
  return 0;
}

}  // namespace quelby::sorvaned
