// Readiness from the language server's progress and status messages, and what the handler
// answers.
#include "java/progress_handler.h"

#include <gtest/gtest.h>

#include "java/ls_test_util.h"
#include "jsonrpc2/errors.h"

namespace jprov::java {
namespace {

using testing::LogCapture;

jsonrpc2::Request note(std::string method, std::string params) {
  jsonrpc2::Request r;
  r.method = std::move(method);
  if (!params.empty()) r.params = jsonrpc2::RawJSON(std::move(params));
  return r;
}

std::string progress(const std::string& token, const std::string& value) {
  return R"({"token":)" + token + R"(,"value":)" + value + "}";
}
std::string begin(const std::string& token, const std::string& title) {
  return progress(token, R"({"kind":"begin","title":")" + title + R"("})");
}
std::string end(const std::string& token) {
  return progress(token, R"({"kind":"end","message":"done"})");
}

struct Step {
  std::string method, params;
  bool readyAfter;
};

TEST(JdtlsProgressHandler, Readiness) {
  const std::string started = R"({"type":"Started","message":"Ready"})";
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"status Started before any progress",
       {{"language/status", R"({"type":"Starting","message":"Init"})", false},
        {"language/status", started, true},
        {"$/progress", begin(R"("a")", "Import"), true}}},
      {"text and number tokens end in turn",
       {{"$/progress", begin(R"("a")", "Import"), false},
        {"$/progress", begin("7", "Build"), false},
        {"$/progress", end(R"("a")"), false},
        {"$/progress", end("7"), true}}},
      {"number token in general form meets itself",
       {{"$/progress", begin("2500000", "Build"), false}, {"$/progress", end("2.5e6"), true}}},
      {"end before any begin",
       {{"$/progress", end(R"("x")"), false}, {"$/progress", end("3"), false}}},
      {"end of an unknown token after progress ended",
       {{"$/progress", begin(R"("a")", "Import"), false},
        {"$/progress", begin(R"("b")", "Build"), false},
        {"$/progress", end(R"("b")"), false},
        {"$/progress", end(R"("zzz")"), false},
        {"$/progress", end(R"("a")"), true},
        {"$/progress", end(R"("zzz")"), true}}},
      {"report changes nothing",
       {{"$/progress", begin(R"("a")", "Import"), false},
        {"$/progress", progress(R"("a")", R"({"kind":"report","percentage":40})"), false},
        {"$/progress", end(R"("a")"), true}}},
      {"undecodable messages are dropped",
       {{"$/progress", begin(R"("a")", "Import"), false},
        {"$/progress", R"([1,2])", false},
        {"$/progress", progress(R"("a")", "5"), false},
        {"$/progress", progress(R"("a")", R"({"kind":7})"), false},
        {"$/progress", progress(R"("a")", R"({"kind":"begin","title":5})"), false},
        {"language/status", R"({"type":5})", false},
        {"$/progress", "", false},
        {"language/status", "", false},
        {"$/progress", end(R"("a")"), true}}},
      {"status other than Started", {{"language/status", R"({"type":"started"})", false}}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto ready = std::make_shared<core::Signal>();
    // The readiness callback runs once, after the signal is up.
    int calls = 0;
    jdtlsProgressHandler h(log.logger(), ready, [&] {
      EXPECT_TRUE(ready->raised());
      ++calls;
    });
    int i = 0;
    for (const auto& s : c.steps) {
      jsonrpc2::Reply rep = h.Handle(core::Context::Background(), note(s.method, s.params));
      EXPECT_TRUE(rep.error.ok()) << c.name << " step " << i;
      EXPECT_TRUE(rep.result.ok() && rep.result.value().empty()) << c.name << " step " << i;
      EXPECT_EQ(ready->raised(), s.readyAfter) << c.name << " step " << i;
      EXPECT_EQ(calls, s.readyAfter ? 1 : 0) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(JdtlsProgressHandler, LogsProgressAndDecodeFailures) {
  LogCapture log(9);
  auto ready = std::make_shared<core::Signal>();
  jdtlsProgressHandler h(log.logger(), ready);
  auto bg = core::Context::Background();
  (void)h.Handle(bg, note("$/progress", begin(R"("a")", "Importing")));
  (void)h.Handle(bg, note("$/progress", begin("7", "Building")));
  (void)h.Handle(
      bg, note("$/progress", progress("7", R"({"kind":"report","message":"m","percentage":40})")));
  (void)h.Handle(bg, note("$/progress", end(R"("a")")));
  (void)h.Handle(bg, note("$/progress", R"({"token":[1],"value":{}})"));
  (void)h.Handle(bg, note("$/progress", progress("1", "true")));
  std::string text = log.text();
  EXPECT_NE(text.find("msg=\"JDTLS progress started\" title=Importing token=a"), std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"JDTLS progress update\" message=m percentage=40 title=Building"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("msg=\"JDTLS progress ended\" message=done remainingActive=1 title=Importing"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("failed to parse progress value kind"), std::string::npos) << text;
  EXPECT_FALSE(ready->raised());
}

TEST(JdtlsProgressHandler, AnswersTokenCreationAndDeclinesOthers) {
  LogCapture log;
  jdtlsProgressHandler h(log.logger(), std::make_shared<core::Signal>());
  auto bg = core::Context::Background();
  jsonrpc2::Request create = note("window/workDoneProgress/create", R"({"token":"t1"})");
  create.id = jsonrpc2::ID::Int64(1);
  jsonrpc2::Reply rep = h.Handle(bg, create);
  ASSERT_TRUE(rep.error.ok());
  ASSERT_TRUE(rep.result.ok());
  EXPECT_EQ(rep.result.value().view(), "null");
  EXPECT_TRUE(log.has("acknowledged progress token creation"));

  jsonrpc2::Request other = note("workspace/configuration", R"({"items":[]})");
  other.id = jsonrpc2::ID::Int64(2);
  EXPECT_TRUE(core::is(h.Handle(bg, other).error, jsonrpc2::ErrNotHandled()));
}

}  // namespace
}  // namespace jprov::java
