// The preparation's events: stage, counts, the step and the project in the metadata; a
// one-piece step that has ended stays ended; nobody draining the queue never blocks Init.
#include "java/prepare_progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace jprov::java {
namespace {

std::vector<progress::Event> Drain(PrepareCollector& c) {
  std::vector<progress::Event> out;
  while (auto e = c.CollectChannel().TryRecv()) out.push_back(*e);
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
  auto got = Drain(*collector);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].stage, "provider_prepare");
  EXPECT_EQ(got[0].message, "exploding the archive");
  EXPECT_EQ(got[0].total, 0);
  EXPECT_EQ(got[1].message, "decompiling: 3 of 7");
  EXPECT_EQ(got[1].current, 3);
  EXPECT_EQ(got[1].total, 7);
  EXPECT_EQ(got[1].metadata.at("step"), "decompile");
  EXPECT_EQ(got[1].metadata.at("providerName"), "java");
  EXPECT_EQ(got[1].metadata.at("project"), "/apps/shop.war\xEF\xBF\xBD");
  EXPECT_EQ(got[2].metadata.at("step"), "import");
  EXPECT_EQ(got[3].current, 2);
  EXPECT_EQ(got[4].total, 3);
}

TEST(PrepareReporter, FullQueueDropsAndNoCollectorDoesNothing) {
  auto collector = std::make_shared<PrepareCollector>();
  PrepareReporter steps(collector, "/p");
  for (size_t i = 0; i < kPrepareQueueCapacity + 50; ++i)
    steps.Step("decompile", static_cast<int64_t>(i), 1000);
  EXPECT_EQ(Drain(*collector).size(), kPrepareQueueCapacity);
  PrepareReporter none(nullptr, "/p");
  none.Step("explode");
}

}  // namespace
}  // namespace jprov::java
