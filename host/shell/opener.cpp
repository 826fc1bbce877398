#include "host/shell/opener.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <iterator>
#include <thread>

#include "host/common/command_runner.hpp"
#include "host/foundation/secret_forms.hpp"
#include "platform/loopback.hpp"
#include "platform/process.hpp"

namespace quelby::shell {
namespace {

constexpr const char* opener_program = "xdg-open";
// Longer addresses are not links a person reads before opening them.
constexpr std::size_t max_url_bytes = 2048;
// What a mail link may fill in besides the address; anything else ("attach=…") is refused.
constexpr std::string_view mail_fields[] = {"subject", "body", "cc", "bcc", "to"};

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_phone_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '(' || c == ')' || c == '.')) return false;
  return true;
}

}  // namespace

std::expected<std::string, std::string> normalized_opener_url(std::string_view url) {
  auto refused = std::unexpected("Not allowed to open url " + foundation::cut_redacted(url, 200, false));
  if (url.empty() || url.size() > max_url_bytes) return refused;
  // Blanks, control characters and raw non-ASCII bytes never reach the handler: another reader
  // (xdg-open takes a line break as the end of a link and the rest as a local file) would see a
  // different address than the one checked.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F) return refused;
  // Nor written as escapes, which the next reader decodes ("%0A" in a mail body starts a line a
  // mail program may read as a field of its own).
  for (std::size_t at = url.find('%'); at != std::string_view::npos && at + 2 < url.size(); at = url.find('%', at + 1)) {
    const char high = url[at + 1], low = static_cast<char>(url[at + 2] | 0x20);
    if (high == '0' || high == '1' || (high == '7' && low == 'f')) return refused;
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return refused;
  boost::urls::url u(*parsed);
  u.normalize();
  const std::string scheme = lowercase(u.scheme());
  if (scheme == "https" || scheme == "http") {
    const std::string host = lowercase(u.host_address());
    if (host.empty() || u.has_userinfo()) return refused;
    // The host as libcurl, the reader the rest of the program connects with, takes it from the
    // written address: where the two readers disagree ("127.0.0.1.example"), nothing is opened.
    auto other = platform::url_host(std::string(u.buffer()));
    if (!other || lowercase(other->host) != (u.host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]" : host))
      return refused;
    // Plain http only to this computer: anything else goes out readable and changeable on the way.
    if (scheme == "http" && !platform::is_loopback_host(host)) return refused;
  } else if (scheme == "mailto") {
    if (u.has_authority() || u.encoded_path().empty()) return refused;
    for (auto param : u.params()) {
      const std::string key = lowercase(param.key);
      if (std::find(std::begin(mail_fields), std::end(mail_fields), key) == std::end(mail_fields)) return refused;
    }
  } else if (scheme == "tel") {
    if (u.has_authority() || u.has_query() || u.has_fragment() || !is_phone_text(u.encoded_path())) return refused;
  } else {
    return refused;
  }
  return std::string(u.buffer());
}

OpenStatus open_url_with_system(const manifest::CommandAccessTable& table,
                                const std::string& url) {
  auto normalized = normalized_opener_url(url);
  if (!normalized) return std::unexpected(normalized.error());
  if (auto allowed = manifest::check_opener_url(table, *normalized); !allowed) return allowed;
  if (normalized->starts_with("-")) return std::unexpected("Not allowed to open url " + *normalized);
  // The handler runs as the owner with the address: never one another account could have put on
  // the search path, nor one in the working folder.
  auto program = common::resolve_program(opener_program);
  if (!program) return std::unexpected(std::string("failed to open url: cannot start xdg-open: not found"));
  // Through the platform's start: the handler gets no descriptor of ours (the log, pipes,
  // sockets) and starts with default signal handling and nothing blocked, whatever the calling
  // thread had set up.
  platform::ProcessOptions options;
  options.program = *program;
  options.argv0 = opener_program;
  options.args = {*normalized};
  options.stdin_target = platform::StdioTarget::null_device();
  options.stdout_target = platform::StdioTarget::inherit();
  options.stderr_target = platform::StdioTarget::inherit();
  auto started = platform::start_process(options);
  if (!started) {
    return std::unexpected(std::string("failed to open url: cannot start xdg-open: ") + started.error().text());
  }
  // xdg-open returns once it handed the link on; reap it off the caller's thread.
  std::thread([process = std::move(*started)]() mutable { (void)process.wait(); }).detach();
  return {};
}

}  // namespace quelby::shell
