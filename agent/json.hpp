// JSON as the agent writes it: compact, "<", ">" and "&" escaped as \u003c,
// \u003e and \u0026, invalid UTF-8 replaced rather than refused. json keeps
// keys in byte order; ordered_json keeps them in insertion order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tvx {

std::string dumpCompact(const nlohmann::json& value);
std::string dumpCompact(const nlohmann::ordered_json& value);

// Escapes "<", ">" and "&" in serialised JSON (they only occur inside strings).
std::string escapeHtmlInJson(std::string_view json);

}  // namespace tvx
