/*
 * Builds coded messages for what a removal could not take away, and carries a list of them from
 * one process to another through a file. Each left_ function pairs a catalog code and its English
 * template with named values, often including the error that caused it, so messages nest.
 * keep_removal_leftovers writes the collected list one message a line, and read_removal_leftovers
 * turns those lines back into displayable text. leftovers_list folds a list into one message for
 * the owner, while leftovers_logged flattens it for the log. The only state shared between writer
 * and reader is the file in the installation folder.
 */
#include "host/service/removal_leftovers.hpp"

#include <system_error>

#include "host/foundation/app_log.hpp"
#include "host/foundation/saved_form.hpp"
#include "host/foundation/shown_detail.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"

namespace quelby::service {
namespace {

using foundation::NativeError;

// Copies the view into a string of its own, so the message doesn't depend on the caller's buffer.
NativeError plain(std::string_view text) { return NativeError::plain(std::string(text)); }

// The list as it is written: the first named, then the rest joined behind it.
NativeError joined(const Leftovers& left, std::size_t from, std::size_t to) {
  // Ends the recursion, which needs from < to: an empty range would never meet this test and would
  // index past the list.
  if (to - from == 1) return left[from];
  // Nests rather than concatenates, so each item keeps its own code and values. Items a, b, c
  // become {first: a, rest: {first: b, rest: c}}, which reads "a; b; c".
  return NativeError::coded("native.removal_left.joined", "{first}; {rest}",
                            {{"first", left[from]}, {"rest", joined(left, from + 1, to)}});
}

}  // namespace

NativeError left_guest_network(NativeError cause) {
  // The key in the value list must match the placeholder in the template, here "error" for
  // {error}; the same holds for every message below.
  return NativeError::coded("native.removal_left.guest_network",
                            "the Agent computers' network (the Quelby switch, its NAT and firewall rules) is still set "
                            "up ({error})",
                            {{"error", std::move(cause)}});
}

NativeError left_private_network_service(NativeError cause) {
  return NativeError::coded("native.removal_left.private_network_service",
                            "the private network's service is still installed ({error})", {{"error", std::move(cause)}});
}

NativeError left_firewall_rule(std::string_view rule, NativeError cause) {
  // The quotation marks belong to the template; the rule's name is passed without them.
  return NativeError::coded("native.removal_left.firewall_rule", "the firewall rule “{rule}” is still there ({error})",
                            {{"rule", plain(rule)}, {"error", std::move(cause)}});
}

NativeError left_updater_folder(const std::filesystem::path& folder, NativeError cause) {
  return NativeError::coded("native.removal_left.updater_folder", "the updater's folder {path} is still there ({error})",
                            {{"path", plain(folder.string())}, {"error", std::move(cause)}});
}

NativeError left_update_task(NativeError cause) {
  return NativeError::coded("native.removal_left.update_task",
                            "the scheduled task that finishes an interrupted update is still there ({error})",
                            {{"error", std::move(cause)}});
}

NativeError left_removal_stopped(NativeError cause) {
  return NativeError::coded("native.removal_left.stopped",
                            "the removal stopped at a step that failed, so more may still be here ({error})",
                            {{"error", std::move(cause)}});
}

NativeError left_credential(std::string_view target_name) {
  // Takes no cause, so the template has no {error} part.
  return NativeError::coded("native.removal_left.credential", "the saved credential {name} is still there",
                            {{"name", plain(target_name)}});
}

NativeError left_credentials_unreadable(NativeError cause) {
  return NativeError::coded("native.removal_left.credentials_unreadable",
                            "Windows' saved credentials couldn't be read, so some of Quelby Host's may still be there "
                            "({error})",
                            {{"error", std::move(cause)}});
}

NativeError left_credential_file(const std::filesystem::path& file, NativeError cause) {
  return NativeError::coded("native.removal_left.credential_file",
                            "a saved credential file couldn't be read, so it may be one of Quelby Host's: {path} "
                            "({error})",
                            {{"path", plain(file.string())}, {"error", std::move(cause)}});
}

NativeError left_open_at_login() {
  return NativeError::coded("native.removal_left.open_at_login", "Quelby Host still opens when you sign in");
}

NativeError left_task_running(std::string_view task, NativeError cause) {
  return NativeError::coded("native.removal_left.task_running", "the scheduled task {task} may still be running ({error})",
                            {{"task", plain(task)}, {"error", std::move(cause)}});
}

NativeError left_task(std::string_view task, NativeError cause) {
  return NativeError::coded("native.removal_left.task", "the scheduled task {task} is still there ({error})",
                            {{"task", plain(task)}, {"error", std::move(cause)}});
}

NativeError left_cleanup_not_started(NativeError cause) {
  return NativeError::coded("native.removal_left.cleanup_not_started",
                            "Quelby Host's folders in your account weren't removed, because their cleanup didn't start "
                            "({error})",
                            {{"error", std::move(cause)}});
}

NativeError leftovers_list(const Leftovers& left) {
  // Three items or fewer are all named. With five, the first three are joined and the count is 5 -
  // 3 = 2, giving "a; b; c; and 2 more".
  if (left.size() <= leftovers_named) return joined(left, 0, left.size());
  return NativeError::coded("native.removal_left.more", "{named}; and {count} more",
                            {{"named", joined(left, 0, leftovers_named)},
                             {"count", plain(std::to_string(left.size() - leftovers_named))}});
}

std::string leftovers_logged(const Leftovers& left) {
  std::string logged;
  // Unlike leftovers_list, this names every item however long the list is, and gives an empty
  // string for an empty list.
  for (const auto& item : left) logged += (logged.empty() ? "" : "; ") + item.text;
  return logged;
}

// Writer and reader both take the path from here, so the name can't differ between them.
std::filesystem::path removal_leftovers_file(const std::filesystem::path& install_dir) {
  return install_dir / "removal-left.json";
}

std::expected<void, std::string> keep_removal_leftovers(const std::filesystem::path& install_dir, const Leftovers& left) {
  const auto file = removal_leftovers_file(install_dir);
  // An empty list must clear the file, or a list kept by an earlier removal would be read as this
  // one's result.
  if (left.empty()) {
    // The installation folder is the one a setting or the removal's argument names: only a file or
    // link of its own goes, never a device, FIFO or socket standing there.
    if (auto removed = platform::remove_own_file(file); !removed)
      return std::unexpected("remove " + file.string() + ": " + removed.error().text());
    // Also reached when there was no file to remove, so clearing twice succeeds.
    return {};
  }
  // One message a line: each read back alone, under the saved form's own limits.
  std::string bytes;
  // The line break is the only separator the reader knows, so a saved form must not contain a raw
  // one.
  for (const auto& item : left) bytes += foundation::saved_form_to_json(item) + "\n";
  if (auto written = platform::write_file_atomic(file, bytes); !written)
    return std::unexpected("write " + file.string() + ": " + written.error().text());
  return {};
}

Leftovers read_removal_leftovers(const std::filesystem::path& install_dir) {
  const auto file = removal_leftovers_file(install_dir);
  auto bytes = platform::read_file_capped(file, removal_leftovers_cap, platform::Links::refuse,
                                          platform::Owners::account_or_root(platform::service_account_uid()));
  if (!bytes) {
    // A list refused (another's file, a link, too large) is said with its cause (a missing one is
    // not); the owner is then told the run's end as its code gives it.
    foundation::log_refused_read(bytes.error(), file);
    // Callers get the same empty list for a missing file and a refused one; only the log tells
    // them apart.
    return {};
  }
  Leftovers left;
  // A view into bytes, which must stay alive and unchanged until the loop ends.
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Steps past the line and its break. For "a\nb", end is 1 and two characters go; then no break
    // is found, substr has taken all of "b", and the rest is cleared, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    auto item = foundation::saved_form_from_json(line);
    // One unreadable line discards the whole list, including items already read, so a damaged file
    // never yields a partial list.
    if (!item) return {};
    const std::string shown = foundation::shown_detail(*item);
    // A message with nothing to show is dropped alone and the others stay, so the result can be
    // shorter than the file, or empty; check that before calling leftovers_list. The items
    // returned are plain text and no longer carry their catalog codes.
    if (!shown.empty()) left.push_back(NativeError::plain(shown));
  }
  return left;
}

}  // namespace quelby::service
