#include "host/update/auto_update.hpp"
#include "host/foundation/app_log.hpp"
#include "host/common/own_paths.hpp"

#include <iostream>
#include <limits>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "host/foundation/set_aside_rounds.hpp"
#include "host/foundation/signals.hpp"
#include "host/update/app_update.hpp"
#include "host/update/update.hpp"
#include "host/update/update_schedule_store.hpp"
#include "platform/accounts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/lost_changes.hpp"
#include "platform/runtime.hpp"
#include "platform/known_folders.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* preference_file = "auto-update.json";
// The file is a few dozen bytes; anything near this size is not a preference.
constexpr std::size_t preference_read_limit = 65536;
constexpr const char* report_file = "host-updater.json";
// The report is sixteen short members; a larger file is not one.
constexpr std::size_t report_read_limit = 65536;

}  // namespace

std::expected<fs::path, std::string> app_config_dir() {
  auto roaming = platform::known_folder_path(platform::KnownFolder::RoamingAppData);
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / std::string(build::app_identifier);
}

// A preference that is there but cannot be taken (refused, torn, emptied) holds a choice the host
// can no longer read: the owner may have turned automatic updates off or declined this version, so
// it reads as off and nothing is booked on its own until the owner chooses again. Only a missing
// preference is the default, on.
records::Preference load_auto_update(const fs::path& folder) {
  const records::Preference unreadable{.enabled = false, .skipped_version = std::nullopt};
  auto bytes = platform::read_file_capped(folder / preference_file, preference_read_limit, platform::Links::follow,
                                           platform::Owners::account_or_root(platform::current_account_uid()));
  if (!bytes) {
    const auto code = bytes.error().code;
    if (code == platform::win_error::file_not_found || code == platform::win_error::path_not_found) return {};
    foundation::log_refused_read(bytes.error(), folder / preference_file);
    return unreadable;
  }
  auto preference = records::parse_preference(*bytes);
  return preference ? *preference : unreadable;
}

std::optional<records::Report> load_update_report() {
  auto home = platform::user_home_dir();
  if (!home) return std::nullopt;
  auto bytes = platform::read_file_capped(*home / ".k2k" / report_file, report_read_limit, platform::Links::follow,
                                           platform::Owners::account_or_root(platform::current_account_uid()));
  if (!bytes) {
    foundation::log_refused_read(bytes.error(), *home / ".k2k" / report_file);
    return std::nullopt;
  }
  auto report = records::parse_update_report(*bytes);
  if (!report) return std::nullopt;
  return *report;
}

std::expected<void, std::string> write_config_file(const fs::path& folder, std::string_view name,
                                                   std::string_view text) {
  if (std::error_code ec = common::create_folders_with_mode(folder, 0700))
    return std::unexpected(platform::os_error_from_errno(ec.value()).text());
  auto written = platform::write_file_atomic(folder / std::string(name), text);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<void, std::string> store_auto_update(const fs::path& folder, const records::Preference& preference) {
  return write_config_file(folder, preference_file, records::preference_to_json(preference));
}

namespace {

// Held by set_auto_update, skip_update_version and schedule_automatic_update from before they read
// the preference until their last write or booking, so that no change of the preference is written
// over by another made from what it read before, and a change and a booking never interleave.
std::mutex& auto_update_lock() {
  static std::mutex lock;
  return lock;
}

// Reads the preference, lets `change` change it (false: nothing to store) and stores it whole:
// whether it stored it. One the disk cannot read now, or one the readers refuse, is not taken for
// the defaults, which would drop the owner's other choice along with it (the file and the cause
// answer instead). Content that does not parse (a torn or emptied file) holds no choice any more:
// every reader already takes it for the defaults, and a refusal here would keep a booking the
// owner cancelled, or a failed one, for good; it is set aside first. A preference another writer
// saved after the read is the owner's choice: it is never written over by the defaults with this
// change, nor by the change made to what was read before it, but read again and changed in its turn
// (a good preference read is replaced only where it still is; after a set-aside, or where there was
// none, the change creates the file only where none is since).
template <typename Change>
std::expected<bool, std::string> change_preference(const fs::path& folder, Change change) {
  const fs::path path = folder / preference_file;
  foundation::SetAsideRounds tries;
  for (int round = 0; round < foundation::SetAsideRounds::rounds; ++round) {
    records::Preference preference;
    platform::JudgedFile judged;
    auto bytes =
        foundation::read_own_file_keeping_oversize_aside(path, preference_read_limit, platform::Links::follow, &judged);
    // A set-aside that was refused is tried again on what the name holds now, unless that is the
    // very file it refused already.
    if (!bytes) {
      const std::string cause = platform::failure_naming(bytes.error(), path);
      if (!foundation::over_the_cap(bytes.error()) || tries.refused_again(judged, cause)) return std::unexpected(cause);
      continue;
    }
    bool name_free = !*bytes;
    if (*bytes) {
      auto parsed = records::parse_preference(**bytes);
      if (parsed) {
        preference = *parsed;
      } else {
        auto aside = foundation::set_torn_file_aside(path, judged, parsed.error());
        if (!aside) {
          if (tries.refused_again(judged, aside.error())) return std::unexpected(aside.error());
          continue;
        }
        foundation::log_line(*aside);
        name_free = true;
      }
    }
    if (!change(preference)) return false;
    const std::string text = records::preference_to_json(preference);
    if (!name_free) {
      // Only in place of the very preference that was read: one saved since is read again.
      auto replaced = platform::replace_read_file(path, judged, text);
      if (replaced) return true;
      // A name the disk holds open answers as a save since does: only a file now there in place of
      // the one read is read again, anything else is answered with its own cause.
      if (!platform::lost_to_another_process(replaced.error(), path, judged, platform::EmptyName::removed_by_another))
        return std::unexpected(platform::failure_naming(replaced.error(), path));
      tries.saved_meanwhile(path.string() + " was saved again while it was changed");
      continue;
    }
    if (std::error_code ec = common::create_folders_with_mode(folder, 0700))
      return std::unexpected(platform::os_error_from_errno(ec.value()).text());
    auto created = platform::write_file_where_none(path, text);
    if (created) return true;
    if (created.error().code != platform::win_error::already_exists)
      return std::unexpected(platform::failure_naming(created.error(), path));
    tries.saved_meanwhile(path.string() + " was saved again while it was changed");
  }
  return std::unexpected(tries.kept_changing());
}

}  // namespace

std::expected<void, std::string> skip_update_version(common::AppHandle& app, const fs::path& folder,
                                                     std::string_view version) {
  std::unique_lock lock(auto_update_lock());
  auto stored = change_preference(folder, [&](records::Preference& preference) {
    if (preference.skipped_version && *preference.skipped_version == version) return false;
    preference.skipped_version = std::string(version);
    return true;
  });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  lock.unlock();
  (void)app.emit(auto_update_changed_event, "null");
  return {};
}

std::expected<void, std::string> skip_update_version(common::AppHandle& app, std::string_view version) {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  return skip_update_version(app, *folder, version);
}

}  // namespace quelby::update

// ---- automatic updates ----------------------------------------------------------------------

namespace quelby::update {

namespace {

void automatic_line(const std::string& text) {
  std::cerr << "automatic update: " << platform::outside_text(text) << std::endl;
}

}  // namespace

AutoUpdateStatus read_auto_update_state() {
  AutoUpdateStatus status;
  if (auto folder = app_config_dir()) status.enabled = load_auto_update(*folder).enabled;
  status.supported = desktop_request_channel().has_value();
  return status;
}

std::string serialize_auto_update_status(const AutoUpdateStatus& status) {
  nlohmann::ordered_json out;
  out["enabled"] = status.enabled;
  out["supported"] = status.supported;
  out["perAccount"] = status.per_account;
  return out.dump();
}

bool update_check_due() {
  static std::mutex mutex;
  static std::optional<platform::Clock::SteadyTime> last;
  std::lock_guard lock(mutex);
  const auto now = desktop_update_clock().now_steady();
  if (!last || now - *last >= update_check_spacing) {
    last = now;
    return true;
  }
  return false;
}

void start_auto_update(common::AppHandle&) {
  auto folder = app_config_dir();
  if (!folder) return;
  const std::string running = app_update_config().running_version;
  auto outdated = [&](const records::Preference& preference) {
    return preference.skipped_version &&
           (*preference.skipped_version == running || is_newer_version(running, *preference.skipped_version));
  };
  // Looked at first as every reader does, so that a preference that cannot be read is left as it is.
  if (!outdated(load_auto_update(*folder))) return;
  // Forgotten in the preference as it is when changed: a choice the owner saved meanwhile stays.
  std::lock_guard lock(auto_update_lock());
  auto stored = change_preference(*folder, [&](records::Preference& preference) {
    if (!outdated(preference)) return false;
    preference.skipped_version.reset();
    return true;
  });
  // A skip that could not be forgotten is looked at again at the next start.
  if (!stored)
    std::cerr << "couldn't forget the skipped update version: " << platform::outside_text(stored.error()) << "\n";
}

void run_automatic_update_check(common::AppHandle& app) {
  if (auto folder = app_config_dir(); folder && !load_auto_update(*folder).enabled) return;
  if (!desktop_request_channel()) return;
  auto offered = check_app_update(app);
  if (!offered) {
    automatic_line(offered.error());
    return;
  }
  if (!offered->available) return;
  auto booked = schedule_automatic_update(app, offered->latest_version);
  if (!booked) automatic_line("couldn't schedule " + offered->latest_version + ": " + booked.error());
}

void run_update_check_once(common::AppHandle& app) {
  (void)platform::Runtime::global().spawn([&app] { run_automatic_update_check(app); });
}

std::expected<bool, std::string> schedule_automatic_update(common::AppHandle& app, std::string_view version) {
  std::lock_guard lock(auto_update_lock());
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  // What the booking and the preference hold decide: the answer, or nullopt to book the release.
  const auto decided = [&](const std::optional<records::Schedule>& stored) -> std::optional<bool> {
    const records::Preference preference = load_auto_update(*folder);
    if (stored) {
      if (stored->version == version) return true;
      if (stored->auto_update) return preference.enabled;
      return false;
    }
    if (!preference.enabled || (preference.skipped_version && *preference.skipped_version == version) ||
        !desktop_request_channel()) {
      return false;
    }
    return std::nullopt;
  };
  if (auto answer = decided(read_update_schedule_file(*folder))) return *answer;
  // Decided again in the booking's turn, before the save: a booking another start of the app saved
  // since the look (an owner's choice, another release) stays, and so does a preference turned off.
  std::optional<bool> in_turn;
  auto booked = schedule_tonight_if(app, version, true, [&](const std::optional<records::Schedule>& stored) {
    in_turn = decided(stored);
    return !in_turn.has_value();
  });
  if (!booked) return std::unexpected(booked.error());
  if (!*booked) return in_turn.value_or(false);
  foundation::record_signal(foundation::SignalComponent::host_app, "host_app.update.auto_scheduled",
                            foundation::SignalSeverity::info);
  return true;
}

bool auto_update_offered(common::AppHandle& app, std::string_view version) {
  auto booked = schedule_automatic_update(app, version);
  if (booked) return *booked;
  automatic_line("couldn't schedule " + std::string(version) + ": " + booked.error());
  return false;
}

std::expected<std::string, std::string> set_auto_update(common::AppHandle& app, bool enabled) {
  {
    std::lock_guard lock(auto_update_lock());
    auto folder = app_config_dir();
    if (!folder) return std::unexpected(folder.error());
    auto stored = change_preference(*folder, [&](records::Preference& preference) {
      preference.enabled = enabled;
      // Turning on forgets the declined version; turning off keeps it.
      if (enabled) preference.skipped_version.reset();
      return true;
    });
    if (!stored) return std::unexpected(stored.error());
    if (!enabled) {
      auto booking = read_update_schedule_file(*folder);
      // Only the automatic booking read goes: one the owner saved since is the owner's, and stays.
      if (booking && booking->auto_update) {
        if (auto cleared = clear_booking_read(app, *folder, *booking); !cleared) return std::unexpected(cleared.error());
      }
    }
  }
  (void)app.emit(auto_update_changed_event, "null");
  if (enabled) run_update_check_once(app);
  return serialize_auto_update_status(read_auto_update_state());
}

std::expected<std::string, std::string> update_now_through_host_service(common::AppHandle& app,
                                                                        std::string_view version) {
  auto channel = desktop_request_channel();
  if (!channel) return std::unexpected(schedule_windows_error());
  if (!is_schedule_version(version)) return std::unexpected(schedule_invalid_version_error());
  const UpdateWindow window = desktop_update_window();
  const std::int64_t offset = current_zone_offset(platform::Runtime::global(), window.tz);
  const auto earlier = load_update_schedule();
  const std::uint64_t now = desktop_unix_now();
  records::Schedule booking = make_schedule(version, window, now, offset);
  booking.install_at = now;
  booking.window_end_at = now > std::numeric_limits<std::uint64_t>::max() - update_now_window_seconds
                              ? std::numeric_limits<std::uint64_t>::max()
                              : now + update_now_window_seconds;
  booking.immediate = true;
  auto saved = save_update_schedule(app, channel, booking);
  if (!saved) return std::unexpected(saved.error());

  platform::Clock& clock = desktop_update_clock();
  const auto start = clock.now_steady();
  while (clock.now_steady() - start < update_now_ack_limit) {
    if (request_seen(*channel, *saved)) return schedule_to_json(*saved);
    clock.sleep_for(update_now_poll);
  }
  std::cerr << "update now: the host service did not take the request for " << platform::outside_text(saved->version)
            << " within " << update_now_ack_limit.count() << " s; the booking is withdrawn" << std::endl;
  if (auto cleared = clear_update_schedule(app); !cleared) return std::unexpected(cleared.error());
  if (earlier) {
    if (auto restored = save_update_schedule(app, desktop_request_channel(), *earlier); !restored) {
      return std::unexpected(restored.error());
    }
  }
  return std::unexpected(schedule_windows_error());
}

std::expected<std::string, std::string> schedule_update_tonight(common::AppHandle& app, std::string_view version) {
  auto booked = schedule_tonight(app, version, false);
  if (!booked) return std::unexpected(booked.error());
  return schedule_to_json(*booked);
}

}  // namespace quelby::update
