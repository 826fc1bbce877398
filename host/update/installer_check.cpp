/*
 * Decides whether an installer may be started for an update, and builds the environment programs
 * started for one get. check_installer takes one open descriptor through size, digest, signature
 * and version resource in that order, stops at the first failure with its code, and hands back the
 * sealed copy it tested. read_product_info serves both sides: it reads the sealed installer and
 * the program already installed. installer_env stands apart from those checks and only reworks a
 * list of names and values. Nothing is kept between calls.
 */
#include "host/update/installer_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "host/service/install_service.hpp"
#include "host/service/service_control.hpp"
#include "host/update/update.hpp"
#include "platform/environment.hpp"
#include "platform/hex.hpp"
#include "platform/machine_root.hpp"
#include "platform/signer.hpp"
#include "platform/windows_executable.hpp"

namespace quelby::update {
namespace fs = std::filesystem;

namespace {

const std::string verify_code = "verify";
const std::string authenticode_code = "authenticode";
const std::string version_mismatch_code = "version_mismatch";

std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Shifts only a to z, so 'p' (112) becomes 'P' (80); every other byte stays as it is, whatever the
// locale.
std::string upper_ascii(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return text;
}

}  // namespace

// Reads with pread at an offset of its own, so the descriptor's file position is neither used nor
// moved. An empty file gives the digest of no bytes; a read error gives none, never the digest of
// a part.
std::optional<std::string> sha256_of_descriptor(const platform::FileHandle& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buffer(installer_hash_chunk);
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(file.get(), buffer.data(), buffer.size(), offset);
    // A signal can interrupt the read before any byte arrives; offset has not moved, so the same
    // range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    // A read may bring less than a full buffer, so offset advances by what came: after 1000 bytes
    // the next read starts at 1000, and only a return of 0 ends the loop.
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  return platform::to_hex(std::span<const std::uint8_t>(digest, length));
}

std::optional<std::pair<std::string, std::string>> read_product_info(const platform::FileHandle& file) {
  auto resource = platform::read_version_resource(file);
  if (!resource) return std::nullopt;
  // A name that is absent and one whose text is blank after trimming both give none. Where the
  // text holds no NUL, find returns npos and substr keeps all of it.
  auto value = [&](const char* name) -> std::optional<std::string> {
    auto found = resource->find(name);
    if (found == resource->end()) return std::nullopt;
    // The resource's text ends at its first NUL, as a UTF-16 string in a resource does.
    std::string text = trim(std::string_view(found->second).substr(0, found->second.find('\0')));
    if (text.empty()) return std::nullopt;
    return text;
  };
  auto name = value("ProductName");
  auto version = value("ProductVersion");
  if (!name || !version) return std::nullopt;
  return std::make_pair(*name, *version);
}

std::optional<std::pair<std::string, std::string>> read_product_info(const fs::path& path) {
  auto file = platform::open_no_follow(path, platform::FileAccess::read);
  if (!file) return std::nullopt;
  return read_product_info(*file);
}

bool installer_identity_matches(const std::optional<std::pair<std::string, std::string>>& info,
                                std::string_view expected_version) {
  return info && info->first == installed_product_name && info->second == expected_version;
}

std::expected<platform::FileHandle, InstallerCheckCode> check_installer(const fs::path& path,
                                                                        std::string_view expected_sha256,
                                                                        std::string_view expected_version) {
  auto file = platform::open_no_follow(path, platform::FileAccess::read);
  if (!file) return std::unexpected(verify_code);
  struct stat info{};
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(verify_code);
  // A file of exactly 1 GiB passes, one byte more is refused. st_size is only the size at this
  // moment, so sealed_copy is given the same limit.
  if (static_cast<std::uint64_t>(info.st_size) > installer_size_limit) return std::unexpected(verify_code);
  // Everything below looks at a sealed copy made through this descriptor, and the installer is
  // later started from that same copy: the bytes hashed and proved are the bytes that run, even if
  // the file changed afterwards.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(verify_code);
  // The lambda borrows context, and the digest covers the whole copy only once sealed_copy has
  // returned, so it must not be finished earlier.
  auto sealed = platform::sealed_copy(*file, installer_size_limit, [&](std::string_view chunk) {
    EVP_DigestUpdate(context.get(), chunk.data(), chunk.size());
  });
  if (!sealed) return std::unexpected(verify_code);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::unexpected(verify_code);
  // The comparison is exact, so expected_sha256 has to be in the letter case to_hex writes.
  if (platform::to_hex(std::span<const std::uint8_t>(digest, length)) != expected_sha256) {
    return std::unexpected(verify_code);
  }
  if (!platform::verify_installer_signature(path, *sealed)) return std::unexpected(authenticode_code);
  if (!installer_identity_matches(read_product_info(*sealed), expected_version)) {
    return std::unexpected(version_mismatch_code);
  }
  return std::move(*sealed);
}

// The product name has to be present for read_product_info to answer, but it is not compared here;
// only the form of the version is checked.
std::optional<std::string> read_installed_version(const fs::path& install_dir) {
  auto info = read_product_info(install_dir / std::string(service::installed_exe_name));
  if (!info || !is_version_text(info->second)) return std::nullopt;
  return info->second;
}

platform::EnvironmentList installer_env(const service::HostPaths& paths, const fs::path& folder) {
  platform::EnvironmentList env = service::pip_tool_env(paths);
  // Removed before the new ones are added, in any spelling such as "Temp": names that differ only
  // in case count as one further down and the earlier entry wins, so an old one left here would
  // beat the folder's.
  std::erase_if(env, [](const auto& entry) {
    auto name = upper_ascii(entry.first);
    return name == "TEMP" || name == "TMP";
  });
  const std::string tmp = (folder / "tmp").string();
  env.emplace_back("TEMP", tmp);
  env.emplace_back("TMP", tmp);
  // The stand-in machine travels with every fresh environment: without it the started program
  // would look at the real system folders and another account for LocalSystem.
  for (const char* name : {platform::machine_root_env, "QUELBY_SERVICE_UID"}) {
    if (auto value = platform::nonempty_environment_value(name)) env.emplace_back(name, std::move(*value));
  }
  // The sort has to be stable: entries with equal names keep the order they were added in, so a
  // value pip_tool_env already set stays ahead of one appended above.
  std::stable_sort(env.begin(), env.end(),
                   [](const auto& a, const auto& b) { return upper_ascii(a.first) < upper_ascii(b.first); });
  platform::EnvironmentList unique;
  for (auto& entry : env) {
    // Sorting made duplicates neighbours, so comparing with the last kept entry is enough: of
    // "Path" followed by "PATH", only "Path" stays.
    if (!unique.empty() && upper_ascii(unique.back().first) == upper_ascii(entry.first)) continue;
    unique.push_back(std::move(entry));
  }
  return unique;
}

}  // namespace quelby::update
