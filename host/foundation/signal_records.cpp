#include "host/foundation/signal_records.hpp"
#include "platform/fixed_mode_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "platform/abandoned_files.hpp"
#include "platform/files.hpp"

namespace quelby::foundation {

const EnumWords<SignalComponent>& json_words(std::type_identity<SignalComponent>) {
  static const EnumWords<SignalComponent> words{
      "SignalComponent",
      {{SignalComponent::host_app, "host_app"}, {SignalComponent::cell_supervisor, "cell_supervisor"}}};
  return words;
}

const EnumWords<SignalSeverity>& json_words(std::type_identity<SignalSeverity>) {
  static const EnumWords<SignalSeverity> words{"SignalSeverity",
                                               {{SignalSeverity::info, "info"},
                                                {SignalSeverity::warning, "warning"},
                                                {SignalSeverity::error, "error"},
                                                {SignalSeverity::fatal, "fatal"}}};
  return words;
}

std::string_view component_name(SignalComponent component) {
  return component == SignalComponent::host_app ? "host_app" : "cell_supervisor";
}

std::string_view component_code_prefix(SignalComponent component) {
  return component == SignalComponent::host_app ? "host_app." : "cell_supervisor.";
}

// The overflow object: keys are component words only, each at most once, written host_app first.
template <>
struct JsonCodec<OverflowCounts> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, OverflowCounts& value) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != JsonKind::object) return std::unexpected(invalid_type(in, "a map"));
    if (auto s = in.begin_object(); !s) return s;
    value = {};
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      std::optional<std::uint64_t>* slot = nullptr;
      if (**key == "host_app") slot = &value.host_app;
      else if (**key == "cell_supervisor") slot = &value.cell_supervisor;
      else
        return std::unexpected("unknown variant `" + **key +
                               "`, expected one of `host_app`, `cell_supervisor`");
      if (slot->has_value()) return std::unexpected("duplicate field `" + **key + "`");
      std::uint64_t count = 0;
      if (auto s = JsonCodec<std::uint64_t>::read(in, count); !s) return s;
      *slot = count;
    }
  }
  static void write(JsonSink& out, const OverflowCounts& value) {
    out.begin_object();
    if (value.host_app) {
      out.key("host_app");
      out.unsigned_integer(*value.host_app);
    }
    if (value.cell_supervisor) {
      out.key("cell_supervisor");
      out.unsigned_integer(*value.cell_supervisor);
    }
    out.end_object();
  }
};

// Each record of the trail is a JSON object; the positional array form is not a signals or panic
// file this program ever wrote, so it is refused like any other malformed document.
const RecordSchema<Frame>& json_schema(std::type_identity<Frame>) {
  static const RecordSchema<Frame> schema = RecordSchema<Frame>{
      "Frame",
      {
          field("file", &Frame::file).required(),
          field("line", &Frame::line).required(),
          field("function", &Frame::function).omit_when_none(),
      }}.object_only();
  return schema;
}

const RecordSchema<Signal>& json_schema(std::type_identity<Signal>) {
  static const RecordSchema<Signal> schema = RecordSchema<Signal>{
      "Signal",
      {
          field("component", &Signal::component).required(),
          field("code", &Signal::code).required(),
          field("severity", &Signal::severity).required(),
          field("error_class", &Signal::error_class).omit_when_none(),
          field("frames", &Signal::frames).omit_when_empty(),
          field("attrs", &Signal::attrs).omit_when_empty(),
          field("version", &Signal::version).omit_when_none(),
          field("platform", &Signal::platform).omit_when_none(),
          field("count", &Signal::count).required(),
          field("first_ts", &Signal::first_ts).required(),
          field("last_ts", &Signal::last_ts).required(),
      }}.object_only();
  return schema;
}

const RecordSchema<Spool>& json_schema(std::type_identity<Spool>) {
  static const RecordSchema<Spool> schema = RecordSchema<Spool>{
      "Spool",
      {
          field("groups", &Spool::groups),
          field("overflow", &Spool::overflow),
          field("imported_panic", &Spool::imported_panic).omit_when_none(),
      }}.object_only();
  return schema;
}

const RecordSchema<PanicRecord>& json_schema(std::type_identity<PanicRecord>) {
  static const RecordSchema<PanicRecord> schema = RecordSchema<PanicRecord>{
      "PanicRecord",
      {
          field("file", &PanicRecord::file),
          field("line", &PanicRecord::line),
          field("count", &PanicRecord::count),
          field("first_ts", &PanicRecord::first_ts),
          field("last_ts", &PanicRecord::last_ts),
      }}.object_only();
  return schema;
}

namespace {
JsonLimits signal_file_limits() {
  JsonLimits limits;
  limits.max_bytes = max_signal_file_bytes;
  return limits;
}
}  // namespace

std::expected<Spool, std::string> read_spool(std::string_view text) {
  return read_json_text<Spool>(text, signal_file_limits());
}

std::string write_spool(const Spool& spool) { return write_json_text(spool); }

std::expected<PanicRecord, std::string> read_panic_record(std::string_view text) {
  return read_json_text<PanicRecord>(text, signal_file_limits());
}

std::string write_panic_record_text(const PanicRecord& record) { return write_json_text(record); }

nlohmann::json signal_upload_object(const Signal& signal) { return to_json_value(signal); }

std::filesystem::path private_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension(".json.tmp-" + platform::temporary_writer_tag());
  return temp;
}

namespace {
// An earlier build's temporary, named without its writer: only one untouched this long is taken
// for a gone writer's.
constexpr long stale_untagged_temp_seconds = 30;

// The earlier builds' one temporary of `target`, named without its writer ("x.json.tmp"); every
// writer's own now starts with it and a '-'.
std::filesystem::path untagged_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension(".json.tmp");
  return temp;
}
}  // namespace

platform::OsStatus write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    ec = platform::create_folders_with_mode(path.parent_path(), 0755);
    if (ec) return std::unexpected(platform::os_error_from_errno(ec.value()));
  }
  const std::filesystem::path untagged = untagged_temp_path(path);
  const std::filesystem::path temp = private_temp_path(path);
  // Targets that differ only in their extension share their temporaries' names, so this
  // process's writers of them take turns (under a name that no tag changes); other processes
  // write under their own tags.
  platform::PathLock lock(untagged);
  // A writer killed mid-write (or at a panic) leaves its temporary under its tag: once that writer
  // is gone it is removed at once, never written through; a live writer's is left to it. This
  // process's own can only be one a write of it left, as its writers take turns here.
  platform::remove_abandoned_temporaries(path.parent_path(), untagged.filename().string() + "-", "",
                                         platform::OwnTemporaries::removed, platform::TemporaryOwners::this_account);
  struct stat st {};
  if (::lstat(untagged.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::time(nullptr) - st.st_mtime > stale_untagged_temp_seconds)
    (void)::unlink(untagged.c_str());
  // Private from the create call on: the content never sits in a file others could read, and a
  // link planted at the temporary name is refused rather than followed.
  auto file = platform::create_private_file(temp, platform::CreateDisposition::create_new);
  if (!file) return std::unexpected(file.error());
  auto fail = [&](platform::OsError error) -> platform::OsStatus {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(file->get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_os_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file->get()) != 0) return fail(platform::last_os_error());
  if (auto closed = file->close(); !closed) return fail(closed.error());
  if (auto refused = platform::refuse_special_file_at(path); !refused) return fail(refused.error());
  std::filesystem::rename(temp, path, ec);
  if (ec) return fail(platform::os_error_from_errno(ec.value()));
  // The record counts as stored only once its name is on disk.
  return platform::sync_folder(path.parent_path());
}

}  // namespace quelby::foundation
