#include "lsp/protocol/protocol.h"

#include <gtest/gtest.h>

#include "jsonrpc2/json.h"
#include "jsonrpc2/peer.h"

namespace jprov::lsp::protocol {
namespace {

using core::Context;
using core::Error;
using nlohmann::json;

std::string marshal(const auto& v) {
  auto r = jsonrpc2::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value().str() : "";
}

TEST(InitializeParams, WrittenExactlyAsTheServerExpects) {
  InitializeParams p;
  p.rootUri = "file:///work/project";
  p.capabilities.window.workDoneProgress = true;
  p.extendedClientCapabilities = json{{"classFileContentsSupport", true}};
  p.initializationOptions = json{{"workspaceFolders", {"file:///work/project"}},
                                 {"bundles", {"/b/x.jar"}},
                                 {"settings", {{"java", {{"autobuild", {{"enabled", false}}}}}}}};
  EXPECT_EQ(marshal(p), R"({"processId":0,"rootUri":"file:///work/project",)"
                        R"("capabilities":{"window":{"workDoneProgress":true}},)"
                        R"("initializationOptions":{"bundles":["/b/x.jar"],)"
                        R"("settings":{"java":{"autobuild":{"enabled":false}}},)"
                        R"("workspaceFolders":["file:///work/project"]},)"
                        R"("extendedClientCapabilities":{"classFileContentsSupport":true}})");

  InitializeParams bare;
  EXPECT_EQ(
      marshal(bare),
      R"({"processId":0,"rootUri":"","capabilities":{"window":{}},"extendedClientCapabilities":{}})");
  EXPECT_EQ(marshal(InitializedParams{}), "{}");
}

TEST(InitializeParams, SentOnTheWireAsTheCallParams) {
  auto [conn, peer] = testing::DialSocketPair();
  InitializeParams p;
  p.rootUri = "file:///p";
  p.capabilities.window.workDoneProgress = true;
  p.extendedClientCapabilities = json{{"classFileContentsSupport", true}};
  auto call = conn->Call(Context::Background(), "initialize", jsonrpc2::Marshal(p));
  auto sent = peer->recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":0,)"
                   R"("rootUri":"file:///p","capabilities":{"window":{"workDoneProgress":true}},)"
                   R"("extendedClientCapabilities":{"classFileContentsSupport":true}}})");
  EXPECT_EQ(sent->find("workspaceFolders"), std::string::npos);
  EXPECT_EQ(sent->find("clientInfo"), std::string::npos);

  peer->send(R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"hoverProvider":true,)"
             R"("textDocumentSync":2,"executeCommandProvider":{"commands":["a"]},)"
             R"("workspace":{"workspaceFolders":{"supported":true,"changeNotifications":true}}},)"
             R"("serverInfo":{"name":"jdtls"}}})");
  InitializeResult res;
  Error err = jsonrpc2::Await(*call, Context::Background(), &res);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(res.serverInfo.has_value());
  EXPECT_EQ(res.serverInfo->name, "jdtls");
  EXPECT_EQ(res.capabilities.raw["hoverProvider"], true);
  EXPECT_TRUE(conn->Close().ok());
}

TEST(InitializeResult, CapabilitiesOfTheWrongKindFailTheResult) {
  struct Case {
    const char* text;
    const char* want;  // empty: decodes
  };
  Case cases[] = {
      {R"({"capabilities":{"hoverProvider":{"workDoneProgress":true}}})", ""},
      {R"({"capabilities":{"hoverProvider":"yes"}})",
       "unmarshal failed to match one of [bool HoverOptions]"},
      {R"({"capabilities":{"textDocumentSync":-1}})",
       "unmarshal failed to match one of [TextDocumentSyncOptions TextDocumentSyncKind]"},
      {R"({"capabilities":{"completionProvider":true}})",
       "cannot unmarshal bool into ServerCapabilities.completionProvider of type "
       "CompletionOptions"},
      {R"({"capabilities":{"workspace":{"workspaceFolders":{"changeNotifications":1}}}})",
       "unmarshal failed to match one of [string bool]"},
      {R"({"capabilities":[]})",
       "cannot unmarshal array into ServerCapabilities of type ServerCapabilities"},
      {R"({"serverInfo":{"name":3}})",
       "cannot unmarshal number 3 into ServerInfo.name of type string"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    InitializeResult r;
    Error e = Unmarshal(c.text, r);
    EXPECT_EQ(e.message(), c.want) << c.text;
  }
}

TEST(WorkspaceSymbol, LocationUnion) {
  struct Case {
    const char* location;
    int alternative;  // variant index; -1: error
    const char* uri;
  };
  Case cases[] = {
      {R"({"uri":"file:///a.java","range":{"start":{"line":3,"character":4},"end":{"line":3,"character":9}}})",
       1, "file:///a.java"},
      {R"({"uri":"file:///b.java"})", 1, "file:///b.java"},  // zero range
      {"null", 0, ""},
      {R"({"uri":"file:///c.java","range":{"start":5}})", 2, "file:///c.java"},
      {R"({})", 1, ""},
      {"5", -1, ""},
      {R"("file:///x")", -1, ""},
      {R"({"uri":7})", -1, ""},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"name":"Foo","kind":5,"location":)") + c.location + "}";
    WorkspaceSymbol s;
    Error e = Unmarshal(text, s);
    if (c.alternative < 0) {
      EXPECT_EQ(e.message(),
                "unmarshal failed to match one of [Location PLocationMsg_workspace_symbol]")
          << c.location;
      continue;
    }
    ASSERT_TRUE(e.ok()) << c.location << ": " << e.message();
    EXPECT_EQ(static_cast<int>(s.location.index()), c.alternative) << c.location;
    if (auto* loc = std::get_if<Location>(&s.location)) {
      EXPECT_EQ(loc->uri, c.uri);
    }
    if (auto* u = std::get_if<PLocationMsg_workspace_symbol>(&s.location)) {
      EXPECT_EQ(u->uri, c.uri);
    }
  }
  WorkspaceSymbol bare;
  ASSERT_TRUE(Unmarshal(R"({"location":{"uri":"file:///b.java"}})", bare).ok());
  EXPECT_EQ(std::get<Location>(bare.location).range, Range{});
  WorkspaceSymbol absent;
  ASSERT_TRUE(Unmarshal(R"({"name":"x"})", absent).ok());
  EXPECT_EQ(absent.location.index(), 0u);
}

TEST(WorkspaceSymbol, ListDecodesEveryMemberAndFailsWhole) {
  std::vector<WorkspaceSymbol> list;
  Error e = Unmarshal(
      R"([{"name":"A","kind":5,"containerName":"p","tags":[1],"data":{"k":[1]},)"
      R"("location":{"uri":"file:///A.java","range":{"start":{"line":1,"character":2},"end":{"line":3,"character":4}}}},)"
      R"(null, {"name":"B","kind":null,"tags":null}])",
      list);
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "A");
  EXPECT_EQ(list[0].kind, symbol_kind::Class);
  EXPECT_EQ(list[0].containerName, "p");
  EXPECT_EQ(list[0].tags, std::vector<SymbolTag>{1});
  EXPECT_EQ(list[0].data, json::parse(R"({"k":[1]})"));
  EXPECT_EQ(std::get<Location>(list[0].location).range, (Range{Position{1, 2}, Position{3, 4}}));
  EXPECT_EQ(list[1].name, "");  // null element: a zero record
  EXPECT_EQ(list[2].kind, 0u);

  // Empty records, escaped keys and strings, white space between tokens.
  ASSERT_TRUE(
      Unmarshal(" [ {} , { \"n\\u0061me\" : \"\\u00e9x\\\"y\xc3\xa9\" , \"kind\" : 3 } , {} ] ",
                list)
          .ok());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "\xc3\xa9x\"y\xc3\xa9");
  EXPECT_EQ(list[1].kind, 3u);
  EXPECT_EQ(list[2].name, "");

  std::vector<WorkspaceSymbol> none{WorkspaceSymbol{}};
  ASSERT_TRUE(Unmarshal("null", none).ok());
  EXPECT_TRUE(none.empty());

  struct Bad {
    const char* text;
    const char* want;
  };
  Bad bad[] = {
      {R"([{"name":"A"},{"location":5}])",
       "unmarshal failed to match one of [Location PLocationMsg_workspace_symbol]"},
      {R"([{"kind":-1}])", "cannot unmarshal number -1 into WorkspaceSymbol.kind of type uint32"},
      {R"([{"kind":1.5}])", "cannot unmarshal number 1.5 into WorkspaceSymbol.kind of type uint32"},
      {R"([{"kind":4294967296}])",
       "cannot unmarshal number 4294967296 into WorkspaceSymbol.kind of type uint32"},
      {R"([{"name":["x"]}])", "cannot unmarshal array into WorkspaceSymbol.name of type string"},
      {R"({"name":"x"})",
       "cannot unmarshal object into []WorkspaceSymbol of type []WorkspaceSymbol"},
      {R"([{"name":"x"}] junk)", "invalid character 'j' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& b : bad) {
    std::vector<WorkspaceSymbol> out;
    EXPECT_EQ(Unmarshal(b.text, out).message(), b.want) << b.text;
  }
}

TEST(WorkspaceSymbol, ExecuteCommandResultThroughAwait) {
  auto [conn, peer] = testing::DialSocketPair();
  ExecuteCommandParams params{"io.trelvane.brisal.ruleEntry", {json{{"query", "java.util.*"}}}};
  auto call =
      conn->Call(Context::Background(), "workspace/executeCommand", jsonrpc2::Marshal(params));
  EXPECT_EQ(peer->recv(),
            R"({"jsonrpc":"2.0","id":1,"method":"workspace/executeCommand","params":)"
            R"({"command":"io.trelvane.brisal.ruleEntry","arguments":[{"query":"java.util.*"}]}})");
  peer->send(R"({"jsonrpc":"2.0","id":1,"result":[{"name":"A","location":5}]})");
  std::vector<WorkspaceSymbol> syms;
  EXPECT_EQ(jsonrpc2::Await(*call, Context::Background(), &syms).message(),
            "json.Unmarshal error: unmarshal failed to match one of [Location "
            "PLocationMsg_workspace_symbol]");
  EXPECT_EQ(marshal(ExecuteCommandParams{"c", {}}), R"({"command":"c"})");
  EXPECT_TRUE(conn->Close().ok());
}

TEST(WorkspaceSymbol, EncodesInWireOrderAndRoundTrips) {
  WorkspaceSymbol s;
  s.name = "Foo";
  s.kind = symbol_kind::Method;
  s.location = PLocationMsg_workspace_symbol{"file:///F.java"};
  EXPECT_EQ(marshal(s), R"({"location":{"uri":"file:///F.java"},"name":"Foo","kind":6})");
  s.location = Location{"file:///F.java", Range{{1, 2}, {1, 5}}};
  s.containerName = "pkg";
  s.tags = {1};
  std::string text = marshal(s);
  WorkspaceSymbol back;
  ASSERT_TRUE(Unmarshal(text, back).ok());
  EXPECT_EQ(marshal(back), text);
}

TEST(Progress, ValuesByKindAndTokenText) {
  ProgressParams p;
  ASSERT_TRUE(
      Unmarshal(R"({"token":"a","value":{"kind":"report","percentage":40,"message":"m"}})", p)
          .ok());
  std::string kind;
  ASSERT_TRUE(ProgressKind(p.value.view(), kind).ok());
  EXPECT_EQ(kind, kProgressReport);
  WorkDoneProgressReport r;
  ASSERT_TRUE(Unmarshal(p.value.view(), r).ok());
  EXPECT_EQ(r.percentage, 40u);
  EXPECT_EQ(r.message, "m");

  WorkDoneProgressBegin b;
  ASSERT_TRUE(Unmarshal(R"({"kind":"begin","title":"Importing","cancellable":true})", b).ok());
  EXPECT_EQ(b.title, "Importing");
  EXPECT_TRUE(b.cancellable);
  WorkDoneProgressEnd e;
  ASSERT_TRUE(Unmarshal(R"({"kind":"end","message":"done"})", e).ok());
  EXPECT_EQ(e.message, "done");
  EXPECT_EQ(Unmarshal(R"({"kind":"begin","percentage":"x"})", b).message(),
            "cannot unmarshal string into WorkDoneProgressBegin.percentage of type uint32");
  EXPECT_EQ(Unmarshal(R"({"kind":"begin","cancellable":"yes"})", b).message(),
            "cannot unmarshal string into WorkDoneProgressBegin.cancellable of type bool");
  EXPECT_EQ(Unmarshal(R"(["begin"])", b).message(),
            "cannot unmarshal array into WorkDoneProgressBegin of type WorkDoneProgressBegin");

  // A value's kind is read before the value is decoded; null and an absent value have none.
  struct KindCase {
    const char* params;
    const char* kind;
  };
  for (const KindCase& c : {KindCase{R"({"token":1,"value":{"kind":"end"}})", "end"},
                            KindCase{R"({"token":1,"value":null})", ""},
                            KindCase{R"({"token":1})", ""}}) {
    ProgressParams pp;
    ASSERT_TRUE(Unmarshal(c.params, pp).ok()) << c.params;
    std::string kind;
    ASSERT_TRUE(ProgressKind(pp.value.view(), kind).ok()) << c.params;
    EXPECT_EQ(kind, c.kind) << c.params;
  }
  std::string badKind;
  EXPECT_EQ(ProgressKind(R"({"kind":7})", badKind).message(),
            "cannot unmarshal number 7 into progressValue.kind of type string");

  struct TokenCase {
    const char* json;
    const char* text;
  };
  TokenCase tokens[] = {
      {"7", "7"}, {"2500000", "2.5e+06"}, {"\"a\"", "a"}, {"1.5", "1.5"}, {"7.0", "7"}};
  for (const auto& t : tokens) {
    WorkDoneProgressCreateParams c;
    ASSERT_TRUE(Unmarshal(std::string(R"({"token":)") + t.json + "}", c).ok());
    EXPECT_EQ(c.token.text(), t.text) << t.json;
  }
  ProgressParams n1, n2;
  ASSERT_TRUE(Unmarshal(R"({"token":7})", n1).ok());
  ASSERT_TRUE(Unmarshal(R"({"token":7.0})", n2).ok());
  EXPECT_EQ(n1.token, n2.token);

  LanguageStatusParams ls;
  ASSERT_TRUE(Unmarshal(R"({"type":"Started","message":"Ready"})", ls).ok());
  EXPECT_EQ(ls.type, "Started");
  EXPECT_EQ(marshal(ls), R"({"type":"Started","message":"Ready"})");
  WorkDoneProgressBegin titled;
  titled.title = "t";
  EXPECT_EQ(marshal(titled), R"({"kind":"begin","title":"t"})");
}

}  // namespace
}  // namespace jprov::lsp::protocol
