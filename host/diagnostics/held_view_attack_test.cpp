// Attacks on the held-value search's views read again as another alphabet (base32hex, base2, a
// wide text's base64) and read a window at a time: the values the host seals in its real stores,
// written by the real tools, across a window's joint, inside a longer base64 text, in a run that
// holds no digit; and texts of tens of megabytes of those alphabets' characters, timed and
// measured (printed, never asserted).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/clients/coordinator.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/tool_forms_for_tests.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_secrets_for_tests.hpp"
#include "host/service/host_config.hpp"
#include "platform/proc_files.hpp"
#include "quelby/build_settings.hpp"
#include "testing/encodings.hpp"
#include "testing/sample_run.hpp"

namespace quelby::diagnostics {
namespace {
namespace held_view_attack {

namespace fs = std::filesystem;

constexpr std::size_t window_bytes = std::size_t{1} << 20;

using test_support::tool_output;
using test_support::tool_present;
using test_support::without_line_ends;

// The characters [first, last) of the written stream (line ends out) hold only the value's bits:
// every piece of `piece` of them that stands once in the stream must be gone after the redaction.
// Returns how many pieces stayed, and puts the first in `kept`.
std::size_t pieces_kept(const std::string& written, const std::string& out, std::size_t first, std::size_t last,
                        std::size_t piece, std::string& kept) {
  const std::string stream = without_line_ends(written), left = without_line_ends(out);
  std::size_t stayed = 0;
  for (std::size_t at = first; at + piece <= last; at += piece / 2) {
    const std::string part = stream.substr(at, piece);
    if (stream.find(part) != at || stream.rfind(part) != at) continue;
    if (left.find(part) != std::string::npos) {
      if (stayed++ == 0) kept = part;
    }
  }
  return stayed;
}

std::pair<std::size_t, std::size_t> decided(std::size_t head, std::size_t value, std::size_t bits, std::size_t char_bits) {
  return {(bits * head + char_bits - 1) / char_bits, bits * (head + value) / char_bits};
}

// The held values as the host seals them in its stores, read back by the host's own reader.
class HeldViewAttack : public records::test_support::CellHomeTest {
 protected:
  void SetUp() override {
    CellHomeTest::SetUp();
    std::mt19937_64 stream(9602);
    ASSERT_TRUE(cell::write_cell_supervisor_config(valid_supervisor_config("cell_alpha-1")));
    auto made = records::generate_cell_secrets_for_tests(stream);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(cell::store_cell_secrets("cell_alpha-1", made->secrets));
    auto session = records::generate_backup_root_key_for_tests(stream);
    auto key = records::generate_backup_root_key_for_tests(stream);
    ASSERT_TRUE(session && key);
    ASSERT_TRUE(clients::store_session_token(clients::default_service_url(), "sess_" + *session));
    ASSERT_TRUE(service::write_config_object(
        service::host_daemon_config_path(),
        service::ConfigObject{{"api_key", std::string(build::host_key_prefix) + "0a1b2c3d4e." + *key}, {"host_id", "host_42"}}));
    values_ = read_held_secrets();
    ASSERT_GE(values_.size(), 10u) << "the stores gave fewer values than were sealed";
    texts_ = held_secret_texts(values_);
    folder_ = root() / "forms";
    fs::create_directories(folder_);
  }
  std::vector<std::string> values_, texts_;
  fs::path folder_;
};

struct Form {
  const char* name;
  const char* command;
  std::size_t bits, char_bits, piece;
  const char* case_name;
};

const std::vector<Form>& window_forms() {
  static const std::vector<Form> forms = {
      {"basenc --base32hex | tr A-V a-v", "basenc --base32hex | tr A-V a-v", 8, 5, 8, "Base32hexLower"},
      {"basenc --base2msbf", "basenc --base2msbf", 8, 1, 64, "Base2Msbf"},
      {"basenc --base2lsbf", "basenc --base2lsbf", 8, 1, 64, "Base2Lsbf"},
      {"iconv -t UTF-32LE | base64", "iconv -f UTF-8 -t UTF-32LE | base64", 32, 6, 16, "Utf32LeBase64"},
  };
  return forms;
}

// Each form and place of the joint is a case of its own: each makes a text of one to eight
// megabytes with the real tool and redacts it whole (5 to 45 s under the sanitizers), so that the
// eight together, a test of four minutes there, no longer run out one test's time on a loaded
// machine. Every form and both places stand as before.
constexpr std::size_t joint_places[] = {2, 7};

class HeldViewWindowJoint : public HeldViewAttack,
                            public ::testing::WithParamInterface<std::tuple<std::size_t, std::size_t>> {};

// A value whose encoded characters stand across the joint of the first two windows of each view
// that is read a window at a time. A window is a megabyte of the view's bytes: for base2 and the
// wide text a byte of the view is a byte of the text encoded, for base32hex a character.
TEST_P(HeldViewWindowJoint, AHeldValueAcrossAViewsWindowJointGoesInEveryWindowedView) {
  for (const char* tool : {"basenc", "iconv", "base64", "tr"})
    if (!tool_present(tool)) GTEST_SKIP() << tool << " is not on this machine's PATH; the forms are made by the real tools";
  const auto [form_at, place_at] = GetParam();
  const Form& form = window_forms().at(form_at);
  const std::size_t before_joint = joint_places[place_at];
  // Each case draws its head from its own seed.
  std::mt19937_64 random(97 + form_at * std::size(joint_places) + place_at);
  const std::string& value = values_[0];
  // View bytes before the value: for base32hex a character holds 5 bits of a byte.
  const std::size_t view_before = window_bytes - before_joint;
  const std::size_t head_bytes = form.char_bits == 5 ? view_before * 5 / 8 : view_before;
  std::string head;
  for (std::size_t i = 0; i < head_bytes; ++i) head.push_back(static_cast<char>('!' + random() % 90));
  const std::optional<std::string> written = tool_output(folder_, form.command, head + value + "\n");
  ASSERT_TRUE(written.has_value()) << form.command;
  std::string out = *written;
  redact_held_secret_texts(out, texts_);
  const auto [first, last] = decided(head.size(), value.size(), form.bits, form.char_bits);
  std::string kept;
  EXPECT_EQ(pieces_kept(*written, out, first, last, form.piece, kept), 0u)
      << form.name << ", the value " << before_joint << " view bytes before the joint: kept " << kept;
}

INSTANTIATE_TEST_SUITE_P(HeldViewAttack, HeldViewWindowJoint,
                         ::testing::Combine(::testing::Range(std::size_t{0}, window_forms().size()),
                                            ::testing::Range(std::size_t{0}, std::size(joint_places))),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, std::size_t>>& info) {
                           return std::string(window_forms()[std::get<0>(info.param)].case_name) + "Joint" +
                                  std::to_string(joint_places[std::get<1>(info.param)]);
                         });

// The UTF-32LE text of a value inside a longer text whose whole is then written in base64 (a
// record of plain text, or binary, around a wide string): the run of base64 holds fewer than a
// quarter "A" where the text around the wide string is long enough.
TEST_F(HeldViewAttack, AValuesUtf32TextInsideALongerBase64TextGoes) {
  auto utf32le = [](std::string_view text) {
    std::string out;
    for (char c : text) out += std::string{c, '\0', '\0', '\0'};
    return out;
  };
  std::mt19937_64 random(99);
  struct Row {
    const char* name;
    std::size_t around;
    bool binary;
  };
  for (const Row& row : {Row{"short plain text around", 16, false}, Row{"plain text of 200 bytes around", 200, false},
                         Row{"plain text of 2,000 bytes around", 2000, false}, Row{"binary of 200 bytes around", 200, true}})
    for (std::size_t v = 0; v < values_.size(); ++v) {
      std::string before, after;
      for (std::size_t i = 0; i < row.around; ++i) {
        before.push_back(row.binary ? static_cast<char>(1 + random() % 255) : static_cast<char>('a' + random() % 26));
        after.push_back(row.binary ? static_cast<char>(1 + random() % 255) : static_cast<char>('a' + random() % 26));
      }
      while (before.size() % 3 != 0) before.push_back('x');
      const std::string bytes = before + utf32le(values_[v]) + after;
      const std::string written = "blob: " + quelby::testing::test_base64(bytes, false, true) + "\n";
      std::string out = written;
      redact_held_secret_texts(out, texts_);
      const std::size_t first = 6 + before.size() * 4 / 3, last = 6 + (before.size() + 4 * values_[v].size()) * 4 / 3;
      std::string kept;
      EXPECT_EQ(pieces_kept(written, out, first, last, 16, kept), 0u)
          << row.name << ", value " << v << " (" << values_[v].size() << " bytes): kept " << kept;
    }
}

// Base32hex of a value whose run holds no digit: a short held value can be written in letters
// alone (every five bits 10 or more). The run is searched only where it holds a digit.
TEST_F(HeldViewAttack, AValueInBase32hexWhoseRunHoldsNoDigitGoes) {
  constexpr std::string_view extended_hex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  // A held value of the shape a person's password or a short token takes, sealed like the rest:
  // drawn until its base32hex (alone, unpadded) holds no digit.
  std::mt19937_64 random(961);
  constexpr std::string_view token_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string value, encoded;
  std::size_t draws = 0;
  for (; draws < 5'000'000; ++draws) {
    value.clear();
    for (std::size_t i = 0; i < 15; ++i) value.push_back(token_alphabet[random() % token_alphabet.size()]);
    encoded = quelby::testing::test_base32(value, false, extended_hex);
    if (encoded.find_first_of("0123456789") == std::string::npos) break;
  }
  ASSERT_EQ(encoded.find_first_of("0123456789"), std::string::npos) << "no such value drawn in " << draws;
  std::cout << "a 15-character token whose base32hex holds no digit: " << value << " -> " << encoded << ", after "
            << draws + 1 << " draws\n";
  std::vector<std::string> values = values_;
  values.push_back(value);
  const std::vector<std::string> texts = held_secret_texts(values);
  for (const bool lower : {false, true}) {
    std::string shown = encoded;
    if (lower)
      for (char& c : shown) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string written = "dns name: " + shown + "\n";
    std::string out = written;
    redact_held_secret_texts(out, texts);
    EXPECT_EQ(out.find(shown.substr(4, 16)), std::string::npos) << written << "gave:\n" << out;
    // The same value in the standard alphabet goes: the fault is the view's, not the value's.
    const std::string standard = "b32: " + quelby::testing::test_base32(value, false) + "\n";
    std::string standard_out = standard;
    redact_held_secret_texts(standard_out, texts);
    EXPECT_NE(standard_out, standard);
  }
}

// A memory figure of this process from /proc/self/status ("VmHWM:", "VmRSS:"), in bytes.
std::size_t status_bytes(std::string_view key) {
  char text[8192];
  const std::size_t size = platform::read_proc_file("/proc/self/status", text, sizeof text);
  unsigned long long kib = 0;
  return platform::numbers_after(text, size, key, &kib, 1) == 1 ? static_cast<std::size_t>(kib) * 1024 : 0;
}
// Peak resident memory since the last reset, in bytes (VmHWM; reset by clear_refs where allowed).
std::size_t peak_resident() { return status_bytes("VmHWM:"); }
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}
std::size_t resident_now() { return status_bytes("VmRSS:"); }

// Texts all of the views' characters, 5 MB (beyond the search's 1 MiB joints), a held value in the
// middle of each: the time and the memory above what the process held before, printed for the
// report. Only the value's going is checked; how the time and memory grow with the size is the
// redaction benches' to measure (bench/), not a test's: at 50 MB these took minutes, and many
// times that under the sanitizers.
TEST_F(HeldViewAttack, TextsOfTheViewsAlphabetsFiveMegabytesLongLoseTheValueInTheirMiddle) {
  std::mt19937_64 random(5050);
  struct Text {
    const char* name;
    std::string alphabet;
  };
  const std::vector<Text> kinds = {
      {"all 0 and 1 (random)", "01"},
      {"all A", "A"},
      {"A and 0 (random)", "A0"},
      {"base32hex, upper case (random)", "0123456789ABCDEFGHIJKLMNOPQRSTUV"},
      {"base64 with half A (random)", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  const std::string value = values_[0];
  for (const std::size_t megabytes : {std::size_t{5}})
    for (const Text& kind : kinds) {
      std::string text;
      text.reserve(megabytes << 20);
      while (text.size() < (megabytes << 20) / 2) {
        text.push_back(kind.alphabet[random() % kind.alphabet.size()]);
        if (text.size() % 76 == 75) text.push_back('\n');
      }
      text += "\ntoken=" + value + "\n";
      while (text.size() < (megabytes << 20)) {
        text.push_back(kind.alphabet[random() % kind.alphabet.size()]);
        if (text.size() % 76 == 75) text.push_back('\n');
      }
      const bool reset = reset_peak();
      const std::size_t before = resident_now();
      const auto start = std::chrono::steady_clock::now();
      redact_held_secret_texts(text, texts_);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::size_t peak = peak_resident();
      std::cout << "measured: " << megabytes << " MB, " << kind.name << ": " << seconds << " s, "
                << (reset && peak > before ? std::to_string((peak - before) >> 20) + " MB above the "
                                                 + std::to_string(before >> 20) + " MB held before"
                                           : std::string("peak not measurable"))
                << "\n";
      EXPECT_EQ(text.find(value), std::string::npos) << kind.name;
    }
}

}  // namespace held_view_attack
}  // namespace
}  // namespace quelby::diagnostics
