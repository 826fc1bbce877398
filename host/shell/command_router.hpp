// Every command a page sends passes here: the access check against the compiled table, then
// either one of the shell's built-in commands or the application's invoke handler.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/manifest/application_context.hpp"
#include "host/shell/app_shell.hpp"

namespace quelby::shell {

// Answers `responder` exactly once, unless the invoke handler takes the responder over. A command
// that needs the owner's consent (manifest::consent_question) runs only after the owner accepted
// the shell's own dialog; a refusal answers with the catalog's text.
void route_command(AppShell& shell, const manifest::ApplicationContext& context,
                   const InvokeRequest& request, Responder responder,
                   const InvokeHandler& handler);

// The language an item of the page's language list stands for, by the name the list shows for it;
// none for any other text.
std::optional<std::string> language_of_list_item(std::string_view label);

// The call after the access check and the owner's consent: a built-in command or the handler's.
void dispatch_command(AppShell& shell, const manifest::ApplicationContext& context,
                      const InvokeRequest& request, Responder responder,
                      const InvokeHandler& handler);

// How long the owner's choice in the page's language list stays good for the page's one call that
// tells the shell (the shell's own span, or the widest scope alive).
std::chrono::milliseconds owner_choice_span();

// While one lives, the owner's choice stays good for `span` when that is longer than the shell's
// own: a test on a starved machine, whose page takes longer than the shell's span to load a
// language's texts, waits for the call it checks rather than for the machine to keep up.
class ScopedOwnerChoiceSpan {
 public:
  explicit ScopedOwnerChoiceSpan(std::chrono::milliseconds span);
  ~ScopedOwnerChoiceSpan();
  ScopedOwnerChoiceSpan(const ScopedOwnerChoiceSpan&) = delete;
  ScopedOwnerChoiceSpan& operator=(const ScopedOwnerChoiceSpan&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace quelby::shell
