#include "testing/local_service/local_service.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "platform/windows_executable.hpp"
#include "testing/http_server.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/room_server/loopback_room_server.hpp"
#include "testing/tls_front.hpp"

namespace quelby::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view session_prefix = "sess_";
constexpr std::string_view host_key_prefix = "host_";

// Why this computer cannot take over the workspace here, in each language of the window: the
// stand-in runs no hosting election, so the Cell stays as it is.
std::string no_election_reason(std::string_view locale) {
  static constexpr std::pair<std::string_view, std::string_view> reasons[] = {
      {"de", "Der lokale Ersatz des Quelby-Dienstes führt keine Wahl des Hosting-Computers durch; Ihr Arbeitsbereich bleibt, wo er ist."},
      {"es", "El sustituto local del servicio de Quelby no elige dónde se aloja tu espacio de trabajo; se queda donde está."},
      {"fr", "Le substitut local du service Quelby ne choisit pas où votre espace de travail est hébergé ; il reste où il est."},
      {"it", "Il sostituto locale del servizio Quelby non sceglie dove ospitare il tuo spazio di lavoro; resta dov'è."},
      {"pt-BR", "O substituto local do serviço Quelby não escolhe onde seu espaço de trabalho é hospedado; ele fica onde está."},
      {"he", "השירות המקומי שמחליף את Quelby אינו בוחר היכן סביבת העבודה שלך מתארחת; היא נשארת במקומה."},
  };
  for (const auto& [language, text] : reasons)
    if (locale == language) return std::string(text);
  return "The local stand-in of the Quelby service does not choose where your workspace is hosted; it stays where it is.";
}
constexpr std::size_t max_backups_listed = 50;
// Where hosted backups are uploaded to; the address is handed out with each backup.
constexpr std::string_view object_store_path = "/object-store/";
constexpr std::string_view update_manifest_path = "/app-updates/k2k-host/manifest";
// Where the demo build puts the service's web application and its downloads page (see the demo preset).
constexpr std::string_view web_app_path = "/app";
constexpr std::string_view downloads_page_path = "/download";
constexpr std::string_view update_download_path = "/app-updates/k2k-host/download/setup.exe";

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  return platform::to_hex(raw);
}

std::string base64url_sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string now_text() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::optional<std::string> query_value(const RecordedHttpRequest& request, std::string_view name) {
  auto parsed = boost::urls::parse_origin_form(request.target);
  if (!parsed) return std::nullopt;
  auto params = parsed->params();
  auto it = params.find(name);
  if (it == params.end() || !(*it).has_value) return std::nullopt;
  return std::string((*it).value);
}

// The sign-in only ever hands a code to the product's own listener on this machine.
bool is_loopback_callback(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed || parsed->scheme() != "http" || parsed->has_userinfo() || parsed->has_query()) return false;
  return parsed->host_type() == boost::urls::host_type::ipv4 && parsed->host_ipv4_address().is_loopback() &&
         parsed->path() == "/cb";
}

ScriptedResponse json_answer(int status, const json& body) { return ScriptedResponse::json(status, body.dump()); }

ScriptedResponse error_answer(int status, std::string_view detail) {
  return json_answer(status, json{{"detail", detail}});
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// One plain HTTP GET on the loopback, as a browser would send it; the status and Location.
struct Fetched {
  int status = 0;
  std::string location;
  std::string body;
};

std::expected<Fetched, std::string> loopback_get(const std::string& address) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed || parsed->scheme() != "http" || parsed->host_type() != boost::urls::host_type::ipv4 ||
      !parsed->host_ipv4_address().is_loopback()) {
    return std::unexpected("not a loopback address: " + address);
  }
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(std::string(parsed->host())),
                                     static_cast<unsigned short>(parsed->port_number()));
    socket.connect(endpoint);
    std::string target = std::string(parsed->encoded_resource());
    if (target.empty()) target = "/";
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, std::string(parsed->encoded_host_and_port()));
    request.set(http::field::connection, "close");
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    Fetched fetched;
    fetched.status = static_cast<int>(response.result_int());
    fetched.location = std::string(response[http::field::location]);
    fetched.body = std::move(response.body());
    return fetched;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("loopback request failed: ") + e.what());
  }
}

}  // namespace

std::expected<std::string, std::string> stamp_release(const LocalServiceOptions& options, const fs::path& release) {
  const std::string& from = options.release_program_version;
  const std::string& to = options.offered_version;
  if (from.empty() || from.size() != to.size()) {
    return std::unexpected("the offered version " + to + " must be as long as the released program's " + from);
  }
  std::ifstream in(options.release_program, std::ios::binary);
  if (!in) return std::unexpected("cannot read the released program " + options.release_program.string());
  std::error_code ec;
  fs::create_directories(release.parent_path(), ec);
  const fs::path writing = release.string() + ".writing";
  std::ofstream out(writing, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot write the release " + writing.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  auto emit = [&](std::string_view bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
  };
  // Each read is searched together with the bytes kept from the last one, so a version text that
  // spans two reads is found; the last size-1 bytes wait for the next read. The search goes on
  // after the last replacement, never into it, so the copy is what one pass over the whole file makes.
  constexpr std::size_t read_size = 1 << 20;
  std::string window;
  std::size_t searched = 0;
  std::vector<char> chunk(read_size);
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    window.append(chunk.data(), got);
    for (std::size_t at; (at = window.find(from, searched)) != std::string::npos; searched = at + to.size()) {
      window.replace(at, from.size(), to);
    }
    if (got == 0) break;
    const std::size_t sent = window.size() - std::min(window.size(), from.size() - 1);
    emit(std::string_view(window).substr(0, sent));
    window.erase(0, sent);
    searched = searched > sent ? searched - sent : 0;
  }
  emit(window);
  out.close();
  if (!out || in.bad()) return std::unexpected("cannot write the release " + writing.string());
  fs::permissions(writing, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::rename(writing, release, ec);
  if (ec) return std::unexpected("cannot put the release in place: " + ec.message());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &length);
  return platform::to_hex(std::span<const std::uint8_t>(sum, length));
}

namespace {

// The installer the self-updater is offered. Run elevated with "/P /UPDATE /R", it copies the
// release next to the installed program, checks the copy against the digest its signed bytes carry,
// renames it into place, and with /R starts the program again once the program that started the
// installer (the one being replaced) has closed, its output going to `log` (appended) when given.
std::string release_installer_script(const fs::path& release, const std::string& digest, const fs::path& target,
                                     const std::string& version, const fs::path& log) {
  const std::string output = log.empty() ? std::string(">/dev/null") : ">>'" + log.string() + "'";
  return "#!/bin/sh\n"
         "# Quelby Host " + version + ", installed from the local Quelby service.\n"
         "set -eu\n"
         "release='" + release.string() + "'\n"
         "digest='" + digest + "'\n"
         "target='" + target.string() + "'\n"
         "replacing_parent=no\n"
         // The parent through the script's own folder (its stat's fourth field): $PPID is this
         // namespace's id, which /proc may show otherwise.
         "read -r own < /proc/self/stat; own=${own##*\") \"}; own=${own#* }; parent=${own%% *}\n"
         "[ \"$(readlink -f /proc/$parent/exe 2>/dev/null || true)\" = \"$(readlink -f \"$target\" || true)\" ] && replacing_parent=yes\n"
         "mkdir -p \"$(dirname \"$target\")\"\n"
         "next=\"$(mktemp \"$target.XXXXXX\")\"\n"
         "trap 'rm -f \"$next\"' EXIT\n"
         "cp \"$release\" \"$next\"\n"
         "[ \"$(sha256sum <\"$next\" | cut -d' ' -f1)\" = \"$digest\" ] || { echo 'the release does not match this installer' >&2; exit 1; }\n"
         "chmod 755 \"$next\"\n"
         "mv -f \"$next\" \"$target\"\n"
         "trap - EXIT\n"
         "case \" $* \" in *' /R '*)\n"
         "  if [ \"$replacing_parent\" = yes ]; then\n"
         "    tries=0\n"
         "    while kill -0 \"$PPID\" 2>/dev/null && [ \"$tries\" -lt 600 ]; do sleep 0.1; tries=$((tries + 1)); done\n"
         "  fi\n"
         "  \"$target\" </dev/null " + output + " 2>&1 &\n"
         "esac\n"
         "echo \"Quelby Host " + version + " installed\"\n";
}

// What the offered installer runs: with a released program, the real install of its stamped copy
// in place of the installed program; without one, a line saying that it ran.
std::expected<std::string, std::string> installer_payload(const LocalServiceOptions& options) {
  if (options.release_program.empty()) {
    return "#!/bin/sh\necho \"Quelby Host " + options.offered_version + " installer ran: $*\"\n";
  }
  auto program_files = platform::known_folder_path(platform::KnownFolder::ProgramFiles);
  if (!program_files) return std::unexpected("the Program Files folder: " + program_files.error());
  const fs::path target = *program_files / "Quelby Host" / "Quelby Host.exe";
  const fs::path release = options.state_dir / "release" / "Quelby Host.exe";
  // The installer quotes its paths in single quotes.
  for (const fs::path* path : {&target, &release, &options.restarted_program_log}) {
    if (path->string().find('\'') != std::string::npos) {
      return std::unexpected("the path " + path->string() + " cannot be carried by the installer");
    }
  }
  auto digest = stamp_release(options, release);
  if (!digest) return std::unexpected(digest.error());
  return release_installer_script(release, *digest, target, options.offered_version, options.restarted_program_log);
}

json read_json_file(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return json();
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

}  // namespace

// Everything the owner did: the coordinator's side in <state>/service.json, the host daemon's in
// <state>/daemon.json (the demo may run the two in separate processes).
struct LocalService::State {
  std::vector<std::string> sessions;
  json hosts = json::array();
  json backups = json::array();
  // The host daemon's side: the enrolled host and its controls.
  std::optional<std::string> daemon_host_id;
  json controls = json::object();

  json coordinator_json() const { return json{{"sessions", sessions}, {"hosts", hosts}, {"backups", backups}}; }
  json daemon_json() const {
    return json{{"daemon_host_id", daemon_host_id ? json(*daemon_host_id) : json()}, {"controls", controls}};
  }
  static State from_json(const json& document) {
    State state;
    if (!document.is_object()) return state;
    if (auto it = document.find("sessions"); it != document.end() && it->is_array()) {
      for (const auto& s : *it)
        if (s.is_string()) state.sessions.push_back(s.get<std::string>());
    }
    if (auto it = document.find("hosts"); it != document.end() && it->is_array()) state.hosts = *it;
    if (auto it = document.find("backups"); it != document.end() && it->is_array()) state.backups = *it;
    if (auto it = document.find("daemon_host_id"); it != document.end() && it->is_string())
      state.daemon_host_id = it->get<std::string>();
    if (auto it = document.find("controls"); it != document.end() && it->is_object()) state.controls = *it;
    return state;
  }
};

struct LocalService::Parts {
  LocalServiceOptions options;
  std::unique_ptr<MinisignTool> updater_key;
  std::unique_ptr<MinisignTool> pack_key;
  std::unique_ptr<HttpServer> coordinator;
  std::unique_ptr<TlsFront> secure_front;
  TestCertificates certificates;
  std::unique_ptr<PipeDaemon> daemon;
  std::unique_ptr<LoopbackRoomServer> room;
  RoomServerOptions room_options;
  // The signed newer release the self-updater is offered, made once at start.
  std::string release_installer;

  std::mutex mutex;
  State state;
  // Sign-in codes waiting for their exchange: code → (challenge, redirect).
  std::map<std::string, std::pair<std::string, std::string>> codes;

  // The object store and the release downloads are reached over TLS, as the product requires.
  std::string secure_base() const { return secure_front ? secure_front->base_url() : coordinator->base_url(); }

  fs::path coordinator_file() const { return options.state_dir / "service.json"; }
  fs::path daemon_file() const { return options.state_dir / "daemon.json"; }

  // Failing to keep state loses only the next run's memory of it; the answer stands.
  void save() { (void)platform::write_file_atomic(coordinator_file(), state.coordinator_json().dump(2)); }
  void save_daemon() { (void)platform::write_file_atomic(daemon_file(), state.daemon_json().dump(2)); }

  bool signed_in(const RecordedHttpRequest& request) {
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) return false;
    std::string token = header->substr(7);
    return std::find(state.sessions.begin(), state.sessions.end(), token) != state.sessions.end();
  }

  json* host(std::string_view id) {
    for (auto& h : state.hosts)
      if (h.value("host_id", "") == id) return &h;
    return nullptr;
  }

  ScriptedResponse sign_in_page(const RecordedHttpRequest& request, std::string_view provider) {
    auto redirect = query_value(request, "redirect");
    auto challenge = query_value(request, "code_challenge");
    if (!redirect || !challenge || !is_loopback_callback(*redirect) || challenge->empty()) {
      return ScriptedResponse::text(400, "This sign-in link is incomplete.");
    }
    boost::urls::url approve("/auth/approve");
    approve.params().set("redirect", *redirect);
    approve.params().set("code_challenge", *challenge);
    if (auto state = query_value(request, "state")) approve.params().set("state", *state);
    std::string page =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in to Quelby</title>"
        "<style>body{font-family:sans-serif;max-width:28rem;margin:4rem auto;padding:0 1rem}"
        "a.button{display:inline-block;padding:.6rem 1.2rem;background:#1d4ed8;color:#fff;border-radius:.4rem;"
        "text-decoration:none}</style></head><body><h1>Sign in to Quelby</h1><p>The Quelby Host app on this "
        "computer asks to sign in as <strong>" +
        platform::xml_escape(options.owner_email) + "</strong> (" + platform::xml_escape(provider) +
        ").</p><p><a class=\"button\" id=\"approve\" href=\"" + platform::xml_escape(approve.buffer()) +
        "\">Approve and sign in</a></p><p><small>Local stand-in of the Quelby service.</small></p></body></html>";
    return ScriptedResponse::text(200, page).with_header("Content-Type", "text/html; charset=utf-8");
  }

  // The pages of the service's web application and the downloads page, which the program opens in
  // the browser: the stand-in has none of them, and its page says so.
  ScriptedResponse web_page_not_served(const std::string& path) {
    std::string page =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not part of the local stand-in</title>"
        "<style>body{font-family:sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem}</style></head><body>"
        "<h1 id=\"not-served\">Not part of the local stand-in</h1><p>Quelby Host opened <code>" +
        platform::xml_escape(path) +
        "</code>, a page of the Quelby web application. The local stand-in of the Quelby service that this "
        "demo runs against serves only what Quelby Host itself asks of the service, not the web "
        "application's pages.</p></body></html>";
    return ScriptedResponse::text(404, page).with_header("Content-Type", "text/html; charset=utf-8");
  }

  ScriptedResponse approve(const RecordedHttpRequest& request) {
    auto redirect = query_value(request, "redirect");
    auto challenge = query_value(request, "code_challenge");
    if (!redirect || !challenge || !is_loopback_callback(*redirect)) {
      return ScriptedResponse::text(400, "This sign-in link is incomplete.");
    }
    std::string code = random_hex(16);
    codes[code] = {*challenge, *redirect};
    // The state the sign-in sent comes back with the code, as an OAuth server hands it back.
    boost::urls::url location(*redirect);
    location.params().set("code", code);
    if (auto state = query_value(request, "state")) location.params().set("state", *state);
    return ScriptedResponse::status_only(302).with_header("Location", std::string(location.buffer()));
  }

  ScriptedResponse exchange(const RecordedHttpRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return error_answer(400, "expected a JSON object");
    std::string code = body.value("code", "");
    auto it = codes.find(code);
    if (it == codes.end()) return error_answer(400, "unknown or used code");
    auto [challenge, redirect] = it->second;
    codes.erase(it);
    if (base64url_sha256(body.value("code_verifier", "")) != challenge || body.value("redirect_uri", "") != redirect) {
      return error_answer(400, "the code does not belong to this sign-in");
    }
    std::string session = std::string(session_prefix) + random_hex(24);
    state.sessions.push_back(session);
    save();
    return json_answer(200, json{{"session", session}});
  }

  ScriptedResponse register_host(const RecordedHttpRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return error_answer(400, "expected a JSON object");
    // The first computer enrolled is the one the demo's Cell was set up on, under the id its
    // setup record names; later ones are new enrolments with ids of their own.
    std::string id = state.hosts.empty() && !options.first_host_id.empty()
                         ? options.first_host_id
                         : std::string(host_key_prefix) + random_hex(8);
    json entry = {{"host_id", id},
                  {"label", body.value("label", "this computer")},
                  {"platform", body.value("platform", "")},
                  {"created", now_text()},
                  {"revoked", false},
                  {"ownership", "person"},
                  {"sharing_scope", "me"},
                  {"can_change_sharing", true},
                  {"take_turns_state", "off"},
                  {"take_turns_available", true},
                  {"can_change_take_turns", true},
                  {"slot_capacity", 2},
                  {"slots_taken", 0}};
    state.hosts.push_back(entry);
    save();
    json answer = entry;
    answer["api_key"] = id + "." + random_hex(24);
    return json_answer(200, answer);
  }

  json* backup(std::string_view id) {
    for (auto& b : state.backups)
      if (b.value("backupId", "") == id) return &b;
    return nullptr;
  }

  // A backup is announced, then uploaded to the object store (a route of this server), then
  // completed; only then is it listed as verified.
  ScriptedResponse prepare_backup(const RecordedHttpRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("cell_id") || !body["cell_id"].is_string() ||
        !body.contains("size_bytes") || !body["size_bytes"].is_number_unsigned()) {
      return error_answer(422, "cell_id and size_bytes are needed");
    }
    std::string id = "cellbackup_" + random_hex(16);
    state.backups.push_back(json{{"backupId", id},
                                 {"cellId", body["cell_id"]},
                                 {"generation", body.value("generation", std::uint64_t{0})},
                                 {"state", "pending"},
                                 {"sizeBytes", body["size_bytes"]},
                                 {"ciphertextDigest", body.value("ciphertext_digest", "")},
                                 {"createdAt", static_cast<double>(std::time(nullptr))}});
    save();
    return json_answer(200, json{{"backupId", id},
                                 {"uploadUrl", secure_base() + std::string(object_store_path) + id},
                                 {"uploadHeaders", {{"Content-Type", "application/octet-stream"}}}});
  }

  ScriptedResponse store_object(const RecordedHttpRequest& request, std::string_view id) {
    json* b = backup(id);
    if (!b) return ScriptedResponse::status_only(404);
    std::error_code ec;
    fs::create_directories(options.state_dir / "objects", ec);
    if (!platform::write_file_atomic(options.state_dir / "objects" / std::string(id), request.body)) {
      return ScriptedResponse::status_only(500);
    }
    (*b)["uploadedBytes"] = request.body.size();
    save();
    return ScriptedResponse::status_only(200);
  }

  ScriptedResponse complete_backup(std::string_view id, const RecordedHttpRequest&) {
    json* b = backup(id);
    if (!b) return error_answer(404, "no such backup");
    if (b->value("uploadedBytes", std::uint64_t{0}) != b->value("sizeBytes", std::uint64_t{1})) {
      return error_answer(409, "the upload is incomplete");
    }
    (*b)["state"] = "verified";
    (*b)["verifiedAt"] = static_cast<double>(std::time(nullptr));
    save();
    return json_answer(200, json::object());
  }

  // The self-updater's manifest: one newer release for this platform, signed with the updater key,
  // its trusted comment naming the version as a release signing does.
  ScriptedResponse update_manifest() {
    const std::string secure = secure_base();
    std::string signature = updater_key->sign_with_comment(
        release_installer, "timestamp:" + std::to_string(std::time(nullptr)) + "\tversion:" + options.offered_version);
    // No release notes: the window shows a release's notes as they come, and a stand-in's own
    // sentence would be English in every language.
    json manifest = {{"version", options.offered_version},
                     {"pub_date", now_text()},
                     {"platforms",
                      {{"windows-x86_64",
                        {{"url", secure + std::string(update_download_path)}, {"signature", base64_standard(signature)}}}}}};
    return json_answer(200, manifest);
  }

  ScriptedResponse backups_list() {
    json listed = json::array();
    for (const auto& b : state.backups) {
      if (listed.size() >= max_backups_listed) break;
      listed.push_back(b);
    }
    return json_answer(200, json{{"backups", listed}});
  }

  ScriptedResponse coordinator_answer(const RecordedHttpRequest& request) {
    // The server records every request for tests; the stand-in runs for hours and never reads them.
    coordinator->clear_requests();
    std::lock_guard lock(mutex);
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (method == "GET" && path == "/auth/email") return sign_in_page(request, "email");
    if (method == "GET" && path == "/auth/google/login") return sign_in_page(request, "Google");
    if (method == "GET" && path == "/auth/apple/login") return sign_in_page(request, "Apple");
    if (method == "GET" && path == "/auth/approve") return approve(request);
    if (method == "GET" && (path == web_app_path || path.starts_with(std::string(web_app_path) + "/") ||
                            path == downloads_page_path)) {
      return web_page_not_served(path);
    }
    if (method == "POST" && path == "/auth/app/token") return exchange(request);
    if (method == "GET" && path == "/auth/providers") {
      return json_answer(200, json{{"google", true}, {"apple", false}, {"email", true}});
    }
    if (path == "/auth/logout") {
      if (auto header = request.header("Authorization"); header && header->starts_with("Bearer ")) {
        std::erase(state.sessions, header->substr(7));
        save();
      }
      return json_answer(200, json::object());
    }
    if (method == "PUT" && path.starts_with(object_store_path)) {
      return store_object(request, std::string_view(path).substr(object_store_path.size()));
    }
    if (method == "GET" && path == update_manifest_path) return update_manifest();
    if (method == "GET" && path == update_download_path) return ScriptedResponse::blob(release_installer);
    if (!signed_in(request)) return error_answer(401, "not signed in");

    const auto segments = path_segments(path);
    if (method == "GET" && path == "/me") {
      return json_answer(200, json{{"email", options.owner_email}, {"role", "owner"}, {"customer_id", options.owner_customer_id}});
    }
    if (path == "/me/hosts") {
      if (method == "POST") return register_host(request);
      return json_answer(200, json{{"hosts", state.hosts}});
    }
    if (segments.size() == 3 && (segments[0] == "me" || segments[0] == "fleet") && segments[1] == "hosts" &&
        method == "GET") {
      if (json* h = host(segments[2])) return json_answer(200, *h);
      return error_answer(404, "no such host");
    }
    if (segments.size() == 4 && segments[0] == "me" && segments[1] == "hosts" &&
        segments[3] == "private-network-enrollment") {
      // The workspace's overlay network is not run by the stand-in: it says so the way the
      // service does when the network cannot be had, without a sentence of its own, so the
      // window says it in the owner's language ("Not available right now"), not "Being set up".
      return json_answer(503, json{{"detail", {{"state", "unavailable"}, {"retry_after_s", 3600}}}});
    }
    if (method == "GET" && path == "/me/cell-hosting/eligibility") {
      // The stand-in runs no hosting election: it says so as the service says a computer may not
      // host the workspace, with its reason in the language the host asks in.
      return json_answer(200, json{{"role", "owner"},
                                   {"can_elect", false},
                                   {"reason", no_election_reason(request.header("X-K2K-UI-Locale").value_or("en"))},
                                   {"active_on_this_host", false},
                                   {"election_on_this_host", false}});
    }
    if (path == "/me/cell-backups") return method == "POST" ? prepare_backup(request) : backups_list();
    if (method == "POST" && segments.size() == 4 && segments[0] == "me" && segments[1] == "cell-backups" &&
        segments[3] == "complete") {
      return complete_backup(segments[2], request);
    }
    return error_answer(404, "not part of the local stand-in");
  }

  std::string daemon_answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    std::string path = request.path.substr(0, request.path.find('?'));
    if (path == "/healthz") return http_answer(200, json{{"status", "ok"}, {"auth_state", "ok"}}.dump());
    if (path == "/info") {
      json info = {{"vm_backend", "hyperv"}, {"host_profile", "personal"}, {"vm_provider", {{"available", true}}}};
      if (state.daemon_host_id) info["host_id"] = *state.daemon_host_id;
      return http_answer(200, info.dump());
    }
    if (path == "/vms") return http_answer(200, json{{"vms", json::array()}}.dump());
    if (path == "/enrollment" && request.method == "POST") {
      json body = json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("host_id") || !body["host_id"].is_string()) {
        return http_answer(400, R"({"error":"invalid_enrollment"})", "Bad Request");
      }
      state.daemon_host_id = body["host_id"].get<std::string>();
      save_daemon();
      return http_answer(200, R"({"ok":true})");
    }
    if (path == "/enrollment") return http_answer(200, json::object().dump());
    if (path == "/controls" && request.method == "POST") {
      json body = json::parse(request.body, nullptr, false);
      if (!body.is_object()) return http_answer(400, R"({"error":"invalid_controls","detail":"not an object"})", "Bad Request");
      body.erase("expectedControls");
      state.controls = body;
      save_daemon();
      return http_answer(200, state.controls.dump());
    }
    if (path == "/controls") return http_answer(200, state.controls.dump());
    if (path == "/host-agent") return http_answer(200, json{{"enabled", false}}.dump());
    if (path == "/host-agent/activity") return http_answer(200, json{{"items", json::array()}}.dump());
    if (path == "/activity") {
      return http_answer(200, json{{"version", 1},
                                   {"state", "idle"},
                                   {"activities", json::array()},
                                   {"unavailable", json::array()},
                                   {"paused", false}}
                                  .dump());
    }
    // No procedure is being run with the owner.
    if (path == "/apprentice/run" && request.method == "GET") return http_answer(200, "null");
    // The demo runs the desktop publisher on its own display, which needs no approval to be
    // watched or used; the window words that in the owner's language.
    if (path == "/desktop/permissions") {
      return http_answer(200, json{{"available", true}, {"screen", true}, {"accessibility", true}}.dump());
    }
    if (path == "/environments") return http_answer(200, json{{"environments", json::array()}}.dump());
    if (path == "/golden/status") return http_answer(200, json{{"state", "absent"}}.dump());
    // The stand-in has no runtime releases to give: its channel answers, and offers none, so the
    // host says that no runtime is offered rather than that the channel is down.
    if (path == "/cell-runtime/offer" && request.method == "GET") {
      return http_answer(200, json{{"mode", "paused"}, {"global_revision", "local-stand-in"},
                                   {"reason", "the local stand-in serves no Cell runtime releases"}}
                                  .dump());
    }
    return http_answer(404, R"({"error":"not_found"})", "Not Found");
  }
};

std::expected<std::unique_ptr<LocalService>, std::string> LocalService::start(LocalServiceOptions options) {
  std::error_code ec;
  fs::create_directories(options.state_dir / "keys" / "updater", ec);
  fs::create_directories(options.state_dir / "keys" / "packs", ec);
  if (ec) return std::unexpected("cannot make the state folder " + options.state_dir.string() + ": " + ec.message());
  fs::permissions(options.state_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  std::unique_ptr<LocalService> service(new LocalService());
  service->parts_ = std::make_unique<Parts>();
  Parts& parts = *service->parts_;
  parts.options = options;
  parts.updater_key = std::make_unique<MinisignTool>(options.state_dir / "keys" / "updater");
  parts.pack_key = std::make_unique<MinisignTool>(options.state_dir / "keys" / "packs");
  if (parts.updater_key->public_key_line().size() != 56 || parts.pack_key->public_key_line().size() != 56) {
    return std::unexpected(std::string("minisign could not make the signing keys"));
  }
  json kept = read_json_file(parts.coordinator_file());
  if (json daemon = read_json_file(parts.daemon_file()); kept.is_object() && daemon.is_object()) {
    kept.update(daemon);
  } else if (daemon.is_object()) {
    kept = daemon;
  }
  parts.state = State::from_json(kept);
  if (options.serve_coordinator) {
    auto coordinator = HttpServer::listen_on(options.port);
    if (!coordinator) return std::unexpected("the stand-in's coordinator: " + coordinator.error());
    parts.coordinator = std::move(*coordinator);
    parts.coordinator->set_handler("", "/", [&parts](const RecordedHttpRequest& r) { return parts.coordinator_answer(r); },
                                   PathMatch::prefix);
  }
  if (options.serve_coordinator) {
    // The self-updater and the object store speak only HTTPS: a TLS front with the stand-in's own
    // authority passes them to the coordinator. The certificates last a day, so each start makes
    // new ones.
    fs::create_directories(options.state_dir / "tls", ec);
    auto certificates = make_test_certificates(options.state_dir / "tls");
    if (!certificates) return std::unexpected("the stand-in's certificates: " + certificates.error());
    parts.certificates = *certificates;
    auto front = TlsFront::start(parts.certificates, parts.coordinator->port(), options.tls_port);
    if (!front) return std::unexpected("the stand-in's TLS front: " + front.error());
    parts.secure_front = std::move(*front);
    auto installer = installer_payload(options);
    if (!installer) return std::unexpected(installer.error());
    parts.release_installer = platform::build_executable_image(
        {{"FileVersion", options.offered_version}, {"ProductVersion", options.offered_version},
         {"ProductName", "Quelby Host"}},
        *installer, 64 * 1024);
  }
  if (options.serve_room) {
    // The room keeps only the last few pictures it relays: it may run for hours.
    parts.room_options.token = "pub_" + random_hex(16);
    parts.room_options.viewer_tokens["view_" + random_hex(16)] = {"viewer", {}};
    parts.room_options.kept_access_units = 8;
    auto room = LoopbackRoomServer::start(parts.room_options);
    if (!room) return std::unexpected("the media room: " + room.error());
    parts.room = std::move(*room);
  }
  if (options.serve_daemon_pipe) {
    PipeDaemon::Options pipe;
    pipe.pipe_name = options.pipe_name;
    pipe.record_requests = false;
    auto daemon = PipeDaemon::start(pipe);
    if (!daemon) return std::unexpected("the host daemon's pipe: " + daemon.error());
    parts.daemon = std::move(*daemon);
    parts.daemon->set_handler([&parts](const RecordedRequest& r) { return parts.daemon_answer(r); });
  }
  return service;
}

LocalService::~LocalService() { stop(); }

void LocalService::stop() {
  if (!parts_) return;
  if (parts_->daemon) parts_->daemon->stop();
  parts_->room.reset();
  if (parts_->secure_front) parts_->secure_front->stop();
  if (parts_->coordinator) parts_->coordinator->stop();
}

std::string LocalService::base_url() const { return parts_->coordinator ? parts_->coordinator->base_url() : std::string(); }

std::string LocalService::secure_base_url() const {
  return parts_->secure_front ? parts_->secure_front->base_url() : std::string();
}

std::filesystem::path LocalService::certificate_authority_file() const { return parts_->certificates.ca_file; }

std::string LocalService::room_url() const { return parts_->room ? parts_->room->url() : std::string(); }

std::string LocalService::room_publisher_token() const { return parts_->room_options.token; }

std::string LocalService::room_viewer_token() const {
  return parts_->room_options.viewer_tokens.empty() ? std::string() : parts_->room_options.viewer_tokens.begin()->first;
}

std::string LocalService::updater_public_key_file() const { return parts_->updater_key->public_key(); }

std::string LocalService::runtime_pack_public_key_line() const { return parts_->pack_key->public_key_line(); }

std::expected<void, std::string> LocalService::approve_sign_in(const std::string& sign_in_address) const {
  auto page = loopback_get(sign_in_address);
  if (!page) return std::unexpected(page.error());
  if (page->status != 200) return std::unexpected("the sign-in page answered " + std::to_string(page->status));
  const std::string marker = "id=\"approve\" href=\"";
  auto at = page->body.find(marker);
  if (at == std::string::npos) return std::unexpected(std::string("the sign-in page has no approve button"));
  at += marker.size();
  std::string href = page->body.substr(at, page->body.find('"', at) - at);
  for (std::size_t amp; (amp = href.find("&amp;")) != std::string::npos;) href.replace(amp, 5, "&");
  auto approved = loopback_get(base_url() + href);
  if (!approved) return std::unexpected(approved.error());
  if (approved->status != 302 || approved->location.empty()) {
    return std::unexpected("approving answered " + std::to_string(approved->status));
  }
  auto callback = loopback_get(approved->location);
  if (!callback) return std::unexpected(callback.error());
  return {};
}

}  // namespace quelby::testing
