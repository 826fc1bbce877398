#include "platform/local_listener.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/proc_tables.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "platform/accounts.hpp"
#include "platform/bounded_log.hpp"

namespace quelby::platform {
namespace {

constexpr std::array<std::pair<const char*, bool>, 2> tcp_tables{{{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}};
// A socket in TIME_WAIT has no owner any more; the table shows it as uid 0.
constexpr unsigned tcp_state_time_wait = 0x06;

std::string_view next_field(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, int base, T& out) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address in host byte order, so copying the parsed
// word's bytes back gives the address in network order.
bool parse_address(std::string_view text, bool ipv6, in6_addr& out) {
  const std::size_t words = ipv6 ? 4 : 1;
  if (text.size() != words * 8) return false;
  unsigned char bytes[16] = {};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parse_number(text.substr(i * 8, 8), 16, word)) return false;
    std::memcpy(bytes + i * 4, &word, 4);
  }
  if (ipv6) {
    std::memcpy(out.s6_addr, bytes, 16);
  } else {
    std::memset(out.s6_addr, 0, 10);
    out.s6_addr[10] = out.s6_addr[11] = 0xff;
    std::memcpy(out.s6_addr + 12, bytes, 4);
  }
  return true;
}

bool parse_endpoint(std::string_view text, bool ipv6, in6_addr& address, std::uint16_t& port) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_address(text.substr(0, colon), ipv6, address) && text.size() - colon - 1 == 4 &&
         parse_number(text.substr(colon + 1), 16, port);
}

in6_addr mapped_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  in6_addr out{};
  out.s6_addr[10] = out.s6_addr[11] = 0xff;
  out.s6_addr[12] = a;
  out.s6_addr[13] = b;
  out.s6_addr[14] = c;
  out.s6_addr[15] = d;
  return out;
}

bool same(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const in6_addr loopback_v4 = mapped_v4(127, 0, 0, 1);
const in6_addr any_v4 = mapped_v4(0, 0, 0, 0);

// Every entry of both tables, each read within the byte cap of a table and before `deadline`; a
// table that cannot be read contributes nothing. Whether both were read to their end: a table that
// could not be opened, failed part way, or ran past its cap or the deadline says nothing of what it
// did not give (another account can open sockets until the tables pass any cap).
bool for_each_tcp_socket(const std::function<void(const TcpTableEntry&)>& visit, ProcLookDeadline deadline) {
  bool whole = true;
  for (const auto& [path, ipv6] : tcp_tables) {
    const ProcTableText table = read_proc_table(path, deadline);
    for_each_table_line(table, [&, ipv6 = ipv6](std::string_view line) {
      if (auto entry = parse_tcp_table_line(line, ipv6)) visit(*entry);
    });
    if (!table.whole) whole = false;
  }
  return whole;
}

}  // namespace

std::optional<TcpTableEntry> parse_tcp_table_line(std::string_view line, bool ipv6) {
  std::string_view rest = line;
  std::string_view slot = next_field(rest);
  if (slot.size() < 2 || slot.back() != ':') return std::nullopt;
  std::uint64_t slot_number = 0;
  if (!parse_number(slot.substr(0, slot.size() - 1), 10, slot_number)) return std::nullopt;
  TcpTableEntry entry;
  if (!parse_endpoint(next_field(rest), ipv6, entry.local, entry.local_port)) return std::nullopt;
  if (!parse_endpoint(next_field(rest), ipv6, entry.remote, entry.remote_port)) return std::nullopt;
  std::string_view state = next_field(rest);
  if (state.size() != 2 || !parse_number(state, 16, entry.state)) return std::nullopt;
  // tx_queue:rx_queue, tr:tm->when, retrnsmt
  for (int skipped = 0; skipped < 3; ++skipped) {
    if (next_field(rest).empty()) return std::nullopt;
  }
  if (!parse_number(next_field(rest), 10, entry.uid)) return std::nullopt;
  // timeout, inode
  if (!next_field(rest).empty() && !parse_number(next_field(rest), 10, entry.inode)) entry.inode = 0;
  return entry;
}

bool is_own_local_account(uid_t uid) { return uid == current_account_uid() || uid == ::geteuid(); }

namespace {

// How closely a listener's address matches a connection to 127.0.0.1 (0 best), as the kernel
// picks: one bound to 127.0.0.1 itself takes it before one bound to every IPv4 address, which takes
// it before one bound to every address. Where both wildcards listen on one port the IPv6 one takes
// IPv6 alone (they could not both be bound otherwise), so only the best rank present is asked.
// None for an address no connection to 127.0.0.1 reaches.
std::optional<int> loopback_v4_rank(const in6_addr& address) {
  if (same(address, loopback_v4)) return 0;
  if (same(address, any_v4)) return 1;
  if (same(address, in6addr_any)) return 2;
  return std::nullopt;
}

// The listeners a connection to 127.0.0.1:`port` reaches, from the text tables: those of the best
// rank present (several only where they share the port on purpose). `whole` says whether the tables
// were read whole: in tables cut short a listener of a better rank, or of another account, may
// stand in what was not read.
std::vector<TcpTableEntry> table_listeners(std::uint16_t port, ProcLookDeadline deadline, bool& whole) {
  std::vector<TcpTableEntry> found;
  int best = 3;
  const bool read_whole = for_each_tcp_socket([&](const TcpTableEntry& entry) {
    if (entry.state != tcp_state_listen || entry.local_port != port) return;
    auto rank = loopback_v4_rank(entry.local);
    if (!rank || *rank > best) return;
    if (*rank < best) found.clear();
    best = *rank;
    found.push_back(entry);
  }, deadline);
  whole = read_whole;
  return found;
}

// The owner of the listeners that take a connection to 127.0.0.1:`port`, from the text tables; none
// when they were not read whole (which answers as nobody's: every owner check refuses).
std::optional<uid_t> table_listener_owner(std::uint16_t port, ProcLookDeadline deadline) {
  bool whole = false;
  const auto listeners = table_listeners(port, deadline, whole);
  if (!whole || listeners.empty()) return std::nullopt;
  for (const auto& entry : listeners)
    if (entry.uid != listeners.front().uid) return std::nullopt;
  return listeners.front().uid;
}

// None as well for tables not read whole: the one listener found may not be the one alone.
std::optional<LoopbackListener> table_listener(std::uint16_t port, ProcLookDeadline deadline) {
  bool whole = false;
  const auto listeners = table_listeners(port, deadline, whole);
  if (!whole || listeners.size() != 1) return std::nullopt;
  return LoopbackListener{listeners.front().uid, listeners.front().inode};
}

std::string socket_link_text(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

// Whether `pid` has the socket with this inode open; only its own descriptors are read, within the
// walk's cap and `deadline`. A walk cut short (a process holding more descriptors than the cap, a
// loaded machine) is not known, which the caller takes for "not held".
DescriptorWalk process_holds_socket(pid_t pid, std::uint64_t inode, ProcLookDeadline deadline) {
  const std::string wanted = socket_link_text(inode);
  return walk_process_descriptors(pid, [&](std::string_view target) { return target == wanted; }, deadline);
}

}  // namespace

bool loopback_listener_is_held_by(std::uint16_t port, const std::vector<pid_t>& processes) {
  return loopback_listener_is_held_by(port, processes, proc_look_deadline());
}

bool loopback_listener_is_held_by(std::uint16_t port, const std::vector<pid_t>& processes, ProcLookDeadline deadline) {
  auto listener = loopback_listener(port, deadline);
  if (!listener || listener->inode == 0 || !is_own_local_account(listener->uid)) return false;
  // The processes are named by this namespace's ids (a job's members); their descriptors are read in
  // /proc by the ids it shows them by, which under an outer namespace's /proc are others.
  const ProcTableView view = proc_table_view();
  return std::ranges::any_of(processes, [&](pid_t pid) {
    const pid_t shown = shown_id_of_own(pid, view);
    return shown > 0 && process_holds_socket(shown, listener->inode, deadline) == DescriptorWalk::stopped;
  });
}

bool loopback_listener_is_held_by(std::uint16_t port, const Job& job, ProcLookDeadline deadline) {
  const auto members = job.members(deadline);
  return members && loopback_listener_is_held_by(port, *members, deadline);
}

namespace {

// The owner of the loopback socket with this local and remote port that is an end of a live
// connection; none when there is none or the table names more than one owner. With
// `held_end_only`, an end no process holds counts as none: a client end its owner already closed
// is an orphan the table lists as root's, so a caller that sends its request and closes at once
// would pass for root. (A server end waiting to be accepted is not held by any process yet.)
// `whole` says whether both tables were read to their end: an owner not found in tables cut short is
// not known, never "no such connection", and one found there may have a second owner in the rest.
std::optional<uid_t> connection_end_owner(std::uint16_t local_port, std::uint16_t remote_port, bool held_end_only,
                                          ProcLookDeadline deadline, bool& whole) {
  std::optional<uid_t> owner;
  bool mixed = false;
  // Tables not read whole leave the owner unknown, which answers as none: the check refuses.
  const bool read_whole = for_each_tcp_socket([&](const TcpTableEntry& entry) {
    if (entry.state == tcp_state_listen || entry.state == tcp_state_time_wait) return;
    if (held_end_only && entry.inode == 0) return;
    if (entry.local_port != local_port || entry.remote_port != remote_port) return;
    if (!same(entry.local, loopback_v4) || !same(entry.remote, loopback_v4)) return;
    if (owner && *owner != entry.uid) mixed = true;
    owner = entry.uid;
  }, deadline);
  whole = read_whole;
  if (mixed || !read_whole) return std::nullopt;
  return owner;
}

// The local and remote ports of a connected socket between two 127.0.0.1 ends.
std::optional<std::pair<std::uint16_t, std::uint16_t>> loopback_ports(int socket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return std::nullopt;
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
      peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    return std::nullopt;
  }
  return std::pair{ntohs(local.sin_port), ntohs(peer.sin_port)};
}

// ---- one socket asked of the kernel by its ends ------------------------------------------------
//
// The text tables list every socket of the machine, and reading them costs milliseconds however
// few there are (the kernel walks its whole hash). A listener that asks for each connection who
// made it would then serve a few hundred connections a second, and another account opening more
// than that keeps its queue full and the owner's connection out. The kernel's socket diagnostics
// look one socket up by its ends instead.

struct TcpDiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// How long the kernel is given to answer one request of its socket diagnostics. It answers within
// the request itself, so this is never reached by a kernel that answers; a lookup that hears
// nothing in it knows nothing, which its caller must not take for "no such socket".
constexpr auto tcp_diag_answer_limit = std::chrono::seconds(2);

// How long a look with `deadline` waits for the kernel's answer: a kernel that hears nothing takes
// at most half of what is left, so that the tables asked instead still have the rest.
ProcLookDeadline diag_answer_deadline(ProcLookDeadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return now;
  return std::min(now + tcp_diag_answer_limit, now + (deadline - now) / 2);
}

// The next answer on the diagnostics socket `fd`, waited for until `deadline`: its length, or -1
// (errno ETIMEDOUT when nothing came in time).
ssize_t receive_diag_answer(int fd, std::byte* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const ssize_t got = ::recv(fd, into, size, MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return got;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return -1;
  }
}

// Sends one request and reads its first answer into `answer`; its length, or -1 when the kernel
// gave none (refused the request, or said nothing in time).
// The kernel's answer is waited for until `deadline` at the latest.
ssize_t tcp_diag_exchange(TcpDiagRequest message, std::array<std::byte, 8192>& answer,
                          ProcLookDeadline deadline = ProcLookDeadline::max()) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t got = -1;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    got = receive_diag_answer(fd, answer.data(), answer.size(), diag_answer_deadline(deadline));
  }
  ::close(fd);
  return got;
}

TcpDiagRequest tcp_diag_request(std::uint16_t flags) {
  TcpDiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

// Whether this kernel answers TCP socket diagnostics, with a list of no states.
bool ask_tcp_diag() {
  std::array<std::byte, 8192> answer{};
  ssize_t got = tcp_diag_exchange(tcp_diag_request(NLM_F_DUMP), answer);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return false;
  nlmsghdr header{};
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_type == NLMSG_DONE) return true;
  if (header.nlmsg_type != NLMSG_ERROR || got < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) return false;
  nlmsgerr error{};
  std::memcpy(&error, answer.data() + sizeof(nlmsghdr), sizeof error);
  return error.error == 0;
}

// Asked once per process: a child forked after the answer (one that a filter on system calls then
// locks down, as a sandbox does) asks again, or every lookup of its would find nobody listening.
bool tcp_diag_answers() {
  // Atomics, not a lock: a child forked while another thread held a lock would wait on it forever.
  // By the process's id and its PID namespace (this_process_key): a child forked into a namespace of
  // its own can have its parent's id there.
  static std::atomic<pid_t> asked_in{0};
  static std::atomic<std::uint64_t> asked_in_namespace{0};
  static std::atomic<std::uint64_t> asked_in_incarnation{0};
  static std::atomic<bool> answers{false};
  const ThisProcessKey self = this_process_key();
  if (asked_in.load() != self.pid || asked_in_namespace.load() != self.pid_namespace ||
      asked_in_incarnation.load() != self.incarnation) {
    answers.store(ask_tcp_diag());
    asked_in_namespace.store(self.pid_namespace);
    asked_in_incarnation.store(self.incarnation);
    asked_in.store(self.pid);
  }
  return answers.load();
}

// The socket the kernel hands a segment from 127.0.0.1:`remote_port` to 127.0.0.1:`local_port`:
// the end of the connection with these ports, or, with none, the listener that would take it
// (`remote_port` 0, which no connection has, asks for the listener alone). One lookup by the
// kernel, whatever else the machine holds. None when it has no such socket.
struct FoundTcpSocket {
  unsigned state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};
// What the kernel said of one socket: `answered` false when it said nothing (then `socket` says
// nothing either, and the caller reads the text tables instead).
struct TcpLookup {
  bool answered = false;
  std::optional<FoundTcpSocket> socket;
};
TcpLookup tcp_socket_by_ends(std::uint16_t local_port, std::uint16_t remote_port, ProcLookDeadline deadline) {
  TcpDiagRequest message = tcp_diag_request(0);
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local_port);
  message.request.id.idiag_dport = htons(remote_port);
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  std::array<std::byte, 8192> answer{};
  ssize_t got = tcp_diag_exchange(message, answer, deadline);
  if (got < 0) return {};
  const TcpLookup none{true, std::nullopt};
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(inet_diag_msg))) return none;
  nlmsghdr header{};
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > static_cast<std::size_t>(got)) return none;
  inet_diag_msg found{};
  std::memcpy(&found, answer.data() + sizeof(nlmsghdr), sizeof found);
  if (ntohs(found.id.idiag_sport) != local_port) return none;
  // A listener answers for any remote end; a connection's end only for its own.
  if (found.idiag_state != TCP_LISTEN && ntohs(found.id.idiag_dport) != remote_port) return none;
  return {true, FoundTcpSocket{found.idiag_state, found.idiag_uid, found.idiag_inode}};
}

}  // namespace

std::optional<LoopbackListener> loopback_listener(std::uint16_t port) {
  return loopback_listener(port, proc_look_deadline());
}

std::optional<LoopbackListener> loopback_listener(std::uint16_t port, ProcLookDeadline deadline) {
  if (!tcp_diag_answers()) return table_listener(port, deadline);
  auto looked = tcp_socket_by_ends(port, 0, deadline);
  // A kernel that said nothing is asked through its tables: silence is not "nobody listens".
  if (!looked.answered) return table_listener(port, deadline);
  if (!looked.socket || looked.socket->state != TCP_LISTEN) return std::nullopt;
  return LoopbackListener{looked.socket->uid, looked.socket->inode};
}

std::optional<uid_t> loopback_listener_owner(std::uint16_t port) {
  const ProcLookDeadline deadline = proc_look_deadline();
  if (!tcp_diag_answers()) return table_listener_owner(port, deadline);
  auto listener = loopback_listener(port, deadline);
  if (!listener) return std::nullopt;
  return listener->uid;
}

namespace {

// The state the kernel gives a TCP socket that is bound and neither listens nor connects (newer
// kernels list such sockets when asked for it; older ones ignore the bit).
constexpr unsigned tcp_state_bound_inactive = 13;

// Whether a socket bound to `address` of `family` keeps 127.0.0.1 of the same port from being
// bound: 127.0.0.1 itself, every IPv4 address, or every address of an IPv6 socket that takes IPv4
// too (`v6_only` false; the kernel says it of a socket that listens or is bound only).
bool blocks_loopback_v4(std::uint8_t family, const std::uint32_t (&address)[4], bool v6_only) {
  if (family == AF_INET) return address[0] == htonl(INADDR_LOOPBACK) || address[0] == 0;
  if (address[0] != 0 || address[1] != 0) return false;
  if (address[2] == 0 && address[3] == 0) return !v6_only;
  return address[2] == htonl(0xffff) && (address[3] == htonl(INADDR_LOOPBACK) || address[3] == 0);
}

// The accounts of every TCP socket of `family` held by a process and bound to local `port` where
// it keeps 127.0.0.1:`port` from being bound, whatever its state (bound only, connecting,
// connected); false when the list was not read whole (the kernel's diagnostics cannot be read, or
// its list did not end within the limit): `owners` then holds what was read, and says nothing of
// the rest.
struct BoundSocket {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

bool bound_port_owners(std::uint8_t family, std::uint16_t port, std::vector<BoundSocket>& owners,
                       ProcLookDeadline deadline) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  TcpDiagRequest message = tcp_diag_request(NLM_F_DUMP);
  message.request.sdiag_family = family;
  message.request.idiag_states = ~(1u << tcp_state_listen) | (1u << tcp_state_bound_inactive);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool complete = false;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) std::array<std::byte, 32768> answer{};
    // One limit for the whole list: a kernel that goes silent part way leaves it incomplete.
    const auto list_deadline = diag_answer_deadline(deadline);
    for (bool more = true; more;) {
      ssize_t got = receive_diag_answer(fd, answer.data(), answer.size(), list_deadline);
      if (got <= 0) break;
      std::size_t left = static_cast<std::size_t>(got);
      for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_DONE) {
          complete = true;
          more = false;
          break;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
          more = false;
          break;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          continue;
        inet_diag_msg found{};
        std::memcpy(&found, NLMSG_DATA(header), sizeof found);
        if (found.idiag_inode == 0 || found.idiag_state == tcp_state_time_wait) continue;
        if (ntohs(found.id.idiag_sport) != port) continue;
        std::uint32_t address[4];
        std::memcpy(address, found.id.idiag_src, sizeof address);
        // Whether an IPv6 socket takes IPv6 alone: unsaid counts as taking IPv4 too.
        bool v6_only = false;
        int attributes_left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
        for (auto* attribute = reinterpret_cast<rtattr*>(static_cast<std::byte*>(NLMSG_DATA(header)) +
                                                         NLMSG_ALIGN(sizeof(inet_diag_msg)));
             RTA_OK(attribute, attributes_left); attribute = RTA_NEXT(attribute, attributes_left)) {
          if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
            v6_only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
        }
        if (blocks_loopback_v4(found.idiag_family, address, v6_only)) owners.push_back({found.idiag_uid, found.idiag_inode});
      }
    }
  }
  ::close(fd);
  return complete;
}

}  // namespace

namespace {

// The owner of the listener a connection to 127.0.0.1:`port` reaches, as loopback_listener_owner
// finds it; not known when it was asked of text tables that were not read whole and showed none.
PortHolderLook listener_owner_look(std::uint16_t port, ProcLookDeadline deadline) {
  if (tcp_diag_answers()) {
    const auto looked = tcp_socket_by_ends(port, 0, deadline);
    if (looked.answered) {
      if (!looked.socket || looked.socket->state != TCP_LISTEN) return std::nullopt;
      return looked.socket->uid;
    }
  }
  bool whole = false;
  const auto listeners = table_listeners(port, deadline, whole);
  // Another account's listener is named before this account's.
  for (const auto& entry : listeners)
    if (!is_own_local_account(entry.uid)) return entry.uid;
  if (!listeners.empty()) return listeners.front().uid;
  if (!whole) return std::unexpected(PortHolderNotKnown{});
  return std::nullopt;
}

}  // namespace

PortHolderLook loopback_port_holder(std::uint16_t port) {
  // A listener found, or none known: the sockets bound only are not asked.
  const ProcLookDeadline deadline = proc_look_deadline();
  if (auto listener = listener_owner_look(port, deadline); !listener || *listener) return listener;
  if (!tcp_diag_answers()) return std::nullopt;
  std::vector<BoundSocket> owners;
  // Both families are read even when the first list is cut short: another account's socket found
  // in either is a true answer.
  const bool whole_v4 = bound_port_owners(AF_INET, port, owners, deadline);
  const bool whole_v6 = bound_port_owners(AF_INET6, port, owners, deadline);
  // A socket of this account is its own to mind (a runtime's last connection, say); any other
  // account's is named.
  for (const auto& owner : owners)
    if (!is_own_local_account(owner.uid)) return owner.uid;
  // What was not read may hold another account's socket, which would be named before these.
  if (!whole_v4 || !whole_v6) return std::unexpected(PortHolderNotKnown{});
  if (!owners.empty()) return owners.front().uid;
  return std::nullopt;
}

// A process's name as the kernel gives it is the process's own choice (any bytes but NUL, cut at 15
// bytes, also inside a character): what says it to the owner is text, with no control character
// and no mark that turns or embeds the direction of the text around it (U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069). Each such character, and each byte that is no text, becomes "?".
std::string shown_process_name(std::string_view name) {
  std::string shown;
  for (std::size_t at = 0; at < name.size();) {
    char32_t code = 0;
    const std::size_t length = utf8_sequence(name.substr(at), code);
    const bool hidden = length == 0 || code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x200e ||
                        code == 0x200f || (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
    if (hidden) shown += '?';
    else shown.append(name.substr(at, length));
    at += length == 0 ? 1 : length;
  }
  return shown;
}

std::optional<PortHoldingProcess> loopback_port_holding_process(std::uint16_t port) {
  // One deadline for the tables and for the walk of every process's descriptors: a machine of many
  // processes, or one process of very many descriptors, leaves the holder unnamed, never misnamed.
  const ProcLookDeadline deadline = proc_look_deadline();
  std::vector<std::string> held;
  if (auto listener = loopback_listener(port, deadline); listener && listener->inode != 0 && is_own_local_account(listener->uid))
    held.push_back(socket_link_text(listener->inode));
  std::vector<BoundSocket> bound;
  if (tcp_diag_answers() && bound_port_owners(AF_INET, port, bound, deadline) &&
      bound_port_owners(AF_INET6, port, bound, deadline)) {
    for (const auto& socket : bound)
      if (is_own_local_account(socket.uid)) held.push_back(socket_link_text(socket.inode));
  }
  if (held.empty()) return std::nullopt;
  std::error_code ec;
  for (std::filesystem::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    const std::string name = process->path().filename().string();
    pid_t pid = 0;
    auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc{} || last != name.data() + name.size() || pid <= 0) continue;
    const auto walk = walk_process_descriptors(
        pid, [&](std::string_view target) { return std::ranges::find(held, target) != held.end(); }, deadline);
    if (walk != DescriptorWalk::stopped) continue;
    std::string command;
    std::ifstream comm(process->path() / "comm");
    std::getline(comm, command);
    return PortHoldingProcess{pid, shown_process_name(command)};
  }
  return std::nullopt;
}


bool loopback_listener_is_own(std::uint16_t port) {
  auto owner = loopback_listener_owner(port);
  return owner && is_own_local_account(*owner);
}

namespace {

PortHolderLook connection_server_look(std::uint16_t client_port, std::uint16_t server_port, ProcLookDeadline deadline) {
  const auto from_tables = [&]() -> PortHolderLook {
    bool whole = false;
    const auto owner = connection_end_owner(server_port, client_port, false, deadline, whole);
    if (!whole) return std::unexpected(PortHolderNotKnown{});
    return owner;
  };
  if (!tcp_diag_answers()) return from_tables();
  auto looked = tcp_socket_by_ends(server_port, client_port, deadline);
  if (!looked.answered) return from_tables();
  const auto& found = looked.socket;
  if (!found || found->state == TCP_LISTEN || found->state == TCP_TIME_WAIT) return std::nullopt;
  // A connection the listener has not finished making is no socket of anyone's yet: it is the
  // listener's, whose owner the kernel gives with it.
  if (found->state == TCP_SYN_RECV) return listener_owner_look(server_port, deadline);
  return found->uid;
}

}  // namespace

PortHolderLook loopback_connection_server_look(std::uint16_t client_port, std::uint16_t server_port) {
  return connection_server_look(client_port, server_port, proc_look_deadline());
}

std::optional<uid_t> loopback_connection_server_owner(std::uint16_t client_port, std::uint16_t server_port) {
  return loopback_connection_server_look(client_port, server_port).value_or(std::nullopt);
}

bool loopback_connection_is_own(std::uint16_t client_port, std::uint16_t server_port) {
  auto owner = loopback_connection_server_owner(client_port, server_port);
  return owner && is_own_local_account(*owner);
}

bool loopback_peer_is_own(int socket) { return loopback_peer_is_own(socket, proc_look_deadline()); }

bool loopback_peer_is_own(int socket, ProcLookDeadline deadline) {
  auto ports = loopback_ports(socket);
  if (!ports) return false;
  // Not known (tables cut short, the deadline passed) is not this account's.
  const auto owner = connection_server_look(ports->first, ports->second, deadline).value_or(std::nullopt);
  return owner && is_own_local_account(*owner);
}

std::optional<uid_t> loopback_client_owner(int accepted) {
  auto ports = loopback_ports(accepted);
  if (!ports) return std::nullopt;
  const ProcLookDeadline deadline = proc_look_deadline();
  bool whole = false;
  // The client's end has the ports the other way round; tables not read whole give none.
  if (!tcp_diag_answers()) return connection_end_owner(ports->second, ports->first, true, deadline, whole);
  auto looked = tcp_socket_by_ends(ports->second, ports->first, deadline);
  if (!looked.answered) return connection_end_owner(ports->second, ports->first, true, deadline, whole);
  // A socket its owner closed (an orphan) has no owner in the diagnostics.
  const auto& found = looked.socket;
  if (!found || found->inode == 0 || found->state == TCP_LISTEN || found->state == TCP_TIME_WAIT) return std::nullopt;
  return found->uid;
}

bool loopback_client_is_own(int accepted) {
  auto owner = loopback_client_owner(accepted);
  return owner && is_own_local_account(*owner);
}

}  // namespace quelby::platform
