// The pairing code an orv-stream Host prints ("pairing code 12345678"), read
// from its output the way a person reads it off the terminal.
#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "namespace_process.h"

namespace orv::test {

// The code of the last such line in `output`; nothing before one.
inline std::optional<std::string> last_pairing_code(const std::string& output) {
  static const std::regex line("pairing code ([0-9]{6,})");
  std::optional<std::string> code;
  for (auto match = std::sregex_iterator(output.begin(), output.end(), line); match != std::sregex_iterator(); ++match) {
    code = (*match)[1].str();
  }
  return code;
}

// Waits up to `limit` for the Host to print its code; "" when it did not.
inline std::string pairing_code_of(NamespaceProcess& host, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (!host.wait_for_output("pairing code ", limit)) return "";
  return last_pairing_code(host.output()).value_or("");
}

}  // namespace orv::test
