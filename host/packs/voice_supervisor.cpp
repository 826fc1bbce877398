// The voice thread of the Cell supervisor process: runs the voice bundle while the Cell is healthy
// and a switched-on installation of this Cell is present, probes its two loopback services,
// restarts it within a budget of three failures per installation revision, and publishes the
// voice state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <chrono>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_launch.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/foundation/unicode.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "platform/bounded_log.hpp"
#include "platform/deadline.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_listener.hpp"
#include "platform/socket_send.hpp"

namespace quelby::packs {

namespace fs = std::filesystem;
using records::CellSupervisorConfig;

// ---- probes ----------------------------------------------------------------------------------

std::string voice_probe_request(std::string_view path, std::string_view token) {
  return "GET " + std::string(path) + " HTTP/1.0\r\nHost: localhost\r\nAuthorization: Bearer " + std::string(token) +
         "\r\nConnection: close\r\n\r\n";
}

bool voice_answer_ready(std::string_view raw, bool recogniser, std::string_view model) {
  const std::string answer = foundation::utf8_lossy(raw);
  if (answer.size() < 12 || !(answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"))) return false;
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return false;
  // The body as it stands: a chunked or otherwise framed body does not parse and so is not ready.
  const nlohmann::json body = nlohmann::json::parse(answer.substr(split + 4), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return false;
  if (recogniser) {
    auto data = body.find("data");
    if (data == body.end() || !data->is_array()) return false;
    for (const auto& element : *data) {
      if (!element.is_object()) continue;
      auto id = element.find("id");
      if (id != element.end() && id->is_string() && id->get<std::string>() == model) return true;
    }
    return false;
  }
  auto ready = body.find("ready");
  auto rate = body.find("sample_rate");
  return ready != body.end() && ready->is_boolean() && ready->get<bool>() && rate != body.end() &&
         rate->is_number_integer() && rate->get<std::int64_t>() == 24000;
}

namespace {

// A blocking loopback connection whose connect, reads and writes are each bounded; none on failure.
std::optional<platform::FileHandle> connect_loopback(std::uint16_t port, const VoiceProbeLimits& limits) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  platform::FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::nullopt;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    if (platform::poll_within(socket.get(), POLLOUT, platform::deadline_after(limits.connect)) <= 0)
      return std::nullopt;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
  }
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  const auto io_seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.io);
  timeval limit{static_cast<time_t>(io_seconds.count()),
                static_cast<suseconds_t>(std::chrono::microseconds(limits.io - io_seconds).count())};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return socket;
}

}  // namespace

namespace {

// Waits until the socket is ready for `events` or the probe's deadline passes; false at the deadline.
bool ready_before(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // In steps a poll can count: a probe's limit set as far as it goes is a deadline at the clock's end.
    const int step = platform::poll_step_ms(deadline);
    if (step <= 0) return false;
    pollfd waiting{fd, events, 0};
    const int polled = ::poll(&waiting, 1, step);
    if ((polled < 0 && errno == EINTR) || polled == 0) continue;
    return polled == 1;
  }
}

}  // namespace

bool probe_voice_service(std::uint16_t port, std::string_view path, std::string_view token, std::string_view model,
                         const platform::Job* job, VoiceProbeLimits limits) {
  auto socket = connect_loopback(port, limits);
  if (!socket) return false;
  // The checks below are this program's own reads of the machine's tables and of the bundle's
  // descriptors, bounded together; one that runs out (tables or descriptors past their cap, a
  // machine too loaded to read them in time) is not known, which is no answer of the bundle's.
  const auto looks_deadline = std::chrono::steady_clock::now() + platform::look_limit(voice_probe_look_limit);
  // The token goes only to a service of this account: another account may hold the port while the
  // bundle is down or restarting.
  if (!platform::loopback_peer_is_own(socket->get(), looks_deadline)) return false;
  // And only the bundle's own listener says the bundle is ready. The connection waits in the queue
  // of the listener that holds the port now; were that one to go before this check, the queued
  // connection would be reset with it.
  if (job != nullptr && !platform::loopback_listener_is_held_by(port, *job, looks_deadline)) return false;
  // What the listener does from here is bounded as a whole: one that takes the connection and never
  // reads, or answers a byte at a time, holds the probe no longer than a write and a read would each
  // at their limit. The looks above are no part of the service's time.
  const auto deadline = platform::deadline_after(limits.answer());
  if (platform::send_all_within(socket->get(), voice_probe_request(path, token), deadline) != 0) return false;
  std::string answer;
  char buffer[8192];
  while (answer.size() < voice_probe_answer_cap) {
    if (!ready_before(socket->get(), POLLIN, deadline)) return false;
    const std::size_t want = std::min(sizeof buffer, voice_probe_answer_cap - answer.size());
    ssize_t n = ::recv(socket->get(), buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // time-out or failure
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return voice_answer_ready(answer, port == voice_ports().asr, model);
}

// ---- the thread ------------------------------------------------------------------------------

std::expected<fs::path, std::string> cell_runtime_dir_in_use(const CellSupervisorConfig& config) {
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error().text);
  for (const std::string& release : {config.runtime_release, config.fallback_runtime_release}) {
    if (release.empty()) continue;
    // A release whose folder could not be looked at is no release gone: the fallback taken in its
    // place would run voice beside a runtime the supervisor does not run.
    const fs::path folder = *root / "runtimes" / release;
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    const auto there = platform::presence_from_look(fs::exists(status), ec);
    if (!there) return std::unexpected("look at the Vizavuru Dizo runtime: " + platform::failure_naming(there.error(), folder));
    if (fs::is_directory(status)) return folder;
  }
  return std::unexpected("no Vizavuru Dizo runtime folder is in use");
}

VoiceHostHooks default_voice_host_hooks() {
  VoiceHostHooks hooks;
  hooks.supervisor_status = [] { return cell::read_supervisor_status(); };
  hooks.cell_runtime_dir = cell_runtime_dir_in_use;
  hooks.environment = cell::process_environment_reader();
  hooks.probe = [](std::uint16_t port, std::string_view path, std::string_view token, std::string_view model,
                   const platform::Job* job) { return probe_voice_service(port, path, token, model, job); };
  hooks.port_owner = platform::loopback_port_holder;
  return hooks;
}

VoiceRuntimeLoop::VoiceRuntimeLoop(platform::Clock& clock, VoiceHostHooks hooks)
    : clock_(clock), hooks_(std::move(hooks)), next_pass_(clock.now_steady()), child_started_(clock.now_steady()) {}

VoiceRuntimeLoop::~VoiceRuntimeLoop() { stop_child(); }

std::optional<std::uint32_t> VoiceRuntimeLoop::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid;
}

void VoiceRuntimeLoop::stop_child() { cell::stop_cell_child(child_); }

namespace {

bool cell_is_healthy(const CellSupervisorConfig& config, const std::optional<records::CellSupervisorStatus>& status) {
  return status && config.accept_new_sessions && config.migration_mode == "off" && status->ready &&
         status->cell_id == config.cell_id && status->generation == config.generation;
}

// The configuration's revision and switch belong to the installation.
bool config_follows(const std::optional<nlohmann::json>& value, const Installation& installation) {
  if (!value || !value->is_object()) return false;
  auto revision = value->find("runtime_revision");
  auto enabled = value->find("enabled");
  return revision != value->end() && revision->is_string() && revision->get<std::string>() == installation.revision &&
         enabled != value->end() && enabled->is_boolean() && enabled->get<bool>();
}

std::string credential(const nlohmann::json& credentials, std::string_view name) {
  if (!credentials.is_object()) return {};
  auto it = credentials.find(std::string(name));
  return it != credentials.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void VoiceRuntimeLoop::run_pass() {
  auto root = records::supervisor_cells_root();
  auto config = root ? cell::read_cell_supervisor_config_file(*root / "supervisor.json")
                     : std::expected<CellSupervisorConfig, foundation::NativeError>(std::unexpected(root.error()));
  if (!config) return stop_child();
  const bool healthy = cell_is_healthy(*config, hooks_.supervisor_status());

  const auto now = clock_.now_steady();
  if (now < next_pass_) return;
  next_pass_ = now + voice_pass_pause;

  auto installation = read_voice_installation();
  if (!installation || !installation_matches_cell(*installation, *config)) return stop_child();
  const std::string& revision = installation->revision;
  auto write = [&](std::string_view state) { write_state(*config, revision, state); };
  if (!healthy || !installation->enabled) {
    stop_child();
    return write("stopped");
  }
  auto voice_config = read_voice_config(*config);
  if (!voice_config || !config_follows(*voice_config, *installation)) {
    stop_child();
    return write("stopped");
  }
  if (revision != revision_) {
    stop_child();
    failures_ = 0;
    revision_ = revision;
  }
  bool exited = false;
  if (child_) {
    auto ended = child_->process.try_wait();
    // An end that could not be learnt (the wait's error) is an end all the same, and the log keeps why.
    if (!ended) std::cerr << "the voice bundle ended: " << platform::outside_text(ended.error().text()) << "\n";
    if (!ended || *ended) {
      stop_child();
      ++failures_;
      if (failures_ > voice_failure_budget) return write("needs_attention");
      exited = true;
    }
  }
  if (!exited && failures_ > voice_failure_budget) return write("needs_attention");
  if (!child_) {
    refusal_.reset();
    const Start start = start_child(*config, *installation);
    if (start != Start::started) {
      if (start == Start::failed) ++failures_;
      return write("needs_attention");
    }
    child_started_ = clock_.now_steady();
  }
  check_readiness(*config, *installation);
}

VoiceRuntimeLoop::Start VoiceRuntimeLoop::start_child(const CellSupervisorConfig& config, const Installation& installation) {
  auto root = voice_root();
  if (!root) return Start::failed;
  const fs::path runtime = *root / "runtimes" / installation.runtime;
  if (!ensure_voice_directory(runtime)) return Start::failed;
  if (!verify_voice_bundle(runtime, installation.release)) return Start::failed;
  auto cell_runtime = hooks_.cell_runtime_dir(config);
  std::error_code ec;
  if (!cell_runtime || !fs::is_directory(*cell_runtime, ec)) return Start::failed;
  auto system_root = hooks_.environment("SystemRoot");
  if (!system_root) return Start::failed;
  auto home = platform::user_home_dir();
  if (!home) return Start::failed;
  auto environment = cell::child_process_environment(*home, hooks_.environment);
  if (!environment) return Start::failed;
  // The base environment already holds SystemRoot and PATH; the launch keeps the first entry of
  // each name, so these two only stand in when it lacks them.
  environment->emplace_back("SystemRoot", *system_root);
  environment->emplace_back("PATH", runtime.string() + ";" + *system_root + "\\System32");
  environment->emplace_back("PYTHONDONTWRITEBYTECODE", "1");
  environment->emplace_back("QUELBY_VOICE_RUNTIME_ROOT", runtime.string());
  environment->emplace_back("QUELBY_VOICE_CELL_RUNTIME", cell_runtime->string());
  environment->emplace_back("QUELBY_VOICE_CONFIG_PATH", voice_config_path(config).string());
  environment->emplace_back("QUELBY_VOICE_PARENT_PID", std::to_string(::getpid()));
  environment->emplace_back("QUELBY_VOICE_CELL_URL",
                            "http://" + config.bind_host + ":" + std::to_string(config.bind_port));
  // A port that another program took first (of another account, or of this one: a tool of the
  // owner's, a leftover of an earlier run) is not the bundle's: the bundle could not listen there,
  // and what answers there is not the bundle. The start says so, naming the holder as the Cell's
  // start does, and leaves the port be; a later pass starts the bundle once it is free (the refusal
  // is not counted against it).
  const VoicePorts ports = voice_ports();
  for (std::uint16_t port : {ports.asr, ports.speech}) {
    if (auto holder = cell::port_holder(port, hooks_.port_owner, /*name_this_accounts=*/true)) {
      refusal_ = cell::held_port_refusal(port, *holder, voice_held_port_words);
      std::cerr << platform::outside_text(refusal_->text) << "\n";
      return Start::port_held;
    }
  }
  platform::FileHandle null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_device.valid()) return Start::failed;
  auto child = cell::spawn_in_job(runtime / "python" / "python.exe", {"-m", "quelby_speech.bundle"}, runtime,
                                  *environment, null_device.get());
  if (!child) return Start::failed;
  child_ = std::move(*child);
  return Start::started;
}

void VoiceRuntimeLoop::check_readiness(const CellSupervisorConfig& config, const Installation& installation) {
  bool ready = false;
  if (auto value = read_voice_config(config); value && *value && (*value)->is_object()) {
    const nlohmann::json& voice = **value;
    const nlohmann::json credentials = voice.value("credentials", nlohmann::json());
    const nlohmann::json asr = voice.value("asr", nlohmann::json());
    const nlohmann::json model = asr.is_object() ? asr.value("model", nlohmann::json()) : nlohmann::json();
    if (model.is_string() && is_valid_model_name(model.get<std::string>())) {
      const std::string name = model.get<std::string>();
      const platform::Job* job = child_ ? child_->job.get() : nullptr;
      const VoicePorts ports = voice_ports();
      ready = job != nullptr &&
              hooks_.probe(ports.asr, "/v1/models", credential(credentials, asr_token_env), name, job) &&
              hooks_.probe(ports.speech, "/health", credential(credentials, speech_token_env), name, job);
    }
  }
  if (ready) return write_state(config, installation.revision, "ready");
  write_state(config, installation.revision, "starting");
  if (clock_.now_steady() - child_started_ > voice_start_limit) {
    stop_child();
    ++failures_;
  }
}

void VoiceRuntimeLoop::write_state(const CellSupervisorConfig& config, std::string_view revision,
                                   std::string_view state) {
  // What refused the pass's start is said with the state it left.
  auto written = write_voice_state(config, revision, state, std::nullopt,
                                   state == "needs_attention" ? refusal_ : std::nullopt);
  if (written) {
    state_failure_.clear();
    return;
  }
  std::string failure = "couldn't record the voice state \"" + std::string(state) + "\": " + written.error();
  if (failure != state_failure_) std::cerr << platform::outside_text(failure) << "\n";
  state_failure_ = std::move(failure);
}

void run_voice_runtime() {
  VoiceRuntimeLoop loop;
  for (;;) {
    loop.run_pass();
    platform::default_clock().sleep_for(voice_pass_pause);
  }
}

}  // namespace quelby::packs
