// The canonical JSON text: compact, object keys in byte-wise ascending order,
// strict UTF-8 (invalid UTF-8 raises the JSON library's type error 316),
// control characters escaped, '/' and non-ASCII written unchanged. Every event
// and every digest of both libraries is made from this text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orv::internet {

std::string canonical(const nlohmann::json& value);

// public_digest of the canonical text.
std::string canonical_digest(const nlohmann::json& value);

}  // namespace orv::internet
