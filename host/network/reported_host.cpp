/*
 * Asks the host daemon for this computer's id and words the refusal without a session; a failed
 * request stays an error.
 */
#include "host/network/reported_host.hpp"

#include "host/clients/daemon.hpp"
#include "host/clients/json_text.hpp"
#include "host/foundation/error_text.hpp"

namespace quelby::network {

std::string sign_in_first_error() {
  return foundation::tag_host_error_str("sign in first", foundation::host_error_code::signed_out);
}

std::expected<std::optional<std::string>, std::string> reported_host_id() {
  auto info = clients::get_host_info();
  if (!info) return std::unexpected(info.error());
  auto id = clients::string_member(*info, "host_id");
  // A missing and an empty id both become an empty optional.
  if (!id || id->empty()) return std::optional<std::string>();
  return id;
}

}  // namespace quelby::network
