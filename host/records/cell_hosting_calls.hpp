// How the Cell hosting steps reach the coordinator: one call per request through a function object,
// so that the steps do not depend on the client that carries them. The service clients supply the
// base address, the owner's bearer token and the transport; tests put a loopback server behind it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/native_error.hpp"

namespace quelby::records {

struct CellCoordinatorRequest {
  std::string method;
  // Path below the coordinator's base address, query included; identifiers already encoded.
  std::string target;
  // A JSON body; none sends the request without a body (length 0).
  std::optional<std::string> json_body;
  // What a failed exchange reports before the client's text ("discover Vizavuru Dizo").
  std::string action;
  // A refusal is reported by its status alone, without reading the body.
  bool refusal_without_body = false;
};

struct CellCoordinatorAnswer {
  std::uint16_t status = 0;
  std::string body;
  // The address the request went to, as the client names it in its own messages.
  std::string url;
};

// The request with the owner's session; a failure when no answer arrived (the client's text).
using CellCoordinatorCall =
    std::function<std::expected<CellCoordinatorAnswer, foundation::NativeError>(const CellCoordinatorRequest&)>;

// An identifier taken from a coordinator answer, as one path segment: percent-encoded; an empty
// identifier, "." and ".." are refused, since they would name another resource.
std::expected<std::string, foundation::NativeError> identifier_path_segment(std::string_view what,
                                                                            std::string_view id);

// A query value in the form encoding (space as "+").
std::string form_encode(std::string_view value);

// Sends the request and answers the body of a 2xx answer; another status is a failure naming
// `label`, the status and the first 500 characters of the body (bytes that are not UTF-8
// replaced), as every coordinator failure is reported.
std::expected<CellCoordinatorAnswer, foundation::NativeError> call_for_success(const CellCoordinatorCall& call,
                                                                               CellCoordinatorRequest request,
                                                                               std::string_view label);

// The client's own text for an answer body that does not decode, naming the address.
std::string undecodable_body_text(const CellCoordinatorAnswer& answer, std::string_view reader_text);

}  // namespace quelby::records
