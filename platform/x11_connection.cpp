#include "platform/x11_connection.hpp"

#include <mutex>

namespace quelby::platform {

std::unique_lock<std::mutex> x11_opening_lock() {
  static std::mutex opening;
  return std::unique_lock(opening);
}

xcb_connection_t* connect_x11(const char* display, int* screen) {
  auto lock = x11_opening_lock();
  return xcb_connect(display, screen);
}

}  // namespace quelby::platform
