/*
 * Collects the path limits that narrow a rule search, from a condition's templates and from the
 * provider settings. Both lookups are lenient: a missing template or setting gives empty lists,
 * and a settings entry of the wrong type or with no file behind it is skipped without an error.
 */
#include "records/scope.h"

#include <filesystem>
#include <system_error>

#include "records/records.h"

namespace jprov::provider {
namespace fs = std::filesystem;

ScopedFilepaths GetScopedFilepaths(const std::map<std::string, engine::ChainTemplate>& templates) {
  auto it = templates.find(engine::kPathScopeTemplate);
  if (it == templates.end()) return {};
  return {it->second.filepaths, it->second.excluded_paths};
}

ScopedFilepaths GetScopedFilepaths(const provider::ProviderContext& context) {
  return GetScopedFilepaths(context.templates);
}

std::vector<std::string> GetIncludedPathsFromConfig(bool allow_file_paths,
                                                    const provider::InitConfig& config) {
  std::vector<std::string> out;
  if (!config.provider_specific_config) return out;
  auto it = config.provider_specific_config->find("includedPaths");
  if (it == config.provider_specific_config->end() || !it->second.is_array()) return out;
  for (const auto& v : it->second) {
    if (!v.is_string()) continue;
    const std::string& entry = v.get_ref<const std::string&>();
    fs::path p(entry);
    std::error_code ec;
    fs::path resolved = p;
    if (!p.is_absolute()) {
      resolved = fs::absolute(fs::path(config.location) / p, ec);
      // A path that cannot be made absolute is checked as written instead of being dropped.
      if (ec) resolved = p;
    }
    fs::file_status st = fs::status(resolved, ec);
    if (ec || !fs::exists(st)) continue;
    if (allow_file_paths || fs::is_directory(st)) {
      out.push_back(entry);
    } else {
      // The directory comes from the entry as written, not from the resolved path: "conf/app.yaml"
      // gives "conf", and "app.yaml", which has no parent, gives ".".
      out.push_back(p.lexically_normal().parent_path().empty()
                        ? std::string(".")
                        : p.lexically_normal().parent_path().string());
    }
  }
  return out;
}

}  // namespace jprov::provider
