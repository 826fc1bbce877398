// The command "run": the node's working life, from the console or as the Windows service.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "sorvaned/internal/error.hpp"

namespace quelby::sorvaned {

Status run_command(const std::vector<std::string>& args);

}  // namespace quelby::sorvaned
