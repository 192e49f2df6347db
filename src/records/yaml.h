// YAML text to and from "any value" (nlohmann::json). Pure functions; no thread rules.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace jprov::provider {

// Parses the first document. Plain scalars are typed by the YAML 1.2 core schema (null,
// booleans, integers, floats); quoted scalars and everything else are strings. An empty
// document gives null.
core::Result<nlohmann::json> ParseYAML(std::string_view text);

// Renders a block-style document. Strings that would read back as another kind are quoted;
// byte strings are written as Base64 text.
core::Result<std::string> EmitYAML(const nlohmann::json& value);

}  // namespace jprov::provider
