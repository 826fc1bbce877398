// The `sorvaned` program: the command dispatcher, the short commands and their JSON results.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sorvaned/internal/apiclient.hpp"
#include "sorvaned/internal/error.hpp"
#include "sorvaned/internal/records.hpp"

namespace quelby::sorvaned {

inline constexpr const char* sorvaned_version = "v0.1.36";
// The engine version every output reports; the host accepts only the versions it knows.
inline constexpr const char* reported_engine_version = "1.12.0";
inline constexpr const char* service_name = "QuelbySorvane";
// The lock of the state folder every step of an enrolment holds (a new one, and a kept answer
// finished or set aside by a run): two at once would remove each other's node files.
inline constexpr const char* enrollment_lock = ".enroll.lock";

std::filesystem::path default_state_dir();
std::filesystem::path default_status_file();
std::filesystem::path service_log_path();

// The whole program: the exit code (0, 1 after a logged failure, 2 after the usage line).
int sorvaned_main(const std::vector<std::string>& args);

struct LoadedClient {
  ControllerClient client;
  std::string token;
  Metadata metadata;
};
Result<LoadedClient> load_client(const std::filesystem::path& state_dir);

struct PendingEnrollment;
// Installs a pending enrolment's answer once the engine takes the engine file it gives, under the
// enrolment's lock (both `enroll` and the service's start finish a kept answer so). An answer the
// engine refused is dropped; after any other failure one that is kept (`answer_kept`) stays for
// the next run, and the failure says so.
Result<Metadata> install_answer(const std::filesystem::path& state_dir, PendingEnrollment& pending, bool answer_kept);

// The failure text made safe to show: line breaks become blanks, cut to 512 bytes on a character
// boundary.
std::string error_text(const std::string& text);

}  // namespace quelby::sorvaned
