#include "host/foundation/signals.hpp"
#include "host/foundation/app_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <system_error>

#include "host/foundation/panic.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/set_aside_rounds.hpp"
#include "host/foundation/signal_upload.hpp"
#include "platform/ascii.hpp"
#include "platform/bounded_log.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/lost_changes.hpp"
#include "platform/runtime.hpp"
#include "platform/known_folders.hpp"
#include "quelby/build_settings.hpp"
#include "platform/deadline.hpp"
#include "platform/timed_lock.hpp"

namespace quelby::foundation {

namespace {

// The desktop application's own sources: the folder that names them in a frame, and the marker
// that finds them inside a compiler-written path.
constexpr std::string_view shell_source_prefix = "host/";
constexpr std::string_view shell_source_marker = "/host/";
constexpr std::size_t max_source_path_bytes = 200;
constexpr std::uint32_t max_frame_line = 1'000'000;
constexpr std::size_t max_code_bytes = 96;
constexpr std::size_t max_error_class_bytes = 80;
constexpr std::size_t max_function_bytes = 80;

bool is_lower_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using platform::is_ascii_digit;
bool is_name_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }

template <class Pred>
bool all_of_text(std::string_view text, Pred pred) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return pred(c); });
}

std::uint64_t saturating_add_capped(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                                         : a + b;
  return std::min(sum, max_signal_count);
}

bool is_error_class(std::string_view text) {
  if (text.empty() || text.size() > max_error_class_bytes) return false;
  if (!is_ascii_letter(text[0]) && text[0] != '_') return false;
  return all_of_text(text, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_function_name(std::string_view text) {
  if (text.empty() || text.size() > max_function_bytes) return false;
  char first = text[0];
  if (!is_ascii_letter(first) && first != '$' && first != '<' && first != '_') return false;
  return all_of_text(text, [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '$' || c == '.' || c == '<' || c == '>' || c == '_';
  });
}

bool is_attr_word(const nlohmann::json& value, std::size_t max_bytes) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > max_bytes || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  return all_of_text(text, is_lower_word_char);
}

// A model or provider name. One that carries a credential (a proxy address with its password, with
// or without its scheme, a key pasted where the name belongs) is dropped here, before it is stored
// and uploaded.
bool is_attr_model(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 160) return false;
  const bool plain = all_of_text(text, [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == ':' ||
           c == '@' || c == '_';
  });
  return plain && !holds_secret_form(text);
}

// A JSON integer (no fraction, no exponent) within [low, high].
bool is_attr_integer(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    return n >= low && n <= high;
  }
  return false;
}

bool attr_allowed(const std::string& name, const nlohmann::json& value) {
  // A secret this computer holds never leaves as an attribute, whatever its name allows: a text
  // goes through the same redaction as a report (the held values in every encoding, the secret
  // forms), and one it would change is dropped.
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (holds_held_secret(text) || redact_before_cut(text) != text) return false;
  }
  if (name == "model" || name == "provider") return is_attr_model(value);
  if (name == "stage" || name == "phase" || name == "state" || name == "reason" || name == "signal" ||
      name == "framework")
    return is_attr_word(value, 48);
  if (name == "attempt" || name == "consecutive_failures") return is_attr_integer(value, 0, 1'000'000);
  if (name == "exit_code") return is_attr_integer(value, -1024, 1024);
  if (name == "http_status") return is_attr_integer(value, 0, 999);
  if (name == "retryable") return value.is_boolean();
  if (name == "duration_ms") {
    if (!value.is_number()) return false;
    double ms = value.get<double>();
    return std::isfinite(ms) && ms >= 0 && ms <= 604'800'000.0;
  }
  return false;
}

double valid_ts_or(double ts, double fallback) { return std::isfinite(ts) && ts >= 0 ? ts : fallback; }

}  // namespace

// ---- rules ----------------------------------------------------------------------------------------

bool is_signal_code(SignalComponent component, std::string_view code) {
  if (code.size() > max_code_bytes) return false;
  if (!code.starts_with(component_code_prefix(component))) return false;
  auto dot = code.find('.');
  std::string_view head = code.substr(0, dot);
  if (head.empty() || !(head[0] >= 'a' && head[0] <= 'z') || !all_of_text(head, is_lower_word_char)) return false;
  std::string_view rest = code.substr(dot + 1);
  std::size_t segments = 0;
  for (;;) {
    auto next = rest.find('.');
    std::string_view segment = rest.substr(0, next);
    if (segment.empty() || !all_of_text(segment, is_lower_word_char)) return false;
    if (++segments > 5) return false;
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return true;
}

bool is_signal_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  return all_of_text(version, [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

bool is_signal_platform(std::string_view platform) {
  if (platform.empty() || platform.size() > 32) return false;
  return all_of_text(platform, [](char c) { return is_lower_word_char(c) || c == '-'; });
}

bool is_own_source_path(std::string_view path) {
  if (path.size() > max_source_path_bytes) return false;
  std::string_view rest;
  for (std::string_view prefix : {shell_source_prefix, std::string_view("src/"), std::string_view("assets/")}) {
    if (path.starts_with(prefix)) {
      rest = path.substr(prefix.size());
      break;
    }
  }
  if (rest.empty()) return false;
  auto last_slash = rest.rfind('/');
  std::string_view folders = last_slash == std::string_view::npos ? std::string_view{} : rest.substr(0, last_slash);
  std::string_view name = last_slash == std::string_view::npos ? rest : rest.substr(last_slash + 1);
  if (last_slash != std::string_view::npos) {
    for (;;) {
      auto next = folders.find('/');
      std::string_view folder = folders.substr(0, next);
      if (folder.empty() || !all_of_text(folder, is_name_char)) return false;
      if (next == std::string_view::npos) break;
      folders = folders.substr(next + 1);
    }
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = name.substr(dot + 1);
  if (stem.empty() || !all_of_text(stem, is_name_char)) return false;
  for (std::string_view known : {"ts", "tsx", "js", "py", "mm", "swift", "cpp", "hpp"})
    if (extension == known) return true;
  return false;
}

std::optional<Frame> sanitize_frame(Frame frame) {
  if (!is_own_source_path(frame.file) || frame.line > max_frame_line) return std::nullopt;
  if (frame.function && !is_function_name(*frame.function)) frame.function.reset();
  return frame;
}

std::map<std::string, nlohmann::json> clean_signal_attrs(const nlohmann::json& attrs) {
  std::map<std::string, nlohmann::json> kept;
  if (!attrs.is_object()) return kept;
  // nlohmann's default object keeps its keys in byte order, the order the cap is applied in.
  for (const auto& [name, value] : attrs.items()) {
    if (kept.size() >= max_signal_attrs) break;
    if (attr_allowed(name, value)) kept.emplace(name, value);
  }
  return kept;
}

std::optional<Signal> normalize_signal(Signal signal, double now) {
  if (!is_signal_code(signal.component, signal.code)) return std::nullopt;
  double first = valid_ts_or(signal.first_ts, now);
  double last = valid_ts_or(signal.last_ts, first);
  signal.first_ts = std::min(first, last);
  signal.last_ts = std::max(first, last);
  if (signal.error_class && !is_error_class(*signal.error_class)) signal.error_class.reset();
  std::vector<Frame> frames;
  for (auto& frame : signal.frames) {
    if (frames.size() >= max_signal_frames) break;
    if (auto clean = sanitize_frame(std::move(frame))) frames.push_back(std::move(*clean));
  }
  signal.frames = std::move(frames);
  nlohmann::json attrs_value = nlohmann::json::object();
  for (auto& [name, value] : signal.attrs) attrs_value[name] = std::move(value);
  signal.attrs = clean_signal_attrs(attrs_value);
  if (signal.version && !is_signal_version(*signal.version)) signal.version.reset();
  if (signal.platform && !is_signal_platform(*signal.platform)) signal.platform.reset();
  signal.count = std::clamp<std::uint64_t>(signal.count, 1, max_signal_count);
  return signal;
}

std::optional<Signal> normalize_signal(Signal signal) { return normalize_signal(std::move(signal), signal_now()); }

std::string signal_group_key(const Signal& signal) {
  std::string key(component_name(signal.component));
  key += '|';
  key += signal.code;
  key += '|';
  key += signal.error_class.value_or("");
  key += '|';
  if (!signal.frames.empty()) {
    const Frame& first = signal.frames.front();
    key += first.file;
    key += ':';
    key += std::to_string(first.line);
    key += ':';
    key += first.function.value_or("");
  }
  return key;
}

double unix_seconds(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

double signal_now() { return unix_seconds(platform::default_clock().now_system()); }

// ---- the store ------------------------------------------------------------------------------------

void add_signal_to_store(SignalStore& store, Signal signal) {
  store.dirty = true;
  std::string key = signal_group_key(signal);
  if (auto it = store.groups.find(key); it != store.groups.end()) {
    Signal& group = it->second;
    group.count = saturating_add_capped(group.count, signal.count);
    // std::min/max with the old value first keep it when the new one is NaN.
    if (signal.first_ts < group.first_ts) group.first_ts = signal.first_ts;
    if (signal.last_ts > group.last_ts) group.last_ts = signal.last_ts;
    group.severity = std::max(group.severity, signal.severity);
    group.attrs = std::move(signal.attrs);
    if (signal.version) group.version = std::move(signal.version);
    return;
  }
  if (store.groups.size() < max_signal_groups) {
    store.groups.emplace(std::move(key), std::move(signal));
    return;
  }
  auto& overflow = store.overflow[signal.component];
  overflow = saturating_add_capped(overflow, signal.count);
}

Spool store_to_spool(const SignalStore& store) {
  Spool spool;
  spool.groups.reserve(store.groups.size());
  for (const auto& [key, group] : store.groups) spool.groups.push_back(group);
  for (const auto& [component, count] : store.overflow) {
    if (component == SignalComponent::host_app) spool.overflow.host_app = count;
    else spool.overflow.cell_supervisor = count;
  }
  spool.imported_panic = store.imported_panic;
  return spool;
}

namespace {
struct StoreGlobals {
  SignalStoreMutex mutex;
  SignalStoreMutex flush_turn;  // held across a flush's write, never with `mutex` around it
  SignalStore store;
  // Held across an open and a close, so that one never runs into the middle of the other.
  std::mutex open_turn;
  std::atomic<const SignalStoreConfig*> config{nullptr};
  // Every configuration an open set, kept to the process's end: a thread that read the pointer
  // before a close may still be using what it points to (under open_turn).
  std::vector<std::unique_ptr<const SignalStoreConfig>> configs;
  std::optional<std::chrono::seconds> first_delay;
  // A close ran since the last open (set under open_turn and the store's lock, read under the
  // store's lock): what changes the store from then on is written on its own, to the file of the
  // open it closed.
  std::atomic<bool> closed{false};
  const SignalStoreConfig* last_closed = nullptr;  // under open_turn
  // The open found a signals file it could not read: nothing goes over it (under flush_turn).
  bool signals_file_refused = false;
  // What the flushes said already, once each until the next close (under flush_turn).
  bool refusal_said = false;
  bool failure_said = false;
};

StoreGlobals& globals() {
  static StoreGlobals* instance = new StoreGlobals();  // lives until the process ends, threads included
  return *instance;
}
}  // namespace

void HolderKnownMutex::lock() {
  mutex_.lock();
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool HolderKnownMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void HolderKnownMutex::unlock() {
  holder_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

std::chrono::milliseconds time_left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

bool HolderKnownMutex::try_lock_within(std::chrono::milliseconds limit) {
  // Only this thread ever stores its own id, so reading it back tells that it holds the lock.
  if (holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
  if (!platform::lock_by(mutex_, platform::deadline_after(limit))) return false;
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

SignalStoreMutex& signal_store_mutex() { return globals().mutex; }
SignalStore& signal_store() { return globals().store; }
const SignalStoreConfig* signal_store_config() { return globals().config.load(std::memory_order_acquire); }

// ---- files ----------------------------------------------------------------------------------------

std::optional<std::filesystem::path> data_home_dir() {
  auto home = platform::user_home_dir();
  if (!home || home->empty()) return std::nullopt;
  return *home / ".k2k";
}

std::string signal_platform_text() { return std::string(build::platform_text); }

platform::OsResult<std::optional<std::string>> read_signal_file_kept(const std::filesystem::path& path,
                                                                     platform::JudgedFile* judged) {
  // What the store and the panic record hold is sent on and counted as this account's own; a
  // file another account left at the name, or one a group or another account may write, is none of it.
  auto text = read_own_file_if_there(path, max_signal_file_bytes, platform::Links::refuse, judged);
  if (!text) log_refused_read(text.error(), path);
  return text;
}

std::optional<std::string> read_signal_file(const std::filesystem::path& path) {
  auto kept = read_signal_file_kept(path);
  if (!kept) return std::nullopt;
  return std::move(*kept);
}

std::filesystem::path signals_file_path(const std::filesystem::path& data_home, SignalComponent component) {
  return data_home / (std::string(component_name(component)) + "_signals.json");
}

std::filesystem::path panic_file_path(const std::filesystem::path& data_home, SignalComponent component) {
  return data_home / (std::string(component_name(component)) + "_panic.json");
}

// ---- operations -----------------------------------------------------------------------------------

namespace {
std::string current_version() {
  const SignalStoreConfig* config = signal_store_config();
  return config ? config->version : std::string(built_in_build_id);
}

void add_normalized(Signal signal) {
  auto normalized = normalize_signal(std::move(signal));
  if (!normalized) return;
  change_signal_store([&](SignalStore& store) { add_signal_to_store(store, std::move(*normalized)); });
}
}  // namespace

void record_signal(SignalComponent component, std::string_view code, SignalSeverity severity,
                   std::optional<std::string> error_class, std::vector<Frame> frames, const nlohmann::json& attrs) {
  double now = signal_now();
  Signal signal;
  signal.component = component;
  signal.code = std::string(code);
  signal.severity = severity;
  signal.error_class = std::move(error_class);
  signal.frames = std::move(frames);
  if (attrs.is_object())
    for (const auto& [name, value] : attrs.items()) signal.attrs.emplace(name, value);
  signal.version = current_version();
  signal.platform = signal_platform_text();
  signal.count = 1;
  signal.first_ts = now;
  signal.last_ts = now;
  add_normalized(std::move(signal));
}

void record_ui_signal(std::string_view code, std::string_view severity, std::optional<std::string> error_class,
                      const std::optional<nlohmann::json>& frames, const std::optional<nlohmann::json>& attrs) {
  if (!code.starts_with("host_app.ui.") && !code.starts_with("host_app.setup.")) return;
  std::optional<SignalSeverity> level;
  if (severity == "info") level = SignalSeverity::info;
  else if (severity == "warning") level = SignalSeverity::warning;
  else if (severity == "error") level = SignalSeverity::error;
  else if (severity == "fatal") level = SignalSeverity::fatal;
  if (!level) return;
  std::vector<Frame> kept;
  if (frames && frames->is_array()) {
    for (const auto& element : *frames) {
      if (kept.size() >= max_signal_frames) break;
      if (!element.is_object()) continue;
      auto line = element.find("line");
      auto file = element.find("file");
      if (line == element.end() || file == element.end() || !file->is_string()) continue;
      if (!line->is_number_unsigned() && !(line->is_number_integer() && line->get<std::int64_t>() >= 0)) continue;
      if (line->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) continue;
      Frame frame{file->get<std::string>(), static_cast<std::uint32_t>(line->get<std::uint64_t>()), std::nullopt};
      if (auto function = element.find("function"); function != element.end() && function->is_string())
        frame.function = function->get<std::string>();
      if (auto clean = sanitize_frame(std::move(frame))) kept.push_back(std::move(*clean));
    }
  }
  record_signal(SignalComponent::host_app, code, *level, std::move(error_class), std::move(kept),
                attrs.value_or(nlohmann::json::object()));
}

namespace {

void merge_panic_record(SignalComponent component, PanicRecord record);

// Merges what a signals file held into the store: its groups and overflow counts added, its
// merged panic record kept unless the store merged one since.
void merge_spool_into_store(Spool spool) {
  double now = signal_now();
  std::lock_guard lock(signal_store_mutex());
  SignalStore& store = signal_store();
  if (!store.imported_panic) store.imported_panic = std::move(spool.imported_panic);
  for (auto& group : spool.groups)
    if (auto normalized = normalize_signal(std::move(group), now)) add_signal_to_store(store, std::move(*normalized));
  auto add_overflow = [&](SignalComponent c, const std::optional<std::uint64_t>& count) {
    if (!count) return;
    auto& slot = store.overflow[c];
    slot = saturating_add_capped(slot, *count);
    store.dirty = true;
  };
  add_overflow(SignalComponent::host_app, spool.overflow.host_app);
  add_overflow(SignalComponent::cell_supervisor, spool.overflow.cell_supervisor);
}

// A signals file of this account's own larger than the writer ever makes it would keep every later
// run's signals from being saved: like a torn one it is kept aside, whole (over_the_cap), and the
// store goes on.
std::string over_the_cap_cause() { return foundation::over_the_cap_cause(max_signal_file_bytes); }

// Whether the store may be written over a signals file the open could not read (the caller holds
// flush_turn): not while it still cannot be read; once it is gone, yes; once it reads, after what it
// holds is merged, so that no earlier run's signal is lost either way.
bool refused_signals_file_taken_back(const std::filesystem::path& path) {
  bool& said = globals().refusal_said;
  platform::JudgedFile judged;
  auto read = read_signal_file_kept(path, &judged);
  if (!read && over_the_cap(read.error())) {
    auto aside = foundation::set_torn_file_aside(path, judged, over_the_cap_cause());
    if (aside || !said) log_line(aside ? *aside : aside.error());
    if (aside) read = std::optional<std::string>();  // gone from its name: nothing is written over it
  }
  if (!read) {
    if (!said)
      std::cerr << "the signals file was not read, so nothing is written over it; this run's signals are kept in "
                   "memory until it can be read: "
                << platform::outside_text(platform::failure_naming(read.error(), path)) << "\n";
    said = true;
    return false;
  }
  if (*read) {
    auto spool = read_spool(**read);
    if (spool) {
      merge_spool_into_store(std::move(*spool));
    } else {
      auto aside = foundation::set_torn_file_aside(path, judged, spool.error());
      if (aside || !said) log_line(aside ? *aside : aside.error());
      said = true;
      if (!aside) return false;
    }
  }
  // The panic record waited for the file: merged only now, against the record the file says it
  // holds already, so that a record a run merged and could not remove is not counted twice.
  const SignalStoreConfig* config = signal_store_config();
  if (config && config->panic_path) {
    if (auto text = read_signal_file(*config->panic_path)) {
      if (auto record = read_panic_record(*text)) merge_panic_record(config->component, std::move(*record));
    }
  }
  globals().signals_file_refused = false;
  said = false;
  return true;
}

}  // namespace

bool flush_signals() {
  // One flush at a time: a flush that finds the store clean then knows the last write succeeded.
  std::lock_guard turn(globals().flush_turn);
  // Looked at in the turn: a close ends the open in its own, so a flush that waited for it finds no
  // open and writes nothing over the file the close wrote (what was recorded since waits in memory).
  const SignalStoreConfig* config = signal_store_config();
  if (!config || !config->signals_path) return false;
  if (globals().signals_file_refused && !refused_signals_file_taken_back(*config->signals_path)) return false;
  std::string bytes;
  {
    std::lock_guard lock(signal_store_mutex());
    SignalStore& store = signal_store();
    if (!store.dirty) return true;
    store.dirty = false;
    bytes = write_spool(store_to_spool(store));
  }
  // Said once from the first failure after a write that held, with its cause; the flushes that
  // follow (every tick of the upload loop) write the file again until one holds.
  bool& failing = globals().failure_said;
  if (auto written = write_private_file(*config->signals_path, bytes); !written) {
    {
      std::lock_guard lock(signal_store_mutex());
      signal_store().dirty = true;  // the next tick tries again
    }
    if (!failing)
      std::cerr << "couldn't write the signals file " << platform::outside_text(config->signals_path->string()) << ": "
                << platform::outside_text(written.error().text()) << " (written again at the next flush)\n";
    failing = true;
    return false;
  }
  failing = false;
  return true;
}

namespace {

// The panics of `record` that the store has not merged yet. A record counts the panics since its
// first one; the hook keeps that first time while it adds to a record that is still there, so a
// record with the first time of the one merged last is the same run, read again or grown since.
std::uint64_t panics_not_merged(const std::optional<PanicRecord>& merged, const PanicRecord& record) {
  const std::uint64_t told = std::max<std::uint64_t>(record.count, 1);
  if (!merged || merged->first_ts != record.first_ts) return told;
  const std::uint64_t known = std::max<std::uint64_t>(merged->count, 1);
  return told > known ? told - known : 0;
}

void merge_panic_record(SignalComponent component, PanicRecord record) {
  double now = signal_now();
  Signal signal;
  signal.component = component;
  signal.code = std::string(component_code_prefix(component)) + "process.panic";
  signal.severity = SignalSeverity::fatal;
  if (record.file && is_own_source_path(*record.file)) signal.frames.push_back(Frame{*record.file, record.line, {}});
  else signal.attrs.emplace("reason", "dependency");
  signal.version = current_version();
  signal.platform = signal_platform_text();
  auto stored_or_now = [now](double ts) { return std::isfinite(ts) && ts > 0 ? ts : now; };
  signal.first_ts = stored_or_now(record.first_ts);
  signal.last_ts = stored_or_now(record.last_ts);
  record.count = std::max<std::uint64_t>(record.count, 1);

  std::lock_guard lock(signal_store_mutex());
  SignalStore& store = signal_store();
  const std::uint64_t fresh = panics_not_merged(store.imported_panic, record);
  if (fresh == 0) return;
  // Panics added to a run merged before happened after its last time.
  if (fresh != record.count) signal.first_ts = signal.last_ts;
  signal.count = fresh;
  auto normalized = normalize_signal(std::move(signal), now);
  if (!normalized) return;
  add_signal_to_store(store, std::move(*normalized));
  store.imported_panic = std::move(record);
}

}  // namespace

void import_panic_record(SignalComponent component, const std::filesystem::path& panic_path) {
  {
    // Which of its panics are new is known only from the signals file: while that is refused the
    // record stays as it is, merged by the flush that takes the file back.
    std::lock_guard turn(globals().flush_turn);
    if (globals().signals_file_refused) return;
  }
  platform::JudgedFile judged;
  auto kept = read_signal_file_kept(panic_path, &judged);
  if (!kept && over_the_cap(kept.error())) {
    (void)set_torn_file_aside_logged(panic_path, judged, over_the_cap_cause());
    return;
  }
  if (!kept || !*kept) return;
  const std::string& text = **kept;
  auto record = read_panic_record(text);
  if (!record) {
    // A torn record is kept aside rather than removed: what it counted stays on the disk.
    (void)set_torn_file_aside_logged(panic_path, judged, record.error());
    return;
  }
  merge_panic_record(component, std::move(*record));
  // Until the signals file holds it, the record is what keeps these panics: a crash before the
  // flush reads it again at the next start, and the hook adds to it rather than starting over.
  if (!flush_signals()) return;
  // Only the record merged goes: one another process's panic saved since holds counts not merged
  // yet, and stays for the next start. A removal that fails is said and passed over: the store keeps
  // the record's identity, so reading it again at the next start counts nothing twice. A name the
  // disk holds open answers as such a save does, and is said as the failure it is.
  auto removed = platform::remove_read_file(panic_path, judged);
  if (!removed &&
      !platform::lost_to_another_process(removed.error(), panic_path, judged, platform::EmptyName::left_by_this_change))
    std::cerr << "couldn't remove the panic record " << platform::outside_text(panic_path.string()) << ": "
              << platform::outside_text(removed.error().text()) << " (removed again at the next start)\n";
}

namespace {
// Opens the store with `config` (the caller holds open_turn, and no open is in place).
void open_locked(std::unique_ptr<SignalStoreConfig> config, SignalStoreOptions options) {
  const SignalComponent component = config->component;
  globals().config.store(config.get(), std::memory_order_release);
  globals().configs.push_back(std::move(config));
  const SignalStoreConfig& settled = *signal_store_config();

  if (settled.signals_path) {
    platform::JudgedFile judged;
    auto read = read_signal_file_kept(*settled.signals_path, &judged);
    if (!read && over_the_cap(read.error()) &&
        set_torn_file_aside_logged(*settled.signals_path, judged, over_the_cap_cause()))
      read = std::optional<std::string>();
    if (!read) {
      // Earlier runs' signals stay in the file it could not read; this run's wait in memory.
      std::lock_guard turn(globals().flush_turn);
      globals().signals_file_refused = true;
    } else if (*read) {
      auto spool = read_spool(**read);
      if (spool) {
        merge_spool_into_store(std::move(*spool));
      } else if (!set_torn_file_aside_logged(*settled.signals_path, judged, spool.error())) {
        // A torn file that stays at its name is written over by no flush either.
        std::lock_guard turn(globals().flush_turn);
        globals().signals_file_refused = true;
      }
    }
  }
  if (settled.panic_path) import_panic_record(component, *settled.panic_path);

  bool fatal_present = false;
  {
    std::lock_guard lock(signal_store_mutex());
    for (const auto& [key, group] : signal_store().groups)
      if (group.severity == SignalSeverity::fatal) fatal_present = true;
  }
  std::chrono::seconds delay =
      fatal_present ? std::chrono::seconds(2) : jittered_delay(std::chrono::seconds(60), platform::default_random());
  globals().first_delay = delay;
  if (options.start_upload_thread) start_signal_upload_thread(delay, std::move(options.routes));
}
}  // namespace

void open_signal_store(SignalComponent component, std::string_view version, SignalStoreOptions options) {
  auto home = data_home_dir();
  auto config = std::make_unique<SignalStoreConfig>();
  config->version = is_signal_version(version) ? std::string(version) : std::string(built_in_build_id);
  config->platform = signal_platform_text();
  config->component = component;
  if (home) {
    config->signals_path = signals_file_path(*home, component);
    config->panic_path = panic_file_path(*home, component);
  }
  std::lock_guard open_turn(globals().open_turn);
  if (signal_store_config()) return;
  open_locked(std::move(config), std::move(options));
  globals().closed = false;
}

std::optional<std::chrono::seconds> signal_store_first_delay() {
  std::lock_guard open_turn(globals().open_turn);
  return globals().first_delay;
}

namespace {
// How many writes a close makes while a write fails (a step that fails once passes the next time)
// or other threads go on recording into the store during each: past them the program's end loses
// what the store holds, so a fault that passes must not.
constexpr int max_close_writes = 4;

// Ends the open and empties the store (the caller holds open_turn, flush_turn and the store's lock,
// and has stopped the upload thread): no configuration, nothing refused or said, so the next open
// starts as the first of a process does.
void end_the_open_and_empty_the_store() {
  globals().config.store(nullptr, std::memory_order_release);
  globals().first_delay.reset();
  globals().signals_file_refused = false;
  globals().refusal_said = false;
  globals().failure_said = false;
  signal_store() = SignalStore{};
}
}  // namespace

namespace {
// Writes the store and ends the open once the file holds it (the caller holds open_turn, an open is
// in place and its upload thread is stopped). What the signals file holds is the store: emptied
// only once that holds, so that the next open, which reads the file, has every signal once. A
// write that failed is made again; another thread may record while the file is written: the
// store is then dirty again and written again, and emptied only in the same turn that found it
// clean, so nothing recorded before that turn is emptied unwritten.
bool close_locked() {
  for (int write = 0; write < max_close_writes; ++write) {
    if (!flush_signals()) continue;
    std::lock_guard turn(globals().flush_turn);
    std::lock_guard lock(signal_store_mutex());
    if (signal_store().dirty) continue;
    end_the_open_and_empty_the_store();
    // In the same hold as the emptying: a change after it writes itself, one before it was written.
    globals().closed = true;
    return true;
  }
  // Not written, or still recording: the store stays open with all it holds, and what changes it
  // from now on flushes it.
  std::lock_guard lock(signal_store_mutex());
  globals().closed = true;
  return false;
}
}  // namespace

bool close_signal_store(std::optional<std::chrono::milliseconds> upload_wait) {
  (void)stop_signal_upload_thread(upload_wait);
  std::lock_guard open_turn(globals().open_turn);
  const SignalStoreConfig* config = signal_store_config();
  if (!config) {
    // Nothing opened: what was recorded waits in memory for the open that writes it.
    std::lock_guard lock(signal_store_mutex());
    const SignalStore& store = signal_store();
    return store.groups.empty() && store.overflow.empty();
  }
  // Once the close has written (or failed to), a change of the store writes itself: nothing else
  // flushes any more. Changes during its writes go into the store it writes.
  globals().last_closed = config;
  return close_locked();
}

bool close_signal_store_at_end() {
  if (close_signal_store(upload_wait_at_exit)) return true;
  // The flush that failed said it would write again; no flush comes after this one.
  std::fprintf(stderr,
               "the signals recorded since the last save are lost as the process ends: they could not be written\n");
  return false;
}

void change_signal_store(const std::function<void(SignalStore&)>& change) {
  {
    std::lock_guard lock(signal_store_mutex());
    if (!globals().closed.load()) {
      change(signal_store());
      return;
    }
  }
  std::lock_guard open_turn(globals().open_turn);
  const SignalStoreConfig* open = signal_store_config();
  if (!open && globals().closed && globals().last_closed) {
    // The store was closed and emptied: opened again from its file (no upload), changed, and
    // closed, as the program's end would have done had the change come before it.
    SignalStoreOptions without_upload;
    without_upload.start_upload_thread = false;
    open_locked(std::make_unique<SignalStoreConfig>(*globals().last_closed), std::move(without_upload));
    {
      std::lock_guard lock(signal_store_mutex());
      change(signal_store());
    }
    (void)close_locked();
    return;
  }
  {
    std::lock_guard lock(signal_store_mutex());
    change(signal_store());
  }
  // A close that failed left the store open without its upload thread: nothing else writes it.
  if (open && globals().closed) (void)flush_signals();
}

void finish_output_at_end() {
  // Once a thread: a panic inside the drain goes straight to its abort.
  thread_local bool finishing = false;
  if (finishing) return;
  finishing = true;
  const auto deadline = std::chrono::steady_clock::now() + output_wait_at_end;
  auto left = [&] { return time_left_until(deadline); };
  // The programs' logs first, then this process's own standard error, which the ending thread may
  // just have written its last words to.
  (void)platform::finish_log_pumps_within(left());
  (void)drain_captured_output_within(left());
}

namespace {
// Written to by the handler, one byte a signal, and read by the thread that ends the process. The
// thread reads the first byte only, so the write end never blocks: a flood of signals (a stop
// script sending them in a loop) fills the pipe, and a handler waiting for room would hold its
// thread for good, the closing thread among them, and the process would never end.
int termination_pipe[2] = {-1, -1};

void on_termination_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(termination_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

void close_signal_store_at_termination_signals(std::function<void(int signal)> said) {
  if (termination_pipe[0] >= 0 || ::pipe2(termination_pipe, O_CLOEXEC) != 0) return;
  // A byte that finds the pipe full is one the closing thread has been told already.
  if (::fcntl(termination_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
    ::close(termination_pipe[0]);
    ::close(termination_pipe[1]);
    termination_pipe[0] = termination_pipe[1] = -1;
    return;
  }
  try {
    platform::spawn_named_thread("console-events", [said = std::move(said)] {
      unsigned char byte = 0;
      while (::read(termination_pipe[0], &byte, 1) != 1) {
      }
      const int sig = byte;
      if (said) said(sig);
      // Said before the output is drained into the log.
      (void)close_signal_store_at_end();
      finish_output_at_end();
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  // A handler, not a mask: threads started before this call (by libraries, at start-up) would take
  // a signal they do not block with its default action, ending the process unwritten.
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    // One the program was started with ignored stays so: nohup's hang-up, or the interrupt and quit
    // a shell ignores for what it runs in the background, were meant not to end it.
    struct sigaction found {};
    if (::sigaction(sig, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

void discard_signal_store_for_testing() {
  stop_signal_upload_thread();
  std::lock_guard open_turn(globals().open_turn);
  std::lock_guard turn(globals().flush_turn);
  std::lock_guard lock(signal_store_mutex());
  end_the_open_and_empty_the_store();
  globals().closed = false;
  globals().last_closed = nullptr;
}

// ---- panics ---------------------------------------------------------------------------------------

std::optional<std::string> panic_record_file(std::string_view location_file) {
  std::string file(location_file);
  std::replace(file.begin(), file.end(), '\\', '/');
  if (!file.starts_with("src/")) {
    auto at = file.rfind(shell_source_marker);
    if (at == std::string::npos) return std::nullopt;
    file = "src/" + file.substr(at + shell_source_marker.size());
  }
  if (!is_own_source_path(file)) return std::nullopt;
  return file;
}

void write_panic_record(const std::filesystem::path& panic_path, std::optional<std::string_view> location_file,
                        unsigned line) {
  double now = signal_now();
  PanicRecord record;
  if (location_file) record.file = panic_record_file(*location_file);
  record.line = record.file ? line : 0;
  // A record another process's panic saved while a torn one was set aside here (or before its
  // set-aside) counts panics too: it is read again and this one added to it, a few rounds at most.
  SetAsideRounds tries;
  for (int round = 0; round < SetAsideRounds::rounds; ++round) {
    record.count = 1;
    record.first_ts = now;
    platform::JudgedFile judged;
    bool set_aside = false;
    auto text = read_signal_file_kept(panic_path, &judged);
    if (!text && over_the_cap(text.error())) {
      // One of this account's own larger than any record: kept aside, and the count starts anew.
      auto aside = foundation::set_torn_file_aside(panic_path, judged, over_the_cap_cause());
      std::fprintf(stderr, "%s\n", aside ? aside->c_str() : aside.error().c_str());
      if (!aside) {
        if (tries.refused_again(judged, aside.error())) return;
        continue;
      }
      set_aside = true;
      text = std::optional<std::string>();
    }
    if (!text) {
      // The record there counts panics this account cannot read now; starting a count over it would
      // lose them. This one reaches the standard error at least.
      std::fprintf(stderr, "the panic record was not read, so this panic is not written over it: %s\n",
                   platform::outside_text(platform::failure_naming(text.error(), panic_path)).c_str());
      return;
    }
    if (*text) {
      auto previous = read_panic_record(**text);
      if (previous) {
        record.count = previous->count == std::numeric_limits<std::uint64_t>::max() ? previous->count
                                                                                      : previous->count + 1;
        record.first_ts = previous->first_ts;
      } else {
        // A torn record is kept aside before this count starts anew; one that stays at its name is
        // not written over. Said on the standard error only: the hook never waits on the log's lock.
        auto aside = foundation::set_torn_file_aside(panic_path, judged, previous.error());
        std::fprintf(stderr, "%s\n", aside ? aside->c_str() : aside.error().c_str());
        if (!aside) {
          if (tries.refused_again(judged, aside.error())) return;
          continue;
        }
        set_aside = true;
      }
    }
    record.last_ts = now;
    // Only in place of the record that was read, or where there is none still: a record another
    // process's panic saved since is read again and this panic added to it.
    const std::string bytes = write_panic_record_text(record);
    platform::OsStatus stored;
    if (*text && !set_aside) {
      stored = platform::replace_read_file(panic_path, judged, bytes, true);
    } else {
      std::error_code ec = platform::create_folders_with_mode(panic_path.parent_path(), 0755);
      stored = ec ? platform::OsStatus(std::unexpected(platform::os_error_from_errno(ec.value())))
                  : platform::write_file_where_none(panic_path, bytes, true);
    }
    if (stored) return;
    // Nothing can be retried on the way to the abort; the reason at least reaches the standard error.
    // Only a record another panic saved since (or landed where none was) is read again: a name the
    // disk holds open answers as such a save does.
    const bool saved_since =
        stored.error().code == platform::win_error::already_exists ||
        (*text && !set_aside &&
         platform::lost_to_another_process(stored.error(), panic_path, judged, platform::EmptyName::removed_by_another));
    if (!saved_since) {
      std::fprintf(stderr, "couldn't write the panic record %s: %s\n",
                   platform::outside_text(panic_path.string()).c_str(),
                   platform::outside_text(stored.error().text()).c_str());
      return;
    }
    tries.saved_meanwhile(panic_path.string() + " was saved again while this panic was counted");
  }
  std::fprintf(stderr, "%s\n", tries.kept_changing().c_str());
}

namespace {
void say_lost_at_panic(const char* why) {
  std::fprintf(stderr, "the signals recorded since the last save are lost with this panic: %s\n", why);
}
}  // namespace

void write_signal_store_at_panic() {
  const SignalStoreConfig* config = signal_store_config();
  if (!config || !config->signals_path) return;  // none open: after a close every change wrote itself
  StoreGlobals& g = globals();
  const auto deadline = std::chrono::steady_clock::now() + store_wait_at_panic;
  auto left = [&] { return time_left_until(deadline); };
  // The flush's turn first, as every writer takes it: held to the end, so no flush that began
  // before the panic writes an older store over this one.
  if (g.flush_turn.held_by_this_thread()) return say_lost_at_panic("the panic came while this thread wrote them");
  if (!g.flush_turn.try_lock_within(left()))
    return say_lost_at_panic("another thread was writing them and did not end within 2 seconds");
  std::unique_lock turn(g.flush_turn, std::adopt_lock);
  if (g.signals_file_refused)
    return say_lost_at_panic("the signals file could not be read, so nothing is written over it");
  std::string bytes;
  {
    if (g.mutex.held_by_this_thread()) return say_lost_at_panic("the panic came inside the store's lock");
    if (!g.mutex.try_lock_within(left()))
      return say_lost_at_panic("another thread held the store and did not let go within 2 seconds");
    std::unique_lock lock(g.mutex, std::adopt_lock);
    if (!g.store.dirty) return;
    bytes = write_spool(store_to_spool(g.store));
  }
  if (auto written = write_private_file(*config->signals_path, bytes); !written)
    std::fprintf(stderr, "couldn't write the signals file %s at this panic: %s\n",
                 platform::outside_text(config->signals_path->string()).c_str(),
                 platform::outside_text(written.error().text()).c_str());
}

void install_panic_hook(SignalComponent component) {
  auto home = data_home_dir();
  if (!home) return;
  std::filesystem::path path = panic_file_path(*home, component);
  PanicHook kept = current_panic_hook();
  // The record first, which takes no lock of the store: a panic inside a locked section still
  // leaves it; the store's write after it is bounded.
  set_panic_hook([path, kept](std::optional<PanicLocation> location, std::string_view message) {
    std::optional<std::string_view> file;
    unsigned line = 0;
    if (location) {
      file = location->file;
      line = location->line;
    }
    write_panic_record(path, file, line);
    write_signal_store_at_panic();
    if (kept) kept(location, message);
  });
  install_panic_terminate_handler();
}

// ---- panic machinery ------------------------------------------------------------------------------

namespace {
struct PanicGlobals {
  std::mutex mutex;
  PanicHook hook = [](std::optional<PanicLocation> location, std::string_view message) {
    if (location)
      std::fprintf(stderr, "panicked at %s:%u: %s\n", platform::outside_text(location->file).c_str(), location->line,
                   platform::outside_text(message).c_str());
    else std::fprintf(stderr, "panicked: %s\n", platform::outside_text(message).c_str());
  };
  std::terminate_handler previous_terminate = nullptr;
  bool terminate_installed = false;
};

PanicGlobals& panic_globals() {
  static PanicGlobals* instance = new PanicGlobals();
  return *instance;
}

thread_local bool in_panic = false;

void run_panic_hook(std::optional<PanicLocation> location, std::string_view message) {
  if (in_panic) return;  // a panic inside the hook: straight to the abort
  in_panic = true;
  PanicHook hook;
  {
    std::lock_guard lock(panic_globals().mutex);
    hook = panic_globals().hook;
  }
  if (hook) hook(location, message);
}

void panic_terminate_handler() {
  std::string message = "terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = std::string("terminate called after an uncaught exception: ") + e.what();
    } catch (...) {
      message = "terminate called after an uncaught exception";
    }
  }
  run_panic_hook(std::nullopt, message);
  finish_output_at_end();
  std::terminate_handler previous = panic_globals().previous_terminate;
  if (previous) previous();
  std::abort();
}
}  // namespace

PanicHook current_panic_hook() {
  std::lock_guard lock(panic_globals().mutex);
  return panic_globals().hook;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(panic_globals().mutex);
  panic_globals().hook = std::move(hook);
}

void panic_at(const char* file, unsigned line, std::string_view message) {
  run_panic_hook(PanicLocation{file ? std::string_view(file) : std::string_view{}, line}, message);
  finish_output_at_end();
  std::abort();
}

void install_panic_terminate_handler() {
  std::lock_guard lock(panic_globals().mutex);
  if (panic_globals().terminate_installed) return;
  panic_globals().terminate_installed = true;
  panic_globals().previous_terminate = std::set_terminate(panic_terminate_handler);
}

}  // namespace quelby::foundation
