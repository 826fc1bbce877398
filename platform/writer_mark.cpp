#include "platform/writer_mark.hpp"

#include "platform/boot_identity.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"

namespace quelby::platform {

std::optional<WriterMark> this_process_mark() {
  auto start = current_boot_id();
  const pid_t pid = current_process_id();
  auto created = process_creation_filetime(pid);
  if (!start || !created) return std::nullopt;
  return WriterMark{*start, pid, *created};
}

bool writer_runs(const WriterMark& mark) {
  if (mark.pid <= 0 || current_boot_id() != mark.computer_start) return false;
  // The creation time tells the writer from a later process that took its id.
  return process_alive(mark.pid) && process_creation_filetime(mark.pid) == mark.process_start;
}

nlohmann::json writer_mark_json(const WriterMark& mark) {
  return {{"computer_start", mark.computer_start}, {"pid", mark.pid}, {"process_start", mark.process_start}};
}

std::optional<WriterMark> writer_mark_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto start = value.find("computer_start");
  auto pid = value.find("pid");
  auto created = value.find("process_start");
  if (start == value.end() || !start->is_string() || pid == value.end() || !pid->is_number_unsigned() ||
      created == value.end() || !created->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto id = pid->get<std::uint64_t>();
  if (id == 0 || id > 0x7fffffff) return std::nullopt;
  return WriterMark{start->get<std::string>(), static_cast<pid_t>(id), created->get<std::uint64_t>()};
}

}  // namespace quelby::platform
