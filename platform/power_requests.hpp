// Power requests of the stand-in Windows (PowerCreateRequest, PowerSetRequest,
// PowerClearRequest): each created request is a file under the machine root's stand-in state
// ("power_requests/<tag>-<n>.json", the tag the holder's temporaries carry: "<pid>+<ticks>", with
// "+<namespace>" for a holder whose process table is of a PID namespace of its own) that lists its
// reason and the request types it currently holds, so that tools and tests can see who keeps the
// display on and why. Files of processes that are gone are left to the reader to ignore; those an
// earlier version named "<pid>-<n>.json" or "<pid>+<namespace>-<n>.json" are read as before.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelby::platform {

enum class PowerRequestType { display_required, system_required };

class PowerRequest {
 public:
  ~PowerRequest();
  PowerRequest(const PowerRequest&) = delete;
  PowerRequest& operator=(const PowerRequest&) = delete;

  bool set(PowerRequestType type);
  bool clear(PowerRequestType type);

 private:
  friend std::unique_ptr<PowerRequest> power_create_request(const std::string& reason);
  PowerRequest(std::filesystem::path path, std::string reason);
  bool save();

  std::filesystem::path path_;
  std::string reason_;
  bool display_ = false;
  bool system_ = false;
};

// None when the request cannot be recorded. Closing the handle (dropping it) removes the request.
std::unique_ptr<PowerRequest> power_create_request(const std::string& reason);

struct HeldPowerRequest {
  pid_t pid = 0;
  std::string reason;
  bool display_required = false;
  bool system_required = false;
};

std::filesystem::path power_requests_dir();
// The requests of living processes that hold at least one type.
std::vector<HeldPowerRequest> list_power_requests();

}  // namespace quelby::platform
