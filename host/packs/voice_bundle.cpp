// The voice bundle's own inventory `voice-manifest.json` and the check that an unpacked bundle is
// exactly what it lists: safe names, plain regular files, matching digests, the interpreter and the
// four model artifacts once each, and well-formed service models.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <memory>

#include "host/cell/runtime_archive.hpp"
#include "host/foundation/json_record.hpp"
#include "host/foundation/messages.hpp"
#include "host/packs/voice_checks.hpp"
#include "host/packs/voice_runtime.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"

namespace quelby::packs {

namespace fs = std::filesystem;
using foundation::field;
using foundation::native_text;
using foundation::RecordSchema;

// The type_identity argument carries no data; it only selects the overload for a record type. The
// schema is built on the first call and lives until the program ends, so the returned reference
// stays valid. All four members are required, so an artifact without a size fails the parse rather
// than reaching verify_voice_bundle with a default.
const RecordSchema<ManifestArtifact>& json_schema(std::type_identity<ManifestArtifact>) {
  static const RecordSchema<ManifestArtifact> schema{"ManifestArtifact",
                                                     {
                                                         field("role", &ManifestArtifact::role).required(),
                                                         field("path", &ManifestArtifact::path).required(),
                                                         field("sha256", &ManifestArtifact::sha256).required(),
                                                         field("size", &ManifestArtifact::size).required(),
                                                     }};
  return schema;
}

// The languages may be left out because only the asr_multilingual service needs them;
// select_voice_services treats an empty list there as not valid.
const RecordSchema<ManifestService>& json_schema(std::type_identity<ManifestService>) {
  static const RecordSchema<ManifestService> schema{"ManifestService",
                                                    {
                                                        field("model_alias", &ManifestService::model_alias).required(),
                                                        field("languages", &ManifestService::languages),
                                                    }};
  return schema;
}

// Artifacts and services may be absent here without a parse error. verify_voice_bundle still
// refuses such a bundle: no services ends as an invalid service, no artifacts as an incomplete
// bundle.
const RecordSchema<Manifest>& json_schema(std::type_identity<Manifest>) {
  static const RecordSchema<Manifest> schema{"Manifest",
                                             {
                                                 field("schema", &Manifest::schema).required(),
                                                 field("release", &Manifest::release).required(),
                                                 field("platform", &Manifest::platform).required(),
                                                 field("files", &Manifest::files).required(),
                                                 field("artifacts", &Manifest::artifacts),
                                                 field("services", &Manifest::services),
                                             }};
  return schema;
}

std::expected<Manifest, std::string> parse_voice_manifest(std::string_view text) {
  return foundation::read_json_text<Manifest>(text, json_schema(std::type_identity<Manifest>{}),
                                              {.max_bytes = voice_manifest_cap});
}

// The size cap applies while reading, so an oversized file is not taken into memory first, and a
// manifest that is itself a link is refused. A read error comes back as the system's text, not as
// one of the coded messages below.
std::expected<Manifest, std::string> read_voice_manifest(const fs::path& bundle) {
  auto bytes = platform::read_file_capped(bundle / voice_manifest_name, voice_manifest_cap, platform::Links::refuse);
  if (!bytes) return std::unexpected(bytes.error().text());
  return parse_voice_manifest(*bytes);
}

namespace {

// Joins a message key with its English text. The five helpers below keep the wording of a failure
// the same wherever it is returned.
std::string coded(std::string_view key, std::string_view english) { return native_text(key, english); }
std::string incompatible() {
  return coded("native.voice.bundle_incompatible", "The voice bundle is not compatible with this Host");
}
std::string invalid_service() {
  return coded("native.voice.bundle_invalid_service", "The voice bundle names an invalid service");
}
std::string unsafe_name() {
  return coded("native.voice.bundle_unsafe_name", "The voice bundle contains an unsafe file name");
}
std::string integrity() {
  return coded("native.voice.bundle_file_integrity", "A voice bundle file failed its integrity check");
}
std::string incomplete() { return coded("native.voice.bundle_incomplete", "The voice bundle is incomplete"); }

// Two or three lower-case ASCII letters: "en" and "deu" pass, "EN" and "en-US" do not.
bool is_language_code(std::string_view code) {
  if (code.size() < 2 || code.size() > 3) return false;
  for (char c : code)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// The attributes of the entry itself (a link is not followed), or the system's text.
std::expected<struct stat, std::string> entry_attributes(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(platform::last_os_error().text());
  return st;
}

// The entry a key names inside the bundle: both separators separate, as on the target platform.
fs::path bundle_entry(const fs::path& bundle, std::string key) {
  for (char& c : key)
    if (c == '\\') c = '/';
  // An absolute right-hand side would replace the bundle folder in this join, so a key has to pass
  // is_safe_bundle_path first. Artifact paths meet this by having been found among the checked
  // file keys.
  return bundle / key;
}

}  // namespace

bool is_safe_bundle_path(std::string_view key) {
  // The empty key names the bundle folder itself, which then fails as not a regular file.
  return key.empty() || cell::is_safe_relative_path(key);
}

std::expected<std::string, std::string> file_sha256_hex(const fs::path& file) {
  // Never through a link, and never a device or pipe that could block: what was checked is what
  // gets hashed.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(platform::last_os_error().text());
  // Asks the open descriptor and not the path, so the answer is about the very file that is read
  // below, even if the name has since been given to another.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(integrity());
  }
  // The context frees itself on each return, while the descriptor is plain and has to be closed by
  // hand on each way out.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Reads in pieces of 64 KiB, so memory use does not grow with the size of a model file.
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      // The text is taken before close(), which may overwrite errno.
      auto error = platform::last_os_error().text();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return platform::to_hex(digest);
}

// The services asr and speech are mandatory, and a missing or badly named one fails the call. The
// multilingual one is optional: if it is invalid it is left unset and the bundle can still be
// accepted.
std::expected<VoiceServiceModels, std::string> select_voice_services(
    const std::map<std::string, ManifestService>& services) {
  VoiceServiceModels models;
  if (auto it = services.find("asr_multilingual"); it != services.end()) {
    const auto& languages = it->second.languages;
    // Needs 1 to 64 languages, and a single bad code drops the whole multilingual model, not just
    // that language.
    bool valid = is_valid_model_name(it->second.model_alias) && !languages.empty() && languages.size() <= 64;
    for (const auto& code : languages) valid = valid && is_language_code(code);
    if (valid) models.multilingual = MultilingualModel{it->second.model_alias, languages};
  }
  auto asr = services.find("asr");
  if (asr == services.end() || !is_valid_model_name(asr->second.model_alias)) return std::unexpected(invalid_service());
  auto speech = services.find("speech");
  if (speech == services.end() || !is_valid_model_name(speech->second.model_alias))
    return std::unexpected(invalid_service());
  models.asr_model = asr->second.model_alias;
  models.speech_model = speech->second.model_alias;
  return models;
}

// Cheap checks on the manifest come first, then the hashing of each listed file, then the
// artifacts, which rely on those hashes. The first failure ends the check.
std::expected<void, std::string> verify_voice_bundle(const fs::path& bundle, std::string_view release) {
  auto manifest = read_voice_manifest(bundle);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->schema != 1 || manifest->release != release || manifest->platform != pack_platform_key ||
      manifest->files.empty() || manifest->files.size() > voice_manifest_max_files)
    return std::unexpected(incompatible());
  if (auto services = select_voice_services(manifest->services); !services) return std::unexpected(services.error());

  for (const auto& [key, digest] : manifest->files) {
    // The name is judged before it becomes a path, so an unsafe key never leads to a file being
    // looked at.
    if (!is_safe_bundle_path(key) || !is_hex64(digest)) return std::unexpected(unsafe_name());
    const fs::path path = bundle_entry(bundle, key);
    auto st = entry_attributes(path);
    if (!st) return std::unexpected(st.error());
    // A link shows up here as a link and gets the integrity message; left to the open in
    // file_sha256_hex it would give the system's error text.
    if (!S_ISREG(st->st_mode)) return std::unexpected(integrity());
    auto actual = file_sha256_hex(path);
    if (!actual) return std::unexpected(actual.error());
    if (*actual != digest) return std::unexpected(integrity());
  }
  // The loop above has already hashed whatever is listed, so being listed is enough to show that
  // the interpreter is present and intact.
  if (!manifest->files.contains(std::string(voice_interpreter_key))) return std::unexpected(incomplete());
  if (manifest->artifacts.size() > voice_manifest_max_artifacts) return std::unexpected(incomplete());
  // Each role has to occur exactly once: two asr_model entries fail just as none does. A role
  // outside these four is not refused here.
  for (std::string_view role : {"asr_model", "tts_config", "turn_model", "nemo_runtime"}) {
    std::size_t count = 0;
    for (const auto& artifact : manifest->artifacts) count += artifact.role == role ? 1 : 0;
    if (count != 1) return std::unexpected(incomplete());
  }
  for (const auto& artifact : manifest->artifacts) {
    // The path must be spelled as in the file list: a key written with a backslash does not match
    // the same path written with a slash.
    auto listed = manifest->files.find(artifact.path);
    if (listed == manifest->files.end()) return std::unexpected(incomplete());
    auto st = entry_attributes(bundle_entry(bundle, artifact.path));
    if (!st) return std::unexpected(st.error());
    // The file is not hashed again. Its content already matched the listed digest, so comparing
    // the two recorded digests is enough, and only the size is taken from the disk.
    if (listed->second != artifact.sha256 || !S_ISREG(st->st_mode) ||
        static_cast<std::uint64_t>(st->st_size) != artifact.size)
      return std::unexpected(integrity());
  }
  return {};
}

}  // namespace quelby::packs
