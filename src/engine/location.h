// Code locations of the engine: integer, 0-based line and character.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace jprov::engine {

struct Position {
  int line = 0;       // YAML "line"
  int character = 0;  // YAML "character"
};

struct Location {
  Position start_position;  // YAML "startPosition"
  Position end_position;    // YAML "endPosition"
};

// JSON mapping with the YAML keys above.
void to_json(nlohmann::json& j, const Position& p);
void from_json(const nlohmann::json& j, Position& p);
void to_json(nlohmann::json& j, const Location& l);
void from_json(const nlohmann::json& j, Location& l);

}  // namespace jprov::engine
