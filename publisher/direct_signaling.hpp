// Signalling of direct viewer connections over standard input and output: the launcher writes
// offers and revocations as JSON lines and reads answers, refusals and the viewer count.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelby::publisher {

// What an offer fails with: the hub's refusal word ("grant", "fingerprint", "full", "offer",
// "closed"), or none for any other failure.
struct DirectFailure {
  std::string text;
  std::optional<std::string> refusal;
};

// The direct hub as the signalling sees it.
class DirectHub {
 public:
  virtual ~DirectHub() = default;
  // The answer's session description.
  virtual std::expected<std::string, DirectFailure> offer(const std::string& grant, const std::string& offer,
                                                          const std::vector<std::string>& ice) = 0;
  virtual void revoke(const std::string& identity) = 0;
  virtual std::vector<std::string> identities() = 0;
  // Sends bytes to one viewer as a frame of that type; false when it could not.
  virtual bool send_on(const std::string& identity, int frame_type, const std::string& bytes) = 0;
  virtual void set_on_viewers(std::function<void(int count)> callback) = 0;
};

// Lines longer than this are read and replaced by "{}".
inline constexpr size_t max_direct_line = 131072;

// Writes the "hello" line, then serves lines from `input_fd` until it ends; each offer and revoke
// runs in a task of its own. `write_line` gets one whole line with its line feed.
void serve_direct_signaling(DirectHub& hub, const std::string& identity, int input_fd,
                            std::function<void(const std::string& line)> write_line);

}  // namespace quelby::publisher
