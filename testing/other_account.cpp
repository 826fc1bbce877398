#include "testing/other_account.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/accounts.hpp"
#include "platform/machine_root.hpp"
#include "testing/forked_child.hpp"

namespace quelby::testing {
namespace fs = std::filesystem;

int run_as_account(uid_t uid, const std::function<int()>& work) {
  return run_in_forked_child(
      [uid] { return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0; },
      work);
}

std::optional<uid_t> third_account_uid() {
  std::optional<uid_t> found;
  ::setpwent();
  while (passwd* entry = ::getpwent()) {
    const uid_t uid = entry->pw_uid;
    if (uid == 0 || uid == ::geteuid() || uid == other_account_uid || uid == platform::service_account_uid()) continue;
    found = uid;
    break;
  }
  ::endpwent();
  return found;
}

void open_pipe_namespace_to_everyone(const fs::path& machine_root) {
  for (fs::path step = machine_root; !step.empty() && step != step.root_path(); step = step.parent_path()) {
    struct stat st {};
    if (::stat(step.c_str(), &st) == 0) ::chmod(step.c_str(), (st.st_mode & 07777) | 0055);
  }
  fs::create_directories(platform::pipe_namespace_dir());
  ::chmod(platform::pipe_namespace_dir().c_str(), 01777);
}

bool plant_pipe_names(uid_t uid, uid_t owner, const std::string& pipe_name) {
  // Built before the fork: the child only makes system calls.
  const fs::path space = platform::pipe_namespace_dir();
  const std::string at_top = (space / pipe_name).string();
  const std::string folder = (space / std::to_string(owner)).string();
  const std::string in_folder = (space / std::to_string(owner) / pipe_name).string();
  return run_as_account(uid, [&] {
    int fd = ::open(at_top.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    ::close(fd);
    if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) return 2;
    fd = ::open(in_folder.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return 3;
    ::close(fd);
    return 0;
  }) == 0;
}

}  // namespace quelby::testing
