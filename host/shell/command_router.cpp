#include "host/shell/command_router.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <map>

#include <unicode/uchar.h>

#include "host/agents/host_agent.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/shell/opener.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::shell {
namespace {

using nlohmann::json;

// How long the owner's choice in the page's language list stays good for the page's one call that
// tells the shell: the page loads the language's texts first, which a busy machine may take long
// for. Only the language the owner took can come of it, so a late call changes nothing else.
constexpr std::chrono::milliseconds shell_owner_choice_span{10000};

// The span a scope widened it to, none when no scope lives; read on the toolkit's thread, set on
// the test's.
std::atomic<std::chrono::milliseconds::rep>& widened_owner_choice_span() {
  static std::atomic<std::chrono::milliseconds::rep> widened{0};
  return widened;
}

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
  // The dialog facility's options: under "options", or the arguments themselves.
  const json& dialog_options() const {
    auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : args;
  }
};

std::string option_text(const json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool option_flag(const json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// File filters as the page gives them: [{"name": "...", "extensions": ["txt", ...]}, ...].
std::vector<FileFilter> option_filters(const json& options) {
  std::vector<FileFilter> filters;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return filters;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    FileFilter filter{option_text(item, "name"), {}};
    auto extensions = item.find("extensions");
    if (extensions != item.end() && extensions->is_array()) {
      for (const auto& extension : *extensions) {
        if (extension.is_string()) filter.extensions.push_back(extension.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// "defaultPath": a folder to start in, or (for saving) a file whose name is offered.
void apply_default_path(const json& options, std::optional<std::filesystem::path>& start_folder,
                        std::string* suggested_name) {
  std::string text = option_text(options, "defaultPath");
  if (text.empty()) return;
  std::filesystem::path path(text);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec) || suggested_name == nullptr) {
    start_folder = path;
    return;
  }
  if (path.has_parent_path()) start_folder = path.parent_path();
  *suggested_name = path.filename().string();
}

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
         // Asked of the shell: windows opened later (the apprentice window) have titles too.
         auto title = c.shell.window_title(c.target_label());
         title ? c.responder.resolve(json(*title).dump()) : c.responder.reject(title.error());
       }},
      {"plugin:window|start_dragging",
       [](const BuiltinCall& c) { c.answer(c.shell.start_dragging(c.target_label())); }},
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
       [](const BuiltinCall& c) {
         // The owner has just seen this very address in the shell's own dialog.
         c.answer(c.shell.open_url(c.text_arg("url")));
       }},
      {"plugin:dialog|message",
       [](const BuiltinCall& c) {
         MessageDialog dialog;
         // The shell's own name stands in the title; the page's words are only its message.
         dialog.title = std::string(build::product_name);
         dialog.message = c.text_arg("message");
         std::string kind = c.text_arg("kind");
         dialog.kind = kind == "error"     ? MessageKind::Error
                       : kind == "warning" ? MessageKind::Warning
                                           : MessageKind::Info;
         Responder responder = c.responder;
         c.shell.show_message(std::move(dialog), [responder] { responder.resolve("null"); });
       }},
      {"plugin:dialog|open",
       [](const BuiltinCall& c) {
         const json& options = c.dialog_options();
         OpenFileDialog dialog;
         dialog.title = option_text(options, "title");
         dialog.directory = option_flag(options, "directory");
         dialog.multiple = option_flag(options, "multiple");
         dialog.filters = option_filters(options);
         apply_default_path(options, dialog.start_folder, nullptr);
         // One path, a list when several may be chosen, null when the user cancelled.
         Responder responder = c.responder;
         bool multiple = dialog.multiple;
         c.shell.open_files(std::move(dialog), [responder, multiple](std::vector<std::filesystem::path> chosen) {
           if (chosen.empty()) return responder.resolve("null");
           if (!multiple) return responder.resolve(json(chosen.front().string()).dump());
           json list = json::array();
           for (const auto& path : chosen) list.push_back(path.string());
           responder.resolve(list.dump());
         });
       }},
      {"plugin:dialog|save",
       [](const BuiltinCall& c) {
         const json& options = c.dialog_options();
         SaveFileDialog dialog;
         dialog.title = option_text(options, "title");
         dialog.filters = option_filters(options);
         apply_default_path(options, dialog.start_folder, &dialog.suggested_name);
         Responder responder = c.responder;
         c.shell.save_file(std::move(dialog), [responder](std::optional<std::filesystem::path> chosen) {
           responder.resolve(chosen ? json(chosen->string()).dump() : "null");
         });
       }},
  };
  return table;
}

// The argument that names what a consent command acts on: the computer that goes.
const char* named_argument(std::string_view command) {
  if (command == "vm_delete_local") return "name";
  return nullptr;
}

bool names_an_agent(std::string_view command) {
  return command == "retry_host_agent_setup" || command == "set_up_local_ai";
}

// Whether a name reads as itself in a dialog: every character is one a reader sees, so none hides
// (format and control characters, unassigned or private ones), breaks the line, or turns the text
// around it (the bidirectional controls are format characters).
bool shows_as_itself(std::string_view name) {
  auto scalars = foundation::decode_utf8(name);
  if (!scalars) return false;
  return std::none_of(scalars->begin(), scalars->end(), [](char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
      case U_PRIVATE_USE_CHAR:
      case U_SURROGATE:
      case U_UNASSIGNED:
        return true;
      default:
        return false;
    }
  });
}

// What an Agent command acts on, worked out from the page's arguments by the function the command
// itself uses. The command then runs with exactly these, so what the owner approves is what runs.
struct AgentCommandNames {
  std::optional<std::string> agent;
  std::optional<std::string> model;
  bool wants_model = false;

  static AgentCommandNames of(const InvokeRequest& request) {
    AgentCommandNames names;
    names.wants_model = request.command == "set_up_local_ai";
    json args = json::parse(request.args, nullptr, false);
    auto named = [&](const char* key) -> std::optional<std::string> {
      if (!args.is_object()) return std::nullopt;
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return agents::agent_command_name(it->get_ref<const std::string&>());
    };
    names.agent = named("agent");
    if (names.wants_model) names.model = named("catalogModelId");
    return names;
  }
  // The command refuses what is missing: there is nothing to approve.
  bool complete() const { return agent && (model || !wants_model); }
  bool shows_as_given() const { return shows_as_itself(agent.value_or("")) && shows_as_itself(model.value_or("")); }
  std::string args() const {
    json out{{"agent", agent.value_or("")}};
    if (wants_model) out["catalogModelId"] = model.value_or("");
    return out.dump();
  }
};

// The shell asks the owner in a dialog of its own; the page learns only the answer. An address
// to open is shown as it will be opened, after its checks.
void ask_owner_then(AppShell& shell, const manifest::ConsentQuestion& question, const InvokeRequest& request,
                    Responder responder, std::function<void(const InvokeRequest&, Responder)> run) {
  MessageDialog dialog;
  dialog.title = std::string(build::product_name);
  dialog.kind = MessageKind::Warning;
  dialog.message = foundation::native_text(question.key, question.english);
  InvokeRequest asked = request;
  if (request.command == "plugin:opener|open_url") {
    json args = json::parse(request.args, nullptr, false);
    auto url = args.is_object() && args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>()
                                                                                    : std::string();
    auto normalized = normalized_opener_url(url);
    if (!normalized) return responder.reject(normalized.error());
    dialog.message += "\n\n" + *normalized;
    asked.args = json{{"url", *normalized}}.dump();
  } else if (names_an_agent(request.command)) {
    const auto names = AgentCommandNames::of(request);
    asked.args = names.args();
    if (!names.complete()) return run(asked, responder);
    if (!names.shows_as_given()) {
      return responder.reject(foundation::native_text(
          "native.consent.name_not_shown",
          "This name can't be shown as it is in Quelby Host's own dialog, so nothing was changed."));
    }
    if (names.model) {
      // Isolated, so a model name in another script never turns the words of the question around.
      dialog.message = foundation::fill_placeholders(dialog.message, {{"model", "\u2068" + *names.model + "\u2069"}});
    }
    // On a line of its own, isolated too: "2 Bot" in a right-to-left dialog would read "Bot 2".
    dialog.message += "\n\n\u2068" + *names.agent + "\u2069";
  } else if (const char* named = named_argument(request.command)) {
    // Named as the page gave it when that is a plain name; the command itself refuses an unknown one.
    json args = json::parse(request.args, nullptr, false);
    if (args.is_object() && args.contains(named) && args[named].is_string()) {
      const auto& name = args[named].get_ref<const std::string&>();
      const bool plain = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
      });
      if (plain) dialog.message += "\n\n\u2068" + name + "\u2069";
    }
  }
  dialog.ok_label = foundation::native_text("native.consent.continue", "Continue");
  dialog.cancel_label = foundation::native_text("native.consent.cancel", "Cancel");
  shell.confirm(std::move(dialog), [asked = std::move(asked), responder, run = std::move(run)](bool accepted) {
    if (!accepted) {
      return responder.reject(foundation::native_text(
          "native.consent.declined", "Not confirmed in Quelby Host's own dialog, so nothing was changed."));
    }
    run(asked, responder);
  });
}

}  // namespace

std::optional<std::string> language_of_list_item(std::string_view label) {
  // As the page's list names them (web/src/i18n.ts), each in its own language.
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"English", "en"},  {"Deutsch", "de"},  {"Español", "es"},
      {"Français", "fr"}, {"Italiano", "it"}, {"Português (Brasil)", "pt-BR"},
      {"עברית", "he"},
  };
  for (const auto& [name, language] : names) {
    if (label == name) return std::string(language);
  }
  return std::nullopt;
}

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
  // The shell's language, in which it asks its questions and lays them out (a right-to-left one
  // swaps Continue and Cancel), is the owner's: the page's call may change it only to the language
  // the owner has just taken in the page's language list, which opens in the toolkit's popup with
  // each language under its own name. A press in the page, or script alone, changes nothing.
  if (request.command == "set_native_copy") {
    json args = json::parse(request.args, nullptr, false);
    if (args.is_object() && args.contains("language")) {
      // A call for another language (the page following the account's, say) leaves the owner's
      // choice for the call that tells it.
      const json& language = args["language"];
      const auto names_it = [&language](const std::string& label) {
        const auto chosen = language_of_list_item(label);
        return chosen && language.is_string() && language.get_ref<const std::string&>() == *chosen;
      };
      if (!shell.take_owner_list_choice(names_it, owner_choice_span())) {
        args.erase("language");
        InvokeRequest without_language = request;
        without_language.args = args.dump();
        dispatch_command(shell, context, without_language, std::move(responder), handler);
        return;
      }
    }
  }
  if (auto question = manifest::consent_question(request.command, request.args)) {
    ask_owner_then(shell, *question, request, std::move(responder),
                   [&shell, &context, handler](const InvokeRequest& asked, Responder answer) {
                     dispatch_command(shell, context, asked, std::move(answer), handler);
                   });
    return;
  }
  dispatch_command(shell, context, request, std::move(responder), handler);
}

void dispatch_command(AppShell& shell, const manifest::ApplicationContext& context, const InvokeRequest& request,
                      Responder responder, const InvokeHandler& handler) {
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

std::chrono::milliseconds owner_choice_span() {
  return std::max(shell_owner_choice_span, std::chrono::milliseconds(widened_owner_choice_span().load()));
}

ScopedOwnerChoiceSpan::ScopedOwnerChoiceSpan(std::chrono::milliseconds span)
    : previous_(widened_owner_choice_span().load()) {
  widened_owner_choice_span() = std::max(span, previous_).count();
}

ScopedOwnerChoiceSpan::~ScopedOwnerChoiceSpan() { widened_owner_choice_span() = previous_.count(); }

}  // namespace quelby::shell
