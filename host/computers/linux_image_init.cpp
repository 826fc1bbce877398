#include "host/computers/linux_image_init.hpp"
#include "host/foundation/app_log.hpp"
#include "host/common/own_paths.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "host/common/small_helpers.hpp"
#include "host/computers/linux_image_settings.hpp"
#include "host/computers/lume_vm.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/service/path_security.hpp"
#include "host/service/temp_cleanup.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/socket_send.hpp"

namespace quelby::computers {
namespace fs = std::filesystem;

namespace {

constexpr auto ready_wait = std::chrono::seconds(300);
constexpr auto pass_pause = std::chrono::seconds(2);
constexpr auto probe_timeout_ms = 1000;
constexpr std::size_t waiting_detail_chars = 300;
constexpr std::size_t leases_cap = 4u << 20;
constexpr std::size_t public_key_limit = 1024;

std::string init_text_of(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }
std::string init_system_text(const std::error_code& error) { return platform::os_error_from_errno(error.value()).text(); }

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  constexpr std::string_view space = " \t\r\n\f\v";
  while (at < line.size()) {
    at = line.find_first_not_of(space, at);
    if (at == std::string_view::npos) break;
    std::size_t end = line.find_first_of(space, at);
    out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end;
  }
  return out;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first `limit` characters (not bytes) of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, at);
      ++count;
    }
  }
  return text;
}

// Whether something accepts a TCP connection on the address within a second.
bool port_answers(std::string_view address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return false;
  }
  platform::FileHandle socket_handle(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_handle.valid()) return false;
  if (::connect(socket_handle.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(probe_timeout_ms);
  if (platform::poll_within(socket_handle.get(), POLLOUT, deadline) <= 0) return false;
  int failure = 0;
  socklen_t size = sizeof failure;
  return ::getsockopt(socket_handle.get(), SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
}

void append_new(std::vector<std::string>& list, std::string address) {
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(std::move(address));
}

std::vector<std::string> candidate_addresses(const nlohmann::json& state, std::string_view vm,
                                             const fs::path& home) {
  std::vector<std::string> candidates;
  std::string reported = string_member(state, "ipAddress");
  if (is_ip_address(reported)) candidates.push_back(reported);
  // The guest's addresses decide where the account's key and commands go: only the account's own
  // config and the leases of root's DHCP server are taken.
  const auto trusted = platform::Owners::account_or_root(platform::current_account_uid());
  auto config_bytes = platform::read_file_capped(lume_folder(home) / vm / "config.json", 1 << 20,
                                                 platform::Links::follow, trusted);
  if (!config_bytes) {
    foundation::log_refused_read(config_bytes.error(), lume_folder(home) / vm / "config.json");
    return candidates;
  }
  nlohmann::json config = nlohmann::json::parse(*config_bytes, nullptr, false);
  if (!config.is_object() || !config.contains("macAddress") || !config["macAddress"].is_string()) return candidates;
  const std::string mac = config["macAddress"].get<std::string>();
  auto settings = linux_image_settings();
  if (auto arp = run_tool(settings->arp.native(), {"-an"}); arp && arp->status.success()) {
    for (auto& address : arp_addresses(arp->out, mac)) append_new(candidates, std::move(address));
  }
  if (auto leases = platform::read_file_capped(settings->leases, leases_cap, platform::Links::follow, trusted)) {
    for (auto& address : lease_addresses(*leases, mac)) append_new(candidates, std::move(address));
  }
  return candidates;
}

std::vector<std::string> ssh_arguments(const fs::path& key, const fs::path& known_hosts, std::string_view address,
                                       std::uint16_t port) {
  std::vector<std::string> args = {"-i", key.string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                   "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=15", "-o",
                                   "ServerAliveCountMax=2", "-o", "StrictHostKeyChecking=yes", "-o",
                                   "UserKnownHostsFile=" + known_hosts.string()};
  if (port != 22) {
    args.push_back("-p");
    args.push_back(std::to_string(port));
  }
  args.push_back("lume@" + std::string(address));
  args.emplace_back(readiness_script);
  return args;
}

// Removes the seed folder and its ISO when the run ends, whatever the outcome.
struct SeedGuard {
  fs::path folder;
  fs::path iso;
  ~SeedGuard() {
    (void)common::remove_temporary_path(folder);
    (void)common::remove_temporary_path(iso);
  }
};

std::expected<void, std::string> write_seed_file(const fs::path& path, std::string_view bytes, std::string_view what) {
  auto status = platform::write_file_durable(path, bytes, true);
  if (!status) return std::unexpected(std::string(what) + status.error().text());
  return {};
}

// The SSH client refuses a private key that anyone but its owner may read, the system and the
// administrators included; the key is therefore the account's alone.
platform::OsStatus restrict_key_to_account(const fs::path& key) {
  auto account = service::current_user_sid();
  if (!account) return std::unexpected(account.error());
  return service::set_protected_dacl(key, "D:P(A;;FA;;;" + *account + ")");
}

// Steps up to the first boot; a failure leaves the VM as it was.
std::expected<std::pair<fs::path, std::string>, std::string> prepare_identity(const fs::path& dir) {
  auto settings = linux_image_settings();
  std::error_code error = common::create_folders_with_mode(dir, 0700);
  if (error) return std::unexpected("create Linux image identity directory: " + init_system_text(error));
  if (auto restricted = service::restrict_to_current_user(dir, true); !restricted) {
    return std::unexpected("protect Linux image identity directory: " + restricted.error().text());
  }
  const fs::path key = dir / "id_ed25519";
  const fs::path public_key = dir / "id_ed25519.pub";
  if (fs::symlink_status(key, error).type() == fs::file_type::not_found) {
    auto made = run_tool_quietly(settings->ssh_keygen,
                                 {"-q", "-t", "ed25519", "-N", "", "-C", "quelby-host-linux", "-f", key.string()}, false);
    if (!made) return std::unexpected("create Linux image SSH identity: " + made.error());
    if (!made->success()) {
      return std::unexpected(
          init_text_of("native.linux_image.ssh_identity_failed", "could not create the Linux image's SSH identity"));
    }
  }
  if (auto restricted = restrict_key_to_account(key); !restricted) {
    return std::unexpected("protect Linux image SSH identity: " + restricted.error().text());
  }
  if (fs::symlink_status(public_key, error).type() == fs::file_type::not_found) {
    auto derived = run_tool(settings->ssh_keygen, {"-y", "-f", key.string()});
    if (!derived) return std::unexpected("derive Linux image public key: " + derived.error());
    if (!derived->status.success()) {
      return std::unexpected(
          init_text_of("native.linux_image.public_key_failed", "could not derive the Linux image's public key"));
    }
    if (auto written = platform::write_file_atomic(public_key, derived->out); !written) {
      return std::unexpected("write Linux image public key: " + written.error().text());
    }
  }
  auto text = platform::read_file_capped(public_key, 64 * 1024, platform::Links::follow,
                                         platform::Owners::account_or_root(platform::current_account_uid()));
  if (!text) return std::unexpected("read Linux image public key: " + platform::failure_naming(text.error(), public_key));
  auto valid = valid_public_key(*text);
  if (!valid) return std::unexpected(init_text_of("native.linux_image.public_key_invalid", "Linux image public key is invalid"));
  return std::pair{key, *valid};
}

// A host key for the guest's first boot, made in the (private) seed folder; its files go with the
// seed.
std::expected<GuestHostKey, std::string> make_guest_host_key(const fs::path& seed) {
  auto settings = linux_image_settings();
  const fs::path key = seed / "guest_host_ed25519";
  auto made = run_tool_quietly(settings->ssh_keygen,
                               {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key.string()}, false);
  if (!made) return std::unexpected("create Linux image host key: " + made.error());
  if (!made->success()) return std::unexpected(std::string("create Linux image host key: ssh-keygen failed"));
  auto private_text = platform::read_file_capped(key, 64 * 1024);
  if (!private_text) return std::unexpected("read Linux image host key: " + private_text.error().text());
  auto public_text = platform::read_file_capped(fs::path(key.string() + ".pub"), 64 * 1024);
  if (!public_text) return std::unexpected("read Linux image host key: " + public_text.error().text());
  // The texts are all the seed needs; the files would only end up on the seed's disc as well.
  std::error_code ignored;
  fs::remove(key, ignored);
  fs::remove(fs::path(key.string() + ".pub"), ignored);
  auto valid = valid_public_key(*public_text);
  if (!valid) return std::unexpected(std::string("read Linux image host key: the public key is invalid"));
  // Type and key only: the comment has no place in a known-hosts line.
  std::string_view typed = *valid;
  std::size_t second_blank = typed.find(' ', typed.find(' ') + 1);
  return GuestHostKey{*private_text, std::string(typed.substr(0, second_blank))};
}

// Boots the VM with the seed and waits for the readiness script to pass; the stop is the caller's.
std::expected<void, std::string> boot_and_prepare(const fs::path& lume, std::string_view vm, const fs::path& iso,
                                                  const fs::path& key, const fs::path& known_hosts) {
  auto settings = linux_image_settings();
  auto started = run_tool(lume.native(), {"run", std::string(vm), "--no-display", "--detach", "--mount", iso.string()});
  if (!started) return std::unexpected("start Linux image initialization: " + started.error());
  if (!started->status.success()) return std::unexpected("start Linux image initialization: " + lossy_trimmed(started->err));

  platform::Clock& clock = linux_image_clock();
  const auto deadline = clock.now_steady() + ready_wait;
  std::string detail = init_text_of("native.linux_image.waiting_for_network", "waiting for its network connection");
  for (;;) {
    if (clock.now_steady() >= deadline) {
      return std::unexpected(foundation::fill_placeholders(
          init_text_of("native.linux_image.initialization_incomplete",
                  "The Linux image did not finish setting itself up for this computer: {detail}"),
          {{"detail", detail}}));
    }
    auto state = inspect_lume_vm(lume, vm);
    if (!state) return std::unexpected(state.error());
    auto home = home_path();
    if (!home) return std::unexpected(home.error());
    for (const std::string& address : candidate_addresses(*state, vm, *home)) {
      if (!is_ip_address(address) || !port_answers(address, settings->ssh_port)) continue;
      auto ssh = run_tool(settings->ssh, ssh_arguments(key, known_hosts, address, settings->ssh_port));
      if (!ssh) return std::unexpected("initialize Linux image access: " + ssh.error());
      if (ssh->status.success()) return {};
      detail = first_characters(lossy_trimmed(ssh->err), waiting_detail_chars);
    }
    clock.sleep_for(pass_pause);
  }
}

}  // namespace

std::string seed_user_data(std::string_view public_key, const GuestHostKey& host_key) {
  std::string indented_private;
  std::string_view rest = host_key.private_text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) indented_private.append("    ").append(line).append("\n");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return "#cloud-config\n"
         "users:\n"
         "  - default\n"
         "  - name: lume\n"
         "    gecos: Quelby Host automation\n"
         "    groups: [adm, sudo]\n"
         "    shell: /bin/bash\n"
         "    lock_passwd: true\n"
         "    sudo: [\"ALL=(ALL) NOPASSWD:ALL\"]\n"
         "    ssh_authorized_keys:\n"
         "      - " +
         std::string(public_key) +
         "\n"
         "ssh_keys:\n"
         "  ed25519_private: |\n" +
         indented_private + "  ed25519_public: " + host_key.public_text +
         "\n"
         "ssh_pwauth: false\n"
         "disable_root: true\n"
         "runcmd:\n"
         "  - [bash, -lc, \"systemctl disable --now ssh.socket || true\"]\n"
         "  - [systemctl, enable, --now, ssh.service]\n";
}

std::string pinned_known_hosts(const GuestHostKey& host_key) { return "* " + host_key.public_text + "\n"; }

std::string seed_meta_data(std::uint64_t ns) {
  return "instance-id: quelby-host-" + std::to_string(ns) + "\nlocal-hostname: quelby-template\n";
}

std::string seed_network_config() {
  return "version: 2\n"
         "ethernets:\n"
         "  quelby:\n"
         "    match:\n"
         "      name: \"en*\"\n"
         "    dhcp4: true\n"
         "    dhcp-identifier: mac\n";
}

std::optional<std::string> valid_public_key(std::string_view file_text) {
  std::string_view key = trim(file_text);
  if (key.size() < 12 || key.substr(0, 12) != "ssh-ed25519 " || key.size() > public_key_limit) return std::nullopt;
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r' || c == '\n') return std::nullopt;
  }
  return std::string(key);
}

std::optional<MacAddress> parse_mac(std::string_view text) {
  text = trim(text);
  MacAddress mac{};
  std::size_t octets = 0;
  while (true) {
    std::size_t colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    // Leading zeros are allowed, so only the value bounds an octet, never its length.
    auto value = parse_unsigned<std::uint64_t>(field, 16);
    if (!value || *value > 255 || octets == mac.size()) return std::nullopt;
    mac[octets++] = static_cast<std::uint8_t>(*value);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (octets != mac.size()) return std::nullopt;
  return mac;
}

bool macs_match(std::string_view a, std::string_view b) {
  auto left = parse_mac(a);
  auto right = parse_mac(b);
  return left && right && *left == *right;
}

bool is_ip_address(std::string_view text) {
  std::string copy(text);
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, copy.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, copy.c_str(), &v6) == 1;
}

std::vector<std::string> arp_addresses(std::string_view output, std::string_view vm_mac) {
  std::vector<std::string> found;
  if (!parse_mac(vm_mac)) return found;
  std::string text = foundation::utf8_lossy(output);
  for (std::string_view line : split_lines(text)) {
    auto tokens = words(line);
    bool matches = false;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] == "at") {
        matches = macs_match(tokens[i + 1], vm_mac);
        break;
      }
    }
    if (!matches) continue;
    std::size_t open = line.find('(');
    if (open == std::string_view::npos) continue;
    std::size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos) continue;
    std::string address(line.substr(open + 1, close - open - 1));
    if (is_ip_address(address)) append_new(found, std::move(address));
  }
  return found;
}

std::vector<std::string> lease_addresses(std::string_view leases, std::string_view vm_mac) {
  struct Entry {
    std::uint64_t lease;
    std::string address;
  };
  std::vector<Entry> matched;
  if (!parse_mac(vm_mac)) return {};
  std::optional<std::string> address;
  bool matches = false;
  std::uint64_t lease = 0;
  std::string text = foundation::utf8_lossy(leases);
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.starts_with("ip_address=")) {
      std::string_view rest = trim(line.substr(11));
      address = is_ip_address(rest) ? std::optional<std::string>(rest) : std::nullopt;
    } else if (line.starts_with("hw_address=")) {
      std::string_view rest = line.substr(11);
      if (std::size_t comma = rest.find(','); comma != std::string_view::npos) rest.remove_prefix(comma + 1);
      matches = macs_match(rest, vm_mac);
    } else if (line.starts_with("lease=")) {
      std::string_view rest = line.substr(6);
      std::optional<std::uint64_t> value;
      std::string_view unsigned_rest = rest.starts_with("+") ? rest.substr(1) : rest;
      if (unsigned_rest.starts_with("0x")) value = parse_unsigned<std::uint64_t>(unsigned_rest.substr(2), 16);
      if (!value) value = parse_unsigned<std::uint64_t>(rest, 10);
      lease = value.value_or(0);
    } else if (line.starts_with("}")) {
      if (matches && address) matched.push_back({lease, *address});
      address.reset();
      matches = false;
      lease = 0;
    }
  }
  std::stable_sort(matched.begin(), matched.end(), [](const Entry& a, const Entry& b) { return a.lease > b.lease; });
  std::vector<std::string> out;
  for (auto& entry : matched) out.push_back(std::move(entry.address));
  return out;
}

std::expected<fs::path, std::string> lume_linux_dir() {
  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  return *home / ".k2k" / "lume-linux";
}

std::expected<void, std::string> initialize_linux_image(std::string_view vm, const fs::path& folder,
                                                        InstallRecord& record) {
  auto settings = linux_image_settings();
  auto lume = settings->find_lume ? settings->find_lume() : std::nullopt;
  if (!lume) return std::unexpected(lume_missing_text());
  auto dir = lume_linux_dir();
  if (!dir) return std::unexpected(dir.error());
  auto identity = prepare_identity(*dir);
  if (!identity) return std::unexpected(identity.error());
  const auto& [key, public_key] = *identity;

  dir = lume_linux_dir();
  if (!dir) return std::unexpected(dir.error());
  auto since_epoch = linux_image_clock().now_system().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t ns = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  const std::string seed_name = ".seed-" + platform::temporary_writer_tag() + "-" + std::to_string(ns);
  const fs::path seed = *dir / seed_name;
  const fs::path iso = *dir / (seed_name + ".iso");
  if (std::error_code error = common::create_folder_with_mode(seed, 0700)) {
    return std::unexpected("create Linux image cloud-init seed: " + init_system_text(error));
  }
  SeedGuard guard{seed, iso};
  auto host_key = make_guest_host_key(seed);
  if (!host_key) return std::unexpected(host_key.error());
  if (auto w = write_seed_file(seed / "user-data", seed_user_data(public_key, *host_key),
                               "write Linux image cloud-init user data: ");
      !w)
    return w;
  if (auto w = write_seed_file(seed / "meta-data", seed_meta_data(ns), "write Linux image cloud-init metadata: "); !w)
    return w;
  if (auto w = write_seed_file(seed / "network-config", seed_network_config(),
                               "write Linux image cloud-init network config: ");
      !w)
    return w;
  auto made = run_tool(settings->hdiutil.native(), {"makehybrid", "-iso", "-joliet", "-default-volume-name", "cidata",
                                                    "-o", iso.string(), seed.string()});
  if (!made) return std::unexpected("create Linux image cloud-init ISO: " + made.error());
  if (!made->status.success()) return std::unexpected("create Linux image cloud-init ISO: " + lossy_trimmed(made->err));

  if (auto w = write_seed_file(seed / "known_hosts", pinned_known_hosts(*host_key), "write Linux image known hosts: "); !w)
    return w;

  // From here the VM may be running: every outcome ends with the stop.
  std::expected<void, std::string> result = boot_and_prepare(*lume, vm, iso, key, seed / "known_hosts");
  if (result) {
    record.initialized = true;
    result = save_install_record(folder, record);
  }
  auto stopped = stop_lume_vm(*lume, vm);
  if (stopped) return result;
  if (result) return std::unexpected(stopped.error());
  return std::unexpected(result.error() + "; " + stopped.error());
}

namespace {

std::expected<fs::path, std::string> stop_and_clean(std::string_view vm) {
  auto settings = linux_image_settings();
  auto lume = settings->find_lume ? settings->find_lume() : std::nullopt;
  if (!lume) return std::unexpected(lume_missing_text());
  if (auto stopped = stop_lume_vm(*lume, vm); !stopped) return std::unexpected(stopped.error());
  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  service::clean_lume_linux_staging(*home);
  return *home;
}

}  // namespace

std::expected<void, std::string> ensure_template_initialized(InstallRecord record) {
  auto home = stop_and_clean(ubuntu_template_name);
  if (!home) return std::unexpected(home.error());
  if (record.initialized) return {};
  return initialize_linux_image(ubuntu_template_name, template_folder(*home), record);
}

std::expected<InstallRecord, std::string> ensure_staged_template_initialized(InstallRecord record,
                                                                            const fs::path& folder) {
  auto home = stop_and_clean(ubuntu_staged_template_name);
  if (!home) return std::unexpected(home.error());
  if (record.initialized) return record;
  if (auto done = initialize_linux_image(ubuntu_staged_template_name, folder, record); !done) {
    return std::unexpected(done.error());
  }
  return record;
}

}  // namespace quelby::computers
