// The machine hive of the stand-in registry filled at once for the registry benchmarks.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/registry.hpp"

namespace quelby::bench {

// Adds `keys` keys (SOFTWARE\Vendor\App<n>, three values each) to the machine hive file at once:
// filling it through the registry, one write per value, would take the run's time for itself.
inline void fill_machine_hive(int keys) {
  const std::filesystem::path file = quelby::platform::registry_hive_file(quelby::platform::RegistryHive::local_machine);
  nlohmann::json hive;
  {
    std::ifstream in(file);
    hive = nlohmann::json::parse(in);
  }
  nlohmann::json apps = nlohmann::json::array();
  for (int n = 0; n < keys; ++n) {
    nlohmann::json values = nlohmann::json::array();
    for (int v = 0; v < 3; ++v) {
      values.push_back({{"name", "Value" + std::to_string(v)}, {"type", 4}, {"data", "01000000"}});
    }
    apps.push_back({{"name", "App" + std::to_string(n)}, {"values", values}, {"subkeys", nlohmann::json::array()}});
  }
  nlohmann::json vendor = {{"name", "Vendor"}, {"values", nlohmann::json::array()}, {"subkeys", apps}};
  // The writes so far may sit in the journal only: "SOFTWARE" is made here when the hive file has
  // none yet (the journal's lines then fill it in, keys matched by name).
  auto& tops = hive["root"]["subkeys"];
  auto software = std::find_if(tops.begin(), tops.end(), [](const nlohmann::json& top) { return top["name"] == "SOFTWARE"; });
  if (software == tops.end()) {
    tops.push_back({{"name", "SOFTWARE"}, {"values", nlohmann::json::array()}, {"subkeys", nlohmann::json::array()}});
    software = std::prev(tops.end());
  }
  (*software)["subkeys"].push_back(vendor);
  std::ofstream(file, std::ios::trunc) << hive.dump();
}

}  // namespace quelby::bench
