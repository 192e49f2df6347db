#include "engine/chain_template.h"

#include <string>

namespace jprov::engine {

void to_json(nlohmann::json& j, const ChainTemplate& t) {
  j = nlohmann::json::object();
  if (!t.filepaths.empty()) j["filepaths"] = t.filepaths;
  if (!t.extras.empty()) j["extras"] = t.extras;
  if (!t.excluded_paths.empty()) j["excludedPaths"] = t.excluded_paths;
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
  get("filepaths", t.filepaths);
  get("extras", t.extras);
  get("excludedPaths", t.excluded_paths);
}

}  // namespace jprov::engine
