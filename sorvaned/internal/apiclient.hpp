// The daemon's only way to the realm's controller: JSON requests over HTTPS with TLS 1.3 (plain
// HTTP only to a loopback controller of this process's account, and only when the caller allows
// it), pinned to a private CA when one is given, each bounded to 30 s and its answer in size,
// without following redirects.
// Non-success answers become errors whose kind callers test ("node is revoked" …).
#pragma once

#include <optional>
#include <string>

#include "sorvaned/internal/error.hpp"
#include "sorvaned/internal/records.hpp"

namespace quelby::sorvaned {

// The text of an error kind ("node is revoked" …); empty for none.
std::string_view error_kind_text(ErrorKind kind);
// The kind of a controller answer with that status and message.
ErrorKind response_error_kind(int status, const std::string& message);

class ControllerClient {
 public:
  // `ca_pem`: the bytes of the controller CA file, read once by the caller (none: the system's
  // trusted roots).
  static Result<ControllerClient> create(std::string url, const std::optional<std::string>& ca_pem,
                                         bool allow_loopback_http);

  Result<Bundle> enroll(const std::string& grant_token, const std::string& public_key_pem) const;
  Result<Bundle> renew(const std::string& node_token) const;
  Result<NodeStatus> status(const std::string& node_token, bool include_profile) const;
  Status report_runtime_status(const std::string& node_token, const RuntimeStatus& status) const;

  const std::string& base_url() const { return base_url_; }

 private:
  // The answer body when one is wanted (none for 204 or when not wanted).
  Result<std::optional<nlohmann::json>> call(const char* method, const std::string& path, const std::string& token,
                                             const std::optional<std::string>& body, bool want_answer) const;

  std::string base_url_;
  std::optional<std::string> ca_pem_;
  // Plain HTTP to a loopback controller: each connection's server end is checked for its owner.
  bool loopback_http_ = false;
};

}  // namespace quelby::sorvaned
