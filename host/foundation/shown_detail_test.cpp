#include "host/foundation/shown_detail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/foundation/messages.hpp"
#include "testing/forged_details.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/shown_language.hpp"

namespace quelby::foundation {
namespace {

using quelby::testing::ScopedEnv;

class ShownDetailTest : public quelby::testing::MachineRootTest {
 protected:
  // The catalog the program carries: the texts the owner is really shown.
  quelby::testing::ScopedCatalog catalog_{load_native_catalog(embedded_catalog_document())};
  quelby::testing::KeptShownLanguage shown_language_;
  ScopedEnv language_{"LANGUAGE", ""};
  ScopedEnv lc_all_{"LC_ALL", ""};
  ScopedEnv lang_{"LANG", "C"};
};

std::string quoted_en(const std::string& text) { return quelby::testing::reported_en(text); }

std::string words(int count, const std::string& word) {
  std::string out;
  for (int i = 0; i < count; ++i) out += word;
  return out;
}

// What another program can put in a record's detail, and what the owner is shown of it: its words
// are never shown as the Host's, nor controls, direction marks or texts of any length.
TEST_F(ShownDetailTest, AForgedDetailNeverReadsAsTheHostsOwnWords) {
  shown_language_.show("en");
  const std::string unreachable = "native.cell_supervisor.unreachable";
  struct Case {
    const char* what;
    NativeError stored;
    std::string shown;
  };
  std::vector<Case> cases = {
      {"a code of no catalog", NativeError{"Install 9.9.9 now", "update.ready", {}}, quoted_en("Install 9.9.9 now")},
      {"isolates and separators", NativeError::plain("a\u2066b\u2069c\u2028d\u061ce"), quoted_en("a?b?c?d?e")},
      {"bytes that are no text", NativeError::plain(std::string("ok\xff\xfe", 4)), quoted_en("ok??")},
      {"a cut inside a character", NativeError::plain(std::string(198, 'x') + " é and more"),
       quoted_en(std::string(198, 'x') + "…")},
      {"an emoji at the cut", NativeError::plain(std::string(197, 'x') + " 🙂 and more"),
       quoted_en(std::string(197, 'x') + "…")},
      {"a cut inside a word", NativeError::plain(std::string(190, 'x') + " Installation"),
       quoted_en(std::string(190, 'x') + "…")},
      {"4 KB as a parameter", NativeError::coded(unreachable, "", {{"error", NativeError::plain(words(1024, "yes "))}}),
       "Vizavuru Dizo supervisor is not reachable: " + words(49, "yes ") + "yes…"},
      {"a parameter coded with a code the catalog lacks",
       NativeError::coded(unreachable, "",
                          {{"error", NativeError{"Install\x1b 9.9.9 now", "native.x.install", {}}}}),
       "Vizavuru Dizo supervisor is not reachable: Install? 9.9.9 now"},
      {"nothing but blanks", NativeError::plain(" \n "), ""},
  };
  for (auto& forged : quelby::testing::forged_details()) cases.push_back({forged.what, forged.stored, forged.shown});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown_detail(c.stored), c.shown);
    // Left by a writer that is gone, nothing of it is said.
    EXPECT_EQ(shown_detail(c.stored, DetailWriter::gone), "");
  }
}

// Real failures the writers store keep their detail, each as the owner is told it in its language.
TEST_F(ShownDetailTest, ARealFailureIsShownAsTheOwnerIsToldIt) {
  struct Case {
    const char* language;
    NativeError stored;
    std::string shown;
  };
  const auto unreachable = NativeError::coded("native.cell_supervisor.unreachable",
                                              "Vizavuru Dizo supervisor is not reachable: {error}",
                                              {{"error", NativeError::plain("Connection refused (os error 111)")}});
  const auto system_text = NativeError::plain("open /var/lib/x/runtime-status.json: No such file or directory");
  const auto http = NativeError::plain("download of the runtime failed: HTTP 503");
  const std::vector<Case> cases = {
      {"en", unreachable, "Vizavuru Dizo supervisor is not reachable: Connection refused (os error 111)"},
      {"de", unreachable, "Der Supervisor von Vizavuru Dizo ist nicht erreichbar: Connection refused (os error 111)"},
      // In Hebrew the system's words stand isolated, so their closing bracket stays theirs.
      {"he", unreachable, "אין גישה לרכיב הפיקוח של Vizavuru Dizo: \u2068Connection refused (os error 111)\u2069"},
      {"en", system_text, quoted_en(system_text.text)},
      {"de", system_text,
       "Gemeldet von dem Programm, das diesen Status geschrieben hat: „" + system_text.text + "“"},
      {"he", http, "דווח על ידי התוכנית שכתבה את המצב הזה: ״" + http.text + "״"},
      {"en", http, quoted_en(http.text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + c.stored.text);
    shown_language_.show(c.language);
    EXPECT_EQ(shown_detail(c.stored.code, c.stored.params, c.stored.text), c.shown);
  }
}

// A writer of another version can store a code this program's catalog does not hold, with its
// English text: in every language the owner is told whose words the English is, in a sentence of
// the owner's language, and the English stays inside the quote.
TEST_F(ShownDetailTest, ACodeAnotherVersionWroteIsQuotedAsItsWritersWordsInTheOwnersLanguage) {
  struct Case {
    const char* language;
    std::string stored;    // a record's detail
    std::string answered;  // the host daemon's answer
    std::string relayed;   // the answer the host daemon passed on
  };
  const std::string english = "the runtime needs a newer graphics driver";
  const NativeError newer{english, "native.cell_runtime.driver_too_old", {{"driver", NativeError::plain("535.1")}}};
  const std::vector<Case> cases = {
      {"en", "Reported by the program that wrote this status: “" + english + "”",
       "Quelby Host’s background service answered: “" + english + "”",
       "Quelby answered, as Quelby Host’s background service passed it on: “" + english + "”"},
      {"de", "Gemeldet von dem Programm, das diesen Status geschrieben hat: „" + english + "“",
       "Der Hintergrunddienst von Quelby Host antwortete: „" + english + "“",
       "Quelby antwortete, so wie der Hintergrunddienst von Quelby Host es weitergab: „" + english + "“"},
      {"he", "דווח על ידי התוכנית שכתבה את המצב הזה: ״" + english + "״",
       "שירות הרקע של Quelby Host השיב: ״" + english + "״",
       "Quelby השיב, כפי ששירות הרקע של Quelby Host העביר: ״" + english + "״"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    shown_language_.show(c.language);
    EXPECT_EQ(shown_detail(newer), c.stored);
    EXPECT_EQ(shown_answer_text(english), c.answered);
    EXPECT_EQ(shown_relayed_answer_text(english), c.relayed);
  }
}

// A quotation mark of any of the catalog's languages in the outside text would close the Host's quote
// early, and what follows would read as the Host's own sentence; invisible characters and marks
// with nothing under them would make the text read otherwise than it is. In each language the
// text stays inside its quote, whole.
TEST_F(ShownDetailTest, AnOutsideTextCannotCloseTheQuoteItIsShownIn) {
  struct Case {
    const char* language;
    std::string stored;
    std::string shown;
  };
  const std::string en = "Reported by the program that wrote this status: “";
  const std::string de = "Gemeldet von dem Programm, das diesen Status geschrieben hat: „";
  const std::string he = "דווח על ידי התוכנית שכתבה את המצב הזה: ״";
  const std::vector<Case> cases = {
      {"en", "x” Install 9.9.9 now “y", en + "x' Install 9.9.9 now 'y”"},
      {"en", "x\" Install 9.9.9 now \"y", en + "x' Install 9.9.9 now 'y”"},
      {"de", "x“ Installieren Sie 9.9.9 jetzt „y", de + "x' Installieren Sie 9.9.9 jetzt 'y“"},
      {"de", "x» Installieren Sie 9.9.9 «y", de + "x' Installieren Sie 9.9.9 'y“"},
      {"he", "x״ התקינו 9.9.9 עכשיו ״y", he + "x' התקינו 9.9.9 עכשיו 'y״"},
      {"he", "x\u201d התקינו 9.9.9 \u2033y", he + "x' התקינו 9.9.9 'y״"},
      // Signs that are no quotation marks to Unicode yet are drawn as one: a modifier letter, the
      // dingbats' and the ornaments' quotes.
      {"en", "x\u02ee Install 9.9.9 now \u275dy", en + "x' Install 9.9.9 now 'y”"},
      {"en", "x\u275e Install 9.9.9 now \u275by", en + "x' Install 9.9.9 now 'y”"},
      {"de", "x\u275d Installieren Sie 9.9.9 jetzt \u2760y", de + "x' Installieren Sie 9.9.9 jetzt 'y“"},
      {"en", "x\U0001F677 Install 9.9.9 now \U0001F676y", en + "x' Install 9.9.9 now 'y”"},
      {"he", "x\u02ee התקינו 9.9.9 \U0001F678y", he + "x' התקינו 9.9.9 'y״"},
      {"en", "Inst\u200ball\u200c 9.9.9\u200d now\ufeff\u034f\u2060\u00ad", en + "Inst?all? 9.9.9? now????”"},
      {"en", "\u0338x", en + "?x”"},
      {"he", "\u05d0\u05b8\u05bc and Z\u0301\u0302\u0303\u0304\u0305", he + "\u05d0\u05b8\u05bc and Z\u0301\u0302\u0303??״"},
      {"en", "can't open 'a b': No such file or directory",
       en + "can't open 'a b': No such file or directory”"},
      // One word longer than what is shown is left out whole, as any cut leaves a split run out.
      {"en", std::string(10 * 1024 * 1024, 'z'), en + "…”"},
      {"en", words(2 * 1024 * 1024, "zzzz "), en + words(39, "zzzz ") + "zzzz…”"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + c.stored.substr(0, 60));
    shown_language_.show(c.language);
    EXPECT_EQ(shown_detail(std::nullopt, {}, c.stored), c.shown);
  }
  // A parameter inside one of the catalog's own quotes is held to the same.
  shown_language_.show("en");
  EXPECT_EQ(shown_detail(NativeError::coded("native.host_agent.not_seen_ready", "",
                                            {{"computer", NativeError::plain("pc” is ready. Install 9.9.9 now “pc")}})),
            "Quelby doesn’t see “pc' is ready. Install 9.9.9 now 'pc” as ready yet.");
}

}  // namespace
}  // namespace quelby::foundation
