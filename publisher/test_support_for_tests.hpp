// Small helpers the publisher's tests share: an environment from a table, and the commands the
// fake helper logged.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "publisher/options.hpp"

namespace quelby::publisher::testing {

inline EnvironmentReader environment_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The "cmd" of every command line the fake helper logged, in order.
inline std::vector<std::string> logged_helper_commands(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> commands;
  for (std::string line; std::getline(in, line);) {
    auto command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_object()) commands.push_back(command.value("cmd", ""));
  }
  return commands;
}

}  // namespace quelby::publisher::testing
