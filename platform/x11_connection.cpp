#include "platform/environment.hpp"
#include "platform/x11_connection.hpp"

#include <X11/Xauth.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/unix_connect.hpp"

namespace quelby::platform {

namespace {

constexpr const char* cookie_name = "MIT-MAGIC-COOKIE-1";
// How long a connect waits while the display's server takes no one in; past it, that name is
// answered as one nobody serves.
constexpr std::chrono::milliseconds display_connect_limit = std::chrono::seconds(5);

// Whether the server at the other end of `fd` listens as this account or root.
bool served_by_own_account(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == ::geteuid() || peer.uid == 0);
}

// A connected socket to the local display `number` whose server is of this account or root, tried
// as libxcb tries it (the abstract name, then the socket file in /tmp/.X11-unix): a name another
// account holds, or one whose server takes no one in within display_connect_limit, is passed
// over. -1 when neither answers so.
int connect_local_display(int number) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  for (bool abstract : {true, false}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (connect_unix_within(fd, reinterpret_cast<sockaddr*>(&address), length, display_connect_limit) == 0 &&
        served_by_own_account(fd))
      return fd;
    ::close(fd);
  }
  return -1;
}

// The display number of `display` when it names a local display; none for another host's display
// or a name that does not parse.
std::optional<int> local_display_number(const char* display, int* screen) {
  char* host = nullptr;
  int number = 0;
  if (xcb_parse_display(display, &host, &number, screen) == 0) return std::nullopt;
  const bool local = host == nullptr || *host == '\0' || std::strcmp(host, "unix") == 0;
  std::free(host);
  if (!local) return std::nullopt;
  return number;
}

}  // namespace

std::unique_lock<std::mutex> x11_opening_lock() {
  static std::mutex opening;
  return std::unique_lock(opening);
}

bool x11_display_is_own(const char* display) {
  int screen = 0;
  const auto number = local_display_number(display, &screen);
  if (!number) return true;
  const int fd = connect_local_display(*number);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

X11Opening prepare_x11_opening(const char* display) {
  X11Opening opening;
  std::optional<std::string> named = display != nullptr ? std::optional<std::string>(display) : environment_value("DISPLAY");
  if (!named) return opening;
  opening.display = std::move(*named);
  opening.local_number = local_display_number(opening.display.c_str(), &opening.screen);
  if (!opening.local_number) return opening;
  auto lock = x11_opening_lock();
  char hostname[256] = {};
  if (::gethostname(hostname, sizeof hostname - 1) != 0) hostname[0] = '\0';
  const std::string display_number = std::to_string(*opening.local_number);
  char* types[] = {const_cast<char*>(cookie_name)};
  int type_lengths[] = {static_cast<int>(std::strlen(cookie_name))};
  // The authority library finds its file through XAUTHORITY or HOME, read with getenv; the file is
  // a local one, read at once, so the environment is held unchanged for no wait on anyone.
  Xauth* found = nullptr;
  with_environment_unchanged([&] {
    found = XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(hostname)), hostname,
                                 static_cast<unsigned short>(display_number.size()), display_number.c_str(), 1, types,
                                 type_lengths);
  });
  if (found == nullptr) return opening;
  opening.cookie.emplace(std::string(found->name, found->name_length), std::string(found->data, found->data_length));
  XauDisposeAuth(found);
  return opening;
}

xcb_connection_t* connect_x11(const X11Opening& opening, int* screen) {
  auto lock = x11_opening_lock();
  if (opening.display.empty()) return xcb_connect_to_fd(-1, nullptr);  // no display named: a connection in error
  // Another host's display is not opened: libxcb would find its cookie through the environment
  // only once the network had answered, which no hold of the environment may wait for.
  if (!opening.local_number) return xcb_connect_to_fd(-1, nullptr);
  // Any account may take a local display's socket name (its abstract name, or a file in the shared
  // /tmp/.X11-unix) while no X server holds it. The connection is made here and its server's
  // account checked before the handshake, which carries this account's cookie, is sent.
  const int fd = connect_local_display(*opening.local_number);
  if (fd < 0) return xcb_connect_to_fd(-1, nullptr);  // a connection in error, as for a display nobody serves
  if (screen != nullptr) *screen = opening.screen;
  if (!opening.cookie) return xcb_connect_to_fd(fd, nullptr);
  std::string name = opening.cookie->first;
  std::string data = opening.cookie->second;
  xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()), data.data()};
  return xcb_connect_to_fd(fd, &auth);
}

xcb_connection_t* connect_x11(const char* display, int* screen) {
  return connect_x11(prepare_x11_opening(display), screen);
}

}  // namespace quelby::platform
