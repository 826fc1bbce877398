#include "it-helper/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "it-helper/canonical.hpp"
#include "it-helper/entry.hpp"
#include "it-helper/journal.hpp"
#include "it-helper/json.hpp"
#include "it-helper/state.hpp"
#include "platform/accounts.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/security.hpp"

#ifndef QUELBY_IT_HELPER_GLOBAL_KEY
#error "QUELBY_IT_HELPER_GLOBAL_KEY must be set by the build"
#endif

namespace quelby::it_helper {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t max_json_depth = 127;
constexpr std::size_t max_keys = 16;
constexpr std::size_t max_key_id = 128;
}  // namespace

const std::map<std::string, std::string>& built_in_global_keys() {
  static const std::map<std::string, std::string> keys = {{global_key_id, QUELBY_IT_HELPER_GLOBAL_KEY}};
  return keys;
}

bool is_valid_host_id(std::string_view text) {
  if (text.size() != 21 || !text.starts_with("host_")) return false;
  for (char c : text.substr(5)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<Trust, std::string> parse_trust(std::string_view bytes) {
  auto value = parse_json(bytes, max_json_depth);
  if (!value) return std::unexpected("trust_invalid");
  const Json* host_id = nullptr;
  const Json* keys = nullptr;
  if (value->is_object()) {
    if (value->members().size() != 2 || value->count("host_id") != 1 || value->count("global_keys") != 1) {
      return std::unexpected("trust_invalid");
    }
    host_id = value->find("host_id");
    keys = value->find("global_keys");
  } else if (value->is_array() && value->items().size() == 2) {
    host_id = &value->items()[0];
    keys = &value->items()[1];
  } else {
    return std::unexpected("trust_invalid");
  }
  if (!host_id->is_string() || !keys->is_object()) return std::unexpected("trust_invalid");
  Trust trust;
  trust.host_id = host_id->as_string();
  for (const auto& [id, key] : keys->members()) {
    if (!key.is_string()) return std::unexpected("trust_invalid");
    trust.global_keys[id] = key.as_string();
  }
  if (!is_valid_host_id(trust.host_id)) return std::unexpected("trust_invalid_host_id");
  if (trust.global_keys.empty() || trust.global_keys.size() > max_keys) return std::unexpected("trust_invalid_keys");
  for (const auto& [id, key] : trust.global_keys) {
    if (id.empty() || id.size() > max_key_id || !decode_public_key(key)) return std::unexpected("trust_invalid_keys");
  }
  return trust;
}

std::string trust_to_json(const Trust& trust) {
  Json keys = Json::object();
  for (const auto& [id, key] : trust.global_keys) keys.set(id, Json::string(key));
  Json doc = Json::object();
  doc.set("host_id", Json::string(trust.host_id));
  doc.set("global_keys", std::move(keys));
  return write_json(doc);
}

std::map<std::string, std::string> trusted_global_keys(const Trust& trust) {
  std::map<std::string, std::string> out;
  for (const auto& [id, key] : trust.global_keys) {
    auto built_in = built_in_global_keys().find(id);
    if (built_in == built_in_global_keys().end()) continue;
    auto mine = decode_base64url(key);
    auto theirs = decode_base64url(built_in->second);
    if (mine && theirs && *mine == *theirs) out[id] = key;
  }
  return out;
}

std::expected<Trust, std::string> load_trust() {
  fs::path folder = it_helper_state_dir();
  if (!open_safe_folder(folder)) return std::unexpected("trust_missing");
  auto bytes = read_state_file(folder / "trust.json", trust_file_cap);
  if (!bytes) return std::unexpected("trust_unsafe");
  if (!*bytes) return std::unexpected("trust_missing");
  auto trust = parse_trust(**bytes);
  if (!trust) return std::unexpected("trust_invalid");
  return trust;
}

namespace {

int fail(int err_fd, std::string_view text) {
  write_text(err_fd, "quelby-it-helper: " + std::string(text) + "\n");
  return 1;
}

// A folder on the way to the state folder may be owned only by the service account or
// Administrators and writable by nobody else: another account that owns one could move the state
// folder away and put its own in place.
bool is_safe_ancestor(const fs::path& folder) { return open_safe_folder(folder).has_value(); }

// The shared folders on the way are made 0755 outright, whatever the caller's umask: 000 would open
// them to other accounts (and the check below would then refuse them for good).
constexpr mode_t shared_folder_mode = 0755;

// Quelby and Quelby\Host are this helper's own folders: one the service account owns but an older
// run (under umask 000) left open to every account is closed again, rather than refused for good.
// A folder another account owns is left alone, and refused below.
void close_to_other_writers(const fs::path& folder) {
  auto handle = platform::open_folder_no_follow(folder);
  struct stat st{};
  if (!handle || ::fstat(handle->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid != platform::service_account_uid() || (st.st_mode & 022) == 0) return;
  ::fchmod(handle->get(), st.st_mode & 07755);
}

std::expected<void, std::string> secure_state_folder(const fs::path& folder) {
  fs::path parent = folder.parent_path();
  if (auto ec = platform::create_folders_with_mode(parent, shared_folder_mode)) {
    return std::unexpected("create " + parent.string() + ": " + ec.message());
  }
  for (const fs::path& above : {parent.parent_path(), parent}) {
    close_to_other_writers(above);
    if (!is_safe_ancestor(above)) {
      return std::unexpected("secure " + folder.string() + ": " + above.string() +
                             " belongs to another account or others may change it");
    }
  }
  constexpr const char* sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  auto descriptor = platform::parse_sddl(std::string("O:SY") + sddl);
  if (!descriptor) return std::unexpected("security descriptor");
  (void)platform::create_folder_with_mode(folder, 0700);
  auto handle = platform::open_folder_no_follow(folder);
  if (!handle) {
    struct stat lst{};
    bool not_a_folder = ::lstat(folder.c_str(), &lst) == 0 && !S_ISDIR(lst.st_mode);
    return std::unexpected("secure " + folder.string() +
                           (not_a_folder ? ": it is a reparse point or not a folder" : ": cannot open it"));
  }
  struct stat st{};
  if (::fstat(handle->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("secure " + folder.string() + ": it is a reparse point or not a folder");
  }
  if (::fchown(handle->get(), platform::service_account_uid(), 0) != 0 || ::fchmod(handle->get(), 0700) != 0) {
    return std::unexpected("secure " + folder.string() + ": error " +
                           std::to_string(platform::win_code_from_errno(errno)));
  }
  // The parents are root-only, so nobody can have swapped the folder since it was opened.
  if (auto applied = platform::apply_dacl(folder, descriptor->dacl, platform::se_control::dacl_protected);
      !applied) {
    return std::unexpected("secure " + folder.string() + ": error " + std::to_string(applied.error().code));
  }
  if (!open_safe_folder(folder)) return std::unexpected(folder.string() + " is not root-only");
  return {};
}

}  // namespace

int install_trust(bool replace, int in_fd, int out_fd, int err_fd) {
  if (!is_local_system()) return fail(err_fd, "install-trust must run as root (LocalSystem on Windows)");
  auto input = read_capped_descriptor(in_fd, trust_file_cap);
  if (!input) return fail(err_fd, "the trust document is unreadable or too large");
  auto trust = parse_trust(*input);
  if (!trust) return fail(err_fd, trust.error());
  auto trusted = trusted_global_keys(*trust);
  if (trusted.empty()) {
    return fail(err_fd, "none of these keys is one this helper trusts (a newer helper may be needed)");
  }
  fs::path folder = it_helper_state_dir();
  if (auto secured = secure_state_folder(folder); !secured) return fail(err_fd, secured.error());
  fs::path trust_path = folder / "trust.json";
  // Under the journal lock, so that no journal pass of a request still running for the old host
  // reads or writes the journal half-way; the lock is held until the new trust is in place. The
  // trust in force is read under it too: every writer of the trust file holds it, so what this run
  // decides by (another host, whose journal to set aside) is what it then replaces, never a trust
  // another install saved while this one waited. A temporary of the trust file that no lock holder
  // writes is one a writer killed half-way left, which the daily sweep takes.
  auto lock = journal_lock(folder);
  if (!lock) {
    if (lock.error() == journal_lock_timed_out)
      return fail(err_fd, "the journal is in use (" + lock.error() + "); nothing was changed");
    return fail(err_fd, "the journal could not be locked (" + lock.error() + "); nothing was changed");
  }
  platform::JudgedFile judged;
  auto existing = read_state_file(trust_path, trust_file_cap, &judged);
  std::optional<std::string> other_host;
  if (!existing) {
    if (!replace) return fail(err_fd, "the existing trust file is not root-only; pass --replace");
    // Not deleted: the new file is written over it, and until then the old one stays in force.
  } else if (*existing) {
    auto old = parse_trust(**existing);
    if (!old) {
      // A trust file that does not read as one (another build's, a disk that changed it) may be the
      // only record of the host this computer was set up for: it is kept beside the new one as
      // "trust.json.torn", never written over unseen.
      if (auto kept = platform::set_torn_file_aside_by_a_second_name(trust_path, judged); !kept) {
        return fail(err_fd, "the trust file in place does not read as one and could not be kept (" +
                                platform::failure_naming(kept.error(), trust_path) + "); nothing was changed");
      }
    } else if (old->host_id != trust->host_id) {
      if (!replace) return fail(err_fd, "this computer is set up as " + old->host_id + "; pass --replace to change it");
      other_host = old->host_id;
    }
  }
  if (other_host) {
    // The journal in place is made to say whose it is, so that it waits for that host instead of
    // being taken for the next one's: a host put back later finds its answers, spent approvals and
    // record revision as they were.
    if (auto claimed = claim_journal(folder, *other_host); !claimed) {
      return fail(err_fd, "the old host's journal could not be set aside (" + claimed.error() + "); nothing was changed");
    }
  }
  if (auto written = write_state_file(trust_path, trust_to_json(*trust)); !written) return fail(err_fd, written.error());
  Json ids = Json::array();
  for (const auto& [id, key] : trusted) ids.items().push_back(Json::string(id));
  Json answer = Json::object();
  answer.set("host_id", Json::string(trust->host_id));
  answer.set("ok", Json::boolean(true));
  answer.set("trusted_key_ids", std::move(ids));
  write_text(out_fd, write_json(answer) + "\n");
  return 0;
}

}  // namespace quelby::it_helper
