// Small, stateless readers of facts about this computer: an anonymised identity of the
// installation, the host name, the graphics adapters, the system's version values, the host
// service's state folder and the restore images in a folder. None of them fails loudly: each gives
// a value, none, an empty text or a fixed fallback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::foundation {

inline constexpr std::string_view machine_identity_prefix = "windows-sha256:";
inline constexpr std::string_view host_name_fallback = "Mac";

// "windows-sha256:<64 hex>" over the namespace "<app identifier>/windows-machine-guid/v1", a zero
// byte and the lower-cased MachineGuid; none when the GUID is missing or malformed.
std::optional<std::string> machine_identity();
// The same digest for a given GUID text and application identifier.
std::optional<std::string> machine_identity_for(std::string_view machine_guid, std::string_view app_identifier);

// The computer's name from the `hostname` program; when that gives nothing usable, the system's
// own host name; "Mac" only when both fail.
std::string host_name();
// The first line of `hostname` output, cleaned: control characters removed, trimmed, trailing
// full stops and one ".local" ending dropped; none when nothing is left.
std::optional<std::string> clean_host_name(std::string_view output);

struct GpuAdapter {
  std::string name;  // at most 128 characters
  std::uint64_t dedicated_video_memory = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  bool software = false;
  bool operator==(const GpuAdapter&) const = default;
};

// Where the adapters are found: the PCI device folder of sysfs and, when present, a PCI name
// database (the pci.ids format) for the adapters' names.
struct GpuSources {
  std::filesystem::path pci_devices = "/sys/bus/pci/devices";
  std::vector<std::filesystem::path> pci_names = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
};

inline constexpr std::size_t max_gpu_adapters = 64;

// The display-class PCI devices (class 0x03xxxx), in address order, at most 64.
std::vector<GpuAdapter> list_gpus(const GpuSources& sources = {});
// "<name> (<vendor> <vendor id>:<device id>, <memory>[, software])".
std::string gpu_description(const GpuAdapter& adapter);
// One line per adapter; "(none)" for none.
std::string gpu_list_text(const std::vector<GpuAdapter>& adapters);
// "NVIDIA", "AMD", "Intel", "Microsoft" or "other".
std::string_view gpu_vendor_name(std::uint32_t vendor_id);

// A string value of the system's version key, trimmed and cut to 64 characters; empty when it
// is missing, of another type or too long to read.
std::string windows_version_value(std::string_view name);

// The host service's machine-wide state folder (<ProgramData>\Quelby\Host).
std::filesystem::path host_state_dir();

struct FolderEntry {
  std::string file_name;
  std::filesystem::path path;
};
// The restore images (".ipsw"), partial downloads (".ipsw.part") and their sidecars
// (".ipsw.quelby.json") among the entries: plain files only, never folders or links.
std::vector<std::filesystem::path> restore_image_files(const std::vector<FolderEntry>& entries);

}  // namespace quelby::foundation
