#include "platform/unix_socket_diag.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quelby::platform {
namespace {

using Bytes = std::vector<std::byte>;

template <typename T>
void append(Bytes& out, const T& value) {
  const auto* bytes = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

void pad(Bytes& out) { out.resize(NLMSG_ALIGN(out.size())); }

// One attribute; `padded` false leaves it as the last, unpadded item of its message.
Bytes attribute(std::uint16_t type, const Bytes& payload, bool padded = true) {
  Bytes out;
  append(out, rtattr{static_cast<unsigned short>(RTA_LENGTH(payload.size())), type});
  out.insert(out.end(), payload.begin(), payload.end());
  if (padded) pad(out);
  return out;
}

template <typename T>
Bytes bytes_of(const T& value) {
  Bytes out;
  append(out, value);
  return out;
}

Bytes message(std::uint16_t type, const Bytes& payload) {
  Bytes out;
  append(out, nlmsghdr{static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size())), type, NLM_F_MULTI, 1, 0});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A socket message: its inode, then the given attributes.
Bytes socket_message(std::uint32_t inode, const std::vector<Bytes>& attributes) {
  unix_diag_msg socket{};
  socket.udiag_family = AF_UNIX;
  socket.udiag_type = SOCK_STREAM;
  socket.udiag_state = 10;
  socket.udiag_ino = inode;
  Bytes payload = bytes_of(socket);
  for (const auto& a : attributes) payload.insert(payload.end(), a.begin(), a.end());
  return message(SOCK_DIAG_BY_FAMILY, payload);
}

Bytes file_attribute(std::uint32_t device, std::uint32_t inode) {
  return attribute(UNIX_DIAG_VFS, bytes_of(unix_diag_vfs{inode, device}));
}

Bytes uid_attribute(std::uint32_t uid) { return attribute(UNIX_DIAG_UID, bytes_of(uid)); }

// Messages one after another, each starting on a four-byte boundary; the last one is not padded.
Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) {
    pad(out);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

struct Read {
  UnixDiagRead result;
  std::vector<BoundUnixSocket> visited;
};

// Reads a datagram from a buffer of exactly its size; visits answer true for `stop_at`.
Read read(const Bytes& datagram, std::uint32_t stop_at = 0) {
  Read out;
  out.result = read_unix_diag_datagram(datagram, [&](const BoundUnixSocket& socket) {
    out.visited.push_back(socket);
    return socket.socket_inode == stop_at;
  });
  return out;
}

const Bytes done = message(NLMSG_DONE, bytes_of(std::int32_t{0}));

TEST(UnixSocketDiagTest, VisitsSocketsBoundToFilesWithTheirFileAndAccount) {
  // Attributes in any order, a last one without its padding; a socket bound to no file is passed.
  const Bytes datagram = joined({
      socket_message(7, {uid_attribute(1000), file_attribute(0xfe00001, 0xa7602b), attribute(UNIX_DIAG_SHUTDOWN, {std::byte{0}}, false)}),
      socket_message(8, {attribute(UNIX_DIAG_SHUTDOWN, {std::byte{0}})}),
      socket_message(9, {file_attribute(0x800003, 42), attribute(UNIX_DIAG_SHUTDOWN, {std::byte{0}}, false)}),
  });
  ASSERT_NE(datagram.size() % 4, 0U);
  auto got = read(datagram);
  EXPECT_EQ(got.result, UnixDiagRead::more);
  ASSERT_EQ(got.visited.size(), 2U);
  EXPECT_EQ(got.visited[0].socket_inode, 7U);
  EXPECT_EQ(got.visited[0].file_device, makedev(0xfe, 1));
  EXPECT_EQ(got.visited[0].file_inode, 0xa7602bU);
  EXPECT_EQ(got.visited[0].account, 1000U);
  EXPECT_EQ(got.visited[1].socket_inode, 9U);
  EXPECT_EQ(got.visited[1].file_device, makedev(8, 3));
  EXPECT_FALSE(got.visited[1].account.has_value());
}

TEST(UnixSocketDiagTest, EndsWhereTheKernelOrAVisitEndsTheAnswer) {
  auto ended = read(joined({socket_message(3, {file_attribute(1, 1)}), done, socket_message(5, {file_attribute(1, 2)})}));
  EXPECT_EQ(ended.result, UnixDiagRead::done);
  EXPECT_EQ(ended.visited.size(), 1U);

  auto found = read(joined({socket_message(3, {file_attribute(1, 1)}), socket_message(5, {file_attribute(1, 2)})}), 3);
  EXPECT_EQ(found.result, UnixDiagRead::visited);
  EXPECT_EQ(found.visited.size(), 1U);

  auto refused = read(message(NLMSG_ERROR, bytes_of(std::int32_t{-1})));
  EXPECT_EQ(refused.result, UnixDiagRead::failed);

  EXPECT_EQ(read(Bytes{}).result, UnixDiagRead::more);
}

// An answer whose lengths do not fit its bytes fails, so that no caller takes a list read in part
// for the whole list; nothing is read past the datagram.
TEST(UnixSocketDiagTest, LengthsThatDoNotFitFailTheAnswer) {
  const Bytes whole = socket_message(3, {file_attribute(1, 1)});
  Bytes message_past_end = joined({socket_message(2, {file_attribute(1, 9)}), whole});
  message_past_end.resize(message_past_end.size() - 4);

  Bytes short_header = whole;
  short_header.resize(short_header.size() + 8);

  Bytes attribute_past_message = whole;
  auto* header = reinterpret_cast<nlmsghdr*>(attribute_past_message.data());
  header->nlmsg_len -= 2;  // the file attribute now claims two bytes past its message
  attribute_past_message.resize(header->nlmsg_len);

  Bytes header_too_small = whole;
  reinterpret_cast<nlmsghdr*>(header_too_small.data())->nlmsg_len = 8;

  Bytes attribute_too_small = socket_message(3, {attribute(UNIX_DIAG_UID, {}), file_attribute(1, 1)});
  attribute_too_small[NLMSG_HDRLEN + sizeof(unix_diag_msg)] = std::byte{2};

  struct Case {
    std::string name;
    Bytes datagram;
  };
  for (const auto& [name, datagram] : std::vector<Case>{{"a message past the datagram", message_past_end},
                                                        {"bytes after the last message", short_header},
                                                        {"an attribute past its message", attribute_past_message},
                                                        {"a message shorter than its header", header_too_small},
                                                        {"an attribute shorter than its header", attribute_too_small}}) {
    // A copy of exactly the datagram's size, so that a read past it is a read past the allocation.
    auto got = read(Bytes(datagram.begin(), datagram.end()));
    EXPECT_EQ(got.result, UnixDiagRead::failed) << name;
  }
}

}  // namespace
}  // namespace quelby::platform
