/*
 * Plays a scripted daemon for tests and writes the inhibit note such a daemon leaves on disk. The
 * handler matches a request on its method and path, and each of the three scripted paths moves
 * through its own answers independently of the others. The note is separate from the handler and
 * shares no state with it.
 */
#include "testing/update_daemon.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>

namespace quelby::testing {

namespace {

struct ScriptState {
  std::mutex mutex;
  UpdatePathScript script;
  std::size_t healthz_next = 0;
  std::size_t host_agent_next = 0;
  std::size_t activity_next = 0;
};

// The count keeps rising past the end and only the index is clamped: with two answers, the third
// call has next = 2 and reads index 1 again. The empty check comes first because size() - 1 would
// wrap around at zero.
std::string play(const std::vector<std::string>& answers, std::size_t& next) {
  if (answers.empty()) return http_answer(404, "not found", "Not Found");
  std::string answer = answers[std::min(next, answers.size() - 1)];
  ++next;
  return answer;
}

}  // namespace

std::function<std::string(const RecordedRequest&)> update_path_handler(UpdatePathScript script) {
  // Copies of the returned std::function share this state, so a copied handler continues the same
  // script instead of restarting it.
  auto state = std::make_shared<ScriptState>();
  state->script = std::move(script);
  return [state](const RecordedRequest& request) {
    // Held through play, so concurrent requests cannot take the same position.
    std::lock_guard lock(state->mutex);
    if (request.method == "GET" && request.path == "/healthz") return play(state->script.healthz, state->healthz_next);
    if (request.method == "GET" && request.path == "/host-agent")
      return play(state->script.host_agent, state->host_agent_next);
    if (request.method == "GET" && request.path == "/host-agent/activity")
      return play(state->script.activity, state->activity_next);
    return http_answer(404, "not found", "Not Found");
  };
}

std::string update_inhibit_text(const std::vector<std::string>& reasons, std::uint64_t updated_at) {
  std::string text = "{\"reasons\":[";
  for (std::size_t i = 0; i < reasons.size(); ++i) text += (i ? ",\"" : "\"") + reasons[i] + "\"";
  return text + "],\"updated_at\":" + std::to_string(updated_at) + "}";
}

void write_update_inhibit(const std::filesystem::path& path, const std::vector<std::string>& reasons,
                          std::int64_t age_seconds) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The temporary stream closes at the end of this statement, so the note is flushed before the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << update_inhibit_text(reasons, static_cast<std::uint64_t>(now - age_seconds));
}

}  // namespace quelby::testing
