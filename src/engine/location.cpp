/*
 * Maps positions and locations to and from JSON objects. Reading sets the target back to zeros
 * first, so an absent or null part stays 0, and a location hands its two parts to the position
 * reader. Wrong types and numbers that are not whole ints end in nlohmann exceptions, not in a
 * default.
 */
#include "engine/location.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace jprov::engine {

namespace {

using nlohmann::json;

void RequireObject(const json& j) {
  if (!j.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(),
                                   &j);
  }
}

// A whole number that fits an int; a fraction or an out-of-range value is refused rather
// than cast (a cast would be undefined).
int ReadInt(const json& j) {
  if (j.is_number_integer()) {
    // Unsigned values are compared as uint64_t, because one above the int64_t maximum would not
    // survive being read as signed.
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(u);
    } else {
      auto v = j.get<int64_t>();
      if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) {
        return static_cast<int>(v);
      }
    }
  } else if (j.is_number_float()) {
    double d = j.get<double>();
    // 3.0 passes as 3 while 3.5, infinities and NaN fall through to the out_of_range error below.
    if (std::isfinite(d) && std::trunc(d) == d && d >= std::numeric_limits<int>::min() &&
        d <= std::numeric_limits<int>::max()) {
      return static_cast<int>(d);
    }
  } else {
    throw json::type_error::create(302, std::string("type must be number, but is ") + j.type_name(),
                                   &j);
  }
  throw json::out_of_range::create(406, "number " + j.dump() + " is not a valid line or character",
                                   &j);
}

}  // namespace

void to_json(nlohmann::json& j, const Position& p) {
  j = nlohmann::json{{"line", p.line}, {"character", p.character}};
}

void from_json(const nlohmann::json& j, Position& p) {
  p = Position{};
  if (j.is_null()) return;
  RequireObject(j);
  if (auto it = j.find("line"); it != j.end() && !it->is_null()) p.line = ReadInt(*it);
  if (auto it = j.find("character"); it != j.end() && !it->is_null()) p.character = ReadInt(*it);
}

void to_json(nlohmann::json& j, const Location& l) {
  j = nlohmann::json{{"startPosition", l.start_position}, {"endPosition", l.end_position}};
}

void from_json(const nlohmann::json& j, Location& l) {
  l = Location{};
  if (j.is_null()) return;
  RequireObject(j);
  // Null needs no test here, unlike "line" above: the position reader itself turns null into 0, 0.
  if (auto it = j.find("startPosition"); it != j.end()) it->get_to(l.start_position);
  if (auto it = j.find("endPosition"); it != j.end()) it->get_to(l.end_position);
}

}  // namespace jprov::engine
