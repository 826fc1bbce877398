// The first start of a fresh template: the guest boots once with a cloud-init seed that gives the
// automation user this program's SSH key and the guest a host key made for this boot, the program
// finds the guest's address, logs in (trusting that host key only) and runs
// the readiness script that leaves the template a clean base, and marks the install record
// initialised. The VM is stopped and the seed removed whatever happens.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/computers/linux_image_records.hpp"

namespace quelby::computers {

inline constexpr std::string_view readiness_script =
    "(sudo -n test -f /etc/cloud/cloud-init.disabled || sudo -n timeout 240 cloud-init status --wait) && sudo -n "
    "test -s /home/lume/.ssh/authorized_keys && sudo -n systemctl is-enabled --quiet quelby-clone-identity.service "
    "&& sudo -n systemctl enable ssh.service && ! sudo -n systemctl is-enabled --quiet ssh.socket >/dev/null 2>&1 && "
    "sudo -n rm -f /etc/ssh/ssh_host_* /var/lib/dbus/machine-id && sudo -n truncate -s 0 /etc/machine-id && sudo -n "
    "cloud-init clean --logs --seed && sudo -n touch /etc/cloud/cloud-init.disabled && sync";

// The SSH host key the guest's first boot takes from its seed, made by this program for that one
// boot: the program then trusts this key alone, whatever answers at the addresses it finds (an ARP
// table or a lease file names an address, not the guest). The readiness script removes it again, so
// no computer made from the template inherits it.
struct GuestHostKey {
  // The OpenSSH private key file's text.
  std::string private_text;
  // "ssh-ed25519 <base64>" with no comment.
  std::string public_text;
};

std::string seed_user_data(std::string_view public_key, const GuestHostKey& host_key);
// The known-hosts file that trusts the guest's seeded key at whatever address it answers.
std::string pinned_known_hosts(const GuestHostKey& host_key);
std::string seed_meta_data(std::uint64_t ns);
std::string seed_network_config();

// Trimmed, "ssh-ed25519 " first, at most 1024 ASCII bytes on one line.
std::optional<std::string> valid_public_key(std::string_view file_text);

using MacAddress = std::array<std::uint8_t, 6>;
std::optional<MacAddress> parse_mac(std::string_view text);
bool macs_match(std::string_view a, std::string_view b);
bool is_ip_address(std::string_view text);
// Addresses of the lines of `arp -an` whose MAC matches, in order, without repeats.
std::vector<std::string> arp_addresses(std::string_view output, std::string_view vm_mac);
// Addresses of the lease entries whose MAC matches, largest lease first (file order among ties).
std::vector<std::string> lease_addresses(std::string_view leases, std::string_view vm_mac);

std::expected<std::filesystem::path, std::string> lume_linux_dir();

std::expected<void, std::string> initialize_linux_image(std::string_view vm, const std::filesystem::path& folder,
                                                        InstallRecord& record);
// The installed template in the template folder.
std::expected<void, std::string> ensure_template_initialized(InstallRecord record);
// The staged template in `folder`; the record as it now stands.
std::expected<InstallRecord, std::string> ensure_staged_template_initialized(InstallRecord record,
                                                                            const std::filesystem::path& folder);

}  // namespace quelby::computers
