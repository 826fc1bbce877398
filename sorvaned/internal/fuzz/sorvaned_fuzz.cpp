// Fuzz target for the daemon's readers of outside input: the overlay profile check, the engine
// certificate decoder (PEM and raw), and the controller answer records. Invariants: nothing crashes,
// hangs or leaks; a decoded certificate encodes to bytes that decode to the same certificate.
//
// With libFuzzer: build with -DQUELBY_LIBFUZZER -fsanitize=fuzzer,address.
// Without it, a standalone driver (AFL++ runs it on files):
//   sorvaned_fuzz FILE...            runs each file once through every reader
//   sorvaned_fuzz --random N [SEED]  runs N mutations of built-in seeds
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "sorvaned/internal/pki.hpp"
#include "sorvaned/internal/profile.hpp"
#include "sorvaned/internal/records.hpp"

namespace {

using namespace quelby::sorvaned;

void one_input(const std::string& data) {
  (void)validate_profile(data, "10.42.0.0/16");
  if (auto cert = decode_certificate(data)) {
    auto again = decode_certificate(encode_certificate(*cert));
    if (!again || encode_certificate(*again) != encode_certificate(*cert)) std::abort();
    (void)cert->fingerprint();
  }
  (void)parse_certificate_pem(data);
  (void)parse_private_key_pem(data);
  auto value = nlohmann::json::parse(data, nullptr, false);
  if (!value.is_discarded()) {
    (void)bundle_from_json(value);
    (void)node_status_from_json(value);
    (void)metadata_from_json(value);
  }
  (void)time_from_text(data);
}

const std::vector<std::string> seeds = {
    "pki:\n  ca: ca.crt\nfirewall:\n  inbound:\n    - {port: 22, proto: tcp, cidr: 10.42.5.0/24}\n",
    "static_host_map:\n  10.42.0.1: ['203.0.113.5:4242']\nlighthouse:\n  hosts: [10.42.0.1]\n",
    "-----BEGIN NEBULA CERTIFICATE-----\nCkIKBXJlYWxtEgmAgKhRgID8/w8o1OmO2QYw1IyU2QY6ID6PGeXY/0o2JMtQOXNt\n"
    "ybGUxeOBWUsWM97OghdMN7T6QAESQLrX57xyN3idN0vWnZBX/XU25ek7jujCAZCt\n9VW5w38kQK6Q8RjKBA4kmLW2WmMUE8c3SjLPUU+CirrxH4lZdgw=\n"
    "-----END NEBULA CERTIFICATE-----\n",
    R"({"node_id":"n","realm_id":"r","revoked":false,"lighthouses":[{"node_name":"lh","overlay_ip":"10.42.0.1","port":1}],)"
    R"("runtime_status":{"peer_paths":[{"peer_address":"10.42.0.2","relay_ids":["10.42.0.3"]}]},"certificate_expires_at":"2026-01-01T00:00:00.5+01:00"})",
    // Profiles that once made the walk recurse for ever and expand aliases exponentially.
    "pki: &a {blocklist: *a}",
    "a0: &a0 [x,x,x,x,x,x,x,x,x,x]\n"
    "a1: &a1 [*a0,*a0,*a0,*a0,*a0,*a0,*a0,*a0,*a0,*a0]\n"
    "a2: &a2 [*a1,*a1,*a1,*a1,*a1,*a1,*a1,*a1,*a1,*a1]\n"
    "a3: &a3 [*a2,*a2,*a2,*a2,*a2,*a2,*a2,*a2,*a2,*a2]\n"
    "a4: &a4 [*a3,*a3,*a3,*a3,*a3,*a3,*a3,*a3,*a3,*a3]\n"
    "a5: &a5 [*a4,*a4,*a4,*a4,*a4,*a4,*a4,*a4,*a4,*a4]\n"
    "a6: &a6 [*a5,*a5,*a5,*a5,*a5,*a5,*a5,*a5,*a5,*a5]\n"
    "a7: &a7 [*a6,*a6,*a6,*a6,*a6,*a6,*a6,*a6,*a6,*a6]\n"
    "a8: &a8 [*a7,*a7,*a7,*a7,*a7,*a7,*a7,*a7,*a7,*a7]\n",
};

}  // namespace

#ifdef QUELBY_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  one_input(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
#else
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--random") {
    long rounds = std::stol(argv[2]);
    std::mt19937 random(argc >= 4 ? static_cast<unsigned>(std::stoul(argv[3])) : 41u);
    for (long i = 0; i < rounds; ++i) {
      std::string data = seeds[random() % seeds.size()];
      int edits = 1 + static_cast<int>(random() % 8);
      for (int e = 0; e < edits && !data.empty(); ++e) {
        size_t at = random() % data.size();
        switch (random() % 3) {
          case 0: data[at] = static_cast<char>(random()); break;
          case 1: data.erase(at, 1 + random() % 4); break;
          default: data.insert(at, 1, static_cast<char>(random())); break;
        }
      }
      one_input(data);
    }
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    one_input(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  if (argc == 1) one_input(std::string(std::istreambuf_iterator<char>(std::cin), {}));
  return 0;
}
#endif
