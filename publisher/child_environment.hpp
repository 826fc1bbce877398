// What desk-publisher's children inherit. The credential, the publish token and the screen identity
// seed reach the program in its environment; none of its children (the capture helper, the
// accessibility adapter, the X11 tools, anything a library starts) needs them, so none receives them.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/process.hpp"
#include "publisher/options.hpp"

namespace quelby::publisher {

// A variable that holds a secret: the program's own (K2K_FLEET_SECRET, LIVEKIT_TOKEN,
// K2K_SCREEN_IDENTITY_SEED) and any whose name has a word such as SECRET, TOKEN, PASSWORD,
// CREDENTIAL or SEED (letter case ignored).
bool is_secret_variable(std::string_view name);

// This process's environment without any secret variable, with `set` added (replacing variables of
// the same name).
platform::EnvironmentList child_environment(const platform::EnvironmentList& set = {});

// The options every child of the program starts from: `program` with `child_environment()`.
platform::ProcessOptions child_process_options(std::filesystem::path program, const platform::EnvironmentList& set = {});

// Reads every variable of the environment once, for the program's start-up to read from.
EnvironmentReader environment_snapshot();
// Removes the secret variables from the process's own environment, so that no child any library
// starts can inherit them. Called once at the very start, before any other thread runs.
void remove_secret_variables();

}  // namespace quelby::publisher
