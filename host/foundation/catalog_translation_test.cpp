// The delivered catalog's translations: every non-English text is really translated, and coded
// messages with nested parameters come out whole in every published language.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/messages.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::foundation {
namespace {

// Texts that are the same words in a language as in English: placeholders and punctuation only.
const std::map<std::string, std::set<std::string>>& same_as_english() {
  static const std::map<std::string, std::set<std::string>> exceptions = {
      {"de", {"native.cell_setup.served_cell_back_copy_left", "native.cell_supervisor.rolled_back_set_left",
              "native.panestream.sidecar_failed", "native.panestream.sidecar_failures",
              "native.removal_left.joined"}},
      {"es", {"native.cell_setup.served_cell_back_copy_left", "native.cell_supervisor.rolled_back_set_left",
              "native.panestream.sidecar_failed", "native.panestream.sidecar_failures",
              "native.removal_left.joined"}},
      {"fr", {}},
      {"it", {"native.cell_setup.served_cell_back_copy_left", "native.cell_supervisor.rolled_back_set_left",
              "native.panestream.sidecar_failed", "native.panestream.sidecar_failures",
              "native.removal_left.joined"}},
      {"pt-BR", {"native.cell_setup.served_cell_back_copy_left", "native.cell_supervisor.rolled_back_set_left",
                 "native.panestream.sidecar_failed", "native.panestream.sidecar_failures",
              "native.removal_left.joined"}},
      // Hebrew starts placeholder-only texts with a right-to-left mark, so none equals its English.
      {"he", {}},
  };
  return exceptions;
}

TEST(CatalogTranslations, OnlyListedTextsEqualTheirEnglish) {
  const Table& catalog = native_catalog();
  const auto& english = catalog.messages.at("en");
  for (const auto& [language, allowed] : same_as_english()) {
    ASSERT_TRUE(catalog.messages.contains(language)) << language;
    std::set<std::string> same;
    for (const auto& [key, text] : catalog.messages.at(language)) {
      if (text == english.at(key)) same.insert(key);
    }
    EXPECT_EQ(same, allowed) << language;
  }
}

// "{message}. The download was interrupted; …" around "Could not reach Quelby: {error}" around a
// plain detail: the outer and the nested template both come from the requested language, the
// plain text stays as it is.
TEST(CatalogTranslations, NestedCodedMessagesLocalizeInEveryLanguage) {
  NativeError unreachable = NativeError::coded("native.quelby.unreachable", "Could not reach Quelby: {error}",
                                               {{"error", NativeError::plain("timed out")}});
  NativeError interrupted = NativeError::coded(
      "native.runtime_pack.download_interrupted",
      "{message}. The download was interrupted; what has arrived is kept, so trying again continues from there",
      {{"message", unreachable}});
  NativeError sharing = NativeError::coded("native.sharing.failed", "Quelby couldn’t change this ({status}).",
                                           {{"status", NativeError::plain("409")}});
  struct Case {
    const char* language;
    std::string interrupted;
    std::string sharing;
  };
  const Case cases[] = {
      {"en",
       "Could not reach Quelby: timed out. The download was interrupted; what has arrived is kept, so trying "
       "again continues from there",
       "Quelby couldn’t change this (409)."},
      {"de",
       "Quelby war nicht erreichbar: timed out. Der Download wurde unterbrochen; was bereits angekommen ist, "
       "bleibt erhalten, sodass ein erneuter Versuch dort fortsetzt",
       "Quelby konnte dies nicht ändern (409)."},
      {"es",
       "No se ha podido contactar con Quelby: timed out. La descarga se ha interrumpido; lo que ya ha llegado se "
       "conserva, así que al volver a intentarlo se continuará desde ahí",
       "Quelby no ha podido cambiar esto (409)."},
      {"fr",
       "Impossible de joindre Quelby\u00a0: timed out. Le téléchargement a été interrompu\u202f; ce qui a déjà été "
       "reçu est conservé, donc une nouvelle tentative reprendra à partir de là",
       "Quelby n’a pas pu modifier ceci (409)."},
      {"it",
       "Impossibile raggiungere Quelby: timed out. Il download è stato interrotto; ciò che è già arrivato viene "
       "conservato, quindi un nuovo tentativo riprenderà da lì",
       "Quelby non è riuscito a modificare questa impostazione (409)."},
      {"pt-BR",
       "Não foi possível acessar o Quelby: timed out. O download foi interrompido; o que já chegou foi mantido, "
       "então uma nova tentativa continua de onde parou",
       "O Quelby não conseguiu alterar isso (409)."},
      {"he",
       "\u200fלא ניתן היה להתחבר ל-Quelby: timed out. ההורדה נקטעה; מה שכבר התקבל נשמר, כך שניסיון חוזר "
       "ימשיך מאותה נקודה",
       "Quelby לא הצליח לשנות את זה (409)."},
  };
  const Table& catalog = native_catalog();
  for (const auto& c : cases) {
    EXPECT_EQ(localize_in_language(interrupted, catalog, c.language), c.interrupted) << c.language;
    EXPECT_EQ(localize_in_language(sharing, catalog, c.language), c.sharing) << c.language;
  }
}

// The "{name}" placeholders of a text, in order.
std::vector<std::string> placeholders_of(std::string_view text) {
  std::vector<std::string> names;
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    names.emplace_back(text.substr(open + 1, close - open - 1));
  }
  return names;
}

// Where two stops, or a stop and a semicolon, colon or comma, meet ("denied.;", "denied..",
// "denied. ;"), as a sentence taken inside another would leave them; none: -1. An ellipsis
// ("...") is one mark.
std::ptrdiff_t doubled_punctuation(std::string_view text) {
  const auto mark = [](char c) { return c == '.' || c == ';' || c == ':' || c == ','; };
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '.' && text[at] != ';') continue;
    // The isolates of a right-to-left text are invisible: what stands on their far side is next.
    if (text.substr(at).starts_with("...")) {
      at += 2;
      continue;
    }
    std::size_t next = at + 1;
    // Spaces between, French ones included (a no-break and a narrow no-break space).
    while (true) {
      if (next < text.size() && text[next] == ' ') ++next;
      else if (text.substr(next).starts_with("\u00a0")) next += 2;
      else if (text.substr(next).starts_with("\u202f")) next += 3;
      else if (text.substr(next).starts_with("\u2068") || text.substr(next).starts_with("\u2069")) next += 3;
      else break;
    }
    if (next < text.size() && mark(text[next])) return static_cast<std::ptrdiff_t>(at);
  }
  return -1;
}

// Every message the catalog composes from other messages, in every language, with inner messages a
// failing run gives: a tool's own sentence (which ends with a stop) and a coded message of the
// catalog in the same language. Each comes out as one sentence: every placeholder filled, no two
// stops or a stop and a semicolon side by side, and in Hebrew a text that starts with what it takes
// starts right to left (its mark first), so an inner cause in Latin letters does not turn it around.
TEST(CatalogTranslations, ComposedMessagesReadAsOneSentenceInEveryLanguage) {
  const Table& catalog = native_catalog();
  const NativeError tool_said = NativeError::plain("ERROR: Access is denied.");
  const NativeError coded_inner = NativeError::coded(
      "native.cell_supervisor.task_not_disabled",
      "the Vizavuru Dizo supervisor's task could not be disabled ({cause}), so nothing was reset and the "
      "supervisor runs as before",
      {{"cause", NativeError::plain("There is not enough space on the disk.")}});
  std::size_t composed = 0;
  for (const auto& [key, english] : catalog.messages.at("en")) {
    const std::vector<std::string> names = placeholders_of(english);
    if (names.empty() || !key.starts_with("native.")) continue;
    ++composed;
    for (const NativeError& inner : {tool_said, coded_inner}) {
      std::vector<std::pair<std::string, NativeError>> params;
      for (const auto& name : names) params.emplace_back(name, inner);
      const NativeError message = NativeError::coded(key, english, params);
      for (const auto& [language, texts] : catalog.messages) {
        SCOPED_TRACE(language + " " + key);
        const std::string shown = localize_in_language(message, catalog, language);
        for (const auto& name : names)
          EXPECT_EQ(shown.find("{" + name + "}"), std::string::npos) << "a placeholder is left: " << shown;
        const std::ptrdiff_t doubled = doubled_punctuation(shown);
        EXPECT_EQ(doubled, -1) << "doubled punctuation at " << doubled << ": " << shown;
        if (language == "he" && catalog_text(catalog, "he", key).value_or("").starts_with("{"))
          ADD_FAILURE() << "a Hebrew text that starts with what it takes has no right-to-left mark first: "
                        << catalog_text(catalog, "he", key).value_or("");
      }
    }
  }
  EXPECT_GT(composed, 100u) << "the catalog's composed messages were not found";
}

// What the owner reads when the task tool refuses the supervisor's task: removing the drained local
// copy, resetting a cancelled target, and a failed start whose task could not be taken back. The tool's
// own words stand in the sentence once, after what could not be done in the owner's language; in
// Hebrew its sentence stands isolated, so its stop and the brackets around it stay where they belong.
TEST(CatalogTranslations, TheTaskToolsRefusalsReadWholeInEnglishGermanAndHebrew) {
  const NativeError denied = NativeError::plain("ERROR: Access is denied.");
  const NativeError left_enabled = NativeError::coded(
      "native.cell_supervisor.task_left_enabled",
      "the Vizavuru Dizo supervisor's task could be neither disabled ({disable}) nor deleted ({delete}), so it "
      "would start the supervisor again at the next sign-in; nothing of the drained copy was removed",
      {{"disable", denied}, {"delete", denied}});
  const NativeError copy_left = NativeError::coded(
      "native.cell_setup.recovery_copy_left",
      "{error}; the managed Vizavuru Dizo holds everything now, and the local recovery copy is removed when this "
      "is run again",
      {{"error", left_enabled}});
  const NativeError not_disabled = NativeError::coded(
      "native.cell_supervisor.task_not_disabled",
      "the Vizavuru Dizo supervisor's task could not be disabled ({cause}), so nothing was reset and the "
      "supervisor runs as before",
      {{"cause", denied}});
  const NativeError not_put_back = NativeError::coded(
      "native.cell_supervisor.task_not_put_back",
      "{failure}; the Vizavuru Dizo supervisor's task could not be put back as it was before ({cause})",
      {{"failure", NativeError::coded("native.cell_supervisor.task_start_failed",
                                      "start Vizavuru Dizo scheduled task: {error}", {{"error", denied}})},
       {"cause", denied}});
  struct Case {
    const char* language;
    std::string copy_left;
    std::string not_disabled;
    std::string not_put_back;
  };
  const Case cases[] = {
      {"en",
       "the Vizavuru Dizo supervisor's task could be neither disabled (ERROR: Access is denied.) nor deleted "
       "(ERROR: Access is denied.), so it would start the supervisor again at the next sign-in; nothing of the "
       "drained copy was removed; the managed Vizavuru Dizo holds everything now, and the local recovery copy is "
       "removed when this is run again",
       "the Vizavuru Dizo supervisor's task could not be disabled (ERROR: Access is denied.), so nothing was reset "
       "and the supervisor runs as before",
       "start Vizavuru Dizo scheduled task: ERROR: Access is denied; the Vizavuru Dizo supervisor's task could not "
       "be put back as it was before (ERROR: Access is denied.)"},
      {"de",
       "die Aufgabe des Supervisors von Vizavuru Dizo konnte weder deaktiviert (ERROR: Access is denied.) noch "
       "gelöscht (ERROR: Access is denied.) werden und würde den Supervisor bei der nächsten Anmeldung wieder "
       "starten; von der geleerten Kopie wurde nichts entfernt; das verwaltete Vizavuru Dizo hält jetzt alles, und "
       "die lokale Wiederherstellungskopie wird beim nächsten Ausführen entfernt",
       "die Aufgabe des Supervisors von Vizavuru Dizo konnte nicht deaktiviert werden (ERROR: Access is denied.), "
       "daher wurde nichts zurückgesetzt und der Supervisor läuft wie zuvor",
       "die geplante Aufgabe von Vizavuru Dizo konnte nicht gestartet werden: ERROR: Access is denied; die Aufgabe "
       "des Supervisors von Vizavuru Dizo konnte nicht wie zuvor wiederhergestellt werden (ERROR: Access is "
       "denied.)"},
      {"he",
       "\u200fלא ניתן היה להשבית (\u2068ERROR: Access is denied.\u2069) או למחוק (\u2068ERROR: Access is "
       "denied.\u2069) את המשימה של "
       "רכיב הפיקוח של Vizavuru Dizo, ולכן היא תפעיל את רכיב הפיקוח שוב בכניסה הבאה; דבר מהעותק שרוקן לא "
       "הוסר; ה-Vizavuru Dizo המנוהל מחזיק עכשיו הכול, ועותק השחזור המקומי יוסר בהפעלה הבאה",
       "לא ניתן היה להשבית את המשימה של רכיב הפיקוח של Vizavuru Dizo (\u2068ERROR: Access is denied.\u2069), "
       "לכן דבר לא "
       "אופס ורכיב הפיקוח פועל כמו קודם",
       "\u200fהפעלת המשימה המתוזמנת של Vizavuru Dizo: \u2068ERROR: Access is denied\u2069; לא ניתן היה להחזיר את "
       "המשימה של "
       "רכיב הפיקוח של Vizavuru Dizo למצבה הקודם (\u2068ERROR: Access is denied.\u2069)"},
  };
  const Table& catalog = native_catalog();
  for (const auto& c : cases) {
    EXPECT_EQ(localize_in_language(copy_left, catalog, c.language), c.copy_left) << c.language;
    EXPECT_EQ(localize_in_language(not_disabled, catalog, c.language), c.not_disabled) << c.language;
    EXPECT_EQ(localize_in_language(not_put_back, catalog, c.language), c.not_put_back) << c.language;
  }
}

}  // namespace
}  // namespace quelby::foundation
