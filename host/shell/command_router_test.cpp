#include "host/shell/command_router.hpp"

#include <gtest/gtest.h>

#include "testing/recording_shell.hpp"

namespace quelby::shell {
namespace {

struct Routed {
  std::optional<bool> ok;
  std::string payload;
  int answers = 0;
};

class CommandRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = manifest::build_application_context(manifest::embedded_web_assets());
    ASSERT_TRUE(shell_.create_window(*context_.window("main")));
  }

  Routed route(const std::string& label, const std::string& command, const std::string& args = "{}",
               bool app_content = true) {
    auto routed = std::make_shared<Routed>();
    Responder responder([routed](bool ok, std::string payload) {
      routed->ok = ok;
      routed->payload = std::move(payload);
      ++routed->answers;
    });
    route_command(shell_, context_, InvokeRequest{label, command, args, app_content},
                  std::move(responder), handler_);
    return *routed;
  }

  manifest::ApplicationContext context_;
  quelby::testing::RecordingShell shell_;
  InvokeHandler handler_;
};

TEST_F(CommandRouterTest, BuiltinsAnswerFromTheContext) {
  struct Case {
    std::string command;
    std::string json;
  };
  for (const auto& c : {Case{"plugin:app|version", "\"0.2.557\""},
                        Case{"plugin:app|name", "\"Quelby Host\""},
                        Case{"plugin:app|identifier", "\"com.tarnholt.k2k.host\""},
                        Case{"plugin:window|title", "\"Quelby Host\""},
                        Case{"plugin:window|is_visible", "false"}}) {
    Routed r = route("main", c.command);
    EXPECT_EQ(r.ok, true) << c.command << ": " << r.payload;
    EXPECT_EQ(r.payload, c.json) << c.command;
    EXPECT_EQ(r.answers, 1);
  }
}

TEST_F(CommandRouterTest, WindowBuiltinsActOnTheShell) {
  EXPECT_EQ(route("main", "plugin:window|show").ok, true);
  EXPECT_TRUE(shell_.window("main")->visible);
  EXPECT_EQ(route("main", "plugin:window|hide", R"({"label":"main"})").ok, true);
  EXPECT_FALSE(shell_.window("main")->visible);
  EXPECT_EQ(route("main", "plugin:event|emit", R"({"event":"a://b","payload":{"x":1}})").ok, true);
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].event, "a://b");
  EXPECT_EQ(shell_.events()[0].payload, R"({"x":1})");
}

TEST_F(CommandRouterTest, RefusalsCarryTheirTexts) {
  struct Case {
    std::string label;
    std::string command;
    bool app_content;
    std::string error;
  };
  for (const auto& c : {
           Case{"main", "plugin:window|close", true, "Command plugin:window|close not allowed by ACL"},
           Case{"other", "plugin:window|show", true, "Command plugin:window|show not allowed by ACL"},
           Case{"main", "plugin:updater|check", true, "Command plugin:updater|check not allowed by ACL"},
           Case{"main", "host_status", false, "Command host_status not allowed by ACL"},
           Case{"main", "host_status", true, "Command host_status not found"},
           // granted, but this shell has no body for it
           Case{"main", "plugin:image|rgba", true, "Command plugin:image|rgba not found"},
       }) {
    Routed r = route(c.label, c.command, "{}", c.app_content);
    EXPECT_EQ(r.ok, false) << c.command;
    EXPECT_EQ(r.payload, c.error);
    EXPECT_EQ(r.answers, 1);
  }
}

TEST_F(CommandRouterTest, WindowAndDialogBuiltinsRunFromBothWindows) {
  manifest::WindowDefinition apprentice = *context_.window("main");
  apprentice.label = "apprentice";
  apprentice.title = "Quelby Apprentice";
  ASSERT_TRUE(shell_.create_window(apprentice));
  for (const std::string label : {"main", "apprentice"}) {
    SCOPED_TRACE(label);
    Routed dragged = route(label, "plugin:window|start_dragging");
    EXPECT_EQ(dragged.ok, true) << dragged.payload;
    EXPECT_EQ(shell_.window(label)->drag_count, 1);

    Routed title = route(label, "plugin:window|title");
    EXPECT_EQ(title.ok, true) << title.payload;
    EXPECT_EQ(title.payload, label == "main" ? "\"Quelby Host\"" : "\"Quelby Apprentice\"");

    Routed message = route(label, "plugin:dialog|message", R"({"message":"hello","title":"t","kind":"info"})");
    EXPECT_EQ(message.ok, true) << message.payload;
    EXPECT_EQ(message.payload, "null");

    shell_.queue_file_answer({"/tmp/a.txt"});
    Routed opened = route(label, "plugin:dialog|open", R"({"options":{"title":"Pick","multiple":false}})");
    EXPECT_EQ(opened.ok, true) << opened.payload;
    EXPECT_EQ(opened.payload, "\"/tmp/a.txt\"");
    shell_.queue_file_answer({"/tmp/a.txt", "/tmp/b.txt"});
    Routed several = route(label, "plugin:dialog|open", R"({"options":{"multiple":true}})");
    EXPECT_EQ(several.payload, R"(["/tmp/a.txt","/tmp/b.txt"])");
    Routed cancelled = route(label, "plugin:dialog|open", R"({"options":{}})");
    EXPECT_EQ(cancelled.ok, true);
    EXPECT_EQ(cancelled.payload, "null");

    shell_.queue_file_answer({"/tmp/out.json"});
    Routed saved = route(label, "plugin:dialog|save", R"({"options":{"defaultPath":"/tmp/report.json"}})");
    EXPECT_EQ(saved.ok, true) << saved.payload;
    EXPECT_EQ(saved.payload, "\"/tmp/out.json\"");
    EXPECT_EQ(shell_.dialogs().back().message, "report.json");
    EXPECT_EQ(route(label, "plugin:dialog|save").payload, "null");
  }
}

TEST_F(CommandRouterTest, AppCommandsGoToTheHandlerFromAnyWindow) {
  std::vector<InvokeRequest> seen;
  handler_ = [&](const InvokeRequest& request, Responder responder) {
    seen.push_back(request);
    responder.resolve(R"({"pong":true})");
    responder.reject("ignored: a command has exactly one answer");
  };
  for (const char* label : {"main", "apprentice", "anything"}) {
    Routed r = route(label, "ping", R"({"n":1})");
    EXPECT_EQ(r.ok, true);
    EXPECT_EQ(r.payload, R"({"pong":true})");
    EXPECT_EQ(r.answers, 1);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].args, R"({"n":1})");
}

TEST(Responder, DroppedWithoutAnswerRejects) {
  std::optional<std::pair<bool, std::string>> answer;
  { Responder r([&](bool ok, std::string text) { answer.emplace(ok, text); }); }
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->first);
  EXPECT_EQ(answer->second, "command ended without an answer");
}

}  // namespace
}  // namespace quelby::shell
