/*
 * Checks, installs, records and prunes the versioned MLX training runtimes kept under one folder
 * in the user's home. A pass starts in install_wanted_training_releases, which takes the pending
 * releases one by one: fetch the pack, qualify its package record, install it through a check of
 * the staging folder, write a status file. Checking runs as a chain: the package's digest covers
 * the manifest, and the manifest's digests cover the files and the license inventory. The status
 * files are the shared state that later passes read, and older releases are neither installed nor
 * pruned until the built-in release's status says installed.
 */
#include "host/packs/training_runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include "host/common/small_helpers.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/packs/pack_install.hpp"
#include "host/packs/runtime_pack.hpp"
#include "platform/ascii.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::packs {

namespace fs = std::filesystem;

namespace {

// Inclusive limit: a manifest listing exactly 100000 files still passes, 100001 does not.
constexpr std::size_t kMaxInventoryFiles = 100000;
// Bytes allowed for the wanted-releases file, checked once on the size before reading and again on
// the text read.
constexpr std::uintmax_t kWantedFileCap = 65536;
// Seconds, compared with the age of an "error" status, so a failed release is held back for one
// hour.
constexpr std::uint64_t kFailureRetryAfter = 3600;
// Seconds: 30 days of 86400. Pruning spares a release whose status file or runtime folder was
// modified within this span.
constexpr std::int64_t kRecentSeconds = 2592000;

// Unlike std::all_of, an empty text fails here. The release name parser relies on that to refuse
// names with a part left out, such as "mlx-training--1.0-quelby.2", whose first version is empty.
bool all_of(std::string_view text, bool (*allowed)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}
bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }
using platform::is_ascii_digit;

// The form of a SHA-256 digest: 64 hex digits in either case. This looks at form only; digests are
// later compared as exact strings, letter case included.
bool is_hex_form(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::system_category()).message());
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return out;
}

// `inner` lies inside `root`, compared component by component.
bool is_within(const fs::path& root, const fs::path& inner) {
  // Comparing whole components is what keeps siblings apart: for root /a/run, the path /a/run/bin
  // is inside, while /a/runtime is not, though a plain string prefix test would accept it. Both
  // paths must already be canonical, since ".." and links are not resolved here.
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inner.end() || *r != *i) return false;
  // Reached once the root's components are used up, so a path equal to the root also counts as
  // within it.
  return true;
}

// Whether a plain file is at the path, links followed; the cause when the look itself failed.
std::expected<bool, std::string> is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Splits "nothing there" from "could not tell". An absent path goes on and yields false below;
  // only a failed look becomes an error, which callers need because some of them must not take it
  // for absence.
  const auto there = platform::presence_from_look(fs::exists(status), ec);
  if (!there) return std::unexpected(platform::failure_naming(there.error(), path));
  return fs::is_regular_file(status);
}

// One status file per older release, for example runtime-status-NAME.json. The built-in release
// uses plain runtime-status.json instead, so the two kinds never overwrite each other.
fs::path release_status_file(const fs::path& folder, std::string_view release) {
  return folder / ("runtime-status-" + std::string(release) + ".json");
}

// Acts as the allow list for names read from the wanted-releases file. Those names later become
// parts of file paths, so only names compiled into the program get that far.
bool is_older_release(std::string_view release) {
  return std::find(std::begin(training_older_releases), std::end(training_older_releases), release) !=
         std::end(training_older_releases);
}

}  // namespace

// ---- release checks ---------------------------------------------------------------------------

std::expected<std::string, std::string> training_file_sha256(const fs::path& path) { return file_sha256(path); }

// Splits a release name into its two package versions. "mlx-training-0.21.0-0.1.5-quelby.3" gives
// "0.21.0" and "0.1.5"; the build number 3 must be digits but is not returned. Any other shape
// gives nullopt, which callers treat as an unqualified release.
std::optional<std::pair<std::string, std::string>> parse_training_release_name(std::string_view release) {
  constexpr std::string_view prefix = "mlx-training-";
  if (!release.starts_with(prefix)) return std::nullopt;
  std::string_view rest = release.substr(prefix.size());
  auto marker = rest.find("-quelby.");
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view head = rest.substr(0, marker);
  // The marker "-quelby." is 8 characters long, so this offset must change together with the
  // marker text.
  std::string_view build = rest.substr(marker + 8);
  auto dash = head.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The split is at the first dash. A further dash would land in the second version and be refused
  // there, since versions hold only digits and dots.
  std::string_view a = head.substr(0, dash);
  std::string_view b = head.substr(dash + 1);
  if (!all_of(a, is_version_char) || !all_of(b, is_version_char) || !all_of(build, is_ascii_digit)) return std::nullopt;
  return std::pair<std::string, std::string>(a, b);
}

// Decides whether a path from a manifest may be joined to the runtime folder. "a/b", "a//b" and
// "a/./b" pass; "", "/a", "./a" and "a/../b" do not. This is a check of the text alone: links on
// disk are dealt with separately through fs::canonical and is_within.
bool is_plain_relative_path(std::string_view text) {
  if (text.empty()) return false;
  fs::path path(text);
  if (path.has_root_path()) return false;
  bool first = true;
  for (const auto& part : path) {
    // Repeated separators and a "." after the first name fold away; a leading "." does not.
    if (part.empty() || (part == "." && !first)) continue;
    // Any ".." is refused, even one that would stay inside the folder, so no caller has to work
    // out where it leads.
    if (part == "." || part == "..") return false;
    first = false;
  }
  return !first;
}

// Ties the downloaded package record to the release that was asked for: same release name, the
// versions spelled in that name, the expected signing kind and team, and a plain archive path. It
// compares recorded values only; the unpacked files are checked against this record later by
// verify_training_runtime.
std::expected<TrainingPackage, std::string> qualify_training_package(const nlohmann::json& package,
                                                                     std::string_view release) {
  auto read = records::training_runtime::read_training_package_manifest(package);
  if (!read) return std::unexpected(read.error());
  auto versions = parse_training_release_name(release);
  // `versions` is tested before it is dereferenced; moving the comparisons ahead of it would read
  // an empty optional when the name does not parse.
  bool qualified = read->release == release && versions && read->mlx_lm_version == versions->first &&
                   read->mlx_vlm_version == versions->second && read->code_signing == "developer_id" &&
                   read->team_id == build::apple_team_id && is_plain_relative_path(read->archive);
  if (!qualified) return std::unexpected(std::string("training runtime pack is not the qualified Developer-ID release"));
  return *read;
}

// Checks each file listed in the manifest against its digest, stopping at the first failure. An
// empty list is an error, so a manifest cannot pass by naming nothing.
std::expected<void, std::string> verify_training_files(const fs::path& runtime, const TrainingManifest& manifest) {
  if (manifest.files.empty() || manifest.files.size() > kMaxInventoryFiles)
    return std::unexpected(std::string("training runtime file inventory has an invalid size"));
  std::error_code ec;
  // The root is made canonical too, because the files below are compared with it in canonical
  // form. If the runtime folder were reached through a link, comparing with the path as given
  // would reject every file.
  fs::path root = fs::canonical(runtime, ec);
  if (ec) return std::unexpected("canonicalize runtime: " + ec.message());
  for (const auto& [path, digest] : manifest.files) {
    if (!is_plain_relative_path(path) || !is_hex_form(digest))
      return std::unexpected("unsafe runtime manifest entry " + path);
    // canonical follows links and fails on a missing file, so absence is reported here. A link to
    // a place inside the runtime is accepted; one leading outside fails the next test.
    fs::path full = fs::canonical(runtime / path, ec);
    if (ec) return std::unexpected("resolve runtime file " + path + ": " + ec.message());
    if (!is_within(root, full)) return std::unexpected("runtime file escapes its root: " + path);
    auto file = is_regular_file_followed(full);
    if (!file) return std::unexpected("look at runtime file " + path + ": " + file.error());
    if (!*file) return std::unexpected("runtime file escapes its root: " + path);
    auto actual = training_file_sha256(full);
    if (!actual) return std::unexpected(actual.error());
    if (*actual != digest) return std::unexpected("training runtime checksum mismatch: " + path);
  }
  return {};
}

// Checks that the license inventory is the one the package and the manifest both name, that it
// describes the same dependencies as the manifest, and that each license file it lists is on disk
// with the recorded size and digest. The inventory's digest must match in three places before its
// text is parsed: the package record, the file on disk and the manifest's file list.
std::expected<void, std::string> verify_training_licenses(const fs::path& runtime, const TrainingManifest& manifest,
                                                          const TrainingPackage& package) {
  const std::string mismatch = "training license inventory checksum mismatch";
  if (manifest.license_inventory_path != training_license_name ||
      !is_plain_relative_path(manifest.license_inventory_path) || !is_hex_form(manifest.license_inventory_sha256))
    return std::unexpected(std::string("training runtime has an unauthenticated license inventory"));
  if (package.license_inventory_sha256 != manifest.license_inventory_sha256) return std::unexpected(mismatch);
  auto digest = training_file_sha256(runtime / training_license_name);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != manifest.license_inventory_sha256) return std::unexpected(mismatch);
  auto listed = manifest.files.find(std::string(training_license_name));
  if (listed == manifest.files.end() || listed->second != manifest.license_inventory_sha256)
    return std::unexpected(mismatch);
  auto text = read_text(runtime / training_license_name);
  if (!text) return std::unexpected("read training license inventory: " + text.error());
  auto inventory = records::parse_license_inventory(*text);
  if (!inventory) return std::unexpected("parse training license inventory: " + inventory.error());
  // One count has to agree in five places: the inventory's own figure, its component list, the
  // manifest's dependencies, and the license counts of package and manifest. Zero is refused.
  const std::uint64_t count = inventory->component_count;
  bool belongs = inventory->schema_version == 1 && inventory->runtime_release == manifest.release &&
                 inventory->python_version.starts_with(manifest.python_version + ".") &&
                 inventory->requirements_lock_sha256 == manifest.requirements_lock_sha256 && count != 0 &&
                 count == inventory->components.size() && count == manifest.dependencies.size() &&
                 count == package.license_component_count && count == manifest.license_component_count;
  if (!belongs) return std::unexpected(std::string("training license inventory has an unqualified release"));
  // Points into manifest.dependencies, so the map is valid only while the manifest lives
  // unchanged, which the const reference covers for this call. Refusing duplicates matters for the
  // pairing below.
  std::map<std::string, const records::RuntimeDependency*> dependencies;
  for (const auto& dep : manifest.dependencies)
    if (!dependencies.emplace(dep.normalized_name, &dep).second)
      return std::unexpected(std::string("training runtime dependency inventory has duplicates"));
  std::error_code ec;
  fs::path root = fs::canonical(runtime, ec);
  if (ec) return std::unexpected("canonicalize runtime: " + ec.message());
  // Component names must be unique as well. With equal counts, unique names on both sides and each
  // component found among the dependencies, the two lists match one to one, so no dependency is
  // left without a license entry.
  std::set<std::string> seen_components;
  for (const auto& component : inventory->components) {
    bool well_formed = component.kind == "python-distribution" && !component.name.empty() &&
                       !component.normalized_name.empty() && !component.version.empty() &&
                       is_hex_form(component.metadata_sha256) &&
                       (component.license_metadata_sha256.empty() || is_hex_form(component.license_metadata_sha256)) &&
                       seen_components.insert(component.normalized_name).second;
    if (!well_formed) return std::unexpected("invalid training license component " + component.normalized_name);
    // Any one of the four kinds of evidence is enough; a component is refused only when all of
    // them are empty.
    if (component.declared_license_expression.empty() && component.license_metadata_value.empty() &&
        component.license_classifiers.empty() && component.license_files.empty())
      return std::unexpected("training dependency " + component.name + " has no license evidence");
    auto dep = dependencies.find(component.normalized_name);
    if (dep == dependencies.end())
      return std::unexpected("training dependency " + component.name + " is absent from runtime manifest");
    const auto& d = *dep->second;
    if (d.name != component.name || d.version != component.version ||
        d.declared_license_expression != component.declared_license_expression ||
        d.license_classifiers != component.license_classifiers ||
        d.license_file_count != component.license_files.size())
      return std::unexpected("training dependency " + component.name + " license summary mismatch");
    // Kept per component, so two components may share one license file, but a single component may
    // not list the same path twice and thereby inflate its file count.
    std::set<std::string> seen_paths;
    for (const auto& file : component.license_files) {
      if (!is_plain_relative_path(file.path) || !is_hex_form(file.sha256) || !seen_paths.insert(file.path).second)
        return std::unexpected("unsafe training license file " + file.path);
      const std::string file_mismatch = "training license file checksum mismatch: " + file.path;
      fs::path full = fs::canonical(runtime / file.path, ec);
      if (ec) return std::unexpected("resolve training license file " + file.path + ": " + ec.message());
      if (!is_within(root, full)) return std::unexpected(file_mismatch);
      auto plain_file = is_regular_file_followed(full);
      if (!plain_file) return std::unexpected("look at training license file " + file.path + ": " + plain_file.error());
      if (!*plain_file) return std::unexpected(file_mismatch);
      // The size comes first because it is cheap; a file of the wrong length is refused without
      // being hashed.
      auto size = fs::file_size(full, ec);
      if (ec) return std::unexpected("stat training license file " + file.path + ": " + ec.message());
      if (size != file.size_bytes) return std::unexpected(file_mismatch);
      auto actual = training_file_sha256(full);
      if (!actual) return std::unexpected(actual.error());
      if (*actual != file.sha256) return std::unexpected(file_mismatch);
      // The manifest must list the same file with the same digest, so the inventory cannot
      // introduce a license file of its own.
      auto in_files = manifest.files.find(file.path);
      if (in_files == manifest.files.end() || in_files->second != file.sha256) return std::unexpected(file_mismatch);
    }
  }
  return {};
}

// Verifies a whole runtime folder and returns its parsed manifest. It works on whatever folder it
// is given, which lets installation run it on the staging copy. Order matters: the manifest's
// digest is matched with the package before its contents are used, and its release fields are
// checked before its file list is followed.
std::expected<TrainingManifest, std::string> verify_training_runtime(const fs::path& runtime,
                                                                     const TrainingPackage& package,
                                                                     std::string_view release) {
  auto versions = parse_training_release_name(release);
  if (!versions) return std::unexpected(std::string("training runtime release name is invalid"));
  fs::path manifest_path = runtime / training_manifest_name;
  auto digest = training_file_sha256(manifest_path);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != package.manifest_sha256)
    return std::unexpected(std::string("training runtime manifest checksum mismatch"));
  auto text = read_text(manifest_path);
  if (!text) return std::unexpected("read training runtime manifest: " + text.error());
  auto manifest = records::training_runtime::parse_training_runtime_manifest(*text);
  if (!manifest) return std::unexpected("parse training runtime manifest: " + manifest.error());
  bool qualified = manifest->schema_version == 1 && manifest->release == release &&
                   manifest->mlx_lm_version == versions->first && manifest->mlx_vlm_version == versions->second &&
                   manifest->python_version == "3.12" && is_hex_form(manifest->requirements_lock_sha256) &&
                   !manifest->dependencies.empty();
  if (!qualified) return std::unexpected(std::string("training runtime manifest has an unqualified release"));
  if (auto files = verify_training_files(runtime, *manifest); !files) return std::unexpected(files.error());
  if (auto licenses = verify_training_licenses(runtime, *manifest, package); !licenses)
    return std::unexpected(licenses.error());
  // The interpreter is also matched directly with the package record, so its check does not depend
  // on the manifest listing it.
  auto python = training_file_sha256(runtime / training_python);
  if (!python) return std::unexpected(python.error());
  if (*python != package.python_sha256) return std::unexpected(std::string("training Python checksum mismatch"));
  return *manifest;
}

// ---- the pack on disk -------------------------------------------------------------------------

std::expected<fs::path, std::string> training_root() {
  // A home path that is not valid UTF-8 is treated like no home at all. Callers then carry on
  // without a folder: the status line is built with no stored status, and the install pass returns
  // an empty text.
  auto home = platform::user_home_dir();
  if (!home || !foundation::is_valid_utf8(home->string())) return std::unexpected(std::string("no $HOME"));
  return *home / ".k2k" / "training";
}

// A missing, unreadable or malformed status all give nullopt. For an older release that means
// neither installed nor recently failed, so it can become pending; for the built-in release it
// stops both installing and pruning.
std::optional<TrainingStatus> read_training_status(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  auto status = records::training_runtime::parse_training_runtime_status(*text);
  if (!status) return std::nullopt;
  return *status;
}

// Reads the names of older releases something still needs. A damaged file counts as an empty list
// rather than an error, and unknown names, non-strings and repeats are dropped while the file's
// order is kept.
std::vector<std::string> wanted_training_releases(const fs::path& folder) {
  std::vector<std::string> wanted;
  fs::path file = folder / "wanted-releases.json";
  // lstat looks at the name itself, so a symbolic link is not followed but ignored like any other
  // non-regular file. The size test here avoids loading a large file at all; the one after reading
  // covers a file that grew in between.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kWantedFileCap)
    return wanted;
  auto text = read_text(file);
  if (!text || text->size() > kWantedFileCap) return wanted;
  // With exceptions switched off, bad JSON comes back as a discarded value, which has to be tested
  // before use.
  nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return wanted;
  auto releases = document.find("releases");
  if (releases == document.end() || !releases->is_array()) return wanted;
  for (const auto& element : *releases) {
    if (!element.is_string()) continue;
    const auto& name = element.get_ref<const std::string&>();
    if (is_older_release(name) && std::find(wanted.begin(), wanted.end(), name) == wanted.end())
      wanted.push_back(name);
  }
  return wanted;
}

// A quick check for each pass: the status must say installed for this release and its versions,
// and the manifest on disk must still have the recorded digest. The other files are not hashed
// again, as that was done at installation.
bool training_release_installed(const fs::path& folder, std::string_view release) {
  auto status = read_training_status(release_status_file(folder, release));
  if (!status || status->state != "installed" || status->release != release) return false;
  auto versions = parse_training_release_name(release);
  if (!versions || status->mlx_lm_version != versions->first || status->mlx_vlm_version != versions->second)
    return false;
  fs::path runtime = folder / "runtimes" / release;
  auto digest = training_file_sha256(runtime / training_manifest_name);
  // An empty recorded digest stands for none: it matches only a manifest that cannot be read.
  std::string recorded = status->manifest_sha256;
  if ((digest ? *digest : std::string()) != recorded) return false;
  // A release whose interpreter could not be looked at may well be in place: taken for missing it
  // would be downloaded and installed over; the next pass looks again.
  auto interpreter = is_regular_file_followed(runtime / training_python);
  return !interpreter || *interpreter;
}

bool training_release_failed_recently(const fs::path& folder, std::string_view release, std::uint64_t now) {
  auto status = read_training_status(release_status_file(folder, release));
  if (!status || status->state != "error") return false;
  // Guards the unsigned subtraction, which would wrap to a huge age if the clock had been set
  // back. A status from the future counts as just written. With updated_at 1000, the release is
  // held back at 4599 (age 3599) and may be tried again at 4600.
  std::uint64_t age = status->updated_at > now ? 0 : now - status->updated_at;
  return age < kFailureRetryAfter;
}

// Wanted releases that are neither in place nor recently failed, in the order of the wanted file.
// The list is empty until the built-in release is installed, so older ones never go ahead of it.
std::vector<std::string> pending_training_releases(const fs::path& folder) {
  auto status = read_training_status(folder / "runtime-status.json");
  if (!status || status->state != "installed" || status->release != training_builtin_release) return {};
  std::uint64_t now = unix_seconds_now();
  std::vector<std::string> pending;
  for (auto& release : wanted_training_releases(folder))
    if (!training_release_installed(folder, release) && !training_release_failed_recently(folder, release, now))
      pending.push_back(std::move(release));
  return pending;
}

std::expected<std::string, std::string> install_training_runtime(const fs::path& folder, const fs::path& archive,
                                                                 const TrainingPackage& package,
                                                                 std::string_view release) {
  // The texts name the steps of the installation and are matched by position, so their order must
  // stay as it is.
  PackInstallTexts texts{"create training runtime root", "clear training staging", "create training staging",
                         "extract training runtime pack", "clear training rollback",
                         "stage previous training runtime", "activate training runtime"};
  auto installed = install_pack_runtime(
      folder / "runtimes", release, archive,
      [&](const fs::path& staging) -> std::expected<void, std::string> {
        auto verified = verify_training_runtime(staging, package, release);
        if (!verified) return std::unexpected(verified.error());
        return {};
      },
      texts);
  if (!installed) return std::unexpected(installed.error());
  return "installed signed MLX Training Runner " + std::string(release);
}

// Removes older releases that are neither wanted nor recently used, and returns the names of those
// fully removed. A failure is logged and skips only that release, which is tried again on a later
// pass because the decision is made afresh from what is on disk.
std::vector<std::string> prune_training_runtimes(const fs::path& folder, std::uint64_t now) {
  const fs::path runtimes = folder / "runtimes";
  auto status = read_training_status(folder / "runtime-status.json");
  // Nothing goes while the built-in release's interpreter cannot be told to be there.
  auto builtin = is_regular_file_followed(runtimes / training_builtin_release / training_python);
  if (!status || status->state != "installed" || status->release != training_builtin_release || !builtin || !*builtin)
    return {};
  auto wanted = wanted_training_releases(folder);
  // Runtimes and rollback copies go by a rename aside, so none is ever half there under its name
  // (a half rollback copy would be put back as the runtime); what such removals cut short goes here.
  common::finish_removals_in(runtimes);
  if (auto failed = common::remove_kept_path(runtimes / (std::string(training_builtin_release) + ".previous")))
    std::cerr << "training runtime " << training_builtin_release
              << " rollback copy not removed yet: " << platform::outside_text(*failed) << "\n";
  auto recent = [&](const fs::path& path) {
    struct stat st {};
    // A look that failed keeps the release: only a name surely absent is no sign of recent use.
    if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    std::int64_t modified = st.st_mtim.tv_sec;
    // Signed, so that it can be compared with file times. A modification time ahead of the clock
    // counts as recent; one exactly 2592000 seconds old no longer does.
    std::int64_t current = static_cast<std::int64_t>(now);
    return modified > current || current - modified < kRecentSeconds;
  };
  std::vector<std::string> removed;
  for (std::size_t position = 0; position < std::size(training_older_releases); ++position) {
    const std::string release(training_older_releases[position]);
    const fs::path status_file = release_status_file(folder, release);
    const fs::path runtime = runtimes / release;
    const fs::path previous = runtimes / (release + ".previous");
    // The first entry of training_older_releases is kept unconditionally, so the order of that
    // array decides which older release survives even when unwanted and untouched.
    bool keep = position == 0 || std::find(wanted.begin(), wanted.end(), release) != wanted.end() ||
                recent(status_file) || recent(runtime);
    if (keep) {
      // A rollback copy beside no release is the earlier runtime that could not be put back: it
      // goes back at the next start, so it stays.
      // A look at the release that failed keeps the copy too.
      if (auto present = platform::name_present(runtime); present && *present)
        if (auto failed = common::remove_kept_path(previous))
          std::cerr << "training runtime " << platform::outside_text(release)
                    << " rollback copy not removed yet: " << platform::outside_text(*failed) << "\n";
      continue;
    }
    // A look that failed is no absence: the status would stay while the runtime it names went, or
    // the other way round. The release waits for a look that answers.
    const auto has_status = platform::name_present(status_file);
    const auto has_runtime = platform::name_present(runtime);
    const auto has_previous = platform::name_present(previous);
    if (!has_status || !has_runtime || !has_previous) {
      const auto& failed = !has_status ? has_status : !has_runtime ? has_runtime : has_previous;
      std::cerr << "training runtime " << platform::outside_text(release)
                << " not removed yet: " << platform::outside_text(failed.error().text()) << "\n";
      continue;
    }
    // Nothing of this release is on disk, so it is passed over and not reported as removed.
    if (!*has_status && !*has_runtime && !*has_previous) continue;
    // The status goes first. If a later removal fails, the release already reads as not installed,
    // and the next pass still finds the leftover runtime or rollback copy. A default OsStatus
    // stands for success when there is no status file.
    if (auto removed = *has_status ? platform::remove_own_file(status_file) : platform::OsStatus{}; !removed) {
      std::cerr << "training runtime " << platform::outside_text(release)
                << " not removed yet: " << platform::outside_text(removed.error().text()) << "\n";
      continue;
    }
    // The result is set when the removal failed, the reverse of the status removal above, so the
    // test must not be negated.
    if (auto failed = common::remove_kept_path(runtime)) {
      std::cerr << "training runtime " << platform::outside_text(release)
                << " not removed yet: " << platform::outside_text(*failed) << "\n";
      continue;
    }
    if (auto failed = common::remove_kept_path(previous)) {
      std::cerr << "training runtime " << platform::outside_text(release)
                << " not removed yet: " << platform::outside_text(*failed) << "\n";
      continue;
    }
    removed.push_back(release);
  }
  return removed;
}

records::RuntimePackStatus training_pack_status() {
  std::optional<TrainingStatus> stored;
  if (auto root = training_root()) stored = read_training_status(*root / "runtime-status.json");
  return pack_status_line(foundation::native_text("native.training.name", "MLX training"), training_builtin_release,
                          stored, "native.training.waiting_for_sign_in",
                          "Sign in to download the qualified MLX training runtime pack.");
}

// Builds and writes one status record. When a package is given, its release name wins over the
// argument and its versions and digests are recorded; without one those fields keep their
// defaults.
void write_training_status(const fs::path& folder, std::string_view file_name, std::string_view release,
                           std::string_view state, const std::optional<TrainingPackage>& package,
                           const foundation::NativeError& detail) {
  TrainingStatus status;
  status.engine = "mlx_training";
  status.state = std::string(state);
  status.release = package ? package->release : std::string(release);
  if (package) {
    status.mlx_lm_version = package->mlx_lm_version;
    status.mlx_vlm_version = package->mlx_vlm_version;
    status.archive_sha256 = package->archive_sha256;
    status.manifest_sha256 = package->manifest_sha256;
    status.python_sha256 = package->python_sha256;
    status.code_signing = package->code_signing;
    status.team_id = package->team_id;
  }
  stamp_status(status, detail, unix_seconds_now());
  // The status only reports; a failed write leaves the earlier one and is said where it is seen.
  const std::string text = records::training_runtime::training_runtime_status_to_json(status);
  if (auto written = write_status_file(folder, file_name, text); !written)
    std::cerr << "couldn't write the training runtime status: " << platform::outside_text(written.error().text())
              << std::endl;
}

void write_training_release_status(const fs::path& folder, std::string_view release, std::string_view state,
                                   const std::optional<TrainingPackage>& package,
                                   const foundation::NativeError& detail) {
  // The name comes from release_status_file, the same function the readers use, so writer and
  // readers cannot drift apart. Only the file name is passed on because the folder is a separate
  // argument.
  write_training_status(folder, release_status_file(folder, release).filename().string(), release, state, package,
                        detail);
}

// Installs the pending releases one after another and returns their messages joined with "; ", or
// an empty text when there is no token, no home folder or nothing to do. One release failing does
// not stop the next.
std::string install_wanted_training_releases(std::string_view base_url, const std::optional<std::string>& token,
                                             const fs::path& download_folder) {
  if (!token) return {};
  auto root = training_root();
  if (!root) return {};
  std::vector<std::string> messages;
  for (const auto& release : pending_training_releases(*root)) {
    auto outcome = [&]() -> std::expected<std::pair<std::string, TrainingPackage>, foundation::NativeError> {
      auto pack = fetch_runtime_pack(base_url, token, training_pack, release, download_folder);
      if (!pack) return std::unexpected(pack.error());
      // Qualifying must come before installing, since the installation checks the files against
      // the digests in this package record.
      auto package = qualify_training_package(pack->package(), release);
      if (!package) return std::unexpected(foundation::NativeError::plain(package.error()));
      auto installed = install_training_runtime(*root, pack->path(), *package, release);
      if (!installed) return std::unexpected(foundation::NativeError::plain(installed.error()));
      return std::pair{*installed, *package};
      // The archive goes with `pack` at the end of this scope, whatever the outcome.
    }();
    if (outcome) {
      // The package has to be recorded here: training_release_installed compares the stored
      // versions and manifest digest, and without them the release would be fetched again on the
      // next pass.
      write_training_release_status(*root, release, "installed", outcome->second, foundation::NativeError::plain(""));
      messages.push_back(outcome->first);
    } else {
      messages.push_back("MLX Training Runner " + release + ": " + foundation::localize_message(outcome.error()));
      // The "error" state is what training_release_failed_recently looks for, so writing it is
      // what keeps a failing release from being downloaded on every pass.
      write_training_release_status(*root, release, "error", std::nullopt, outcome.error());
    }
  }
  std::string joined;
  for (const auto& message : messages) joined += (joined.empty() ? "" : "; ") + message;
  return joined;
}

}  // namespace quelby::packs
