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
std::string TypeName(const bldtool::BuildTool* tool) {
  // The null test has to come first: typeid on a dereferenced null pointer throws std::bad_typeid.
  if (!tool) return "<nil>";
  const char* mangled = typeid(*tool).name();
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter; a failed call falls
  // back to the mangled name.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

// Both public queries go through here and share the build tool's map without a copy; flat changes
// only what is logged. A null map becomes an empty one, so callers may dereference an Ok result
// without a test.
core::Result<std::shared_ptr<const provider::DAGByFile>> JavaServiceClient::SharedDependenciesDAG(
    const core::Context& ctx, bool flat) {
  if (flat) log.V(4).Info("running dependency analysis");
  log.V(4).Info("running dependency analysis for DAG");
  log.V(4).Info("using bldtooL", "tool", TypeName(build_tool.get()));
  if (!build_tool) return core::Error::New("no build tool for this project");
  auto deps = build_tool->GetDependencies(ctx);
  if (!deps.Ok()) return deps.Error();
  // The build tool's map is immutable once made (its cache hands out the same one).
  if (!*deps) return std::make_shared<const provider::DAGByFile>();
  return std::shared_ptr<const provider::DAGByFile>(*deps);
}

core::Result<provider::DAGByFile> JavaServiceClient::GetDependenciesDAG(const core::Context& ctx) {
  auto dag = SharedDependenciesDAG(ctx, false);
  if (!dag.Ok()) return dag.Error();
  // Copied because the shared map must stay unchanged, while the caller owns this one.
  return provider::DAGByFile(**dag);
}

core::Result<provider::DepsByFile> JavaServiceClient::GetDependencies(const core::Context& ctx) {
  auto dag = SharedDependenciesDAG(ctx, true);
  if (!dag.Ok()) return dag.Error();
  provider::DepsByFile flat;
  for (const auto& [uri, items] : **dag) {
    // Creates the entry even when the file has no items, so such a file still appears, with an
    // empty list.
    std::vector<provider::Dep>& list = flat[uri];
    for (const auto& item : items) {
      // Each item comes before what hangs below it: A with B under it, then D, gives A, B, D.
      list.push_back(item.dep);
      auto added = provider::ConvertDagItemsToList(item.added_deps);
      list.insert(list.end(), std::make_move_iterator(added.begin()),
                  std::make_move_iterator(added.end()));
    }
  }
  return flat;
}

}  // namespace jprov::java
