// The question put to the person: the request line the agent side writes, its cleaning into display
// texts, and the language the prompt speaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::consent_prompt {

// The target window's rectangle in screen pixels.
struct TargetRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const TargetRect&, const TargetRect&) = default;
};

struct Request {
  std::string agent;
  std::string app;
  std::string title;
  std::string program;
  bool control = false;
  std::optional<TargetRect> near;
  friend bool operator==(const Request&, const Request&) = default;
};

// The longest request line read (the line feed not counted); anything longer is refused unread.
inline constexpr std::size_t max_request_line_bytes = 1u << 20;

// Cleaned lengths, in Unicode scalar values.
inline constexpr std::size_t agent_limit = 40;
inline constexpr std::size_t app_limit = 80;
inline constexpr std::size_t title_limit = 160;
inline constexpr std::size_t program_limit = 260;

// Reads the bytes up to the first line feed (or the end of input) from fd. A read failure keeps
// what came before it; a closed descriptor reads as empty input. Fails only when the line is
// longer than max_request_line_bytes. Bytes that are not valid UTF-8 give an empty line.
std::expected<std::string, std::string> read_request_line(int fd);

// The request of one line as read: surrounding white space is ignored, the rest must be exactly one
// JSON object (or the positional array form) under the strict record rules. Texts are not cleaned.
std::expected<Request, std::string> parse_request(std::string_view line);

// Combining marks kept on one character; more would stack over the lines around it.
inline constexpr std::size_t most_marks_per_character = 3;

// Display text of one request string: invisible formatting characters, fillers and blanks dropped,
// control characters blanked, white-space runs collapsed to one space and trimmed, combining marks
// kept only on a character and at most most_marks_per_character of them, then cut to limit scalar
// values.
std::string clean_field(std::string_view text, std::size_t limit);

// The request with every text cleaned, and double quotation marks taken out of the agent's name;
// fails when the cleaned agent or app holds no letter or number.
std::expected<Request, std::string> clean_request(Request request);

struct LanguageRow {
  std::string_view name;
  std::uint16_t primary_id = 0;  // Windows primary language id; 0 for the fallback row
  std::string_view see_question;
  std::string_view use_question;
  std::string_view allow_label;
  std::string_view deny_label;
  std::string_view open_quote;  // around the agent's name in the question
  std::string_view close_quote;
  // What the face says when a click did not count because another program drew over the prompt,
  // changed the mouse pointer over it, holds the mouse, keeps a window of input only over it (one
  // the prompt sees go, and takes the notice down then), or for want of the person's own act (it
  // came before the prompt was ready, the button was held down too long, the prompt moved under it,
  // the mouse never brought the pointer there: the notice says only what to do, true for each), or
  // because another program held the screen, cut the prompt's input away so that the click went
  // through it, or had a window over it during the click (said in the past: true once it has gone),
  // or changed the prompt's own shape, so that the screen showed what lies under it where it was cut.
  std::string_view drawn_notice;
  std::string_view cursor_notice;
  std::string_view mouse_held_notice;
  std::string_view covered_notice;
  std::string_view early_notice;
  std::string_view screen_held_notice;
  std::string_view through_notice;
  std::string_view covered_during_notice;
  std::string_view shape_notice;
};

// Bidirectional isolation of an inserted text (FIRST STRONG ISOLATE … POP DIRECTIONAL ISOLATE).
inline constexpr std::string_view first_strong_isolate = "\u2068";
inline constexpr std::string_view pop_directional_isolate = "\u2069";

// The Windows language id (sublanguage and primary language) of a language name such as "pt-BR"
// or "de"; English (United States) for a name the table does not know or an empty one.
std::uint16_t windows_language_id(std::string_view language_name);
// The row of a Windows language id; only the primary language (the low ten bits) counts.
const LanguageRow& language_row(std::uint16_t language_id);
// The row for the platform's first preferred interface language.
const LanguageRow& interface_language_row();

// The question with every "{}" of the template replaced by agent, in one pass over the template;
// the agent stands in the row's quotation marks, isolated from the question's direction.
std::string make_heading(const LanguageRow& row, bool control, std::string_view agent);
// The heading as make_heading makes it, with the agent's name shortened (its end cut, "…" in its
// place) as far as needed for fits to accept it: the name gives way, the question never does.
std::string fit_heading(const LanguageRow& row, bool control, std::string_view agent,
                        const std::function<bool(std::string_view)>& fits);

}  // namespace quelby::consent_prompt
