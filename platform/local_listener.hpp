// Who holds a fixed loopback port. Any account may bind a free port on 127.0.0.1, so a service
// that is down or restarting leaves its port to whoever takes it first; a client that sends a token
// or the owner's data to a fixed local port first checks that the socket on the other end belongs
// to the expected account. The owner of a socket is asked of the kernel's socket diagnostics, or,
// where they are missing, read from its TCP tables (/proc/net/tcp and /proc/net/tcp6) within a
// byte cap and a deadline.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_tables.hpp"

namespace quelby::platform {

class Job;

// One socket of a kernel TCP table; IPv4 addresses are held in their IPv4-mapped IPv6 form.
struct TcpTableEntry {
  in6_addr local{};
  std::uint16_t local_port = 0;
  in6_addr remote{};
  std::uint16_t remote_port = 0;
  unsigned state = 0;
  uid_t uid = 0;
  // 0 for a socket no process holds any more (its owner closed it): the table then shows no
  // owner for it either, whatever its uid column says.
  std::uint64_t inode = 0;
};

inline constexpr unsigned tcp_state_established = 0x01;
inline constexpr unsigned tcp_state_syn_received = 0x03;
inline constexpr unsigned tcp_state_listen = 0x0A;

// One data line of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6; none for the heading or a line
// of another form.
std::optional<TcpTableEntry> parse_tcp_table_line(std::string_view line, bool ipv6);

// Whether `uid` is the account a local service of this process's owner runs as: the account the
// process acts as, or the process's own effective uid (the same principal to the kernel).
bool is_own_local_account(uid_t uid);

// The owner of the listeners that can take a connection to 127.0.0.1:`port` (bound to 127.0.0.1,
// 0.0.0.0, ::ffff:127.0.0.1 or ::). None when nobody listens there, or when those listeners do not
// all belong to one account.
std::optional<uid_t> loopback_listener_owner(std::uint16_t port);

// What a look at who holds a port found: the holder's account, or none for nobody; as the error,
// that it could not be told. The kernel lists every TCP socket of the machine for it within a
// limit, and a list not read whole (a machine with very many sockets, a kernel that went silent
// part way) may hold the socket that holds the port among what was not read: that is never
// "nobody".
struct PortHolderNotKnown {};
using PortHolderLook = std::expected<std::optional<uid_t>, PortHolderNotKnown>;

// The account of what keeps a program from listening on 127.0.0.1:`port`: the listener a
// connection there reaches (loopback_listener_owner), or, with none, a socket bound to that port
// on 127.0.0.1, 0.0.0.0 or :: that neither listens nor shows in the listener table (bound only, or
// connected from that port). Another account's socket is named before this account's, so a list
// cut short answers only another account's socket found in what was read; with none found, not
// known. None when nothing holds the port, or when the kernel has no socket diagnostics at all
// (then only listeners are seen, from the text tables).
PortHolderLook loopback_port_holder(std::uint16_t port);

// The process of this account that holds what loopback_port_holder finds on `port` (the listener
// or a socket bound there), with its name as the kernel gives it; none when no process whose
// descriptors this process may read holds one.
struct PortHoldingProcess {
  pid_t pid = 0;
  std::string name;
};
std::optional<PortHoldingProcess> loopback_port_holding_process(std::uint16_t port);
// The name a process gave itself, fit to be said: control characters and marks of the text's
// direction become "?".
std::string shown_process_name(std::string_view name);

// Whether a service of the expected account listens on 127.0.0.1:`port`; false when nobody does.
bool loopback_listener_is_own(std::uint16_t port);

// The listener a connection to 127.0.0.1:`port` reaches: its owner and its socket's inode. None
// when nobody listens there, or when those listeners are more than one socket.
struct LoopbackListener {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};
std::optional<LoopbackListener> loopback_listener(std::uint16_t port);
// The same, every table read or kernel answer waited for before `deadline`; none past it.
std::optional<LoopbackListener> loopback_listener(std::uint16_t port, ProcLookDeadline deadline);

// Whether the listener on 127.0.0.1:`port` is of the expected account and held by one of
// `processes` (the processes of a job): a service that another program of the same account (one
// in another job) started on its port while it was down is not the service. The processes are named
// by this process's kernel calls' ids, as a job's members are.
// Each process's descriptors are looked through within a cap (proc_descriptor_walk_cap): a process
// holding more, or a look past the deadline (proc_look_limit when none is named), is not known to
// hold the listener, which answers false.
bool loopback_listener_is_held_by(std::uint16_t port, const std::vector<pid_t>& processes);
bool loopback_listener_is_held_by(std::uint16_t port, const std::vector<pid_t>& processes, ProcLookDeadline deadline);
// The same for the processes of `job`, looked up within the same deadline (Job::members with a
// deadline): a job whose processes were not all read is not known to hold it, which answers false.
bool loopback_listener_is_held_by(std::uint16_t port, const Job& job, ProcLookDeadline deadline);

// The owner of the server end of an open loopback connection from 127.0.0.1:`client_port` to
// 127.0.0.1:`server_port` (the accepted socket, or the listener while the connection still waits in
// its queue); none when no such socket is found.
std::optional<uid_t> loopback_connection_server_owner(std::uint16_t client_port, std::uint16_t server_port);

// That owner, or not known: the text tables were asked (the kernel gave no socket diagnostics) and
// were not read whole, or the connection still waits in the queue of a listener that could not be
// told. None when no such socket is found.
PortHolderLook loopback_connection_server_look(std::uint16_t client_port, std::uint16_t server_port);

// Whether the server end of that connection belongs to the expected account; false when it is not
// found.
bool loopback_connection_is_own(std::uint16_t client_port, std::uint16_t server_port);

// Whether the server end of the connected loopback TCP socket `socket` belongs to the expected
// account; false for any other socket, address or owner.
// Tables not read whole, or a look past the deadline (proc_look_limit when none is named), answer
// false.
bool loopback_peer_is_own(int socket);
bool loopback_peer_is_own(int socket, ProcLookDeadline deadline);

// The owner of the client end of a connection this process accepted on 127.0.0.1 (`accepted`);
// none for any other socket or address, or when the client's socket is gone from the table.
std::optional<uid_t> loopback_client_owner(int accepted);

// Whether the client of that accepted connection is the expected account (a local callback that
// any account could call first listens to its owner alone); false when it cannot be told.
bool loopback_client_is_own(int accepted);

}  // namespace quelby::platform
