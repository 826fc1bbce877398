#include "platform/unix_socket_diag.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quelby::platform {

namespace {

// The datagram's bytes are read by copy: they carry no alignment promise once they are a span.
template <typename T>
T read_at(std::span<const std::byte> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The place of the next item: lengths are padded to four bytes, except that the last item of its
// block may end without padding.
std::size_t next_offset(std::size_t offset, std::size_t length, std::size_t end) {
  return std::min(offset + NLMSG_ALIGN(length), end);
}

// Reads the attributes of one socket; false when one does not fit.
bool read_attributes(std::span<const std::byte> attributes, BoundUnixSocket& bound, bool& has_file) {
  for (std::size_t offset = 0; offset < attributes.size();) {
    if (attributes.size() - offset < sizeof(rtattr)) return false;
    const auto attribute = read_at<rtattr>(attributes, offset);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > attributes.size() - offset) return false;
    const std::size_t payload_at = offset + RTA_LENGTH(0);
    const std::size_t payload = attribute.rta_len - RTA_LENGTH(0);
    if (attribute.rta_type == UNIX_DIAG_VFS && payload >= sizeof(unix_diag_vfs)) {
      const auto vfs = read_at<unix_diag_vfs>(attributes, payload_at);
      // The kernel's own device number: twelve bits of major above twenty of minor.
      bound.file_device = makedev(vfs.udiag_vfs_dev >> 20, vfs.udiag_vfs_dev & 0xfffff);
      bound.file_inode = vfs.udiag_vfs_ino;
      has_file = true;
    } else if (attribute.rta_type == UNIX_DIAG_NAME) {
      // A path's name ends at its NUL, which the kernel counts in.
      const auto* first = reinterpret_cast<const char*>(attributes.data() + payload_at);
      bound.bound_name.assign(first, std::find(first, first + payload, '\0'));
    } else if (attribute.rta_type == UNIX_DIAG_UID && payload >= sizeof(std::uint32_t)) {
      bound.account = read_at<std::uint32_t>(attributes, payload_at);
    }
    offset = next_offset(offset, attribute.rta_len, attributes.size());
  }
  return true;
}

}  // namespace

UnixDiagRead read_unix_diag_datagram(std::span<const std::byte> datagram,
                                     const std::function<bool(const BoundUnixSocket&)>& visit) {
  for (std::size_t offset = 0; offset < datagram.size();) {
    if (datagram.size() - offset < sizeof(nlmsghdr)) return UnixDiagRead::failed;
    const auto header = read_at<nlmsghdr>(datagram, offset);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) return UnixDiagRead::failed;
    if (header.nlmsg_type == NLMSG_DONE) return UnixDiagRead::done;
    if (header.nlmsg_type == NLMSG_ERROR) return UnixDiagRead::failed;
    const auto message = datagram.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && message.size() >= sizeof(unix_diag_msg)) {
      const auto socket = read_at<unix_diag_msg>(message, 0);
      BoundUnixSocket bound;
      bound.socket_inode = socket.udiag_ino;
      bound.state = socket.udiag_state;
      bool has_file = false;
      if (!read_attributes(message.subspan(NLMSG_ALIGN(sizeof(unix_diag_msg))), bound, has_file)) {
        return UnixDiagRead::failed;
      }
      if (has_file && visit(bound)) return UnixDiagRead::visited;
    }
    offset = next_offset(offset, header.nlmsg_len, datagram.size());
  }
  return UnixDiagRead::more;
}

}  // namespace quelby::platform
