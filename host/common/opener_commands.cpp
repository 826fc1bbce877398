#include "host/common/opener_commands.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <thread>

#include "host/common/command_runner.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/messages.hpp"
#include "platform/loopback.hpp"
#include "platform/process.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::common {
namespace {

constexpr std::size_t max_agent_bytes = 128;
constexpr std::size_t max_host_settings_id_bytes = 128;
constexpr std::string_view host_id_prefix = "host_";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_agent_text(std::string_view agent) {
  return !agent.empty() && agent.size() <= max_agent_bytes &&
         std::all_of(agent.begin(), agent.end(), [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_host_id(std::string_view id) {
  return id.starts_with(host_id_prefix) &&
         std::all_of(id.begin(), id.end(), [](char c) { return is_alnum(c) || c == '_' || c == '-'; });
}

OpenResult open_page(AppHandle& app, const OpenerPages& pages, std::string_view suffix) {
  return open_url(app, pages.service_url + std::string(suffix));
}

}  // namespace

OpenResult open_url(AppHandle& app, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(std::string("Not allowed to open url"));
  // A screen address may carry its password; the refusal never repeats it.
  boost::urls::url shown(*parsed);
  shown.remove_userinfo();
  auto refused = std::unexpected("Not allowed to open url " + std::string(shown.buffer()));
  std::string scheme = ascii_lowercase(parsed->scheme());
  std::string host = ascii_lowercase(parsed->host_address());
  bool loopback = platform::is_loopback_host(host);
  // Web pages, an agent computer's screen, and a screen viewer served on this computer.
  if (scheme == "https" || scheme == "vnc" || (scheme == "http" && loopback)) return app.open_url(std::string(url));
  return refused;
}

OpenerPages OpenerPages::built_in() {
  return {std::string(build::service_url), std::string(build::downloads_page_url)};
}

OpenResult open_coordinator_ui(AppHandle& app, const OpenerPages& pages) { return open_page(app, pages, ""); }

OpenResult open_models_ui(AppHandle& app, const OpenerPages& pages) {
  return open_page(app, pages, "/models/deployments/local");
}

OpenResult open_signup_ui(AppHandle& app, const std::optional<std::string>& goal, const OpenerPages& pages) {
  if (goal == "ai_helper" || goal == "remote_access") return open_page(app, pages, "/signup?goal=" + *goal);
  return open_page(app, pages, "/signup");
}

OpenResult open_agent_chat_ui(AppHandle& app, const std::optional<std::string>& agent, const OpenerPages& pages) {
  if (agent && is_agent_text(*agent)) return open_page(app, pages, "/chat?agent=" + *agent);
  return open_page(app, pages, "/chat");
}

OpenResult open_hire_agent_ui(AppHandle& app, const std::optional<std::string>& configured_host_id,
                              const OpenerPages& pages) {
  std::string suffix = "/agents?hire=1&placement=host";
  if (configured_host_id && is_host_id(*configured_host_id)) suffix += "&host_id=" + *configured_host_id;
  return open_page(app, pages, suffix);
}

OpenResult open_host_settings_ui(AppHandle& app, const std::optional<std::string>& configured_host_id,
                                 const OpenerPages& pages) {
  std::string suffix = "/hosts";
  if (configured_host_id && is_host_id(*configured_host_id) && configured_host_id->size() <= max_host_settings_id_bytes) {
    suffix += "?host=" + *configured_host_id;
  }
  return open_page(app, pages, suffix);
}

std::expected<std::string, std::string> agent_settings_url(std::string_view service_url, std::string_view agent) {
  auto parsed = boost::urls::parse_uri(service_url);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url url(*parsed);
  // An address without an authority (mailto:…) has no path to add segments to.
  if (!url.has_authority()) return std::unexpected("Invalid console URL");
  auto segments = url.segments();
  segments.push_back("agents");
  segments.push_back(agent);
  url.set_query("profile=apps");
  return std::string(url.buffer());
}

OpenResult open_agent_settings_ui(AppHandle& app, std::string_view agent, const OpenerPages& pages) {
  auto url = agent_settings_url(pages.service_url, agent);
  if (!url) return std::unexpected(url.error());
  return open_url(app, *url);
}

OpenResult open_voice_settings(AppHandle& app, const OpenerPages& pages) {
  return open_page(app, pages, "/settings?section=voice");
}

OpenResult open_connected_applications_ui(AppHandle& app, const OpenerPages& pages) {
  return open_page(app, pages, "/settings?section=apps#connected-applications");
}

OpenResult open_download_page(AppHandle& app, const OpenerPages& pages) { return open_url(app, pages.downloads_url); }

OpenResult open_bitlocker_settings() {
  auto failure = [](const platform::OsError& error) {
    return std::unexpected("open BitLocker settings: " + error.text());
  };
  auto program = resolve_program("control.exe");
  if (!program) return failure(program.error());
  platform::ProcessOptions options;
  options.program = *program;
  options.args = {"/name", "Microsoft.BitLockerDriveEncryption"};
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  auto child = platform::start_process(options);
  if (!child) return failure(child.error());
  // Not waited for; only reaped, so that it does not linger as a zombie.
  std::thread([process = std::move(*child)]() mutable { (void)process.wait(); }).detach();
  return {};
}

OpenResult open_privacy_settings(std::string_view pane) {
  constexpr std::string_view mac_panes[] = {"filevault", "login_items", "local_network", "accessibility",
                                            "screen_recording"};
  if (std::find(std::begin(mac_panes), std::end(mac_panes), pane) != std::end(mac_panes)) {
    return std::unexpected(foundation::native_text("native.local_network.macos_only", "System Settings exists only on macOS"));
  }
  return std::unexpected("unknown settings pane " + std::string(pane));
}

records::HostPreflight linux_host_preflight(std::string_view host_profile) {
  records::HostPreflight preflight;
  preflight.supported = false;
  preflight.platform = "windows";
  preflight.arch = "x86_64";
  preflight.profile = host_profile == "dedicated" ? "dedicated" : "personal";
  preflight.blockers = {foundation::native_text("native.linux_host.requires_linux", "Linux Host preflight requires Linux")};
  return preflight;
}

std::expected<std::string, std::string> release_request_status(const ReleaseRequestOutcome& outcome) {
  using Kind = ReleaseRequestOutcome::Kind;
  switch (outcome.kind) {
    case Kind::no_host_key: return "no_key";
    case Kind::unsupported: return "unsupported";
    case Kind::error: return std::unexpected(outcome.error);
    case Kind::answer: break;
  }
  if (outcome.status == "approved" && outcome.decommission_state == "done") return "released";
  if (outcome.status == "declined") return "declined";
  return "asked";
}

std::string local_network_permission_json(foundation::LocalNetworkPermission permission) {
  switch (permission) {
    case foundation::LocalNetworkPermission::allowed: return "\"allowed\"";
    case foundation::LocalNetworkPermission::blocked: return "\"blocked\"";
    case foundation::LocalNetworkPermission::unknown: return "\"unknown\"";
    case foundation::LocalNetworkPermission::not_applicable: return "\"not_applicable\"";
  }
  return "\"unknown\"";
}

}  // namespace quelby::common
