// The trust document: the host id this computer is bound to and the global signing keys the helper
// accepts, and "install-trust", which writes it.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace quelby::it_helper {

inline constexpr const char* global_key_id = "quelby-global-cell-v1";

struct Trust {
  std::string host_id;
  std::map<std::string, std::string> global_keys;  // id -> key text, ascending byte order
};

// The keys built into this helper: id -> key text.
const std::map<std::string, std::string>& built_in_global_keys();

bool is_valid_host_id(std::string_view text);

// "trust_invalid", "trust_invalid_host_id" or "trust_invalid_keys" on failure.
std::expected<Trust, std::string> parse_trust(std::string_view bytes);
// {"host_id":…,"global_keys":{…}}, compact, no line break.
std::string trust_to_json(const Trust& trust);
// The document's entries that equal a built-in one (same id, same decoded key bytes).
std::map<std::string, std::string> trusted_global_keys(const Trust& trust);
// "trust_missing", "trust_unsafe" or "trust_invalid" on failure.
std::expected<Trust, std::string> load_trust();

// The "install-trust" command: reads the document from `in_fd`, answers on `out_fd`, reports
// failures on `err_fd`. Returns the exit code.
int install_trust(bool replace, int in_fd, int out_fd, int err_fd);

}  // namespace quelby::it_helper
