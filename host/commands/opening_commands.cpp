// Commands that hand a console page, the downloads page or a settings page to the system, and the
// one that hands the interface's label texts to the native parts. All run on the event loop.
#include "host/commands/command_bodies.hpp"
#include "host/common/opener_commands.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::commands {
namespace {

Answer opened(const common::OpenResult& result) {
  if (!result) return std::unexpected(result.error());
  return null_answer();
}

}  // namespace

void add_opening_commands(BodyTable& table, const ServicesPtr& s) {
  table["open_coordinator_ui"] = [s](CommandCall& c) {
    return opened(common::open_coordinator_ui(c.app, s->opener_pages()));
  };
  table["open_connected_applications_ui"] = [s](CommandCall& c) {
    return opened(common::open_connected_applications_ui(c.app, s->opener_pages()));
  };
  table["open_hire_agent_ui"] = [s](CommandCall& c) {
    return opened(common::open_hire_agent_ui(c.app, s->configured_host_id(), s->opener_pages()));
  };
  table["open_agent_chat_ui"] = [s](CommandCall& c) {
    return opened(common::open_agent_chat_ui(c.app, c.args.optional_text("agent"), s->opener_pages()));
  };
  table["open_signup_ui"] = [s](CommandCall& c) {
    return opened(common::open_signup_ui(c.app, c.args.optional_text("goal"), s->opener_pages()));
  };
  table["open_models_ui"] = [s](CommandCall& c) { return opened(common::open_models_ui(c.app, s->opener_pages())); };
  table["open_host_settings_ui"] = [s](CommandCall& c) {
    return opened(common::open_host_settings_ui(c.app, s->configured_host_id(), s->opener_pages()));
  };
  table["open_voice_settings"] = [s](CommandCall& c) {
    return opened(common::open_voice_settings(c.app, s->opener_pages()));
  };
  table["open_agent_settings_ui"] = [s](CommandCall& c) {
    return opened(common::open_agent_settings_ui(c.app, c.args.text("agent"), s->opener_pages()));
  };
  table["open_download_page"] = [s](CommandCall& c) {
    return opened(common::open_download_page(c.app, s->opener_pages()));
  };
  table["open_bitlocker_settings"] = [](CommandCall&) { return opened(common::open_bitlocker_settings()); };
  table["open_privacy_settings"] = [](CommandCall& c) {
    return opened(common::open_privacy_settings(c.args.text("pane")));
  };
  table["set_native_copy"] = [s](CommandCall& c) -> Answer {
    // A refused language is ignored; the labels are installed regardless. A language that could
    // not be stored is answered with the disk's words, so the page never takes it as saved.
    std::expected<void, std::string> stored;
    if (auto language = c.args.optional_text("language")) stored = foundation::set_ui_language(*language);
    if (s->install_native_copy(c.args.text_map("labels"))) s->rebuild_tray();
    if (!stored) return std::unexpected(stored.error());
    return null_answer();
  };
}

}  // namespace quelby::commands
