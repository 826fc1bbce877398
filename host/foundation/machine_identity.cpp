#include "host/foundation/machine_identity.hpp"
#include "host/foundation/app_log.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

#include "host/foundation/unicode.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "platform/system_info.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::foundation {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view cryptography_key = R"(SOFTWARE\Microsoft\Cryptography)";
constexpr std::string_view version_key = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
constexpr std::string_view identity_namespace_suffix = "/windows-machine-guid/v1";
// The buffers the system's values are read into; a longer value is not read at all.
constexpr std::size_t machine_guid_buffer_bytes = 256;
constexpr std::size_t version_value_buffer_bytes = 512;
constexpr std::size_t version_value_max_chars = 64;
constexpr std::size_t gpu_name_max_chars = 128;
// The PCI name database is about 1.5 MB; a far larger file is not that database.
constexpr std::size_t pci_names_max_bytes = 16u << 20;
constexpr std::uint64_t mebibyte = 1ull << 20;
constexpr std::uint64_t gibibyte = 1ull << 30;

// A string value of a machine key as the system reads it into a fixed buffer: REG_SZ only, the
// units up to the first zero unit; none when missing, of another type or larger than the buffer.
std::optional<std::u16string> machine_string_units(std::string_view key_path, std::string_view name,
                                                   std::size_t buffer_bytes) {
  auto value = platform::get_value(platform::RegistryHive::local_machine, key_path, name);
  if (!value || value->type != platform::reg_type::sz) return std::nullopt;
  if (value->data.size() > buffer_bytes || value->data.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

std::optional<std::string> sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return lower_hex(digest, length);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = platform::read_file_capped(path, 8192, platform::Links::follow, platform::Owners::own_or_root);
  if (!text) {
    log_refused_read(text.error(), path);
    return std::nullopt;
  }
  return *text;
}

std::optional<std::uint64_t> parse_number(const std::optional<std::string>& text, int base) {
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode_white_space(*text));
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(trimmed.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

struct PciNames {
  std::map<std::uint32_t, std::string> vendors;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> devices;
};

std::optional<std::uint32_t> hex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text.substr(0, 4)) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The names of the wanted devices from a pci.ids database.
PciNames load_pci_names(const std::vector<fs::path>& candidates,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& wanted) {
  PciNames names;
  for (const auto& path : candidates) {
    auto text = platform::read_file_capped(path, pci_names_max_bytes, platform::Links::follow,
                                           platform::Owners::own_or_root);
    if (!text) {
      log_refused_read(text.error(), path);
      continue;
    }
    std::optional<std::uint32_t> vendor;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
      if (line.empty() || line.front() == '#') continue;
      if (line.starts_with("C ")) break;  // the device classes follow; no more vendors
      if (line.front() != '\t') {
        vendor = hex4(line);
        if (vendor && line.size() > 6) names.vendors[*vendor] = std::string(trim_unicode_white_space(line.substr(4)));
      } else if (vendor && line.size() > 7 && line[1] != '\t') {
        auto device = hex4(line.substr(1));
        if (!device) continue;
        std::pair key{*vendor, *device};
        if (std::find(wanted.begin(), wanted.end(), key) != wanted.end())
          names.devices[key] = std::string(trim_unicode_white_space(line.substr(5)));
      }
    }
    return names;
  }
  return names;
}

// "GeForce RTX 4090" out of "AD102 [GeForce RTX 4090]": the marketing name when the database
// gives one.
std::string_view marketing_name(std::string_view device) {
  auto open = device.find('[');
  auto close = device.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1)
    return device.substr(open + 1, close - open - 1);
  return device;
}

std::string adapter_name(const PciNames& names, std::uint32_t vendor, std::uint32_t device) {
  std::string name;
  std::string_view known_vendor = gpu_vendor_name(vendor);
  if (auto found = names.devices.find({vendor, device}); found != names.devices.end()) {
    std::string prefix = known_vendor != "other" ? std::string(known_vendor)
                         : names.vendors.contains(vendor) ? names.vendors.at(vendor)
                                                          : std::string();
    name = prefix.empty() ? std::string(marketing_name(found->second))
                          : prefix + " " + std::string(marketing_name(found->second));
  } else if (known_vendor != "other") {
    name = std::string(known_vendor) + " display adapter";
  } else {
    name = "Display adapter";
  }
  return std::string(first_scalars(trim_unicode_white_space(utf8_lossy(name)), gpu_name_max_chars));
}

std::string hex_padded(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04x", value);
  return buffer;
}

bool ends_with(std::string_view text, std::string_view ending) { return text.ends_with(ending); }

}  // namespace

std::optional<std::string> machine_identity_for(std::string_view machine_guid, std::string_view app_identifier) {
  std::string id(trim_unicode_white_space(machine_guid));
  for (char& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (id.empty()) return std::nullopt;
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  std::string input(app_identifier);
  input += identity_namespace_suffix;
  input.push_back('\0');
  input += id;
  auto digest = sha256_hex(input);
  if (!digest) return std::nullopt;
  return std::string(machine_identity_prefix) + *digest;
}

std::optional<std::string> machine_identity() {
  auto units = machine_string_units(cryptography_key, "MachineGuid", machine_guid_buffer_bytes);
  if (!units) return std::nullopt;
  auto text = utf16_to_utf8(*units);
  if (!text) return std::nullopt;
  return machine_identity_for(*text, build::app_identifier);
}

std::optional<std::string> clean_host_name(std::string_view output) {
  std::u32string text = decode_utf8_lossy(output);
  if (auto newline = text.find(U'\n'); newline != std::u32string::npos) text.resize(newline);
  if (!text.empty() && text.back() == U'\r') text.pop_back();
  std::string kept;
  for (char32_t c : text)
    if (!(c < 32 || (c >= 127 && c <= 159))) append_utf8(kept, c);
  std::string name(trim_unicode_white_space(kept));
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  constexpr std::string_view local_suffix = ".local";
  if (name.size() >= 7 && ascii_iequals(std::string_view(name).substr(name.size() - local_suffix.size()), local_suffix))
    name.resize(name.size() - local_suffix.size());
  return name;
}

std::string host_name() {
  if (auto output = platform::hostname_command_output())
    if (auto name = clean_host_name(*output)) return *name;
  // The system's own name before the fixed fallback: a label that names this computer beats one
  // that names no computer at all.
  if (auto system = platform::host_name_from_system())
    if (auto name = clean_host_name(*system)) return *name;
  return std::string(host_name_fallback);
}

std::vector<GpuAdapter> list_gpus(const GpuSources& sources) {
  std::vector<fs::path> devices;
  std::error_code ec;
  for (fs::directory_iterator it(sources.pci_devices, ec), end; !ec && it != end; it.increment(ec))
    devices.push_back(it->path());
  std::sort(devices.begin(), devices.end());

  struct Found {
    std::uint32_t vendor;
    std::uint32_t device;
    std::uint64_t memory;
  };
  std::vector<Found> found;
  for (const auto& device : devices) {
    if (found.size() == max_gpu_adapters) break;
    auto pci_class = parse_number(read_small_file(device / "class"), 16);
    if (!pci_class || (*pci_class >> 16) != 0x03) continue;
    auto vendor = parse_number(read_small_file(device / "vendor"), 16);
    auto device_id = parse_number(read_small_file(device / "device"), 16);
    if (!vendor || !device_id || *vendor > 0xffff || *device_id > 0xffff) continue;
    // Drivers that know their dedicated memory tell it here; others share the system's memory.
    auto memory = parse_number(read_small_file(device / "mem_info_vram_total"), 10).value_or(0);
    found.push_back({static_cast<std::uint32_t>(*vendor), static_cast<std::uint32_t>(*device_id), memory});
  }
  if (found.empty()) return {};

  std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted;
  for (const auto& f : found) wanted.emplace_back(f.vendor, f.device);
  PciNames names = load_pci_names(sources.pci_names, wanted);
  std::vector<GpuAdapter> adapters;
  for (const auto& f : found)
    adapters.push_back({adapter_name(names, f.vendor, f.device), f.memory, f.vendor, f.device, false});
  return adapters;
}

std::string_view gpu_vendor_name(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE: return "NVIDIA";
    case 0x1002: return "AMD";
    case 0x8086: return "Intel";
    case 0x1414: return "Microsoft";
    default: return "other";
  }
}

std::string gpu_description(const GpuAdapter& adapter) {
  std::string memory;
  if (adapter.dedicated_video_memory == 0) {
    memory = "shared memory";
  } else if (adapter.dedicated_video_memory < gibibyte) {
    memory = std::to_string(adapter.dedicated_video_memory / mebibyte) + " MiB dedicated";
  } else {
    // Nearest whole GiB, ties to even (the default rounding mode).
    double gib = std::nearbyint(static_cast<double>(adapter.dedicated_video_memory) / static_cast<double>(gibibyte));
    memory = std::to_string(static_cast<std::uint64_t>(gib)) + " GiB dedicated";
  }
  return adapter.name + " (" + std::string(gpu_vendor_name(adapter.vendor_id)) + " " + hex_padded(adapter.vendor_id) +
         ":" + hex_padded(adapter.device_id) + ", " + memory + (adapter.software ? ", software" : "") + ")";
}

std::string gpu_list_text(const std::vector<GpuAdapter>& adapters) {
  if (adapters.empty()) return "(none)";
  std::string text;
  for (const auto& adapter : adapters) {
    if (!text.empty()) text.push_back('\n');
    text += gpu_description(adapter);
  }
  return text;
}

std::string windows_version_value(std::string_view name) {
  auto units = machine_string_units(version_key, name, version_value_buffer_bytes);
  if (!units) return {};
  std::string text = utf16_to_utf8_lossy(*units);
  return std::string(first_scalars(trim_unicode_white_space(text), version_value_max_chars));
}

fs::path host_state_dir() {
  // The same resolution as the service's install layout: every folder of it must resolve.
  auto program_data = platform::known_folder_path(platform::KnownFolder::ProgramData);
  auto program_files = platform::known_folder_path(platform::KnownFolder::ProgramFiles);
  auto windows = platform::known_folder_path(platform::KnownFolder::Windows);
  if (program_data && program_files && windows) return *program_data / "Quelby" / "Host";
  return platform::known_folder_location(platform::KnownFolder::ProgramData) / "Quelby" / "Host";
}

std::vector<fs::path> restore_image_files(const std::vector<FolderEntry>& entries) {
  std::vector<fs::path> kept;
  for (const auto& entry : entries) {
    const std::string_view name = entry.file_name;
    if (!ends_with(name, ".ipsw") && !ends_with(name, ".ipsw.part") && !ends_with(name, ".ipsw.quelby.json")) continue;
    std::error_code ec;
    auto status = fs::symlink_status(entry.path, ec);
    if (ec || status.type() == fs::file_type::not_found) continue;
    if (status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink) continue;
    kept.push_back(entry.path);
  }
  return kept;
}

}  // namespace quelby::foundation
