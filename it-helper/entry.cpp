/*
 * Runs the helper's command line: with no arguments it answers one JSON request from its input,
 * and otherwise it prints the version, installs trust or prints usage. In request mode the account
 * is checked before any input is read, then the line is read, parsed and dispatched by its "op"
 * member. Refusals and caught exceptions become JSON answers with exit code 0, so a caller has to
 * read the status; in the other modes the exit code tells the result.
 */
#include "it-helper/entry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "it-helper/outcome.hpp"
#include "it-helper/trust.hpp"
#include "it-helper/verify.hpp"
#include "platform/accounts.hpp"

namespace quelby::it_helper {

namespace {

constexpr std::size_t read_chunk = 8192;
constexpr const char* usage_line =
    "usage: quelby-it-helper [install-trust [--replace] | --version] (a request on stdin)\n";

// The request id stays empty because these refusals come before any id has been read from the
// request.
Json refusal(std::string_view code) {
  return outcome_to_response(new_outcome(RequestStatus::refused, code), "", true);
}

}  // namespace

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write is repeated before the general failure test, and a partial write
    // continues with the rest of the text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool is_local_system() { return ::geteuid() == platform::service_account_uid(); }

std::expected<std::string, std::string> read_request_line(int fd) {
  std::string buffer;
  char chunk[read_chunk];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("invalid_request");
    }
    if (n == 0) return buffer;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // The limit counts everything read, the line feed and later bytes included, because it is
    // tested before the search. A 262144-byte line passes if the input ends there, but with its
    // line feed it reaches 262145 and is refused.
    if (buffer.size() > max_request_bytes) return std::unexpected("request_too_large");
    if (auto lf = buffer.find('\n'); lf != std::string::npos) {
      buffer.resize(lf);
      return buffer;
    }
  }
}

// Without usable trust this is still a normal answer: host_id is null, "trust" holds the error and
// the key list is empty.
Json report_it_helper_status() {
  auto trust = load_trust();
  Json answer = Json::object();
  Json ids = Json::array();
  if (trust) {
    for (const auto& [id, key] : trusted_global_keys(*trust)) ids.items().push_back(Json::string(id));
    answer.set("host_id", Json::string(trust->host_id));
  } else {
    answer.set("host_id", Json::null());
    answer.set("trust", Json::string(trust.error()));
  }
  answer.set("trusted_key_ids", std::move(ids));
  answer.set("version", Json::string(helper_version));
  return answer;
}

Json report_network_support() {
  Json answer = Json::object();
  answer.set("supported", Json::boolean(false));
  return answer;
}

Json answer_request_line(std::string_view line) {
  auto request = parse_json(line, max_request_depth);
  if (!request || !request->is_object()) return refusal("invalid_request");
  // For a repeated "op" the last value decides.
  const Json* op = request->find("op");
  if (op == nullptr || !op->is_string()) return refusal("invalid_request");
  if (op->as_string() == "run") return handle_request(*request);
  if (op->as_string() == "status") return report_it_helper_status();
  if (op->as_string() == "network") return report_network_support();
  return refusal("invalid_request");
}

namespace {

Json request_mode(int in_fd) {
  try {
    if (!is_local_system()) return refusal("not_privileged");
    auto line = read_request_line(in_fd);
    if (!line) return refusal(line.error());
    return answer_request_line(*line);
  } catch (...) {
    return outcome_to_response(new_outcome(RequestStatus::failed, "internal_error"), "", true);
  }
}

}  // namespace

int it_helper_main(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  if (args.empty()) {
    std::string line;
    try {
      line = write_json(request_mode(in_fd));
    } catch (...) {
      // Fixed text, because building an answer is what has just failed; its members match those of
      // a normal answer without a recovery key.
      line = R"({"code":"internal_error","detail":"","request_id":"","status":"failed"})";
    }
    line.push_back('\n');
    // A caller that stopped reading must not end the process with SIGPIPE: the write simply fails.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // While blocked, the signal stays pending and write returns EPIPE, on which write_text gives
    // up. The mask is not restored afterwards.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    write_text(out_fd, line);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    write_text(out_fd, std::string(helper_version) + "\n");
    return 0;
  }
  if (args[0] == "install-trust" && (args.size() == 1 || (args.size() == 2 && args[1] == "--replace"))) {
    try {
      // The condition admits a second argument only if it is "--replace", so the count alone tells
      // the two forms apart.
      return install_trust(args.size() == 2, in_fd, out_fd, err_fd);
    } catch (const std::exception& e) {
      write_text(err_fd, std::string("quelby-it-helper: ") + e.what() + "\n");
      return 1;
    }
  }
  write_text(err_fd, usage_line);
  return 2;
}

}  // namespace quelby::it_helper
