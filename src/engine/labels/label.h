// Labels: "key" or "key=value", where a key is "name" or "prefix/name".
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace jprov::engine::labels {

// Key -> its values in the order met; a key given without a value contributes "".
using ParsedLabels = std::map<std::string, std::vector<std::string>>;

// "key=value", or the key alone when the value is empty.
std::string AsString(std::string_view key, std::string_view value);

struct KeyValue {
  std::string key;
  std::string value;
};

// Splits and checks one label. Errors: "invalid label '%s'", "invalid label value '%s'",
// "invalid label key '%s'", "invalid label key prefix '%s'", "invalid label key suffix '%s'".
core::Result<KeyValue> ParseLabel(std::string_view label);

struct ParseLabelsResult {
  ParsedLabels labels;  // every label that parsed, even when err is set
  core::Error err;      // "failed parsing, errors [msg1 msg2 ...]"
};
ParseLabelsResult ParseLabels(const std::vector<std::string>& labels);

}  // namespace jprov::engine::labels
