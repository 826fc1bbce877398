// The desktop shell as the application handle the shared helpers below the shell are given.
#pragma once

#include <filesystem>
#include <optional>

#include "host/common/app_handle.hpp"
#include "host/shell/app_shell.hpp"

namespace quelby::shell {

class ShellAppHandle : public common::AppHandle {
 public:
  // `resources` is the folder of the delivered resources; the executable's folder when none.
  explicit ShellAppHandle(AppShell& shell, std::optional<std::filesystem::path> resources = std::nullopt);

  std::expected<void, std::string> emit(std::string_view event, std::string payload) override;
  void show_main_window() override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::uint64_t> main_window_handle() const override;
  bool request_exit(int code) override;
  bool restart() override;

 private:
  AppShell& shell_;
  std::optional<std::filesystem::path> resources_;
};

}  // namespace quelby::shell
