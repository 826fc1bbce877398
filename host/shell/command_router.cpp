#include "host/shell/command_router.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

namespace quelby::shell {
namespace {

using nlohmann::json;

struct BuiltinCall {
  AppShell& shell;
  const manifest::ApplicationContext& context;
  const InvokeRequest& request;
  const json& args;
  Responder& responder;

  void answer(const Status& status) const {
    status ? responder.resolve("null") : responder.reject(status.error());
  }
  // Window commands act on the window named in the arguments, else on the caller's.
  std::string target_label() const {
    auto it = args.find("label");
    return it != args.end() && it->is_string() ? it->get<std::string>() : request.window_label;
  }
  std::string text_arg(const char* key) const {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
};

using Builtin = std::function<void(const BuiltinCall&)>;

const std::map<std::string, Builtin, std::less<>>& builtins() {
  static const std::map<std::string, Builtin, std::less<>> table = {
      {"plugin:app|version",
       [](const BuiltinCall& c) {
         c.responder.resolve(json(c.context.config.identity.version).dump());
       }},
      {"plugin:app|shell_version",
       [](const BuiltinCall& c) {
         c.responder.resolve(json(c.context.config.identity.version).dump());
       }},
      {"plugin:app|name",
       [](const BuiltinCall& c) {
         c.responder.resolve(json(c.context.package_info.name).dump());
       }},
      {"plugin:app|identifier",
       [](const BuiltinCall& c) {
         c.responder.resolve(json(c.context.config.identity.identifier).dump());
       }},
      {"plugin:window|show",
       [](const BuiltinCall& c) { c.answer(c.shell.show_window(c.target_label())); }},
      {"plugin:window|hide",
       [](const BuiltinCall& c) { c.answer(c.shell.hide_window(c.target_label())); }},
      {"plugin:window|set_focus",
       [](const BuiltinCall& c) { c.answer(c.shell.focus_window(c.target_label())); }},
      {"plugin:window|is_visible",
       [](const BuiltinCall& c) {
         auto visible = c.shell.is_window_visible(c.target_label());
         visible ? c.responder.resolve(json(*visible).dump()) : c.responder.reject(visible.error());
       }},
      {"plugin:window|title",
       [](const BuiltinCall& c) {
         const auto* window = c.context.window(c.target_label());
         window ? c.responder.resolve(json(window->title).dump())
                : c.responder.reject("window not found");
       }},
      {"plugin:event|emit",
       [](const BuiltinCall& c) {
         auto payload = c.args.find("payload");
         c.answer(c.shell.emit(c.text_arg("event"),
                               payload == c.args.end() ? "null" : payload->dump()));
       }},
      {"plugin:event|emit_to",
       [](const BuiltinCall& c) {
         auto payload = c.args.find("payload");
         c.answer(c.shell.emit_to(c.target_label(), c.text_arg("event"),
                                  payload == c.args.end() ? "null" : payload->dump()));
       }},
      {"plugin:opener|open_url",
       [](const BuiltinCall& c) { c.answer(c.shell.open_url(c.text_arg("url"))); }},
      {"plugin:dialog|message",
       [](const BuiltinCall& c) {
         MessageDialog dialog;
         dialog.title = c.text_arg("title");
         dialog.message = c.text_arg("message");
         std::string kind = c.text_arg("kind");
         dialog.kind = kind == "error"     ? MessageKind::Error
                       : kind == "warning" ? MessageKind::Warning
                                           : MessageKind::Info;
         Responder responder = c.responder;
         c.shell.show_message(std::move(dialog), [responder] { responder.resolve("null"); });
       }},
  };
  return table;
}

}  // namespace

void route_command(AppShell& shell, const manifest::ApplicationContext& context,
                   const InvokeRequest& request, Responder responder,
                   const InvokeHandler& handler) {
  manifest::Caller caller{request.window_label, request.window_label, request.from_app_content,
                          {}};
  if (auto allowed = manifest::check_command_access(context.command_access, request.command, caller);
      !allowed) {
    responder.reject(allowed.error());
    return;
  }
  if (!manifest::parse_builtin_command(request.command)) {
    if (!handler) {
      responder.reject(manifest::command_not_found_text(request.command));
      return;
    }
    handler(request, std::move(responder));
    return;
  }
  auto it = builtins().find(request.command);
  if (it == builtins().end()) {
    responder.reject(manifest::command_not_found_text(request.command));
    return;
  }
  json args = json::parse(request.args, nullptr, false);
  if (args.is_discarded() || args.is_null()) args = json::object();
  if (!args.is_object()) {
    responder.reject("invalid args for command " + request.command + ": expected an object");
    return;
  }
  it->second(BuiltinCall{shell, context, request, args, responder});
}

}  // namespace quelby::shell
