// A viewer reads parts of an encrypted H.264 frame before it decrypts anything: the start codes
// that split it into units, the parameter sets, and an IDR slice's parameter-set id, which may lie
// in the sealed bytes. A frame whose bytes as sent read otherwise there is dropped unseen (a key
// frame naming an unknown set left the picture black until a later key frame, or for good). Every
// place of the publisher and its casting helper that looks into units or writes their bytes (a
// unit's type read, a start code written, bytes escaped, a unit rewritten or reframed) is listed
// here with what a receiver reads of what it sends; a new one needs the same account before it
// ships. In those files, a loop of tries that ends when its count runs out and goes on with the
// last try (the frame sent whatever it reads as) is refused outright: the last try is checked like
// the others, and a frame that none keeps is an error. A count of tries there is listed with
// what keeps a frame's own bytes from spending all of it on every frame (an IDR slice naming a set
// past id 255, which no IV could make readable, cost every try of every key frame).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"publisher/frame_encryptor.cpp", "std::uint8_t type = au[header] & 0x1f;"},
     "clear_prefix_length: the first slice unit's header and one byte stay clear, found as the viewer's "
     "decryptor finds them (the first unit of type 1 or 5 after a start code)"},
    {{"publisher/frame_encryptor.cpp", "(nal[0] & 0x1f) != 5"},
     "idr_slice_pps_id: reads an IDR slice's parameter-set id as the viewer reads it before decrypting (16 "
     "escaped bytes, bits past them zero)"},
    {{"publisher/frame_encryptor.cpp", "EmulationPrevention().append(start, sent)"},
     "iv_keeps_unit_readable: the first sealed block escaped as it is sent, to read the id from it; every IV "
     "drawn is checked, and a frame none keeps is refused"},
    {{"publisher/frame_encryptor.cpp", "normalize_h264(access_unit)"},
     "encrypt_frame seals the normalised unit, whose clear bytes the viewer authenticates as sent"},
    {{"publisher/frame_encryptor.cpp", "EmulationPrevention escape;"},
     "encrypt_frame escapes the sealed bytes and trailer as one, apart from the clear bytes, as the viewer "
     "unescapes them; IVs that misname an IDR slice's set or make a start code behind a zero clear byte are "
     "passed over"},
    {{"publisher/viewer_wiring.cpp", "(access_unit[*prefix - 2] & 0x1f) == 5"},
     "holds_key_frame reads the type of the first slice unit clear_prefix_length finds, only to ask the "
     "encoder for a key frame after a refused one; it writes no byte and sends nothing"},
    {{"publisher/h264_units.cpp", "std::uint8_t type = unit[0] & 0x1f;"},
     "append_unit drops delimiters and filler and puts every unit after a four-byte start code, the form "
     "the viewer's depacketizer rebuilds and its decryptor authenticates"},
    {{"publisher/h264_units.cpp", "static constexpr std::uint8_t start[] = {0, 0, 0, 1};"},
     "append_unit's start code"},
    {{"publisher/h264_units.cpp", "rewrite_sps_vui(unit)"},
     "append_unit rewrites each SPS's VUI (no reordering); the set stays clear, keeps its id and every "
     "field before the VUI, and an SPS it cannot parse is sent unchanged"},
    {{"publisher/h264_units.cpp", "void EmulationPrevention::append("}, "the escaping itself"},
    {{"publisher/h264_units.cpp", "ByteVector add_emulation_prevention("}, "the escaping of one run of bytes"},
    {{"publisher/h264_units.cpp", "EmulationPrevention().append(bytes, out)"}, "add_emulation_prevention's body"},
    {{"publisher/h264_units.cpp", "ByteVector rewrite_sps_vui("}, "the VUI rewrite's definition"},
    {{"publisher/h264_units.cpp", "(nal[0] & 0x1f) != 7"}, "rewrite_sps_vui takes sequence parameter sets only"},
    {{"publisher/h264_units.cpp", "add_emulation_prevention(w.bytes())"},
     "rewrite_sps_vui escapes the rewritten set whole, so it holds no start code"},
    {{"publisher/h264_units.cpp", "ByteVector normalize_h264("}, "the normalising pass's definition"},
    {{"publisher/room_webrtc.cpp", "(unit[0] & 0x1f) == 7"},
     "WebRtcPeer::push_access_unit reads the clear SPS into the sender's decoder configuration; the units go on "
     "unchanged (the last one keeps its trailing zero, the frame's key index)"},
    {{"publisher/room_webrtc.cpp", "(unit[0] & 0x1f) == 8"}, "the same for the clear PPS"},
    {{"panestream-helper/annexb.cpp", "constexpr std::uint8_t start_code[] = {0, 0, 0, 1};"},
     "append_nal's start code; the helper's units are unencrypted and the publisher normalises them again"},
    {{"panestream-helper/annexb.cpp", "nal_type(nal) == nal_type_sps) store.sps"},
     "remember_parameter_sets keeps the last SPS (its encoder has one set, id 0)"},
    {{"panestream-helper/annexb.cpp", "nal_type(nal) == nal_type_pps) store.pps"},
     "remember_parameter_sets keeps the last PPS (its encoder has one set, id 0)"},
    {{"panestream-helper/annexb.cpp", "AccessUnit reframe_access_unit("},
     "puts the kept parameter sets before an IDR picture without its own, units otherwise unchanged"},
    {{"panestream-helper/annexb.cpp", "nal_type(nal) == nal_type_idr"}, "reframe_access_unit finds IDR pictures"},
    {{"panestream-helper/annexb.cpp", "has_sps || nal_type(nal) == nal_type_sps"},
     "reframe_access_unit sees whether the picture brings its SPS"},
    {{"panestream-helper/encoder.cpp", "reframe_access_unit(encoder.parameter_sets, output->bytes)"},
     "drain_encoder_output reframes each encoder sample"},
};

// Counts of tries in the files that look into units, each with what bounds a frame's cost in them.
const quelby::testing::AllowedPlaces try_counts_allowed = {
    {{"publisher/frame_encryptor.cpp", "constexpr std::uint32_t iv_tries = 1u << 21;"},
     "tried only for an IDR slice's id up to 255 (17 bits of code at most, a try in 2^17 keeps it) or a "
     "zero clear byte (3 in 65536 miss); an id past 255 is refused before any IV is drawn"},
};

// For each count above, the line of its file that refuses at once what no try could keep: the
// account holds only while that line is there.
const std::map<std::pair<std::string, std::string>, std::string> try_counts_bounded_by = {
    {{"publisher/frame_encryptor.cpp", "constexpr std::uint32_t iv_tries = 1u << 21;"},
     "if (pps && *pps > max_pps_id) {"},
};

// A line that looks into H.264 units or writes their bytes: a unit's type read off its header byte
// and compared or kept, a start code written, bytes escaped, or a unit normalised, rewritten or
// reframed.
bool changes_or_reads_units(const std::string& line) {
  static const std::regex type_read(R"(&\s*0x1[fF]\s*\)?\s*(==|!=|;))");
  static const std::regex start_code(R"(\{\s*(0x)?0+\s*,\s*(0x)?0+\s*,\s*((0x)?0+\s*,\s*)?(0x0)?1\s*\})");
  const std::string code = quelby::testing::code_outside_texts(line);
  for (const char* call : {"nal_type(", "EmulationPrevention", "add_emulation_prevention(", "normalize_h264(",
                           "rewrite_sps_vui(", "reframe_access_unit("}) {
    if (code.find(call) != std::string::npos) return true;
  }
  if (code.find("0x1") != std::string::npos && std::regex_search(code, type_read)) return true;
  return code.find('{') != std::string::npos && std::regex_search(code, start_code);
}

std::vector<std::size_t> unit_places(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (changes_or_reads_units(lines[n])) found.push_back(n + 1);
  return found;
}

// In a file with such places: the lines whose code holds `word` and matches `form`.
std::vector<std::size_t> lines_beside_units(const std::vector<std::string>& lines, const char* word,
                                            const std::regex& form) {
  std::vector<std::size_t> found;
  if (unit_places(lines).empty()) return found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (code.find(word) != std::string::npos && std::regex_search(code, form)) found.push_back(n + 1);
  }
  return found;
}

// A line that leaves a loop of tries when their count runs out, taking the last one as it is
// ("if (attempt == tries) break;").
std::vector<std::size_t> last_tries_taken(const std::vector<std::string>& lines) {
  static const std::regex ran_out(R"(\b\w*(attempt|tries|tried|try)\w*\s*(==|>=|>)\s*\w+[^;]*\)\s*break\s*;)");
  return lines_beside_units(lines, "break", ran_out);
}

// A count of tries kept as a constant ("constexpr int tries = 64;").
std::vector<std::size_t> try_counts(const std::vector<std::string>& lines) {
  static const std::regex count(R"(\bconstexpr\b[^=;(]*\b\w*(attempts|tries|tried|rounds)\w*\s*=)");
  return lines_beside_units(lines, "constexpr", count);
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

// The shipped C++ of the publisher and the casting helper (no tests, fuzz drivers or test programs).
bool is_publisher_source(const fs::path& relative) {
  const std::string path = relative.generic_string();
  if (!path.starts_with("publisher/") && !path.starts_with("panestream-helper/")) return false;
  if (relative.extension() != ".cpp" || !quelby::testing::is_shipped_product_source(relative)) return false;
  for (const char* apart : {"/fuzz/", "/test_client/", "/test_helper/", "/browser/"}) {
    if (path.find(apart) != std::string::npos) return false;
  }
  return true;
}

TEST(ChangedUnits, TheFormsAreFound) {
  quelby::testing::expect_samples_read(unit_places, {
      {"a unit's type compared",
       "for (auto unit : units) {\n"
       "  if ((unit[0] & 0x1f) == 5) idr = true;\n"
       "  if ((nal[0] & 0x1F) != 8) continue;\n"
       "}\n",
       {2, 3}},
      {"a unit's type kept", "std::uint8_t type = au[i] & 0x1f;\n", {1}},
      {"start codes written",
       "static constexpr std::uint8_t start[] = {0, 0, 0, 1};\n"
       "out.insert(out.end(), {0x00, 0x00, 0x01});\n",
       {1, 2}},
      {"escaping and rewrites",
       "EmulationPrevention escape;\n"
       "auto escaped = add_emulation_prevention(bytes);\n"
       "auto sps = rewrite_sps_vui(nal);\n"
       "auto unit = normalize_h264(sample);\n"
       "auto framed = reframe_access_unit(store, sample);\n"
       "if (nal_type(nal) == nal_type_idr) key = true;\n",
       {1, 2, 3, 4, 5, 6}},
      {"other masks, texts and comments",
       "std::uint32_t cp = n == 2 ? c & 0x1f : c & 0x0f;\n"
       "char32_t cp = length == 2 ? (b[0] & 0x1F) : b[0];\n"
       "log_line(\"normalize_h264(unit) failed\");\n"
       "// nal_type(unit) is read by the viewer\n"
       "std::vector<int> v = {0, 0, 2};\n",
       {}},
  });
}

TEST(ChangedUnits, ALastTryTakenUncheckedIsFound) {
  quelby::testing::expect_samples_read(last_tries_taken, {
      {"the last IV taken when the tries run out",
       "auto unit = normalize_h264(au);\n"
       "for (int attempt = 1;; ++attempt) {\n"
       "  draw(iv);\n"
       "  if (!pps || attempt == iv_tries) break;\n"
       "  if (keeps(iv)) break;\n"
       "}\n",
       {4}},
      {"a count that runs out into an error",
       "auto unit = normalize_h264(au);\n"
       "for (std::uint32_t tried = 1;; ++tried) {\n"
       "  if (keeps(iv)) break;\n"
       "  if (tried == iv_tries) return std::unexpected(\"none keeps it\");\n"
       "}\n",
       {}},
      {"a file that touches no unit", "if (attempt == tries) break;\n", {}},
  });
}

TEST(ChangedUnits, ACountOfTriesIsFound) {
  quelby::testing::expect_samples_read(try_counts, {
      {"counts of tries beside a unit read",
       "auto unit = normalize_h264(au);\n"
       "constexpr std::uint32_t iv_tries = 1u << 21;\n"
       "static constexpr int max_attempts = 8;\n"
       "inline constexpr size_t slice_rounds{4};\n",
       {2, 3}},
      {"other constants, and a file that touches no unit",
       "auto unit = normalize_h264(au);\n"
       "constexpr std::size_t first_iv_batch = 16;\n"
       "for (int attempt = 0; attempt < tries(); ++attempt) {}\n",
       {}},
      {"a file that touches no unit", "constexpr int tries = 3;\n", {}},
  });
}

TEST(ChangedUnits, EveryCountOfTriesSaysWhatBoundsAFramesCost) {
  quelby::testing::expect_every_source_place_listed(
      source_root(), is_publisher_source, try_counts_allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return try_counts(lines); }, 50,
      "a count of tries beside code that looks into H.264 units; make sure a frame's own bytes cannot make every "
      "frame spend all of them (refuse at once what no try could keep), then list it here with what bounds the "
      "cost",
      quelby::testing::MatchIn::code);
}

TEST(ChangedUnits, EveryCountOfTriesKeepsTheRefusalThatBoundsIt) {
  EXPECT_EQ(try_counts_bounded_by.size(), try_counts_allowed.size());
  for (const auto& [place, refusal] : try_counts_bounded_by) {
    EXPECT_TRUE(try_counts_allowed.contains(place)) << place.first << ": " << place.second;
    bool count_there = false, refusal_there = false;
    quelby::testing::for_each_source(
        source_root(), [&](const fs::path& relative) { return relative.generic_string() == place.first; },
        [&](const fs::path&, const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            const std::string code = quelby::testing::code_outside_texts(line);
            count_there = count_there || code.find(place.second) != std::string::npos;
            refusal_there = refusal_there || code.find(refusal) != std::string::npos;
          }
        });
    EXPECT_TRUE(count_there) << place.first << " no longer has " << place.second;
    EXPECT_TRUE(refusal_there) << place.first << ": the count " << place.second
                               << " is bounded by a refusal that is gone (" << refusal
                               << "); a frame's bytes could make every frame spend all its tries";
  }
}

TEST(ChangedUnits, NoFrameGoesOutOnALastTryUnchecked) {
  const auto reading = quelby::testing::read_sources(
      source_root(), is_publisher_source, {},
      [](const fs::path&, const std::vector<std::string>& lines) { return last_tries_taken(lines); },
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 50u);
  quelby::testing::expect_every_place_listed(
      reading, {},
      "a frame's last try is taken unchecked when the tries run out: check it like the others, and refuse a "
      "frame that none keeps with an error rather than send it");
}

TEST(ChangedUnits, EveryPlaceThatReadsOrWritesUnitsSaysWhatTheViewerReads) {
  quelby::testing::expect_every_source_place_listed(
      source_root(), is_publisher_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return unit_places(lines); }, 50,
      "a place that looks into H.264 units or writes their bytes before they are sent; make sure the bytes as "
      "sent read as they mean where a viewer reads them before decrypting (start codes, parameter sets, an IDR "
      "slice's parameter-set id: a frame that reads otherwise is refused, never sent), then list it here with "
      "what the viewer reads",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
