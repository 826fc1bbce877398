#include "publisher/x11_dial.hpp"
#include "platform/environment.hpp"
#include "platform/deadline.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace quelby::publisher {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t authority_field_limit = 1024;

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Connects a non-blocking socket before the deadline; the descriptor is blocking again after.
std::expected<int, std::string> connect_before(int family, const sockaddr* address, socklen_t length,
                                               Clock::time_point deadline) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      std::string error = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    pollfd pfd{fd, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, milliseconds_left(deadline));
    int error = 0;
    socklen_t size = sizeof error;
    if (ready <= 0) {
      ::close(fd);
      return std::unexpected(std::string("timeout"));
    }
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      ::close(fd);
      return std::unexpected(std::string("connect: ") + std::strerror(error));
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<int, std::string> connect_to(const X11Address& address, Clock::time_point deadline) {
  if (address.network == "unix") {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (address.address.size() >= sizeof un.sun_path) return std::unexpected(std::string("socket path too long"));
    std::memcpy(un.sun_path, address.address.data(), address.address.size());
    auto fd = connect_before(AF_UNIX, reinterpret_cast<const sockaddr*>(&un), sizeof un, deadline);
    if (!fd) return fd;
    // Any account may make a display's socket in the shared /tmp/.X11-unix while no X server holds
    // it: the handshake, which carries this account's cookie, goes only to a server of this account
    // or root (the listener's account, as the kernel recorded it when it began to listen).
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != ::geteuid() && peer.uid != 0)) {
      ::close(*fd);
      return std::unexpected(std::string("the X display's socket belongs to another account"));
    }
    return fd;
  }
  auto colon = address.address.rfind(':');
  std::string host = address.address.substr(0, colon), port = address.address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string("resolve ") + host + ": " + gai_strerror(rc));
  }
  std::expected<int, std::string> result = std::unexpected(std::string("no address"));
  for (auto* a = found; a; a = a->ai_next) {
    result = connect_before(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
    if (result) break;
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

std::expected<X11Address, std::string> parse_x11_display(std::string display) {
  if (display.empty()) {
    display = platform::environment_value("DISPLAY").value_or("");
  }
  const std::string bad = "bad display string: " + display;
  auto colon = display.rfind(':');
  if (colon == std::string::npos || colon + 1 == display.size()) return std::unexpected(bad);
  X11Address result;
  std::string before = display.substr(0, colon), after = display.substr(colon + 1);
  std::string protocol;
  bool socket_path = !display.empty() && display[0] == '/';
  if (!socket_path) {
    auto slash = before.rfind('/');
    if (slash != std::string::npos) {
      protocol = before.substr(0, slash);
      result.host = before.substr(slash + 1);
    } else {
      result.host = before;
    }
  }
  if (auto dot = after.rfind('.'); dot != std::string::npos) {
    if (!all_digits(after.substr(dot + 1))) return std::unexpected(bad);
    after = after.substr(0, dot);
  }
  if (!all_digits(after) || after.size() > 9) return std::unexpected(bad);
  result.number = after;
  if (socket_path) {
    result.network = "unix";
    result.address = before + ":" + after;
  } else if (!result.host.empty() && result.host != "unix") {
    result.network = protocol.empty() ? "tcp" : protocol;
    result.address = result.host + ":" + std::to_string(6000 + std::stoi(after));
  } else {
    result.network = "unix";
    result.address = "/tmp/.X11-unix/X" + after;
  }
  return result;
}

std::string find_x11_cookie(std::istream& in, const std::string& host, const std::string& number) {
  auto read16 = [&](std::uint16_t& value) {
    unsigned char b[2];
    if (!in.read(reinterpret_cast<char*>(b), 2)) return false;
    value = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    return true;
  };
  auto read_field = [&](std::string& field) {
    std::uint16_t length = 0;
    if (!read16(length) || length > authority_field_limit) return false;
    field.resize(length);
    return length == 0 || static_cast<bool>(in.read(field.data(), length));
  };
  for (;;) {
    std::uint16_t family = 0;
    std::string address, display, name, data;
    if (!read16(family) || !read_field(address) || !read_field(display) || !read_field(name) || !read_field(data)) {
      return {};
    }
    const bool host_matches = family == 65535 || (family == 256 && address == host);
    if (!host_matches || (!display.empty() && display != number)) continue;
    if (name != "MIT-MAGIC-COOKIE-1" || data.size() != 16) return {};
    static const char* hex = "0123456789abcdef";
    std::string cookie;
    for (unsigned char c : data) {
      cookie += hex[c >> 4];
      cookie += hex[c & 15];
    }
    return cookie;
  }
}

std::string x11_auth_cookie(const X11Address& address) {
  std::string file;
  if (auto named = platform::nonempty_environment_value("XAUTHORITY")) {
    file = std::move(*named);
  } else if (auto home = platform::nonempty_environment_value("HOME")) {
    file = *home + "/.Xauthority";
  } else {
    return {};
  }
  std::string host = address.host;
  if (host.empty() || host == "localhost") {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    host = name;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return find_x11_cookie(in, host, address.number);
}

std::expected<xcb_connection_t*, std::string> dial_x11(const std::string& display, Clock::time_point deadline,
                                                       std::chrono::milliseconds handshake) {
  auto address = parse_x11_display(display);
  if (!address) return std::unexpected(address.error());
  auto fd = connect_to(*address, deadline);
  if (!fd) return std::unexpected(Clock::now() >= deadline ? std::string("timeout") : fd.error());
  // The handshake may take at most its limit, and never past the caller's deadline: a watchdog
  // shuts the socket down then, which wakes libxcb's wait for the server's answer.
  const auto handshake_deadline = std::min(deadline, platform::deadline_after(handshake));
  const std::string cookie = x11_auth_cookie(*address);
  std::string data;
  for (std::size_t i = 0; i + 1 < cookie.size(); i += 2) {
    data += static_cast<char>(std::stoi(cookie.substr(i, 2), nullptr, 16));
  }
  std::string name = "MIT-MAGIC-COOKIE-1";
  xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()), data.data()};
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&, socket = *fd] {
    std::unique_lock lock(mu);
    if (!finished.wait_until(lock, handshake_deadline, [&] { return done; })) ::shutdown(socket, SHUT_RDWR);
  });
  xcb_connection_t* conn = xcb_connect_to_fd(*fd, cookie.empty() ? nullptr : &auth);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);  // closes the descriptor
    return std::unexpected(Clock::now() >= handshake_deadline ? std::string("timeout")
                                                              : std::string("x handshake with " + display + " failed"));
  }
  return conn;
}

xcb_selection_notify_event_t selection_notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  return notify;
}

}  // namespace quelby::publisher
