// Test support for the Cell runtime: a release built as a real signed tar.gz (manifest, inventory,
// interpreter), its catalog, and the channel answer that offers it, served by real fakes.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/records/cell_runtime_status.hpp"
#include "platform/hex.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/tar_fixture.hpp"

namespace quelby::cell::test_support {

// Hashes the whole input in one call and gives it as hex. Inventory entries, the archive digest
// and the package's manifest and interpreter digests all come from here, so they share one
// spelling.
inline std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return platform::to_hex(digest);
}

// Names the pack in both the download path and the offer's artifact member, so the two can't drift
// apart.
inline constexpr std::string_view kCellPack = "k2k-host-runtime-cell-windows";

// The fields depend on one another: the archive holds manifest_text and python_bytes, the digest
// and signature cover the archive, and the catalog embeds the package. Changing one field after
// make_release leaves the others describing the old bytes.
struct ReleaseFixture {
  records::CellReleaseIdentity identity;
  std::string manifest_text;
  std::string python_bytes;
  std::string archive;  // the .tar.gz bytes
  std::string archive_sha256;
  std::string signature;
  nlohmann::json package;
  nlohmann::json catalog;

  // Gives a path without origin or query. make_release puts base_url in front and the release
  // query behind it.
  std::string download_path() const {
    return "/app-updates/" + std::string(kCellPack) + "/download/windows-x86_64";
  }
};

// The revision is one character repeated forty times, so 'b' gives forty b's and two releases
// differ visibly by one letter. The levels are fixed at 14 and 6; a test that needs others must
// overwrite them before calling make_release.
inline records::CellReleaseIdentity release_identity(const std::string& release, char revision, std::uint64_t sequence) {
  records::CellReleaseIdentity id;
  id.release = release;
  id.coordinator_revision = std::string(40, revision);
  id.coordinator_schema_version = "2026-07-22.2";
  id.sequence = sequence;
  id.release_level = 14;
  id.min_release_level = 6;
  id.pack_contract = 1;
  return id;
}

// Extra members let a test smuggle links, unlisted files or unsafe names into the archive.
inline ReleaseFixture make_release(const records::CellReleaseIdentity& id, const std::string& python_bytes,
                                   const std::string& behaviour, const std::string& base_url,
                                   testing::MinisignTool& signer, std::vector<testing::TarMember> extra = {}) {
  ReleaseFixture r;
  r.identity = id;
  r.python_bytes = python_bytes;
  // Inventory keys have no leading "./", while the tar members below do. Both spellings mean the
  // same path inside the archive.
  nlohmann::json files = {{"python/python.exe", sha256_hex(python_bytes)},
                          {"app/coordinator/stand-in.txt", sha256_hex(behaviour)}};
  // A braced list of pairs that start with a string becomes a JSON object, while a plain list of
  // strings, such as conformance or entrypoint, becomes an array.
  nlohmann::json manifest = {
      {"schema_version", 1},
      {"release", id.release},
      {"coordinator_revision", id.coordinator_revision},
      {"coordinator_schema_version", id.coordinator_schema_version},
      {"python_version", "3.12.4"},
      {"requirements_lock_sha256", std::string(64, 'a')},
      {"role", "cell"},
      {"conformance",
       {"single_tenant_data_home", "cell_local_identity", "generation_fencing", "encrypted_backup_v1",
        "relay_http_v1", "relay_websocket_v1", "software_release_fetch_v1"}},
      {"entrypoint", {"python/python.exe", "-m", "coordinator"}},
      {"files", files},
      {"sequence", id.sequence},
      {"pack_contract", id.pack_contract},
      {"release_level", id.release_level},
      {"min_release_level", id.min_release_level}};
  // Serialized once and kept, because the archive member and manifest_sha256 must cover identical
  // bytes. Dumping again with another indent would change the digest.
  r.manifest_text = manifest.dump(2);
  std::vector<testing::TarMember> members = {
      {.name = "./", .type = '5', .mode = 0755},
      {.name = "./quelby-cell-runtime.json", .data = r.manifest_text},
      {.name = "./python/", .type = '5', .mode = 0755},
      {.name = "./python/python.exe", .data = python_bytes, .mode = 0755},
      {.name = "./app/coordinator/stand-in.txt", .data = behaviour},
  };
  // Extra members go in after the inventory was built, so the manifest doesn't list them, yet they
  // are covered by the archive digest and signature.
  members.insert(members.end(), extra.begin(), extra.end());
  // Digest and signature are taken over the compressed bytes, so all members must be in place
  // before this step.
  r.archive = testing::gzip_bytes(testing::tar_bytes(members));
  r.archive_sha256 = sha256_hex(r.archive);
  r.signature = signer.sign(r.archive);
  r.package = {{"release", id.release},
               {"archive", id.release + ".tar.gz"},
               {"archive_sha256", r.archive_sha256},
               {"archive_bytes", r.archive.size()},
               {"manifest_sha256", sha256_hex(r.manifest_text)},
               {"python_sha256", sha256_hex(python_bytes)},
               {"coordinator_revision", id.coordinator_revision},
               {"coordinator_schema_version", id.coordinator_schema_version},
               {"code_signing", "minisign"},
               {"team_id", ""},
               {"platform", "windows-x86_64"},
               {"sequence", id.sequence},
               {"pack_contract", id.pack_contract},
               {"release_level", id.release_level},
               {"min_release_level", id.min_release_level}};
  // Digest and size appear both here and inside the package, taken from the same values so that
  // the two levels agree.
  nlohmann::json entry = {{"url", base_url + r.download_path() + "?release=" + id.release},
                          {"signature", r.signature},
                          {"archive_sha256", r.archive_sha256},
                          {"archive_bytes", r.archive.size()},
                          {"package", r.package}};
  r.catalog = {{"version", id.release}, {"sequence", id.sequence}, {"platforms", {{"windows-x86_64", entry}}}};
  return r;
}

// A null update_policy leaves the member out of the answer instead of writing a JSON null.
inline nlohmann::json offer_answer(const ReleaseFixture& r, std::string mode = "follow",
                                   nlohmann::json update_policy = nullptr) {
  // The release fields come from the identity and the catalog from what make_release stored. They
  // agree only while the identity stays unedited.
  nlohmann::json offer = {{"artifact", std::string(kCellPack)},
                          {"release", r.identity.release},
                          {"sequence", r.identity.sequence},
                          {"coordinator_revision", r.identity.coordinator_revision},
                          {"coordinator_schema_version", r.identity.coordinator_schema_version},
                          {"release_level", r.identity.release_level},
                          {"min_release_level", r.identity.min_release_level},
                          {"pack_contract", r.identity.pack_contract},
                          {"catalog", r.catalog}};
  nlohmann::json answer = {{"mode", mode}, {"global_revision", "g1"}, {"reason", ""}, {"offer", offer}};
  if (!update_policy.is_null()) answer["update_policy"] = update_policy;
  return answer;
}

}  // namespace quelby::cell::test_support
