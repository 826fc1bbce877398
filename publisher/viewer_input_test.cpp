#include <gtest/gtest.h>

#include "publisher/viewer_input.hpp"

namespace quelby::publisher {
namespace {

InputEvent event(std::string kind, std::string action, std::string code = {}, std::int64_t button = 0) {
  InputEvent e;
  e.kind = std::move(kind);
  e.action = std::move(action);
  e.code = std::move(code);
  e.button = button;
  return e;
}

TEST(InputState, HeldKeysAndButtonsAreReleasedOnce) {
  InputState state;
  EXPECT_EQ(state.apply(event("key", "down", "ShiftLeft")).size(), 1u);
  EXPECT_TRUE(state.apply(event("key", "down", "ShiftLeft")).empty());  // auto-repeat swallowed
  EXPECT_EQ(state.apply(event("mouse", "down", "", 1)).size(), 1u);
  EXPECT_TRUE(state.apply(event("mouse", "down", "", 1)).empty());
  EXPECT_EQ(state.apply(event("mouse", "move")).size(), 1u);
  EXPECT_TRUE(state.apply(event("key", "down")).empty());  // no identity
  auto paste = event("paste", "");
  paste.text = "hi";
  auto out = state.apply(paste);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].code, "ShiftLeft");
  EXPECT_EQ(out[0].action, "up");
  EXPECT_EQ(out[1].button, 1);
  EXPECT_EQ(out[1].action, "up");
  EXPECT_EQ(out[2].kind, "paste");
  EXPECT_TRUE(state.apply(event("release_all", "")).empty());
  EXPECT_EQ(state.apply(event("key", "up", "KeyA")).size(), 1u);  // an up that is not held passes
}

TEST(InputEventParse, ButtonNumbersOutsideTheRangeAreNoEvent) {
  struct Case {
    const char* payload;
    std::optional<std::int64_t> button;
  };
  for (const auto& c : std::vector<Case>{{R"({"kind":"mouse","button":2})", 2},
                                        {R"({"kind":"mouse","button":2.75})", 2},
                                        {R"({"kind":"mouse","button":-1.5})", -1},
                                        {R"({"kind":"mouse","button":1e300})", std::nullopt},
                                        {R"({"kind":"mouse","button":-1e19})", std::nullopt},
                                        {R"({"kind":"mouse","button":"1"})", std::nullopt}}) {
    auto event = parse_input_event(c.payload);
    ASSERT_EQ(event.has_value(), c.button.has_value()) << c.payload;
    if (event) {
      EXPECT_EQ(event->button, *c.button) << c.payload;
    }
  }
}

TEST(InputState, CommandHeldFollowsTheKeyName) {
  InputState state;
  auto control = event("key", "down", "ControlLeft");
  control.key = "Control";
  state.apply(control);
  EXPECT_TRUE(state.command_held());
  state.apply(event("release_all", ""));
  EXPECT_FALSE(state.command_held());
}

TEST(ControlLease, OneViewerControlsUntilIdleOrReleased) {
  ControlLease lease;
  auto t0 = ControlLease::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(lease.allow("viewer-1", "mouse", t0), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(lease.allow("viewer-2", "mouse", t0 + std::chrono::seconds(29)), (std::pair<bool, std::string>{false, ""}));
  EXPECT_EQ(lease.allow("viewer-2", "list", t0), (std::pair<bool, std::string>{true, ""}));  // not controlled
  EXPECT_EQ(lease.allow("", "key", t0), (std::pair<bool, std::string>{false, ""}));
  lease.touch("viewer-1", t0 + std::chrono::seconds(10));
  EXPECT_FALSE(lease.allow("viewer-2", "key", t0 + std::chrono::seconds(39)).first);
  EXPECT_EQ(lease.allow("viewer-2", "key", t0 + std::chrono::seconds(40)),
            (std::pair<bool, std::string>{true, "viewer-1"}));
  EXPECT_FALSE(lease.release("viewer-1"));
  EXPECT_TRUE(lease.release("viewer-2"));
  EXPECT_EQ(lease.current_owner(), "");
}

TEST(ViewerGate, ControlRuleAndClipboardText) {
  EXPECT_TRUE(passes_control_rule("viewer-1", {}));
  EXPECT_TRUE(passes_control_rule("viewer-1", {{"quelby.cid", "x"}, {"quelby.control", "v1"}}));
  EXPECT_FALSE(passes_control_rule("viewer-1", {{"quelby.cid", "x"}}));
  EXPECT_FALSE(passes_control_rule("viewer", {}));
  EXPECT_TRUE(passes_control_rule("viewer-", {}));
  EXPECT_FALSE(passes_control_rule("agent-1", {}));
  EXPECT_TRUE(valid_clipboard_text("h\xc3\xa9llo"));
  EXPECT_FALSE(valid_clipboard_text(std::string("a\0b", 3)));
  EXPECT_FALSE(valid_clipboard_text("\xc0\xaf"));  // overlong
  EXPECT_FALSE(valid_clipboard_text("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(valid_clipboard_text(std::string(8193, 'a')));
  EXPECT_TRUE(allow_view_only_data(R"({"kind":"keyframe"})"));
  EXPECT_FALSE(allow_view_only_data(R"({"kind":"mouse"})"));
  EXPECT_FALSE(allow_view_only_data("nope"));
}

}  // namespace
}  // namespace quelby::publisher
