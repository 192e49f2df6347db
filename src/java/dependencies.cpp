// Dependency queries: the build tool's trees per build file, and the same trees flattened.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "bldtool/build_tool.h"
#include "java/service_client.h"

namespace jprov::java {

namespace {

// The build tool's type for the log ("jprov::bldtool::mavenBuildTool").
std::string typeName(const bldtool::BuildTool* tool) {
  if (!tool) return "<nil>";
  const char* mangled = typeid(*tool).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

core::Result<std::shared_ptr<const provider::DAGByFile>> javaServiceClient::SharedDependenciesDAG(
    const core::Context& ctx, bool flat) {
  if (flat) log.v(4).info("running dependency analysis");
  log.v(4).info("running dependency analysis for DAG");
  log.v(4).info("using bldtooL", "tool", typeName(buildTool.get()));
  if (!buildTool) return core::Error::New("no build tool for this project");
  auto deps = buildTool->GetDependencies(ctx);
  if (!deps.ok()) return deps.error();
  // The build tool's map is immutable once made (its cache hands out the same one).
  if (!*deps) return std::make_shared<const provider::DAGByFile>();
  return std::shared_ptr<const provider::DAGByFile>(*deps);
}

core::Result<provider::DAGByFile> javaServiceClient::GetDependenciesDAG(const core::Context& ctx) {
  auto dag = SharedDependenciesDAG(ctx, false);
  if (!dag.ok()) return dag.error();
  return provider::DAGByFile(**dag);
}

core::Result<provider::DepsByFile> javaServiceClient::GetDependencies(const core::Context& ctx) {
  auto dag = SharedDependenciesDAG(ctx, true);
  if (!dag.ok()) return dag.error();
  provider::DepsByFile flat;
  for (const auto& [uri, items] : **dag) {
    std::vector<provider::Dep>& list = flat[uri];
    for (const auto& item : items) {
      list.push_back(item.Dep);
      auto added = provider::ConvertDagItemsToList(item.AddedDeps);
      list.insert(list.end(), std::make_move_iterator(added.begin()),
                  std::make_move_iterator(added.end()));
    }
  }
  return flat;
}

}  // namespace jprov::java
