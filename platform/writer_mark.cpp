#include "platform/writer_mark.hpp"

#include "platform/boot_identity.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"

namespace quelby::platform {

std::optional<WriterMark> this_process_mark() {
  auto start = current_boot_id();
  // As /proc shows this process, which its readers judge the mark by (in a PID namespace whose
  // /proc was not mounted anew, getpid() names another process there).
  const auto self = this_process_as_proc_shows_it();
  if (!start || !self) return std::nullopt;
  auto created = process_creation_filetime(self->pid);
  if (!created) return std::nullopt;
  return WriterMark{*start, self->pid, *created, self->start_ticks, self->pid_namespace, self->identity};
}

bool writer_runs(const WriterMark& mark) {
  if (mark.pid <= 0 || current_boot_id() != mark.computer_start) return false;
  // Its id is of the namespace the mark names; this table gives ids of its own one.
  if (!named_in_this_table(mark.pid_namespace)) return false;
  if (!process_alive(mark.pid)) return false;
  // Held, a process at the id that started within the writer's tick is told by its number, which no
  // later process is given; the start is judged as well.
  if (held_number_says_another(mark.pid, mark.process_identity)) return false;
  // The start tells the writer from a later process that took its id. Ticks after the computer's
  // start do not move when the wall clock is set; the creation time of an earlier version's mark
  // does, and is all such a mark holds.
  if (mark.process_start_ticks) return process_start_ticks(mark.pid) == mark.process_start_ticks;
  return process_creation_filetime(mark.pid) == mark.process_start;
}

nlohmann::json writer_mark_json(const WriterMark& mark) {
  nlohmann::json out = {{"computer_start", mark.computer_start},
                        {"pid", static_cast<std::uint64_t>(mark.pid)},
                        {"process_start", mark.process_start}};
  if (mark.process_start_ticks) out["process_start_ticks"] = *mark.process_start_ticks;
  if (mark.pid_namespace) out["pid_namespace"] = *mark.pid_namespace;
  if (mark.process_identity) out["process_identity"] = *mark.process_identity;
  return out;
}

namespace {

// A whole number of at least 0 however the JSON value holds it.
std::optional<std::uint64_t> count_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<WriterMark> writer_mark_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto start = value.find("computer_start");
  auto pid = value.find("pid");
  auto created = value.find("process_start");
  if (start == value.end() || !start->is_string() || pid == value.end() || created == value.end()) return std::nullopt;
  auto id = count_of(*pid);
  auto at = count_of(*created);
  if (!id || !at || *id == 0 || *id > 0x7fffffff) return std::nullopt;
  WriterMark mark{start->get<std::string>(), static_cast<pid_t>(*id), *at, std::nullopt, std::nullopt, std::nullopt};
  // A mark that names ticks it cannot be read by is no mark: read by the creation time alone it
  // could take a process for its writer that the ticks would not.
  if (auto ticks = value.find("process_start_ticks"); ticks != value.end()) {
    mark.process_start_ticks = count_of(*ticks);
    if (!mark.process_start_ticks) return std::nullopt;
  }
  // Nor one that names a namespace it cannot be read by: read without it, its id would name a
  // process of this table.
  if (auto pid_namespace = value.find("pid_namespace"); pid_namespace != value.end()) {
    mark.pid_namespace = count_of(*pid_namespace);
    if (!mark.pid_namespace) return std::nullopt;
  }
  // Nor one whose number cannot be read: read without it, the process that took the writer's id in
  // the tick of its start would be taken for it.
  if (auto identity = value.find("process_identity"); identity != value.end()) {
    mark.process_identity = count_of(*identity);
    if (!mark.process_identity) return std::nullopt;
  }
  return mark;
}

}  // namespace quelby::platform
