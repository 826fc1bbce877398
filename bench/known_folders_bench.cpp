// Known-folder lookups: the system's default places, and the per-user folders under a machine
// root, which name the account's profile folder. Beside the latter, the account lookup the system
// makes (what each known-folder lookup once asked for) as its reference.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "platform/accounts.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_root.hpp"

namespace {

// Points the machine root at a path for the benchmark's life (nothing is created there: a
// location is worked out, not checked).
class ScopedMachineRoot {
 public:
  ScopedMachineRoot() {
    if (const char* old = std::getenv(quelby::platform::machine_root_env)) old_ = old;
    ::setenv(quelby::platform::machine_root_env, "/nonexistent/quelby-bench-root", 1);
  }
  ~ScopedMachineRoot() {
    if (old_) ::setenv(quelby::platform::machine_root_env, old_->c_str(), 1);
    else ::unsetenv(quelby::platform::machine_root_env);
  }

 private:
  std::optional<std::string> old_;
};

void BM_KnownFolderLocation(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelby::platform::known_folder_location(quelby::platform::KnownFolder::LocalAppData));
  }
}
BENCHMARK(BM_KnownFolderLocation);

void BM_KnownFolderLocationUnderMachineRoot(benchmark::State& state) {
  ScopedMachineRoot root;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelby::platform::known_folder_location(quelby::platform::KnownFolder::LocalAppData));
  }
}
BENCHMARK(BM_KnownFolderLocationUnderMachineRoot);

void BM_AccountNameFromTheSystem(benchmark::State& state) {
  const uid_t account = quelby::platform::current_account_uid();
  for (auto _ : state) benchmark::DoNotOptimize(quelby::platform::account_name(account));
}
BENCHMARK(BM_AccountNameFromTheSystem);

}  // namespace
