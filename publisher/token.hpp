// The publish token: asked of the coordinator with the agent's bearer credential.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace quelby::publisher {

struct TokenResponse {
  std::string url;
  std::string room;
  std::string token;
  std::string identity;  // read, not used
};

struct TokenRequestOptions {
  // The whole exchange, redirects included.
  std::chrono::milliseconds limit{30'000};
};

// POST <coord>/fleet/agents/<agent>/livekit-publish-token with "Authorization: Bearer <cred>".
// The agent name is percent-encoded as one path step; plain http is refused except to a loopback
// host; the credential never follows a redirect to another origin and never appears in an error.
std::expected<TokenResponse, std::string> fetch_token(const std::string& coord, const std::string& agent,
                                                      const std::string& cred, const TokenRequestOptions& options = {});

// The request address for a coordinator base and an agent name.
std::string token_url(const std::string& coord, const std::string& agent);

}  // namespace quelby::publisher
