// The records of the diagnostics trail: a stack frame, a signal group, the signals file (spool) and
// the pending panic record, with their strict readers, their compact writers and the upload form of
// a signal. They live beside the signal store, which is their only writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"
#include "platform/error.hpp"

namespace quelby::foundation {

enum class SignalComponent : std::uint8_t { host_app = 0, cell_supervisor = 1 };
// Ordered: a merged group keeps the highest severity it has seen.
enum class SignalSeverity : std::uint8_t { info = 0, warning = 1, error = 2, fatal = 3 };

const EnumWords<SignalComponent>& json_words(std::type_identity<SignalComponent>);
const EnumWords<SignalSeverity>& json_words(std::type_identity<SignalSeverity>);

// "host_app" or "cell_supervisor": the name in group keys and file names.
std::string_view component_name(SignalComponent component);
// "host_app." or "cell_supervisor.": the prefix of every code of the component.
std::string_view component_code_prefix(SignalComponent component);

struct Frame {
  std::string file;
  std::uint32_t line = 0;
  std::optional<std::string> function;
  bool operator==(const Frame&) const = default;
};

struct Signal {
  SignalComponent component = SignalComponent::host_app;
  std::string code;
  SignalSeverity severity = SignalSeverity::info;
  std::optional<std::string> error_class;
  std::vector<Frame> frames;
  std::map<std::string, nlohmann::json> attrs;
  std::optional<std::string> version;
  std::optional<std::string> platform;
  std::uint64_t count = 0;
  double first_ts = 0;
  double last_ts = 0;
};

// Occurrences that found no room among the groups, per component.
struct OverflowCounts {
  std::optional<std::uint64_t> host_app;
  std::optional<std::uint64_t> cell_supervisor;
  bool operator==(const OverflowCounts&) const = default;
};

struct PanicRecord {
  std::optional<std::string> file;
  std::uint32_t line = 0;
  std::uint64_t count = 0;
  double first_ts = 0;
  double last_ts = 0;
};

struct Spool {
  std::vector<Signal> groups;
  OverflowCounts overflow;
  // The last panic record merged into these groups, kept so that a record whose removal failed,
  // or was never reached, is not counted again (written only when there is one).
  std::optional<PanicRecord> imported_panic;
};

const RecordSchema<Frame>& json_schema(std::type_identity<Frame>);
const RecordSchema<Signal>& json_schema(std::type_identity<Signal>);
const RecordSchema<Spool>& json_schema(std::type_identity<Spool>);
const RecordSchema<PanicRecord>& json_schema(std::type_identity<PanicRecord>);

// Signals and panic files are ours, but a user can write to them: reads are capped.
inline constexpr std::size_t max_signal_file_bytes = 4u << 20;

std::expected<Spool, std::string> read_spool(std::string_view text);
std::string write_spool(const Spool& spool);
std::expected<PanicRecord, std::string> read_panic_record(std::string_view text);
std::string write_panic_record_text(const PanicRecord& record);

// The signal as one element of an upload body: every object's keys in byte order, with the same
// omissions as in the signals file.
nlohmann::json signal_upload_object(const Signal& signal);

// The sibling a signals or panic file is written through first: "x.json" → "x.json.tmp-<writer>",
// the writer's tag (platform::temporary_writer_tag), so that the next writer tells a temporary whose
// writer is gone from a live writer's.
std::filesystem::path private_temp_path(const std::filesystem::path& target);

// Writes a signals or panic file whole: creates the folder, writes a temporary sibling that is
// private to the signed-in account from its first byte (a link at its place is refused), flushes
// it to disk and renames it over the target. A failure leaves the target as it was. Writers of
// targets sharing one temporary name ("x.json", "x.bak") take turns; the temporary is always
// created fresh. Temporaries of writers that are gone (killed mid-write) are removed first; a live
// writer's is left to it.
platform::OsStatus write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quelby::foundation
