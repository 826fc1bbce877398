// Special files a test plants where a program would rename or remove a name a setting, an argument
// or the environment chose: a FIFO, a bound Unix socket and a copy of the null device, made in the
// test's own folder. A step that takes such a name over must leave the node as it stood.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

namespace quelby::testing {

inline constexpr std::array<const char*, 3> special_file_kinds = {"fifo", "socket", "device"};

// Makes a special file of `kind` ("fifo", "socket", "device": a copy of the null device) at `path`;
// false where this machine will not let the test make one.
inline bool make_special_file(const std::string& kind, const std::filesystem::path& path) {
  if (kind == "fifo") return ::mkfifo(path.c_str(), 0666) == 0;
  if (kind == "device") return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (fd < 0 || name.size() >= sizeof address.sun_path) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::copy(name.begin(), name.end(), address.sun_path);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// What stands at a name, as lstat tells it; an empty one where nothing does.
struct NodeAt {
  ino_t inode = 0;
  mode_t kind = 0;
  bool operator==(const NodeAt&) const = default;
};
inline NodeAt node_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

// The special file planted at `path` still stands there, the very node.
inline void expect_node_stays(const std::filesystem::path& path, const NodeAt& before) {
  const NodeAt after = node_at(path);
  EXPECT_EQ(after.kind, before.kind) << path << ": the node planted there was replaced or removed";
  EXPECT_EQ(after.inode, before.inode) << path << ": the node planted there was replaced";
}

}  // namespace quelby::testing
