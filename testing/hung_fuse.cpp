/*
 * Mounts a FUSE file system whose server thread takes lookups of certain names and never answers
 * them, so that callers hang in the kernel. The constructor opens the device, mounts and starts
 * the thread; if a step fails it leaves the reason in unavailable_ and starts no thread. The
 * thread counts held lookups under a mutex, and holds waits on that count. Ending the connection
 * in release lets the hung callers go.
 */
#include "testing/hung_fuse.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace quelby::testing {
namespace {

// Larger than any request the kernel sends before or after the handshake asks for.
constexpr std::size_t request_buffer_bytes = (1 << 20) + 4096;
constexpr std::uint32_t answered_max_write = 4096;
constexpr std::string_view held_prefix = "held";

// Sends a reply as one writev, because the device takes a whole reply per write. The kernel
// matches it by unique and expects a negated errno: a missing name goes out as a bare 16-byte
// header with error -2.
void answer(int device, std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(sizeof header + size);
  header.error = -error;
  header.unique = unique;
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
  [[maybe_unused]] const auto written = ::writev(device, parts, size == 0 ? 1 : 2);
}

}  // namespace

HungFuseMount::HungFuseMount(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    unavailable_ = "cannot make " + folder_.string() + ": " + ec.message();
    return;
  }
  // Close-on-exec matters: a copy inherited by a started program would keep the connection alive
  // after release closes this one.
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device_ < 0) {
    unavailable_ = std::string("this machine gives no FUSE device: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    unavailable_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // rootmode is octal, and 40000 marks the root as a directory.
  const std::string options = "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=" +
                              std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid()) + ",allow_other";
  if (::mount("quelby-hung", folder_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    unavailable_ = std::string("this machine lets this test mount no FUSE file system: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  server_ = std::thread([this] { serve(); });
}

// The pipe is closed only after release has joined the thread that polls it.
HungFuseMount::~HungFuseMount() {
  release();
  for (int& fd : wake_)
    if (fd >= 0) ::close(fd);
}

// Returns false if the deadline passes with fewer than count lookups taken.
bool HungFuseMount::holds(std::size_t count, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return held_ >= count; });
}

// The thread is joined before the device is closed, since it uses device_ without a lock. A second
// call finds nothing left to do.
void HungFuseMount::release() {
  if (server_.joinable()) {
    [[maybe_unused]] const auto woken = ::write(wake_[1], "x", 1);
    server_.join();
  }
  // The connection's end fails every request the server took and never answered.
  if (device_ >= 0) ::close(device_);
  device_ = -1;
  // A detaching unmount succeeds even while something still uses the folder.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  mounted_ = false;
}

void HungFuseMount::serve() {
  std::vector<char> buffer(request_buffer_bytes);
  for (;;) {
    // Polling the pipe beside the device lets release wake a thread that has no request to read.
    pollfd fds[2] = {{device_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
    const ssize_t got = ::read(device_, buffer.data(), buffer.size());
    if (got < 0) {
      // A request interrupted before it was read is gone (ENOENT); the connection's end is ENODEV.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;
    }
    if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) continue;
    fuse_in_header header{};
    std::memcpy(&header, buffer.data(), sizeof header);
    const char* body = buffer.data() + sizeof header;
    const std::size_t body_size = static_cast<std::size_t>(got) - sizeof header;
    switch (header.opcode) {
      case FUSE_INIT: {
        fuse_init_in in{};
        // An older kernel may send a shorter struct; the fields it lacks stay zero.
        std::memcpy(&in, body, std::min(body_size, sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = in.max_readahead;
        out.max_write = answered_max_write;
        // Lookups in one folder go on side by side: without it a second one waits on the first's
        // lock of the folder and never reaches the server.
        out.flags = in.flags & FUSE_PARALLEL_DIROPS;
        answer(device_, header.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        const std::string_view name(body, ::strnlen(body, body_size));
        if (name.starts_with(held_prefix)) {
          // Taken and never answered: the caller waits in the kernel past every signal.
          std::lock_guard lock(mutex_);
          // Counted under the mutex that holds waits with, so a wakeup cannot slip between its
          // check and its sleep.
          ++held_;
          changed_.notify_all();
        } else {
          answer(device_, header.unique, ENOENT);
        }
        break;
      }
      // Forgets take no reply, and ignoring an interrupt leaves the held lookup waiting.
      case FUSE_INTERRUPT:
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        break;
      default:
        // Other requests are refused at once, so only held lookups hang.
        answer(device_, header.unique, ENOSYS);
        break;
    }
  }
}

}  // namespace quelby::testing
