#include "host/update/windows_update.hpp"
#include "platform/pause.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <openssl/rand.h>

#include "host/clients/coordinator.hpp"
#include "host/common/service_state.hpp"
#include "host/common/small_helpers.hpp"
#include "host/manifest/application_context.hpp"
#include "host/packs/runtime_pack.hpp"
#include "host/records/update_runner.hpp"
#include "host/service/install_service.hpp"
#include "host/service/path_security.hpp"
#include "host/service/service_control.hpp"
#include "host/service/windows_readiness.hpp"
#include "host/update/boot_task.hpp"
#include "host/update/installer_check.hpp"
#include "host/update/update.hpp"
#include "host/update/update_files.hpp"
#include "host/update/update_runner.hpp"
#include "platform/curl_transfer.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "platform/process.hpp"
#include "platform/security.hpp"
#include "platform/sha256.hpp"
#include "platform/system_info.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::update {
namespace fs = std::filesystem;
using records::update_schedule::Request;
using records::windows_update::Manifest;
using records::windows_update::Platform;

namespace {

const std::string label_up_to_date = "up_to_date";
const std::string label_check = "check";
const std::string label_rollback_copy = "rollback_copy";
const std::string label_download = "download";
const std::string label_signature = "signature";
const std::string label_runner = "runner";

void windows_log_line(std::FILE* log, std::string_view text) { common::service_log(log, text); }

std::optional<std::string> url_host(std::string_view address, bool require_https) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  if (require_https && parsed->scheme() != "https") return std::nullopt;
  std::string host(parsed->encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return std::nullopt;
  return host;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---- one HTTP exchange with the program's own redirect policy -----------------------------------

struct HttpAnswer {
  long status = 0;
  std::string body;
};

enum class HttpFailure { failed, too_large };

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  std::uint64_t limit = 0;
  bool too_large = false;
  bool length_checked = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!transfer->length_checked) {
    transfer->length_checked = true;
    curl_off_t declared = -1;
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared > 0 && static_cast<std::uint64_t>(declared) > transfer->limit) {
      transfer->too_large = true;
      return 0;
    }
  }
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// A declared length over the limit stops the transfer before the body is taken in.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view name = "content-length:";
  if (line.size() > name.size() && lower(std::string(line.substr(0, name.size()))) == name) {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    std::string value(line.substr(name.size()));
    char* end = nullptr;
    errno = 0;
    unsigned long long declared = std::strtoull(value.c_str(), &end, 10);
    if (errno == 0 && end != value.c_str() && status >= 200 && status <= 299 && declared > transfer->limit) {
      transfer->too_large = true;
      return 0;
    }
  }
  return size * count;
}

std::expected<HttpAnswer, HttpFailure> http_get(const ReleaseSource& source, std::string address,
                                                const std::vector<std::string>& headers, std::uint64_t limit) {
  using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
  const auto started = std::chrono::steady_clock::now();
  std::size_t requested = 0;
  for (;;) {
    platform::CurlHandle easy = platform::new_curl_handle();
    if (!easy) return std::unexpected(HttpFailure::failed);
    List list(nullptr, curl_slist_free_all);
    for (const auto& header : headers) {
      curl_slist* grown = curl_slist_append(list.get(), header.c_str());
      if (grown == nullptr) return std::unexpected(HttpFailure::failed);
      (void)list.release();
      list.reset(grown);
    }
    // One whole-request limit over the chain, as one client request with its redirects would have.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (spent >= source.total_limit) return std::unexpected(HttpFailure::failed);
    Transfer transfer;
    transfer.curl = easy.get();
    transfer.limit = limit;
    CURL* c = easy.get();
    if (!platform::aim_curl_handle(c, address, platform::ProxyUse::environment)) return std::unexpected(HttpFailure::failed);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(source.connect_limit.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>((source.total_limit - spent).count()));
    if (source.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, source.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    ++requested;
    CURLcode code = curl_easy_perform(c);
    if (transfer.too_large) return std::unexpected(HttpFailure::too_large);
    if (code != CURLE_OK) return std::unexpected(HttpFailure::failed);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    if (status >= 300 && status <= 399 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
        next != nullptr && download_redirect_policy(source, next, requested)) {
      address = next;
      continue;
    }
    return HttpAnswer{status, std::move(transfer.body)};
  }
}

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return platform::to_hex(platform::sha256(bytes));
}

}  // namespace

// ---- configuration and names --------------------------------------------------------------------

ReleaseSource default_release_source() {
  ReleaseSource source;
  source.service_url = clients::default_service_url();
  source.storage_host = std::string(build::update_storage_host);
  source.public_key = manifest::updater_public_key_line();
  source.windows_build = [] { return service::windows_build_number(); };
  source.installed_program = [](const service::HostPaths& paths) { return service::installed_host_exe(paths); };
  return source;
}

fs::path updater_folder(const service::HostPaths& paths) {
  return paths.install_dir.parent_path() / std::string(updater_folder_name);
}

fs::path run_folder(const service::HostPaths& paths, std::string_view run) {
  return updater_folder(paths) / std::string(run);
}

std::string new_run_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::terminate();
  return platform::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// ---- the release job ----------------------------------------------------------------------------

bool download_redirect_policy(const ReleaseSource& source, std::string_view next, std::size_t requested_so_far) {
  auto host = url_host(next, true);
  if (!host) return false;
  auto coordinator = url_host(source.service_url, false);
  const bool known = (coordinator && *host == *coordinator) || *host == lower(source.storage_host);
  if (!known) return false;
  return requested_so_far < 5;
}

std::expected<Manifest, std::string> query_windows_release(const ReleaseSource& source,
                                                           const std::optional<std::string>& pinned,
                                                           std::string_view current_version) {
  std::string address = source.service_url;
  while (address.ends_with('/')) address.pop_back();
  address += std::string(release_manifest_path) + "?target=windows&current_version=" +
             percent_encode(current_version);
  if (pinned) address += "&version=" + percent_encode(*pinned);
  if (!url_host(address, false)) return std::unexpected(label_check);
  std::vector<std::string> headers;
  if (source.windows_build) {
    if (auto build = source.windows_build()) headers.push_back("X-Quelby-OS-Version: 10.0." + std::to_string(*build));
  }
  auto answer = http_get(source, address, headers, source.manifest_limit);
  if (!answer || answer->status < 200 || answer->status > 299) return std::unexpected(label_check);
  auto manifest = records::windows_update::parse_release_manifest(answer->body);
  if (!manifest || !is_version_text(manifest->version)) return std::unexpected(label_check);
  return *manifest;
}

std::expected<std::string, std::string> download_windows_release(const ReleaseSource& source,
                                                                 const fs::path& destination,
                                                                 const Platform& platform) {
  auto host = url_host(platform.url, true);
  auto coordinator = url_host(source.service_url, false);
  if (!host || !coordinator || *host != *coordinator) return std::unexpected(label_download);
  auto answer = http_get(source, platform.url, {}, source.download_limit);
  if (!answer || answer->status < 200 || answer->status > 299) return std::unexpected(label_download);
  // Created under its final name, never through what may already be there.
  int fd = platform::open_with_mode(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(label_download);
  platform::FileHandle file(fd);
  if (!packs::verify_updater_signature(answer->body, platform.signature, source.public_key)) {
    return std::unexpected(label_signature);
  }
  if (answer->body.size() < 2 || !answer->body.starts_with("MZ")) return std::unexpected(label_signature);
  if (!write_flush_close(file, answer->body)) return std::unexpected(label_download);
  return sha256_hex(answer->body);
}

std::string busy_label(std::string_view reason) { return "busy:" + busy_reason_name(reason); }

std::expected<void, std::string> start_update_runner(const service::HostPaths& paths, std::string_view run) {
  const fs::path folder = run_folder(paths, run);
  platform::ProcessOptions options;
  options.program = folder / std::string(runner_file_name);
  options.args = {"--apply-update", std::string(run)};
  options.environment = installer_env(paths, folder);
  options.working_dir = folder;
  options.stdin_target = platform::StdioTarget::null_device();
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  if (auto started = platform::start_detached_process(options); !started) {
    return std::unexpected(started.error().text());
  }
  return {};
}

std::expected<void, std::string> run_requested_update(const ReleaseSource& source, std::string_view owner_sid,
                                                      std::string_view previous, const service::HostPaths& paths,
                                                      const Request& request, std::FILE* log,
                                                      const UpdatePassLock&) {
  auto latest = query_windows_release(source, std::nullopt, previous);
  if (!latest) return std::unexpected(latest.error());
  auto offered = latest->platforms.find(std::string(release_platform));
  if (offered == latest->platforms.end()) return std::unexpected(label_up_to_date);
  const std::string target = latest->version;
  if (!is_newer_version(target, previous)) return std::unexpected(label_up_to_date);

  auto rollback = query_windows_release(source, std::string(previous), previous);
  if (!rollback) return std::unexpected(label_rollback_copy);
  auto rollback_platform = rollback->platforms.find(std::string(release_platform));
  if (rollback_platform == rollback->platforms.end() || rollback->version != previous) {
    return std::unexpected(label_rollback_copy);
  }

  const std::string run = new_run_id();
  const fs::path folder = run_folder(paths, run);
  if (!service::create_protected_dir(folder) || !service::create_protected_dir(folder / "tmp")) {
    return std::unexpected(label_download);
  }
  windows_log_line(log, "update " + run + ": " + std::string(previous) + " -> " + target + " (rollback copy " +
                    std::string(previous) + ")");

  auto setup_sha = download_windows_release(source, folder / "setup.exe", offered->second);
  if (!setup_sha) return std::unexpected(setup_sha.error());
  auto rollback_sha = download_windows_release(source, folder / "rollback.exe", rollback_platform->second);
  if (!rollback_sha) {
    return std::unexpected(rollback_sha.error() == label_download ? label_rollback_copy : rollback_sha.error());
  }
  if (auto checked = check_installer(folder / "setup.exe", *setup_sha, target); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_installer(folder / "rollback.exe", *rollback_sha, previous); !checked) {
    return std::unexpected(checked.error() == "verify" ? label_rollback_copy : checked.error());
  }

  records::Plan plan{.schema = 1,
                     .run = run,
                     .request = request.scheduled_at,
                     .window_end_at = request.window_end_at,
                     .owner_sid = std::string(owner_sid),
                     .previous = std::string(previous),
                     .target = target,
                     .setup_sha256 = *setup_sha,
                     .rollback_sha256 = *rollback_sha,
                     .drain = request.drain};
  if (!write_update_plan(folder / "plan.json", plan)) return std::unexpected(label_download);

  if (auto reason = update_busy_reason(paths.state_dir, request.window_end_at, request.drain)) {
    windows_log_line(log, "update " + run + ": waiting (" + *reason + ")");
    return std::unexpected(busy_label(*reason));
  }
  auto program = source.installed_program ? source.installed_program(paths)
                                          : std::expected<fs::path, std::string>(std::unexpected("no program"));
  if (!program) return std::unexpected(label_runner);
  if (auto copied = platform::copy_file_new(*program, folder / std::string(runner_file_name), 0700); !copied) {
    windows_log_line(log, "update " + run + ": couldn't copy the update runner: " + copied.error().text());
    return std::unexpected(label_runner);
  }
  if (auto started = set_update_phase(paths.state_dir, "starting", run); !started) {
    windows_log_line(log, "update " + run + ": couldn't note the run as starting: " + started.error().text());
    return std::unexpected(label_runner);
  }
  if (auto started = start_update_runner(paths, run); !started) {
    // The run never started, and the owner is told it failed. Its runner's copy goes first (a
    // removal needs no room on a full disk): a state the idle write below leaves naming the run then
    // meets a folder without a runner, which the next start closes, never one it resumes to install
    // what the owner was told had failed. Either failure is said with its cause.
    const fs::path copy = folder / std::string(runner_file_name);
    if (auto removed = platform::remove_own_file(copy); !removed)
      windows_log_line(log, "update " + run + ": couldn't remove the runner that did not start: " + removed.error().text());
    if (auto idle = set_update_phase(paths.state_dir, "idle", ""); !idle)
      windows_log_line(log, "update " + run + ": couldn't note the update state as idle: " + idle.error().text());
    return std::unexpected(label_runner);
  }
  windows_log_line(log, "update " + run + ": the runner started");
  return {};
}

// ---- the pass -----------------------------------------------------------------------------------

std::string requests_folder_sddl(std::string_view owner_sid) {
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1000a3;;;" + std::string(owner_sid) + ")(A;OIIO;FA;;;CO)";
}

std::string results_folder_sddl(std::string_view owner_sid) {
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;" + std::string(owner_sid) + ")";
}

namespace {

// Every Windows account may pass through a folder it cannot list; the owner reaches the channel
// through the service's folders only so.
platform::OsStatus apply_traversable(const fs::path& folder, std::string_view sddl) {
  auto parsed = platform::parse_sddl(sddl);
  if (!parsed) return std::unexpected(parsed.error());
  return platform::apply_dacl_with_traverse(folder, parsed->dacl, platform::se_control::dacl_protected);
}

platform::OsStatus keep_traversable(const fs::path& folder) {
  auto security = platform::query_path_security(folder, platform::security_info::dacl);
  if (!security) return std::unexpected(security.error());
  if (security->is_reparse_point) return std::unexpected(platform::reparse_point_error());
  return platform::apply_dacl_with_traverse(folder, security->dacl, security->control);
}

}  // namespace

platform::OsStatus ensure_channel_folder(const fs::path& folder, std::string_view sddl) {
  auto attributes = platform::query_file_attributes(folder);
  if (!attributes) {
    if (attributes.error().code != 2 && attributes.error().code != 3) return std::unexpected(attributes.error());
  } else {
    const bool real_folder = (*attributes & platform::file_attribute::directory) != 0 &&
                             (*attributes & platform::file_attribute::reparse_point) == 0;
    if (real_folder && service::owned_by_system_or_admins(folder)) return apply_traversable(folder, sddl);
    fs::path aside = folder;
    aside += ".untrusted-" + std::to_string(unix_now());
    std::error_code ec;
    fs::rename(folder, aside, ec);
    if (ec) return std::unexpected(platform::os_error_from_errno(ec.value()));
  }
  if (auto made = service::create_protected_dir(folder); !made) return made;
  return apply_traversable(folder, sddl);
}

DrainWish should_drain(const Request& request, bool final_request, std::string_view installed, std::uint64_t now) {
  DrainWish wish{false, request.window_end_at};
  if (final_request || !request.drain || !records::request_is_valid(request)) return wish;
  if (request.version == installed) return wish;
  auto have = parse_version_triple(installed);
  auto want = parse_version_triple(request.version);
  if (have && want && *have > *want) return wish;
  wish.wanted = request.install_at <= now && now < request.window_end_at;
  return wish;
}

nlohmann::json drain_note(std::uint64_t until, std::uint64_t updated_at) {
  return nlohmann::json::object({{"until", until}, {"updated_at", updated_at}});
}

void clear_drain_note(const fs::path& state_dir, std::FILE* log) {
  // A note that stays keeps the Host draining until its night ends; every pass clears it again,
  // and one that cannot go is said with its cause.
  // The state folder is the one the environment names: only a file or link of its own goes.
  const fs::path note = update_drain_path(state_dir);
  auto removed = platform::remove_own_file(note);
  if (removed) return;
  windows_log_line(log, "couldn't remove the drain note " + note.string() + ": " + removed.error().text());
}

bool seen_note_matches(std::string_view text, std::uint64_t request) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return false;
  auto found = value.find("request");
  return found != value.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == request;
}

RequestDecision request_decision(const Request& request, bool final_request, std::string_view installed,
                                 const std::optional<std::string>& busy_word, std::uint64_t now) {
  if (final_request || !records::request_is_valid(request)) return {};
  if (request.version == installed) return {DecisionKind::current, {}};
  auto have = parse_version_triple(installed);
  auto want = parse_version_triple(request.version);
  if (have && want && *have > *want) return {DecisionKind::current, {}};
  if (request.install_at <= now && now < request.window_end_at) {
    if (busy_word) return {DecisionKind::busy, *busy_word};
    return {DecisionKind::install, {}};
  }
  return {};
}

std::optional<std::string> recorded_owner(const fs::path& state_dir) {
  auto file = read_small_file(state_dir / "host_daemon.json", owner_config_limit);
  if (!file) return std::nullopt;
  auto value = nlohmann::json::parse(file->bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto found = value.find("desktop_owner_sid");
  if (found == value.end() || !found->is_string()) return std::nullopt;
  std::string sid = found->get<std::string>();
  if (!records::looks_like_sid(sid)) return std::nullopt;
  return sid;
}

namespace {

PassEnd notice(std::string text) { return {PassEnd::Kind::notice, std::move(text)}; }

// The names of run folders in the updater's folder, as far as it could be listed; a listing that
// failed or stopped short is logged with its cause, and clears `whole` when given.
std::vector<fs::path> run_folder_names(const service::HostPaths& paths, std::FILE* log, bool* whole = nullptr) {
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(updater_folder(paths), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_run_id(it->path().filename().string())) names.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    windows_log_line(log, "couldn't list the update folders: " + platform::os_error_from_errno(ec.value()).text());
    if (whole) *whole = false;
  }
  return names;
}

// A file of a run folder: none when it is surely not there, `unread` with the cause when it may be
// there but could not be looked at or read.
struct RunFile {
  std::optional<SmallFile> file;
  std::optional<std::string> unread;
};

RunFile read_run_file(const fs::path& path) {
  const auto type = platform::name_type(path);
  if (!type) return {std::nullopt, "look at " + path.string() + ": " + type.error().text()};
  if (*type == fs::file_type::not_found) return {};
  auto file = read_small_file(path, plan_file_limit);
  if (!file) return {std::nullopt, path.string() + " could not be opened or read whole"};
  return {std::move(file), std::nullopt};
}

// The result a run folder kept for the owner (none when there is none), why it may hold one that
// could not be read, or why the one it holds is none (torn by the disk: a result never told).
struct KeptResult {
  std::optional<records::TimerResult> result;
  std::optional<std::string> unread;
  std::optional<std::string> torn;
};

KeptResult read_kept_result(const fs::path& folder) {
  RunFile kept = read_run_file(folder / std::string(kept_result_file));
  if (!kept.file) return {std::nullopt, std::move(kept.unread), std::nullopt};
  auto parsed = records::parse_timer_result(kept.file->bytes);
  if (!parsed) return {std::nullopt, std::nullopt, "its kept result does not read as one: " + parsed.error()};
  return {*parsed, std::nullopt, std::nullopt};
}
PassEnd failure(std::string text) { return {PassEnd::Kind::error, std::move(text)}; }
PassEnd quiet() { return {}; }

void remove_finished_run_folders(const service::HostPaths& paths, std::FILE* log, const UpdatePassLock&) {
  // The state is read again here: the pass's own read of it may have been the one the disk failed,
  // and the folder of a run still in flight is what finishing it needs. One this read cannot see
  // whole may name any of them: every folder stays for a later pass.
  const std::optional<records::State> state = read_update_state_if_readable(paths.state_dir);
  if (!state) {
    windows_log_line(log, "the update state can't be read; the finished update folders stay for a later pass");
    return;
  }
  const std::optional<std::string> in_flight = active_run(*state);
  // What cannot be looked at is kept for a later pass, and the log says why.
  for (const fs::path& path : run_folder_names(paths, log)) {
    const std::string name = path.filename().string();
    if (name == in_flight) continue;
    // Only a real folder is emptied: a link in its place is removed itself, never followed.
    const auto type = platform::name_type(path);
    if (!type) {
      windows_log_line(log, "couldn't look at the finished update folder " + name + ": " + type.error().text() +
                                "; it stays for a later pass");
      continue;
    }
    const bool folder = *type == fs::file_type::directory;
    if (folder && run_folder_in_use(path)) continue;
    // A kept result not told yet stays with its folder for the next pass; so does one that is
    // there but cannot be read, which may be one.
    if (folder) {
      const KeptResult kept = read_kept_result(path);
      if (kept.unread) {
        windows_log_line(log, "couldn't read the result the update folder " + name + " kept: " + *kept.unread +
                                  "; it stays for a later pass");
        continue;
      }
      // A torn one is a result never told: its folder is set aside once the owner is told so.
      if (kept.torn) continue;
      if (kept.result) continue;
    }
    // Renamed aside first: a folder that cannot be deleted whole now never stays under its run's
    // name, where a later pass would read its plan as a run still to tell.
    if (auto failed = common::remove_kept_path(path)) {
      windows_log_line(log, "couldn't remove the finished update folder " + name + ": " + *failed);
      continue;
    }
    windows_log_line(log, "removed the finished update folder " + name);
  }
  // What such removals cut short left aside goes once the disk lets it.
  common::finish_removals_in(updater_folder(paths));
}

// The passes' lock for a finishing that runs outside a pass (the service's start): the updater's
// folder is made when missing, as a pass makes it, and otherwise taken as it stands (the pass
// secures it; what stands there holds the runs to finish).
platform::OsResult<UpdatePassLock> hold_update_passes(const service::HostPaths& paths, std::chrono::milliseconds wait) {
  const fs::path folder = updater_folder(paths);
  const auto type = platform::name_type(folder);
  if (!type) return std::unexpected(type.error());
  if (*type == fs::file_type::not_found) {
    if (auto made = service::secure_system_dir(folder); !made) {
      return std::unexpected(platform::OsError{made.error().os_code, made.error().text});
    }
  }
  return take_update_pass_lock(folder, wait);
}

std::string pass_skipped(std::string_view pass, const platform::OsError& error) {
  const std::string why = error.code == platform::win_error::timeout
                              ? "another update pass holds the updater's folder"
                              : "couldn't take the lock of the updater's folder";
  return std::string(pass) + " skipped: " + why + ": " + error.text();
}

// Runs `step` under the passes' lock, or skips it with a line in the log that says why.
template <typename Step>
void under_update_passes(const service::HostPaths& paths, std::FILE* log, std::chrono::milliseconds wait,
                         std::string_view what, Step step) {
  auto held = hold_update_passes(paths, wait);
  if (!held) {
    windows_log_line(log, pass_skipped(what, held.error()));
    return;
  }
  step(*held);
}

}  // namespace

PassEnd run_update_pass(UpdatePassContext& context) {
  const auto& paths = context.paths;
  auto now = [&] { return context.now ? context.now() : unix_now(); };
  auto owner = recorded_owner(paths.state_dir);
  if (!owner) return notice("no Host owner is recorded yet (desktop_owner_sid): no requests to look at");

  auto folders = [&]() -> platform::OsStatus {
    if (auto made = service::secure_system_dir(update_folder(paths.state_dir)); !made) {
      return std::unexpected(platform::OsError{made.error().os_code, made.error().text});
    }
    for (const auto& folder : {paths.state_dir.parent_path(), paths.state_dir, update_folder(paths.state_dir)}) {
      if (auto kept = keep_traversable(folder); !kept) return kept;
    }
    if (auto made = ensure_channel_folder(update_requests_folder(paths.state_dir), requests_folder_sddl(*owner));
        !made) {
      return made;
    }
    if (auto made = ensure_channel_folder(update_results_folder(paths.state_dir), results_folder_sddl(*owner));
        !made) {
      return made;
    }
    if (auto made = service::secure_system_dir(updater_folder(paths)); !made) {
      return std::unexpected(platform::OsError{made.error().os_code, made.error().text});
    }
    return {};
  }();
  if (!folders) return failure("update folders: " + folders.error().message);
  // Held to the pass's end: what it reads of the run folders and results is what it acts on.
  auto held = take_update_pass_lock(updater_folder(paths), context.pass_lock_wait);
  if (!held) return failure(pass_skipped("the pass", held.error()));

  if (auto run = active_run(read_update_state(paths.state_dir))) {
    if (!run_folder_in_use(run_folder(paths, *run))) finish_interrupted_update_holding(paths, context.log, *held);
    return quiet();
  }
  // A run folder is removed only once what it kept has been told, and never while an unreadable
  // state may still have named it.
  finish_runs_left_open_holding(paths, context.log, *held);
  if (!update_state_unreadable(paths.state_dir)) remove_finished_run_folders(paths, context.log, *held);

  const fs::path request_path = update_requests_folder(paths.state_dir) / (*owner + ".json");
  // A request that could not be looked at is neither gone nor ignored: the drain it asked for stays
  // noted and the next pass looks again.
  const auto request_type = platform::name_type(request_path);
  if (!request_type) return failure("look at the update request " + request_path.string() + ": " + request_type.error().text());
  if (*request_type == fs::file_type::not_found) {
    clear_drain_note(paths.state_dir, context.log);
    return quiet();
  }
  auto ignore = [&](std::string text) {
    clear_drain_note(paths.state_dir, context.log);
    return notice("ignoring the request" + text);
  };
  auto file = read_small_file(request_path, request_file_limit);
  if (!file) return ignore(": it isn't a small plain file with one name");
  auto maker = platform::descriptor_owner_sid(file->handle.get());
  if (!maker) return ignore(": can't read who made it: " + maker.error().text());
  if (*maker != *owner && *maker != service::administrators_sid && *maker != service::system_sid) {
    return ignore(": " + *maker + " made it, not the Host's owner " + *owner);
  }
  auto request = records::parse_update_request(file->bytes);
  if (!request) return ignore(": it isn't one: " + request.error());
  if (!records::request_is_valid(*request)) {
    return ignore(" for " + request->version + ": its version or window isn't one it takes");
  }

  auto installed = read_installed_version(paths.install_dir);
  if (!installed) return failure("the installed version is unreadable");

  const fs::path results = update_results_folder(paths.state_dir);
  bool final_request = false;
  if (auto said_file = read_small_file(results / (*owner + ".json"), request_file_limit)) {
    if (auto said = records::parse_said(said_file->bytes)) {
      final_request = said->request == request->scheduled_at && said->outcome != "waiting";
    }
  }
  if (!final_request) {
    auto seen = read_small_file(results / (*owner + ".seen.json"), request_file_limit);
    if (!seen || !seen_note_matches(seen->bytes, request->scheduled_at)) {
      auto note = nlohmann::json::object({{"request", request->scheduled_at}});
      if (auto written = write_json_value_atomic(results / (*owner + ".seen.json"), note); !written) {
        windows_log_line(context.log, "couldn't note the request as seen: " + written.error().text());
      }
    }
  }
  const std::uint64_t drain_now = now();
  if (auto wish = should_drain(*request, final_request, *installed, drain_now); wish.wanted) {
    if (auto written = write_json_value_atomic(update_drain_path(paths.state_dir), drain_note(wish.until, drain_now));
        !written) {
      windows_log_line(context.log, "couldn't note the drain night: " + written.error().text());
    }
  } else {
    clear_drain_note(paths.state_dir, context.log);
  }
  auto busy = update_busy_reason(paths.state_dir, request->window_end_at, request->drain);
  if (busy) busy = busy_reason_name(*busy);
  const std::uint64_t decided_at = now();
  auto decision = request_decision(*request, final_request, *installed, busy, decided_at);
  auto record = [&](const records::TimerResult& result) {
    record_update_result(paths.state_dir, *owner, result, request->version, context.log);
  };
  switch (decision.kind) {
    case DecisionKind::not_now:
      if (final_request) return quiet();
      if (decided_at < request->install_at) {
        return notice("the request for " + request->version + " waits for its window, which opens at " +
                      std::to_string(request->install_at));
      }
      return notice("the request for " + request->version + " wasn't installed: its window ended at " +
                    std::to_string(request->window_end_at));
    case DecisionKind::current:
      record({.request = request->scheduled_at, .outcome = "installed", .state = "installed", .reason = "",
              .installed_version = *installed, .opening_end = 0});
      return quiet();
    case DecisionKind::busy:
      record(waiting_result(request->scheduled_at, decision.busy_word, *installed, request->window_end_at));
      return quiet();
    case DecisionKind::install:
      break;
  }
  // The job blocks this thread; its network calls carry their own limits.
  auto job = run_requested_update(context.source, *owner, *installed, paths, *request, context.log, *held);
  if (job) return quiet();
  clear_drain_note(paths.state_dir, context.log);
  const std::string& word = job.error();
  if (word.starts_with("busy:")) {
    record(waiting_result(request->scheduled_at, busy_reason_name(word.substr(5)), *installed,
                          request->window_end_at));
  } else if (word == label_up_to_date) {
    record(failed_result(request->scheduled_at, "up_to_date", "current", *installed));
  } else {
    record(failed_result(request->scheduled_at, "check_failed", word, *installed));
  }
  return quiet();
}

void log_pass_end(UpdatePassContext& context, const PassEnd& end) {
  switch (end.kind) {
    case PassEnd::Kind::quiet:
      context.remembered_notice.reset();
      break;
    case PassEnd::Kind::notice:
      if (context.remembered_notice != end.text) {
        windows_log_line(context.log, end.text);
        context.remembered_notice = end.text;
      }
      break;
    case PassEnd::Kind::error:
      windows_log_line(context.log, "unattended update pass: " + end.text);
      context.remembered_notice.reset();
      break;
  }
}

std::vector<std::pair<std::string, std::optional<std::int64_t>>> request_folder_listing(const fs::path& state_dir) {
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> listing;
  std::error_code ec;
  fs::directory_iterator it(update_requests_folder(state_dir), ec);
  if (ec) return listing;
  // Stepped with a code: a step that fails ends the listing there rather than throwing.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    struct stat info{};
    std::optional<std::int64_t> stamp;
    if (::lstat(entry.path().c_str(), &info) == 0) {
      stamp = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    }
    listing.emplace_back(entry.path().filename().string(), stamp);
  }
  std::sort(listing.begin(), listing.end());
  return listing;
}

std::string panic_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(no message)";
  }
}

void run_windows_update(service::HostPaths paths) {
  UpdateLog log = open_update_log(paths.state_dir);
  quelby::platform::pause_for(std::chrono::seconds(10));
  try {
    finish_interrupted_update(paths, log.get());
  } catch (...) {
    windows_log_line(log.get(), "finishing an interrupted update panicked: " + panic_message(std::current_exception()));
  }
  quelby::platform::pause_for(std::chrono::seconds(120));
  UpdatePassContext context;
  context.paths = paths;
  context.log = log.get();
  for (;;) {
    try {
      log_pass_end(context, run_update_pass(context));
    } catch (...) {
      windows_log_line(log.get(), "unattended update pass panicked: " + panic_message(std::current_exception()));
      context.remembered_notice.reset();
    }
    auto first = request_folder_listing(paths.state_dir);
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(300)) {
      quelby::platform::pause_for(std::chrono::seconds(5));
      if (request_folder_listing(paths.state_dir) != first) break;
    }
  }
}

// ---- an interrupted run -------------------------------------------------------------------------

records::TimerResult interrupted_result(std::string_view phase, std::string installed_version, std::uint64_t request) {
  if (phase == "installing" || phase == "rolling_back") {
    return failed_result(request, "failed", "interrupted", std::move(installed_version));
  }
  return failed_result(request, "check_failed", "runner", std::move(installed_version));
}

namespace {

// Whether the owner's result file already tells the run of `request` (any outcome: a run that
// ended waiting is told too). Asked with no kept result, a waiting one may be an earlier run's of
// the same request: where this run cannot have ended waiting, owner_told_ended is the ask.
bool owner_told(const service::HostPaths& paths, const records::Plan& plan, const std::optional<std::string>& kept) {
  // The SID names a file: only the SID shape may reach the path.
  if (!records::looks_like_sid(plan.owner_sid)) return false;
  auto told = read_small_file(update_results_folder(paths.state_dir) / (plan.owner_sid + ".json"), plan_file_limit);
  if (!told) return false;
  if (kept) return told->bytes == *kept;
  auto result = records::parse_timer_result(told->bytes);
  return result && result->request == plan.request;
}

// A run whose plan or kept result the disk tore (read whole, yet not one): what is left to tell.
struct TornRun {
  std::optional<std::uint64_t> request;
  std::optional<std::string> owner_sid;
  std::string target;
  std::string_view reason;
  std::string cause;
};

constexpr std::string_view torn_plan_reason = "plan_unreadable";
constexpr std::string_view torn_result_reason = "result_unreadable";
constexpr std::string_view unkept_end_reason = "result_unkept";

TornRun torn_plan(std::string_view bytes, std::string cause) {
  const PlanLeft left = plan_left_of_torn(bytes);
  return {left.request, left.owner_sid, left.target.value_or(""), torn_plan_reason, std::move(cause)};
}

// Whether the owner's file already tells `request` as ended (any outcome but waiting). A waiting
// result of the request ends no run but its own: a later run of the same request (the busy host
// freed within its window) is still to be told.
bool owner_told_ended(const service::HostPaths& paths, const std::string& owner, std::uint64_t request) {
  // The SID names a file: only the SID shape may reach the path.
  if (!records::looks_like_sid(owner)) return false;
  auto told = read_small_file(update_results_folder(paths.state_dir) / (owner + ".json"), plan_file_limit);
  if (!told) return false;
  auto result = records::parse_timer_result(told->bytes);
  return result && result->request == request && result->outcome != "waiting";
}

// The names a torn run's folder may be kept under: "<run>.torn", then "<run>.torn.2" and on.
constexpr int torn_folder_names = 100;

// Sets a torn run's folder aside under the first of its kept names that nothing holds: one an
// earlier run of that name left there, or anything else there, stays as it was, and a taken name
// never keeps the run under its own name pass after pass. Answers the name it took.
platform::OsResult<fs::path> set_torn_run_aside(const fs::path& folder) {
  const fs::path first = platform::torn_file_copy_path(folder);
  std::optional<fs::path> free;
  for (int n = 1; n <= torn_folder_names && !free; ++n) {
    fs::path name = n == 1 ? first : fs::path(first.string() + "." + std::to_string(n));
    const auto type = platform::name_type(name);
    if (!type) return std::unexpected(type.error());
    if (*type == fs::file_type::not_found) free = std::move(name);
  }
  if (!free) {
    platform::OsError taken = platform::os_error_from_code(platform::win_error::file_exists);
    taken.message += " Every name " + folder.filename().string() + " could be kept under is taken.";
    return std::unexpected(std::move(taken));
  }
  // Only the service writes in the updater folder: the name found free stays so until this rename.
  std::error_code ec;
  fs::rename(folder, *free, ec);
  if (ec) return std::unexpected(platform::os_error_from_errno(ec.value()));
  return *free;
}

// Tells the owner, as failed with the cause in the log, a run the disk tore, then sets its folder
// aside whole as "<run>.torn" (or the next such name left free) beside it, where no pass removes
// it and nothing reads it as a run: true once both are on disk. Otherwise the folder stays under its name, the log says why, and the
// next pass tries again. The owner is the plan's when that much of it is left, else the recorded
// one; a run whose request is lost is told in the update status and the log, which no owner's file
// can take (the owner's application shows a result only for a request it made).
// The note a torn run's folder holds once its owner was told: a pass that sets the folder aside
// after a move that failed or was cut short tells it no more.
constexpr std::string_view torn_told_note = "told_as_torn";

// The note a torn run's folder holds while the update status alone tells it: the event number the
// status was to take. The status names no run, so a pass killed between the status and the note
// that it was told could not tell its own telling from none; a status at that number or past it is
// this telling, or a later one that an older telling must not replace.
constexpr std::string_view torn_telling_note = "telling_as_torn";
constexpr std::size_t torn_telling_note_limit = 64;

std::optional<std::uint64_t> noted_telling(const fs::path& note) {
  auto file = read_small_file(note, torn_telling_note_limit);
  if (!file) return std::nullopt;
  std::uint64_t seq = 0;
  const char* begin = file->bytes.data();
  const char* end = begin + file->bytes.size();
  while (end != begin && end[-1] == '\n') --end;
  auto [at, error] = std::from_chars(begin, end, seq);
  if (error != std::errc() || at != end) return std::nullopt;
  return seq;
}

// Tells the owner a torn run failed: true once it is stored.
bool tell_torn_result(const service::HostPaths& paths, const fs::path& folder, const TornRun& torn, std::FILE* log,
                      const UpdatePassLock&) {
  const std::string run = folder.filename().string();
  std::optional<std::string> owner = torn.owner_sid;
  if (!owner || !records::looks_like_sid(*owner)) owner = recorded_owner(paths.state_dir);
  const std::string installed = read_installed_version(paths.install_dir).value_or("");
  const records::TimerResult result =
      failed_result(torn.request.value_or(0), "failed", std::string(torn.reason), installed);
  const bool to_owner = owner && torn.request;
  const fs::path note = folder / std::string(torn_telling_note);
  const std::uint64_t next = next_update_status_event(paths.state_dir);
  const std::optional<std::uint64_t> noted = noted_telling(note);
  const bool status_told = noted && next > *noted;
  if (to_owner && owner_told_ended(paths, *owner, *torn.request)) {
    // The owner's file tells it (this telling, or a later result): only a status this telling
    // began and did not reach is written still.
    if (!noted || status_told) return true;
    return record_update_status(paths.state_dir, result, torn.target, log);
  }
  if (!to_owner) {
    windows_log_line(log, "update " + run + ": its " + (owner ? "request" : "owner") +
                              " could not be read; the update status alone tells it");
    if (status_told) {
      windows_log_line(log, "update " + run + ": the update status told it before");
      return true;
    }
  }
  if (auto written = platform::write_file_atomic(note, std::to_string(next) + "\n"); !written) {
    windows_log_line(log, "update " + run + ": couldn't note in its folder that it is being told: " +
                              written.error().text());
    return false;
  }
  if (to_owner) return record_update_result(paths.state_dir, *owner, result, torn.target, log);
  return record_update_status(paths.state_dir, result, torn.target, log);
}

bool tell_torn_run(const service::HostPaths& paths, const fs::path& folder, const TornRun& torn, std::FILE* log,
                   const UpdatePassLock& held) {
  const std::string run = folder.filename().string();
  const fs::path told_note = folder / std::string(torn_told_note);
  const auto told = platform::name_type(told_note);
  if (!told) {
    windows_log_line(log, "update " + run + ": " + torn.cause + "; couldn't look at whether it was told: " +
                              told.error().text() + "; its folder stays for a later pass");
    return false;
  }
  if (*told != fs::file_type::not_found) {
    windows_log_line(log, "update " + run + ": " + torn.cause + "; told before, keeping its folder aside");
  } else {
    windows_log_line(log, "update " + run + ": " + torn.cause + "; telling it as failed and keeping its folder aside");
    if (!tell_torn_result(paths, folder, torn, log, held)) {
      windows_log_line(log, "update " + run + ": the result isn't stored; its folder stays and it is told at a later pass");
      return false;
    }
    // A note that cannot be written only costs a second telling, should the move fail too.
    if (auto noted = platform::write_file_atomic(told_note, "told\n"); !noted)
      windows_log_line(log, "update " + run + ": couldn't note in its folder that it was told: " + noted.error().text());
  }
  auto aside = set_torn_run_aside(folder);
  if (!aside) {
    windows_log_line(log, "update " + run + ": couldn't set its folder aside: " + aside.error().text() +
                              "; it stays for a later pass");
    return false;
  }
  if (auto synced = platform::sync_folder(folder.parent_path()); !synced) {
    windows_log_line(log, "update " + run + ": its folder's move aside may not last: " + synced.error().text() +
                              "; the update state is noted at a later pass");
    return false;
  }
  windows_log_line(log, "update " + run + ": its folder is kept as " + aside->filename().string());
  return true;
}

}  // namespace

void finish_runs_left_open(const service::HostPaths& paths, std::FILE* log, std::chrono::milliseconds lock_wait) {
  under_update_passes(paths, log, lock_wait, "finishing the update runs left open",
                      [&](const UpdatePassLock& held) { finish_runs_left_open_holding(paths, log, held); });
}

void finish_runs_left_open_holding(const service::HostPaths& paths, std::FILE* log, const UpdatePassLock& held) {
  // A status a telling cut short still owes is written before anything is told: what follows takes
  // an owner's file that holds a run's result for that run told.
  (void)finish_due_update_status(paths.state_dir, log);
  const bool unreadable = update_state_unreadable(paths.state_dir);
  if (unreadable) windows_log_line(log, "the update state is unreadable; looking for a run it would have named");
  // A folder that cannot be listed or looked at may be the run the state named: an unreadable
  // state stays so (the next start looks again) rather than noted idle over it.
  bool all_told = true;
  const auto names = run_folder_names(paths, log, &all_told);
  for (const fs::path& folder : names) {
    const std::string run = folder.filename().string();
    const auto type = platform::name_type(folder);
    if (!type) {
      windows_log_line(log, "couldn't look at the update folder " + run + ": " + type.error().text() +
                                "; its run is told at a later start");
      all_told = false;
      continue;
    }
    if (*type != fs::file_type::directory) continue;
    // A runner at work may be the run the unreadable state named: it writes the state itself as it
    // goes, and an idle written over it now would be read as no run in flight.
    if (run_folder_in_use(folder)) {
      all_told = false;
      continue;
    }
    const RunFile plan_file = read_run_file(folder / "plan.json");
    if (plan_file.unread) {
      windows_log_line(log, "update " + run + ": couldn't read its plan: " + *plan_file.unread +
                                "; it is told at a later start");
      all_told = false;
      continue;
    }
    if (!plan_file.file) continue;
    auto plan = records::parse_update_plan(plan_file.file->bytes);
    if (!plan || !check_update_plan(*plan) || plan->run != run) {
      // A plan the disk tore is no "nothing to tell": the run may never have been told (and over
      // an unreadable state it may be the run the state named), so it is told and set aside, never
      // noted idle over and removed unseen.
      const std::string cause = !plan ? "its plan does not read as one: " + plan.error()
                                : !check_update_plan(*plan) ? std::string("its plan is not sane")
                                                            : "its plan names the run " + plan->run;
      if (unreadable) {
        // A task its delete leaves starts a runner that refuses: its plan is none, and the state
        // names no run of it.
        delete_boot_task(log);
        // What still works in the folder may change the program after it is told: told later.
        if (end_run_leftovers(folder, log).left) {
          windows_log_line(log, "update " + run + ": " + cause +
                                    "; what an earlier runner left still works in its folder; it is told at a later start");
          all_told = false;
          continue;
        }
      }
      if (!tell_torn_run(paths, folder, torn_plan(plan_file.file->bytes, cause), log, held)) all_told = false;
      continue;
    }
    // A result the runner kept is the one to tell; without one, only an unreadable state can hide
    // a run in flight (a readable idle state over a folder with a plan alone is a run told before).
    // One that is there but cannot be read is never told over as interrupted, nor removed.
    const KeptResult kept_file = read_kept_result(folder);
    if (kept_file.unread) {
      windows_log_line(log, "update " + run + ": couldn't read the result it kept: " + *kept_file.unread +
                                "; it is told at a later start");
      all_told = false;
      continue;
    }
    if (kept_file.torn) {
      const TornRun torn{plan->request, plan->owner_sid, plan->target, torn_result_reason, *kept_file.torn};
      if (!tell_torn_run(paths, folder, torn, log, held)) all_told = false;
      continue;
    }
    const std::optional<records::TimerResult>& kept = kept_file.result;
    std::optional<std::string> kept_bytes;
    if (kept) kept_bytes = serialize_update_result(*kept);
    if (!kept && !unreadable) continue;
    if (!owner_told(paths, *plan, kept_bytes)) {
      records::TimerResult result;
      if (kept) {
        windows_log_line(log, "update " + run + " had ended without telling its result; telling it now");
        result = *kept;
      } else {
        windows_log_line(log, "update " + run + " may have been interrupted; telling it as interrupted");
        // A task its delete leaves starts a runner that refuses: the state names no run of it.
        delete_boot_task(log);
        // What still works in the folder may change the program after it is told: told later.
        if (end_run_leftovers(folder, log).left) {
          windows_log_line(log, "update " + run +
                                    ": what an earlier runner left still works in its folder; it is told at a later start");
          all_told = false;
          continue;
        }
        const std::string installed = read_installed_version(paths.install_dir).value_or("");
        result = interrupted_result("installing", installed, plan->request);
      }
      if (!record_update_result(paths.state_dir, plan->owner_sid, result, plan->target, log)) {
        windows_log_line(log, "update " + run + ": the result isn't stored; it is told at a later start");
        all_told = false;
        continue;
      }
    }
    // Told: the kept result goes. One that stays is told again only over an older result.
    if (auto removed = platform::remove_own_file(folder / std::string(kept_result_file)); !removed)
      windows_log_line(log, "update " + run + ": couldn't remove the result it kept: " + removed.error().text());
  }
  if (unreadable && all_told) {
    if (auto idle = write_update_state(paths.state_dir, "idle", "", 0); !idle)
      windows_log_line(log, "couldn't rewrite the unreadable update state: " + idle.error().text());
  }
}

namespace {

// Runs whose giving up neither the state's count, nor the mark in the run's folder, nor the removal
// of the runner's copy kept (a disk that refuses every change): this service holds their run lock,
// so that a runner a boot task left starts on none of them (it refuses as beside another runner),
// until a later pass gives the run up whole. The service's end lets them go with the process.
struct HeldGivenUpRuns {
  std::mutex mutex;
  std::map<std::string, platform::FileLock> locks;
};

HeldGivenUpRuns& held_given_up_runs() {
  static HeldGivenUpRuns held;
  return held;
}

bool holding_given_up_run(const std::string& run) {
  auto& held = held_given_up_runs();
  std::lock_guard guard(held.mutex);
  return held.locks.contains(run);
}

// Whether the run is held now (by this service, from this call or an earlier one).
bool hold_given_up_run(const fs::path& folder, const std::string& run, std::string& cause) {
  auto& held = held_given_up_runs();
  std::lock_guard guard(held.mutex);
  if (held.locks.contains(run)) return true;
  auto lock = take_run_lock(folder);
  if (!lock) {
    cause = lock.error().text();
    return false;
  }
  held.locks.emplace(run, std::move(*lock));
  return true;
}

void let_go_of_given_up_run(const std::string& run) {
  auto& held = held_given_up_runs();
  std::lock_guard guard(held.mutex);
  held.locks.erase(run);
}

}  // namespace

namespace {

// The owner's request a pass took up, as what outlives a run's folder keeps it: the recorded owner's
// request still waiting in the requests folder, which the pass noted as seen (the note every pass
// writes before a run of the request can start). None when either is gone or they name different
// requests: nothing then says which request a run was for.
std::optional<Request> request_taken_up(const service::HostPaths& paths, const std::string& owner) {
  // The SID names a file: only the SID shape may reach the path.
  if (!records::looks_like_sid(owner)) return std::nullopt;
  auto file = read_small_file(update_requests_folder(paths.state_dir) / (owner + ".json"), request_file_limit);
  if (!file) return std::nullopt;
  auto request = records::parse_update_request(file->bytes);
  if (!request || !records::request_is_valid(*request)) return std::nullopt;
  auto seen = read_small_file(update_results_folder(paths.state_dir) / (owner + ".seen.json"), request_file_limit);
  if (!seen || !seen_note_matches(seen->bytes, request->scheduled_at)) return std::nullopt;
  return *request;
}

// A run in flight whose folder went with its plan: its owner, where what is kept still names the
// owner and the request, is told the run was lost (a runner that never started, or an installation
// whose end nothing recorded); otherwise the log says so in the words the owner would have been
// shown. Whether the run may be closed.
bool tell_lost_run(const service::HostPaths& paths, const std::string& run, const records::State& state,
                   std::FILE* log, const UpdatePassLock&) {
  const std::string installed = read_installed_version(paths.install_dir).value_or("");
  const bool started = state.phase != "starting";
  const std::string reason = started ? std::string(unkept_end_reason) : label_runner;
  const std::optional<std::string> owner = recorded_owner(paths.state_dir);
  const std::optional<Request> request = owner ? request_taken_up(paths, *owner) : std::nullopt;
  if (!request) {
    windows_log_line(log, "update " + run + ": its folder is gone with its plan, and nothing kept names the " +
                              (owner ? "request" : "owner") + " it was for, so no owner is told; what the owner " +
                              "would have been told: " + update_failed_message(reason, installed));
    return true;
  }
  if (owner_told_ended(paths, *owner, request->scheduled_at)) return true;
  windows_log_line(log, "update " + run + ": its folder is gone with its plan; telling the owner's request " +
                            std::to_string(request->scheduled_at) + " as lost");
  const records::TimerResult result =
      failed_result(request->scheduled_at, started ? "failed" : "check_failed", reason, installed);
  if (record_update_result(paths.state_dir, *owner, result, request->version, log)) return true;
  windows_log_line(log, "update " + run + ": the result isn't stored; the run stays open to tell it at the next start");
  return false;
}

// Whether the run may be closed: its owner was told, or nothing kept says whom to tell.
bool tell_runner_never_started(const service::HostPaths& paths, const fs::path& folder, const std::string& run,
                               const records::State& state, std::FILE* log, const UpdatePassLock& held) {
  const RunFile plan_file = read_run_file(folder / "plan.json");
  if (plan_file.unread) {
    windows_log_line(log, "update " + run + ": couldn't read its plan: " + *plan_file.unread +
                              "; the run stays open to tell it at the next start");
    return false;
  }
  if (!plan_file.file) return tell_lost_run(paths, run, state, log, held);
  auto plan = records::parse_update_plan(plan_file.file->bytes);
  // A runner that never started ended nothing waiting: a waiting result of its request is an
  // earlier run's.
  if (!plan || !check_update_plan(*plan) || plan->run != run || owner_told_ended(paths, plan->owner_sid, plan->request))
    return true;
  const records::TimerResult result = failed_result(plan->request, "check_failed", label_runner,
                                                    read_installed_version(paths.install_dir).value_or(""));
  if (record_update_result(paths.state_dir, plan->owner_sid, result, plan->target, log)) return true;
  windows_log_line(log, "update " + run + ": the result isn't stored; the run stays open to tell it at the next start");
  return false;
}

}  // namespace

void finish_interrupted_update(const service::HostPaths& paths, std::FILE* log, std::chrono::milliseconds lock_wait) {
  under_update_passes(paths, log, lock_wait, "finishing an interrupted update",
                      [&](const UpdatePassLock& held) { finish_interrupted_update_holding(paths, log, held); });
}

void finish_interrupted_update_holding(const service::HostPaths& paths, std::FILE* log, const UpdatePassLock& held) {
  // As in finish_runs_left_open_holding: the owner's file that tells a run is taken for the run told.
  (void)finish_due_update_status(paths.state_dir, log);
  const records::State state = read_update_state(paths.state_dir);
  auto run = active_run(state);
  if (!run) {
    finish_runs_left_open_holding(paths, log, held);
    return;
  }
  const fs::path folder = run_folder(paths, *run);
  // A run this service holds since a giving up the disk refused whole has no runner in it.
  if (!holding_given_up_run(*run) && run_folder_in_use(folder)) return;
  // Only a runner surely gone makes the run one whose folder is gone: a look that failed would note
  // the state idle, and the update in flight would be neither finished nor rolled back.
  const auto runner = platform::name_type(folder / std::string(runner_file_name));
  if (!runner) {
    windows_log_line(log, "update " + *run + " was in flight, but its runner could not be looked at: " +
                              runner.error().text() + "; it is finished at a later start");
    return;
  }
  // A run due to be given up is given up without its runner: a giving up the disk refused removes the
  // runner's copy so that nothing carries the run on, and its owner is still to be told.
  //
  // A runner that could neither keep its result nor tell it removed its own copy: a run a runner
  // worked in (its lock is there; a copy that never started leaves none) whose owner was not told
  // is given up now, told as one whose end could not be recorded, and never resumed to install again.
  const bool end_unkept = [&] {
    if (*runner == fs::file_type::regular || state.resumes >= resume_limit) return false;
    if (platform::name_type(folder / "lock").value_or(fs::file_type::not_found) != fs::file_type::regular) return false;
    const RunFile plan_file = read_run_file(folder / "plan.json");
    if (plan_file.unread || !plan_file.file) return false;
    auto plan = records::parse_update_plan(plan_file.file->bytes);
    if (!plan || !check_update_plan(*plan) || plan->run != *run) return false;
    // A giving up of it stopped after its mark in the folder (its result told, or not yet; its status
    // or its close not yet written) is given up again: the mark tells the same end whole, and goes
    // once the run is closed.
    if (platform::name_type(folder / std::string(kept_result_file)).value_or(fs::file_type::not_found) !=
        fs::file_type::not_found)
      return true;
    // Its runner told no end (it removed its copy for that), and never a waiting one after its
    // installers: a waiting result of its request is an earlier run's.
    return !owner_told_ended(paths, plan->owner_sid, plan->request);
  }();
  if (*runner != fs::file_type::regular && state.resumes < resume_limit && !end_unkept) {
    windows_log_line(log, "update " + *run + " was in flight but its folder is gone");
    // A runner that never started leaves its plan: its owner, told nothing of the run where the
    // service stopped or the disk refused before the pass said the runner failed, is told so now,
    // before the run is closed; a result that cannot be stored keeps the run for the next start.
    if (!tell_runner_never_started(paths, folder, *run, state, log, held)) return;
    // A state that still names the run is met again at the next start, which writes it again.
    if (auto written = write_update_state(paths.state_dir, "idle", "", 0); !written)
      windows_log_line(log, "couldn't note the update state as idle: " + written.error().text());
    return;
  }
  // What the run's installer left in its TEMP goes first: on a disk it filled, the count below
  // and the result need that space.
  empty_installer_temp(folder, log);
  if (end_unkept) {
    windows_log_line(log, "update " + *run + ": its runner could neither keep nor tell how it ended; giving up");
  } else if (state.resumes < resume_limit) {
    // A resume that is not counted could repeat without end: no count stored, no runner started.
    if (auto counted = write_update_state(paths.state_dir, state.phase, *run, state.resumes + 1); !counted) {
      windows_log_line(log, "couldn't count the resume of update " + *run + ": " + counted.error().text() +
                        "; it is finished at a later start");
      return;
    }
    windows_log_line(log, "finishing update " + *run + ", which a restart interrupted");
    if (auto started = start_update_runner(paths, *run); !started) {
      windows_log_line(log, "couldn't start the update runner: " + started.error());
    }
    return;
  } else {
    windows_log_line(log, "update " + *run + ": its runner stopped " + std::to_string(resume_limit) + " times; giving up");
  }
  // A task its delete leaves starts a runner that refuses once the state is idle, noted below, and
  // one that still finds the run named (that write failed) tells the result kept below instead.
  delete_boot_task(log);
  // Nothing of the run may change the installed program after the result says what is there: what
  // cannot be ended keeps the run open, as a runner at work in it does.
  if (end_run_leftovers(folder, log).left) {
    windows_log_line(log, "update " + *run +
                              ": what an earlier runner left still works in its folder; the run stays open to give it up "
                              "at the next start");
    return;
  }
  // Noted first, in the state a runner reads before it installs: a runner a boot task left refuses
  // the run from here on, also where the mark below cannot be written. A count that cannot be noted
  // leaves that to the mark.
  // A run whose runner removed its own copy needs no count: no runner is left to refuse, and a count
  // noted would have the next start take the run for one whose resumes ran out.
  bool count_noted = end_unkept || state.resumes >= given_up_resumes;
  if (!count_noted) {
    if (auto noted = write_update_state(paths.state_dir, state.phase, *run, given_up_resumes); !noted) {
      windows_log_line(log, "update " + *run + ": couldn't note in the update state that it is given up: " +
                                noted.error().text());
    } else {
      count_noted = true;
    }
  }
  // The result goes first: stopped before the state is idle, the next start gives up again and
  // records the same result, where the other order would leave the owner never told.
  // A plan that may be there but could not be read keeps the run open; one that reads but is none
  // is told with its folder set aside, before the state is idle.
  const RunFile plan_file = read_run_file(folder / "plan.json");
  if (plan_file.unread) {
    windows_log_line(log, "update " + *run + ": couldn't read its plan: " + *plan_file.unread +
                              "; the run stays open to tell it at the next start");
    return;
  }
  // A run given up whose plan went with its folder is told from what else is kept, as one whose
  // folder is gone before its resumes ran out.
  if (!plan_file.file && !tell_lost_run(paths, *run, state, log, held)) return;
  std::optional<records::Plan> plan;
  if (plan_file.file) {
    auto parsed = records::parse_update_plan(plan_file.file->bytes);
    if (parsed && check_update_plan(*parsed)) {
      plan = *parsed;
    } else {
      const std::string cause =
          parsed ? std::string("its plan is not sane") : "its plan does not read as one: " + parsed.error();
      if (!tell_torn_run(paths, folder, torn_plan(plan_file.file->bytes, cause), log, held)) return;
    }
  }
  if (plan) {
    // One that may be there but cannot be read may be the run's own end: it is neither told over as
    // interrupted nor written over by the mark below, and the run stays open for a start whose read
    // passes.
    const KeptResult kept = read_kept_result(folder);
    if (kept.unread) {
      windows_log_line(log, "update " + *run + ": couldn't read the result it kept: " + *kept.unread +
                                "; the run stays open to give it up at the next start");
      return;
    }
    // One the disk tore is told as such with the folder kept aside whole, as a pass tells it: the
    // mark below would write over what is left of the run's own end.
    if (kept.torn) {
      const TornRun torn{plan->request, plan->owner_sid, plan->target, torn_result_reason, *kept.torn};
      if (!tell_torn_run(paths, folder, torn, log, held)) return;
    } else {
      // A run that had ended but could not store its result kept it in the folder: that result is
      // the one to tell, not that the run was interrupted.
      const std::string installed = read_installed_version(paths.install_dir).value_or("");
      const records::TimerResult result =
          kept.result ? *kept.result
          : end_unkept ? failed_result(plan->request, "failed", std::string(unkept_end_reason), installed)
                       : interrupted_result(state.phase, installed, plan->request);
      const fs::path kept_path = folder / std::string(kept_result_file);
      // The giving up is marked in the run's folder before the owner is told and the run closed: a
      // runner of the run finds the result kept there before anything else and tells it again, never
      // carries the run on, should the state still name the run (its idle write failed) when a boot
      // task its delete left starts it. Without the mark the owner is told nothing, and the run stays
      // open for the next start to give up again.
      if (auto marked = replace_update_file(kept_path, serialize_update_result(result)); !marked) {
        std::string stays = "; the run stays open to give it up at the next start";
        // The folder does not say the run is given up: the runner's copy goes (a removal needs no
        // room on a full disk), so that no runner a boot task left carries the run on, and the next
        // start gives the run up without it. The count in the state is no answer to that: the copy
        // is of the build that started the run, and one older than the count never reads it.
        const fs::path copy = folder / std::string(runner_file_name);
        if (auto removed = platform::remove_own_file(copy); !removed) {
          const std::string not_removed = removed.error().text();
          // Nothing on the disk says the run is given up: the service itself keeps any runner out.
          std::string not_held;
          if (hold_given_up_run(folder, *run, not_held)) {
            stays += "; its copy could not be removed (" + not_removed +
                     "), so this service holds the run's lock, and no runner carries the run on meanwhile";
          } else {
            stays += std::string(count_noted ? ", and a runner of a build that does not read the state's count"
                                             : ", and a runner started for it meanwhile") +
                     " may carry it on: its copy could not be removed: " + not_removed +
                     ", nor the run's lock held: " + not_held;
          }
        }
        windows_log_line(log, "update " + *run + ": couldn't keep in its folder that it is given up: " +
                                  marked.error().text() + stays);
        return;
      }
      if (!record_update_result(paths.state_dir, plan->owner_sid, result, plan->target, log)) {
        windows_log_line(log, "update " + *run + ": the result isn't stored; the run stays open to tell it at the next start");
        return;
      }
    }
  }
  if (auto closed = write_update_state(paths.state_dir, "idle", "", 0); !closed) {
    windows_log_line(log, "update " + *run + ": couldn't close the run: " + closed.error().text() +
                              "; the next start closes it, and a runner started for it meanwhile installs nothing");
    return;
  }
  // Told (or set aside torn) and closed: a runner a task left refuses the run by its state now.
  let_go_of_given_up_run(*run);
  // Told and closed: the mark goes. One that stays is told again only over an older result.
  if (auto removed = platform::remove_own_file(folder / std::string(kept_result_file)); !removed)
    windows_log_line(log, "update " + *run + ": couldn't remove the result it kept: " + removed.error().text());
}

}  // namespace quelby::update
