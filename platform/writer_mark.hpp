// What tells the reader of a status file, written by another process, whether its writer still
// runs: the computer's start (its boot identity), the writer's process id and that process's
// creation time. A status whose writer ended (killed, crashed, the power cut) is history: a process
// id alone may by now be another process's, and one from before a restart names a start that is over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quelby::platform {

struct WriterMark {
  std::string computer_start;
  pid_t pid = 0;
  // The creation time in file-time units, reckoned through the wall clock: kept for the readers of
  // earlier versions, and the only time a mark they wrote holds.
  std::uint64_t process_start = 0;
  // The start in clock ticks after the computer's start, which no step of the wall clock moves:
  // what tells the writer when the mark holds it.
  std::optional<std::uint64_t> process_start_ticks;
  // The PID namespace the id is of, when the writer's process table is one of a namespace of its
  // own (as the temporaries' tags carry it): the same id names another process in another
  // namespace. None in marks of the machine's table and in those of earlier versions.
  std::optional<std::uint64_t> pid_namespace;
  // The writer's number for this start of the computer (pidfd_identity), where it could be had: it
  // tells the writer from a process that took its id within the tick of its start, which the start
  // does not. None in earlier versions' marks and where no pidfd may be had.
  std::optional<std::uint64_t> process_identity;
  bool operator==(const WriterMark&) const = default;
};

// The calling process's mark; none when the computer's start or the process's creation time cannot
// be learnt.
std::optional<WriterMark> this_process_mark();

// Whether the process the mark names runs now, in this start of the computer. A mark with the
// writer's number is judged by it where the process at its id can be held by a pidfd; one with the
// start in clock ticks by those otherwise; one written without them (by an earlier version) by the
// creation time, as it was written. A mark of another PID namespace than this process's table (or
// of one that could not be told) cannot be judged from here: its writer is not known to run.
bool writer_runs(const WriterMark& mark);

// The mark as a JSON object ("computer_start", "pid", "process_start", "process_start_ticks",
// "pid_namespace" and "process_identity" when known), and back; none when the value is not such an object.
nlohmann::json writer_mark_json(const WriterMark& mark);
std::optional<WriterMark> writer_mark_from_json(const nlohmann::json& value);

}  // namespace quelby::platform
