// The saved form of a coded message, as it stands in files, answers, event payloads and pipe bodies:
// a JSON string for a plain message, or {"code", "params", "text"} for a coded one, whose params nest
// in the same form. The form carries no tag; the reader tells the shapes apart by the JSON type.
//
// As a record member: a NativeError or std::map<std::string, NativeError> member of a record
// reads and writes in this form through JsonCodec<NativeError> below.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "host/foundation/json_stream.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::foundation {

inline constexpr std::string_view saved_form_mismatch = "data did not match any variant of untagged enum SavedForm";

// Reads one value; any shape or type failure gives exactly saved_form_mismatch (malformed JSON keeps
// the syntax error). In text, `code`, `params` or `text` given twice is a failure, while a name given
// twice inside `params` keeps the later value.
JsonStatus read_saved_form(JsonSource& in, NativeError& message);
// A message without a code is written as its text alone (parameters are not written); a coded one as
// code, params (always, {} when none, names in byte order) and text, in that order.
void write_saved_form(JsonSink& out, const NativeError& message);

template <>
struct JsonCodec<NativeError> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, NativeError& value) { return read_saved_form(in, value); }
  static void write(JsonSink& out, const NativeError& value) { write_saved_form(out, value); }
};

std::string saved_form_to_json(const NativeError& message, JsonLayout layout = JsonLayout::compact);
void saved_form_to_value(const NativeError& message, nlohmann::json& out);
std::expected<NativeError, std::string> saved_form_from_json(std::string_view text, JsonLimits limits = {});
std::expected<NativeError, std::string> saved_form_from_value(const nlohmann::json& value);

}  // namespace quelby::foundation
