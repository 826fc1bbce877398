// Data protection of the stand-in Windows: seals bytes so that only the same account (or, with
// the machine scope, this machine) can open them again, as the program expects of
// CryptProtectData / CryptUnprotectData.
//
// Sealing is AES-256-GCM with a random 256-bit key per account, or one per machine, created on
// first use and kept under the stand-in state folder, each in a folder of its own that nobody
// else may enter (files.hpp, find_account_folder):
//   <state>/data-protection/<SID>/account.key     owned by the account, mode 0600
//   <state>/data-protection/machine/machine.key   owned by the service account or root, mode 0600
// (a folder name another account took first is passed over for "<name>.<random>"). A key file is
// made by one process at a time, the scope's folder locked: created owner-only from the first
// instant, written whole and flushed, then put in place with a hard link, so processes racing to
// create it agree on one key and no reader ever sees part of one. A key file that is a link, is of
// the wrong size or has the wrong owner is never trusted: opening answers access denied (5) or
// invalid data (13), sealing renames it aside (never deleted) and makes a new key.
// The machine scope is open to every account of the process, as on Windows; on this system
// the key file's mode restricts it to processes that run as root or the service account.
//
// Blob layout (version 1), all sealed under the scope's key:
//   0   4   magic "QDPB"
//   4   1   version (1)
//   5   1   scope (0 account, 1 machine)
//   6  32   SHA-256 of the owning account's SID (of "machine" for the machine scope)
//  38  12   random nonce
//  50   n   ciphertext
//  50+n 16  GCM tag
// The associated data is bytes 0..49 followed by the optional entropy, so the header and the
// entropy are bound to the content. Any blob that does not open — tampered, wrong entropy,
// another account's, unknown version, or its key missing — fails with ERROR_INVALID_DATA (13),
// the code Windows gives for all of these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/error.hpp"

namespace quelby::platform {

enum class ProtectionScope { current_account, local_machine };

namespace protect_error {
inline constexpr uint32_t invalid_data = 13;
}  // namespace protect_error

OsResult<std::vector<uint8_t>> protect_data(std::span<const uint8_t> plain, std::span<const uint8_t> entropy = {},
                                            ProtectionScope scope = ProtectionScope::current_account);
// The scope is read from the blob; a current-account blob opens only for the account that
// sealed it.
OsResult<std::vector<uint8_t>> unprotect_data(std::span<const uint8_t> blob, std::span<const uint8_t> entropy = {});

// Where a scope's key lives (for the account the process acts as).
std::filesystem::path data_protection_key_file(ProtectionScope scope);

}  // namespace quelby::platform
