// The system facilities the supervisor stands on: its child in a job that ends the child's whole
// process tree with the job, and the connections of its named pipe with bounded reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"

namespace quelby::cell {

// A running child and the job that holds it. Dropping it while the child runs ends the child and
// everything it started; whatever ends the supervisor process ends the job as well.
struct CellChild {
  platform::Process process;
  std::unique_ptr<platform::Job> job;
  std::uint32_t pid = 0;
  // Copies the child's output into its log while it runs, when it has one; ended first, before
  // the job.
  std::jthread output_pump;
};

// Sorted by name (ASCII case folded, stable), dropping every entry whose name equals the previous
// one ignoring ASCII case; the first of such entries stays.
platform::EnvironmentList dedup_env_names(platform::EnvironmentList list);

// Starts the program in a new kill-on-close job with exactly the given environment, the working
// folder, standard input from the null device and standard output and error on `output_fd`; no
// other descriptor reaches the child.
platform::OsResult<CellChild> spawn_in_job(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& working_dir,
                                           const platform::EnvironmentList& environment, int output_fd);
// Ends every process of the child's job.
platform::OsStatus terminate_job(CellChild& child);
// Waits for the child's own process to end; its exit code.
platform::OsResult<int> wait_exit_code(CellChild& child);
// Ends the job, waits for the child and lets both go; failures are of no further use.
void stop_cell_child(std::optional<CellChild>& child);

// Reads up to `max_bytes` from the connection until `done` says the bytes suffice, the peer ends
// its side or `limit` (for the whole exchange) passes. A time-out or another failure is an error;
// the end of the stream and a broken pipe end the read.
template <class Done>
platform::OsResult<std::string> read_bounded(platform::PipeConnection& connection, std::chrono::milliseconds limit,
                                             std::size_t max_bytes, std::size_t chunk, Done done);
// Writes everything within `limit` (for the whole write).
platform::OsStatus write_bounded(platform::PipeConnection& connection, std::string_view bytes,
                                 std::chrono::milliseconds limit);

}  // namespace quelby::cell

#include "host/cell/cell_windows_inl.hpp"
