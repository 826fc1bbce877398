// The delivered catalog's translations: every non-English text is really translated, and coded
// messages with nested parameters come out whole in every published language.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "host/foundation/messages.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::foundation {
namespace {

// Texts that are the same words in a language as in English: placeholders and punctuation only.
const std::map<std::string, std::set<std::string>>& same_as_english() {
  static const std::map<std::string, std::set<std::string>> exceptions = {
      {"de", {"native.cell_setup.served_cell_back_copy_left", "native.cell_supervisor.rolled_back_set_left",
              "native.panestream.sidecar_failed", "native.panestream.sidecar_failures"}},
      {"es", {"native.cell_setup.served_cell_back_copy_left", "native.cell_supervisor.rolled_back_set_left",
              "native.panestream.sidecar_failed", "native.panestream.sidecar_failures"}},
      {"fr", {}},
      {"it", {"native.cell_setup.served_cell_back_copy_left", "native.cell_supervisor.rolled_back_set_left",
              "native.panestream.sidecar_failed", "native.panestream.sidecar_failures"}},
      {"pt-BR", {"native.cell_setup.served_cell_back_copy_left", "native.cell_supervisor.rolled_back_set_left",
                 "native.panestream.sidecar_failed", "native.panestream.sidecar_failures"}},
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

}  // namespace
}  // namespace quelby::foundation
