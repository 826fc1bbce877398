// The error signal store: classified errors and notable events of this process counted per group
// (component, code, error class, first frame), at most 500 groups, kept in the data home per
// component and uploaded by the `quelby-signals` thread (signal_upload.hpp). A panic leaves a
// panic record that becomes a fatal signal at the next open of the same component.
//
// Nothing here reports a failure: recording, saving and importing are best effort and silent.
// A signals file or panic record that is there but could not be read (another account's, one others
// may write, too large) still holds what earlier runs counted: nothing is written over it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/signal_records.hpp"
#include "platform/files.hpp"

namespace quelby::foundation {

class SignalRoutes;

// Stands in for the version whenever no valid configured version exists.
inline constexpr std::string_view built_in_build_id = "0.1.0+gfd0b0bc";
inline constexpr std::size_t max_signal_groups = 500;
inline constexpr std::uint64_t max_signal_count = 1'000'000;
inline constexpr std::size_t max_signal_frames = 20;
inline constexpr std::size_t max_signal_attrs = 12;

// ---- rules ----------------------------------------------------------------------------------------

bool is_signal_code(SignalComponent component, std::string_view code);
bool is_signal_version(std::string_view version);
bool is_signal_platform(std::string_view platform);
bool is_own_source_path(std::string_view path);
std::optional<Frame> sanitize_frame(Frame frame);
std::map<std::string, nlohmann::json> clean_signal_attrs(const nlohmann::json& attrs);
// Every value brought into its stored range; none when the code is not one of the component's.
std::optional<Signal> normalize_signal(Signal signal, double now);
std::optional<Signal> normalize_signal(Signal signal);
// "component|code|error class|file:line:function" of the first frame.
std::string signal_group_key(const Signal& signal);

// Seconds since the Unix epoch with the nanoseconds as fraction; 0 before the epoch.
double unix_seconds(std::chrono::system_clock::time_point time);
// The same for the process clock's now.
double signal_now();

// ---- the store ------------------------------------------------------------------------------------

struct SignalStore {
  std::map<std::string, Signal> groups;  // by group key, in byte order
  std::map<SignalComponent, std::uint64_t> overflow;
  // The panic record merged last (see Spool::imported_panic).
  std::optional<PanicRecord> imported_panic;
  bool dirty = false;
};

// Merges a normalised signal into the store (the caller holds its lock).
void add_signal_to_store(SignalStore& store, Signal signal);
// Runs `change` on the store under its lock. After a close in this process (and no open since) it
// is written on its own: the store is opened again from its file (no upload), changed and closed,
// so a signal recorded at the process's end, or an upload answered after the close, is in the file
// the next start reads; after a close that failed (the store still open, its upload thread
// stopped) the store is flushed. Never call it holding the store's lock or inside a flush.
void change_signal_store(const std::function<void(SignalStore&)>& change);
// The store as the signals file holds it.
Spool store_to_spool(const SignalStore& store);

struct SignalStoreConfig {
  std::string version;
  std::string platform;
  std::optional<std::filesystem::path> signals_path;
  std::optional<std::filesystem::path> panic_path;
  SignalComponent component = SignalComponent::host_app;
};

// A lock that knows its holder: the end of a panicking process takes it within a limit, and tells
// at once that the panicking thread holds it itself (a panic inside a locked section), rather than
// waiting on itself. The store's and the app log's locks are such.
class HolderKnownMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // False at once when this thread holds it, and when no other thread let go of it within `limit`.
  bool try_lock_within(std::chrono::milliseconds limit);
  bool held_by_this_thread() const { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::timed_mutex mutex_;
  std::atomic<std::thread::id> holder_{};
};
using SignalStoreMutex = HolderKnownMutex;
// What is left of a wait until `deadline`; none once it passed.
std::chrono::milliseconds time_left_until(std::chrono::steady_clock::time_point deadline);

// The process-wide store and its lock. Hold the lock only for work in memory.
SignalStoreMutex& signal_store_mutex();
SignalStore& signal_store();
// Set by open_signal_store until close_signal_store; null outside an open. What it points to lives
// until the process ends.
const SignalStoreConfig* signal_store_config();

// ---- files ----------------------------------------------------------------------------------------

// The user's home folder joined with ".k2k"; none when no home folder is known.
std::optional<std::filesystem::path> data_home_dir();
// "windows-x86_64" on the delivered build.
std::string signal_platform_text();
std::filesystem::path signals_file_path(const std::filesystem::path& data_home, SignalComponent component);
std::filesystem::path panic_file_path(const std::filesystem::path& data_home, SignalComponent component);
// A signals file or panic record's text; none when it is missing, too large, a link, or not a file
// of the signed-in account's own or root's that only they may write.
std::optional<std::string> read_signal_file(const std::filesystem::path& path);
// The same read telling a file that is not there (none) from one that is there and was not taken
// (the failure; said once in the log, naming the file): what a writer may replace and what it may not.
// `judged`, when given, learns which file was read, for a set-aside of one that reads torn.
platform::OsResult<std::optional<std::string>> read_signal_file_kept(const std::filesystem::path& path,
                                                                     platform::JudgedFile* judged = nullptr);

// ---- operations -----------------------------------------------------------------------------------

void record_signal(SignalComponent component, std::string_view code, SignalSeverity severity,
                   std::optional<std::string> error_class = std::nullopt, std::vector<Frame> frames = {},
                   const nlohmann::json& attrs = nlohmann::json::object());

// The body of the interface command `report_ui_signal` (arguments code, severity, errorClass,
// frames, attrs): only codes under "host_app.ui." and "host_app.setup." are taken.
void record_ui_signal(std::string_view code, std::string_view severity, std::optional<std::string> error_class,
                      const std::optional<nlohmann::json>& frames, const std::optional<nlohmann::json>& attrs);

// Writes the store to the signals file when it changed since the last flush. True when the file
// holds the store as it stood at the call; false without a signals file or when the write failed
// (the store stays dirty, so the next flush tries again). Flushes take turns. While a signals file
// the open could not read stays so, nothing is written over it and each flush answers false (said
// once on the standard error); once it is gone the store is written, once it reads again what it
// holds is merged into the store first.
bool flush_signals();

// Turns a pending panic record into a fatal signal. The record is deleted only once the signals
// file holds it; the panics a record counted that the store already merged (the same record read
// again, after its removal failed or was cut short) are not counted again. While the signals file
// the open could not read stays so, the record is left for the flush that takes the file back.
void import_panic_record(SignalComponent component, const std::filesystem::path& panic_path);

struct SignalStoreOptions {
  bool start_upload_thread = true;
  // The routes of the upload thread; the built-in coordinator and the host daemon when none.
  std::shared_ptr<SignalRoutes> routes;
};

// Configures the store, loads the signals file, imports a pending panic record and starts the
// upload thread. Only the first call has an effect until the store is closed.
void open_signal_store(SignalComponent component, std::string_view version, SignalStoreOptions options = {});
// The first upload delay the opening chose (none before an open).
std::optional<std::chrono::seconds> signal_store_first_delay();
// Where the program ends (and before it replaces itself): stops the upload thread and waits for
// it (at most `upload_wait`, past which an upload in flight is left to end with the process; what
// it sent and did not take out of the store then goes again at the next run, nothing is lost),
// then writes the store to the signals file. Once the file holds it the store is closed and
// emptied: a later open in this process starts as the first one does and reads back all that was
// recorded; what other threads record meanwhile is written too, or waits in memory for the next
// open. When the write did not hold (or the signals file is refused, or other threads kept
// recording through every write) the store stays open with all it holds (its upload thread
// stopped), so nothing is lost or counted twice; false then. Without an open: true when nothing
// was recorded (what was waits in memory for an open).
bool close_signal_store(std::optional<std::chrono::milliseconds> upload_wait = std::nullopt);
// How long the end of a program (its window closed, or a termination signal) waits for an upload
// in flight before the close writes the store: what the upload has not taken out of the store by
// then goes again at the next start.
inline constexpr std::chrono::milliseconds upload_wait_at_exit{2000};
// The close where the process ends next (its window closed, its work returned, a termination
// signal): waits at most upload_wait_at_exit, and when the store could not be written says on the
// standard error that what it held is lost with the process, as no later flush writes it.
bool close_signal_store_at_end();
// (A limit is for the end of the process only: an upload left running would take what it sent out
// of a store opened again in the same process.)
// Where a program ends on a termination signal (SIGINT, SIGQUIT, SIGHUP, SIGTERM; the machine
// shutting down, Ctrl+C, the service stopping it): their handler only hands the signal to a thread
// of its own, so that nothing else runs inside a signal handler: `said` runs with the signal (a log
// line, say), the store is closed waiting at most upload_wait_at_exit for an upload in flight, the
// output still in the process's pipes is written (finish_output_at_end), and then the signal's
// default action ends the process. Once a process; without that thread the
// signals keep their default action. A signal the program was started with ignored stays ignored.
void close_signal_store_at_termination_signals(std::function<void(int signal)> said = {});
// How long the end of a process waits in all for its output to reach its logs.
inline constexpr std::chrono::milliseconds output_wait_at_end{2000};
// At the end of a process (after a panic's hook, before a termination signal's default action), on
// the ending thread: what the programs' log pumps and this process's standard error pipe still hold
// is written into their logs (platform::finish_log_pumps_within, drain_captured_output_within),
// within output_wait_at_end in all. Once a thread.
void finish_output_at_end();
// For tests: stops the upload thread and forgets the open and all the store holds, saved or not.
void discard_signal_store_for_testing();

// ---- panics ---------------------------------------------------------------------------------------

// "src/…" for a location in our own sources, none for anything else (libraries, the runtime).
std::optional<std::string> panic_record_file(std::string_view location_file);
// Adds one panic to the record at `panic_path` (count + 1, first time kept) and writes it. A record
// that is there but cannot be read is left as it stands: this panic is said on the standard error.
void write_panic_record(const std::filesystem::path& panic_path, std::optional<std::string_view> location_file,
                        unsigned line);
// How long a panic waits for another thread to let go of the store or its write.
inline constexpr std::chrono::milliseconds store_wait_at_panic{2000};
// At a panic, on the panicking thread: writes what the open store holds to the signals file. Not
// when the panicking thread holds the store's lock or its write itself (a panic inside them), nor
// when another thread kept either past store_wait_at_panic, nor over a signals file the open could
// not read: what was recorded since the last save then goes with the process, said on the
// standard error.
void write_signal_store_at_panic();
// Makes every panic (QUELBY_PANIC, std::terminate) of this process leave the component's panic
// record and write the open store (write_signal_store_at_panic); nothing without a data home.
// Called first thing at start-up.
void install_panic_hook(SignalComponent component);

}  // namespace quelby::foundation
