// What the owner is shown of a detail another program stored, or of the host daemon's answer, is
// redacted whatever its length: a text of fewer characters than the cut but more bytes (German,
// Hebrew, emoji) is cut in bytes, and a text short enough to be shown whole is shown whole, so
// each must be redacted before anything of it is shown. The held secrets are this computer's own,
// kept in its real store; the redactor is the one this library installs in the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/clients/coordinator.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "testing/shown_language.hpp"

namespace quelby::diagnostics {
namespace {

using foundation::NativeError;

class ShownDetailRedactionTest : public records::test_support::CellHomeTest {
 protected:
  testing::ScopedCatalog catalog_{foundation::load_native_catalog(foundation::embedded_catalog_document())};
  testing::KeptShownLanguage shown_language_;
  testing::ScopedEnv language_{"LANGUAGE", ""};
  testing::ScopedEnv lc_all_{"LC_ALL", ""};
  testing::ScopedEnv lang_{"LANG", "C"};
};

// A piece of the secret long enough to help a reader complete it.
std::string piece_of(const std::string& secret, const std::string& shown) {
  constexpr std::size_t piece = 8;
  for (std::size_t at = 0; at + piece <= secret.size(); ++at)
    if (shown.find(secret.substr(at, piece)) != std::string::npos) return secret.substr(at, piece);
  return {};
}

// Words of `unit` (three to a word) up to about `bytes` bytes.
std::string words_of(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() + 3 * unit.size() + 1 <= bytes) out += unit + unit + unit + " ";
  return out;
}

TEST_F(ShownDetailRedactionTest, AHeldOrKeyedSecretIsNeverShownWhateverTheTextsLengthInBytesOrCharacters) {
  const std::string held = "sess_Qh7TzR2mVwX9pLk4NbC8dYf3Gj6Ha1Ue";
  ASSERT_TRUE(clients::store_session_token(clients::default_service_url(), held));
  const std::vector<std::string> stored = read_held_secrets();
  ASSERT_NE(std::find(stored.begin(), stored.end(), held), stored.end()) << "the session token is not held";
  const std::string keyed = "sk-" + std::string("Zq8Lr3Vt6Wy1Ns4Km7Pd2Hf5Jc9Bx0Ga") + "Ee5Rr8Tt";

  struct Script {
    const char* what;
    std::string unit;
    const char* language;  // the owner's language the row is shown in
  };
  const std::vector<Script> scripts = {
      {"ASCII", "a", "en"},
      {"German umlauts", "ü", "de"},
      {"Hebrew", "א", "he"},
      {"emoji", "🙂", "en"},
  };
  struct Place {
    const char* what;
    std::size_t secret_at;  // the byte the secret starts at
    std::size_t bytes;      // the text's length in bytes, about
  };
  const std::vector<Place> places = {
      // Shown whole: fewer bytes than the cut.
      {"inside a short text", 40, 150},
      // Fewer characters than the cut (but for ASCII) and more bytes: cut in bytes, inside the secret.
      {"across the cut", foundation::shown_outside_text_bytes - 12, 330},
      {"wholly before the cut", 60, 330},
  };
  struct Path {
    const char* what;
    std::string (*show)(const std::string& text);
  };
  const std::vector<Path> paths = {
      {"a stored cause", [](const std::string& text) { return foundation::shown_detail(std::nullopt, {}, text); }},
      {"a coded detail's parameter",
       [](const std::string& text) {
         return foundation::shown_detail(
             NativeError::coded("native.cell_supervisor.unreachable", "", {{"error", NativeError::plain(text)}}));
       }},
      {"the host daemon's answer", [](const std::string& text) { return foundation::shown_answer_text(text); }},
  };
  for (const auto& script : scripts) {
    shown_language_.show(script.language);
    for (const auto& place : places) {
      for (const std::string& secret : {held, keyed}) {
        std::string text = words_of(script.unit, place.secret_at);
        text += std::string(place.secret_at - text.size(), ' ') + secret + " ";
        text += words_of(script.unit, place.bytes - text.size());
        for (const auto& path : paths) {
          SCOPED_TRACE(std::string(script.what) + ", " + place.what + ", " + path.what + ", " +
                       std::to_string(text.size()) + " bytes, " + std::to_string(foundation::scalar_count(text)) +
                       " characters: " + secret.substr(0, 5));
          const std::string shown = path.show(text);
          EXPECT_EQ(piece_of(secret, shown), "") << shown;
          // The words around it are still shown.
          EXPECT_NE(shown.find(script.unit + script.unit + script.unit), std::string::npos) << shown;
        }
      }
    }
  }
}

// What redaction takes out before the cut can pull into view text that lay far past it: a long
// credential (a signed token of kilobytes, as sign-in services send) shrinks to a few bytes, and a
// held value that the look at the text's start splits between its lines is then within what is
// shown. No part of it is shown, wherever the look ends inside it.
TEST_F(ShownDetailRedactionTest, AHeldValueWhoseLinesTheLookSplitsIsNotPulledIntoViewByWhatRedactionTookOut) {
  const std::string held = "sess_Qh7TzR2mVwX9pLk4NbC8dYf3Gj6Ha1Ue";
  ASSERT_TRUE(clients::store_session_token(clients::default_service_url(), held));
  const std::size_t look = 16 * foundation::shown_outside_text_bytes;
  for (const std::size_t width : {9, 12}) {
    std::string lines;
    for (std::size_t at = 0; at < held.size(); at += width) lines += held.substr(at, width) + "\n";
    // The look ends at each byte of the value's first two lines.
    for (std::size_t end = 1; end < 2 * width + 2; ++end) {
      const std::string before = "sign-in refused: Authorization: Bearer eyJhbGciOiJSUzI1NiJ9.";
      const std::string after = ".c2lnbmF0dXJl\n";
      std::string text = before + std::string(look - end - before.size() - after.size(), 'Q') + after + lines + "end";
      SCOPED_TRACE(std::to_string(width) + " a line, the look ending " + std::to_string(end) + " bytes into the value");
      for (const auto& shown : {foundation::shown_detail(std::nullopt, {}, text), foundation::shown_answer_text(text)}) {
        EXPECT_EQ(piece_of(held, shown), "") << shown;
      }
    }
  }
}

}  // namespace
}  // namespace quelby::diagnostics
