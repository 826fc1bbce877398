#include "host/update/update_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "host/common/service_state.hpp"
#include "host/foundation/set_aside_rounds.hpp"
#include "host/update/update.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/lost_changes.hpp"
#include "platform/security.hpp"

namespace quelby::update {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t update_log_rotate_size = 10485760;

platform::OsError error_from(const std::error_code& ec) { return platform::os_error_from_errno(ec.value()); }

platform::OsStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Deletes a file or link at the name; a folder stays (the create then fails on it). A name that
// cannot be looked at, or a file that cannot go, is told with its cause: the create would only say
// the name is taken.
platform::OsStatus remove_stale(const fs::path& path) {
  auto type = platform::name_type(path);
  if (!type) return std::unexpected(type.error());
  if (*type == fs::file_type::not_found || *type == fs::file_type::directory) return {};
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(error_from(ec));
  return {};
}

}  // namespace

std::optional<SmallFile> read_small_file(const fs::path& path, std::size_t limit) {
  auto handle = platform::open_no_follow(path, platform::FileAccess::read);
  if (!handle) return std::nullopt;
  struct stat st{};
  if (::fstat(handle->get(), &st) != 0) return std::nullopt;
  // A second name could be a link into a place someone else controls; a folder or a device is no
  // record at all.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) return std::nullopt;
  std::string bytes(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(handle->get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // The file grew after the size was looked at.
  if (filled > limit) return std::nullopt;
  bytes.resize(filled);
  return SmallFile{std::move(bytes), std::move(*handle)};
}

platform::OsStatus write_flush_close(platform::FileHandle& file, std::string_view bytes) {
  auto written = write_all(file.get(), bytes);
  if (written && ::fsync(file.get()) != 0) written = std::unexpected(platform::last_os_error());
  auto closed = file.close();
  if (!written) return written;
  return closed;
}

fs::path update_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("tmp-" + platform::temporary_writer_tag());
  return temp;
}

namespace {

// A new update file takes the access list its folder hands down, as a new file does on Windows
// (the owner's read access to its result, say); a folder that hands nothing down gets a private
// file.
platform::OsResult<platform::FileHandle> create_update_file(const fs::path& temp) {
  auto folder = platform::query_path_security(temp.parent_path(), platform::security_info::dacl);
  const bool hands_down =
      folder && folder->dacl && std::any_of(folder->dacl->begin(), folder->dacl->end(), [](const auto& entry) {
        return (entry.flags & platform::ace_flag::object_inherit) != 0;
      });
  if (!hands_down) return platform::create_private_file(temp, platform::CreateDisposition::create_new);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(platform::last_os_error());
  return platform::FileHandle(fd);
}

}  // namespace

namespace {

// The whole of `bytes` in this writer's temporary beside `path`, flushed and closed, then landed by
// `land` (which answers what it did with the temporary); the temporary goes with any failure.
template <typename Land>
platform::OsStatus write_update_file_then(const fs::path& path, std::string_view bytes, Land land) {
  fs::path temp = update_temp_path(path);
  if (auto removed = remove_stale(temp); !removed) return removed;
  // What writers of this file that are gone left, named with their own tags; this process's own
  // name is handled above, and its other threads' are kept.
  platform::remove_abandoned_temporaries(path.parent_path(), path.stem().string() + ".tmp-", "",
                                         platform::OwnTemporaries::kept, platform::TemporaryOwners::this_account);
  auto file = create_update_file(temp);
  if (!file) return std::unexpected(file.error());
  // The temporary this write made goes with any failure after it exists.
  auto discard = [&](platform::OsError error) -> platform::OsStatus {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(error));
  };
  if (auto written = write_flush_close(*file, bytes); !written) return discard(written.error());
  return land(temp);
}

}  // namespace

platform::OsStatus replace_update_file(const fs::path& path, std::string_view bytes) {
  return write_update_file_then(path, bytes, [&](const fs::path& temp) -> platform::OsStatus {
    std::error_code ec;
    if (auto refused = platform::refuse_special_file_at(path); !refused) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return refused;
    }
    fs::rename(temp, path, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected(error_from(ec));
    }
    // Until the folder is flushed a power cut can bring the earlier file back (an idle state over a
    // run that had ended): the replace counts as done only once the new name is on disk.
    return platform::sync_folder(path.parent_path());
  });
}

platform::OsStatus replace_judged_update_file(const fs::path& path, const platform::JudgedFile& judged,
                                              std::string_view bytes) {
  return write_update_file_then(path, bytes, [&](const fs::path& temp) {
    return platform::replace_judged_file(path, judged, temp);
  });
}

platform::OsStatus create_update_file_where_none(const fs::path& path, std::string_view bytes) {
  return write_update_file_then(path, bytes, [&](const fs::path& temp) -> platform::OsStatus {
    // In the store's turn: a set-aside giving a good save its name back leaves the name empty for
    // that moment, and a result landed then would leave that save a torn copy.
    if (auto landed = platform::land_file_where_none(temp, path); !landed) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return landed;
    }
    return platform::sync_folder(path.parent_path());
  });
}

std::string serialize_update_plan(const records::Plan& plan) { return records::update_plan_to_json(plan); }
std::string serialize_runner_state(const records::State& state) { return records::update_state_to_json(state); }
std::string serialize_update_result(const records::TimerResult& result) {
  return records::timer_result_to_json(result);
}

std::string serialize_json_value(const nlohmann::json& value) {
  // Object members live in a map ordered by key bytes; invalid UTF-8 is replaced, never a throw.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

platform::OsStatus write_update_plan(const fs::path& path, const records::Plan& plan) {
  return replace_update_file(path, serialize_update_plan(plan));
}

platform::OsStatus write_json_value_atomic(const fs::path& path, const nlohmann::json& value) {
  return replace_update_file(path, serialize_json_value(value));
}

fs::path update_folder(const fs::path& state_dir) { return state_dir / "update"; }
fs::path update_state_path(const fs::path& state_dir) { return update_folder(state_dir) / "state.json"; }
fs::path update_status_path(const fs::path& state_dir) { return update_folder(state_dir) / "status.json"; }
fs::path update_results_folder(const fs::path& state_dir) { return update_folder(state_dir) / "results"; }
fs::path update_requests_folder(const fs::path& state_dir) { return update_folder(state_dir) / "requests"; }
fs::path update_inhibit_path(const fs::path& state_dir) { return state_dir / "update-inhibit"; }
fs::path update_drain_path(const fs::path& state_dir) { return state_dir / "update-drain"; }
fs::path update_log_path(const fs::path& state_dir) { return state_dir / "logs" / "host-update.log"; }

void LogFileCloser::operator()(std::FILE* file) const {
  if (file) std::fclose(file);
}

UpdateLog open_update_log(const fs::path& state_dir) {
  // The update loop holds its log open for the service's life: it is held within its bound at
  // every write, never followed through a link, and stays out of the programs the runner starts.
  return UpdateLog(platform::open_bounded_log_stream(update_log_path(state_dir), update_log_rotate_size));
}

records::State read_update_state(const fs::path& state_dir) {
  auto file = read_small_file(update_state_path(state_dir), state_file_limit);
  if (!file) return {};
  auto state = records::parse_update_state(file->bytes);
  return state ? *state : records::State{};
}

std::optional<records::State> read_update_state_if_readable(const fs::path& state_dir) {
  const fs::path path = update_state_path(state_dir);
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return records::State{};
  if (ec) return std::nullopt;
  auto file = read_small_file(path, state_file_limit);
  if (!file) return std::nullopt;
  auto state = records::parse_update_state(file->bytes);
  if (!state) return std::nullopt;
  return *state;
}

bool update_state_unreadable(const fs::path& state_dir) { return !read_update_state_if_readable(state_dir); }

std::optional<records::Plan> read_update_plan(const fs::path& run_folder) {
  auto file = read_small_file(run_folder / "plan.json", plan_file_limit);
  if (!file) return std::nullopt;
  auto plan = records::parse_update_plan(file->bytes);
  if (!plan) return std::nullopt;
  return *plan;
}

namespace {

// Takes the top-level members of a JSON object as the parser meets them, up to where it stops.
class PlanMembers {
 public:
  PlanLeft left() const { return left_; }

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return value(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return value(v); }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(v); }
  bool binary(nlohmann::json::binary_t&) { return value(nullptr); }
  bool start_object(std::size_t) {
    if (depth_ == 1) pending_.reset();
    ++depth_;
    return true;
  }
  bool key(std::string& name) {
    if (depth_ != 1) return true;
    commit();
    key_ = name;
    // Named twice, whatever either value is (a text, a number, an object or a list): neither is
    // trusted, also when the tear comes before the second value.
    if (!seen_.insert(name).second) {
      twice_.insert(name);
      if (name == "request") left_.request.reset();
      if (name == "owner_sid") left_.owner_sid.reset();
      if (name == "target") left_.target.reset();
    }
    return true;
  }
  bool end_object() {
    if (depth_ == 1) commit();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1) pending_.reset();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value(nlohmann::json v) {
    if (depth_ != 1) return true;
    const bool number = v.is_number();
    pending_ = std::move(v);
    // A text, a word or null is whole once the parser gives it (its end is its own); a number is
    // whole only once what follows it was read: the next member's name or the object's end.
    if (!number) commit();
    return true;
  }
  void commit() {
    if (!pending_) return;
    const nlohmann::json v = std::move(*pending_);
    pending_.reset();
    if (twice_.contains(key_)) return;
    if (key_ == "request" && v.is_number_unsigned()) left_.request = v.get<std::uint64_t>();
    if (key_ == "owner_sid" && v.is_string()) left_.owner_sid = v.get<std::string>();
    if (key_ == "target" && v.is_string()) left_.target = v.get<std::string>();
  }

  int depth_ = 0;
  std::string key_;
  std::optional<nlohmann::json> pending_;
  std::set<std::string> seen_, twice_;
  PlanLeft left_;
};

}  // namespace

PlanLeft plan_left_of_torn(std::string_view bytes) {
  PlanMembers members;
  // The parse stops at the tear; what it met before is what is left.
  (void)nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &members);
  return members.left();
}

std::optional<std::string> active_run(const records::State& state) {
  bool running = state.phase == "starting" || state.phase == "installing" || state.phase == "rolling_back";
  if (running && is_run_id(state.run)) return state.run;
  return std::nullopt;
}

platform::OsStatus write_update_state(const fs::path& state_dir, std::string phase, std::string run,
                                      std::uint32_t resumes) {
  records::State state{.phase = std::move(phase), .run = std::move(run), .updated_at = unix_now(), .resumes = resumes};
  return replace_update_file(update_state_path(state_dir), serialize_runner_state(state));
}

platform::OsStatus set_update_phase(const fs::path& state_dir, std::string phase, std::string run) {
  records::State stored = read_update_state(state_dir);
  std::uint32_t resumes = !run.empty() && run == stored.run ? stored.resumes : 0;
  return write_update_state(state_dir, std::move(phase), std::move(run), resumes);
}

platform::OsResult<platform::FileLock> take_run_lock(const fs::path& run_folder) {
  fs::path path = run_folder / "lock";
  // The locking open waits on a pipe; only a plain file (or nothing yet) may stand at the name.
  // A look that failed says its own cause, not a refusal of what stands there.
  const auto type = platform::name_type(path);
  if (!type) return std::unexpected(type.error());
  if (*type != fs::file_type::regular && *type != fs::file_type::not_found)
    return std::unexpected(platform::os_error_from_code(platform::win_error::access_denied));
  auto lock = platform::FileLock::try_acquire(path, platform::LockKind::exclusive);
  if (!lock) return lock;
  struct stat st{};
  if (::fstat(lock->fd(), &st) != 0) return std::unexpected(platform::last_os_error());
  // A folder in the lock's place can be locked too, but it is no run lock.
  if (!S_ISREG(st.st_mode)) return std::unexpected(platform::os_error_from_code(platform::win_error::access_denied));
  return lock;
}

platform::OsResult<UpdatePassLock> take_update_pass_lock(const fs::path& updater_folder,
                                                         std::chrono::milliseconds wait) {
  auto lock = platform::FileLock::acquire(updater_folder / std::string(update_pass_lock_name),
                                          platform::LockKind::exclusive, wait);
  if (!lock) return std::unexpected(lock.error());
  return UpdatePassLock(std::move(*lock));
}

bool run_folder_in_use(const fs::path& run_folder) {
  fs::path path = run_folder / "lock";
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  // A lock that cannot be looked at may be held: its run is finished or removed only once a look
  // says nobody holds it.
  if (ec) return true;
  // Opens only what is there: looking must never leave a lock behind.
  auto handle = platform::open_no_follow(path, platform::FileAccess::read);
  if (!handle) {
    return handle.error().code != platform::win_error::file_not_found &&
           handle.error().code != platform::win_error::path_not_found;
  }
  int rc;
  do {
    rc = ::flock(handle->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return true;
  ::flock(handle->get(), LOCK_UN);
  return false;
}

std::optional<std::string> update_busy_reason(const fs::path& state_dir, std::uint64_t window_end, bool drain) {
  auto note = read_small_file(update_inhibit_path(state_dir), inhibit_file_limit);
  if (!note) return std::nullopt;
  std::uint64_t now = unix_now();
  return host_busy_reason(note->bytes, now, drain ? now : window_end);
}

namespace {

// What the owner's result file tells: the request of the result it holds, and the file that was
// read (that result, or a torn file kept by a second name), which the new result replaces only
// where it still is; or that nothing was at the name, where the new result goes only while there
// still is nothing.
struct OwnerFileTold {
  std::optional<std::uint64_t> request = std::nullopt;
  std::optional<platform::JudgedFile> read = std::nullopt;
  bool none = false;
};

// Whether the owner's result file already tells a later request than `request`, read so that
// nothing newer is replaced: an error when it may hold one that could not be read. One that reads
// but is no result is kept beside itself as "<name>.torn" before it is replaced, said in the log;
// none when it was saved again meanwhile (read again).
std::expected<std::optional<OwnerFileTold>, std::string> owner_file_request(const fs::path& path, std::FILE* log) {
  const auto type = platform::name_type(path);
  if (!type) return std::unexpected("look at " + path.string() + ": " + type.error().text());
  if (*type == fs::file_type::not_found) return OwnerFileTold{.none = true};
  // Anything else at the name (a link, a folder) is no result: the rename replaces it or fails.
  if (*type != fs::file_type::regular) return OwnerFileTold{};
  platform::JudgedFile judged;
  auto told = platform::read_file_capped(path, status_file_limit, platform::Links::refuse, platform::Owners::anyone, judged);
  if (!told && told.error().code != platform::win_error::file_too_large)
    return std::unexpected(platform::failure_naming(told.error(), path));
  if (told) {
    if (auto result = records::parse_timer_result(*told)) return OwnerFileTold{.request = result->request, .read = judged};
  }
  auto kept = platform::set_torn_file_aside_by_a_second_name(path, judged);
  // A name the disk holds open refuses as a save since does: only a file now there in place of the
  // one read is read again.
  if (!kept && platform::lost_to_another_process(kept.error(), path, judged, platform::EmptyName::removed_by_another))
    return std::nullopt;
  if (!kept) return std::unexpected("keep the unreadable " + path.string() + " aside: " + kept.error().text());
  common::service_log(log, "the owner's result " + path.string() + " did not read as one; kept as " + kept->string());
  return OwnerFileTold{.read = judged};
}

// Why a result did not reach the owner's file: its file could not be read (nothing else is then
// recorded, as it may tell a later request), or the write failed.
struct OwnerFileFailure {
  bool unread = false;
  std::string cause;
};

// The result written to the owner's file unless it tells a later request: whether it was written
// or left for the later one, or why not (the file saved again round after round among the causes).
std::expected<bool, OwnerFileFailure> write_owner_result(const fs::path& path, const records::TimerResult& result,
                                                    std::FILE* log) {
  for (int round = 0; round < foundation::SetAsideRounds::rounds; ++round) {
    auto told = owner_file_request(path, log);
    if (!told) return std::unexpected(OwnerFileFailure{true, told.error()});
    if (!*told) continue;
    if ((*told)->request && *(*told)->request > result.request) {
      common::service_log(log, "the result for request " + std::to_string(result.request) +
                                   " isn't recorded: the owner's file already tells the later request " +
                                   std::to_string(*(*told)->request));
      return false;
    }
    // Only in place of the file that was read, or where there still is none: a result saved since
    // (possibly a later request's) is read again.
    const std::string bytes = serialize_update_result(result);
    auto written = (*told)->read   ? replace_judged_update_file(path, *(*told)->read, bytes)
                   : (*told)->none ? create_update_file_where_none(path, bytes)
                                   : replace_update_file(path, bytes);
    if (written) return true;
    // Only a result saved since (or landed where none was) is read again: a name the disk holds open
    // answers as such a save does, and is answered with its own cause.
    const bool saved_since =
        written.error().code == platform::win_error::already_exists ||
        ((*told)->read && platform::lost_to_another_process(written.error(), path, *(*told)->read,
                                                            platform::EmptyName::removed_by_another));
    if (!saved_since) return std::unexpected(OwnerFileFailure{false, written.error().text()});
  }
  return std::unexpected(OwnerFileFailure{true, path.string() + " kept being saved again while the result was recorded"});
}

}  // namespace

namespace {

// The note of a status due, beside the status: the owner and the result the owner's file was being
// given, and the status document to go with it, whole. The status names no request, so a telling
// killed after the owner's result and before the status could not tell its own status written from
// none; the document noted can. Every status is written through the recordings below, which write a
// status still due first, so none written since can stand in its place.
// The note holds too the status it was to replace: a note the disk would not let go after its status
// was written would otherwise write that status back over every newer one. A status file that no
// longer holds what it held then was written since, by a recording that met the note first, and owes
// nothing. A note without it (from an earlier build) is taken as before.
struct StatusDue {
  std::string owner_sid;
  std::string owner_result;
  std::string status;
  std::optional<std::string> replaced;
};

constexpr std::size_t status_due_limit = 4 * status_file_limit;

std::optional<StatusDue> parse_status_due(std::string_view bytes) {
  const nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto owner = value.find("owner_sid");
  const auto result = value.find("result");
  const auto status = value.find("status");
  if (owner == value.end() || !owner->is_string() || result == value.end() || !result->is_string() ||
      status == value.end() || !status->is_string())
    return std::nullopt;
  std::optional<std::string> replaced;
  if (const auto was = value.find("replaced"); was != value.end()) {
    if (!was->is_string()) return std::nullopt;
    replaced = was->get<std::string>();
  }
  return StatusDue{owner->get<std::string>(), result->get<std::string>(), status->get<std::string>(),
                   std::move(replaced)};
}

fs::path owner_result_path(const fs::path& state_dir, std::string_view owner_sid) {
  return update_results_folder(state_dir) / (std::string(owner_sid) + ".json");
}

// What the status file holds now; empty when there is none or it cannot be read whole.
std::string held_status(const fs::path& state_dir) {
  auto held = read_small_file(update_status_path(state_dir), status_file_limit);
  return held ? std::move(held->bytes) : std::string();
}

// Whether the file at `path` holds exactly these bytes.
bool file_holds(const fs::path& path, std::string_view bytes, std::size_t limit) {
  auto held = read_small_file(path, limit);
  return held && held->bytes == bytes;
}

void drop_status_due(const fs::path& state_dir, std::FILE* log) {
  if (auto removed = platform::remove_own_file(update_status_due_path(state_dir)); !removed)
    common::service_log(log, "couldn't remove the note of an update status due: " + removed.error().text());
}

// The status document of a result, as it is written.
std::string status_document_bytes(const fs::path& state_dir, const records::TimerResult& result,
                                  std::string_view target_version) {
  return serialize_json_value(
      update_status_document(result, target_version, unix_now(), next_update_status_event(state_dir)));
}

bool write_update_status(const fs::path& state_dir, const records::TimerResult& result, std::string_view document,
                         std::FILE* log) {
  bool stored = true;
  if (auto written = replace_update_file(update_status_path(state_dir), document); !written) {
    common::service_log(log, "couldn't write the update status: " + written.error().text());
    stored = false;
  }
  common::service_log(log, "result: " + result.outcome + " (" + result.state + " " + result.reason + "), installed " +
                               result.installed_version);
  return stored;
}

}  // namespace

std::uint64_t next_update_status_event(const fs::path& state_dir) {
  auto current = read_small_file(update_status_path(state_dir), status_file_limit);
  return next_event_seq(current ? std::string_view(current->bytes) : std::string_view());
}

fs::path update_status_due_path(const fs::path& state_dir) { return update_folder(state_dir) / "status-due.json"; }

bool finish_due_update_status(const fs::path& state_dir, std::FILE* log) {
  const fs::path path = update_status_due_path(state_dir);
  const auto type = platform::name_type(path);
  if (!type) {
    common::service_log(log, "couldn't look at whether an update status is due: " + type.error().text());
    return false;
  }
  if (*type == fs::file_type::not_found) return true;
  auto file = read_small_file(path, status_due_limit);
  // One that cannot be read whole now may still be read later: it stays, and a later telling writes
  // its own over it, so that it never holds up the results told after it.
  if (!file) {
    common::service_log(log, "couldn't read the note of an update status due: " + path.string() +
                                 " could not be opened or read whole; it is tried again later");
    return true;
  }
  const std::optional<StatusDue> due = parse_status_due(file->bytes);
  file.reset();
  if (!due) {
    common::service_log(log, "the note of an update status due did not read as one; dropped");
  } else if (records::looks_like_sid(due->owner_sid) &&
             file_holds(owner_result_path(state_dir, due->owner_sid), due->owner_result, status_file_limit) &&
             !file_holds(update_status_path(state_dir), due->status, status_file_limit) &&
             (!due->replaced || held_status(state_dir) == *due->replaced)) {
    // The owner was told and the status never written: it is written now, as it was to be. An
    // owner's file that holds anything else was never given this result (a telling cut short before
    // it), and whoever kept the result tells it again whole.
    if (auto result = records::parse_timer_result(due->owner_result)) {
      common::service_log(log, "the update status of request " + std::to_string(result->request) +
                                   " was cut short after its owner was told; writing it now");
      if (!write_update_status(state_dir, *result, due->status, log)) return false;
    }
  }
  drop_status_due(state_dir, log);
  return true;
}

bool record_update_status(const fs::path& state_dir, const records::TimerResult& result,
                          std::string_view target_version, std::FILE* log) {
  // A status an earlier telling owes goes first: one written over it would lose it.
  if (!finish_due_update_status(state_dir, log)) return false;
  return write_update_status(state_dir, result, status_document_bytes(state_dir, result, target_version), log);
}

bool record_update_result(const fs::path& state_dir, std::string_view owner_sid, const records::TimerResult& result,
                          std::string_view target_version, std::FILE* log) {
  // A status an earlier telling owes goes first: one written over it would lose it.
  if (!finish_due_update_status(state_dir, log)) return false;
  // The SID names a file: only the SID shape may reach the path. Without one there is no owner's
  // file to write, and the status document alone tells the result.
  if (!records::looks_like_sid(owner_sid)) {
    common::service_log(log, "couldn't record the result: the owner is not a SID");
    return write_update_status(state_dir, result, status_document_bytes(state_dir, result, target_version), log);
  }
  const fs::path path = owner_result_path(state_dir, owner_sid);
  const std::string bytes = serialize_update_result(result);
  // An end the owner's file already holds, with no status due, was told whole before: told again,
  // the host daemon would take it for a second event of its kind.
  if (result_event_code(result) && file_holds(path, bytes, status_file_limit)) {
    common::service_log(log, "the result for request " + std::to_string(result.request) + " was told before");
    return true;
  }
  const std::string document = status_document_bytes(state_dir, result, target_version);
  const nlohmann::json due = {
      {"owner_sid", std::string(owner_sid)}, {"result", bytes}, {"status", document}, {"replaced", held_status(state_dir)}};
  if (auto noted = write_json_value_atomic(update_status_due_path(state_dir), due); !noted) {
    common::service_log(log, "couldn't record the result: couldn't note its status as due: " + noted.error().text());
    return false;
  }
  bool stored = true;
  // A result for an older request (told again from a run folder that stayed) never replaces
  // the owner's newer one, nor the status that goes with it; one that could not be read may be
  // newer, and stays until a later try reads it.
  auto written = write_owner_result(path, result, log);
  if (!written) {
    common::service_log(log, "couldn't record the result: " + written.error().cause);
    if (written.error().unread) {
      drop_status_due(state_dir, log);
      return false;
    }
    stored = false;
  } else if (!*written) {
    drop_status_due(state_dir, log);
    return true;
  }
  const bool status = write_update_status(state_dir, result, document, log);
  if (status) drop_status_due(state_dir, log);
  return status && stored;
}

void note_update_held_up(const fs::path& state_dir, std::string_view owner_sid, std::uint64_t request,
                         std::string_view reason, std::FILE* log) {
  // The SID names a file: only the SID shape may reach the path.
  if (!records::looks_like_sid(owner_sid)) {
    common::service_log(log, "couldn't note for the owner that the update is held up: the owner is not a SID");
    return;
  }
  const nlohmann::json note = {{"at", unix_now()}, {"reason", std::string(reason)}, {"request", request}};
  const fs::path path = update_results_folder(state_dir) / (std::string(owner_sid) + ".note.json");
  if (auto written = write_json_value_atomic(path, note); !written)
    common::service_log(log, "couldn't note for the owner that the update is held up: " + written.error().text());
}

}  // namespace quelby::update
