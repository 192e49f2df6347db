// Readiness from the language server's progress and status messages, and what the handler
// answers.
#include "java/progress_handler.h"

#include <gtest/gtest.h>

#include "java/ls_test_util.h"
#include "jsonrpc2/errors.h"

namespace jprov::java {
namespace {

using testing::LogCapture;

// An empty params string leaves r.params unset, so a case can send a message with no params at
// all. No id is set here; a test that needs a request assigns one afterwards.
jsonrpc2::Request Note(std::string method, std::string params) {
  jsonrpc2::Request r;
  r.method = std::move(method);
  if (!params.empty()) r.params = jsonrpc2::RawJSON(std::move(params));
  return r;
}

// Both arguments are spliced in as raw JSON, so a text token must bring its own quotes: R"("a")"
// yields {"token":"a",...} while 7 yields {"token":7,...}. That also lets a case pass a value of
// the wrong shape, such as 5.
std::string Progress(const std::string& token, const std::string& value) {
  return R"({"token":)" + token + R"(,"value":)" + value + "}";
}
std::string Begin(const std::string& token, const std::string& title) {
  return Progress(token, R"({"kind":"begin","title":")" + title + R"("})");
}
std::string End(const std::string& token) {
  return Progress(token, R"({"kind":"end","message":"done"})");
}

struct Step {
  std::string method, params;
  // State of the signal once this step was handled. It also fixes the callback count the loop
  // expects: 0 while false, 1 once true.
  bool ready_after;
};

TEST(JdtlsProgressHandler, Readiness) {
  const std::string started = R"({"type":"Started","message":"Ready"})";
  struct Case {
    std::string name;
    // The steps of a case go to one handler, so later ones depend on the tokens that earlier ones
    // left open. In the second case "a" and 7 begin, the end of "a" leaves 7 active, and the end
    // of 7 raises the signal. The third opens 2500000 and closes 2.5e6: both spellings must count
    // as one token, or readiness would never come.
    std::vector<Step> steps;
  } cases[] = {
      {"status Started before any progress",
       {{"language/status", R"({"type":"Starting","message":"Init"})", false},
        {"language/status", started, true},
        {"$/progress", Begin(R"("a")", "Import"), true}}},
      {"text and number tokens end in turn",
       {{"$/progress", Begin(R"("a")", "Import"), false},
        {"$/progress", Begin("7", "Build"), false},
        {"$/progress", End(R"("a")"), false},
        {"$/progress", End("7"), true}}},
      {"number token in general form meets itself",
       {{"$/progress", Begin("2500000", "Build"), false}, {"$/progress", End("2.5e6"), true}}},
      {"end before any begin",
       {{"$/progress", End(R"("x")"), false}, {"$/progress", End("3"), false}}},
      {"end of an unknown token after progress ended",
       {{"$/progress", Begin(R"("a")", "Import"), false},
        {"$/progress", Begin(R"("b")", "Build"), false},
        {"$/progress", End(R"("b")"), false},
        {"$/progress", End(R"("zzz")"), false},
        {"$/progress", End(R"("a")"), true},
        {"$/progress", End(R"("zzz")"), true}}},
      {"report changes nothing",
       {{"$/progress", Begin(R"("a")", "Import"), false},
        {"$/progress", Progress(R"("a")", R"({"kind":"report","percentage":40})"), false},
        {"$/progress", End(R"("a")"), true}}},
      {"undecodable messages are dropped",
       {{"$/progress", Begin(R"("a")", "Import"), false},
        {"$/progress", R"([1,2])", false},
        {"$/progress", Progress(R"("a")", "5"), false},
        {"$/progress", Progress(R"("a")", R"({"kind":7})"), false},
        {"$/progress", Progress(R"("a")", R"({"kind":"begin","title":5})"), false},
        {"language/status", R"({"type":5})", false},
        {"$/progress", "", false},
        {"language/status", "", false},
        {"$/progress", End(R"("a")"), true}}},
      {"status other than Started", {{"language/status", R"({"type":"started"})", false}}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto ready = std::make_shared<core::Signal>();
    // The readiness callback runs once, after the signal is up.
    int calls = 0;
    JdtlsProgressHandler h(log.Logger(), ready, [&] {
      EXPECT_TRUE(ready->Raised());
      ++calls;
    });
    int i = 0;
    for (const auto& s : c.steps) {
      jsonrpc2::Reply rep = h.Handle(core::Context::Background(), Note(s.method, s.params));
      EXPECT_TRUE(rep.error.Ok()) << c.name << " step " << i;
      // A handled notification gives no error and an empty result, and so does one that could not
      // be decoded.
      EXPECT_TRUE(rep.result.Ok() && rep.result.Value().empty()) << c.name << " step " << i;
      EXPECT_EQ(ready->Raised(), s.ready_after) << c.name << " step " << i;
      // Messages that arrive after readiness must not run the callback again: in the first case
      // the begin of "a" follows Started, and the count has to stay at 1.
      EXPECT_EQ(calls, s.ready_after ? 1 : 0) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(JdtlsProgressHandler, LogsProgressAndDecodeFailures) {
  LogCapture log(9);
  auto ready = std::make_shared<core::Signal>();
  JdtlsProgressHandler h(log.Logger(), ready);
  auto bg = core::Context::Background();
  (void)h.Handle(bg, Note("$/progress", Begin(R"("a")", "Importing")));
  (void)h.Handle(bg, Note("$/progress", Begin("7", "Building")));
  (void)h.Handle(
      bg, Note("$/progress", Progress("7", R"({"kind":"report","message":"m","percentage":40})")));
  (void)h.Handle(bg, Note("$/progress", End(R"("a")")));
  (void)h.Handle(bg, Note("$/progress", R"({"token":[1],"value":{}})"));
  (void)h.Handle(bg, Note("$/progress", Progress("1", "true")));
  std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"JDTLS progress started\" title=Importing token=a"), std::string::npos)
      << text;
  // The report itself carries no title; Building was remembered from the begin of token 7. The end
  // of "a" gets its title the same way.
  EXPECT_NE(text.find("msg=\"JDTLS progress update\" message=m percentage=40 title=Building"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("msg=\"JDTLS progress ended\" message=done remainingActive=1 title=Importing"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("failed to parse progress value kind"), std::string::npos) << text;
  // Token 7 is still open, which is also why the end of "a" logs remainingActive=1.
  EXPECT_FALSE(ready->Raised());
}

TEST(JdtlsProgressHandler, AnswersTokenCreationAndDeclinesOthers) {
  LogCapture log;
  JdtlsProgressHandler h(log.Logger(), std::make_shared<core::Signal>());
  auto bg = core::Context::Background();
  jsonrpc2::Request create = Note("window/workDoneProgress/create", R"({"token":"t1"})");
  create.id = jsonrpc2::ID::Int64(1);
  jsonrpc2::Reply rep = h.Handle(bg, create);
  ASSERT_TRUE(rep.error.Ok());
  ASSERT_TRUE(rep.result.Ok());
  // The answer is the JSON text null, a real result, unlike the empty one that notifications get
  // above.
  EXPECT_EQ(rep.result.Value().View(), "null");
  EXPECT_TRUE(log.Has("acknowledged progress token creation"));

  jsonrpc2::Request other = Note("workspace/configuration", R"({"items":[]})");
  other.id = jsonrpc2::ID::Int64(2);
  // Declining is told by this error value, so the caller can tell an unhandled request from a
  // handled notification.
  EXPECT_TRUE(core::Is(h.Handle(bg, other).error, jsonrpc2::ErrNotHandled()));
}

}  // namespace
}  // namespace jprov::java
