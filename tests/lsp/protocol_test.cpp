/*
 * Pins down the JSON form of the protocol types: the exact text they encode to, the values they
 * decode to, and the wording of decode errors. Most tests run tables of JSON text through
 * Unmarshal and compare either the fields or the message. Some go through a socket pair, where the
 * test itself plays the server, so the same types are also met through Call and Await. The
 * long-list test uses single-element decoding as the reference for decoding a whole list.
 */
#include "lsp/protocol/protocol.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "jsonrpc2/json.h"
#include "jsonrpc2/peer.h"

namespace jprov::lsp::protocol {
namespace {

using core::Context;
using core::Error;
using nlohmann::json;

// A failed encode is recorded as a test failure and yields an empty string, so the caller's
// comparison can still run.
std::string Marshal(const auto& v) {
  auto r = jsonrpc2::Marshal(v);
  EXPECT_TRUE(r.Ok()) << r.Error().Message();
  return r.Ok() ? r.Value().Str() : "";
}

TEST(InitializeParams, WrittenExactlyAsTheServerExpects) {
  InitializeParams p;
  p.root_uri = "file:///work/project";
  p.capabilities.window.work_done_progress = true;
  p.extended_client_capabilities = json{{"classFileContentsSupport", true}};
  // In nlohmann's brace syntax a list made up of string-keyed pairs becomes an object, while a
  // list holding one plain string becomes an array.
  p.initialization_options = json{{"workspaceFolders", {"file:///work/project"}},
                                 {"bundles", {"/b/x.jar"}},
                                 {"settings", {{"java", {{"autobuild", {{"enabled", false}}}}}}}};
  // The whole text is compared, so member order counts. Struct members come in a fixed order, but
  // keys of a json object come out sorted, which puts "bundles" ahead of "workspaceFolders"
  // although it was set later.
  EXPECT_EQ(Marshal(p), R"({"processId":0,"rootUri":"file:///work/project",)"
                        R"("capabilities":{"window":{"workDoneProgress":true}},)"
                        R"("initializationOptions":{"bundles":["/b/x.jar"],)"
                        R"("settings":{"java":{"autobuild":{"enabled":false}}},)"
                        R"("workspaceFolders":["file:///work/project"]},)"
                        R"("extendedClientCapabilities":{"classFileContentsSupport":true}})");

  // Shows which members survive at their defaults: processId, rootUri, window and
  // extendedClientCapabilities are still written, while workDoneProgress and initializationOptions
  // are left out.
  InitializeParams bare;
  EXPECT_EQ(
      Marshal(bare),
      R"({"processId":0,"rootUri":"","capabilities":{"window":{}},"extendedClientCapabilities":{}})");
  EXPECT_EQ(Marshal(InitializedParams{}), "{}");
}

TEST(InitializeParams, SentOnTheWireAsTheCallParams) {
  auto [conn, peer] = testing::DialSocketPair();
  InitializeParams p;
  p.root_uri = "file:///p";
  p.capabilities.window.work_done_progress = true;
  p.extended_client_capabilities = json{{"classFileContentsSupport", true}};
  // Call returns with the request pending, which lets this one thread read the request as the
  // peer, send the reply, and only then await the result.
  auto call = conn->Call(Context::Background(), "initialize", jsonrpc2::Marshal(p));
  auto sent = peer->Recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":0,)"
                   R"("rootUri":"file:///p","capabilities":{"window":{"workDoneProgress":true}},)"
                   R"("extendedClientCapabilities":{"classFileContentsSupport":true}}})");
  EXPECT_EQ(sent->find("workspaceFolders"), std::string::npos);
  EXPECT_EQ(sent->find("clientInfo"), std::string::npos);

  // The reply must repeat id 1 from the request, since that is how it is matched to the pending
  // call.
  peer->Send(R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"hoverProvider":true,)"
             R"("textDocumentSync":2,"executeCommandProvider":{"commands":["a"]},)"
             R"("workspace":{"workspaceFolders":{"supported":true,"changeNotifications":true}}},)"
             R"("serverInfo":{"name":"jdtls"}}})");
  InitializeResult res;
  Error err = jsonrpc2::Await(*call, Context::Background(), &res);
  ASSERT_TRUE(err.Ok()) << err.Message();
  ASSERT_TRUE(res.server_info.has_value());
  EXPECT_EQ(res.server_info->name, "jdtls");
  // raw keeps the capabilities as JSON, looked up by their wire names.
  EXPECT_EQ(res.capabilities.raw["hoverProvider"], true);
  EXPECT_TRUE(conn->Close().Ok());
}

TEST(InitializeResult, CapabilitiesOfTheWrongKindFailTheResult) {
  struct Case {
    const char* text;
    const char* want;  // empty: decodes
  };
  // A member that may take several forms fails with a list of the forms tried, as for
  // hoverProvider "yes", which is neither a bool nor an object. A member with a single form names
  // its path and type instead. A bare null decodes without error.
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
    // A successful decode has an empty message, so this one comparison covers both outcomes.
    EXPECT_EQ(e.Message(), c.want) << c.text;
  }
}

TEST(WorkspaceSymbol, LocationUnion) {
  struct Case {
    const char* location;
    int alternative;  // variant index; -1: error
    const char* uri;
  };
  // Location is tried first and the uri-only form second. A lone uri already fits Location, so it
  // gives index 1; a range whose start is 5 breaks Location, but the second form ignores the range
  // and gives index 2. With null neither is chosen and the index stays 0, and a number, a string
  // or a non-string uri fits neither.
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
    // The name and kind around the location are valid, so an error can only come from the
    // location.
    std::string text = std::string(R"({"name":"Foo","kind":5,"location":)") + c.location + "}";
    WorkspaceSymbol s;
    Error e = Unmarshal(text, s);
    if (c.alternative < 0) {
      EXPECT_EQ(e.Message(),
                "unmarshal failed to match one of [Location PLocationMsg_workspace_symbol]")
          << c.location;
      continue;
    }
    ASSERT_TRUE(e.Ok()) << c.location << ": " << e.Message();
    EXPECT_EQ(static_cast<int>(s.location.index()), c.alternative) << c.location;
    // get_if returns null for an alternative that is not held, so for index 0 neither uri check
    // runs.
    if (auto* loc = std::get_if<Location>(&s.location)) {
      EXPECT_EQ(loc->uri, c.uri);
    }
    if (auto* u = std::get_if<PLocationMsgWorkspaceSymbol>(&s.location)) {
      EXPECT_EQ(u->uri, c.uri);
    }
  }
  WorkspaceSymbol bare;
  ASSERT_TRUE(Unmarshal(R"({"location":{"uri":"file:///b.java"}})", bare).Ok());
  EXPECT_EQ(std::get<Location>(bare.location).range, Range{});
  // An absent location ends in the same state as an explicit null.
  WorkspaceSymbol absent;
  ASSERT_TRUE(Unmarshal(R"({"name":"x"})", absent).Ok());
  EXPECT_EQ(absent.location.index(), 0u);
}

TEST(WorkspaceSymbol, ListDecodesEveryMemberAndFailsWhole) {
  std::vector<WorkspaceSymbol> list;
  Error e = Unmarshal(
      R"([{"name":"A","kind":5,"containerName":"p","tags":[1],"data":{"k":[1]},)"
      R"("location":{"uri":"file:///A.java","range":{"start":{"line":1,"character":2},"end":{"line":3,"character":4}}}},)"
      R"(null, {"name":"B","kind":null,"tags":null}])",
      list);
  ASSERT_TRUE(e.Ok()) << e.Message();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "A");
  EXPECT_EQ(list[0].kind, symbol_kind::kClass);
  EXPECT_EQ(list[0].container_name, "p");
  EXPECT_EQ(list[0].tags, std::vector<SymbolTag>{1});
  EXPECT_EQ(list[0].data, json::parse(R"({"k":[1]})"));
  EXPECT_EQ(std::get<Location>(list[0].location).range, (Range{Position{1, 2}, Position{3, 4}}));
  EXPECT_EQ(list[1].name, "");  // null element: a zero record
  // Null for a number leaves it at zero rather than failing.
  EXPECT_EQ(list[2].kind, 0u);

  // Empty records, escaped keys and strings, white space between tokens.
  ASSERT_TRUE(
      Unmarshal(" [ {} , { \"n\\u0061me\" : \"\\u00e9x\\\"y\xc3\xa9\" , \"kind\" : 3 } , {} ] ",
                list)
          .Ok());
  // The list still held three elements from the decode above; a size of 3 and not 6 shows that
  // decoding replaces the contents instead of appending.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "\xc3\xa9x\"y\xc3\xa9");
  EXPECT_EQ(list[1].kind, 3u);
  EXPECT_EQ(list[2].name, "");

  // Starts with one element so that the null visibly empties the list.
  std::vector<WorkspaceSymbol> none{WorkspaceSymbol{}};
  ASSERT_TRUE(Unmarshal("null", none).Ok());
  EXPECT_TRUE(none.empty());

  struct Bad {
    const char* text;
    const char* want;
  };
  // One bad element fails the whole list. Numbers must be whole and fit uint32: 4294967296 is
  // 2^32, one above the largest value. The last two texts are broken JSON rather than wrong types.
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
    EXPECT_EQ(Unmarshal(b.text, out).Message(), b.want) << b.text;
    // A decoded message's result is not checked again, and fails alike.
    if (*b.text && !jsonrpc2::ValidateJSON(b.text).Ok()) continue;
    // Reached for valid JSON and for the empty text, which the condition above lets through on
    // purpose; only the case with trailing junk is skipped, because this function relies on the
    // syntax having been checked.
    EXPECT_EQ(UnmarshalValidated(b.text, out).Message(), b.want) << b.text;
  }
  for (const char* text : {R"([{"name":"A","kind":5},null,{"name":"B\u00e9","tags":[1]}])", "null", "[]"}) {
    // not_again begins with an element, so for "null" and "[]" the sizes agree only if
    // UnmarshalValidated clears it.
    std::vector<WorkspaceSymbol> checked, not_again{WorkspaceSymbol{}};
    ASSERT_TRUE(Unmarshal(text, checked).Ok()) << text;
    ASSERT_TRUE(UnmarshalValidated(text, not_again).Ok()) << text;
    ASSERT_EQ(checked.size(), not_again.size()) << text;
    for (size_t i = 0; i < checked.size(); ++i) {
      EXPECT_EQ(checked[i].name, not_again[i].name) << text;
      EXPECT_EQ(checked[i].kind, not_again[i].kind) << text;
      EXPECT_EQ(checked[i].tags, not_again[i].tags) << text;
    }
  }
}

// Lists this long are decoded on several threads, each a run of elements: every element must
// come out as it does alone, and a failure must be the first in list order.
TEST(WorkspaceSymbol, ALongListDecodesAsItsElementsDoAlone) {
  constexpr int kCount = 24000;  // above the length decoded on several threads
  std::vector<std::string> elements;
  for (int k = 0; k < kCount; ++k) {
    // Kinds run from 1 to 26 and start over, so element 27 has kind 2.
    std::string n = std::to_string(k), kind = std::to_string(k % 26 + 1);
    // Five element shapes alternate, so a stretch of neighbours mixes full records, spaced and
    // escaped text, nulls, uri-only locations and unknown members.
    switch (k % 5) {
      case 0:
        elements.push_back(R"({"name":"S)" + n + R"(","kind":)" + kind +
                           R"(,"location":{"uri":"file:///p/F)" + std::to_string(k % 97) +
                           R"(.java","range":{"start":{"line":)" + std::to_string(k % 300) +
                           R"(,"character":2},"end":{"line":)" + std::to_string(k % 300) +
                           R"(,"character":14}}},"containerName":"C)" + n + R"("})");
        break;
      case 1:
        elements.push_back(" { \"kind\" : " + kind + " , \"name\" : \"S\\u00e9" + n + "\" } ");
        break;
      case 2:
        elements.push_back("null");
        break;
      case 3:
        elements.push_back(R"({"name":"S)" + n + R"(","location":{"uri":"file:///only)" + n +
                           R"("},"tags":[1],"data":{"k":[)" + n + "]}}");
        break;
      default:
        // The unknown member holds brackets, braces, a comma and an escaped quote inside a string.
        // Code that looks for element boundaries without tracking strings would cut the list here.
        elements.push_back(R"({"name":"S)" + n + R"(","kind":)" + kind +
                           R"(,"unknown":[{"x":"]},{\"}"}]})");
    }
  }
  // Builds the list text with chosen elements swapped by index; an empty map gives the good list.
  auto list_text = [&](const std::map<int, std::string>& replaced) {
    std::string text = "[";
    for (int k = 0; k < kCount; ++k) {
      // The separator varies too: the comma before each element whose index is a multiple of 7 has
      // white space and a newline around it, and the others are bare.
      if (k) text += k % 7 ? "," : " ,\n ";
      auto it = replaced.find(k);
      text += it == replaced.end() ? elements[k] : it->second;
    }
    return text + "]";
  };
  const std::string text = list_text({});
  // Both entry points must give the same list, whether or not they check the syntax themselves.
  for (bool validated : {false, true}) {
    std::vector<WorkspaceSymbol> list;
    Error e = validated ? UnmarshalValidated(text, list) : Unmarshal(text, list);
    ASSERT_TRUE(e.Ok()) << e.Message();
    ASSERT_EQ(list.size(), static_cast<size_t>(kCount));
    for (int k = 0; k < kCount; ++k) {
      WorkspaceSymbol alone;
      ASSERT_TRUE(Unmarshal(elements[k], alone).Ok()) << elements[k];
      // Comparing the encoded text covers all the members that are written, without listing them
      // one by one.
      ASSERT_EQ(Marshal(list[k]), Marshal(alone)) << "element " << k;
    }
  }

  // The two errors have different texts, so when two elements are bad the message tells which one
  // was reported.
  const std::string kind_error =
      "cannot unmarshal number -1 into WorkspaceSymbol.kind of type uint32";
  const std::string name_error = "cannot unmarshal array into WorkspaceSymbol.name of type string";
  struct Bad {
    const char* what;
    std::map<int, std::string> replaced;
    std::string want;
  };
  // The indexes place failures at both ends, far inside the list, far apart (1030 and 23000) and
  // side by side (22000 and 22001). In the pairs the lower index must win, even if a thread
  // working on a later run meets its error sooner.
  const Bad bad[] = {
      {"the first element", {{0, R"({"kind":-1})"}}, kind_error},
      {"inside a later run", {{20001, R"({"name":["x"]})"}}, name_error},
      {"the last element", {{kCount - 1, R"({"kind":-1})"}}, kind_error},
      {"two runs failing: the earlier wins",
       {{1030, R"({"kind":-1})"}, {23000, R"({"name":[1]})"}},
       kind_error},
      {"two in one run: the earlier wins",
       {{22000, R"({"name":[1]})"}, {22001, R"({"kind":-1})"}},
       name_error},
  };
  for (const auto& b : bad) {
    // The marker element shows whether a failed decode touched the caller's list.
    std::vector<WorkspaceSymbol> list{WorkspaceSymbol{}};
    list[0].name = "kept";
    EXPECT_EQ(UnmarshalValidated(list_text(b.replaced), list).Message(), b.want) << b.what;
    ASSERT_EQ(list.size(), 1u) << b.what << ": a failed decode leaves the list as it was";
    EXPECT_EQ(list[0].name, "kept") << b.what;
  }
}

TEST(WorkspaceSymbol, ExecuteCommandResultThroughAwait) {
  auto [conn, peer] = testing::DialSocketPair();
  ExecuteCommandParams params{"io.trelvane.brisal.ruleEntry", {json{{"query", "java.util.*"}}}};
  auto call =
      conn->Call(Context::Background(), "workspace/executeCommand", jsonrpc2::Marshal(params));
  EXPECT_EQ(peer->Recv(),
            R"({"jsonrpc":"2.0","id":1,"method":"workspace/executeCommand","params":)"
            R"({"command":"io.trelvane.brisal.ruleEntry","arguments":[{"query":"java.util.*"}]}})");
  // The response itself is well formed; only its result does not fit the requested type. Await
  // therefore reports a decode error, with its own prefix before the usual message.
  peer->Send(R"({"jsonrpc":"2.0","id":1,"result":[{"name":"A","location":5}]})");
  std::vector<WorkspaceSymbol> syms;
  EXPECT_EQ(jsonrpc2::Await(*call, Context::Background(), &syms).Message(),
            "json.Unmarshal error: unmarshal failed to match one of [Location "
            "PLocationMsg_workspace_symbol]");
  // Empty arguments are left out rather than written as an empty array.
  EXPECT_EQ(Marshal(ExecuteCommandParams{"c", {}}), R"({"command":"c"})");
  EXPECT_TRUE(conn->Close().Ok());
}

TEST(WorkspaceSymbol, EncodesInWireOrderAndRoundTrips) {
  WorkspaceSymbol s;
  s.name = "Foo";
  s.kind = symbol_kind::kMethod;
  // The uri-only form is checked for encoding alone: read back, its text would become a Location
  // with a zero range, as the union test shows.
  s.location = PLocationMsgWorkspaceSymbol{"file:///F.java"};
  EXPECT_EQ(Marshal(s), R"({"location":{"uri":"file:///F.java"},"name":"Foo","kind":6})");
  s.location = Location{"file:///F.java", Range{{1, 2}, {1, 5}}};
  s.container_name = "pkg";
  s.tags = {1};
  std::string text = Marshal(s);
  WorkspaceSymbol back;
  ASSERT_TRUE(Unmarshal(text, back).Ok());
  // Compares encodings, so the round trip holds if decoding loses nothing that was written.
  EXPECT_EQ(Marshal(back), text);
}

TEST(Progress, ValuesByKindAndTokenText) {
  ProgressParams p;
  ASSERT_TRUE(
      Unmarshal(R"({"token":"a","value":{"kind":"report","percentage":40,"message":"m"}})", p)
          .Ok());
  // The value stays as JSON text in ProgressParams. It is read once for its kind and then again as
  // the type that the kind selects.
  std::string kind;
  ASSERT_TRUE(ProgressKind(p.value.View(), kind).Ok());
  EXPECT_EQ(kind, kProgressReport);
  WorkDoneProgressReport r;
  ASSERT_TRUE(Unmarshal(p.value.View(), r).Ok());
  EXPECT_EQ(r.percentage, 40u);
  EXPECT_EQ(r.message, "m");

  WorkDoneProgressBegin b;
  ASSERT_TRUE(Unmarshal(R"({"kind":"begin","title":"Importing","cancellable":true})", b).Ok());
  EXPECT_EQ(b.title, "Importing");
  EXPECT_TRUE(b.cancellable);
  WorkDoneProgressEnd e;
  ASSERT_TRUE(Unmarshal(R"({"kind":"end","message":"done"})", e).Ok());
  EXPECT_EQ(e.message, "done");
  // b still holds the earlier values; from here on only the error messages matter.
  EXPECT_EQ(Unmarshal(R"({"kind":"begin","percentage":"x"})", b).Message(),
            "cannot unmarshal string into WorkDoneProgressBegin.percentage of type uint32");
  EXPECT_EQ(Unmarshal(R"({"kind":"begin","cancellable":"yes"})", b).Message(),
            "cannot unmarshal string into WorkDoneProgressBegin.cancellable of type bool");
  EXPECT_EQ(Unmarshal(R"(["begin"])", b).Message(),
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
    ASSERT_TRUE(Unmarshal(c.params, pp).Ok()) << c.params;
    std::string kind;
    ASSERT_TRUE(ProgressKind(pp.value.View(), kind).Ok()) << c.params;
    EXPECT_EQ(kind, c.kind) << c.params;
  }
  std::string bad_kind;
  EXPECT_EQ(ProgressKind(R"({"kind":7})", bad_kind).Message(),
            "cannot unmarshal number 7 into progressValue.kind of type string");

  struct TokenCase {
    const char* json;
    const char* text;
  };
  // Numeric tokens are rendered in shortest floating-point style, so 2500000 turns into 2.5e+06
  // and 7.0 loses its fraction. String tokens appear without their quotes.
  TokenCase tokens[] = {
      {"7", "7"}, {"2500000", "2.5e+06"}, {"\"a\"", "a"}, {"1.5", "1.5"}, {"7.0", "7"}};
  for (const auto& t : tokens) {
    WorkDoneProgressCreateParams c;
    ASSERT_TRUE(Unmarshal(std::string(R"({"token":)") + t.json + "}", c).Ok());
    EXPECT_EQ(c.token.Text(), t.text) << t.json;
  }
  ProgressParams n1, n2;
  ASSERT_TRUE(Unmarshal(R"({"token":7})", n1).Ok());
  ASSERT_TRUE(Unmarshal(R"({"token":7.0})", n2).Ok());
  // Tokens compare by numeric value, not by spelling, so 7 and 7.0 name the same progress.
  EXPECT_EQ(n1.token, n2.token);

  LanguageStatusParams ls;
  ASSERT_TRUE(Unmarshal(R"({"type":"Started","message":"Ready"})", ls).Ok());
  EXPECT_EQ(ls.type, "Started");
  EXPECT_EQ(Marshal(ls), R"({"type":"Started","message":"Ready"})");
  WorkDoneProgressBegin titled;
  titled.title = "t";
  // The kind is written although only the title was set, and members left at their defaults are
  // omitted.
  EXPECT_EQ(Marshal(titled), R"({"kind":"begin","title":"t"})");
}

}  // namespace
}  // namespace jprov::lsp::protocol
