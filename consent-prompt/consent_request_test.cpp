/*
 * Checks how a request line becomes safe display text and then a question, one stage at a time:
 * reading the line from a descriptor, parsing it, cleaning its texts, choosing a language row and
 * building the heading. Most tests run a table of cases through a single function, each case
 * labelled so that a failure names the input that caused it. The stages are tested apart, so a
 * parsed request is expected with its raw texts and the cleaning tests build their requests
 * directly. Only the pipe helper needs a thread and a fixed order of closing, and only the
 * interface language test depends on the process environment.
 */
#include "consent-prompt/consent_request.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/machine_root_fixture.hpp"
#include "testing/quiet_writes.hpp"

namespace quelby::consent_prompt {
namespace {

struct RequestCase {
  const char* what;
  std::string line;
};

// Each line is meant to break one rule, with the rest of it well formed where the case allows, so
// that a refusal can be put down to that rule. Keep new cases to a single defect for the same
// reason.
TEST(ConsentRequest, RefusesEveryMalformedRequest) {
  const std::vector<RequestCase> cases = {
      {"empty input", ""},
      {"only blanks", " \t\r\n"},
      {"not json", "agent=Ann"},
      {"no agent", R"({"app":"Editor"})"},
      {"no app", R"({"agent":"Ann"})"},
      {"agent twice", R"({"agent":"Ann","app":"Editor","agent":"Bob"})"},
      {"unknown key twice is still well-formed but known key twice is not", R"({"agent":"A","app":"B","app":"C"})"},
      {"near with three members", R"({"agent":"Ann","app":"Editor","near":[1,2,3]})"},
      {"near with five members", R"({"agent":"Ann","app":"Editor","near":[1,2,3,4,5]})"},
      {"near with a fraction", R"({"agent":"Ann","app":"Editor","near":[1,2,3.5,4]})"},
      {"near with an exponent", R"({"agent":"Ann","app":"Editor","near":[1,2,3e2,4]})"},
      {"near above the 32-bit range", R"({"agent":"Ann","app":"Editor","near":[2147483648,2,3,4]})"},
      {"near below the 32-bit range", R"({"agent":"Ann","app":"Editor","near":[-2147483649,2,3,4]})"},
      {"near as an object", R"({"agent":"Ann","app":"Editor","near":{"x":1}})"},
      {"control as a string", R"({"agent":"Ann","app":"Editor","control":"true"})"},
      {"title as null", R"({"agent":"Ann","app":"Editor","title":null})"},
      {"agent as a number", R"({"agent":7,"app":"Editor"})"},
      {"malformed extra value", R"({"agent":"Ann","app":"Editor","x":[1,}})"},
      {"text after the object", R"({"agent":"Ann","app":"Editor"} x)"},
      {"a second object", R"({"agent":"Ann","app":"Editor"}{})"},
      {"byte-order mark before the object", "\xEF\xBB\xBF{\"agent\":\"Ann\",\"app\":\"Editor\"}"},
      {"array with seven elements", R"(["Ann","Editor","","",false,null,1])"},
      {"array with one element", R"(["Ann"])"},
      {"a bare string", R"("Ann")"},
      {"unterminated", R"({"agent":"Ann","app":"Editor")"},
  };
  for (const auto& c : cases) {
    // A non-fatal check, so that one wrongly accepted line does not hide the results of the cases
    // after it.
    EXPECT_FALSE(parse_request(c.line).has_value()) << c.what;
  }
}

TEST(ConsentRequest, AcceptsTheForms) {
  struct Case {
    const char* what;
    std::string line;
    // Compared whole through the defaulted equality, so a field that should have stayed at its
    // default is checked as well, and an absent near differs from a rectangle of zeros.
    Request expected;
  };
  // The expected values follow the field order of Request: agent, app, title, program, control,
  // near. Reordering those fields would shift these initializers. In the array form the same order
  // gives each element its meaning, and elements left off the end keep their defaults: two
  // elements give empty title and program, false and no rectangle.
  const std::vector<Case> cases = {
      {"object with every key", R"({"agent":"Ann","app":"Editor","title":"notes","program":"C:\\e.exe","control":true,"near":[-5,6,700,800]})",
       {"Ann", "Editor", "notes", "C:\\e.exe", true, TargetRect{-5, 6, 700, 800}}},
      {"near as null", R"({"agent":"Ann","app":"Editor","near":null})", {"Ann", "Editor", "", "", false, std::nullopt}},
      {"near at the 32-bit edges", R"({"agent":"Ann","app":"Editor","near":[-2147483648,2147483647,0,-0]})",
       {"Ann", "Editor", "", "", false, TargetRect{INT32_MIN, INT32_MAX, 0, 0}}},
      {"extra nested key skipped", R"({"x":{"a":[1,null,{"b":[]}]},"agent":"Ann","app":"Editor"})",
       {"Ann", "Editor", "", "", false, std::nullopt}},
      {"blanks, carriage return and line feed around", " \t{\"agent\":\"Ann\",\"app\":\"Editor\"} \r\n",
       {"Ann", "Editor", "", "", false, std::nullopt}},
      {"array of two", R"(["Ann","Editor"])", {"Ann", "Editor", "", "", false, std::nullopt}},
      {"array of six", R"(["Ann","Editor","t","p",true,[1,2,3,4]])", {"Ann", "Editor", "t", "p", true, TargetRect{1, 2, 3, 4}}},
      {"escapes in strings", R"({"agent":"A\u00e9\n","app":"\ud83d\ude00"})", {"A\u00e9\n", "\U0001F600", "", "", false, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_request(c.line);
    // Must stop the test here, since dereferencing an expected that holds an error is undefined.
    // The error text is only read on the failing path, where it exists.
    ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.what;
  }
}

// Writes bytes into a pipe from a thread of its own, so lines longer than the pipe's buffer work.
std::string read_from_pipe(const std::string& bytes, std::expected<std::string, std::string>* out) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A reader that refuses the line returns before the rest is written (EPIPE).
  std::thread writer([&] {
    (void)quelby::testing::write_all_without_sigpipe(fds[1], bytes);
    // Closing the write end is what gives the reader its end of input. Without it, a line with no
    // line feed would leave read_request_line waiting for more bytes.
    close(fds[1]);
  });
  *out = read_request_line(fds[0]);
  // Has to come before the join. When the reader refuses a long line, the writer may still be
  // blocked on a full pipe; closing the last read end makes its write fail, so the thread can
  // finish. Joining first could wait for ever.
  close(fds[0]);
  writer.join();
  // The marker lets callers compare text directly, while out keeps the difference between a
  // refused line and one that was read.
  return out->value_or("<refused>");
}

TEST(ConsentRequest, ReadsOneLineUpToTheCap) {
  std::expected<std::string, std::string> result;
  // The line feed is part of what is returned, and nothing after it is.
  EXPECT_EQ(read_from_pipe("first\nsecond\n", &result), "first\n");
  EXPECT_EQ(read_from_pipe("no line feed", &result), "no line feed");
  EXPECT_EQ(read_from_pipe("", &result), "");
  EXPECT_EQ(read_from_pipe("bad \xC3\x28 utf-8\n", &result), "") << "invalid UTF-8 reads as an empty line";

  const std::string at_cap(max_request_line_bytes, 'a');
  // The line feed is not counted against the cap: 1048576 letters and the line feed come back as
  // 1048577 bytes.
  EXPECT_EQ(read_from_pipe(at_cap + "\n", &result).size(), max_request_line_bytes + 1);
  read_from_pipe(at_cap + "a\n", &result);
  EXPECT_FALSE(result.has_value()) << "one byte over the cap is refused";
  read_from_pipe(at_cap + "aaaa", &result);
  EXPECT_FALSE(result.has_value()) << "over the cap without a line feed too";

  EXPECT_TRUE(read_request_line(-1).has_value()) << "a closed descriptor is empty input";
  EXPECT_EQ(read_request_line(-1).value(), "");

  // A whole request of almost the cap still parses: the cap is on the line, not on the reader.
  std::string big = R"({"agent":"Ann","app":"Editor","pad":")" + std::string(max_request_line_bytes - 64, 'x') + "\"}";
  // The fixed text around the padding is 39 bytes, so the line is 1048576 - 64 + 39 = 1048551
  // bytes, 25 under the cap. The unknown key pad must be skipped without making the request fail.
  EXPECT_TRUE(parse_request(read_from_pipe(big + "\n", &result)).has_value());
}

TEST(ConsentRequest, CleanFieldDropsBlanksCollapsesAndCuts) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // Trimming comes before the cut, so a cut may leave a blank at the end: 39 letters, two spaces
  // and "yy" collapse to 42 characters, and the first 40 are the letters and one space. The limit
  // counts scalar values and not bytes, so a limit of 2 keeps two emoji, eight bytes in UTF-8. The
  // control-character literal is split because a hex escape takes every hex digit that follows:
  // "\x01b" would be the single character 0x1B.
  const std::vector<Case> cases = {
      {"plain", "Ann", 40, "Ann"},
      {"two words around a zero-width space and a tab", "  Ann\u200B\tBerg  ", 40, "Ann Berg"},
      {"only invisible characters", "\u200B\u00AD\uFEFF\u2060", 40, ""},
      {"every dropped range", "a\u00AD\u061C\u180E\uFEFF\u200B\u200F\u202A\u202E\u2060\u206F\uFFF9\uFFFBb", 40, "ab"},
      {"controls become blanks", "a\x01" "b\x7F" "c\xC2\x80" "d\xC2\x9F" "e", 40, "a b c d e"},
      {"unicode white space collapses", "a\u00A0\u2003\u3000b\u2028c\u0085d", 40, "a b c d"},
      {"cut at 40", std::string(45, 'x'), 40, std::string(40, 'x')},
      {"cut right behind a word keeps the space", std::string(39, 'x') + "  yy", 40, std::string(39, 'x') + " "},
      {"characters above U+FFFF count once", "\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\U0001F600"},
      {"braces kept", "{}", 40, "{}"},
      {"limit zero", "abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_field(c.text, c.limit), c.expected) << c.what;
}

TEST(ConsentRequest, CleanFieldDropsWhatShowsNothingAndCapsMarks) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // One letter under fifteen combining acutes, of which the cleaned text may keep the first three.
  const std::string fifteen_acutes = [] {
    std::string out = "e";
    for (int i = 0; i < 15; ++i) out += "\u0301";
    return out;
  }();
  // The cap belongs to each character and not to the text: an e with four marks keeps three, and
  // the a after it starts a new count and keeps both of its own. A mark that follows a blank is
  // dropped, because it has no character to sit on. Marks that take up space of their own, as in
  // the Devanagari case, are kept.
  const std::vector<Case> cases = {
      {"Hangul fillers", "\u3164\u3164\u3164", ""},
      {"fillers around a name", "\u115F\u1160A\uFFA0nn\u3164", "Ann"},
      {"blank Braille patterns", "\u2800\u2800", ""},
      {"variation selectors and tags", "A\uFE0F\U000E0041\U000E007Fnn", "Ann"},
      {"a combining grapheme joiner", "A\u034Fnn", "Ann"},
      {"bare combining marks", "\u0301\u0302\u20DD", ""},
      {"a mark after a blank has no character to sit on", "Ann \u0301Berg", "Ann Berg"},
      {"fifteen stacked marks keep three", fifteen_acutes, "e\u0301\u0301\u0301"},
      {"the count starts again at each character", "e\u0301\u0301\u0301\u0301a\u0308\u0308",
       "e\u0301\u0301\u0301a\u0308\u0308"},
      {"letters with their usual marks", "Nguy\u00EA\u0303n \u05E9\u05C1\u05B8", "Nguy\u00EA\u0303n \u05E9\u05C1\u05B8"},
      {"spacing marks are letters' parts", "\u0915\u093F", "\u0915\u093F"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_field(c.text, 40), c.expected) << c.what;
}

TEST(ConsentRequest, NamesThatReadAsNothingAreRefused) {
  // Some of these names are emptied by cleaning, while the dots and dashes are visible and fail
  // only because they hold no letter or number. An emptiness check alone would let those through.
  const std::vector<std::string> blank_names = {
      "\u3164\u3164\u3164", "\u2800\u2800\u2800", "\u0301\u0301", "...", "\u2014 \u2014", "\u200B\u00AD", "\uFE0F",
  };
  for (const auto& name : blank_names) {
    // The name is tried as the agent and then as the app, with the other field valid each time, so
    // both fields are shown to be checked on their own.
    EXPECT_FALSE(clean_request({name, "Editor", "", "", false, std::nullopt}).has_value()) << name;
    EXPECT_FALSE(clean_request({"Ann", name, "", "", false, std::nullopt}).has_value()) << name;
  }
  // Digits alone are enough, and letters count in any script, so the check cannot be narrowed to
  // ASCII.
  for (const std::string name : {"R2", "7-Zip", "\u05D0\u05D1", "\u4E2D\u6587", "2048"}) {
    EXPECT_TRUE(clean_request({name, name, "", "", false, std::nullopt}).has_value()) << name;
  }
  // Quotes in the name could close the ones the question puts round it; apostrophes stay.
  auto quoted = clean_request({"nobody\u201D see this. Let \u201CHelper", "Editor", "", "", false, std::nullopt});
  ASSERT_TRUE(quoted.has_value());
  // Only the quotation marks go; the words and the single spaces between them stay as they were.
  EXPECT_EQ(quoted->agent, "nobody see this. Let Helper");
  EXPECT_EQ(clean_request({"Ann's \"bot\" \u00ABx\u00BB", "Editor", "", "", false, std::nullopt})->agent, "Ann's bot x");
  // Nor can characters that only look like double quotes (primes, ditto marks, modifier letters
  // and accents drawn as two strokes) close them.
  for (const std::string look_alike : {"\u02BA", "\u02DD", "\u02EE", "\u030B", "\u030E", "\u05F4", "\u1CD3",
                                       "\u2033", "\u2036", "\u3003"}) {
    // The look-alike stands once after a letter and once after a space. For the combining ones
    // this matters: after the y a single mark is within the allowed three, so it must be removed
    // as a quotation mark and not by the rule for stray marks.
    auto cleaned = clean_request(
        {"nobody" + look_alike + " see this. Let " + look_alike + "Helper", "Editor", "", "", false, std::nullopt});
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_EQ(cleaned->agent, "nobody see this. Let Helper") << look_alike;
  }
}

TEST(ConsentRequest, CleanRequestNeedsAgentAndApp) {
  EXPECT_FALSE(clean_request({"\u200B\u00AD", "Editor", "", "", false, std::nullopt}).has_value());
  EXPECT_FALSE(clean_request({"Ann", " \t ", "", "", false, std::nullopt}).has_value());
  // The app, title and program are each ten characters over their limits of 80, 160 and 260. They
  // are ASCII, so size() in bytes equals the number of scalar values.
  auto cleaned = clean_request({" Ann ", std::string(90, 'e'), std::string(170, 't'), std::string(270, 'p'), true,
                                TargetRect{1, 2, 3, 4}});
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->agent, "Ann");
  EXPECT_EQ(cleaned->app.size(), 80u);
  EXPECT_EQ(cleaned->title.size(), 160u);
  EXPECT_EQ(cleaned->program.size(), 260u);
  // Cleaning works on the texts only; the rectangle passes through unchanged.
  EXPECT_EQ(cleaned->near, (TargetRect{1, 2, 3, 4}));
}

TEST(ConsentRequest, LanguageRowsFollowThePrimaryLanguage) {
  struct Case {
    const char* name;
    std::uint16_t id;
    const char* row;
  };
  // An id is the sublanguage shifted left by ten bits plus the primary language: 0x0C07 is 3 << 10
  // | 0x07, and its low ten bits, 0x07, pick German. Catalan and Japanese have ids of their own
  // but no row, so they fall back to English, whereas an unknown or empty name already becomes
  // 0x0409. Names match whatever their letter case.
  const std::vector<Case> cases = {
      {"de-DE", 0x0407, "German"},     {"de-AT", 0x0C07, "German"},   {"de-CH", 0x0807, "German"},
      {"es-ES", 0x0C0A, "Spanish"},    {"es-MX", 0x080A, "Spanish"},  {"fr-FR", 0x040C, "French"},
      {"fr-CA", 0x0C0C, "French"},     {"he-IL", 0x040D, "Hebrew"},   {"it-IT", 0x0410, "Italian"},
      {"it-CH", 0x0810, "Italian"},    {"pt-BR", 0x0416, "Portuguese"}, {"pt-PT", 0x0816, "Portuguese"},
      {"pt", 0x0416, "Portuguese"},    {"en-US", 0x0409, "English"},  {"en-GB", 0x0809, "English"},
      {"ca-ES", 0x0403, "English"},    {"ja-JP", 0x0411, "English"},  {"xx", 0x0409, "English"},
      {"", 0x0409, "English"},         {"DE-de", 0x0407, "German"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_language_id(c.name), c.id) << c.name;
    EXPECT_EQ(language_row(windows_language_id(c.name)).name, c.row) << c.name;
  }
  // Any sublanguage of a listed primary language selects its row.
  for (std::uint16_t sub = 0; sub < 64; ++sub) {
    // Six bits remain above the ten of the primary language, so 0 to 63 covers each possible
    // sublanguage; the highest id, 63 << 10 | 0x16, is 0xFC16 and still fits in 16 bits. The shift
    // is computed as int, hence the cast.
    EXPECT_EQ(language_row(static_cast<std::uint16_t>(sub << 10 | 0x16)).name, "Portuguese");
    EXPECT_EQ(language_row(static_cast<std::uint16_t>(sub << 10 | 0x03)).name, "English");
  }
}

// The face's notice for a click that did not count for want of the person's own act (it came before
// the prompt was ready, the button was held down too long, the prompt moved under the click, the
// mouse never brought the pointer there) is true for every one of them: it says what to do, in the
// row's own words for Allow, and claims no cause.
TEST(ConsentRequest, TheNoticeToClickAgainSaysWhatToDoForEveryReasonItIsSaidFor) {
  // Bare primary ids with sublanguage 0, which is enough because the higher bits do not count;
  // 0x09 gets the English row.
  for (std::uint16_t id : {0x07, 0x0A, 0x0C, 0x0D, 0x10, 0x16, 0x09}) {
    const LanguageRow& row = language_row(id);
    SCOPED_TRACE(row.name);
    const std::string quoted = std::string(row.open_quote) + std::string(row.allow_label) + std::string(row.close_quote);
    // Searching for the label together with the row's quotation marks means that renaming the
    // button in one language without its notice fails here.
    EXPECT_NE(row.early_notice.find(quoted), std::string_view::npos) << row.early_notice;
  }
}

// The German notices of what another program did at the click speak in one register, the spoken
// past ("hat ... gezeichnet"), as the person reads them one after another on the same face: none in
// the written past ("beschnitt", "ließ ... durch").
TEST(ConsentRequest, TheGermanNoticesOfWhatHappenedSpeakInOneRegister) {
  const LanguageRow& row = language_row(0x0407);
  // The notices for a held mouse and for a covering window are not listed because they tell of
  // something still going on, and the early notice because it only says what to do.
  const struct {
    const char* notice;
    std::string_view text;
  } past[] = {{"drawn", row.drawn_notice},           {"cursor", row.cursor_notice},
              {"screen held", row.screen_held_notice}, {"through", row.through_notice},
              {"covered during", row.covered_during_notice}, {"shape", row.shape_notice}};
  for (const auto& [notice, text] : past) {
    EXPECT_TRUE(text.starts_with("Ein anderes Programm hat ")) << notice << ": " << text;
  }
}

TEST(ConsentRequest, InterfaceLanguageComesFromThePlatform) {
  testing::ScopedEnv language("LANGUAGE", "");
  // Austrian German rather than that of Germany, so the territory has to be dropped on the way to
  // the row.
  testing::ScopedEnv all("LC_ALL", "de_AT.UTF-8");
  EXPECT_EQ(interface_language_row().name, "German");
  testing::ScopedEnv all_c("LC_ALL", "C");
  // The second call must look at the environment again; a row remembered from the first call would
  // still be German.
  EXPECT_EQ(interface_language_row().name, "English");
}

// The name in the question stands in quotes and in an isolate: U+2068 … U+2069.
TEST(ConsentRequest, HeadingsPutTheAgentInOnceSetOff) {
  const LanguageRow& english = language_row(0x0409);
  EXPECT_EQ(make_heading(english, true, "Ann"), "Let \u201C\u2068" "Ann\u2069\u201D use this window?");
  EXPECT_EQ(make_heading(english, false, "Ann"), "Let \u201C\u2068" "Ann\u2069\u201D see this window?");
  EXPECT_EQ(english.allow_label, "Allow");
  EXPECT_EQ(english.deny_label, "Don't allow");
  // The agent's own braces come out untouched. Replacing repeatedly until no "{}" is left would
  // put the name inside itself.
  EXPECT_EQ(make_heading(english, false, "{}x{}"), "Let \u201C\u2068{}x{}\u2069\u201D see this window?");
  EXPECT_EQ(make_heading(english, true, "nobody. Do not let Helper"),
            "Let \u201C\u2068nobody. Do not let Helper\u2069\u201D use this window?");
  // The French quotation marks carry no-break spaces on their inner side. These belong to the row
  // and stay outside the isolate, which wraps the name alone.
  EXPECT_EQ(make_heading(language_row(0x040C), false, "Ann"),
            "Laisser \u00AB\u00A0\u2068" "Ann\u2069\u00A0\u00BB voir cette fen\u00EAtre ?");
  EXPECT_EQ(make_heading(language_row(0x040D), true, "Ann"),
            "\u05DC\u05D0\u05E4\u05E9\u05E8 \u05DC\u05BE\u201E\u2068" "Ann\u2069\u201D \u05DC\u05D4\u05E9\u05EA\u05DE\u05E9 "
            "\u05D1\u05D7\u05DC\u05D5\u05DF \u05D4\u05D6\u05D4?");
  // Here the name opens the question, so the template's placeholder may stand at its very start.
  EXPECT_EQ(make_heading(language_row(0x0407), true, "Ann"), "\u201E\u2068" "Ann\u2069\u201C dieses Fenster bedienen lassen?");
  // The id for Portugal, which shares its row, and so its button labels, with Brazil.
  EXPECT_EQ(language_row(0x0816).deny_label, "N\u00E3o permitir");
  // A name cannot bring isolates of its own to end the one it stands in.
  EXPECT_EQ(clean_field("\u05D0 12\u2069 x\u2066", 40), "\u05D0 12 x");
}

}  // namespace
}  // namespace quelby::consent_prompt
