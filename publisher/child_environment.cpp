#include "publisher/child_environment.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

namespace quelby::publisher {

namespace {

constexpr std::array<std::string_view, 3> own_secrets = {"K2K_FLEET_SECRET", "LIVEKIT_TOKEN", "K2K_SCREEN_IDENTITY_SEED"};
// Words of a name that say its value is a secret ("MYSQL_PWD", "OPENAI_API_KEY", "GITHUB_TOKEN").
constexpr std::array<std::string_view, 11> secret_words = {"SECRET", "TOKEN",  "PASSWORD", "PASSWD", "PASSPHRASE", "PWD",
                                                           "KEY",    "APIKEY", "PRIVATE",  "SEED",   "CREDENTIAL"};

}  // namespace

bool is_secret_variable(std::string_view name) {
  if (std::ranges::find(own_secrets, name) != own_secrets.end()) return true;
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The working folder's variables are the one exception to the words below.
  if (upper == "PWD" || upper == "OLDPWD") return false;
  // Words are the runs of letters and digits: "K2K_FLEET_SECRET" has SECRET, "GST_DEBUG" none.
  std::size_t start = 0;
  while (start < upper.size()) {
    std::size_t end = start;
    while (end < upper.size() && std::isalnum(static_cast<unsigned char>(upper[end]))) ++end;
    std::string_view word = std::string_view(upper).substr(start, end - start);
    if (word == "CREDENTIALS" || std::ranges::find(secret_words, word) != secret_words.end()) return true;
    start = end + 1;
  }
  return false;
}

platform::EnvironmentList child_environment(const platform::EnvironmentList& set) {
  platform::EnvironmentList out;
  for (auto& [name, value] : platform::current_environment()) {
    if (is_secret_variable(name)) continue;
    if (std::ranges::any_of(set, [&](const auto& entry) { return entry.first == name; })) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

platform::ProcessOptions child_process_options(std::filesystem::path program, const platform::EnvironmentList& set) {
  platform::ProcessOptions options;
  options.program = std::move(program);
  options.environment = child_environment(set);
  return options;
}

EnvironmentReader environment_snapshot() {
  auto values = std::make_shared<const std::map<std::string, std::string>>([] {
    std::map<std::string, std::string> all;
    for (auto& [name, value] : platform::current_environment()) all.emplace(std::move(name), std::move(value));
    return all;
  }());
  return [values](const std::string& name) -> std::optional<std::string> {
    auto found = values->find(name);
    if (found == values->end()) return std::nullopt;
    return found->second;
  };
}

void remove_secret_variables() {
  platform::remove_environment_values([](std::string_view name) { return is_secret_variable(name); });
}

}  // namespace quelby::publisher
