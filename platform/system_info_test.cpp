#include "platform/system_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {

using quelby::testing::ScopedEnv;

TEST(LanguageNameFromLocale, ConvertsLocaleValuesToWindowsNames) {
  const struct {
    std::string locale;
    std::string name;
  } cases[] = {
      {"pt_BR.UTF-8", "pt-BR"}, {"de_DE@euro", "de-DE"},  {"sr_RS.UTF-8@latin", "sr-RS"},
      {"en", "en"},             {"fr_FR", "fr-FR"},       {"zh-Hant-TW", "zh-Hant-TW"},
      {"C", ""},                {"POSIX", ""},            {"C.UTF-8", ""},
      {"", ""},                 {".UTF-8", ""},           {"pt_", ""},
      {"en US", ""},            {"../../etc", ""},        {std::string(40, 'a'), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_name_from_locale(c.locale), c.name) << c.locale;
  }
}

TEST(PreferredUiLanguages, FollowsTheLocaleEnvironment) {
  const struct {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::vector<std::string> expected;
  } cases[] = {
      {"", "", "", "pt_BR.UTF-8", {"pt-BR"}},
      {"", "", "de_DE@euro", "pt_BR.UTF-8", {"de-DE"}},
      {"", "fr_FR.UTF-8", "de_DE@euro", "pt_BR.UTF-8", {"fr-FR"}},
      // The list comes first, in its order, then the messages locale; repeats are dropped.
      {"nl:de_DE:en", "", "", "de_DE.UTF-8", {"nl", "de-DE", "en"}},
      {"sv_SE:sv_SE:fi", "", "", "da_DK.UTF-8", {"sv-SE", "fi", "da-DK"}},
      {"es::C:it", "", "", "es_ES.UTF-8", {"es", "it", "es-ES"}},
      // A C or POSIX messages locale disables the list, as the C library does.
      {"nl:de", "", "", "C", {}},
      {"nl:de", "POSIX", "", "pt_BR.UTF-8", {}},
      {"nl:de", "", "", "C.UTF-8", {}},
      {"nl:de", "", "", "", {"nl", "de"}},
      {"", "", "", "", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv language("LANGUAGE", c.language);
    ScopedEnv lc_all("LC_ALL", c.lc_all);
    ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(preferred_ui_languages(), c.expected)
        << "LANGUAGE=" << c.language << " LC_ALL=" << c.lc_all
        << " LC_MESSAGES=" << c.lc_messages << " LANG=" << c.lang;
  }
}

TEST(SystemFacts, ReportsHostNameMemoryAndDiskSpace) {
  const auto host = host_name_from_system();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());

  const auto memory = total_physical_memory();
  ASSERT_TRUE(memory.has_value());
  EXPECT_GT(*memory, 0u);

  EXPECT_TRUE(free_disk_space("/").has_value());
  const auto missing = free_disk_space("/no/such/folder/anywhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, win_error::file_not_found);
}

}  // namespace
}  // namespace quelby::platform
