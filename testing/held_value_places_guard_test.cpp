// A guard over the tree: every place that decides whether a piece of a line is part of a held
// value (a look-up in the index of held texts, or a comparison with their ends) is known here,
// with what it reads. A new one fails this test until it is listed with why it is sound: where a
// chain of a value goes on at the next line, it goes through keep_continuations, which keeps the
// places that end where a word does before those inside a longer word (a time's or a stream's
// first characters).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <regex>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Fails for each place a reading found that is not listed, telling `what` it does, and for each
// listed place not found exactly once.
void expect_read_as_listed(const quelby::testing::GuardReading& reading, const quelby::testing::AllowedPlaces& allowed,
                           const std::string& what) {
  for (const std::string& place : reading.found) ADD_FAILURE() << place << ": " << what;
  for (const auto& [place, why] : allowed)
    EXPECT_EQ(reading.allowed_hits.contains(place) ? reading.allowed_hits.at(place) : 0, 1)
        << place.first << " \"" << place.second << "\" (" << why << ") is listed once";
}

// Fails for each place of the shipped sources the pattern finds that is not listed, telling
// `what` it does, and for each listed place not found exactly once.
void expect_only_listed(const quelby::testing::AllowedPlaces& allowed, const quelby::testing::WordedPattern& pattern,
                        const std::string& what,
                        const std::function<bool(const std::filesystem::path&)>& wanted = quelby::testing::is_shipped_product_source,
                        std::size_t least_files = 100) {
  const quelby::testing::GuardReading reading = quelby::testing::read_sources(
      QUELBY_TREE, wanted, allowed,
      quelby::testing::lines_taken_by([&](const std::string& line) { return pattern.in(quelby::testing::code_of(line)); }),
      quelby::testing::MatchIn::code);
  ASSERT_GT(reading.files, least_files) << "the tree's sources were not found under " << QUELBY_TREE;
  expect_read_as_listed(reading, allowed, what);
}

TEST(HeldValuePlaces, EveryPlaceThatDecidesAPieceIsAHeldValuesIsKnown) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "needles.find_all(text, ranges)"}, "pieces of a piece's length as written, judged through tells"},
      {{held, "needles.find_all(view.text, in_view)"}, "the same in the folded, unwrapped and json-file views, judged through tells"},
      {{held, "needles.find_all(view->text, in_view)"}, "the same in the dump views, judged through tells"},
      {{held, "needles.find_all(bytes, in_word)"}, "a base58 word read whole, judged through tells"},
      {{held, "needles.find_all(joined, found)"},
       "a line's end or a chain joined to the next line: judged by tells_a_value, chosen through keep_continuations"},
      {{held, "needles.tells_a_value(searched.substr("},
       "tells: a find of the text or a whole view tells a value by a piece's length of bytes besides whole markers, or "
       "a whole held text holding fewer"},
      {{held, "needles.tells_a_value(std::string_view(joined)"}, "the same for a find across a line's joint"},
      {{held, "needles.find_all(neighbourhood, found)"},
       "whether a marker's surroundings go on with its characters inside a held text: only whether the whole search "
       "looks around it, judged through may_tell"},
      {{held, "needles.find_all(folded.text, found)"},
       "the same with the marker's surroundings as the fold reads them: only whether the whole search looks around it, "
       "judged through may_tell"},
      {{held, "needles.tells_a_value(around.substr("},
       "may_tell: a find over a marker sends it to a look only where it tells a value, or runs to where its "
       "surroundings were cut (a missed look costs a round, never a copy)"},
      {{held, "needles.longest_end_inside(chain.text)"}, "a line's last characters as a chain to go on"},
      {{held, "needles.walk(Needles::start, part)"}, "a part of a line starting a chain"},
      {{held, "needles.walk(base.state, part)"}, "a part going on with a chain near its column"},
      {{held, "on = needles.walk(state, words_of[next_columns[at]]);"},
       "how many lines ahead a chain come round goes on round: only which of such chains a part keeps, never a piece"},
      {{held, "needles.next(state, text[at + walked])"}, "a chain going on at the next line: chosen through keep_continuations"},
      {{held, "needles.ends_a_needle(head)"}, "a line's start as a value's last characters"},
      {{held, "continuations.push_back(made)"}, "kept through keep_continuations"},
      {{held, "needles.walk(Needles::start, short_word(at))"},
       "whether a word of one or two characters goes on with enough characters: only whether a first jump is looked "
       "for"},
      {{held, "needles.walk(Needles::start, short_word(two_back[a]))"},
       "a first jump between far columns, begun at a word of one or two characters two lines back: a chain kept like "
       "any other, whose next lines go on near its columns and through keep_continuations"},
      {{held, "needles.walk(first_state, short_word(before_here[a]))"},
       "the same, passed over where the column goes on by itself: only whether a first jump is looked for there"},
      {{held, "needles.walk(Needles::start, short_word(three_back[lead_column]))"},
       "the same, the line before its first in the column it jumps to: its word goes with the chain only where it goes "
       "on into all five lines' words, and only once the chain is marked as a piece's"},
      {{held, "needles.next(led_to[i], last[0]) != Needles::none"}, "the same: the characters between it and this line's"},
      {{held, "needles.walk(state, through)"},
       "the same: the chain of the three words, and the next line's word in the far column, only whether the chain "
       "is kept; for a value going round three columns (walked), the three words in three far columns and the next "
       "line's in the first, from a word that goes on with few"},
      {{held, "continuations.push_back(Continuation{"}, "kept through keep_continuations"},
      {{held, "needles.walk(state, next_words[i])"},
       "whether a chain goes on through a word of the next line: only which of a part's chains alike is kept first"},
      {{"host/diagnostics/report_probes.cpp", "bool begins_with_a_held_end("}, "a log's first line kept with no copy"},
      {{"host/diagnostics/report_probes.cpp", "!begins_with_a_held_end(text, held_texts)"}, "its one use"},
  };
  expect_only_listed(
      allowed,
      {std::regex(
           R"(\bneedles\s*(?:\.|->)\s*(?:find_all|ends_a_needle|walk|next|longest_end_inside|tells_a_value)\s*\(|\bcontinuations\.push_back\b|\bbegins_with_a_held_end\s*\()"),
       {"needles", "continuations.push_back", "begins_with_a_held_end"}},
      "decides whether a piece is a held value's; list it here with why it is sound (a chain going on at the next line goes "
      "through keep_continuations)");
}

// Every place that passes over a word of a line as the lines' own text (a stream, a time, a
// heading repeated in its column) is known here. A value's part can repeat in its column by
// chance, and a word passed over that way stays in the report whole: a new place fails this test
// until it is listed with why no value's part is passed over by chance there. Each goes through
// `repeated`, which asks for the word in two of the four lines around (three for two characters);
// AValuesPartRepeatingInItsColumnByChanceIsStillFound holds the chances.
TEST(HeldValuePlaces, EveryPlaceThatPassesOverAWordAsTheLinesOwnTextIsKnown) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "const int same = int(same_at(in - 2))"}, "the rule itself: the word in the four lines around, counted"},
      {{held, "if (repeated(next_at, w)) {"}, "the next line's words no joint's search begins at: through repeated"},
      {{held, "if (repeated(next_at, w)) continue;"},
       "the next line's words a chain is asked to go on through, for which of a part's chains alike is kept first: "
       "the words it may go on at, through repeated"},
      {{held, "if (!repeated(next_at, w))"},
       "the next line's columns counted for a first jump as the chains' next line counts them: through repeated"},
      {{held, "if (repeated(this_at, shown_words++)) return;"}, "this line's words no chain goes through: through repeated"},
      {{held, "if (repeated(next_at, shown_words++)) return;"}, "the next line's words no chain goes on at: through repeated"},
      {{held, "!in_next_repeated(at)) search(text.substr("}, "a line's end joined to the next line: the spans repeated found"},
      {{held, "!in_next_repeated(at)) search(chain.text"}, "a chain joined to the next line: the spans repeated found"},
  };
  expect_only_listed(allowed, {std::regex(R"(\b(?:in_next_)?repeated\s*\(|\bsame_at\s*\()"), {"repeated", "same_at"}},
                     "passes over a word as the lines' own text; list it here with why no value's part is passed over by chance");
}

// Every place where chains alike in all the search weighs are told apart by the order they were
// found in is known here. A chain that took a value's part from a decoy of it in another column
// (the same character written elsewhere on a line of its alphabet) ties with the value's own, and
// the one kept by order left that line's part where it stands: each such place asks first which
// came back more often to the column it moved from, far or near (Branch::returns and
// Branch::near_returns), and a part's longest ask before that which go on at the next line.
TEST(HeldValuePlaces, EveryTieOfChainsBrokenByTheirOrderAsksWhichCameBackFirst) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "(returns(a) == returns(b) && order(a) < order(b))"},
       "earlier: the ties of a part's longest (after goes_on), its chains back at their column and its column's own; "
       "returns counts both kinds of coming back"},
      {{held, "(came_back(bases[a]) == came_back(bases[b]) && a < b)"},
       "longer: the ties of a state's chains offered at once (one state, so they go on alike)"},
  };
  expect_only_listed(allowed, {std::regex(R"(\border\s*\(\s*\w+\s*\)\s*<|&&\s*a\s*<\s*b\b)"), {"order", "a < b"}},
                     "breaks a tie of chains by their order; ask first which came back more often, and list it here");
}

// Every place that reads the columns a chain jumped from is known here with what it asks of each
// of them. A value going round three or more far columns never goes back on the next line to the
// column it came from, but to the oldest of those it went round: a place that looks back, or
// counts a chain's coming back, by the column it came from alone (or by it and the one before)
// loses such a value's chain at its next line. A new one fails this test until it is listed with
// how it reads Branch::came_before (best through Branch::jumped_from, which gives all of them).
TEST(HeldValuePlaces, EveryReadOfTheColumnsAChainJumpedFromAsksOfAllOfThem) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "JumpedFrom jumped_from() const {"}, "every column a chain jumped from: the one it came from, then those before"},
      {{held, "const auto back = spans_back(base.jumped_from(), lo, hi);"},
       "the parts a chain looks at past its column: near every column it jumped from, spans that never overlap"},
      {{held, "if (base.came_before[0] != no_column && round_pool > 0) {"},
       "a chain going round looks past all the columns it knows with looks of its own (a round of five or more)"},
      {{held, "if (c.base == nullptr || c.base->came_from == no_column) return no_column;"},
       "back_distance's quick answer: came_before is set only with came_from, so a chain without it has none"},
      {{held, "for (const std::size_t from : c.base->jumped_from())"},
       "back_distance: how near a part is to the nearest of them, for the chains kept back at their columns"},
      {{held, "chosen.base->came_from != no_column && chosen.base->column != no_column &&"},
       "whether a chain's move to a far column is remembered: only a chain of a first jump told by four lines has "
       "any column it came from, and came_before is set only with came_from"},
      {{held, "if (chosen.base->came_before[0] != no_column && !near(chosen.base->came_from)) {"},
       "the move itself: a chain told going round goes on round (the column it leaves becomes the newest before) "
       "until it goes back where it came from; any other has none before"},
      {{held, "for (const std::size_t from : chosen.base->jumped_from())"},
       "the round after the move: every column it jumped from but the one it comes to"},
      {{held, "if (from != no_column && !near(from) && kept_round < branch.came_before.size()) branch.came_before[kept_round++] = from;"},
       "the same, written in turn"},
      {{held, "if (chosen.base != nullptr && chosen.base->came_from != no_column && std::ranges::any_of(chosen.base->jumped_from(), near))"},
       "returns: a chain came back when it went back near any of them"},
      {{held, "std::copy(came_before.begin(), came_before.end(), branch.came_before.begin());"},
       "a first jump's chain: the columns four lines told (the one two lines back, and round four the next line's)"},
      {{held, "for (const std::size_t from : next_branches[chain_order[in_group]].jumped_from())"},
       "the columns a group of chains looks near at the next line's starts: all of each chain's"},
      {{held, "return c.base != nullptr && c.base->came_before[0] != no_column && words > short_words &&"},
       "whether a chain comes round: only a chain told going round has any column before the one it came from"},
      {{held, "near_column(parts[c.part].word, oldest(c.base->jumped_from()));"},
       "the same: it comes to the oldest of all the columns it jumped from, where its round goes back"},
      {{held, "const JumpedFrom from = c.base->jumped_from();"},
       "the round ahead of a chain come round, for the lines it goes on: all the columns it jumped from, oldest first"},
  };
  expect_only_listed(allowed,
                     {std::regex(R"((?:\.|->)\s*came_from\b(?!\s*=[^=])|(?:\.|->)\s*came_before\b(?!\s*=[^=])|\bjumped_from\s*\(\s*\))"),
                      {"came_from", "came_before", "jumped_from"}},
                     "reads the columns a chain jumped from; ask of all of them (Branch::jumped_from: a value going round "
                     "three or more columns), and list it here");
}

// Every place that leaves a chain's jump untold by how many characters its first word goes on
// with is known here with what it does one character a line. A value one character a line starts
// with a character that goes on with most of the alphabet: a check of four lines closed to such
// words leaves its jumps to the looks past a chain's column and to decoys passing its columns by
// chance, and a round of three kept its first line, its last or one between on 8 seeds of 40. A
// new one fails this test until it is listed with why one character a line is still told there.
TEST(HeldValuePlaces, EveryJumpLeftUntoldByHowManyCharactersAWordGoesOnWithSaysWhatOfOneCharacter) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "constexpr std::size_t crowded_leads = 32;"}, "the bound itself"},
      {{held, "auto least_leads = [](std::size_t width) { return width == 1 ? crowded_leads : std::size_t{1}; };"},
       "the bound by width: one character a line the back-and-forth jump is told only from a crowded character"},
      {{held, "return state != Needles::none && needles.leading_on(state).size() >= least_leads(width);"},
       "whether a line two back may start a back-and-forth jump: a character that goes on with few is followed by the "
       "looks past its column"},
      {{held, "if (leads.size() < least_leads(width)) continue;"}, "the same, column by column"},
      {{held, "if (first_state == Needles::none || (width > 1 && needles.leading_on(first_state).size() >= crowded_leads)) continue;"},
       "the round of three: one character a line told from any first character (the next line's back in its column "
       "ends the four, so few are looked at); two a line only from a word that goes on with few"},
  };
  expect_only_listed(allowed, {std::regex(R"(\bcrowded_leads\b|\bleast_leads\s*\()"), {"crowded_leads", "least_leads"}},
                     "leaves a jump untold by how many characters a word goes on with; say what it does one character "
                     "a line (a value's first character goes on with most of the alphabet), and list it here");
}

// Every place that makes a held value's encoding at a place inside a longer encoded text (a record's
// base64, a token's payload) is known here with what it does with the characters at its ends that
// hold some of the value's bits and some of the text's beside: left standing, a wrapped record's
// last line kept four of a token's bits ("[redacted]ki"), and uuencode, the UTF-16LE text's base64
// and base64 of base64 kept two to four bits at either end (base32 still does). A new one fails
// this test until it is listed with whether those characters go and why.
TEST(HeldValuePlaces, EveryEncodingOfAValueInsideALongerTextSaysWhatBecomesOfTheCharactersItShares) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "void add_decided_characters(std::string_view encoded"},
       "the characters a value's own bits decide, and where its shared characters go the pieces with the shared "
       "character at either end in each character the text beside may make it"},
      {{held, "add_decided_characters(records::base64url_encode(bytes_of(padded)), skew, value.size(), 6,"},
       "base64 at each of three places: the shared characters go where its caller says"},
      {{held, "add_decided_characters(encoded, skew, value.size(), 5,"},
       "base32 at each of five places: the shared characters stay (see the guard of those places)"},
      {{held, "add_decided_characters(encoded, skew, value.size(), 6,"}, "uuencode at each of three places: the same"},
      {{held, "out.push_back(base85(value.substr(first, whole), alphabet));"},
       "base85 groups holding only the value's bytes: a group that holds some of another's is a number of both, each "
       "of its five characters mixed, so none can be taken without the text's own"},
      {{held, "void add_aligned_base64(std::vector<std::string>& out, std::string_view value, SharedCharacters shared) {"},
       "base64 of a value: the shared characters go where its caller says"},
      {{held, "add_aligned_base64(out, value, SharedCharacters::go);"}, "a held value's own base64: its shared characters go"},
      {{held, "add_aligned_base64(out, raw, SharedCharacters::go);"}, "the base64 of the bytes a held value stands for: the same"},
      {{held, "add_aligned_base64(out, wide, SharedCharacters::go);"}, "its UTF-16LE text's base64: the same"},
      {{held, "add_aligned_base64(out, wide_big, SharedCharacters::go);"},
       "its UTF-16BE text's base64, of a value with characters from U+0100 on: the same"},
      {{held, "add_aligned_base64(inner, value, SharedCharacters::stay);"},
       "the inner base64 of base64: only the decided characters are encoded again"},
      {{held, "for (const std::string& encoded : inner) add_aligned_base64(out, encoded, SharedCharacters::go);"},
       "the outer base64 of those: its shared characters go"},
  };
  expect_only_listed(allowed,
                     {std::regex(R"(\badd_decided_characters\s*\(|\badd_aligned_base64\s*\(|\bbase85\s*\(\s*value\s*\.\s*substr\s*\()"),
                      {"add_decided_characters", "add_aligned_base64", "base85"}},
                     "encodes a held value inside a longer encoded text; say what becomes of the characters it shares with "
                     "the text beside it, and list it here");
}

// Every place where the characters a held value's encoding shares with the text beside it stay is
// known here with why: such a character shows two to four of the value's bits, so they go at the
// last encoding a value goes through, and stay only where their pieces would be encoded again (each
// in up to 16 forms, the held texts many times as many and decoys outranking values shown a
// character or two a line) or would cost the chains too much (base32). A new one fails this test
// until it is listed.
TEST(HeldValuePlaces, EveryEncodingWhoseSharedCharactersStayIsKnown) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "add_aligned_base64(inner, value, SharedCharacters::stay);"},
       "the inner base64 of base64: its decided characters are encoded again, and the outer encoding's "
       "shared characters go"},
      {{held, "if (shared == SharedCharacters::stay || decided.size() < edge) return;"},
       "the one place that reads the choice"},
      {{held, "constexpr SharedCharacters shared = SharedCharacters::stay;"},
       "base32: only its decided characters (with the pieces at its ends, 2 to 16 an end at each of five places, "
       "chains over long lines of one-letter words took 1.7 times as long and decoys of a value's alphabet "
       "outranked it shown a character a line)"},
  };
  expect_only_listed(allowed,
                     {std::regex(R"(\bSharedCharacters\s*::\s*stay\b|\bbool\s+edges\b|!\s*shared_end\b)"),
                      {"stay", "edges", "shared_end"}},
                     "lets the characters a held value's encoding shares with the text beside it stay; say why, and list "
                     "it here");
}

// Every table of a size fixed in powers of two that the held-value search makes is known here
// with how often it is made. The search runs many times a report (each section, view and round,
// and each entry of the setup log), so a table of the largest size made and cleared at each call
// was much of its cost: a new one fails this test until it is listed with why it is made once an
// index, once a thread, or sized to what it holds.
TEST(HeldValuePlaces, EveryFixedSizeTableTheSearchMakesIsMadeOnceAnIndexOrAThread) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "starts_(std::size_t{1} << key_bits)"}, "the pieces' first bytes: once an index, kept for the lists seen last"},
      {{held, "std::vector<std::uint64_t>(std::size_t{1} << bits, 0)"},
       "the pieces' table: once an index, sized to the pieces it holds"},
      {{held, "parts = std::vector<KeptWalk>(std::size_t{1} << kept_walk_bits)"},
       "a line's walks of a state through a word: the thread's, kept from search to search"},
      {{held, "starts = std::vector<KeptWalk>(std::size_t{1} << kept_walk_bits)"},
       "a line's walks from a chain through a place's characters: the thread's, kept from search to search"},
      {{held, "goes_on = std::vector<KeptWalk>(std::size_t{1} << kept_walk_bits)"},
       "whether a state goes on through a word of a line's next: the thread's, kept from search to search"},
  };
  expect_only_listed(allowed,
                     {std::regex(R"((?:\w|>)\(\s*std::size_t\{1\}\s*<<\s*\w*bits\s*[,)])"), {"std::size_t{1}"}},
                     "makes a table of a fixed size; list it here with why it is not made at each search");
}


// Every function that runs a redaction or a held-value search in a loop (rounds over what it
// wrote, passes over its own output, looks around its own markers, looks that grow) is known here
// with what bounds it and why what it writes cannot feed it without end. Taking a value out once
// wrote the marker where the value's next copy then began, and a search per round took out one
// copy a round: a new loop of this kind fails this test until it is listed with its reason.
TEST(HeldValuePlaces, EveryRedactionRepeatedOverItsOwnOutputIsKnown) {
  const std::map<std::pair<std::string, std::string>, std::string> known = {
      {{"host/diagnostics/held_secrets.cpp", "absorbed_at_markers"},
       "looks around each marker, and what a look found past it, until nothing beside it is joined to it; each look "
       "takes in a byte or more or moves to a later place, repeats "
       "of what it took in are taken at once, and each look reads a bounded count of the bytes the fold does not pass "
       "over, read again twice as far (up to a bound) only where what it took in reaches the edge of what it read"},
      {{"host/diagnostics/held_secrets.cpp", "redact_until_settled"},
       "rounds over what the search wrote, at most max_search_rounds; markers joined to a value are absorbed in the "
       "round that writes them, so no round makes the next one's finding"},
      {{"host/diagnostics/redaction.cpp", "redact_diagnostics"},
       "passes over its own output, at most max_redaction_passes, ended by a pass at rest"},
      {{"host/diagnostics/redaction.cpp", "redact_pass_at_rest"},
       "each computer name's rule over the text the one before wrote; a name's rule never matches a marker"},
      {{"host/foundation/shown_detail.cpp", "cleaned_outside_text"},
       "redacts a look at the original text that doubles up to its largest, never its own output"},
  };
  const quelby::testing::WordedPattern call{
      std::regex(R"(\b(?:held_secret_ranges|redact_held_secret_texts|redact_secrets|redact_pass_at_rest|redact_pass|)"
                 R"(redact_diagnostics|redact_before_cut|redact_for_cut|redact_tail|replace_spans|replace_matches)\s*\()"),
      {"held_secret_ranges", "redact_", "replace_spans", "replace_matches"}};
  const std::regex loop(R"(\b(?:for|while)\s*\(|\bdo\s*\{)");
  std::set<std::pair<std::string, std::string>> found;
  const std::size_t files = quelby::testing::for_each_source(
      QUELBY_TREE, quelby::testing::is_shipped_product_source,
      [&](const std::filesystem::path& relative, const std::vector<std::string>&) {
        for (const quelby::testing::SourceFunction& function :
             quelby::testing::top_level_functions(std::filesystem::path(QUELBY_TREE) / relative)) {
          const std::string& code = function.code;
          // The loops' headers and bodies: from the keyword to the end of the statement it governs.
          for (auto it = std::sregex_iterator(code.begin(), code.end(), loop); it != std::sregex_iterator(); ++it) {
            std::size_t at = static_cast<std::size_t>(it->position());
            const std::size_t from = at;
            int depth = 0;
            bool opened = false;
            for (; at < code.size(); ++at) {
              const char c = code[at];
              if (c == '(' || c == '{' || c == '[') {
                ++depth;
                opened = true;
              } else if (c == ')' || c == '}' || c == ']') {
                --depth;
                if (depth == 0 && c == '}') break;
              } else if (c == ';' && depth == 0 && opened) {
                break;
              }
            }
            const std::string governed = code.substr(from, at - from);
            if (call.in(governed)) found.insert({relative.generic_string(), function.name});
          }
        }
      });
  ASSERT_GT(files, 100u) << "the tree's sources were not found under " << QUELBY_TREE;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, known,
      " runs a redaction in a loop: list it with what bounds it and why what it writes cannot feed the next turn "
      "without end",
      " is gone: take it off"));
}

// Every reader of a dump's lines is known here with the forms it reads and the view it fills: a
// dump without offsets (od -A n) lost each line's first word to the offset reader, and od's own
// octal words read as hex made other bytes, so a value shown in either stood whole. A reader
// whose lines another reads too fills a view of its own (two readings of one line in one view
// would split a value between its lines). A new one fails this test until it is listed with
// whether it reads lines without an offset and which view it fills.
TEST(HeldValuePlaces, EveryReaderOfADumpsLinesIsKnownWithTheFormsItReads) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "return read_dump_line(text, at, end, runs.back(), false, true) || read_dump_line(text, at, end, runs.back(), false) ||"},
       "hex groups without an offset (od -A n -t x1/x2/x4, a blank first, groups of one width) and then with one "
       "(xxd, od -t x, hexdump's default view): the bytes, their little-endian words and the character column"},
      {{held, "read_dump_line(text, at, end, runs.back(), true) ||"}, "hexdump -C's two-blank gaps: the same views"},
      {{held, "read_od_characters_line(text, at, end, runs.back()) || read_uuencoded_line(text, at, end, runs.back());"},
       "od -c and od -b cells (with or without an offset), uuencode's lines: the bytes view, tried only where no hex "
       "reader took the line"},
      {{held, "bool decimal_line = read_decimal_line(text, start, end, runs.back());"},
       "decimal bytes (od -t u1/d1, a byte array a number a line), with or without an offset: a view of its own"},
      {{held, "if (!decimal_line) decimal_line = read_decimal_line(text, after, end, runs.back());"},
       "the same after a prefix the host does not know"},
      {{held, "if (read_octal_words_line(text, start, end, runs.back())) dump_line = true;"},
       "od's octal words (od, od -o, od -t o4), with or without an offset: a view of its own, since the hex reader "
       "takes the same lines"},
  };
  expect_only_listed(allowed, {std::regex(R"(\bread_\w+_line\s*\(\s*text\s*,)"), {"_line"}},
                     "reads a dump's lines into a view; say which forms (with or without an offset) and which view, and "
                     "list it here");
}

// Every condition inside a view that reads the unwrapped text again as another alphabet (a
// function named *_views over `joined`) and inside the run finder they share is known here with
// why no held value hides below it. A view read a wide text's base64 only where a quarter of its
// run was "A", and base32hex only where its run held a digit and a letter: a value inside a longer
// base64 text, or whose base32hex held no digit, stood whole. A gate by a share or a mix of
// characters is one a value's own bits can fall below; a new condition fails this test until it
// is listed here with why a value's characters all pass it wherever the value sits.
TEST(HeldValuePlaces, EveryConditionOfAViewReadAgainSaysWhyNoValueHidesBelowIt) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      // The run finder.
      {{held, "if (!in_alphabet(text[at])) {"}, "a character outside the alphabet is no run's"},
      {{held, "while (end < text.size() && in_alphabet(text[end])) ++end;"}, "a run goes to the alphabet's last character"},
      {{held, "if (end - at >= least) runs.emplace_back(at, end);"},
       "a run is read by its length alone, at least what a piece of a held text takes in its view"},
      {{held, "alphabet_runs(text, min_held_secret_bytes, [&](char c) { return number(c) != outside; })"},
       "base32hex: a character a view byte, so a piece's 12 bytes are 12 characters; every run of the case's "
       "alphabet, digits or none"},
      {{held, "alphabet_runs(text, (4 * min_held_secret_bytes + 2) / 3, [&](char c) { return sextet(c) >= 0; })"},
       "a wide text's base64: no character it reads takes fewer bytes there than in UTF-8, so a piece's 12 bytes are "
       "12 or more, 16 characters; every run of base64's characters, whatever share of it is \"A\" (a gate of 64, "
       "a piece of ASCII in UTF-32, passed over a value's UTF-16 text alone and any of CJK)"},
      {{held, "alphabet_runs(text, byte_digits * min_held_secret_bytes, [](char c) { return c == '0' || c == '1'; })"},
       "base2: 8 digits a byte, 96 for a piece"},
      // base32hex.
      {{held, "return upper_case || c < 'A' ? c : static_cast<char>(c - 'A' + 'a');"},
       "the standard character written in the view's case: the same bits"},
      {{held, "if (c >= '0' && c <= '9') return static_cast<std::size_t>(c - '0');"}, "a digit's number, in both cases"},
      {{held, "const char first = upper_case ? 'A' : 'a';"}, "the case's letters, each view one case (a tool writes one)"},
      {{held, "return c >= first && c <= first + 21 ? static_cast<std::size_t>(c - first + 10) : outside;"},
       "the 22 letters of the case, nothing else"},
      // A wide text's base64.
      {{held, "for (std::size_t place = 0; place < group && !runs.empty(); ++place) {"},
       "each of the four places a group can start, where any run was found"},
      {{held, "bits = (bits << 6) | (i < characters ? static_cast<std::uint32_t>(sextet(text[at + i])) : 0u);"},
       "a cut group's missing characters are zero bits, its whole bytes kept"},
      {{held, "unit = (unit << 8) | bytes[reading.big_endian ? at + i : at + reading.width - 1 - i];"},
       "a unit in either byte order, at each place a unit can start"},
      {{held, "const bool character = reading.width == 4 ? unit <= 0x10FFFF && (unit < 0xD800 || unit > 0xDFFF) : unit < 0x100;"},
       "UTF-32: every character (no surrogate, up to U+10FFFF); UTF-16: below U+0100, the others a value's UTF-16 "
       "texts in base64 among the held texts find (a view of every UTF-16 unit would read ordinary base64 whole)"},
      {{held, "if (unit == 0 || !character) continue;"}, "a NUL or no character goes on as nothing"},
      {{held, "while (bytes[first] == 0) ++first;"},
       "a character's range from its first byte not zero: only where the range starts, never whether it is read"},
      // base58's words.
      {{held, "for (const auto& [at, end] : alphabet_runs(words, min_base58_word, [](char c) { return in_base58[static_cast<unsigned char>(c)]; }))"},
       "every run of base58's characters of a piece's length or more, at any length (a bound of 200 left a value "
       "inside a longer key blob whole)"},
      // base2.
      {{held, "if (runs.empty()) return;"}, "no run, no view"},
      {{held, "const unsigned bit = text[at + i] == '1' ? 1u : 0u;"}, "a digit's bit"},
      {{held, "value |= bit << (highest_first ? byte_digits - 1 - i : i);"}, "highest bit first, then lowest"},
  };
  const quelby::testing::WordedPattern condition{std::regex(R"(\bif\s*\(|\bwhile\s*\(|\?|&&|\|\||\balphabet_runs\s*\()"),
                                                 {"if", "while", "?", "&&", "||", "alphabet_runs"}};
  // The lines of the views over the unwrapped text and of the run finder, and every call of it.
  auto flag = [&](const std::filesystem::path& relative, const std::vector<std::string>& lines) {
    std::vector<std::size_t> numbers;
    if (relative.generic_string() != held) return numbers;
    const std::regex view_start(R"(^\S.*\b(?:\w+_views\s*\(\s*(?:const FoldedText& joined|std::string_view words)|alphabet_runs\s*\())");
    bool inside = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      const std::string code = quelby::testing::code_of(lines[n]);
      if (!inside && !code.ends_with(";") && std::regex_search(code, view_start)) {
        inside = true;
        continue;
      }
      if (inside && lines[n].starts_with("}")) inside = false;
      if ((inside && condition.in(code)) || (!inside && code.find("alphabet_runs(") != std::string::npos))
        numbers.push_back(n + 1);
    }
    return numbers;
  };
  const quelby::testing::GuardReading reading = quelby::testing::read_sources(
      QUELBY_TREE, [&](const std::filesystem::path& relative) { return relative.generic_string() == held; }, allowed, flag,
      quelby::testing::MatchIn::code);
  ASSERT_EQ(reading.files, 1u) << held << " was not found under " << QUELBY_TREE;
  expect_read_as_listed(reading, allowed,
                        "decides what a view read again as another alphabet reads; a share or a mix of characters is a "
                        "gate a value's own bits can fall below: list it here with why every value's characters pass it");
}

// Every range of characters or byte values the held-value search reads or writes is known here
// (a comparison with a number of a character or a byte). A view read a wide text's base64 only
// for characters below U+0100 and the fold read a JSON escape ("\\u043f") only below U+0080 and a
// character reference ("&#1087;") only up to 0xFF: a value with other characters written so stood
// whole. A new range fails this test until it is listed here with why a value's characters
// outside it are read another way, or why none is a value's.
TEST(HeldValuePlaces, EveryRangeOfCharactersTheHeldValueSearchReadsIsKnown) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      // Written into held texts.
      {{held, "if (std::uint8_t(c) < 0x20) {"}, "JSON's escape of a control character; every other byte as itself"},
      {{held, "std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xC4; });"},
       "a value with a character from U+0100 on gets its UTF-16BE text's base64 too; the wide view reads the others"},
      {{held, "if (!scalars || std::none_of(scalars->begin(), scalars->end(), [](char32_t c) { return c >= 0x80 && c <= 0xFF; })) return;"},
       "a value with a character U+0080 to U+00FF gets the text with those as their bytes; without one it is the value"},
      {{held, "if (c >= 0x80 && c <= 0xFF) {"}, "the same: those one byte each, every other character as its UTF-8"},
      {{held, "if (!scalars || std::none_of(scalars->begin(), scalars->end(), [](char32_t c) { return c > 0xFFFF; })) return;"},
       "a value beyond the basic plane gets its UTF-32 text as it stands too; of the others it reads as their UTF-16"},
      {{held, "if (c >= 0x20 && c < 0x7F && c != '\\\\' && c != '\\'') {"},
       "the bytes as a program prints its printable ones and escapes the rest: every byte either way"},
      // The fold.
      {{held, "if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8D) || b2 == 0xAF)) return 3;"},
       "blanks and invisible marks passed over: no character a value holds between its own"},
      {{held, "if (at == digits_start || at >= text.size() || text[at] != ';' || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))"},
       "a character reference of any character; a surrogate half or a number past U+10FFFF stands for none"},
      {{held, "if (value <= 0xFF) return std::pair{std::string(1, static_cast<char>(value)), at + 1};"},
       "up to 0xFF a byte (\"&#143;\" of a key's byte), its UTF-8 from U+0100 on; a value's characters U+0080 to "
       "U+00FF read so are among the held texts as their bytes"},
      {{held, "if (scalar >= 0xD800 && scalar <= 0xDBFF)"}, "a JSON escape's high surrogate, joined to the low one after it"},
      {{held, "if (const auto low = unicode_escape(text.substr(at + 6)); low && *low >= 0xDC00 && *low <= 0xDFFF) {"},
       "the same: the low surrogate that ends the pair"},
      {{held, "if (scalar < 0x80) {"}, "a JSON escape below U+0080 as its byte"},
      {{held, "if (scalar < 0xD800 || scalar > 0xDFFF) {"},
       "every other character as its UTF-8; a lone surrogate half stands for none and is left as written"},
      {{held, "foundation::append_utf8(bytes, unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : static_cast<char32_t>(unit));"},
       "a json-file log's escapes: every character, a lone surrogate half as U+FFFD as the text would be"},
      // A wide text's base64.
      {{held, "const bool character = reading.width == 4 ? unit <= 0x10FFFF && (unit < 0xD800 || unit > 0xDFFF) : unit < 0x100;"},
       "UTF-32: every character; UTF-16: below U+0100, a value's other characters found by its UTF-16 texts' base64 "
       "among the held texts, in either byte order"},
      // Dumps.
      {{held, "if (c[0] == ' ' && c[1] == ' ' && c[2] == ' ' && c[3] >= 0x20 && c[3] < 0x7F) {"},
       "od -c's printable cells; its escapes and octal numbers read every other byte"},
      {{held, "const auto uu = [](char c) { return c >= 0x20 && c <= 0x60; };"}, "uuencode's whole alphabet"},
  };
  expect_only_listed(allowed, {std::regex(R"((?:<|<=|>|>=)\s*0x[0-9A-Fa-f]{2,}\b)"), {"0x"}},
                     "reads or writes a range of characters or byte values; list it here with why a held value's "
                     "characters outside it are read another way, or why none is a value's",
                     [&](const std::filesystem::path& relative) { return relative.generic_string() == held; }, 0);
}

// Every form the held-value search takes is known here: each alphabet it reads or writes, each
// place that puts a value's encodings among the held texts, and each view of the text it searches
// (a view reads the text as another alphabet or another program wrote it). Base32's extended hex
// alphabet, base2 and the UTF-32LE text's base64 were read in none, and a held value written so
// stood whole; a new alphabet, encoding or view fails this test until it is listed here, and a
// table row made by the real tool that writes it belongs beside it (report_form_attack_test.cpp).
TEST(HeldValuePlaces, EveryFormTheHeldValueSearchTakesIsKnown) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      // Alphabets.
      {{held, "constexpr std::string_view base64url_alphabet ="}, "base64's URL-safe alphabet; the standard one from it"},
      {{held, "constexpr std::string_view base32_alphabet ="}, "base32's standard alphabet, in both cases"},
      {{held, "constexpr std::string_view z85_alphabet ="}, "ZeroMQ's base85"},
      {{held, "constexpr std::string_view rfc1924_alphabet ="}, "RFC 1924's base85 (git's binary patches)"},
      {{held, "std::string_view alphabet = base32_alphabet;"}, "base32 at each of five places"},
      {{held, "constexpr std::string_view base58_alphabet ="}, "base58 (Bitcoin's), written and read: one number a word"},
      // Encodings among the held texts.
      {{held, "add_encodings(out, value);"}, "the value itself, percent-encoded, JSON-escaped, base64 whole, hex"},
      {{held, "add_encodings(out, raw);"}, "the same of the bytes a value stands for"},
      {{held, "add_aligned_base64(out, value, SharedCharacters::go);"}, "base64 at each of three places"},
      {{held, "add_aligned_base64(out, raw, SharedCharacters::go);"}, "the same of the bytes"},
      {{held, "add_outer_encodings(out, value);"},
       "base32; the UTF-16LE text's base64 and hex, the UTF-16BE text's base64 of a value with characters from U+0100 "
       "on; base64 of base64"},
      {{held, "add_aligned_base32(out, value);"}, "base32 at each of five places, both cases (the extended hex "
                                                   "alphabet is read as this one in a view of its own)"},
      {{held, "add_aligned_base32(out, raw);"}, "the same of the bytes"},
      {{held, "add_aligned_base64(out, wide, SharedCharacters::go);"}, "the UTF-16LE text's base64"},
      {{held, "add_aligned_base64(out, wide_big, SharedCharacters::go);"},
       "the UTF-16BE text's base64, of a value with a character from U+0100 on (the wide view reads the others)"},
      {{held, "add_grouped_hex(out, wide);"}, "the UTF-16LE text's hex grouped by \":\" or \"-\""},
      {{held, "add_aligned_base64(inner, value, SharedCharacters::stay);"}, "base64 of base64: the inner encoding"},
      {{held, "for (const std::string& encoded : inner) add_aligned_base64(out, encoded, SharedCharacters::go);"},
       "base64 of base64: the outer encoding"},
      {{held, "add_printable_encodings(out, value);"}, "base85 in three alphabets, uuencode, base58"},
      {{held, "add_printable_encodings(out, raw);"}, "the same of the bytes"},
      {{held, "add_base85(out, value);"}, "base85"},
      {{held, "add_uuencoded(out, value);"}, "uuencode at each of three places"},
      {{held, "add_base58_with_trailers(out, value);"},
       "base58 of the value with a checksum or a public key behind (and as a wallet import form): the first "
       "digits every such number shares, found inside a longer run"},
      {{held, "add_grouped_hex(out, value);"}, "hex grouped by \":\" or \"-\""},
      {{held, "add_latin1_bytes_read(out, value);"},
       "its characters U+0080 to U+00FF as one byte each, as byte escapes, entities and UTF-16 read them"},
      {{held, "add_grouped_hex(out, raw);"}, "the same of the bytes"},
      {{held, "add_wide_texts_read(out, value);"},
       "its UTF-16 and UTF-32 text of either order written as it stands (iconv -t UTF-16LE), as the fold reads it, of "
       "a value with a character from U+0100 on"},
      // Views of the text.
      {{held, "search_view(folded, true);"}, "the fold (escapes, UTF-16, lists of numbers), by lines"},
      {{held, "search_view(folded, false);"}, "the fold, whole"},
      {{held, "search_view(joined, false);"}, "the text with white space and the host's line prefixes passed over"},
      {{held, "extended_hex_base32_views(joined, [&](const FoldedText& window) { search_view(window, false); });"},
       "base32's extended hex alphabet read as the standard one, both cases"},
      {{held, "binary_digit_views(joined, [&](const FoldedText& window) { search_view(window, false); });"},
       "base2, highest and lowest bit first, at each of eight places"},
      {{held, "wide_text_base64_views(joined, [&](const FoldedText& window) { search_view(window, false); });"},
       "base64 of a wide text (UTF-32 and UTF-16, either byte order) read as its characters in UTF-8: runs of 16 "
       "characters or more, every UTF-32 character, UTF-16's below U+0100"},
      {{held, "base58_word_views(text, [&](const std::string& bytes, const ByteRange& word) {"},
       "base58's runs of 12 characters or more read as their bytes, at any length (whole up to a bound, by their ends past it)"},
      {{held, "for (const FoldedText& view : json_log_views(text)) {"}, "a container's json-file log, per stream"},
      {{held, "search_view(view, false);"}, "the same, whole"},
      {{held, "search_view(view, true);"}, "the same, by lines"},
      {{held, "for (const DumpViews& dumps : dump_views(text))"},
       "dumps' bytes, character column, little-endian words, decimal bytes and octal words (see the guard of dump "
       "readers)"},
  };
  expect_only_listed(
      allowed,
      {std::regex(R"(\b\w*alphabet\w*\s*=|\badd_\w+\s*\(\s*(?:out|inner)\s*,|\bsearch_view\s*\(|\b\w+_views\s*\(\s*(?:text|joined)\b)"),
       {"alphabet", "add_", "search_view", "_views"}},
      "is an alphabet, an encoding or a view the held-value search takes; list it here with what it reads, and add a "
      "row made by the tool that writes it",
      // The redaction's own sources (its fuzz driver writes forms of its own to feed it).
      [](const std::filesystem::path& relative) {
        return quelby::testing::is_shipped_product_source(relative) && relative.generic_string().starts_with("host/diagnostics/") &&
               !relative.generic_string().starts_with("host/diagnostics/fuzz/");
      },
      5);
}

// Every product of big numbers in the held-value search is listed with what bounds its operands: a
// reading whose products grow with the text (a base58 word read whole at any length, joined by
// products of its halves) makes the search superlinear in one long word, and a new one fails here
// until it is listed with its bound.
TEST(HeldValuePlaces, EveryProductOfBigNumbersHasABoundedOperand) {
  const std::string held = "host/diagnostics/held_secrets.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{held, "if (!half || !rest || BN_mul(out.get(), half, rest, ctx.get()) != 1) return nullptr;"},
       "a power of 58 for a half of a word of at most whole_base58_word_digits"},
      {{held, "if (!high || !low || !scale || BN_mul(out.get(), high.get(), scale, ctx.get()) != 1 ||"},
       "the halves of a word of at most whole_base58_word_digits joined"},
      {{held, "if (BN_mul(result.n.get(), result.n.get(), base.n.get(), ctx.get()) != 1) return std::nullopt;"},
       "a power of 58 kept to precision_bits, a fixed count of bits, at any length"},
      {{held, "if (BN_sqr(base.n.get(), base.n.get(), ctx.get()) != 1) return std::nullopt;"}, "the same"},
      {{held, "if (BN_mul(low->n.get(), low->n.get(), head.get(), ctx.get()) != 1 ||"},
       "that power times a long word's first head_digits digits"},
      {{held, "BN_mul(high->n.get(), high->n.get(), head_up.get(), ctx.get()) != 1)"}, "the same, the upper bound"},
  };
  expect_only_listed(allowed, {std::regex(R"(\bBN_(?:mul|sqr|exp|mod_mul|div)\s*\()"), {"BN_"}},
                     "is a product of big numbers in the held-value search; list it here with what bounds its operands, "
                     "so one long word costs the search a bounded amount per character",
                     [](const std::filesystem::path& relative) {
                       return quelby::testing::is_shipped_product_source(relative) &&
                              relative.generic_string().starts_with("host/diagnostics/");
                     },
                     5);
}

// Every bound up to which the held-value search reads a word whole (a number of many digits: a value
// inside it hangs on every digit, so past the bound only its ends are read) is listed here with its
// radix and the blob it must still reach whole: a bound lowered to save time left a value in the
// middle of a 13 KB base58 blob in a report, where a text of words just below a bound eight times as
// long costs only about twice the linear reading. A new bound fails here until it is listed so.
TEST(HeldValuePlaces, EveryBoundOfAWordReadWholeReachesTheBlobsToolsWrite) {
  struct Reach {
    double radix;
    double least_bytes;
    const char* why;
  };
  const std::map<std::string, Reach> listed = {
      {"whole_base58_word_digits", {58, 64 * 1024, "an exported blob of many keys or a certificate chain in base58"}},
  };
  const std::regex bound(R"(\bconstexpr\s+std::size_t\s+(whole_\w+)\s*=\s*(?:std::size_t\{?\(?)?(\d[\d']*))");
  std::map<std::string, std::size_t> found;
  const std::size_t files = quelby::testing::for_each_source(
      QUELBY_TREE,
      [](const std::filesystem::path& relative) {
        return quelby::testing::is_shipped_product_source(relative) && relative.generic_string().starts_with("host/diagnostics/");
      },
      [&](const std::filesystem::path& relative, const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
          std::smatch m;
          const std::string code = quelby::testing::code_of(line);
          if (!std::regex_search(code, m, bound)) continue;
          std::string digits = m[2];
          std::erase(digits, '\'');
          found[m[1]] = std::stoull(digits);
          if (!listed.contains(m[1])) ADD_FAILURE() << relative.generic_string() << ": " << m[1] << " bounds a word read whole; list it here with what it must reach";
        }
      });
  ASSERT_GT(files, 5u) << "the redaction's sources were not found under " << QUELBY_TREE;
  for (const auto& [name, reach] : listed) {
    ASSERT_TRUE(found.contains(name)) << name << " (" << reach.why << ") is no longer found";
    const double bytes = static_cast<double>(found.at(name)) * std::log2(reach.radix) / 8;
    EXPECT_GE(bytes, reach.least_bytes) << name << " reads a word whole only up to " << bytes << " bytes, short of " << reach.why;
  }
}

}  // namespace
