#include "testing/pipe_names_around_an_end.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform/pipe.hpp"

namespace quelby::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* made_before = "made-before-the-group";
constexpr const char* held_since = "held-since-the-group-started";

// A socket bound at `path` (never listening); -1 when it could not be.
int bound_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (fd < 0 || text.size() >= sizeof address.sun_path) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool there(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

PipeNamesAroundAnEnd::PipeNamesAroundAnEnd(uid_t account) : account_(account) {
  auto folder = platform::account_pipe_folder(account, /*create=*/true);
  if (!folder || !*folder) return;
  folder_ = **folder;
  const fs::path before = folder_ / made_before;
  if (account == ::geteuid()) {
    const int fd = bound_at(before);
    if (fd < 0) return;
    ::close(fd);
  } else {
    let_every_account_search(folder_);
    const std::string path = before.string();
    if (run_as_account(account, [&] {
          const int fd = bound_at(path);
          return fd < 0 ? 1 : 0;
        }) != 0)
      return;
  }
  ready_ = there(before);
}

PipeNamesAroundAnEnd::~PipeNamesAroundAnEnd() {
  if (held_ >= 0) ::close(held_);
  held_as_account_.reset();
  std::error_code ec;
  for (const char* name : {made_before, held_since}) fs::remove(folder_ / name, ec);
}

bool PipeNamesAroundAnEnd::hold_one_now() {
  const fs::path path = folder_ / held_since;
  if (account_ == ::geteuid()) {
    held_ = bound_at(path);
    return held_ >= 0;
  }
  auto listener = UnixListenerAs::start(account_, path.string());
  if (listener) held_as_account_.emplace(std::move(*listener));
  return held_as_account_.has_value();
}

std::string PipeNamesAroundAnEnd::differences_after_the_end(const std::vector<std::string>& left_by_members) const {
  std::string differences;
  for (const std::string& name : left_by_members)
    if (there(folder_ / name)) differences += name + ": a name a program of the group bound and left is still there\n";
  if (!there(folder_ / made_before)) differences += std::string(made_before) + ": a name older than the group went\n";
  const bool held = held_ >= 0 || held_as_account_.has_value();
  if (held && !there(folder_ / held_since)) differences += std::string(held_since) + ": a name a live server holds went\n";
  return differences;
}

}  // namespace quelby::testing
