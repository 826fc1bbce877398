// Which Unix socket is which, for a test that must act on one end the code under test made among
// several it made at once: the kernel's own word for each socket's peer (its socket diagnostics), never
// an order of numbers. A socket's inode comes from a batch of the CPU the thread ran on when it was
// made, so a socket made a moment later on another CPU may carry a smaller number than one made before
// it (and names compared as text order 99 after 100 anyway): a test that took "the last new socket"
// took another line's end whenever the scheduler moved it between two sockets, as a loaded machine does.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace quelby::testing {

// The inode of the socket `fd` holds; none for a descriptor that is no socket.
inline std::optional<ino_t> socket_inode(int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !S_ISSOCK(held.st_mode)) return std::nullopt;
  return held.st_ino;
}

// The inode of the peer of the Unix socket whose inode is `inode` (0 for one without a peer), as the
// kernel's socket diagnostics give it; none when they cannot be asked (no such module, a filter of
// system calls) or do not know the socket.
inline std::optional<ino_t> unix_socket_peer(ino_t inode) {
  const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0) return std::nullopt;
  timeval limit{5, 0};
  ::setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0U;
  message.request.udiag_ino = static_cast<std::uint32_t>(inode);
  // Whatever its cookie.
  message.request.udiag_cookie[0] = ~0U;
  message.request.udiag_cookie[1] = ~0U;
  message.request.udiag_show = UDIAG_SHOW_PEER;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<ino_t> peer;
  alignas(nlmsghdr) char answer[8192];
  if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    ssize_t got;
    do {
      got = ::recv(netlink, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    int length = got > 0 ? static_cast<int>(got) : 0;
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) break;
      const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
      if (socket->udiag_ino != inode) break;
      peer = 0;
      int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
      for (auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(NLMSG_DATA(header)) +
                                                       NLMSG_ALIGN(sizeof(unix_diag_msg)));
           RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(attribute) < sizeof(std::uint32_t)) continue;
        std::uint32_t value = 0;
        std::memcpy(&value, RTA_DATA(attribute), sizeof value);
        peer = value;
      }
      break;
    }
  }
  ::close(netlink);
  return peer;
}

// Whether the socket diagnostics tell peers here: those of a pair made now.
inline bool unix_socket_peers_told() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const auto first = socket_inode(pair[0]);
  const auto second = socket_inode(pair[1]);
  const bool told = first && second && unix_socket_peer(*first) == second;
  ::close(pair[0]);
  ::close(pair[1]);
  return told;
}

// The one descriptor among `made` (sockets this process holds, by descriptor) whose peer no descriptor
// of this process holds: the end of a line whose other end went to another process, told from the
// ends of lines this process holds both ends of. None when there is not exactly one, or the peers
// cannot be told.
inline std::optional<int> end_whose_peer_is_elsewhere(const std::set<int>& made) {
  std::set<ino_t> held;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    if (const auto inode = socket_inode(fd)) held.insert(*inode);
  }
  std::optional<int> found;
  for (const int fd : made) {
    const auto inode = socket_inode(fd);
    const auto peer = inode ? unix_socket_peer(*inode) : std::nullopt;
    if (!peer) return std::nullopt;
    if (*peer == 0 || held.contains(*peer)) continue;
    if (found) return std::nullopt;
    found = fd;
  }
  return found;
}

}  // namespace quelby::testing
