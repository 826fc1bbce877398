#include "host/service/owner.hpp"

#include <atomic>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/common/service_state.hpp"
#include "host/foundation/set_aside_rounds.hpp"
#include "host/service/host_paths.hpp"
#include "host/service/service_control.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/lost_changes.hpp"

namespace quelby::service {
namespace {

constexpr std::size_t max_config_bytes = 1 << 20;

}  // namespace

bool looks_like_sid(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 4 || parts[0] != "S" || parts[1] != "1") return false;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i].find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  return true;
}

namespace {

// One read, change and write of the settings; none when another writer saved them after the read
// and before a torn owner's replacement landed (that save stands, to be read again).
std::expected<std::optional<OwnerRecord>, std::string> record_desktop_owner_once(const std::filesystem::path& config_path,
                                                                                std::string_view sid, bool may_replace) {
  std::string text = "{}";
  // Root reads and rewrites this file: a link would have it read (and replace) whatever the link
  // names, and a file another account left there would be taken for the service's own settings.
  platform::JudgedFile judged;
  auto read = platform::read_file_capped(config_path, max_config_bytes, platform::Links::refuse,
                                         platform::Owners::account_or_root(platform::service_account_uid()), judged);
  if (read) {
    text = *read;
  } else if (read.error().code == platform::win_error::access_denied ||
             read.error().code == platform::file_error::reparse_point_encountered) {
    return std::unexpected(config_path.string() + " is not a file of the service's own; left as it is");
  } else if (read.error().code != platform::win_error::file_not_found) {
    return std::unexpected(platform::failure_naming(read.error(), config_path));
  }
  const std::string refused = config_path.string() + " is not a JSON object; left as it is";
  // A byte-order mark is not JSON; the file is left for a person to look at.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(refused);
  auto config = nlohmann::json::parse(text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return std::unexpected(refused);
  std::string recorded;
  const auto it = config.find("desktop_owner_sid");
  if (it != config.end() && it->is_string()) recorded = it->get<std::string>();
  if (!may_replace && !recorded.empty()) return OwnerRecord::kept;
  // A name the disk holds open fails a judged step as a save since does: only settings now there
  // in place of those read are read again, anything else is answered with its own cause.
  const auto saved_since = [&](const platform::OsError& failed) {
    return platform::lost_to_another_process(failed, config_path, judged, platform::EmptyName::removed_by_another);
  };
  if (may_replace && recorded == sid) return OwnerRecord::kept;
  // An owner in a form no build writes is no "no owner": the file is kept beside itself, byte for
  // byte, before the new owner goes over it (once the new file is written whole, so a failed write
  // moves nothing); one that cannot be kept is left as it is. It is kept by a second name of the
  // same file, never by moving it: the settings are at their own name at every step, so a kill or
  // a failed rename in between leaves them as they were for the next run. The new file then takes
  // the place of the very file that was read, in one exchange of names: settings another writer
  // saved since stay, and are read again and changed in their turn.
  const bool keep_aside = it != config.end() && !it->is_string();
  config["desktop_owner_sid"] = std::string(sid);
  const std::string bytes = config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (!keep_aside) {
    // Only in place of the very file that was read, or where there was none only while there still
    // is none: settings another writer saved since stay, and are read again and changed in their turn.
    auto stored = read ? platform::replace_read_file(config_path, judged, bytes)
                       : platform::write_file_where_none(config_path, bytes);
    if (stored) return OwnerRecord::written;
    if (stored.error().code == platform::win_error::already_exists || (read && saved_since(stored.error())))
      return std::nullopt;
    return std::unexpected(platform::failure_naming(stored.error(), config_path));
  }
  // What writers of the settings killed before their rename left, as the settings' own writer does.
  platform::remove_abandoned_temporaries(config_path.parent_path(), "." + config_path.filename().string() + ".", ".tmp",
                                         platform::OwnTemporaries::kept, platform::TemporaryOwners::this_account);
  // A count of this process's own after its tag, so that two of its threads never share one.
  static std::atomic<unsigned long> made{0};
  auto temporary = config_path.parent_path() / ("." + config_path.filename().string() + "." +
                                                platform::temporary_writer_tag() + "-" +
                                                std::to_string(made.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
  std::error_code ec;
  // Written under that very name (no sibling of its own beside it), so a writer killed on the way
  // leaves only a name the sweep above knows; a failed write removes it.
  if (auto written = platform::write_new_file_in_place_of(temporary, config_path, bytes); !written) {
    return std::unexpected(written.error().text());
  }
  const auto copy = platform::torn_file_copy_path(config_path);
  if (auto kept = platform::set_torn_file_aside_by_a_second_name(config_path, judged); !kept) {
    std::filesystem::remove(temporary, ec);
    // Saved again since the read: what is there now is read and changed instead.
    if (saved_since(kept.error())) return std::nullopt;
    return std::unexpected(platform::failure_naming(kept.error(), copy) + ": " + config_path.string() +
                           " records its owner in another form and could not be kept aside; left as it is");
  }
  // Only in place of the very file that was read: a save that landed since stays, read again.
  if (auto replaced = platform::replace_judged_file(config_path, judged, temporary); !replaced) {
    if (saved_since(replaced.error())) return std::nullopt;
    return std::unexpected(platform::failure_naming(replaced.error(), config_path));
  }
  return OwnerRecord::written;
}

}  // namespace

std::expected<OwnerRecord, std::string> record_desktop_owner(const std::filesystem::path& config_path,
                                                             std::string_view sid, bool may_replace) {
  if (!looks_like_sid(sid)) return std::unexpected(std::string("not a SID"));
  for (int round = 0; round < foundation::SetAsideRounds::rounds; ++round) {
    auto recorded = record_desktop_owner_once(config_path, sid, may_replace);
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) return **recorded;
  }
  return std::unexpected(config_path.string() + " kept being saved by another writer while its owner was recorded; "
                         "left as it is");
}

int set_host_owner(const std::string& sid) {
  auto fail = [](const std::string& error) {
    common::service_log(nullptr, "couldn't record the owner: " + error);
    return 1;
  };
  auto start = start_admin_mode(false);
  if (!start) return fail(start.error());
  auto recorded = record_desktop_owner(start->paths.state_dir / "host_daemon.json", sid, true);
  if (!recorded) return fail(recorded.error());
  common::service_log(nullptr, *recorded == OwnerRecord::written
                                   ? "recorded the owner; restart the Quelby Host service to apply it"
                                   : "that owner is already recorded");
  return 0;
}

}  // namespace quelby::service
