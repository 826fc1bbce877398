// What the shared helpers need of the running desktop application: events to the interface, the
// main window, the opener and the application's resource folder. The desktop shell implements it
// over its window toolkit; code below the shell receives it as a plain reference, so it never
// includes the toolkit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::common {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends "<area>://<event>" with a JSON payload to the interface; the error when it could not.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload) = 0;
  // Shows, un-minimises and focuses the main window.
  virtual void show_main_window() = 0;
  // Hands an address to the system's default handler and returns at once.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // The folder of the application's delivered resources, when it can be resolved.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The native handle of the window labelled "main"; none when that window does not exist or its
  // handle cannot be read.
  virtual std::optional<std::uint64_t> main_window_handle() const { return std::nullopt; }
  // Asks the application to end with `code`; false when the shell cannot take the request.
  virtual bool request_exit(int code) {
    (void)code;
    return false;
  }
  // Ends the application and starts the desktop application anew; false when it cannot.
  virtual bool restart() { return false; }
};

}  // namespace quelby::common
