#include "sorvaned/internal/dataplane.hpp"
#include "platform/environment.hpp"
#include "platform/pause.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "sorvaned/internal/log.hpp"
#include "sorvaned/internal/node_store.hpp"
#include "platform/local_listener.hpp"
#include "platform/proc_tables.hpp"
#include "platform/tree_removal.hpp"
#include "sorvaned/internal/securefile.hpp"
#include "platform/deadline.hpp"

namespace quelby::sorvaned {
namespace fs = std::filesystem;
namespace pf = quelby::platform;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* keygen_program = "/usr/bin/ssh-keygen";
constexpr const char* ssh_program = "/usr/bin/ssh";
constexpr const char* console_user = "sorvaned";
constexpr const char* engine_file_name = "engine.yml";
// Tests run the engine without a tunnel device.
constexpr const char* tun_disabled_env = "QUELBY_SORVANE_TUN_DISABLED";
constexpr size_t max_console_answer = 4 << 20;
constexpr size_t max_kept_file_bytes = 4 << 20;
constexpr auto console_ready_limit = 10s;
// The console's port is free when it is chosen, but any program may take it before the engine
// listens there (a port the system hands out is handed to others too). The engine then runs
// without its console and says so at once; it is started again on another port, this many times
// in all.
constexpr int console_port_attempts = 3;
// What the engine says, as the message of a line in either of its log formats, when its console
// could not listen, and the reason it then gives when another program holds the port. Only the
// message field counts: the same words inside another field (a peer's certificate name) come
// quoted, escaped, and are not the engine's. Only that reason is met by another port: for any
// other (no loopback address to listen on, say) a new port fails as the last did.
constexpr std::string_view console_not_listening_text = "msg=\"Failed to run the SSH server\"";
constexpr std::string_view console_not_listening_json = "\"msg\":\"Failed to run the SSH server\"";
constexpr std::string_view port_in_use = "address already in use";

bool says_console_not_listening(std::string_view line) {
  return line.find(console_not_listening_text) != std::string_view::npos ||
         line.find(console_not_listening_json) != std::string_view::npos;
}
// Settings the engine takes only at start; a change of any of them needs a restart.
const std::vector<std::string> restart_only = {"listen", "tun", "stats", "handshakes", "pending_hostmap",
                                               "relay.am_relay", "lighthouse.am_lighthouse"};

// How a tool's run ended: its exit and what it said, or the bound it reached first.
struct ToolRun {
  enum class End { exited, too_much, too_long } end = End::exited;
  pf::ExitStatus status;
  std::string said;
};

// Runs a tool in a kill-on-close job of its own, with one deadline for its whole run and a cap on
// what it says (its standard output, and its errors with it when `with_errors`). At either bound,
// and once it has ended, the job ends the tool and everything it started: a child that keeps the
// output open, or one that goes on after the tool, holds nothing of the daemon.
Result<ToolRun> run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit, bool with_errors) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(argv.at(0) + ": " + pf::last_os_error().text());
  pf::FileHandle reading(ends[0]);
  pf::FileHandle writing(ends[1]);
  pf::Job job(true);
  pf::ProcessOptions options;
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdout_target = pf::StdioTarget::descriptor(writing.get());
  options.stderr_target = with_errors ? pf::StdioTarget::descriptor(writing.get()) : pf::StdioTarget::null_device();
  options.job = &job;
  auto process = pf::start_process(options);
  (void)writing.close();
  if (!process) return fail(argv[0] + ": " + process.error().text());
  // The tool's time starts once it runs: the start is the daemon's own work, which a loaded machine
  // may take a while over, and no part of what the limit bounds.
  const auto deadline = platform::deadline_after(limit);
  ToolRun run;
  auto ended_now = [&](ToolRun::End end) {
    (void)job.terminate();
    (void)process->wait_for(5s);
    run.end = end;
    return run;
  };
  // The read ends with the tool: a child it left holding the output gives no more of its answer.
  auto out = pf::read_to_end_bounded(reading.get(), max_console_answer, deadline, process->wait_handle());
  if (!out) {
    auto cause = out.error().text();
    ended_now(ToolRun::End::too_long);
    return fail(argv[0] + ": read its output: " + cause);
  }
  run.said = std::move(out->text);
  if (out->end == pf::BoundedOutput::End::cap) return ended_now(ToolRun::End::too_much);
  if (out->end == pf::BoundedOutput::End::time_passed) return ended_now(ToolRun::End::too_long);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto ended = process->wait_for(std::max(left, std::chrono::milliseconds(0)));
  // A tool whose end could not be learnt is said so, never taken for one that ran too long.
  if (!ended) {
    auto cause = ended.error().text();
    ended_now(ToolRun::End::too_long);
    return fail(argv[0] + ": " + cause);
  }
  if (!*ended) return ended_now(ToolRun::End::too_long);
  run.status = **ended;
  // What the tool left behind once it closed its output ends with it.
  (void)job.terminate();
  return run;
}

Result<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::seconds limit = 10s) {
  auto run = run_bounded(argv, limit, false);
  if (!run) return fail(run.error());
  if (run->end == ToolRun::End::too_long) return fail(argv[0] + " did not finish");
  if (run->end == ToolRun::End::too_much) return fail(argv[0] + ": answer too large");
  if (!run->status.success()) return fail(argv[0] + " ended with " + std::to_string(run->status.exit_code()));
  return std::move(run->said);
}

// The engine's own output, line by line, into the daemon's log: text from outside the daemon, which
// the log escapes and caps. A line past the cap is logged cut, with how much was left out.
// Once `stop` is asked only what the pipe holds is taken, at most 1 MiB of it.
constexpr std::size_t engine_line_cap = 1024;

void log_engine_line(const std::string& line, std::size_t left_out) {
  LogFields fields = {{"line", line}};
  if (left_out > 0) fields.push_back({"left_out_bytes", std::to_string(left_out)});
  log_info("Nebula said", fields);
}

// `console_refused` is set once the engine said its console could not listen, and why.
void relay_engine_output(std::stop_token stop, int fd, std::atomic<Plane::ConsoleRefusal>* console_refused) {
  pf::FileHandle pipe(fd);
  std::string line;
  std::size_t left_out = 0;
  std::size_t after_stop = 0;
  char chunk[8192];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, stop.stop_requested() ? 0 : 200);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      if (polled < 0 || stop.stop_requested()) break;
      continue;
    }
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (stop.stop_requested() && (after_stop += static_cast<std::size_t>(got)) > (1u << 20)) break;
    for (ssize_t at = 0; at < got; ++at) {
      if (chunk[at] == '\n') {
        if (says_console_not_listening(line)) {
          if (line.find(port_in_use) != std::string::npos) {
            console_refused->store(Plane::ConsoleRefusal::port_taken);
          } else {
            auto none = Plane::ConsoleRefusal::none;
            console_refused->compare_exchange_strong(none, Plane::ConsoleRefusal::other_reason);
          }
        }
        log_engine_line(line, left_out);
        line.clear();
        left_out = 0;
      } else if (line.size() < engine_line_cap) {
        line += chunk[at];
      } else {
        ++left_out;
      }
    }
  }
  if (!line.empty()) log_engine_line(line, left_out);
}

Result<uint16_t> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(pf::last_os_error().text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!ok) return fail(pf::last_os_error().text());
  return ntohs(address.sin_port);
}

// Whether the engine's console listens on `port`: a listener held by a process of the engine's job,
// not another program that took the port first (the daemon would take it for the engine's console
// and the engine for started). Only the listener table is read: a connection to a listener that
// never accepts could wait far past the start's limit once its queue is full.
bool console_listens(uint16_t port, const pf::Job& engine_job) {
  return pf::loopback_listener_is_held_by(port, engine_job, pf::proc_look_deadline());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file the daemon keeps in its own folders (the profile, the console's keys): read only when it
// is a file of this account or root, never through a link; one that is not there reads as empty.
// A file that is there but was refused is a failure naming it with the cause (nothing it holds):
// taken as empty it would make an engine file of no profile, put in place of the running one.
Result<std::string> read_kept_file(const fs::path& path) {
  auto bytes = pf::read_file_capped(path, max_kept_file_bytes, pf::Links::refuse, pf::Owners::own_or_root);
  if (bytes) return std::move(*bytes);
  if (bytes.error().code == pf::win_error::file_not_found || bytes.error().code == pf::win_error::path_not_found)
    return std::string();
  return fail(pf::failure_naming(bytes.error(), path));
}

// The engine is only run from a root-owned file nobody else may change.
Status check_engine_program() {
  struct stat st{};
  if (::stat(engine_program, &st) != 0) return fail(std::string("find ") + engine_program + ": " + pf::last_os_error().text());
  if (st.st_uid != 0 || (st.st_mode & 022) != 0 || !S_ISREG(st.st_mode)) {
    return fail(std::string(engine_program) + " is not a root-owned program");
  }
  return {};
}

bool ip_less(const std::string& a, const std::string& b) {
  auto x = parse_ip(a);
  auto y = parse_ip(b);
  if (!x || !y) return a < b;
  if (x->v6 != y->v6) return !x->v6;
  return x->bytes < y->bytes;
}

std::string node_dump(const YAML::Node& node) {
  if (!node.IsDefined()) return "";
  YAML::Emitter out;
  out << node;
  return out.c_str();
}

// The dumped value of "section" or "section.key"; empty when absent.
std::string setting_text(const YAML::Node& root, const std::string& dotted) {
  try {
    auto dot = dotted.find('.');
    const YAML::Node section = root[dotted.substr(0, dot)];
    if (dot == std::string::npos) return node_dump(section);
    if (!section.IsDefined() || !section.IsMap()) return "";
    const YAML::Node value = section[dotted.substr(dot + 1)];
    return node_dump(value);
  } catch (const YAML::Exception&) {
    return "?";
  }
}

// Who holds a local port: the processes whose open sockets of the kernel's tables for `protocol`
// ("udp" or "tcp") are bound to it, as "process 123 (nc) of account 65534". The tables and the
// processes' descriptors are read within their caps and one deadline: past either, fewer holders
// are named (the failed bind is what was reported; the names only help to find its cause).
std::string port_holders(const std::string& protocol, uint16_t port) {
  const pf::ProcLookDeadline deadline = pf::proc_look_deadline();
  std::set<std::string> inodes;
  std::set<std::string> accounts;
  for (const std::string& table : {"/proc/net/" + protocol, "/proc/net/" + protocol + "6"}) {
    bool heading = true;
    pf::for_each_table_line(pf::read_proc_table(table.c_str(), deadline), [&](std::string_view text) {
      if (std::exchange(heading, false)) return;
      std::istringstream fields{std::string(text)};
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) return;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) return;
      unsigned long bound = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
      if (bound != port || inode == "0") return;
      inodes.insert("socket:[" + inode + "]");
      accounts.insert(uid);
    });
  }
  if (inodes.empty()) return "";
  std::vector<std::string> holders;
  std::error_code ec;
  // Stepped with codes: a process that ends while it is read ends its listing rather than throwing.
  for (fs::directory_iterator it("/proc", ec), end; it != end; it.increment(ec)) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    const fs::directory_entry& entry = *it;
    std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    const auto walk = pf::walk_process_descriptors(
        static_cast<pid_t>(std::stol(pid)), [&](std::string_view target) { return inodes.contains(std::string(target)); },
        deadline);
    if (walk != pf::DescriptorWalk::stopped) continue;
    std::string name = read_file(entry.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    struct stat st{};
    std::string account = ::stat(entry.path().c_str(), &st) == 0 ? std::to_string(st.st_uid) : "?";
    holders.push_back("process " + pid + " (" + name + ") of account " + account);
  }
  if (holders.empty()) {
    std::string out = "a process of account";
    for (const auto& uid : accounts) out += " " + uid;
    return out;
  }
  std::string out;
  for (const auto& h : holders) out += (out.empty() ? "" : ", ") + h;
  return out;
}

// The engine's fixed UDP port is free for it: a probe binds it as the engine will. A port held by
// another process is a failure that may pass, named with its holder.
Status check_listen_port(const YAML::Node& root) {
  std::string host = "0.0.0.0";
  long port = 4242;
  const YAML::Node listen = root["listen"];
  if (listen.IsMap()) {
    if (listen["host"].IsScalar()) host = listen["host"].Scalar();
    if (listen["port"].IsScalar()) {
      try {
        port = std::stol(listen["port"].Scalar(), nullptr, 0);
      } catch (const std::exception&) {
        return {};
      }
    }
  }
  if (port <= 0 || port > 65535) return {};
  auto ip = parse_ip(host);
  if (!ip) return {};
  int fd = ::socket(ip->v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ip->v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin6_addr, ip->bytes.data(), 16);
    length = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin_addr, ip->bytes.data(), 4);
    length = sizeof(*a);
  }
  bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno == EADDRINUSE;
  ::close(fd);
  if (!held) return {};
  std::string holders = port_holders("udp", static_cast<uint16_t>(port));
  std::string where = ip->v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
  return std::unexpected(Error{"the engine's UDP port " + where + " is held by " +
                                   (holders.empty() ? std::string("another process") : holders),
                               ErrorKind::resource_busy});
}

}  // namespace

std::string ReloadResult::text() const {
  std::string out = error ? "error: " + error->text : "ok";
  if (failed_step) out += "; a reload step failed";
  if (restart_needed) {
    out += "; restart needed for";
    for (const auto& key : restart_keys) out += " " + key;
  }
  return out;
}

Result<std::vector<EstablishedHost>> parse_hostmap(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return fail("the engine's host list is not a JSON list");
  std::vector<EstablishedHost> hosts;
  for (const auto& entry : value) {
    if (!entry.is_object()) continue;
    EstablishedHost host;
    if (auto ip = entry.find("vpnIp"); ip != entry.end() && ip->is_string()) host.addresses.push_back(ip->get<std::string>());
    std::string remote;
    if (auto r = entry.find("currentRemote"); r != entry.end() && r->is_string()) remote = r->get<std::string>();
    // Without a current remote the tunnel runs through the relays that carry it to this node.
    if (remote.empty()) {
      if (auto relays = entry.find("currentRelaysToMe"); relays != entry.end() && relays->is_array()) {
        for (const auto& relay : *relays) {
          if (relay.is_string()) host.relays.push_back(relay.get<std::string>());
        }
      }
    }
    hosts.push_back(std::move(host));
  }
  return hosts;
}

std::pair<Observation, std::optional<Error>> PeerBook::observe(Time now, const Metadata& m,
                                                               const std::vector<EstablishedHost>& hosts) {
  std::set<std::string> lighthouses;
  if (m.lighthouses) {
    for (const auto& e : *m.lighthouses) lighthouses.insert(e.overlay_ip);
  }
  std::map<std::string, std::string> relay_scope;
  if (m.relays) {
    for (const auto& e : *m.relays) relay_scope[e.overlay_ip] = e.scope;
  }
  Observation o;
  if (m.role == "lighthouse") {
    o.connected = true;
    o.path = "unknown";
    o.lighthouse_ready = true;
  }
  std::set<std::string> taken;
  std::optional<Time> handshake = last_handshake_;
  for (const auto& host : hosts) {
    if (host.addresses.empty() || !taken.insert(host.addresses[0]).second) continue;
    const std::string& peer = host.addresses[0];
    if (lighthouses.contains(peer)) o.lighthouse_ready = true;
    std::vector<std::string> ids = host.relays;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string path = "direct";
    for (const auto& id : ids) {
      auto scope = relay_scope.find(id);
      if (scope == relay_scope.end()) {
        Observation reduced;
        reduced.connected = true;
        reduced.path = "unknown";
        reduced.lighthouse_ready = o.lighthouse_ready;
        return {reduced, make_error("established peer " + peer + " uses unconfigured relay " + id)};
      }
      if (scope->second == "quelby") path = "quelby-relay";
      else if (path == "direct") path = "customer-relay";
    }
    o.peer_paths.push_back({peer, path, path == "direct" ? std::vector<std::string>{} : ids});
    if (!known_peers_.contains(peer)) handshake = now;
  }
  std::sort(o.peer_paths.begin(), o.peer_paths.end(),
            [](const PeerPath& a, const PeerPath& b) { return ip_less(a.peer_address, b.peer_address); });
  known_peers_ = taken;
  last_handshake_ = handshake;
  if (!o.peer_paths.empty()) {
    o.connected = true;
    auto any = [&](const char* p) {
      return std::any_of(o.peer_paths.begin(), o.peer_paths.end(), [&](const PeerPath& x) { return x.path == p; });
    };
    o.path = any("quelby-relay") ? "quelby-relay" : any("customer-relay") ? "customer-relay" : "direct";
    for (const auto& p : o.peer_paths) {
      if (p.path == o.path && !p.relay_ids.empty()) {
        o.relay_id = p.relay_ids[0];
        break;
      }
    }
  }
  o.last_handshake_at = last_handshake_;
  return {o, std::nullopt};
}

namespace {

// The engine reads a rule's networks only as "address/length" and its protocol only in lower case,
// and has no default protocol: a bare address becomes its one-address network, the protocol is
// lower-cased, and a rule without one gets "any".
void normalise_rules(YAML::Node firewall) {
  if (!firewall.IsMap()) return;
  for (const char* list : {"inbound", "outbound"}) {
    YAML::Node rules = firewall[list];
    if (!rules.IsSequence()) continue;
    for (YAML::Node rule : rules) {
      if (!rule.IsMap()) continue;
      for (const char* key : {"cidr", "local_cidr"}) {
        YAML::Node value = rule[key];
        if (!value.IsScalar()) continue;
        std::string text = value.Scalar();
        if (parse_prefix(text)) continue;
        if (auto ip = parse_ip(text)) rule[key] = text + "/" + std::to_string(ip->bits());
      }
      YAML::Node proto = rule["proto"];
      if (!proto.IsDefined() || proto.IsNull()) {
        rule["proto"] = "any";
      } else if (proto.IsScalar()) {
        std::string lower = proto.Scalar();
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rule["proto"] = lower;
      }
    }
  }
}

// The engine's document for a checked profile: the node's credentials at absolute paths, the
// host-integration settings, and the rules in the engine's own form.
Result<YAML::Node> engine_document(const std::string& profile, const fs::path& ca, const fs::path& certificate,
                                   const fs::path& key) {
  YAML::Node root;
  try {
    root = YAML::Load(profile);
  } catch (const YAML::Exception& e) {
    return fail(std::string("load the engine profile: ") + e.what());
  }
  if (!root.IsMap()) root = YAML::Node(YAML::NodeType::Map);
  // The profile names the node's own files or none; either way the engine takes these.
  root["pki"]["ca"] = ca.string();
  root["pki"]["cert"] = certificate.string();
  root["pki"]["key"] = key.string();
  root["tun"]["windows_bypass_wdf"] = false;
  root["listen"]["windows_bypass_wdf"] = false;
  root["tun"]["network_category"] = "unset";
  root["dns"]["identity"] = "quelby-sorvane";
  if (platform::environment_value(tun_disabled_env) == "1") {
    root["tun"]["disabled"] = true;
  }
  normalise_rules(root["firewall"]);
  return root;
}

std::string emitted(const YAML::Node& root) {
  YAML::Emitter out;
  out << root;
  return std::string(out.c_str()) + "\n";
}

// The last thing the engine said about a file it refused: its error line's message and cause; none
// when it said no error line.
std::optional<std::string> refusal_reason(const std::string& output) {
  std::string reason;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Only the engine's error lines: its informational lines repeat the whole engine file.
    if (line.find("level=error") == std::string::npos && line.find("level=fatal") == std::string::npos &&
        !line.starts_with("failed to load config")) {
      continue;
    }
    reason = line;
    if (auto at = line.find("msg="); at != std::string::npos) reason = line.substr(at);
  }
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  if (reason.empty()) return std::nullopt;
  return reason;
}

constexpr auto engine_test_limit = 30s;

// The system's own words for a failed call (the engine's runtime writes them as the C library
// does, first letter small) when `reason` ends an error with one: "open /x: too many open files".
// A file the engine could not open or read for the machine's sake says nothing of what it holds.
std::optional<std::string> system_failure_named(std::string_view reason) {
  for (int code = 1; code < 134; ++code) {
    const char* words = ::strerrordesc_np(code);
    if (words == nullptr || *words == '\0') continue;
    std::string said = ": " + std::string(words);
    said[2] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[2])));
    for (size_t at = reason.find(said); at != std::string_view::npos; at = reason.find(said, at + 1)) {
      const size_t end = at + said.size();
      if (end == reason.size() || reason[end] == '"' || reason[end] == '\\') return said.substr(2);
    }
  }
  return std::nullopt;
}

// Removes a scratch folder of the daemon's own with everything in it; the failure's text, or none.
std::optional<std::string> remove_scratch_folder(const fs::path& folder) {
  const int err = pf::remove_tree(folder);
  if (err == 0) return std::nullopt;
  return "remove " + folder.string() + ": " + pf::os_error_from_errno(err).text();
}

}  // namespace

Status engine_accepts(const fs::path& file) {
  if (auto r = check_engine_program(); !r) return r;
  // What the engine says goes through a pipe, capped: never into a file beside the credentials.
  auto run = run_bounded({engine_program, "-test", "-config", file.string()}, engine_test_limit, true);
  if (!run) return fail(std::string("run ") + engine_program + " -test: " + run.error().text);
  // Only an engine that ended of itself and named what it refuses has refused the file: a refusal
  // drops an enrolment answer whose grant is spent. An engine ended by a signal or at a bound, one
  // that fails without an error line (out of memory, a broken release), or one whose reason is a
  // failure of the machine (no descriptor left, a disk error) has judged nothing, and what it was
  // asked about is kept for the next try.
  auto unjudged = [](std::string text) {
    return std::unexpected(Error{std::move(text) + ": the engine file was not judged", ErrorKind::engine_unjudged});
  };
  if (run->end == ToolRun::End::too_long) return unjudged(std::string(engine_program) + " -test did not finish");
  if (run->end == ToolRun::End::too_much) {
    return unjudged(std::string(engine_program) + " -test said more than " + std::to_string(max_console_answer) + " bytes");
  }
  if (run->status.success()) return {};
  auto reason = refusal_reason(run->said);
  if (run->status.signal) {
    return unjudged(std::string(engine_program) + " -test was ended by signal " + std::to_string(*run->status.signal));
  }
  if (!reason) {
    return unjudged(std::string(engine_program) + " -test ended with " + std::to_string(run->status.exit_code()) +
                    " and named no reason");
  }
  if (auto system = system_failure_named(*reason)) {
    return unjudged(std::string(engine_program) + " -test failed on the machine (" + *system + "): " + *reason);
  }
  return std::unexpected(Error{"the engine refused the derived engine file: " + *reason, ErrorKind::engine_refused});
}

Status check_engine_profile(const fs::path& dir, const std::string& profile, const std::optional<std::string>& ca_pem,
                            const std::optional<std::string>& certificate_pem) {
  fs::path check = dir / "engine-check";
  // A scratch folder an earlier check left goes first, through the one tree walk (never into a
  // mount); one that cannot go is said, never written over.
  if (auto left = remove_scratch_folder(check)) return fail("clear engine check folder: " + *left);
  // Made with the daemon's own access list at once: a folder of any other list is moved aside.
  if (auto made = ensure_private_directory(check); !made) return fail(wrap("make engine check folder", made.error()));
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      // What stays is said, and cleared by the next check before it writes there.
      if (auto left = remove_scratch_folder(path)) log_warn("couldn't remove the engine check folder: " + *left);
    }
  } cleanup{check};
  fs::path ca = dir / node_file::ca;
  fs::path certificate = dir / node_file::certificate;
  if (ca_pem) {
    ca = check / node_file::ca;
    if (auto r = write_exclusive(ca, *ca_pem, private_mode); !r) return fail(wrap("check the engine file", r.error()));
  }
  if (certificate_pem) {
    certificate = check / node_file::certificate;
    if (auto r = write_exclusive(certificate, *certificate_pem, private_mode); !r) {
      return fail(wrap("check the engine file", r.error()));
    }
  }
  Result<YAML::Node> document = fail("derive the engine file");
  try {
    document = engine_document(profile, ca, certificate, dir / node_file::key);
  } catch (const YAML::Exception& e) {
    return fail(std::string("derive the engine file: ") + e.what());
  }
  if (!document) return fail(document.error());
  fs::path file = check / engine_file_name;
  if (auto r = write_exclusive(file, emitted(*document), private_mode); !r) return fail(wrap("check the engine file", r.error()));
  return engine_accepts(file);
}

Status Plane::make_console() {
  // The debug console: loopback only, with keys made for this start and never read back. They live
  // in a folder of their own without inherited entries, as ssh wants its key owner-only.
  fs::path console_dir = dir_ / "console";
  // The keys of an earlier start go first; a folder that cannot go whole is said, never reused.
  if (auto left = remove_scratch_folder(console_dir)) return fail("clear console folder: " + *left);
  if (auto made = pf::create_private_folder(console_dir); !made) {
    return fail("make console folder: " + made.error().text());
  }
  fs::path host_key = console_dir / "host-key";
  fs::path client_key = console_dir / "client-key";
  for (const auto& path : {host_key, client_key}) {
    auto made = run_tool({keygen_program, "-q", "-t", "ed25519", "-N", "", "-C", "sorvaned-console", "-f", path.string()});
    if (!made) return fail(wrap("make console keys", made.error()));
  }
  auto port = free_loopback_port();
  if (!port) return fail(wrap("choose console port", port.error()));
  console_port_ = *port;
  auto client_pub = read_kept_file(client_key.string() + ".pub");
  if (!client_pub) return fail(wrap("read console keys", client_pub.error()));
  console_client_key_ = std::move(*client_pub);
  while (!console_client_key_.empty() && (console_client_key_.back() == '\n' || console_client_key_.back() == '\r')) {
    console_client_key_.pop_back();
  }
  auto host_pub = read_kept_file(host_key.string() + ".pub");
  if (!host_pub) return fail(wrap("read console keys", host_pub.error()));
  if (auto r = pf::write_file_durable(console_dir / "known-hosts", "[127.0.0.1]:" + std::to_string(*port) + " " + *host_pub,
                                      true);
      !r) {
    return fail("write console known hosts: " + r.error().text());
  }
  return {};
}

Result<std::string> Plane::derive_engine_file(const std::string& profile) {
  try {
    return derive_engine_file_unguarded(profile);
  } catch (const YAML::Exception& e) {
    return fail(std::string("derive the engine file: ") + e.what());
  }
}

Result<std::string> Plane::derive_engine_file_unguarded(const std::string& profile) {
  auto document = engine_document(profile, dir_ / node_file::ca, dir_ / node_file::certificate, dir_ / node_file::key);
  if (!document) return fail(document.error());
  YAML::Node root = *document;
  root["sshd"] = YAML::Node(YAML::NodeType::Map);
  root["sshd"]["enabled"] = true;
  root["sshd"]["listen"] = "127.0.0.1:" + std::to_string(console_port_);
  root["sshd"]["host_key"] = (dir_ / "console" / "host-key").string();
  YAML::Node user;
  user["user"] = console_user;
  user["keys"].push_back(console_client_key_);
  root["sshd"]["authorized_users"].push_back(user);
  std::string text = emitted(root);
  // The engine checks the file before it replaces the installed one; a refused file leaves the
  // installed one as it was.
  fs::path candidate = dir_ / (std::string(engine_file_name) + ".candidate");
  if (auto r = write_atomic(candidate, text, private_mode); !r) return fail(r.error());
  if (auto r = engine_accepts(candidate); !r) {
    discard_state_file(candidate, "an engine file the engine refused stays");
    return fail(r.error());
  }
  // The engine file's folder is the profile's, which the daemon's arguments name: a device, FIFO or
  // socket standing at the engine file's name is never the daemon's to replace.
  if (auto refused = pf::refuse_special_file_at(engine_file_); !refused) {
    discard_state_file(candidate, "an engine file that could not be moved in stays");
    return fail("replace " + engine_file_.string() + ": " + refused.error().text());
  }
  if (::rename(candidate.c_str(), engine_file_.c_str()) != 0) {
    auto cause = pf::last_os_error().text();
    discard_state_file(candidate, "an engine file that could not be moved in stays");
    return fail("replace " + engine_file_.string() + ": " + cause);
  }
  // The engine reads the file it was given now; after a crash that loses this rename the next
  // start derives the file again from the kept profile, so a folder flush that fails is said, and
  // the file in place stands.
  if (auto flushed = pf::sync_folder(dir_); !flushed)
    log_warn("the engine file's folder could not be flushed",
             {{"path", dir_.string()}, {"error", flushed.error().text()}});
  return text;
}

Result<std::string> Plane::console(const std::string& command) {
  return run_tool({ssh_program, "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                   "UserKnownHostsFile=" + (dir_ / "console" / "known-hosts").string(), "-o", "IdentitiesOnly=yes", "-o",
                   "IdentityFile=" + (dir_ / "console" / "client-key").string(), "-o", "ConnectTimeout=5", "-o",
                   "LogLevel=ERROR", "-p", std::to_string(console_port_), std::string(console_user) + "@127.0.0.1",
                   command});
}

Result<std::unique_ptr<Plane>> Plane::start(const fs::path& profile_path, const std::string& engine_version) {
  if (profile_path.empty()) return fail("start Nebula: the profile path is empty");
  std::unique_ptr<Plane> plane(new Plane());
  plane->profile_path_ = fs::absolute(profile_path);
  plane->dir_ = plane->profile_path_.parent_path();
  plane->engine_file_ = plane->dir_ / engine_file_name;
  if (auto r = validate_installed_profile(plane->dir_); !r) return fail(wrap("check Nebula profile", r.error()));
  if (auto r = check_engine_program(); !r) return fail(wrap("start Nebula", r.error()));
  auto kept_profile = read_kept_file(plane->profile_path_);
  if (!kept_profile) return fail(wrap("load Nebula profile", kept_profile.error()));
  const std::string profile = std::move(*kept_profile);
  if (auto r = plane->make_console(); !r) return fail(wrap("load Nebula profile", r.error()));
  if (auto r = plane->derive_engine_file(profile); !r) return fail(wrap("load Nebula profile", r.error()));
  plane->applied_profile_ = profile;
  try {
    if (auto r = check_listen_port(YAML::Load(profile)); !r) return fail(wrap("start Nebula", r.error()));
  } catch (const YAML::Exception&) {
  }
  auto version = run_tool({engine_program, "-version"});
  log_info("Nebula engine found", {{"reported_version", engine_version},
                                   {"engine_version", version ? version->substr(0, version->find('\n')) : "unknown"}});
  for (int attempt = 1;; ++attempt) {
    auto started = plane->run_engine();
    if (!started) {
      plane->stop();
      return fail(started.error());
    }
    if (*started == EngineStart::console_listens) return plane;
    if (*started != EngineStart::console_port_taken || attempt == console_port_attempts) {
      plane->stop();
      if (*started == EngineStart::console_refused)
        return fail("start Nebula: the engine did not come up: its console could not listen (the engine said why)");
      if (*started == EngineStart::console_port_taken)
        return fail("start Nebula: the engine did not come up: its console's port was taken at each of " +
                    std::to_string(console_port_attempts) + " starts");
      return fail("start Nebula: the engine did not come up");
    }
    log_warn("the engine's console port was taken before the engine listened there; starting it on another",
             {{"port", std::to_string(plane->console_port_)}});
    plane->end_engine();
    if (auto r = plane->make_console(); !r) return fail(wrap("load Nebula profile", r.error()));
    if (auto r = plane->derive_engine_file(profile); !r) return fail(wrap("load Nebula profile", r.error()));
  }
}

Result<Plane::EngineStart> Plane::run_engine() {
  job_ = std::make_unique<pf::Job>(true);
  console_refused_ = ConsoleRefusal::none;
  // What the engine writes goes through a pipe into the daemon's bounded log, never straight into a
  // file of the state folder.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("start Nebula: " + pf::last_os_error().text());
  pf::FileHandle writing(ends[1]);
  engine_output_ = std::jthread(relay_engine_output, ends[0], &console_refused_);
  pf::ProcessOptions options;
  options.program = engine_program;
  options.args = {"-config", engine_file_.string()};
  options.stdout_target = pf::StdioTarget::descriptor(writing.get());
  options.stderr_target = pf::StdioTarget::descriptor(writing.get());
  options.job = job_.get();
  auto started = pf::start_process(options);
  (void)writing.close();
  if (!started) return fail("start Nebula: " + started.error().text());
  engine_ = std::move(*started);
  auto deadline = std::chrono::steady_clock::now() + console_ready_limit;
  while (!console_listens(console_port_, *job_)) {
    if (const auto refused = console_refused_.load(); refused != ConsoleRefusal::none)
      return refused == ConsoleRefusal::port_taken ? EngineStart::console_port_taken : EngineStart::console_refused;
    if (done() || std::chrono::steady_clock::now() >= deadline) return EngineStart::not_up;
    quelby::platform::pause_for(50ms);
  }
  return EngineStart::console_listens;
}

Plane::~Plane() { stop(); }

bool Plane::done() {
  if (stopped_) return true;
  auto ended = engine_.try_wait();
  // An end that could not be learnt (the wait's error: the engine killed its keeper, say) is an end:
  // taken for running, the daemon would tell the engine up for ever. The log keeps why, once.
  if (!ended && !end_told_.exchange(true)) {
    log_warn("the engine ended, though how could not be learnt", {{"error", ended.error().text()}});
  }
  return !ended || ended->has_value();
}

void Plane::stop() {
  if (stopped_) return;
  stopped_ = true;
  end_engine();
}

void Plane::end_engine() {
  if (job_) (void)job_->end(5s);
  (void)engine_.wait_for(5s);
  // With the engine's job ended the pipe has no writer left; the relay takes what it holds.
  if (engine_output_.joinable()) {
    engine_output_.request_stop();
    engine_output_.join();
  }
}

std::pair<Observation, std::optional<Error>> Plane::observe(Time now, const Metadata& metadata) {
  std::lock_guard lock(inspection_);
  auto answer = console("list-hostmap -json");
  if (!answer) return {Observation{}, wrap("list Nebula hosts", answer.error())};
  auto hosts = parse_hostmap(*answer);
  if (!hosts) return {Observation{}, hosts.error()};
  return book_.observe(now, metadata, *hosts);
}

Status Plane::rebind() {
  // The engine re-binds its socket on a reload signal; nothing else changes.
  return {};
}

Result<std::vector<std::string>> restart_settings_changed(const std::string& before_text, const std::string& after_text) {
  YAML::Node before;
  YAML::Node after;
  try {
    before = YAML::Load(before_text);
    after = YAML::Load(after_text);
  } catch (const YAML::Exception& e) {
    return fail(std::string("reload Nebula profile: ") + e.what());
  }
  std::vector<std::string> changed;
  for (const auto& key : restart_only) {
    if (setting_text(before, key) != setting_text(after, key)) changed.push_back(key);
  }
  return changed;
}

ReloadResult Plane::reload() {
  ReloadResult result;
  // A profile that cannot be read now leaves the engine file and the running engine as they are.
  auto kept_profile = read_kept_file(profile_path_);
  if (!kept_profile) {
    result.error = wrap("reload Nebula profile", kept_profile.error());
    return result;
  }
  const std::string profile = std::move(*kept_profile);
  auto changed = restart_settings_changed(applied_profile_, profile);
  if (!changed) {
    result.error = changed.error();
    return result;
  }
  result.restart_keys = std::move(*changed);
  result.restart_needed = !result.restart_keys.empty();
  if (auto r = derive_engine_file(profile); !r) {
    result.error = r.error();
    return result;
  }
  applied_profile_ = profile;
  // With no engine running to take the new profile up, the reload reached nothing, whatever was
  // written. The signal goes through the engine's pidfd: its pid, once reaped, may name another process.
  const bool engine_runs = job_ && job_->group() && !done();
  if (!engine_runs || !engine_.kill(SIGHUP)) result.failed_step = true;
  return result;
}

}  // namespace quelby::sorvaned
