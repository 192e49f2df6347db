// Dependency queries of a client over a build tool that answers a fixed tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bldtool/build_tool.h"
#include "java/service_client.h"

namespace jprov::java {
namespace {

using ::testing::ElementsAre;

class FixedTool final : public bldtool::BuildTool {
 public:
  // Starts as an error, so a test that forgets to set an answer sees a failure instead of an empty
  // tree.
  core::Result<bldtool::DepMap> answer = core::Error::New("unset");
  core::Result<bldtool::DepMap> GetDependencies(const core::Context&) override { return answer; }
  std::string GetLocalRepoPath() const override { return ""; }
  core::Result<std::shared_ptr<bldtool::Resolver>> GetResolver(const std::string&) override {
    return core::Error::New("not used");
  }
  core::Result<std::string> GetSourceFileLocation(const core::Context&, const std::string&,
                                                  const std::string&, const std::string&) override {
    return core::Error::New("not used");
  }
  bool ShouldResolve() const override { return false; }
};

// Nested calls build a whole tree in one expression: the second argument becomes the direct
// children of the new item.
provider::DepDAGItem Item(std::string name, std::vector<provider::DepDAGItem> added = {}) {
  provider::DepDAGItem i;
  i.dep.name = std::move(name);
  i.added_deps = std::move(added);
  return i;
}

std::vector<std::string> Names(const std::vector<provider::Dep>& deps) {
  std::vector<std::string> out;
  for (const auto& d : deps) out.push_back(d.name);
  return out;
}

TEST(GetDependencies, FlattensEachTreeDepthFirst) {
  auto tool = std::make_shared<FixedTool>();
  provider::DAGByFile dag;
  dag["file:///p/pom.xml"] = {Item("A", {Item("B", {Item("E")})}), Item("D")};
  dag["file:///p/m/pom.xml"] = {Item("X", {Item("Y"), Item("Z")})};
  // The answer holds a shared copy of the map, so later changes to dag would not reach the client.
  tool->answer = bldtool::DepMap(std::make_shared<const provider::DAGByFile>(dag));
  JavaServiceClient c;
  c.build_tool = tool;

  auto tree = c.GetDependenciesDAG(core::Context::Background());
  ASSERT_TRUE(tree.Ok()) << tree.Error().Message();
  EXPECT_EQ(tree->size(), 2u);
  EXPECT_EQ(tree->at("file:///p/pom.xml")[0].added_deps[0].dep.name, "B");

  auto flat = c.GetDependencies(core::Context::Background());
  ASSERT_TRUE(flat.Ok()) << flat.Error().Message();
  // A is followed by its child B and grandchild E before its sibling D. Going level by level would
  // give A, D, B, E instead.
  EXPECT_THAT(Names(flat->at("file:///p/pom.xml")), ElementsAre("A", "B", "E", "D"));
  // Each file keeps its own list; dependencies of the two POMs are not merged.
  EXPECT_THAT(Names(flat->at("file:///p/m/pom.xml")), ElementsAre("X", "Y", "Z"));
}

TEST(GetDependencies, EmptyAndFailing) {
  auto tool = std::make_shared<FixedTool>();
  // This is a valid pointer to an empty map, not a null one: no dependencies is a success with
  // nothing in it.
  tool->answer = bldtool::DepMap(std::make_shared<const provider::DAGByFile>());
  JavaServiceClient c;
  c.build_tool = tool;
  auto flat = c.GetDependencies(core::Context::Background());
  ASSERT_TRUE(flat.Ok());
  EXPECT_TRUE(flat->empty());
  auto tree = c.GetDependenciesDAG(core::Context::Background());
  ASSERT_TRUE(tree.Ok());
  EXPECT_TRUE(tree->empty());

  // The same client is asked again with a failing tool, so the error must come from the new call,
  // and its message must arrive without any added prefix.
  tool->answer = core::Error::New("maven dependency:tree command failed");
  auto failed = c.GetDependencies(core::Context::Background());
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Error().Message(), "maven dependency:tree command failed");
  EXPECT_FALSE(c.GetDependenciesDAG(core::Context::Background()).Ok());
}

}  // namespace
}  // namespace jprov::java
