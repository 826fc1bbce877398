// A stand-in for the voice bundle's interpreter, installed as python/python.exe in test bundles.
// It serves the speech recogniser and speech on the loopback ports of the "asr" and "speech" URLs of
// the voice configuration that QUELBY_VOICE_CONFIG_PATH names (as the bundle does), with its bearer
// tokens and model.
//
// The file "stand-in-mode" in QUELBY_VOICE_RUNTIME_ROOT switches its behaviour, read at start and
// again for every request: "crash" (exit 3 at once), "silent" (never listen), "other_model" (list
// another model), "rate16000" (answer sample rate 16000), "chunked" (a chunked 200 answer);
// anything else serves normally. Each start appends a line to "stand-in-starts.txt" and writes its
// environment to "stand-in-env.txt" in the same folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string mode() {
  std::string text = slurp(env("QUELBY_VOICE_RUNTIME_ROOT") + "/stand-in-mode");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) std::exit(4);
  return fd;
}

// The port of the configuration's `service` URL ("http://127.0.0.1:N"); 0 when it names none.
std::uint16_t configured_port(const char* service) {
  const nlohmann::json config = nlohmann::json::parse(slurp(env("QUELBY_VOICE_CONFIG_PATH")), nullptr, false);
  if (config.is_discarded() || !config.contains(service) || !config[service].is_object()) return 0;
  const std::string url = config[service].value("url", "");
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return 0;
  const int port = std::atoi(url.c_str() + prefix.size());
  return port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : 0;
}

std::string answer(bool recogniser, const std::string& request) {
  const nlohmann::json config = nlohmann::json::parse(slurp(env("QUELBY_VOICE_CONFIG_PATH")), nullptr, false);
  if (config.is_discarded()) return "HTTP/1.0 500 Internal Server Error\r\n\r\n";
  const std::string token_name = recogniser ? "QUELBY_LOCAL_ASR_TOKEN" : "QUELBY_LOCAL_SPEECH_TOKEN";
  const std::string token = config.value("credentials", nlohmann::json::object()).value(token_name, "");
  if (request.find("Authorization: Bearer " + token + "\r\n") == std::string::npos || token.empty())
    return "HTTP/1.0 401 Unauthorized\r\n\r\n{}";
  const std::string current = mode();
  std::string body;
  if (recogniser) {
    if (request.rfind("GET /v1/models ", 0) != 0) return "HTTP/1.0 404 Not Found\r\n\r\n{}";
    std::string model = current == "other_model" ? "another-model" : config.value("asr", nlohmann::json::object()).value("model", "");
    body = nlohmann::json{{"data", {{{"id", "spare-model"}}, {{"id", model}}}}}.dump();
  } else {
    if (request.rfind("GET /health ", 0) != 0) return "HTTP/1.0 404 Not Found\r\n\r\n{}";
    body = nlohmann::json{{"ready", true}, {"sample_rate", current == "rate16000" ? 16000 : 24000}}.dump();
  }
  if (current == "chunked") {
    std::ostringstream chunked;
    chunked << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked.str();
  }
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
}

void serve(int connection, bool recogniser) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string out = answer(recogniser, request);
  (void)::send(connection, out.data(), out.size(), MSG_NOSIGNAL);
  ::close(connection);
}

}  // namespace

int main() {
  const std::string root = env("QUELBY_VOICE_RUNTIME_ROOT");
  std::ofstream(root + "/stand-in-starts.txt", std::ios::app) << ::getpid() << "\n";
  {
    std::ofstream out(root + "/stand-in-env.txt", std::ios::trunc);
    for (char** e = environ; *e; ++e) out << *e << "\n";
  }
  const std::string current = mode();
  if (current == "crash") return 3;
  if (current == "silent") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  const std::uint16_t asr = configured_port("asr");
  const std::uint16_t speech = configured_port("speech");
  if (asr == 0 || speech == 0) return 5;
  pollfd fds[2] = {{listen_on(asr), POLLIN, 0}, {listen_on(speech), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int connection = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) serve(connection, i == 0);
    }
  }
}
