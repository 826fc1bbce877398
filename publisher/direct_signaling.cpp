/*
 * Turns JSON lines from a file descriptor into calls on a DirectHub and writes the results back as
 * JSON lines. One loop reads and checks lines in order and starts a task for each offer or revoke,
 * so a slow hub call does not hold up reading. Answers can therefore leave in another order than
 * their offers came, and the id ties them together. All output passes one lock, and the serving
 * call returns only after its tasks are done.
 */
#include "publisher/direct_signaling.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <future>
#include <memory>
#include <unistd.h>

#include "publisher/outside_json.hpp"
#include "publisher/publisher_log.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

constexpr size_t read_buffer_size = 65536;
constexpr size_t max_notice_bytes = 4096;

// Bytes read past a line end stay in the buffer between begin_ and end_ for the next call, so one
// reader must serve the descriptor throughout.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(read_buffer_size) {}

  // One line without its line end; "{}" for a line over the limit; none at the end or on an error
  // (a partial last line is dropped).
  std::optional<std::string> read_line() {
    std::string line;
    bool too_long = false;
    for (;;) {
      if (begin_ == end_) {
        ssize_t n;
        do {
          n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return std::nullopt;
        begin_ = 0;
        end_ = static_cast<size_t>(n);
      }
      size_t start = begin_;
      while (begin_ < end_ && buffer_[begin_] != '\n') ++begin_;
      bool complete = begin_ < end_;
      size_t piece = begin_ - start;
      if (!too_long) {
        // The extra byte leaves room for a '\r' that is removed below: 131072 characters plus
        // "\r\n" still fit. Once over, nothing more is stored, but reading goes on to the line end
        // so the next line starts cleanly.
        if (line.size() + piece > max_direct_line + 1) {
          too_long = true;
          line.clear();
        } else {
          line.append(buffer_.data() + start, piece);
        }
      }
      if (complete) {
        ++begin_;
        if (!too_long && !line.empty() && line.back() == '\r') line.pop_back();
        if (too_long || line.size() > max_direct_line) return std::string("{}");
        return line;
      }
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

// A line whose known members have other types than these does not parse and is skipped whole;
// null stands for an absent member.
bool well_typed(const json& message) {
  for (const char* key : {"op", "id", "grant", "offer", "identity", "except_uid"}) {
    if (auto it = message.find(key); it != message.end() && !it->is_null() && !it->is_string()) return false;
  }
  if (auto it = message.find("ice"); it != message.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& server : *it) {
      if (!server.is_string()) return false;
    }
  }
  auto all = message.find("all");
  return all == message.end() || all->is_null() || all->is_boolean();
}

// Absent and null members both read as "", which callers treat as not given.
std::string text_member(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first selector present wins: identity, then except_uid, then all. Without one, nobody is
// revoked.
void revoke(DirectHub& hub, const json& message) {
  std::vector<std::string> targets;
  if (auto identity = text_member(message, "identity"); !identity.empty()) {
    if (auto notice = message.find("notice"); notice != message.end()) {
      // The notice goes out before the revocation starts. One over the limit is left out, but the
      // viewer is still revoked.
      std::string text = notice->dump();
      if (!text.empty() && text.size() <= max_notice_bytes) (void)hub.send_on(identity, 4, text);
    }
    targets.push_back(identity);
  } else if (auto except = text_member(message, "except_uid"); !except.empty()) {
    // The closing dash keeps "u1" from also sparing "viewer-u10-a".
    std::string keep = "viewer-" + except + "-";
    for (const auto& id : hub.identities()) {
      if (!id.starts_with(keep)) targets.push_back(id);
    }
  } else if (auto all = message.find("all"); all != message.end() && all->is_boolean() && all->get<bool>()) {
    targets = hub.identities();
  }
  std::vector<std::future<void>> running;
  for (const auto& id : targets) {
    // Viewers are revoked side by side. Borrowing the hub is sound because the loop below waits
    // for every task.
    running.push_back(std::async(std::launch::async, [&hub, id] { hub.revoke(id); }));
  }
  for (auto& task : running) task.wait();
}

}  // namespace

void serve_direct_signaling(DirectHub& hub, const std::string& identity, int input_fd,
                            std::function<void(const std::string& line)> write_line) {
  // Shared ownership, because the hub keeps a copy of the writer in its viewers callback and may
  // call it after this function has returned.
  auto out = std::make_shared<std::mutex>();
  auto write = [out, write_line](const json& message) {
    std::string line;
    try {
      line = message.dump() + "\n";
    } catch (const json::exception&) {
      return;
    }
    std::lock_guard lock(*out);
    write_line(line);
  };
  hub.set_on_viewers([write](int count) { write({{"op", "viewers"}, {"count", count}}); });
  write({{"op", "hello"}, {"direct", 1}, {"publisher", identity}});
  LineReader reader(input_fd);
  std::vector<std::future<void>> tasks;
  while (auto line = reader.read_line()) {
    json message = parse_outside_json(*line);
    if (!message.is_object() || !well_typed(message)) continue;
    auto op = text_member(message, "op");
    if (op == "offer") {
      // The message is copied because the loop's own ends with this iteration.
      tasks.push_back(std::async(std::launch::async, [&hub, write, message] {
        std::vector<std::string> ice;
        if (auto it = message.find("ice"); it != message.end() && it->is_array()) {
          for (const auto& server : *it) {
            if (server.is_string()) ice.push_back(server.get<std::string>());
          }
        }
        auto id = text_member(message, "id");
        auto answer = hub.offer(text_member(message, "grant"), text_member(message, "offer"), ice);
        if (answer) {
          write({{"op", "answer"}, {"id", id}, {"answer", *answer}});
          return;
        }
        std::string reason = answer.error().refusal.value_or("error");
        publisher_event("direct_offer_refused", {{"reason", reason}});
        write({{"op", "refused"}, {"id", id}, {"reason", reason}});
      }));
    } else if (op == "revoke") {
      tasks.push_back(std::async(std::launch::async, [&hub, message] { revoke(hub, message); }));
    }
    // Finished tasks are let go, so a long session does not keep them all.
    std::erase_if(tasks, [](std::future<void>& task) {
      return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
  for (auto& task : tasks) task.wait();
}

}  // namespace quelby::publisher
