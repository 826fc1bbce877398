// Turning coded messages into the owner's language: the embedded message catalog, placeholder
// filling, and the interface language (the owner's saved choice, then the system's languages).
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/foundation/catalog_table.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::foundation {

// Fills "{name}" placeholders from the pairs, first equal name wins. There is no escape for
// braces; an unknown name or an unclosed "{" stays in the text literally, and inserted values are
// never scanned again. A value's closing full stop gives way to the template's own punctuation
// right after it (". , ; :"), so a sentence taken inside another never reads "denied.;".
std::string fill_placeholders(std::string_view template_text,
                              const std::vector<std::pair<std::string, std::string>>& params);

// The text of `key` in `language`, when both exist and the text is not blank; no fallback.
std::optional<std::string> catalog_text(const Table& catalog, std::string_view language,
                                        std::string_view key);

// The message in `language`: the catalog's template for a "native." code (falling back to the
// English template) filled with the parameters localized the same way; otherwise its own text. In a
// right-to-left language's own template, a value in Latin letters with punctuation at an end stands
// in a first-strong isolate, so its stop and brackets are drawn with it.
std::string localize_in_language(const NativeError& message, const Table& catalog,
                                 std::string_view language);

// The message in the current interface language.
std::string localized_text(const NativeError& message);
std::string localize_message(NativeError message);
// A detail that a record another process wrote carries is shown through shown_detail.hpp, never as
// it stands.

// A fixed label in the current language, or `english` when the catalog has none. No placeholders
// are filled.
std::string native_text(std::string_view key, std::string_view english);

// Parses a catalog document; a document that does not parse gives the English-only empty
// catalog, so every lookup falls back to the texts the program carries itself.
Table load_native_catalog(std::string_view document);
// The catalog document built into the program.
std::string_view embedded_catalog_document();
// The process-wide catalog, parsed from the embedded document on first use.
const Table& native_catalog();
// Lets a test run every localizing function above against its own catalog. The catalog is kept
// for the rest of the process.
void use_native_catalog_for_testing(Table catalog);
// The catalog a test swapped in (none: the embedded one), and putting it back, so that a test
// leaves the process with the catalog it found.
const Table* native_catalog_in_use_for_testing();
void restore_native_catalog_for_testing(const Table* catalog);

// The roaming configuration folder of the application; none when the known folder is missing.
std::optional<std::filesystem::path> roaming_config_dir();

// The owner's saved interface language, if any (the value last stored in this process, else the
// `ui-language` file).
std::optional<std::string> read_ui_language();
// Stores a preference of 1 to 16 ASCII letters, digits and "-"; anything else is ignored. The
// file is replaced whole, so a failed write keeps the earlier choice on disk and in this process,
// and answers the disk's own words ("There is not enough space on the disk.").
std::expected<void, std::string> set_ui_language(std::string_view value);
// The choice this process holds in memory (none: the file decides), and putting back one held
// before: a test that changes the choice leaves the process as it found it.
std::optional<std::string> held_ui_language_for_testing();
void restore_held_ui_language_for_testing(std::optional<std::string> held);
// The effective interface language, spelled as the catalog spells it, or "en".
std::string current_ui_language();
// The choice behind current_ui_language, given the preference and the system's languages.
std::string pick_ui_language(const Table& catalog, const std::optional<std::string>& preference,
                             const std::vector<std::string>& system_languages);

}  // namespace quelby::foundation
