// The progress bar the client draws from the provider's events: the step as its unit, the
// provider's words on one line without terminal escapes.
#include "client/progress_view.h"

#include <gtest/gtest.h>

namespace {

::provider::ProgressEvent Event(int done, int total, const std::string& step = "",
                                const std::string& message = "") {
  ::provider::ProgressEvent ev;
  ev.set_providername("java");
  ev.set_filesprocessed(done);
  ev.set_totalfiles(total);
  ev.set_step(step);
  ev.set_message(message);
  return ev;
}

TEST(ProgressViewBar, StepsCountsAndTheProvidersWords) {
  using jprov::client::ProgressView;
  struct Case {
    ::provider::ProgressEvent ev;
    std::string want;
  } cases[] = {
      {Event(5, 20), "[##        ] 25% 5/20 files (java)"},
      {Event(3, 6, "decompile", "decompiling: 3 of 6"), "[#####     ] 50% 3/6 decompile (java)"},
      {Event(0, 0, "explode", "exploding the archive"), "preparing: exploding the archive (java)"},
      {Event(0, 0, "", ""), "preparing: 0 files (java)"},
      {Event(9, 3, "identify"), "[##########] 100% 3/3 identify (java)"},
      {Event(0, 0, "x", "\x1b[2J\x1b]0;title\x07wiped\nsecond line\r"),
       "preparing: wiped second line (java)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressView::Bar(c.ev, 10), c.want);
}

}  // namespace
