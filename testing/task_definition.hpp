// A task's definition as tests register it: UTF-16LE with its byte-order mark, as definitions are
// written, run as the account the test acts as and ignoring a new run while one runs.
#pragma once

#include <string>

#include "platform/accounts.hpp"

namespace quelby::testing {

inline std::string task_definition(const std::string& command, const std::string& arguments) {
  const std::string text = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.3" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Principals><Principal id="Author"><UserId>)" + platform::current_account_sid() + R"(</UserId></Principal></Principals>
  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><Enabled>true</Enabled></Settings>
  <Actions Context="Author"><Exec><Command>)" + command + R"(</Command><Arguments>)" + arguments + R"(</Arguments></Exec></Actions>
</Task>
)";
  std::string out = "\xff\xfe";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace quelby::testing
