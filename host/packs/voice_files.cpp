// The voice files and the status the interface shows: the installation record, the voice
// configuration with its bearer tokens, the voice state file, and the small shared checks.
#include <sys/stat.h>

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "host/cell/cell_config_access.hpp"
#include "host/common/own_paths.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/json_record.hpp"
#include "host/foundation/machine_identity.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/saved_form.hpp"
#include "host/packs/runtime_pack.hpp"
#include "host/packs/voice_checks.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"
#include "platform/bounded_log.hpp"
#include "platform/environment.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/ascii.hpp"
#include "platform/machine_root.hpp"
#include "platform/writer_mark.hpp"

namespace quelby::packs {

namespace fs = std::filesystem;
using foundation::native_text;
using records::CellSupervisorConfig;

const foundation::RecordSchema<Installation>& json_schema(std::type_identity<Installation>) {
  using foundation::field;
  static const foundation::RecordSchema<Installation> schema{
      "Installation",
      {
          field("owner", &Installation::owner).required(),
          field("cell_id", &Installation::cell_id).required(),
          field("customer_id", &Installation::customer_id).required(),
          field("generation", &Installation::generation).required(),
          field("runtime", &Installation::runtime).required(),
          field("release", &Installation::release).required(),
          field("enabled", &Installation::enabled).required(),
          field("update_automatically", &Installation::update_automatically).required(),
          field("revision", &Installation::revision).required(),
      }};
  return schema;
}

std::expected<Installation, std::string> parse_installation(std::string_view text) {
  return foundation::read_json_text<Installation>(text, json_schema(std::type_identity<Installation>{}),
                                                  {.max_bytes = voice_file_cap});
}

std::string installation_to_json(const Installation& installation) {
  return foundation::write_json_text(installation, json_schema(std::type_identity<Installation>{}));
}

namespace {

std::string config_unavailable() {
  return native_text("native.voice.config_unavailable", "Voice configuration is not available");
}

bool json_unsigned_equals(const nlohmann::json& value, std::uint64_t expected) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == expected;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) == expected;
  return false;
}

std::string localize(foundation::NativeError error) { return foundation::localize_message(std::move(error)); }

}  // namespace

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool json_integer_equals(const nlohmann::json& value, std::int64_t expected) {
  if (value.is_number_unsigned())
    return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  if (value.is_number_integer()) return value.get<std::int64_t>() == expected;
  return false;
}

std::optional<std::string> disk_failure_cause(std::string_view said) {
  // The download and the extractor word the system's failures either in the C library's words
  // ("No space left on device") or already in the owner's.
  for (int error : {ENOSPC, EDQUOT, EIO, EROFS, EFBIG}) {
    const platform::OsError os = platform::os_error_from_errno(error);
    if (said.find(::strerrordesc_np(error)) != std::string_view::npos ||
        (error != EROFS && said.find(os.message) != std::string_view::npos))
      return os.text();
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> voice_root() {
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(localize(root.error()));
  return *root / "voice";
}

fs::path voice_config_path(const CellSupervisorConfig& config) {
  // Appended to the text: a data home ".../data" gives the sibling ".../data.voice.json".
  return fs::path(config.data_home.string() + ".voice.json");
}

fs::path voice_state_path(const CellSupervisorConfig& config) {
  return fs::path(config.data_home.string() + ".voice-status.json");
}

std::expected<std::string, std::string> read_private_voice_file(const fs::path& path) {
  // Owner, access list and size are those of the descriptor the configuration is read from.
  auto bytes = records::read_file_private_to_current_user(path, voice_file_cap);
  if (bytes) return std::move(*bytes);
  const auto code = bytes.error().code;
  if (code == platform::win_error::file_not_found) return std::unexpected(config_unavailable());
  if (code == platform::win_error::access_denied || code == platform::file_error::reparse_point_encountered ||
      code == platform::file_error::file_too_large)
    return std::unexpected(
        native_text("native.voice.config_not_private", "Voice configuration must be a private regular file"));
  return std::unexpected(native_text("native.voice.config_unreadable", "Voice configuration could not be read"));
}

std::expected<std::optional<nlohmann::json>, std::string> read_voice_config(const CellSupervisorConfig& config) {
  const fs::path path = voice_config_path(config);
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && status.type() != fs::file_type::not_found) return std::unexpected(ec.message());
  if (status.type() == fs::file_type::not_found) return std::optional<nlohmann::json>{};
  auto bytes = read_private_voice_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded())
    return std::unexpected(native_text("native.voice.config_invalid", "Voice configuration is invalid"));
  const bool own = value.is_object() && value.contains("managed_by") && value["managed_by"] == voice_owner &&
                   value.contains("cell_id") && value["cell_id"].is_string() &&
                   value["cell_id"].get<std::string>() == config.cell_id && value.contains("customer_id") &&
                   json_integer_equals(value["customer_id"], config.customer_id);
  if (!own)
    return std::unexpected(native_text(
        "native.voice.separately_managed",
        "This computer already has separately managed voice services. They will be preserved."));
  return std::optional<nlohmann::json>(std::move(value));
}

std::string new_voice_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  return records::base64url_encode(bytes);
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

namespace {

// The models of the installed bundle; any failure gives empty models and no multilingual one.
VoiceServiceModels installed_models(const Installation& installation) {
  auto root = voice_root();
  if (!root || !is_hex64(installation.runtime)) return {};
  auto manifest = read_voice_manifest(*root / "runtimes" / installation.runtime);
  if (!manifest) return {};
  auto models = select_voice_services(manifest->services);
  if (!models) return {};
  return std::move(*models);
}

bool has_multilingual_memory() {
  auto memory = voice_services().physical_memory();
  return memory && *memory >= voice_multilingual_memory;
}

}  // namespace

std::expected<void, std::string> install_voice_config(const CellSupervisorConfig& config,
                                                      const Installation& installation) {
  auto existing = read_voice_config(config);
  if (!existing) return std::unexpected(existing.error());
  const VoiceServiceModels models = installed_models(installation);

  nlohmann::json credentials;
  if (*existing && (*existing)->contains("credentials")) {
    credentials = (**existing)["credentials"];
  } else {
    credentials = {{std::string(asr_token_env), new_voice_token()},
                   {std::string(speech_token_env), new_voice_token()},
                   {std::string(meeting_token_env), new_voice_token()}};
  }
  nlohmann::json agents = nlohmann::json::array();
  if (*existing && (*existing)->contains("meeting_browser_agents")) agents = (**existing)["meeting_browser_agents"];

  nlohmann::json out = nlohmann::json::object();
  const VoicePorts ports = voice_ports();
  const std::string speech_url = "http://127.0.0.1:" + std::to_string(ports.speech);
  out["asr"] = {{"model", models.asr_model},
                {"protocol", "nemo"},
                {"token_env", asr_token_env},
                {"url", "http://127.0.0.1:" + std::to_string(ports.asr)}};
  if (models.multilingual && has_multilingual_memory()) {
    out["asr_multilingual"] = {{"languages", models.multilingual->languages},
                               {"model", models.multilingual->model_alias},
                               {"protocol", "nemo"},
                               {"token_env", asr_token_env},
                               {"url", "http://127.0.0.1:8799"}};
  }
  out["cell_id"] = config.cell_id;
  out["credentials"] = std::move(credentials);
  out["customer_id"] = config.customer_id;
  out["detect"] = {{"protocol", "quelby"}, {"token_env", speech_token_env}, {"url", speech_url}};
  out["enabled"] = installation.enabled;
  out["generation"] = config.generation;
  out["host_name"] = foundation::host_name();
  out["managed_by"] = voice_owner;
  out["meeting_browser_agents"] = std::move(agents);
  out["meeting_supervisor"] = {{"token_env", meeting_token_env}, {"url", "http://127.0.0.1:8877"}};
  out["meeting_worker_placement"] = "customer";
  out["placement"] = "customer";
  out["release"] = installation.release;
  out["runtime_revision"] = installation.revision;
  out["speech"] = {{"model", models.speech_model},
                   {"protocol", "quelby"},
                   {"token_env", speech_token_env},
                   {"url", speech_url}};
  // nlohmann keeps object keys in byte order, which is the order the file is written in.
  auto written = records::write_private_file(voice_config_path(config), out.dump());
  if (!written) return std::unexpected(localize(written.error()));
  return {};
}

VoicePorts voice_ports_from(const char* under_test, bool machine_root_under_test) {
  if (under_test == nullptr || !machine_root_under_test) return {};
  // "ASR,SPEECH": two decimal ports, each from 1024, and different; anything else moves nothing.
  const std::string_view text(under_test);
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return {};
  auto port = [](std::string_view digits) -> std::optional<std::uint16_t> {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (!platform::is_ascii_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1024 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  };
  const auto asr = port(text.substr(0, comma));
  const auto speech = port(text.substr(comma + 1));
  if (!asr || !speech || *asr == *speech) return {};
  return VoicePorts{*asr, *speech};
}

VoicePorts voice_ports() {
  const auto under_test = platform::environment_value(voice_ports_under_test_env);
  return voice_ports_from(under_test ? under_test->c_str() : nullptr, platform::machine_root().has_value());
}

bool installation_matches_cell(const Installation& installation, const CellSupervisorConfig& config) {
  return installation.owner == voice_owner && installation.cell_id == config.cell_id &&
         installation.customer_id == config.customer_id && installation.generation == config.generation &&
         is_hex64(installation.runtime);
}

std::optional<Installation> read_voice_installation() {
  auto root = voice_root();
  if (!root) return std::nullopt;
  auto bytes = read_private_voice_file(*root / "installation.json");
  if (!bytes) return std::nullopt;
  auto installation = parse_installation(*bytes);
  if (!installation) return std::nullopt;
  return std::move(*installation);
}

std::expected<void, std::string> write_voice_installation(const Installation& installation) {
  auto root = voice_root();
  if (!root) return std::unexpected(root.error());
  auto written = records::write_private_file(*root / "installation.json", installation_to_json(installation));
  if (!written) return std::unexpected(localize(written.error()));
  return {};
}

std::expected<void, std::string> write_voice_state(const CellSupervisorConfig& config, std::string_view runtime_revision,
                                                   std::string_view state, std::optional<std::uint64_t> download_percent,
                                                   std::optional<foundation::NativeError> detail) {
  nlohmann::json out = {{"cell_id", config.cell_id},
                        {"download_percent", nullptr},
                        {"generation", config.generation},
                        {"runtime_revision", runtime_revision},
                        {"state", state},
                        {"updated_at", cell::unix_now_secs()}};
  if (download_percent) out["download_percent"] = *download_percent;
  // Said in the reader's language: kept as the message's saved form.
  if (detail) foundation::saved_form_to_value(*detail, out["detail"]);
  // The reader, another process, takes a state that says voice runs or works only while its writer
  // does: one left by a killed installer or supervisor is history.
  if (auto mark = platform::this_process_mark()) out["writer"] = platform::writer_mark_json(*mark);
  auto written = records::write_private_file(voice_state_path(config), out.dump());
  if (!written) return std::unexpected(localize(written.error()));
  return {};
}

void note_voice_state(const CellSupervisorConfig& config, std::string_view runtime_revision, std::string_view state,
                      std::optional<std::uint64_t> download_percent) {
  auto written = write_voice_state(config, runtime_revision, state, download_percent);
  if (!written)
    std::cerr << "couldn't record the voice state \"" << platform::outside_text(state)
              << "\": " << platform::outside_text(written.error()) << "\n";
}

namespace {

struct StateDetail {
  std::string_view state;
  std::string_view key;
  std::string_view english;
};

constexpr StateDetail state_details[] = {
    {"ready", "native.voice.status_ready",
     "Listening, speaking, and turn detection are responding on this computer."},
    {"stopped", "native.voice.status_stopped",
     "Voice is stopped on this computer. Your workspace privacy choice is unchanged."},
    {"starting", "native.voice.status_starting", "Starting voice services and checking that they respond…"},
    {"stopping", "native.voice.status_stopping", "Stopping voice services before removing models…"},
    {"installing", "native.voice.status_installing", "Checking and installing the voice models…"},
    {"downloading", "native.voice.status_downloading", "Downloading the supported English voice bundle…"},
    {"needs_attention", "native.voice.status_needs_attention",
     "Voice could not start. Repair voice to retry. Your privacy settings remain in place."},
};

std::string state_detail(std::string_view state) {
  for (const auto& row : state_details)
    if (row.state == state) return native_text(row.key, row.english);
  return native_text("native.voice.status_not_installed",
                     "Set up English voice models on this computer. No API key is needed.");
}

// A decimal number without sign, leading zero or anything after it, at most `largest`.
std::optional<std::uint64_t> plain_number(std::string_view text, std::uint64_t largest) {
  std::uint64_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc{} || end != text.data() + text.size() || (text.size() > 1 && text[0] == '0') ||
      value > largest)
    return std::nullopt;
  return value;
}

// The kernel keeps 15 bytes of a process's name, which is what names a holder.
constexpr std::size_t process_name_limit = 15;

// The supervisor's own words about a held port, rebuilt from the port and the holder a state's
// detail names. The file is another program's writing: a code other than these words', a parameter
// they do not have or lack, another message as a parameter, words where a number stands, or a name
// the supervisor would not have shown (controls, direction marks, longer than the kernel keeps)
// give none, so that nothing of the file's own text reaches the owner.
std::optional<foundation::NativeError> held_port_detail(const nlohmann::json& value) {
  auto said = foundation::saved_form_from_value(value);
  if (!said || !said->code) return std::nullopt;
  const auto& words = voice_held_port_words;
  const std::string& code = *said->code;
  std::vector<std::string_view> names;
  if (code == words.another_account_key) names = {"port", "uid"};
  else if (code == words.this_account_key) names = {"pid", "port", "program"};
  else if (code == words.this_account_unnamed_key || code == words.not_known_key) names = {"port"};
  else return std::nullopt;
  if (said->params.size() != names.size()) return std::nullopt;
  for (std::string_view name : names) {
    auto param = said->params.find(std::string(name));
    if (param == said->params.end() || param->second.code || !param->second.params.empty()) return std::nullopt;
  }
  const auto text = [&](const char* name) -> const std::string& { return said->params.at(name).text; };
  const auto port = plain_number(text("port"), 65535);
  if (!port || *port == 0) return std::nullopt;
  cell::PortHolder holder;
  holder.not_known = code == words.not_known_key;
  holder.this_account = code != words.another_account_key;
  if (!holder.this_account) {
    const auto uid = plain_number(text("uid"), std::numeric_limits<uid_t>::max());
    if (!uid) return std::nullopt;
    holder.uid = static_cast<uid_t>(*uid);
  } else if (code == words.this_account_key) {
    const auto pid = plain_number(text("pid"), std::numeric_limits<pid_t>::max());
    const std::string& program = text("program");
    if (!pid || *pid == 0 || program.empty() || program.size() > process_name_limit ||
        platform::shown_process_name(program) != program)
      return std::nullopt;
    holder.process = platform::PortHoldingProcess{static_cast<pid_t>(*pid), program};
  }
  return cell::held_port_refusal(static_cast<std::uint16_t>(*port), holder, words);
}

}  // namespace

VoiceStatus voice_status() {
  VoiceStatus status;
  status.host_name = foundation::host_name();
  auto config = cell::load_cell_supervisor_config();
  if (!config) {
    status.detail = state_detail(status.state);
    return status;
  }
  std::optional<Installation> installation = read_voice_installation();
  if (installation && !installation_matches_cell(*installation, *config)) installation.reset();
  if (installation) {
    status.release = installation->release;
    status.installed = installation->enabled;
    status.update_automatically = installation->update_automatically;
    status.state = installation->enabled ? "starting" : "stopping";
  }

  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> detail;
  std::error_code present;
  const bool state_present =
      fs::symlink_status(voice_state_path(*config), present).type() != fs::file_type::not_found && !present;
  auto bytes = read_private_voice_file(voice_state_path(*config));
  nlohmann::json file = bytes ? nlohmann::json::parse(*bytes, nullptr, false) : nlohmann::json();
  // A state file that is there but cannot be read, or was read back torn or empty, is no record of
  // nothing: what the supervisor last said is unknown, so neither starting nor stopping is told.
  if (installation && state_present && !file.is_object()) status.state = "needs_attention";
  if (bytes) {
    if (file.is_object()) {
      const bool same_cell = file.contains("cell_id") && file["cell_id"].is_string() &&
                             file["cell_id"].get<std::string>() == config->cell_id && file.contains("generation") &&
                             json_unsigned_equals(file["generation"], config->generation);
      const nlohmann::json state = file.value("state", nlohmann::json());
      const bool revision_matches = installation && file.contains("runtime_revision") &&
                                    file["runtime_revision"].is_string() &&
                                    file["runtime_revision"].get<std::string>() == installation->revision;
      const bool in_progress = state.is_string() && (state == "installing" || state == "downloading");
      const bool runs = state.is_string() && (state == "ready" || state == "starting" || state == "stopping");
      // A state that says something is under way holds only while its writer runs: the one a
      // killed installer or supervisor left is history.
      const auto writer = platform::writer_mark_from_json(file.value("writer", nlohmann::json()));
      // A supervisor of an earlier version marked nothing: the voice loop runs inside the
      // supervisor, so what it said holds while a supervisor of this account serves its pipe.
      const bool unmarked_loop = runs && !file.contains("writer");
      const bool writer_gone = writer ? !platform::writer_runs(*writer)
                                      : !(unmarked_loop && cell::account_supervisor_pipe_present());
      // An installation whose installer is gone went no further: what is installed tells the state.
      const bool abandoned = in_progress && writer_gone;
      if (same_cell && !abandoned && (revision_matches || in_progress)) {
        status.state = state.is_string() ? state.get<std::string>() : "needs_attention";
        // Nothing runs the bundle, starts or stops it, once the supervisor that said so is gone.
        const bool gone_loop = runs && writer_gone;
        if (gone_loop) status.state = "needs_attention";
        const nlohmann::json percent = file.value("download_percent", nlohmann::json());
        if (!gone_loop &&
            (percent.is_number_unsigned() || (percent.is_number_integer() && percent.get<std::int64_t>() >= 0)))
          status.download_percent = percent.get<std::uint64_t>();
        const nlohmann::json at = file.value("updated_at", nlohmann::json());
        updated_at = at.is_number_unsigned() ? at.get<std::uint64_t>() : 0;
        // Why voice needs attention, when the supervisor said it (a port another program holds) and
        // still runs: a supervisor gone since may have named a port long free and a holder long gone.
        const bool writer_runs = writer && platform::writer_runs(*writer);
        if (status.state == "needs_attention" && state == "needs_attention" && writer_runs && file.contains("detail")) {
          if (auto held = held_port_detail(file["detail"])) detail = localize(std::move(*held));
        }
      }
    }
  }
  if (status.state == "ready") {
    const std::uint64_t now = cell::unix_now_secs();
    const std::uint64_t at = updated_at.value_or(0);
    // A stamp after now means the clock was set back since it was written: how long ago the loop
    // last answered is unknown, so it is not taken for fresh.
    const bool fresh = at <= now && now - at < 30;
    status.ready = installation && installation->enabled && fresh;
    if (!status.ready) status.state = "needs_attention";
  }
  status.detail = status.state == "needs_attention" && detail ? *detail : state_detail(status.state);
  return status;
}

std::string voice_status_json(const VoiceStatus& status) {
  // Keys in the record's order, which is not byte order: written by hand.
  nlohmann::ordered_json out;
  out["state"] = status.state;
  out["detail"] = status.detail;
  out["release"] = status.release;
  out["hostName"] = status.host_name;
  out["supported"] = status.supported;
  out["installed"] = status.installed;
  out["ready"] = status.ready;
  out["updateAutomatically"] = status.update_automatically;
  out["downloadPercent"] = status.download_percent ? nlohmann::ordered_json(*status.download_percent) : nullptr;
  return out.dump();
}

std::expected<void, std::string> check_voice_capacity(const fs::path& folder) {
  // What a killed download reserved for the rest of the bundle is not taken: it is given back first.
  release_abandoned_reservations(folder, voice_pack);
  auto space = voice_services().free_space(folder);
  auto memory = voice_services().physical_memory();
  if (!space || !memory || *space < voice_min_free_space || *memory < voice_min_memory)
    return std::unexpected(native_text(
        "native.voice.capacity",
        "Voice needs at least 8 GB of memory and 12 GB of free space. Free space or choose another computer."));
  return {};
}

std::expected<void, std::string> unpack_voice_bundle(const fs::path& archive, const fs::path& destination) {
  auto& extract = voice_services().extract_archive;
  auto done = extract ? extract(archive, destination) : std::expected<void, std::string>(std::unexpected("no extractor"));
  if (!done) {
    (void)common::remove_temporary_path(destination);
    // A disk that is full or failing is named; any other refusal of the archive stays unworded.
    if (auto cause = disk_failure_cause(done.error()))
      return std::unexpected(foundation::fill_placeholders(
          native_text("native.voice.unpack_failed_cause", "Could not unpack the voice bundle: {error}"),
          {{"error", *cause}}));
    return std::unexpected(native_text("native.voice.unpack_failed", "Could not unpack the voice bundle"));
  }
  return {};
}

std::expected<void, std::string> ensure_voice_directory(const fs::path& folder) {
  for (fs::path at = folder;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(native_text("native.voice.directory_symlink",
                                         "The voice installation directory must not be a symbolic link"));
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  // Made with a fixed mode whatever the umask, the missing parents too: the account's alone, as a
  // new folder in its application data is on Windows. The access list below then makes the
  // folder itself private.
  if (std::error_code ec = common::create_folders_with_mode(folder, 0700))
    return std::unexpected(platform::os_error_from_errno(ec.value()).text());
  if (auto restricted = records::restrict_to_current_user(folder); !restricted)
    return std::unexpected(restricted.error().text());
  return {};
}

bool is_valid_model_name(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  if (!std::isalnum(static_cast<unsigned char>(text.front()))) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    if (!std::isalnum(u) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

}  // namespace quelby::packs
