// Profiles the profile check accepts, shared by its own tests and by the tests that have the real
// engine read the engine file derived from each: what passes the check must run.
#pragma once

#include <string>
#include <vector>

namespace quelby::sorvaned {

inline std::string inbound_rule(const std::string& rule) { return "firewall:\n  inbound:\n    - " + rule + "\n"; }

inline const std::vector<std::string>& accepted_profiles_for_tests() {
  static const std::vector<std::string> profiles = {
      "{}",
      "tun:\n",
      "tun:\n  dev: sorvane01234567\n",
      "tun:\n  dev: '42'\n",
      "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n  blocklist: [a, b]\n",
      "stats:\n",
      "stats: {}\n",
      "listen:\n  port: 65535\n  host: 0.0.0.0\n",
      "lighthouse:\n  hosts: [10.42.0.1]\n  am_lighthouse: false\nstatic_host_map:\n  10.42.0.1: ['203.0.113.5:4242']\n",
      "preferred_ranges: [192.168.0.0/16]\n",
      "static_host_map:\n  10.42.0.1: ['203.0.113.5:4242']\n",
      "logging:\n  level: !!str info\n",
      "listen:\n  port: !!int 0x10\n",
      "logging:\n  timestamp: !!bool true\n  level: !!null ~\n",
      "tun: !!map {dev: a}\n",
      inbound_rule("{port: 22, proto: tcp, cidr: 10.42.5.0/24}"),
      inbound_rule("{port: 22, proto: tcp, cidr: 10.42.5.9}"),
      inbound_rule("{port: any, groups: [role:agent, role:cell]}"),
      inbound_rule("{port: any, group: role:host, proto: TCP}"),
      // Rules the engine reads only in its own form: a bare address, an upper-case protocol, none.
      inbound_rule("{port: 22, proto: TCP, cidr: 10.42.5.9}"),
      inbound_rule("{port: 22, group: role:host}"),
      inbound_rule("{port: 443, proto: Udp, host: other, local_cidr: 10.42.0.7}"),
      "firewall:\n  outbound:\n    - {port: any, proto: any, cidr: 10.42.0.0/16}\n  inbound:\n    - {port: any, proto: icmp, groups: [role:host]}\n",
  };
  return profiles;
}

}  // namespace quelby::sorvaned
