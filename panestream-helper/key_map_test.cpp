#include "panestream-helper/key_map.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "panestream-helper/input_events.hpp"

namespace quelby::panestream {
namespace {

using nlohmann::json;

TEST(KeyMapTest, NamesToScanCodes) {
  struct Case {
    std::string name;
    std::optional<ScanCode> scan;
  };
  const std::vector<Case> cases = {
      {"KeyA", ScanCode{30, false}},     {"KeyZ", ScanCode{44, false}},      {"KeyE", ScanCode{18, false}},
      {"Keya", std::nullopt},            {"KeyAA", std::nullopt},            {"Digit1", ScanCode{2, false}},
      {"Digit9", ScanCode{10, false}},   {"Digit0", ScanCode{11, false}},    {"Digit10", std::nullopt},
      {"Numpad0", ScanCode{82, false}},  {"Numpad9", ScanCode{73, false}},   {"Numpad+07", ScanCode{71, false}},
      {"Numpad10", std::nullopt},        {"NumpadAdd", ScanCode{78, false}}, {"NumpadEnter", ScanCode{28, true}},
      {"F1", ScanCode{59, false}},       {"F05", ScanCode{63, false}},       {"F10", ScanCode{68, false}},
      {"F11", ScanCode{87, false}},      {"F12", ScanCode{88, false}},       {"F13", ScanCode{100, false}},
      {"F23", ScanCode{110, false}},     {"F24", ScanCode{118, false}},      {"F25", std::nullopt},
      {"F0", std::nullopt},              {"F", std::nullopt},                {"F-1", std::nullopt},
      {"F256", std::nullopt},            {"Pause", std::nullopt},            {"", std::nullopt},
      {"enter", std::nullopt},           {"Enter", ScanCode{28, false}},     {"ControlRight", ScanCode{29, true}},
      {"Delete", ScanCode{83, true}},    {"MetaLeft", ScanCode{91, true}},   {"ContextMenu", ScanCode{93, true}},
      {"IntlBackslash", ScanCode{86, false}}, {"NumpadEqual", ScanCode{89, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_code_for(c.name), c.scan) << c.name;

  EXPECT_EQ(modifier_class("ShiftRight"), "shift");
  EXPECT_EQ(modifier_class("ControlLeft"), "ctrl");
  EXPECT_EQ(modifier_class("AltRight"), "alt");
  EXPECT_EQ(modifier_class("MetaLeft"), "meta");
  EXPECT_EQ(modifier_class("KeyA"), "");
}

// A sender that records every call and answers from a script.
struct RecordingSender {
  std::vector<InputEvents> checked;
  std::vector<InputEvents> bare;
  std::string checked_answer;
  bool bare_accepts = true;
  KeySender sender() {
    return {[this](const InputEvents& e) {
              checked.push_back(e);
              return checked_answer;
            },
            [this](const InputEvents& e) {
              bare.push_back(e);
              return bare_accepts;
            }};
  }
};

InputEvents typed(std::u16string units) {
  InputEvents events;
  append_typed_units(events, units);
  return events;
}

TEST(KeyMapTest, RemotePersonKeyEvents) {
  RecordingSender rec;
  InputState state;
  auto s = rec.sender();

  EXPECT_EQ(key_event(state, json{{"key", "é"}, {"code", "KeyE"}, {"typed", true}}, s), "");
  ASSERT_EQ(rec.checked.size(), 1u);
  EXPECT_EQ(rec.checked[0], typed(u"é"));
  EXPECT_TRUE(state.typed_keys.contains("KeyE"));
  EXPECT_EQ(key_event(state, json{{"action", "up"}, {"code", "KeyE"}}, s), "");
  EXPECT_EQ(rec.checked.size(), 1u);
  EXPECT_TRUE(state.typed_keys.empty());

  // With ctrl held the same key goes by scan code.
  EXPECT_EQ(key_event(state, json{{"key", "Control"}, {"code", "ControlLeft"}}, s), "");
  EXPECT_EQ(rec.checked.back(), InputEvents{scan_code_event(29, false, false)});
  EXPECT_EQ(key_event(state, json{{"key", "é"}, {"code", "KeyE"}, {"typed", true}}, s), "");
  EXPECT_EQ(rec.checked.back(), InputEvents{scan_code_event(18, false, false)});
  EXPECT_EQ(state.held_codes, (std::set<std::string>{"ControlLeft", "KeyE"}));
  EXPECT_EQ(state.held_modifiers, (std::set<std::string>{"ctrl"}));

  // Multi-character ASCII keys are pressed, never typed.
  EXPECT_EQ(key_event(state, json{{"key", "Enter"}, {"code", "Enter"}, {"typed", true}}, s), "");
  EXPECT_EQ(rec.checked.back(), InputEvents{scan_code_event(28, false, false)});

  EXPECT_EQ(key_event(state, json{{"key", ""}, {"code", "Pause"}}, s), "unknown_key");
  EXPECT_EQ(key_event(state, json{{"key", "\x7f"}, {"code", "Pause"}}, s), "unknown_key");
  // An unknown code with a character key is typed.
  EXPECT_EQ(key_event(state, json{{"key", "\xF0\x9F\x98\x80"}, {"code", "Unidentified"}}, s), "");
  EXPECT_EQ(rec.checked.back(), typed(u"\U0001F600"));
  EXPECT_TRUE(state.typed_keys.contains("Unidentified"));

  // Shift: press, release.
  EXPECT_EQ(key_event(state, json{{"code", "ShiftLeft"}}, s), "");
  EXPECT_TRUE(state.held_modifiers.contains("shift"));
  EXPECT_EQ(key_event(state, json{{"code", "ShiftLeft"}, {"action", "up"}}, s), "");
  EXPECT_FALSE(state.held_modifiers.contains("shift"));
  EXPECT_FALSE(state.held_codes.contains("ShiftLeft"));
  EXPECT_EQ(rec.checked.back(), InputEvents{scan_code_event(42, false, true)});

  // A refused press changes nothing; a refused release of a held key is sent bare.
  rec.checked_answer = "input_blocked_elevated";
  EXPECT_EQ(key_event(state, json{{"code", "AltLeft"}}, s), "input_blocked_elevated");
  EXPECT_FALSE(state.held_codes.contains("AltLeft"));
  EXPECT_TRUE(rec.bare.empty());
  EXPECT_EQ(key_event(state, json{{"code", "ControlLeft"}, {"action", "up"}}, s), "input_blocked_elevated");
  ASSERT_EQ(rec.bare.size(), 1u);
  EXPECT_EQ(rec.bare[0], InputEvents{scan_code_event(29, false, true)});
  EXPECT_FALSE(state.held_modifiers.contains("ctrl"));
  EXPECT_FALSE(state.held_codes.contains("ControlLeft"));
  // Not held: no bare send.
  EXPECT_EQ(key_event(state, json{{"code", "KeyQ"}, {"action", "up"}}, s), "input_blocked_elevated");
  EXPECT_EQ(rec.bare.size(), 1u);
  // Bare send refused: state kept.
  rec.bare_accepts = false;
  EXPECT_EQ(key_event(state, json{{"code", "KeyE"}, {"action", "up"}}, s), "input_blocked_elevated");
  EXPECT_TRUE(state.held_codes.contains("KeyE"));
}

TEST(KeyMapTest, ReleaseEventsEmptyTheHeldSets) {
  InputState state;
  state.held_codes = {"ShiftLeft", "Bogus", "Delete"};
  state.held_modifiers = {"shift"};
  state.typed_keys = {"KeyE"};
  state.held_buttons = {true, false, true};
  const InputEvents events = take_release_events(state);
  const InputEvents expected = {scan_code_event(83, true, true), scan_code_event(42, false, true),
                                bare_mouse_event(mouse_left_up), bare_mouse_event(mouse_right_up)};
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(state.held_codes.empty());
  EXPECT_TRUE(state.held_modifiers.empty());
  EXPECT_EQ(state.typed_keys.size(), 1u);
  EXPECT_EQ(state.held_buttons, (std::array<bool, 3>{}));
}

TEST(KeyMapTest, AgentCombinations) {
  struct Case {
    json event;
    std::string refusal;
  };
  const std::vector<Case> refused = {
      {json{{"code", "KeyV"}, {"mods", {"ctrl"}}}, "paste_refused"},
      {json{{"code", "Insert"}, {"mods", {"shift"}}}, "paste_refused"},
      {json{{"code", "Delete"}, {"mods", {"ctrl", "alt"}}}, "unknown_key"},
      {json{{"code", "KeyA"}, {"mods", {"ctrl", "ctrl"}}}, "unknown_key"},
      {json{{"code", "KeyA"}, {"mods", {"meta"}}}, "unknown_key"},
      {json{{"code", "KeyA"}, {"mods", "ctrl"}}, "unknown_key"},
      {json{{"code", "KeyA"}, {"mods", {1}}}, "unknown_key"},
      {json{{"code", "Tab"}, {"mods", {"alt"}}}, "unknown_key"},
      {json{{"code", "Space"}, {"mods", {"alt"}}}, "unknown_key"},
      {json{{"code", "Escape"}, {"mods", {"ctrl"}}}, "unknown_key"},
      {json{{"code", "ShiftLeft"}}, "unknown_key"},
      {json{{"code", "CapsLock"}}, "unknown_key"},
      {json{{"code", "PrintScreen"}}, "unknown_key"},
      {json{{"code", "Pause"}}, "unknown_key"},
      {json::object(), "unknown_key"},
  };
  for (const auto& c : refused) {
    auto result = combo_events(c.event);
    ASSERT_FALSE(result.has_value()) << c.event.dump();
    EXPECT_EQ(result.error(), c.refusal) << c.event.dump();
  }
  const InputEvents ctrl_c = {scan_code_event(29, false, false), scan_code_event(46, false, false),
                              scan_code_event(46, false, true), scan_code_event(29, false, true)};
  EXPECT_EQ(combo_events(json{{"code", "KeyC"}, {"mods", {"ctrl"}}}), ctrl_c);
  const InputEvents shift_alt_del = {scan_code_event(42, false, false), scan_code_event(56, false, false),
                                     scan_code_event(83, true, false),  scan_code_event(83, true, true),
                                     scan_code_event(56, false, true),  scan_code_event(42, false, true)};
  EXPECT_EQ(combo_events(json{{"code", "Delete"}, {"mods", {"shift", "alt"}}}), shift_alt_del);
  EXPECT_EQ(combo_events(json{{"code", "Enter"}, {"mods", nullptr}})->size(), 2u);
}

TEST(KeyMapTest, TypeChunks) {
  const TypeItem tab{ScanCode{15, false}, {}}, enter{ScanCode{28, false}, {}};
  auto ch = [](std::u16string u) { return TypeItem{std::nullopt, std::move(u)}; };
  EXPECT_EQ(type_chunks("ab\tc\r\nd"), (std::vector<TypeChunk>{{ch(u"a"), ch(u"b"), tab, ch(u"c"), enter, ch(u"d")}}));
  const auto letters = type_chunks("abcdefghijklmnopqrst");
  ASSERT_EQ(letters.size(), 3u);
  EXPECT_EQ(letters[0].size(), 8u);
  EXPECT_EQ(letters[1].size(), 8u);
  EXPECT_EQ(letters[2].size(), 4u);
  // A character above U+FFFF counts 2 and moves to the next chunk when it would overflow.
  const auto wide = type_chunks("abcdefg\xF0\x9F\x98\x80");
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[1], (TypeChunk{ch(u"\U0001F600")}));
  EXPECT_EQ(type_chunks("a\rb"), (std::vector<TypeChunk>{{ch(u"a"), enter, ch(u"b")}}));
  EXPECT_TRUE(type_chunks("").empty());
  InputEvents expected = {scan_code_event(15, false, false), scan_code_event(15, false, true)};
  append_typed_units(expected, u"x");
  EXPECT_EQ(chunk_events({tab, ch(u"x")}), expected);
}

TEST(KeyMapTest, PastePieces) {
  const PasteEntry enter{true, {}};
  auto piece = [](std::u16string u) { return PasteEntry{false, std::move(u)}; };
  EXPECT_EQ(paste_pieces("a\r\nb"), (std::vector<PasteEntry>{piece(u"a"), enter, piece(u"b")}));
  EXPECT_EQ(paste_pieces("a\n"), (std::vector<PasteEntry>{piece(u"a"), enter}));
  EXPECT_EQ(paste_pieces("\n\r"), (std::vector<PasteEntry>{enter, enter}));
  const std::string nineteen(19, 'x');
  EXPECT_EQ(paste_pieces(nineteen + "\xF0\x9F\x98\x80"),
            (std::vector<PasteEntry>{piece(std::u16string(19, u'x')), piece(u"\U0001F600")}));
  const std::string long_line(45, 'y');
  const auto pieces = paste_pieces(long_line);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].units.size(), 20u);
  EXPECT_EQ(pieces[2].units.size(), 5u);
  EXPECT_EQ(paste_entry_events(enter),
            (InputEvents{scan_code_event(28, false, false), scan_code_event(28, false, true)}));
  EXPECT_EQ(paste_entry_events(piece(u"é")).size(), 2u);
}

TEST(InputEventsTest, AbsolutePoints) {
  struct Case {
    VirtualScreen screen;
    std::int32_t x;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1080}, 0, 17},      {{0, 0, 1920, 1080}, 959, 32750},   {{0, 0, 1920, 1080}, 960, 32785},
      {{0, 0, 1920, 1080}, 1919, 65518}, {{0, 0, 1920, 1080}, -5, 17},      {{0, 0, 1920, 1080}, 5000, 65518},
      {{-1280, 0, 3200, 1080}, -1280, 10}, {{-1280, 0, 3200, 1080}, 0, 26224}, {{0, 0, 0, 0}, 10, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_point(c.screen, c.x, 0).x, c.expected) << c.x;
    // The X11 side maps the coordinate back to the same pixel.
    if (c.screen.width > 0 && c.x >= c.screen.left && c.x < c.screen.left + c.screen.width) {
      EXPECT_EQ(pixel_of_absolute(c.screen, c.expected, 0).first, c.x);
    }
  }
  const VirtualScreen screen{-1280, -200, 3200, 1280};
  for (std::int32_t x = -1280; x < 1920; x += 7) {
    const std::int32_t y = -200 + (x + 1280) / 3;
    const auto a = absolute_point(screen, x, y);
    EXPECT_EQ(pixel_of_absolute(screen, a.x, a.y), std::make_pair(x, y)) << x;
  }
}

TEST(InputEventsTest, WheelAmountsAndOffsets) {
  struct Case {
    double dx, dy;
    WheelAmounts expected;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {0, 250, {0, -300}},   {0, 1000, {0, -600}}, {nan, 100, {0, -120}}, {-100, -100, {-120, 120}},
      {0.5, 0.4, {1, 0}},   {-0.5, 0, {-1, 0}},   {1e300, -1e300, {600, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(wheel_amounts(c.dx, c.dy), c.expected) << c.dx << "," << c.dy;

  EXPECT_EQ(100 + fraction_offset(2, 200), 299);
  EXPECT_EQ(50 + fraction_offset(-1, 80), 50);
  EXPECT_EQ(fraction_offset(0.5, 1), 0);
  EXPECT_EQ(fraction_offset(0.5, 200), 100);
  EXPECT_EQ(fraction_offset(nan, 200), 0);
}

}  // namespace
}  // namespace quelby::panestream
