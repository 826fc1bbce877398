#include "host/records/cell_hosting_calls.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "host/foundation/error_text.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::records {

using foundation::NativeError;

namespace {

// A refusal quotes the start of its body: enough for the coordinator's code and message, while
// the setup state that keeps the failure stays small.
constexpr std::size_t kQuotedBodyCharacters = 500;

std::string quotable_body(std::string_view body) {
  return foundation::cut_redacted(foundation::utf8_lossy(body), kQuotedBodyCharacters, false);
}

}  // namespace

std::expected<std::string, NativeError> identifier_path_segment(std::string_view what, std::string_view id) {
  if (id.empty() || id == "." || id == "..")
    return std::unexpected(NativeError::plain("Vudedo returned an unusable " + std::string(what)));
  // Only the unreserved characters stay as they are, so no "/", "?", "#" or "%" reaches the path.
  return boost::urls::encode(id, boost::urls::unreserved_chars);
}

std::string form_encode(std::string_view value) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(value, boost::urls::unreserved_chars, options);
}

std::expected<CellCoordinatorAnswer, NativeError> call_for_success(const CellCoordinatorCall& call,
                                                                   CellCoordinatorRequest request,
                                                                   std::string_view label) {
  auto answer = call(request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(NativeError::plain(foundation::http_status_error(
        label, answer->status, request.refusal_without_body ? std::string() : quotable_body(answer->body))));
  return answer;
}

std::string undecodable_body_text(const CellCoordinatorAnswer& answer, std::string_view reader_text) {
  return "error decoding response body from " + answer.url + ": " + std::string(reader_text);
}

}  // namespace quelby::records
