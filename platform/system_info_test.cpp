#include "platform/system_info.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/machine_root_fixture.hpp"
#include "testing/working_folder.hpp"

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

class HostnameCommandTest : public testing::MachineRootTest {
 protected:
  // A search path of one folder of the test's own holding `hostname`, made by `place`.
  template <typename Place>
  std::unique_ptr<ScopedEnv> path_with_hostname(const std::string& folder, Place place) {
    const std::filesystem::path dir = root() / folder;
    std::filesystem::create_directories(dir);
    place(dir / "hostname");
    return std::make_unique<ScopedEnv>("PATH", dir.string());
  }
};

TEST_F(HostnameCommandTest, AnswersAsTheSystemsProgramWhetherOrNotItIsStarted) {
  const std::filesystem::path system_program = "/usr/bin/hostname";
  if (!std::filesystem::exists(system_program)) GTEST_SKIP() << "no hostname program here";
  const auto name = host_name_from_system();
  ASSERT_TRUE(name.has_value());
  {
    // A link to the system's program is that program: answered without starting it.
    auto path = path_with_hostname("linked", [&](const std::filesystem::path& at) {
      std::filesystem::create_symlink(system_program, at);
    });
    EXPECT_EQ(hostname_command_output(), *name + "\n");
  }
  {
    // A copy is another program: it is started, and prints the very same bytes.
    auto path = path_with_hostname("copied", [&](const std::filesystem::path& at) {
      std::filesystem::copy_file(system_program, at);
    });
    EXPECT_EQ(hostname_command_output(), *name + "\n");
  }
}

TEST_F(HostnameCommandTest, RunsAnyOtherProgramOfThatNameInTheCLocale) {
  auto path = path_with_hostname("fake", [](const std::filesystem::path& at) {
    {
      std::ofstream out(at);
      out << "#!/bin/sh\nprintf '%s %s\\n' \"$LC_ALL\" \"$LANG\"\n";
    }
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
  });
  EXPECT_EQ(hostname_command_output(), "C C\n");
  auto failing = path_with_hostname("failing", [](const std::filesystem::path& at) {
    {
      std::ofstream out(at);
      out << "#!/bin/sh\necho partial; exit 3\n";
    }
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
  });
  EXPECT_FALSE(hostname_command_output().has_value());
  ScopedEnv nowhere("PATH", (root() / "empty").string());
  EXPECT_FALSE(hostname_command_output().has_value());
}

// A `hostname` that another account could have put or changed is never started, since it would
// run as this account: found through a relative folder of the search path, in a folder others
// may write, or owned by another account.
TEST_F(HostnameCommandTest, NeverStartsOneThatAnotherAccountCouldHavePut) {
  auto planted = [](const std::filesystem::path& at) {
    {
      std::ofstream out(at);
      out << "#!/bin/sh\necho planted\n";
    }
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
  };
  {
    auto path = path_with_hostname("open", planted);
    std::filesystem::permissions(root() / "open", std::filesystem::perms::all);
    EXPECT_EQ(hostname_command_output(), std::nullopt);
  }
  if (::geteuid() == 0) {
    auto path = path_with_hostname("foreign", [&](const std::filesystem::path& at) {
      planted(at);
      ASSERT_EQ(::chown(at.c_str(), 54321, 54321), 0);
    });
    EXPECT_EQ(hostname_command_output(), std::nullopt);
  }
  {
    // Reached through a link that another account owns.
    auto path = path_with_hostname("linked-folder", planted);
    std::filesystem::create_directory_symlink(root() / "linked-folder", root() / "foreign-link");
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown((root() / "foreign-link").c_str(), 54321, 54321), 0);
    }
    ScopedEnv through("PATH", (root() / "foreign-link").string());
    if (::geteuid() == 0) {
      EXPECT_EQ(hostname_command_output(), std::nullopt);
    }
  }
  {
    // Relative to whatever the working folder is.
    std::filesystem::create_directories(root() / "relative");
    planted(root() / "relative" / "hostname");
    std::filesystem::copy_file(root() / "relative" / "hostname", root() / "hostname");
    const auto answer = [&] {
      const quelby::testing::ScopedWorkingFolder in_root(root());
      const ScopedEnv relative("PATH", "relative:");
      return hostname_command_output();
    }();
    EXPECT_EQ(answer, std::nullopt);
  }
  // One this account holds is still started.
  auto held = path_with_hostname("held", planted);
  EXPECT_EQ(hostname_command_output(), "planted\n");
}

}  // namespace
}  // namespace quelby::platform
