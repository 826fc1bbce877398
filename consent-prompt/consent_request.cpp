/*
 * Turns one line of JSON from a descriptor into the text of a consent question in the user's
 * language. read_request_line collects the bytes, parse_request checks their shape, and
 * clean_request strips what could mislead a reader. parse_request passes text on as received, so
 * clean_request has to run before the agent name reaches make_heading. On the language side,
 * interface_language_row maps the first preferred language to a Windows language id and then to a
 * row of wording. fit_heading combines row and name, shortening the name until the caller's fits
 * test accepts the result. The tables are constant, and failures are returned as text.
 */
#include "consent-prompt/consent_request.hpp"

#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <vector>

#include "host/foundation/json_record.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/system_info.hpp"

namespace quelby::consent_prompt {
namespace {

using foundation::field;
using foundation::RecordSchema;

// The request as it stands in the line; `near` is checked for its length after reading.
struct RequestText {
  std::string agent;
  std::string app;
  std::string title;
  std::string program;
  // False asks to see the window and true asks to use it, which is how make_heading picks between
  // see_question and use_question.
  bool control = false;
  // Kept as a list of any length rather than four fixed numbers, so that parse_request can report
  // a wrong count with its own message.
  std::optional<std::vector<std::int32_t>> near;
};

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid and later calls cost nothing.
const RecordSchema<RequestText>& request_schema() {
  static const RecordSchema<RequestText> schema{"Request",
                                                {
                                                    field("agent", &RequestText::agent).required(),
                                                    field("app", &RequestText::app).required(),
                                                    field("title", &RequestText::title),
                                                    field("program", &RequestText::program),
                                                    field("control", &RequestText::control),
                                                    field("near", &RequestText::near),
                                                }};
  return schema;
}

// Invisible characters that steer layout: soft hyphen, zero-width characters, direction marks,
// embeddings, overrides, isolates and annotation marks. They must not survive in an agent name,
// because a U+2069 inside it would end the isolate make_heading wraps around the name, and the
// rest of the name could then reorder the question.
bool is_dropped(char32_t c) {
  return c == U'\u00AD' || c == U'\u061C' || c == U'\u180E' || c == U'\uFEFF' || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Control characters, line feed and tab included. clean_field turns them into spaces instead of
// removing them, so "a\nb" becomes "a b" and the two words do not run together.
bool is_blanked(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that show nothing where they stand: the ones a renderer ignores by default (fillers
// such as U+3164, variation selectors, tags…) and the blank Braille pattern.
bool shows_nothing(char32_t c) {
  return c == U'\u2800' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Marks drawn on the character before them.
bool is_combining_mark(char32_t c) {
  // Takes nonspacing and enclosing marks. Spacing marks (category Mc) are left out, so clean_field
  // treats them as ordinary characters.
  const auto category = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (category & (U_GC_MN_MASK | U_GC_ME_MASK)) != 0;
}

// A character that reads as something: a letter or a number of any script.
bool reads_as_something(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// Expects text that clean_field has already handled: U+3164 is a letter by category though it
// draws nothing, so an uncleaned name made of fillers would pass here.
bool has_letter_or_number(std::string_view text) {
  for (char32_t c : foundation::decode_utf8_lossy(text))
    if (reads_as_something(c)) return true;
  return false;
}

// Double quotation marks inside the agent's name would let it close the quotes the question sets
// it off with, and go on as the question.
bool is_double_quote(char32_t c) {
  // This test has to come first, because these characters also carry the Unicode quotation mark
  // property and the last line would otherwise remove the apostrophe from a name such as "Writer's
  // Helper".
  if (c == U'\'' || (c >= 0x2018 && c <= 0x201B)) return false;  // apostrophes and single quotes stay
  // Drawn as two strokes, as a double quote is: primes, ditto marks, modifier letters and accents.
  constexpr char32_t look_alikes[] = {0x02BA, 0x02DD, 0x02EE, 0x030B, 0x030E, 0x05F4,
                                      0x1CD3, 0x2033, 0x2036, 0x3003};
  if (std::find(std::begin(look_alikes), std::end(look_alikes), c) != std::end(look_alikes)) return true;
  // The property covers far more than the straight and curly forms, for example the guillemets and
  // the corner brackets of East Asian text.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_QUOTATION_MARK);
}

// Wording by language; the number is the Windows primary language id that language_row compares.
// Values are positional, so a new message needs the same place in each row. Both questions need
// "{}" where the agent name goes, or make_heading leaves the name out. The message that asks for
// another click quotes the allow button, so its wording has to change together with that label.
// English must stay last, since language_row falls back to the last row.
constexpr std::array<LanguageRow, 7> language_rows{{
    {"German", 0x07, "{} dieses Fenster sehen lassen?", "{} dieses Fenster bedienen lassen?", "Erlauben",
     "Nicht erlauben", "\u201E", "\u201C",
     "Ein anderes Programm hat hier gezeichnet; der Klick z\u00E4hlt nicht.",
     "Ein anderes Programm hat den Zeiger ge\u00E4ndert; der Klick z\u00E4hlt nicht.",
     "Ein anderes Programm h\u00E4lt die Maus fest; der Klick z\u00E4hlt nicht.",
     "Ein anderes Programm verdeckt dieses Fenster; der Klick z\u00E4hlt nicht.",
     "Der Klick z\u00E4hlt nicht; auf \u201EErlauben\u201C zeigen und erneut klicken.",
     "Ein anderes Programm hat die Anzeige gesperrt; der Klick z\u00E4hlt nicht.",
     "Ein anderes Programm hat den Klick umgeleitet; der Klick z\u00E4hlt nicht.",
     "Ein anderes Programm hat das Fenster verdeckt; der Klick z\u00E4hlt nicht.",
     "Ein anderes Programm hat das Fenster verformt; der Klick z\u00E4hlt nicht."},
    {"Spanish", 0x0A, "\u00BFDejar que {} vea esta ventana?", "\u00BFDejar que {} use esta ventana?", "Permitir",
     "No permitir", "\u00AB", "\u00BB",
     "Otro programa dibuj\u00F3 sobre esta ventana; el clic no cuenta.",
     "Otro programa cambi\u00F3 el puntero del rat\u00F3n; el clic no cuenta.",
     "Otro programa retiene el rat\u00F3n; el clic no cuenta.",
     "Otro programa cubre esta ventana; el clic no cuenta.",
     "El clic no cuenta; se\u00F1ale \u00ABPermitir\u00BB y haga clic de nuevo.",
     "Otro programa bloque\u00F3 la pantalla; el clic no cuenta.",
     "Otro programa dej\u00F3 pasar el clic; el clic no cuenta.",
     "Otro programa cubri\u00F3 esta ventana durante el clic; el clic no cuenta.",
     "Otro programa cambi\u00F3 la forma de esta ventana; el clic no cuenta."},
    {"French", 0x0C, "Laisser {} voir cette fen\u00EAtre ?", "Laisser {} utiliser cette fen\u00EAtre ?",
     "Autoriser", "Refuser", "\u00AB\u00A0", "\u00A0\u00BB",
     "Un autre programme a dessin\u00E9 par-dessus\u00A0; le clic ne compte pas.",
     "Un autre programme a modifi\u00E9 le pointeur\u00A0; le clic ne compte pas.",
     "Un autre programme retient la souris\u00A0; le clic ne compte pas.",
     "Un autre programme recouvre cette fen\u00EAtre\u00A0; le clic ne compte pas.",
     "Le clic ne compte pas\u00A0; pointez \u00AB\u00A0Autoriser\u00A0\u00BB et cliquez \u00E0 nouveau.",
     "Un autre programme a bloqu\u00E9 l\u2019\u00E9cran\u00A0; le clic ne compte pas.",
     "Un autre programme a laiss\u00E9 passer le clic\u00A0; le clic ne compte pas.",
     "Un autre programme a recouvert cette fen\u00EAtre\u00A0; le clic ne compte pas.",
     "Un autre programme a d\u00E9coup\u00E9 cette fen\u00EAtre\u00A0; le clic ne compte pas."},
    {"Hebrew", 0x0D,
     "\u05DC\u05D0\u05E4\u05E9\u05E8 \u05DC\u05BE{} \u05DC\u05E8\u05D0\u05D5\u05EA \u05D0\u05EA "
     "\u05D4\u05D7\u05DC\u05D5\u05DF \u05D4\u05D6\u05D4?",
     "\u05DC\u05D0\u05E4\u05E9\u05E8 \u05DC\u05BE{} \u05DC\u05D4\u05E9\u05EA\u05DE\u05E9 "
     "\u05D1\u05D7\u05DC\u05D5\u05DF \u05D4\u05D6\u05D4?",
     "\u05D0\u05D9\u05E9\u05D5\u05E8", "\u05DC\u05D0 \u05DC\u05D0\u05E9\u05E8", "\u201E", "\u201D",
     "\u05EA\u05D5\u05DB\u05E0\u05D4 \u05D0\u05D7\u05E8\u05EA \u05E6\u05D9\u05D9\u05E8\u05D4 \u05DE\u05E2\u05DC \u05D4\u05D7\u05DC\u05D5\u05DF "
     "\u05D4\u05D6\u05D4, \u05D5\u05DC\u05DB\u05DF \u05D4\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05D0 \u05E0\u05E1\u05E4\u05E8\u05D4.",
     "\u05EA\u05D5\u05DB\u05E0\u05D4 \u05D0\u05D7\u05E8\u05EA \u05E9\u05D9\u05E0\u05EA\u05D4 \u05D0\u05EA \u05E1\u05DE\u05DF \u05D4\u05E2\u05DB\u05D1\u05E8, "
     "\u05D5\u05DC\u05DB\u05DF \u05D4\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05D0 \u05E0\u05E1\u05E4\u05E8\u05D4.",
     "\u05EA\u05D5\u05DB\u05E0\u05D4 \u05D0\u05D7\u05E8\u05EA \u05EA\u05D5\u05E4\u05E1\u05EA \u05D0\u05EA \u05D4\u05E2\u05DB\u05D1\u05E8, "
     "\u05D5\u05DC\u05DB\u05DF \u05D4\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05D0 \u05E0\u05E1\u05E4\u05E8\u05D4.",
     "\u05EA\u05D5\u05DB\u05E0\u05D4 \u05D0\u05D7\u05E8\u05EA \u05DE\u05DB\u05E1\u05D4 \u05D0\u05EA \u05D4\u05D7\u05DC\u05D5\u05DF \u05D4\u05D6\u05D4, "
     "\u05D5\u05DC\u05DB\u05DF \u05D4\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05D0 \u05E0\u05E1\u05E4\u05E8\u05D4.",
     "\u05D4\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05D0 \u05E0\u05E1\u05E4\u05E8\u05D4; \u05D9\u05E9 \u05DC\u05D4\u05E6\u05D1\u05D9\u05E2 \u05E2\u05DC \u201E\u05D0\u05D9\u05E9\u05D5\u05E8\u201D \u05D5\u05DC\u05DC\u05D7\u05D5\u05E5 \u05E9\u05D5\u05D1.",
     "\u05EA\u05D5\u05DB\u05E0\u05D4 \u05D0\u05D7\u05E8\u05EA \u05EA\u05E4\u05E1\u05D4 \u05D0\u05EA \u05D4\u05DE\u05E1\u05DA, "
     "\u05D5\u05DC\u05DB\u05DF \u05D4\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05D0 \u05E0\u05E1\u05E4\u05E8\u05D4.",
     "\u05EA\u05D5\u05DB\u05E0\u05D4 \u05D0\u05D7\u05E8\u05EA \u05D2\u05E8\u05DE\u05D4 "
     "\u05DC\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05E2\u05D1\u05D5\u05E8 \u05D3\u05E8\u05DA \u05D4\u05D7\u05DC\u05D5\u05DF \u05D4\u05D6\u05D4, \u05D5\u05DC\u05DB\u05DF \u05D4\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05D0 \u05E0\u05E1\u05E4\u05E8\u05D4.",
     "\u05EA\u05D5\u05DB\u05E0\u05D4 \u05D0\u05D7\u05E8\u05EA \u05DB\u05D9\u05E1\u05EA\u05D4 \u05D0\u05EA "
     "\u05D4\u05D7\u05DC\u05D5\u05DF \u05D4\u05D6\u05D4 \u05D1\u05D6\u05DE\u05DF \u05D4\u05DC\u05D7\u05D9\u05E6\u05D4, \u05D5\u05DC\u05DB\u05DF \u05D4\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05D0 \u05E0\u05E1\u05E4\u05E8\u05D4.",
     "\u05EA\u05D5\u05DB\u05E0\u05D4 \u05D0\u05D7\u05E8\u05EA \u05E9\u05D9\u05E0\u05EA\u05D4 \u05D0\u05EA \u05E6\u05D5\u05E8\u05EA \u05D4\u05D7\u05DC\u05D5\u05DF \u05D4\u05D6\u05D4, \u05D5\u05DC\u05DB\u05DF \u05D4\u05DC\u05D7\u05D9\u05E6\u05D4 \u05DC\u05D0 \u05E0\u05E1\u05E4\u05E8\u05D4."},
    {"Italian", 0x10, "Lasciare che {} veda questa finestra?", "Lasciare che {} usi questa finestra?", "Consenti",
     "Non consentire", "\u00AB", "\u00BB",
     "Un altro programma ha disegnato qui sopra; il clic non conta.",
     "Un altro programma ha cambiato il puntatore; il clic non conta.",
     "Un altro programma trattiene il mouse; il clic non conta.",
     "Un altro programma copre questa finestra; il clic non conta.",
     "Il clic non conta; punta su \u00ABConsenti\u00BB e fai di nuovo clic.",
     "Un altro programma ha bloccato lo schermo; il clic non conta.",
     "Un altro programma ha lasciato passare il clic; il clic non conta.",
     "Un altro programma ha coperto questa finestra; il clic non conta.",
     "Un altro programma ha ritagliato questa finestra; il clic non conta."},
    {"Portuguese", 0x16, "Deixar {} ver esta janela?", "Deixar {} usar esta janela?", "Permitir",
     "N\u00E3o permitir", "\u201C", "\u201D",
     "Outro programa desenhou sobre esta janela; o clique n\u00E3o conta.",
     "Outro programa mudou o ponteiro; o clique n\u00E3o conta.",
     "Outro programa est\u00E1 a reter o rato; o clique n\u00E3o conta.",
     "Outro programa est\u00E1 a cobrir esta janela; o clique n\u00E3o conta.",
     "O clique n\u00E3o conta; aponte para \u201CPermitir\u201D e clique de novo.",
     "Outro programa bloqueou o ecr\u00E3; o clique n\u00E3o conta.",
     "Outro programa deixou passar o clique; o clique n\u00E3o conta.",
     "Outro programa cobriu esta janela; o clique n\u00E3o conta.",
     "Outro programa mudou a forma desta janela; o clique n\u00E3o conta."},
    {"English", 0x09, "Let {} see this window?", "Let {} use this window?", "Allow", "Don't allow", "\u201C",
     "\u201D",
     "Another program drew over this window, so the click did not count.",
     "Another program changed the pointer, so the click did not count.",
     "Another program is holding the mouse, so the click did not count.",
     "Another program is covering this window, so the click did not count.",
     "That click did not count; point at \u201CAllow\u201D and click again.",
     "Another program held the screen, so the click did not count.",
     "Another program let the click go through, so the click did not count.",
     "Another program covered this window, so the click did not count.",
     "Another program reshaped this window, so the click did not count."},
}};

// Windows primary language ids of the languages a desktop commonly names.
struct PrimaryLanguage {
  std::string_view code;
  std::uint16_t id;
};
// Codes are in lower case because windows_language_id lowers the name before comparing. Several
// codes may share an id: "he" and the older "iw" both give 0x0D and so reach the Hebrew row.
constexpr PrimaryLanguage primary_languages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"iw", 0x0D},
    {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14},
    {"nn", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"rm", 0x17}, {"ro", 0x18}, {"ru", 0x19},
    {"hr", 0x1A}, {"sr", 0x1A}, {"bs", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E},
    {"tr", 0x1F}, {"ur", 0x20}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25},
    {"lv", 0x26}, {"lt", 0x27}, {"fa", 0x29}, {"vi", 0x2A}, {"hy", 0x2B}, {"eu", 0x2D}, {"mk", 0x2F},
    {"af", 0x36}, {"ka", 0x37}, {"hi", 0x39}, {"ga", 0x3C}, {"ms", 0x3E}, {"kk", 0x3F}, {"sw", 0x41},
    {"ta", 0x49}, {"gl", 0x56},
};

// Sublanguages of the regions whose Windows ids differ from the default one (1).
struct Sublanguage {
  std::string_view code;
  std::string_view region;
  std::uint16_t sublanguage;
};
// A pair not listed here gets sublanguage 1, so "de-DE" and plain "de" come out the same.
constexpr Sublanguage sublanguages[] = {
    {"de", "ch", 2}, {"de", "at", 3}, {"de", "lu", 4}, {"de", "li", 5}, {"en", "gb", 2}, {"en", "au", 3},
    {"en", "ca", 4}, {"en", "nz", 5}, {"en", "ie", 6}, {"es", "mx", 2}, {"es", "es", 3}, {"es", "ar", 11},
    {"fr", "be", 2}, {"fr", "ca", 3}, {"fr", "ch", 4}, {"fr", "lu", 5}, {"it", "ch", 2}, {"pt", "pt", 2},
    {"nl", "be", 2}, {"sv", "fi", 2}, {"zh", "cn", 2}, {"zh", "hk", 3}, {"zh", "sg", 4},
};

// The fallback id, made the same way as the computed ones: sublanguage 1 shifted left by ten bits
// is 0x0400, and English adds 0x09.
constexpr std::uint16_t english_united_states = 0x0409;
// A Windows language id holds the primary language in its low ten bits and the sublanguage in the
// six above them.
constexpr std::uint16_t primary_language_mask = 0x3FF;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes from 0x80 up.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Reads up to the first line feed or the end of input. The line feed is kept in the result, so its
// absence shows that input ended early; no input at all gives an empty string. Bytes that arrive
// after the line feed in the same chunk are discarded, so this suits a stream that carries a
// single request.
std::expected<std::string, std::string> read_request_line(int fd) {
  std::string line;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any data arrives; that is no end of input, so the
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, a closed descriptor or a failed read: keep what came
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t feed = chunk.find('\n');
    // Without a line feed, feed is npos and substr takes the whole chunk.
    line.append(chunk.substr(0, feed));
    // Checked after each chunk, so a sender that never ends its line can make the buffer exceed
    // the limit by no more than one chunk. The line feed is not yet counted here: a line of
    // exactly the limit still passes.
    if (line.size() > max_request_line_bytes) return std::unexpected("the request line is longer than 1 MiB");
    if (feed != std::string_view::npos) {
      line.push_back('\n');
      break;
    }
  }
  // Checked on the whole line, since a character may be split between two chunks. Bad UTF-8 gives
  // the caller an empty line, not an error.
  if (!foundation::is_valid_utf8(line)) line.clear();
  return line;
}

// Checks structure and nothing about the meaning of the text: names may still be blank or hold
// control characters afterwards. Errors from the JSON reader are passed on unchanged.
std::expected<Request, std::string> parse_request(std::string_view line) {
  std::string_view text = foundation::trim_unicode_white_space(line);
  foundation::JsonLimits limits;
  // One byte more than the line limit, which leaves room for the line feed that read_request_line
  // adds after its own check.
  limits.max_bytes = max_request_line_bytes + 1;
  auto read = foundation::read_json_text(text, request_schema(), limits);
  if (!read) return std::unexpected(read.error());
  Request request{read->agent, read->app, read->title, read->program, read->control, std::nullopt};
  if (read->near) {
    const auto& n = *read->near;
    // An array of three integers, for example, fails with "invalid length 3, expected an array of
    // 4 integers". A request without near skips this block and leaves the rectangle unset.
    if (n.size() != 4) {
      return std::unexpected("invalid length " + std::to_string(n.size()) + ", expected an array of 4 integers");
    }
    request.near = TargetRect{n[0], n[1], n[2], n[3]};
  }
  return request;
}

// Works in two passes. The first removes invisible characters and turns controls into spaces; the
// second joins runs of white space, trims the start and limits marks and length. Doing the removal
// first lets spaces that were parted by an invisible character be joined as one run. As an
// example, a tab, "a", two spaces and "b" come out as "a b". Bytes that are not valid UTF-8 do not
// stop it, because decoding is lossy.
std::string clean_field(std::string_view text, std::size_t limit) {
  std::u32string kept;
  for (char32_t c : foundation::decode_utf8_lossy(text)) {
    if (is_dropped(c) || shows_nothing(c)) continue;
    kept.push_back(is_blanked(c) ? U' ' : c);
  }
  std::string out;
  // Counts code points written, including joined spaces and combining marks, so a limit of 10 can
  // mean more than 10 bytes.
  std::size_t count = 0;
  bool pending_space = false;
  // Marks on the character last kept; none can be kept while there is no such character.
  std::optional<std::size_t> marks;
  for (char32_t c : kept) {
    if (foundation::is_unicode_white_space(c)) {
      // A space is remembered here and written when a further character is kept. That joins runs
      // into one space and drops white space at the end of the input; with nothing written yet, it
      // drops it at the start too.
      pending_space = count > 0;
      // A mark right after white space would be drawn on the space, so it is dropped until another
      // base character comes.
      marks.reset();
      continue;
    }
    if (is_combining_mark(c)) {
      // Skips a mark that has no base character, or whose base already carries the most allowed; a
      // tall stack of marks could otherwise spill over neighbouring text. Skipping happens before
      // the pending space is handled, so that space still waits for the next kept character.
      if (!marks || *marks == most_marks_per_character) continue;
      ++*marks;
    } else {
      marks = 0;
    }
    if (pending_space) {
      if (count == limit) return out;
      out.push_back(' ');
      ++count;
      pending_space = false;
    }
    if (count == limit) return out;
    foundation::append_utf8(out, c);
    ++count;
  }
  return out;
}

// Applies the limits for display and refuses names that cannot be read. Quotes are taken from the
// agent name before clean_field runs, so they use up none of its length and the gaps they leave
// are joined: A " B becomes A B. Two of the look-alikes, U+030B and U+030E, are combining marks,
// and removing them early also keeps them out of the mark count.
std::expected<Request, std::string> clean_request(Request request) {
  std::string agent;
  for (char32_t c : foundation::decode_utf8_lossy(request.agent))
    if (!is_double_quote(c)) foundation::append_utf8(agent, c);
  request.agent = clean_field(agent, agent_limit);
  request.app = clean_field(request.app, app_limit);
  request.title = clean_field(request.title, title_limit);
  request.program = clean_field(request.program, program_limit);
  // A name that reads as nothing would leave the person to guess who asks.
  if (!has_letter_or_number(request.agent)) return std::unexpected("the agent name has no letter or number");
  // Both checks look at the cleaned text, which is what the person will see. An empty title or
  // program is accepted.
  if (!has_letter_or_number(request.app)) return std::unexpected("the application name has no letter or number");
  return request;
}

// Converts a name such as "de-AT" to a Windows language id. That one splits into "de" (0x07) and
// "at" (sublanguage 3), giving 0x0C00 + 0x07 = 0x0C07. Letter case does not matter.
std::uint16_t windows_language_id(std::string_view language_name) {
  std::string name = lower_ascii(language_name);
  std::size_t dash = name.find('-');
  std::string code = name.substr(0, dash);
  std::string region;
  if (dash != std::string::npos) {
    // The region is the last subtag of two letters ("zh-Hans-CN" has the script in between).
    std::string_view rest = std::string_view(name).substr(dash + 1);
    while (!rest.empty()) {
      std::size_t next = rest.find('-');
      std::string_view tag = rest.substr(0, next);
      // Later matches overwrite earlier ones, and "hans" is skipped for its length, so
      // "zh-Hans-CN" ends with region "cn" and id 0x0804.
      if (tag.size() == 2) region = std::string(tag);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
  }
  auto primary = std::find_if(std::begin(primary_languages), std::end(primary_languages),
                              [&](const PrimaryLanguage& p) { return p.code == code; });
  // An unknown code, or an empty name, gives United States English.
  if (primary == std::end(primary_languages)) return english_united_states;
  std::uint16_t sublanguage = 1;
  for (const auto& s : sublanguages)
    if (s.code == code && s.region == region) sublanguage = s.sublanguage;
  return static_cast<std::uint16_t>(sublanguage << 10 | primary->id);
}

// Ignores the region: 0x0C07 masked with 0x3FF is 0x07, so Austrian German gets the German row.
// The reference points into the constant table and stays valid.
const LanguageRow& language_row(std::uint16_t language_id) {
  std::uint16_t primary = language_id & primary_language_mask;
  for (const auto& row : language_rows)
    if (row.primary_id == primary) return row;
  // A language without wording, such as Japanese (0x11), is asked in English.
  return language_rows.back();
}

const LanguageRow& interface_language_row() {
  auto languages = platform::preferred_ui_languages();
  // Looks at the first preference alone: with Japanese first and German second, the question is in
  // English. An empty list ends in English as well.
  return language_row(windows_language_id(languages.empty() ? std::string_view{} : languages.front()));
}

// Puts the agent name in place of "{}" in the question. With the English row, control false and
// the name Bot, the result reads: Let “Bot” see this window? The name is inserted as it stands, so
// it must have been through clean_request.
std::string make_heading(const LanguageRow& row, bool control, std::string_view agent) {
  std::string_view question = control ? row.use_question : row.see_question;
  std::string out;
  for (std::size_t i = 0; i < question.size();) {
    // The search runs over the row's question and not over the output, so a "{}" inside the agent
    // name stays plain text. Copying the rest byte by byte is fine for UTF-8, where a brace byte
    // cannot be part of a longer character.
    if (question.substr(i, 2) == "{}") {
      // Set off in quotes and isolated, so that neither its words nor its direction run into the
      // question around it.
      out.append(row.open_quote).append(first_strong_isolate).append(agent).append(pop_directional_isolate);
      out.append(row.close_quote);
      i += 2;
    } else {
      out.push_back(question[i++]);
    }
  }
  return out;
}

// Returns the whole heading if it fits, otherwise one whose name is cut and ends in an ellipsis;
// the words of the question are never shortened. The binary search relies on fits being
// consistent: if a longer cut fits, the shorter ones must too.
std::string fit_heading(const LanguageRow& row, bool control, std::string_view agent,
                        const std::function<bool(std::string_view)>& fits) {
  std::string whole = make_heading(row, control, agent);
  if (fits(whole)) return whole;
  // The places where a character of the name starts: the name is cut only there.
  std::vector<std::size_t> starts;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. In "é" (0xC3 0xA9) the second byte is
  // one, so just the first is recorded.
  for (std::size_t i = 0; i < agent.size(); ++i)
    if ((static_cast<unsigned char>(agent[i]) & 0xC0) != 0x80) starts.push_back(i);
  // The longest cut name that fits; the shortest, "…" alone, when none does.
  std::size_t low = 0, high = starts.size();
  // Builds the heading with the first kept characters of the name. When kept equals the number of
  // characters, starts has no entry for it and the end of the name is used.
  auto cut = [&](std::size_t kept) {
    const std::size_t end = kept < starts.size() ? starts[kept] : agent.size();
    return make_heading(row, control, std::string(agent.substr(0, end)) + "\u2026");
  };
  while (low < high) {
    // Rounds up so that the range shrinks each time: with low 6 and high 7, rounding down would
    // give 6 again and loop forever. For a ten-character name where six fit, it tries 5 (fits), 8
    // (no), 6 (fits), 7 (no) and ends at 6.
    const std::size_t middle = (low + high + 1) / 2;
    if (fits(cut(middle))) low = middle;
    else high = middle - 1;
  }
  return cut(low);
}

}  // namespace quelby::consent_prompt
