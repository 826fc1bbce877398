#include "platform/power_requests.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"

namespace quelby::platform {
namespace {

constexpr std::size_t record_limit = 64 * 1024;

}  // namespace

std::filesystem::path power_requests_dir() { return stand_in_state_dir() / "power_requests"; }

PowerRequest::PowerRequest(std::filesystem::path path, std::string reason)
    : path_(std::move(path)), reason_(std::move(reason)) {}

PowerRequest::~PowerRequest() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

bool PowerRequest::save() {
  // The creation time tells this process from a later one that got the same id.
  const nlohmann::json json = {{"pid", current_process_id()},
                               {"process_created", process_creation_filetime(current_process_id()).value_or(0)},
                               {"reason", reason_},
                               {"display_required", display_},
                               {"system_required", system_}};
  return write_file_atomic(path_, json.dump()).has_value();
}

bool PowerRequest::set(PowerRequestType type) {
  (type == PowerRequestType::display_required ? display_ : system_) = true;
  return save();
}

bool PowerRequest::clear(PowerRequestType type) {
  (type == PowerRequestType::display_required ? display_ : system_) = false;
  return save();
}

std::unique_ptr<PowerRequest> power_create_request(const std::string& reason) {
  static std::atomic<std::uint64_t> next{0};
  if (create_folders_with_mode(power_requests_dir(), 0755)) return nullptr;
  auto path = power_requests_dir() /
              (std::to_string(current_process_id()) + "-" + std::to_string(next.fetch_add(1)) + ".json");
  std::unique_ptr<PowerRequest> request(new PowerRequest(std::move(path), reason));
  if (!request->save()) {
    return nullptr;
  }
  return request;
}

std::vector<HeldPowerRequest> list_power_requests() {
  std::vector<HeldPowerRequest> held;
  std::error_code error;
  for (std::filesystem::directory_iterator it(power_requests_dir(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() != ".json") continue;
    // Any account's process may hold a request, so the folder is open to all; a record counts only
    // when it is of the account that runs the process it names (or root's), read from the one
    // descriptor whose owner was looked at: another account cannot keep someone else's display on.
    auto file = open_no_follow(it->path(), FileAccess::read);
    if (!file) continue;
    auto text = read_descriptor_capped(file->get(), record_limit);
    if (!text) continue;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) continue;
    HeldPowerRequest entry;
    std::uint64_t created = 0;
    try {
      entry.pid = json.value("pid", pid_t{0});
      entry.reason = json.value("reason", std::string());
      entry.display_required = json.value("display_required", false);
      entry.system_required = json.value("system_required", false);
      created = json.value("process_created", std::uint64_t{0});
    } catch (const nlohmann::json::exception&) {
      continue;  // a record of another shape is not a request
    }
    if (entry.pid <= 0 || !process_alive(entry.pid)) continue;
    const auto runs_as = process_account_uid(entry.pid);
    if (!runs_as || !check_file_owner(file->get(), Owners::account_or_root(*runs_as))) continue;
    if (created != process_creation_filetime(entry.pid).value_or(0)) continue;
    if (!entry.display_required && !entry.system_required) continue;
    held.push_back(std::move(entry));
  }
  return held;
}

}  // namespace quelby::platform
