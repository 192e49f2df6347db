// Dependency queries of a client over a build tool that answers a fixed tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bldtool/build_tool.h"
#include "java/service_client.h"

namespace jprov::java {
namespace {

using ::testing::ElementsAre;

class fixedTool final : public bldtool::BuildTool {
 public:
  core::Result<bldtool::DepMap> answer = core::Error::New("unset");
  core::Result<bldtool::DepMap> GetDependencies(const core::Context&) override { return answer; }
  std::string GetLocalRepoPath() const override { return ""; }
  core::Result<std::shared_ptr<bldtool::Resolver>> GetResolver(const std::string&) override {
    return core::Error::New("not used");
  }
  core::Result<std::string> GetSourceFileLocation(const std::string&, const std::string&,
                                                  const std::string&) override {
    return core::Error::New("not used");
  }
  bool ShouldResolve() const override { return false; }
};

provider::DepDAGItem item(std::string name, std::vector<provider::DepDAGItem> added = {}) {
  provider::DepDAGItem i;
  i.Dep.Name = std::move(name);
  i.AddedDeps = std::move(added);
  return i;
}

std::vector<std::string> names(const std::vector<provider::Dep>& deps) {
  std::vector<std::string> out;
  for (const auto& d : deps) out.push_back(d.Name);
  return out;
}

TEST(GetDependencies, FlattensEachTreeDepthFirst) {
  auto tool = std::make_shared<fixedTool>();
  provider::DAGByFile dag;
  dag["file:///p/pom.xml"] = {item("A", {item("B", {item("E")})}), item("D")};
  dag["file:///p/m/pom.xml"] = {item("X", {item("Y"), item("Z")})};
  tool->answer = bldtool::DepMap(std::make_shared<const provider::DAGByFile>(dag));
  javaServiceClient c;
  c.buildTool = tool;

  auto tree = c.GetDependenciesDAG(core::Context::Background());
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  EXPECT_EQ(tree->size(), 2u);
  EXPECT_EQ(tree->at("file:///p/pom.xml")[0].AddedDeps[0].Dep.Name, "B");

  auto flat = c.GetDependencies(core::Context::Background());
  ASSERT_TRUE(flat.ok()) << flat.error().message();
  EXPECT_THAT(names(flat->at("file:///p/pom.xml")), ElementsAre("A", "B", "E", "D"));
  EXPECT_THAT(names(flat->at("file:///p/m/pom.xml")), ElementsAre("X", "Y", "Z"));
}

TEST(GetDependencies, EmptyAndFailing) {
  auto tool = std::make_shared<fixedTool>();
  tool->answer = bldtool::DepMap(std::make_shared<const provider::DAGByFile>());
  javaServiceClient c;
  c.buildTool = tool;
  auto flat = c.GetDependencies(core::Context::Background());
  ASSERT_TRUE(flat.ok());
  EXPECT_TRUE(flat->empty());
  auto tree = c.GetDependenciesDAG(core::Context::Background());
  ASSERT_TRUE(tree.ok());
  EXPECT_TRUE(tree->empty());

  tool->answer = core::Error::New("maven dependency:tree command failed");
  auto failed = c.GetDependencies(core::Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "maven dependency:tree command failed");
  EXPECT_FALSE(c.GetDependenciesDAG(core::Context::Background()).ok());
}

}  // namespace
}  // namespace jprov::java
