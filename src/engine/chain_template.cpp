#include "engine/chain_template.h"

#include <string>

namespace jprov::engine {

void to_json(nlohmann::json& j, const ChainTemplate& t) {
  j = nlohmann::json::object();
  if (!t.Filepaths.empty()) j["filepaths"] = t.Filepaths;
  if (!t.Extras.empty()) j["extras"] = t.Extras;
  if (!t.ExcludedPaths.empty()) j["excludedPaths"] = t.ExcludedPaths;
}

void from_json(const nlohmann::json& j, ChainTemplate& t) {
  t = ChainTemplate{};
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  // A key that is absent or null keeps its empty value, as a missing key does.
  auto get = [&j](const char* key, auto& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  get("filepaths", t.Filepaths);
  get("extras", t.Extras);
  get("excludedPaths", t.ExcludedPaths);
}

}  // namespace jprov::engine
