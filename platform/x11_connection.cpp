#include "platform/x11_connection.hpp"

#include <mutex>

namespace quelby::platform {

xcb_connection_t* connect_x11(const char* display, int* screen) {
  static std::mutex opening;
  std::lock_guard lock(opening);
  return xcb_connect(display, screen);
}

}  // namespace quelby::platform
