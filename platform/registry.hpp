// The registry of the stand-in Windows: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER (the hive of
// the account the process acts as, platform/accounts.hpp), each kept as one JSON file under the
// stand-in state folder (machine_root.hpp) with a journal of the writes made since beside it:
//   <state>/registry/HKLM.json               the machine hive, mode 0644 (and HKLM.journal)
//   <state>/registry/users/<SID>/hive.json   one per-account hive, mode 0600, owned by the account
//                                            (and hive.journal)
// The users folder is sticky and writable by everyone (like /tmp) so an unprivileged account can
// create its own folder, which nobody else may enter (files.hpp, find_account_folder: a name
// another account took first is passed over); a hive, journal or lock file that is not owned by its
// account (or root) is refused with access denied.
//
// A write appends one line (its changes) to the journal and flushes it, so it costs what it
// changes, not what the hive holds; once the journal holds as much as the hive, a writer first folds
// it into the hive file (replaced whole through a temporary sibling: fsync, rename, fsync of the
// folder) under a new generation and starts a new journal naming it. A journal naming an older
// generation is already in the hive and is left out; a line cut short by a crash is no change; a
// line that could not be flushed is taken back before the write is answered failed. Hive files
// written before the journal have no generation (0) and load as they are.
//
// Every operation looks at the hive file and its journal afresh, so a change made by another
// process is seen at once; the parsed hive is reused only while both files are the very same ones
// (held open, same inode; the hive of the same size and change times to the nanosecond; the journal
// no shorter and ending where it was read with the same last line, each line carrying an id of its
// own), and a journal that grew is read from where the last read stopped: a read costs two opens,
// stats and a short read, not a parse. A writer keeps the hive it has just written the same way, so
// neither its next read nor its next write parses back what it wrote. What this program writes
// never rests on the file times (the hive file is only replaced, the journal only grows or is replaced, or a line taken back is told by
// its id); only a hive rewritten in place by something else, at the same size within one tick of a
// coarse clock, would be missed. Writers take an exclusive flock on the hive's ".lock" file (mode 0600, so no other
// account can open it, let alone hold it), re-read the hive, decide their changes and journal
// them; readers never see a torn change and two writers never lose each other's writes. A writer
// waits at most 10 seconds for another (then the write fails with the time-out code, 1460) and
// holds no process-wide lock while it waits.
//
// Values hold the raw bytes Windows would hold: UTF-16LE strings ending in a zero unit for the
// string kinds, little-endian numbers. Key paths and value names are matched without regard to
// ASCII case; names keep the case they were created with for enumeration. There is one registry
// view (the 64-bit one).
//
// Access: the service account and root may write HKEY_LOCAL_MACHINE, any other account gets
// access denied (5) when it opens a machine key for writing; everyone may read it. Each account
// reads and writes its own HKEY_CURRENT_USER.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quelby::platform {

enum class RegistryHive { local_machine, current_user };

// Value types, with their Windows numbers.
namespace reg_type {
inline constexpr uint32_t none = 0;
inline constexpr uint32_t sz = 1;
inline constexpr uint32_t expand_sz = 2;
inline constexpr uint32_t binary = 3;
inline constexpr uint32_t dword = 4;
inline constexpr uint32_t dword_big_endian = 5;
inline constexpr uint32_t multi_sz = 7;
inline constexpr uint32_t qword = 11;
}  // namespace reg_type

// Windows codes the registry gives beyond those of error.hpp.
namespace reg_error {
inline constexpr uint32_t invalid_data = 13;        // a value's bytes do not fit its type
inline constexpr uint32_t baddb = 1009;             // the hive file cannot be read as a hive
inline constexpr uint32_t key_deleted = 1018;       // the open key was deleted meanwhile
inline constexpr uint32_t unsupported_type = 1630;  // the value exists but is of another type
}  // namespace reg_error

struct RegistryValue {
  uint32_t type = reg_type::none;
  std::vector<uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

struct NamedRegistryValue {
  std::string name;  // as stored, "" for the key's default value
  RegistryValue value;
};

enum class RegistryAccess { read, read_write };

// An open key. It names the key by its path; each call resolves the path again, and a key that
// was deleted in the meantime answers reg_error::key_deleted.
class RegistryKey {
 public:
  RegistryHive hive() const { return hive_; }
  // The key's path, components in their stored case, joined by "\".
  std::string path() const;
  bool writable() const { return writable_; }

  // Type and raw bytes; file_not_found (2) when the value is missing.
  OsResult<RegistryValue> query_value(std::string_view name) const;
  OsStatus set_value(std::string_view name, const RegistryValue& value);
  // file_not_found (2) when the value is missing.
  OsStatus delete_value(std::string_view name);

  // Subkey names in their stored case, sorted without regard to case (as Windows lists them).
  OsResult<std::vector<std::string>> subkey_names() const;
  // The values in the order they were first set.
  OsResult<std::vector<NamedRegistryValue>> values() const;

  // Typed reads: file_not_found (2) when missing, reg_error::unsupported_type (1630) when the
  // value is of another type, reg_error::invalid_data (13) when its bytes do not fit the type.
  // read_string takes REG_SZ and REG_EXPAND_SZ (no expansion) and decodes strict UTF-16.
  OsResult<std::string> read_string(std::string_view name) const;
  OsResult<uint32_t> read_dword(std::string_view name) const;
  OsResult<uint64_t> read_qword(std::string_view name) const;
  OsResult<std::vector<std::string>> read_multi_string(std::string_view name) const;
  OsResult<std::vector<uint8_t>> read_binary(std::string_view name) const;

  // Typed writes; `text` is UTF-8 (invalid_parameter (87) when it is not).
  OsStatus set_string(std::string_view name, std::string_view text, uint32_t type = reg_type::sz);
  OsStatus set_dword(std::string_view name, uint32_t value);
  OsStatus set_qword(std::string_view name, uint64_t value);
  OsStatus set_multi_string(std::string_view name, const std::vector<std::string>& texts);
  OsStatus set_binary(std::string_view name, std::span<const uint8_t> bytes);

 private:
  friend OsResult<RegistryKey> open_key(RegistryHive, std::string_view, RegistryAccess);
  friend OsResult<RegistryKey> create_key(RegistryHive, std::string_view);
  RegistryKey(RegistryHive hive, std::vector<std::string> path, bool writable)
      : hive_(hive), path_(std::move(path)), writable_(writable) {}

  RegistryHive hive_;
  std::vector<std::string> path_;
  bool writable_;
};

// Opens an existing key ("SOFTWARE\Microsoft\Cryptography"; "" is the hive's root). Errors:
// file_not_found (2) for a missing key, access_denied (5) for writing a machine key as another
// account, invalid_parameter (87) for a malformed path (empty components, a name over 255
// characters).
OsResult<RegistryKey> open_key(RegistryHive hive, std::string_view path,
                               RegistryAccess access = RegistryAccess::read);
// Opens a key for writing, creating it and its missing parents.
OsResult<RegistryKey> create_key(RegistryHive hive, std::string_view path);
// Deletes a key that has no subkeys (access_denied (5) when it has some, as Windows does).
OsStatus delete_key(RegistryHive hive, std::string_view path);
// Deletes a key with all its subkeys and values; for "" it empties the hive but keeps its root.
OsStatus delete_key_tree(RegistryHive hive, std::string_view path);
// One value of a key, opened for reading.
OsResult<RegistryValue> get_value(RegistryHive hive, std::string_view key_path, std::string_view name);

// The file that keeps a hive (for the current account, for HKEY_CURRENT_USER), and the journal of
// the writes made since it was last folded.
std::filesystem::path registry_hive_file(RegistryHive hive);
std::filesystem::path registry_hive_journal_file(RegistryHive hive);

// Value bytes as Windows holds them.
std::vector<uint8_t> reg_sz_bytes(std::string_view utf8);  // invalid UTF-8 is replaced by U+FFFD
std::vector<uint8_t> reg_multi_sz_bytes(const std::vector<std::string>& texts);
std::vector<uint8_t> reg_dword_bytes(uint32_t value);
std::vector<uint8_t> reg_qword_bytes(uint64_t value);
// String value bytes without their trailing zero units, decoded strictly; none for odd lengths or
// unpaired surrogates.
std::optional<std::string> decode_reg_string(std::span<const uint8_t> bytes);

// Brings a fresh machine hive to what a new Windows 11 Pro installation holds in the values this
// program reads: the machine's GUID and the version key. Values that exist are left alone.
OsStatus seed_registry();
// The machine GUID (lower-case 8-4-4-4-12) that a machine-id text (32 hexadecimal digits, as in
// /etc/machine-id) yields, derived so the machine-id itself is not exposed; none for other text.
std::optional<std::string> machine_guid_from_machine_id(std::string_view machine_id);

}  // namespace quelby::platform
