// The commands that act on one agent computer: adopt it, bind its screen again, open its screen,
// and remove it when the coordinator confirms it is a leftover of no agent of this account.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"

namespace quelby::computers {

inline constexpr int screen_wait_rounds = 60;
inline constexpr std::chrono::milliseconds screen_wait_pause{250};

struct ActionSources {
  std::function<std::string()> base_url;
  std::function<std::expected<std::string, std::string>()> enrolled_host_id;
  // The pause between screen-wait rounds; tests give a manual one.
  std::function<void(std::chrono::milliseconds)> pause;
  static ActionSources with_defaults(ActionSources given = {});
};

// Each answers "null" or one error text.
std::expected<std::string, std::string> vm_adopt(std::string_view name);
std::expected<std::string, std::string> vm_rebind_vnc(std::string_view name);
std::expected<std::string, std::string> vm_open_viewer(common::AppHandle& app, std::string_view name,
                                                       const ActionSources& sources);
std::expected<std::string, std::string> vm_delete_local(std::string_view name, const ActionSources& sources);

}  // namespace quelby::computers
