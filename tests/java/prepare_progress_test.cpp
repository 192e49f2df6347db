// The preparation's events: stage, counts, the step and the project in the metadata; a
// one-piece step that has ended stays ended; nobody draining the queue never blocks Init.
#include "java/prepare_progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace jprov::java {
namespace {

std::vector<progress::Event> drain(PrepareCollector& c) {
  std::vector<progress::Event> out;
  while (auto e = c.CollectChannel().tryRecv()) out.push_back(*e);
  return out;
}

TEST(PrepareReporter, EventsCarryTheStepAndItsCounts) {
  auto collector = std::make_shared<PrepareCollector>();
  PrepareReporter steps(collector, "/apps/shop.war\xff");
  steps.Step("explode");
  steps.Step("decompile", 3, 7);
  steps.Step("import", 1, 1);
  steps.Step("import", 0, 1);  // its start overtaken by its end: dropped
  steps.Step("identify", 2, 2);
  steps.Step("identify", 2, 3);  // counted steps may grow again
  auto got = drain(*collector);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Stage, "provider_prepare");
  EXPECT_EQ(got[0].Message, "exploding the archive");
  EXPECT_EQ(got[0].Total, 0);
  EXPECT_EQ(got[1].Message, "decompiling: 3 of 7");
  EXPECT_EQ(got[1].Current, 3);
  EXPECT_EQ(got[1].Total, 7);
  EXPECT_EQ(got[1].Metadata.at("step"), "decompile");
  EXPECT_EQ(got[1].Metadata.at("providerName"), "java");
  EXPECT_EQ(got[1].Metadata.at("project"), "/apps/shop.war\xEF\xBF\xBD");
  EXPECT_EQ(got[2].Metadata.at("step"), "import");
  EXPECT_EQ(got[3].Current, 2);
  EXPECT_EQ(got[4].Total, 3);
}

TEST(PrepareReporter, FullQueueDropsAndNoCollectorDoesNothing) {
  auto collector = std::make_shared<PrepareCollector>();
  PrepareReporter steps(collector, "/p");
  for (size_t i = 0; i < kPrepareQueueCapacity + 50; ++i)
    steps.Step("decompile", static_cast<int64_t>(i), 1000);
  EXPECT_EQ(drain(*collector).size(), kPrepareQueueCapacity);
  PrepareReporter none(nullptr, "/p");
  none.Step("explode");
}

}  // namespace
}  // namespace jprov::java
