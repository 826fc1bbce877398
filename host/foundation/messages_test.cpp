/*
 * Checks the way from a coded message to the text shown: filling placeholders, looking up a
 * catalog with its fallbacks, choosing the interface language and storing that choice. The
 * functions without state run through tables of cases against small hand-built catalogs. Tests
 * that touch the preference file or the choice held by the process share a fixture, because one
 * test's choice would otherwise reach the next. Disk failures are provoked by counting the file
 * steps of a good write first and then failing chosen ones. The last tests read the embedded
 * catalog itself, so a bad translation fails them as surely as bad code.
 */
#include "host/foundation/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "host/foundation/unicode.hpp"
#include "platform/error.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/shown_language.hpp"

namespace quelby::foundation {
namespace {

namespace fs = std::filesystem;
using quelby::testing::ScopedEnv;
using Params = std::vector<std::pair<std::string, std::string>>;

// The parameters are a list of pairs, not a map, because their order and repeated names are part
// of what is tested.
struct FillCase {
  const char* name;
  std::string template_text;
  Params params;
  std::string expected;
};

// An opening brace whose name is unknown is written out alone and the scan resumes right behind
// it. So "{{x}}" first looks up "{x", finds nothing, writes "{", then fills "{x}" with "V" and
// copies the last "}", which gives "{V}". The same step lets "{ {x}" still fill its second brace.
TEST(FillPlaceholders, FillsByNameWithoutEscapes) {
  const std::vector<FillCase> cases = {
      {"simple", "Could not remove {path}: {error}", {{"error", "denied"}, {"path", "C:\\x"}},
       "Could not remove C:\\x: denied"},
      {"doubled braces keep one brace each side", "{{x}}", {{"x", "V"}}, "{V}"},
      {"unknown name stays", "a {missing} b", {{"x", "V"}}, "a {missing} b"},
      {"no parameters at all", "{x}", {}, "{x}"},
      {"unclosed brace stays", "open { only", {{"x", "V"}}, "open { only"},
      {"unclosed brace before a placeholder", "{ {x}", {{"x", "V"}}, "{ V"},
      {"empty braces need an empty name", "a{}b", {{"", "E"}}, "aEb"},
      {"empty braces without an empty name", "a{}b", {{"x", "V"}}, "a{}b"},
      {"name may hold an opening brace", "{a{b}", {{"a{b", "V"}}, "V"},
      {"first equal name wins", "{x}", {{"x", "1"}, {"x", "2"}}, "1"},
      {"values are not scanned again", "{x}{y}", {{"x", "{y}"}, {"y", "Y"}}, "{y}Y"},
      {"repeated placeholder", "{x}-{x}", {{"x", "V"}}, "V-V"},
      {"closing brace alone", "a } b", {{"x", "V"}}, "a } b"},
      // A sentence taken inside another: its stop gives way to the punctuation that follows it.
      {"stop before a semicolon", "{x}; then", {{"x", "Access is denied."}}, "Access is denied; then"},
      {"stop before a stop", "{x}. Then", {{"x", "Access is denied."}}, "Access is denied. Then"},
      {"stop before a comma", "{x}, then", {{"x", "denied."}}, "denied, then"},
      {"stop before a colon", "{x}: then", {{"x", "denied."}}, "denied: then"},
      {"stop before a narrow space and a semicolon", "{x}\u202f; puis", {{"x", "refusé."}}, "refusé\u202f; puis"},
      {"stop before a space and a colon", "{x} : puis", {{"x", "refusé."}}, "refusé : puis"},
      {"stop kept before a parenthesis", "({x})", {{"x", "Access is denied."}}, "(Access is denied.)"},
      {"stop kept before a space and a word", "{x} then", {{"x", "denied."}}, "denied. then"},
      {"stop kept at the end", "then {x}", {{"x", "denied."}}, "then denied."},
      {"ellipsis kept", "{x}; then", {{"x", "waiting..."}}, "waiting...; then"},
      {"a lone stop gives way too", "{x}.", {{"x", "."}}, "."},
      {"the stop inside an isolate gives way", "{x}; then", {{"x", "\u2068denied.\u2069"}}, "\u2068denied\u2069; then"},
  };
  // The stop rules depend on what follows the placeholder, not on the value alone. For "{x}." with
  // the value ".", the value shrinks to nothing and the template's own stop is the one left.
  // "waiting..." keeps its dots because a value ending in ".." is left alone, and inside an
  // isolate only the stop goes while the closing mark stays.
  for (const auto& c : cases) {
    EXPECT_EQ(fill_placeholders(c.template_text, c.params), c.expected) << c.name;
  }
}

// Repeated names resolve the other way round here than in fill_placeholders: a coded message keeps
// the last value given for a name, while the filler takes the first equal pair it meets.
TEST(NativeErrorCoded, LaterDuplicateWinsAndTextIsFilledInEnglish) {
  NativeError message = NativeError::coded(
      "native.panestream.sidecar_failed", "{name}: {error}",
      {{"name", NativeError::plain("first")}, {"error", NativeError::plain("boom")},
       {"name", NativeError::plain("second")}});
  EXPECT_EQ(message.text, "second: boom");
  EXPECT_EQ(message.code, "native.panestream.sidecar_failed");
  // Three parameters went in and two remain, ordered by name, so "error" comes first although
  // "name" was given before it.
  ASSERT_EQ(message.params.size(), 2u);
  EXPECT_EQ(message.params.begin()->first, "error");
  EXPECT_EQ(message.params.at("name").text, "second");
}

// The outer text is just "failed" and has no placeholder, so the word can only be found by going
// down into the "cause" parameter. The codes hold matching words too, and the two negative checks
// show that they do not count.
TEST(NativeErrorMentions, SearchesTextsRecursivelyButNotCodes) {
  NativeError inner = NativeError::coded("native.x.cell_host_update_required", "update {what}",
                                         {{"what", NativeError::plain("cell_host_update_required")}});
  NativeError outer = NativeError::coded("native.y.z", "failed", {{"cause", inner}});
  EXPECT_TRUE(outer.mentions("cell_host_update_required"));
  EXPECT_FALSE(outer.mentions("native.y.z"));
  EXPECT_FALSE(NativeError::coded("native.a.b", "text").mentions("native.a.b"));
  // An empty search text counts as mentioned, as an empty string is found in any string.
  EXPECT_TRUE(NativeError::plain("abc").mentions(""));
  EXPECT_EQ(clone_native_error(outer), outer);
}

// German leaves out "only_en" and "padded" and has a blank "blank", so a lookup in German can meet
// a present, a missing and an empty text. A key added to both languages would no longer exercise
// the fallback.
Table sample_catalog() {
  Table table;
  table.published = {"en", "de"};
  table.messages["en"] = {
      {"native.t.greet", "Hello {name}"},
      {"native.t.only_en", "Only English {inner}"},
      {"native.t.inner", "inner in English"},
      {"native.t.blank", "Blank in English"},
      {"native.t.label", "Label"},
      {"native.t.padded", "  padded  "},
  };
  // The blank text includes a no-break space, so it counts as missing only if trimming knows
  // Unicode white space and not just the ASCII kind.
  table.messages["de"] = {
      {"native.t.greet", "Hallo {name}"},
      {"native.t.inner", "innen auf Deutsch"},
      {"native.t.blank", " \n\t\u00a0"},
      {"native.t.label", "Beschriftung"},
  };
  return table;
}

struct LocalizeCase {
  const char* name;
  NativeError message;
  std::string language;
  std::string expected;
};

// The fallback is decided for each message on its own. An English template still takes parameters
// in the wanted language, giving "Only English innen auf Deutsch". When a message falls back to
// its own text, that text was already filled in English when it was made, so the inner parameter
// stays "inner in English".
TEST(LocalizeInLanguage, FallsBackAsTheRulesSay) {
  const Table catalog = sample_catalog();
  NativeError inner = NativeError::coded("native.t.inner", "inner in English");
  const std::vector<LocalizeCase> cases = {
      {"translated with a plain parameter",
       NativeError::coded("native.t.greet", "Hello {name}", {{"name", NativeError::plain("Ana")}}), "de",
       "Hallo Ana"},
      {"English-only key, parameters still translated",
       NativeError::coded("native.t.only_en", "Only English {inner}", {{"inner", inner}}), "de",
       "Only English innen auf Deutsch"},
      {"blank translation falls back to English", NativeError::coded("native.t.blank", "Blank in English"), "de",
       "Blank in English"},
      {"unknown language uses English", NativeError::coded("native.t.greet", "Hello {name}",
                                                           {{"name", NativeError::plain("Ana")}}),
       "fr", "Hello Ana"},
      {"code outside native gives own text",
       NativeError::coded("other.t.greet", "own {name}", {{"name", inner}}), "de", "own inner in English"},
      {"key in no language gives own text",
       NativeError::coded("native.t.absent", "own {name}", {{"name", inner}}), "de", "own inner in English"},
      {"plain message unchanged", NativeError::plain("as is {x}"), "de", "as is {x}"},
      {"untrimmed template text", NativeError::coded("native.t.padded", "  padded  "), "de", "  padded  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localize_in_language(c.message, catalog, c.language), c.expected) << c.name;
  }
}

// In a right-to-left language a value in Latin letters with punctuation at an end stands in an
// isolate, drawn as written; a value that starts right to left, or ends in a letter or a digit, is
// left alone, and so is every value in a left-to-right language.
TEST(LocalizeInLanguage, IsolatesLatinValuesWithPunctuationAtAnEndInRightToLeftLanguages) {
  // Both templates put ")" right after the value. That is not among the marks that swallow a
  // closing stop, so the stop survives and the isolate around it can be seen.
  Table catalog;
  catalog.published = {"en", "he"};
  catalog.messages["en"] = {{"native.t.k", "failed ({cause})"}};
  catalog.messages["he"] = {{"native.t.k", "נכשל ({cause})"}};
  struct Case {
    const char* cause;
    const char* language;
    std::string shown;
  };
  // What decides is the first strongly directed character and then the two ends. "-x flag" is
  // isolated for its leading hyphen, "409" has no strong character at all, and a leading U+200F
  // makes "ERROR." count as right to left. "he-IL" gets English because the lookup wants the exact
  // language key and does not shorten the tag.
  const Case cases[] = {
      {"ERROR: Access is denied.", "he", "נכשל (\u2068ERROR: Access is denied.\u2069)"},
      {"C:\\Data\\", "he", "נכשל (\u2068C:\\Data\\\u2069)"},
      {"-x flag", "he", "נכשל (\u2068-x flag\u2069)"},
      {"timed out", "he", "נכשל (timed out)"},
      {"409", "he", "נכשל (409)"},
      {"הגישה נדחתה.", "he", "נכשל (הגישה נדחתה.)"},
      {"\u200fERROR.", "he", "נכשל (\u200fERROR.)"},
      // A language without the text falls back to English, whose values are not isolated.
      {"ERROR: Access is denied.", "he-IL", "failed (ERROR: Access is denied.)"},
      {"ERROR: Access is denied.", "en", "failed (ERROR: Access is denied.)"},
  };
  for (const auto& c : cases) {
    const NativeError message =
        NativeError::coded("native.t.k", "failed ({cause})", {{"cause", NativeError::plain(c.cause)}});
    EXPECT_EQ(localize_in_language(message, catalog, c.language), c.shown) << c.cause << " in " << c.language;
  }
  // The English text a coded message carries is never isolated.
  EXPECT_EQ(NativeError::coded("native.t.k", "failed ({cause})", {{"cause", NativeError::plain("denied.")}}).text,
            "failed (denied.)");
}

// These lookups must answer nothing instead of English: localize_in_language and native_text each
// put their own fallback on top, and they differ.
TEST(CatalogText, BlankIsMissingAndNoFallback) {
  const Table catalog = sample_catalog();
  EXPECT_EQ(catalog_text(catalog, "de", "native.t.label"), "Beschriftung");
  EXPECT_EQ(catalog_text(catalog, "de", "native.t.blank"), std::nullopt);
  EXPECT_EQ(catalog_text(catalog, "de", "native.t.only_en"), std::nullopt);
  EXPECT_EQ(catalog_text(catalog, "xx", "native.t.label"), std::nullopt);
}

// The published list and the message keys name the same languages on purpose. A saved preference
// is matched against the message keys and a system language against the published list, so a
// difference between them would make the two paths disagree.
Table seven_languages() {
  Table table;
  table.published = {"en", "de", "es", "fr", "it", "pt-BR", "he"};
  for (const auto& language : table.published) table.messages[language] = {{"native.t.label", language}};
  return table;
}

struct PickCase {
  const char* name;
  // Empty stands for no saved choice, which sends the search straight to the system's languages.
  std::optional<std::string> preference;
  std::vector<std::string> system;
  std::string expected;
};

// The wanted tag is lower-cased with "_" read as "-", and the answer keeps the catalog's spelling:
// "pt_BR" becomes "pt-br", equals "pt-BR" in lower case and returns "pt-BR". "pt-PT" matches
// neither as a whole tag nor as a bare "pt", so the last pass takes the first tag whose primary
// part is "pt". "de-AT" stops at "de" and never reaches the system's "fr-FR".
TEST(PickUiLanguage, MatchesExactThenByPrimarySubtag) {
  const Table catalog = seven_languages();
  const std::vector<PickCase> cases = {
      {"preference upper case", "PT-br", {}, "pt-BR"},
      {"preference primary only", "pt", {}, "pt-BR"},
      {"preference other region", "pt-PT", {}, "pt-BR"},
      {"preference with underscore", "pt_BR", {}, "pt-BR"},
      {"preference region to bare", "de-AT", {"fr-FR"}, "de"},
      {"preference exact", "he", {"de"}, "he"},
      {"unmatched preference uses the system", "zh", {"fr-FR"}, "fr"},
      {"nothing matches", "zh", {"zh-CN", "ja"}, "en"},
      {"system en-GB", std::nullopt, {"en-GB"}, "en"},
      {"system pt-PT", std::nullopt, {"pt-PT"}, "pt-BR"},
      {"system order counts", std::nullopt, {"fr-CA", "de-DE"}, "fr"},
      {"unmatched system language skipped", std::nullopt, {"zh-Hans-CN", "it-IT"}, "it"},
      {"no languages at all", std::nullopt, {}, "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_ui_language(catalog, c.preference, c.system), c.expected) << c.name;
  }
}

// Pins down what current_ui_language depends on: the catalog, the held choice, the preference file
// and the locale variables. Without these a result would vary with the machine and with the tests
// run before.
class UiLanguageTest : public quelby::testing::MachineRootTest {
 protected:
  // read_ui_language prefers the held choice to the file, so one left by an earlier test would
  // hide whatever a test writes to the file.
  void SetUp() override {
    MachineRootTest::SetUp();
    // Each test starts from no stored choice, whatever the process held; the kept one comes back.
    kept_language_.forget();
  }
  quelby::testing::ScopedCatalog catalog_{seven_languages()};
  quelby::testing::KeptShownLanguage kept_language_;

  // This must stay the same path that set_ui_language writes. The folder is asked for on each call
  // and has to be known, as the result is dereferenced directly.
  fs::path preference_file() const { return *roaming_config_dir() / "ui-language"; }

  // Writes the file behind the module's back: the held choice does not change, which lets a test
  // tell the file's value from the one in memory. The folder is made here because a test may write
  // before set_ui_language has ever run.
  void write_preference(const std::string& content) const {
    fs::create_directories(preference_file().parent_path());
    // Binary mode keeps line ends as the test spells them, and the temporary stream closes at the
    // end of the statement, so the content is in the file before the next read.
    std::ofstream(preference_file(), std::ios::binary) << content;
  }

  // A missing file gives nothing and an empty one gives an empty string, so a test can tell the
  // two apart.
  std::optional<std::string> file_content() const {
    std::ifstream in(preference_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The system's languages come from the locale environment.
  ScopedEnv language_{"LANGUAGE", ""};
  // LANGUAGE, LC_ALL and LC_MESSAGES conventionally outrank LANG. They are emptied so that a test
  // steers the system's language by setting LANG alone.
  ScopedEnv lc_all_{"LC_ALL", ""};
  ScopedEnv lc_messages_{"LC_MESSAGES", ""};
  ScopedEnv lang_{"LANG", "C"};
};

// Reading never fills the held choice, so each round of the loop sees the new content and the
// removal at the end shows at once. Only the form is checked: sixteen "a" are accepted though they
// name no language, and whether a tag matches the catalog is left to pick_ui_language.
TEST_F(UiLanguageTest, PreferenceFileIsReadTrimmedAndChecked) {
  struct ReadCase {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  const std::vector<ReadCase> cases = {
      {"blanks and line ends around", " \r\n de \r\n", "de"},
      {"plain", "pt-BR", "pt-BR"},
      {"underscore refused", "pt_BR", std::nullopt},
      {"seventeen characters refused", std::string(17, 'a'), std::nullopt},
      {"sixteen characters accepted", std::string(16, 'a'), std::string(16, 'a')},
      {"inner blank refused", "d e", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "de\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    write_preference(c.content);
    EXPECT_EQ(read_ui_language(), c.expected) << c.name;
  }
  fs::remove(preference_file());
  EXPECT_EQ(read_ui_language(), std::nullopt);
}

// A refused value still returns success, so the refusal shows only in the absent file and the
// absent choice. " de" is refused here although the same text in the file would be trimmed and
// accepted.
TEST_F(UiLanguageTest, SetRefusesInvalidValues) {
  for (std::string value : {std::string(), std::string(17, 'a'), std::string("pt_BR"), std::string(" de")}) {
    set_ui_language(value);
    EXPECT_FALSE(fs::exists(preference_file())) << "'" << value << "'";
    EXPECT_EQ(read_ui_language(), std::nullopt) << "'" << value << "'";
  }
}

TEST_F(UiLanguageTest, SetWritesTheTagAloneAndCachesIt) {
  set_ui_language("fr");
  EXPECT_EQ(file_content(), "fr");
  EXPECT_EQ(current_ui_language(), "fr");

  // The stored value wins over the file for the rest of the process; storing the same value again
  // is skipped only while the file holds it, never on the cached copy alone.
  write_preference("de");
  EXPECT_EQ(read_ui_language(), "fr");
  // With the file gone, the comparison against the disk fails and "fr" is written again, even
  // though the held choice already says "fr".
  fs::remove(preference_file());
  ASSERT_TRUE(set_ui_language("fr"));
  EXPECT_EQ(file_content(), "fr");
  const auto again = quelby::testing::count_file_steps("ui-language", [] { ASSERT_TRUE(set_ui_language("fr")); });
  // The streamed part is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(again.empty()) << quelby::testing::describe(again.front());

  set_ui_language("he");
  EXPECT_EQ(file_content(), "he");
  EXPECT_EQ(current_ui_language(), "he");
}

// A failing disk at any step of storing a new choice keeps the earlier one, on disk and for the
// rest of the process, and answers the disk's own words instead of success.
TEST_F(UiLanguageTest, FailedWriteKeepsTheEarlierChoiceAndSaysWhy) {
  // Two different values in a row: the second is written whatever the process cached before.
  ASSERT_TRUE(set_ui_language("pt"));
  ASSERT_TRUE(set_ui_language("he"));
  ASSERT_EQ(file_content(), "he");
  const std::string text = "ui-language";
  // A run without faults counts the steps that storing "de" takes, so that the loop below can fail
  // them by number. It really changes the choice, which is why "he" is put back before the faults
  // start.
  const auto steps = quelby::testing::count_file_steps(text, [] { ASSERT_TRUE(set_ui_language("de")); });
  // A floor on the count keeps the loop from passing merely because hardly any step was seen.
  ASSERT_GE(steps.size(), 4u);
  ASSERT_TRUE(set_ui_language("he"));
  const std::string folder = preference_file().parent_path().string();
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), text)) {
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    std::expected<void, std::string> stored;
    {
      // The fault is armed only around the store. The checks afterwards read the same file and
      // must not run into it.
      quelby::testing::FileFaultScope armed(fault);
      stored = set_ui_language("de");
      // Proves that the fault was hit; without this a write that never met it would be judged by
      // the wrong expectations.
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), quelby::platform::os_error_from_errno(fault.error).text());
    if (fault.error == ENOSPC) {
      EXPECT_TRUE(stored.error().starts_with("There is not enough space on the disk.")) << stored.error();
    }
    // After a failed write the held choice is read back from the file, so disk, memory and
    // effective language must all still say "he". That also readies the next round: "de" differs
    // from the file again, so it is written and not skipped.
    EXPECT_EQ(file_content(), "he");
    EXPECT_EQ(read_ui_language(), "he");
    EXPECT_EQ(current_ui_language(), "he");
    EXPECT_TRUE(quelby::testing::temporaries_left(folder).empty());
  }
  // With the disk back the same choice is stored: a failed one was never taken as saved.
  ASSERT_TRUE(set_ui_language("de"));
  EXPECT_EQ(file_content(), "de");
}

// A folder flush that fails after the rename leaves the new choice in the file: the host then
// uses what the file holds, and a later choice equal to the earlier one is written, not skipped.
TEST_F(UiLanguageTest, AFailedFolderFlushLeavesTheHostOnWhatTheFileHolds) {
  ASSERT_TRUE(set_ui_language("de"));
  // The text names the folder and not the file, because it is the folder's flush that has to fail
  // here.
  const std::string folder_text = preference_file().parent_path().filename().string() + "$";
  const auto steps = quelby::testing::count_file_steps(folder_text, [] { ASSERT_TRUE(set_ui_language("pt")); });
  // Counting the steps left "pt" behind. The earlier choice has to be "de" again, or the last part
  // of the test would not store a value equal to it.
  ASSERT_TRUE(set_ui_language("de"));
  const int sync = quelby::testing::first_step_of_kind(steps, quelby::testing::FileStepKind::sync);
  ASSERT_GT(sync, 0);
  std::expected<void, std::string> stored;
  {
    quelby::testing::FileFaultScope armed({.nth = sync, .text = folder_text, .error = EIO});
    stored = set_ui_language("he");
    ASSERT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), quelby::platform::os_error_from_errno(EIO).text());
  // The rename had already happened, so the store reports an error and yet "he" is in the file.
  // The held choice follows the file and not the error.
  EXPECT_EQ(file_content(), "he");
  EXPECT_EQ(read_ui_language(), "he");
  EXPECT_EQ(current_ui_language(), "he");

  // Going back to "de" must reach the disk: the skip compares with the file, which says "he", and
  // not with the choice that was in force before the failure.
  ASSERT_TRUE(set_ui_language("de"));
  EXPECT_EQ(file_content(), "de");
  EXPECT_EQ(current_ui_language(), "de");
}

// Nothing is stored through set_ui_language here, so each call reads the file anew. "de-AT" is
// trimmed and matched to "de"; "zh" is well formed but matches no catalog language, so the search
// goes on to the system's French.
TEST_F(UiLanguageTest, SavedPreferenceComesBeforeTheSystemLanguages) {
  ScopedEnv lang("LANG", "fr_CA.UTF-8");
  EXPECT_EQ(current_ui_language(), "fr");
  write_preference("de-AT\n");
  EXPECT_EQ(current_ui_language(), "de");
  write_preference("zh");
  EXPECT_EQ(current_ui_language(), "fr");
}

TEST_F(UiLanguageTest, LocalizesInTheCurrentLanguage) {
  Table catalog = sample_catalog();
  // The fixture's catalog holds nothing but labels, so a catalog with templates and inner messages
  // takes its place.
  quelby::testing::ScopedCatalog sample(catalog);
  set_ui_language("de");
  NativeError greeting = NativeError::coded("native.t.greet", "Hello {name}",
                                            {{"name", NativeError::coded("native.t.inner", "inner in English")}});
  EXPECT_EQ(localized_text(greeting), "Hallo innen auf Deutsch");
  EXPECT_EQ(localize_message(greeting), "Hallo innen auf Deutsch");
  EXPECT_EQ(native_text("native.t.label", "Label"), "Beschriftung");
  // A label missing in the language gives the caller's English, not the catalog's.
  EXPECT_EQ(native_text("native.t.only_en", "Caller's English"), "Caller's English");
  // A blank text counts as missing, so the label falls to the caller's English even though the
  // catalog has an English text for the same key.
  EXPECT_EQ(native_text("native.t.blank", "Caller's English"), "Caller's English");
}

TEST_F(UiLanguageTest, UnparsableCatalogDegradesToEnglish) {
  // The document breaks off in the middle of an object, so it cannot parse, and loading answers
  // with a catalog that publishes "en" and has no messages.
  quelby::testing::ScopedCatalog unparsable(load_native_catalog("{\"published\": [\"en\"], \"messages\": "));
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  set_ui_language("de");
  EXPECT_EQ(native_catalog().published, std::vector<std::string>{"en"});
  EXPECT_TRUE(native_catalog().messages.empty());
  // Both the saved "de" and the system's German fail to match: the preference is compared with
  // message keys, of which there are none, and the system's language with a published list holding
  // only "en".
  EXPECT_EQ(current_ui_language(), "en");
  EXPECT_EQ(native_text("native.quelby.sign_in_expired", "Your sign-in expired."), "Your sign-in expired.");
  NativeError message = NativeError::coded("native.quelby.unreachable", "Could not reach Quelby: {error}",
                                           {{"error", NativeError::plain("timed out")}});
  EXPECT_EQ(localized_text(message), "Could not reach Quelby: timed out");
}

// The placeholder names a text uses: "{name}" with a name of letters, digits and "_".
std::set<std::string> placeholder_names(std::string_view text) {
  std::set<std::string> names;
  // The search resumes one past the opening brace and not past the closing one, so a real name
  // after a stray brace is still found: "{ {x}" yields "x".
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 1, close - open - 1);
    // The cast matters because std::isalnum is undefined for negative values, which the bytes of
    // non-ASCII letters can be where char is signed.
    bool word = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    if (word) names.emplace(name);
  }
  // A set drops order and repetition, so a translation may move a placeholder or use it twice, but
  // may not lose, add or rename one.
  return names;
}

TEST(EmbeddedCatalog, EveryLanguageHoldsTheSameKeysAndPlaceholders) {
  auto table = read_catalog_table(embedded_catalog_document());
  ASSERT_TRUE(table.has_value()) << table.error();
  const std::vector<std::string> expected_languages = {"en", "de", "es", "fr", "it", "pt-BR", "he"};
  EXPECT_EQ(table->published, expected_languages);
  ASSERT_EQ(table->messages.size(), expected_languages.size());
  const auto& english = table->messages.at("en");
  // No text of the catalog is lost (texts are added as the program grows).
  EXPECT_GE(english.size(), 760u);
  for (const auto& language : expected_languages) {
    ASSERT_TRUE(table->messages.contains(language)) << language;
    const auto& texts = table->messages.at(language);
    // Equal counts together with each key being found in English mean that the two key sets are
    // the same; neither check alone would show that.
    EXPECT_EQ(texts.size(), english.size()) << language;
    for (const auto& [key, text] : texts) {
      ASSERT_TRUE(english.contains(key)) << language << " " << key;
      EXPECT_FALSE(trim_unicode_white_space(text).empty()) << language << " " << key;
      EXPECT_EQ(placeholder_names(text), placeholder_names(english.at(key))) << language << " " << key;
    }
  }
}

// Where a language has a formal and an informal way to address the owner, every text of the
// window uses the one the page uses: "Sie" in German, "vous" in French, "você" in Portuguese,
// "tú" in Spanish and "tu" in Italian. These are the words of the other way.
struct OtherRegister {
  std::set<std::string> anywhere;          // compared in lower case
  std::set<std::string> anywhere_exact;    // compared as written ("Lei" is formal, "lei" is "she")
  std::set<std::string> sentence_start;    // imperatives: elsewhere the same word is a subjunctive
};

// English and Hebrew have no entry, so their texts are not checked. German "Gib" and "gib" are
// compared as written because the unit "GiB" becomes "gib" in lower case and would be reported.
// Spanish and Italian imperatives count only at the start of a sentence, as in "que lo quite" the
// same form is correct.
const std::map<std::string, OtherRegister>& other_registers() {
  static const std::map<std::string, OtherRegister> registers = {
      {"de",
       {{"du", "dich", "dir", "dein", "deine", "deiner", "deinem", "deinen", "deines", "euch", "euer", "eure", "euren",
         "eurem", "eurer", "eures", "hast", "bist", "kannst", "willst", "möchtest", "musst", "solltest", "wirst",
         "darfst", "brauchst", "versuche", "melde", "öffne", "starte", "installiere", "prüfe", "entferne", "richte",
         "wähle", "lass", "schließe", "bestätige", "verwende", "aktiviere", "aktualisiere", "bewege", "benenne",
         "verbinde", "füge", "setze", "führe", "repariere", "registriere", "warte", "beginne", "nimm", "klicke",
         "schalte", "pausiere"},
        {"Gib", "gib"},
        {}}},
      {"es",
       {{"usted", "ustedes", "inténtelo", "asegúrese", "vuélvalo", "compruébelo"},
        {},
        {"inicie", "vuelva", "intente", "abra", "instale", "elimine", "espere", "compruebe", "reinicie", "seleccione",
         "pida", "confirme", "escriba", "mueva", "libere", "cierre", "elija", "utilice", "conecte", "configure", "añada",
         "haga", "contacte", "permita", "revise", "quite", "pruebe", "desinstale", "descargue", "actualice"}}},
      {"it",
       {{},
        {"Lei", "Suo", "Sua", "Suoi", "Sue"},
        {"riprovi", "acceda", "apra", "installi", "rimuova", "attenda", "riavvii", "selezioni", "chieda", "confermi",
         "scriva", "sposti", "chiuda", "scelga", "utilizzi", "configuri", "aggiunga", "faccia", "contatti", "consenta",
         "verifichi", "inserisca", "esegua", "vada", "reinstalli", "disinstalli"}}},
      {"fr", {{"tu", "toi", "ton", "ta", "tes", "te", "t"}, {}, {}}},
      {"pt-BR", {{"tu", "teu", "tua", "teus", "tuas", "contigo"}, {}, {}}},
  };
  return registers;
}

// The words of a text that belong to the other register. Words are runs of Latin letters; an
// apostrophe ends one ("t’aider" holds "t"); a sentence starts the text and after . ; : ! ? ¿ ¡ ( –.
std::vector<std::string> other_register_words(const OtherRegister& other, std::string_view text) {
  std::vector<std::string> found;
  std::string word;
  bool first_of_sentence = true;
  // Called at each character that is not a letter, so it often finds no word and then must leave
  // the sentence flag alone. In "¿ Vuelva" the space after the mark would otherwise use up the
  // start of the sentence.
  auto end_word = [&] {
    if (word.empty()) return;
    const std::string lower = unicode_lower(word);
    if (other.anywhere.contains(lower) || other.anywhere_exact.contains(word) ||
        (first_of_sentence && other.sentence_start.contains(lower))) {
      found.push_back(word);
    }
    first_of_sentence = false;
    word.clear();
  };
  for (char32_t c : decode_utf8_lossy(text)) {
    // The second range covers accented Latin letters; U+00D7 and U+00F7 lie within it but are the
    // multiplication and division signs.
    const bool letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                        (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
    if (letter) {
      append_utf8(word, c);
      continue;
    }
    // The word has to be closed before the mark is looked at. In the other order the last word
    // before a full stop would be judged as the first of the next sentence and would then clear
    // the flag for the real one.
    end_word();
    if (std::u32string_view(U".;:!?\u00BF\u00A1(\u2013\u2014").find(c) != std::u32string_view::npos) {
      first_of_sentence = true;
    }
  }
  // A text that ends in a letter has no separator to close its last word.
  end_word();
  return found;
}

TEST(EmbeddedCatalog, EveryLanguageAddressesTheOwnerInThePagesRegister) {
  // The check itself: each register's words are found, and the page's own are not.
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
      {"de", "Melde dich an, bevor du deinen Workspace verschiebst", {"Melde", "dich", "du", "deinen"}},
      {"de", "Gib Speicherplatz frei; versuche es erneut", {"Gib", "versuche"}},
      {"de", "Melden Sie sich an. „Deinstallieren“ entfernt 12 GiB", {}},
      {"es", "Vuelva a intentarlo. Inténtelo de nuevo, usted", {"Vuelva", "Inténtelo", "usted"}},
      {"es", "Pide a un administrador que lo quite; vuelve a intentarlo", {}},
      {"it", "Riprovi più tardi. Il Suo computer", {"Riprovi", "Suo"}},
      {"it", "Riprova più tardi: lei lo sa", {}},
      {"fr", "Connecte-toi pour t’aider avec ton compte", {"toi", "t", "ton"}},
      {"fr", "Connectez-vous à votre compte", {}},
      {"pt-BR", "Entra na tua conta", {"tua"}},
      {"pt-BR", "Entre na sua conta de TI", {}},
  };
  // The word finder is proved on known sentences first, since an empty result for the catalog
  // means little if the finder misses words.
  for (const auto& [language, text, words] : cases) {
    EXPECT_EQ(other_register_words(other_registers().at(language), text), words) << language << ": " << text;
  }

  auto table = read_catalog_table(embedded_catalog_document());
  ASSERT_TRUE(table.has_value()) << table.error();
  for (const auto& [language, other] : other_registers()) {
    ASSERT_TRUE(table->messages.contains(language)) << language;
    for (const auto& [key, text] : table->messages.at(language)) {
      const auto words = other_register_words(other, text);
      EXPECT_TRUE(words.empty()) << language << " " << key << " speaks in the other register (" << words.front()
                                 << "): " << text;
    }
  }
}

}  // namespace
}  // namespace quelby::foundation
