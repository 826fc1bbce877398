// What the owner is shown of a detail that another process stored in a record this one reads (a
// status file, an install report, a failure record, a supervisor's answer). Whatever can write the
// record — a writer of another version, a killed one, another program of the account — must not put
// its own words on the owner's screen as the Host's: a coded detail is rebuilt from the catalog, a
// plain cause is shown quoted as what the writer reported, and a writer that is gone says nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/native_error.hpp"

namespace quelby::foundation {

// Whether the record's writer still runs, where the record lets that be told.
enum class DetailWriter { runs, gone };

// The longest outside text shown, in bytes (cut on a character boundary, "…" added).
inline constexpr std::size_t shown_outside_text_bytes = 200;

// An outside text as it may be shown inside one of the Host's sentences: invalid bytes, control and
// format characters, line and paragraph separators, direction marks, zero-width and other invisible
// characters, and marks with no character of their own under them (or more than three on one) each
// become "?"; quotation marks of every language become "'" so none closes the Host's quote; it is
// redacted (redact_before_cut), and cut at shown_outside_text_bytes.
std::string cleaned_outside_text(std::string_view text);

// The stored detail in the owner's language:
// - a "native." code the catalog holds, with a parameter for every placeholder of its English
//   text, is rebuilt from the catalog; a plain parameter is cleaned (cleaned_outside_text), a coded
//   one rebuilt the same way (or cleaned when it does not check);
// - anything else that carries a text (a plain cause, a code this program does not know) is shown
//   quoted, cleaned, as what the program that wrote the record reported;
// - nothing when the text is blank or the writer is gone (the record's state tells the rest).
std::string shown_detail(const std::optional<std::string>& code, const std::map<std::string, NativeError>& params,
                         std::string_view text, DetailWriter writer = DetailWriter::runs);
std::string shown_detail(const NativeError& stored, DetailWriter writer = DetailWriter::runs);

// The words of the host daemon's answer (a refusal's detail, an answer's body) as the owner may see
// them: cleaned as shown_detail cleans a plain cause, and quoted as what the Host's background
// service answered. The answer may quote a request's secret back, so it is redacted (only its
// beginning is read, as far as can reach what is shown), and cut only between runs; a blank one
// gives nothing.
std::string shown_answer_text(std::string_view text);

}  // namespace quelby::foundation
