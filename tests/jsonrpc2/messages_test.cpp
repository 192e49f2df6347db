/*
 * Checks the JSON-RPC message codec and the JSON scanner beneath it. Messages are encoded and
 * compared with exact text, decoded and compared member by member, and passed through both to see
 * that the text survives. Error texts are compared whole, so rewording one in the library fails
 * here. The scanner tests set two ways of reading the same text against each other: ValidateJSON
 * against nlohmann's parser, and the unchecked skip against the checked scan. Tests share no
 * state, and most are tables where a new case is one more row.
 */
#include "jsonrpc2/messages.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "jsonrpc2/errors.h"
#include "jsonrpc2/json_text.h"

namespace jprov::jsonrpc2 {
namespace {

using core::Error;

std::string Encode(const Message& m) {
  auto r = EncodeMessage(m);
  // EXPECT is used because gtest's ASSERT macros cannot return from a function with a value. After
  // a failure the empty string makes the caller's comparison fail too, without reading a value
  // that is not there.
  EXPECT_TRUE(r.Ok()) << r.Error().Message();
  return r.Ok() ? r.Value() : "";
}

TEST(EncodeMessage, WritesMembersInOrderAndLeavesOutAbsentParts) {
  Request call{ID::Int64(1), "initialize", RawJSON(R"({"processId":0})")};
  EXPECT_EQ(Encode(call),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":0}})");

  // An empty ID leaves out the id member, which is what makes a request a notification.
  Request notification{ID(), "initialized", RawJSON("{}")};
  EXPECT_EQ(Encode(notification), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");

  // An empty RawJSON means no params member at all, not a null one.
  Request no_params{ID::Int64(2), "shutdown", RawJSON()};
  EXPECT_EQ(Encode(no_params), R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})");

  Request string_id{ID::String("a\"b"), "m", RawJSON()};
  EXPECT_EQ(Encode(string_id), R"({"jsonrpc":"2.0","id":"a\"b","method":"m"})");

  // The text null is a value like any other, so the result member is written; compare the empty
  // RawJSON above.
  Response result{ID::Int64(3), RawJSON("null"), Error()};
  EXPECT_EQ(Encode(result), R"({"jsonrpc":"2.0","id":3,"result":null})");
}

TEST(EncodeMessage, CompactsRawJSONAndRefusesTextThatIsNotJSON) {
  // Blanks between tokens go, the one inside "x y" stays.
  Request r{ID::Int64(1), "m", RawJSON(" { \"a\" : [ 1 , \"x y\" ] }\n")};
  EXPECT_EQ(Encode(r), R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1,"x y"]}})");

  // After the brace a key or a closing brace must follow, so the error names the n. Raw text is
  // checked while encoding, not when RawJSON is built.
  Request bad{ID::Int64(1), "m", RawJSON("{nope")};
  auto out = EncodeMessage(bad);
  ASSERT_FALSE(out.Ok());
  EXPECT_EQ(out.Error().Message(),
            "marshaling jsonrpc message: invalid character 'n' looking for beginning of object "
            "key string");
}

TEST(EncodeMessage, ErrorObjectKeepsTheFirstCodeInTheChain) {
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // The new text hides the wording of the inner error but keeps it in the chain, so its code can
  // still be found.
  Error wrapped = Error::WithText(ErrMethodNotFound().Message() + ": \"workspace/configuration\"",
                                  ErrMethodNotFound());
  // Message and code come from different places: the message is the outermost text, the code the
  // first one met going down the chain. In the first row -32601 lies under two layers, and without
  // any code the object gets 0. In the last row the control byte becomes an escape and the stray
  // byte 0xff becomes U+FFFD, which keeps the output valid JSON.
  Case cases[] = {
      {"method not found with detail", Error::Wrap(wrapped, "handler"),
       R"({"code":-32601,"message":"handler: JSON RPC method not found: \"workspace/configuration\""})"},
      {"no error object in the chain", Error::Wrap(Error::New("disk full"), "saving"),
       R"({"code":0,"message":"saving: disk full"})"},
      {"a code of our own", Error::New("custom").WithCode(-32800),
       R"({"code":-32800,"message":"custom"})"},
      {"control characters and bad UTF-8 stay valid JSON", Error::New("a\nb\x01\xff"),
       R"({"code":0,"message":"a\nb\u0001\ufffd"})"},
  };
  for (const auto& c : cases) {
    // With an empty result and an error set, the expected text has an error member and no result
    // member.
    Response r{ID::Int64(9), RawJSON(), c.err};
    EXPECT_EQ(Encode(r), std::string(R"({"jsonrpc":"2.0","id":9,"error":)") + c.want + "}")
        << c.name;
  }
}

TEST(DecodeMessage, Requests) {
  struct Case {
    const char* body;
    ID id;
    const char* method;
    const char* params;
  };
  // Number ids are cut toward zero, so 3.7 gives 3 and -3.7 gives -3, and 1e300, far outside the
  // range, gives the smallest int64. The string "7" stays a string, and a null id counts as none.
  // Params keep their original text, blank included, where encoding would compact them. Member
  // order does not matter, the later of two equal members wins, and a surrogate pair becomes one
  // four-byte UTF-8 character.
  Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1, 2]})", ID::Int64(1), "m", "[1, 2]"},
      {R"({"jsonrpc":"2.0","id":3.7,"method":"m"})", ID::Int64(3), "m", ""},
      {R"({"jsonrpc":"2.0","id":-3.7,"method":"m"})", ID::Int64(-3), "m", ""},
      {R"({"jsonrpc":"2.0","id":"7","method":"m"})", ID::String("7"), "m", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"$/progress","params":{}})", ID(), "$/progress",
       "{}"},
      {R"({"method":"a\u00e9\ud83d\ude00","jsonrpc":"2.0"})", ID(), "a\xc3\xa9\xf0\x9f\x98\x80",
       ""},
      {R"({"jsonrpc":"2.0","id":1e300,"method":"m"})",
       ID::Int64(std::numeric_limits<int64_t>::min()), "m", ""},
      {R"({"jsonrpc":"2.0","method":"first","method":"second"})", ID(), "second", ""},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(std::string_view(c.body));
    ASSERT_TRUE(m.Ok()) << c.body << ": " << m.Error().Message();
    // The variant must hold a Request; get_if gives null for a Response, and the next check then
    // stops before it is dereferenced.
    auto* req = std::get_if<Request>(&m.Value());
    ASSERT_NE(req, nullptr) << c.body;
    EXPECT_EQ(req->id, c.id) << c.body;
    EXPECT_EQ(req->method, c.method) << c.body;
    EXPECT_EQ(req->params.View(), c.params) << c.body;
  }
}

TEST(DecodeMessage, Responses) {
  auto m = DecodeMessage(std::string_view(R"({"jsonrpc":"2.0","id":4,"result":null})"));
  ASSERT_TRUE(m.Ok());
  // This reference points into m, so its checks have to come before m is assigned again below.
  auto& r = std::get<Response>(m.Value());
  EXPECT_EQ(r.id, ID::Int64(4));
  EXPECT_EQ(r.result.View(), "null");  // a null result is a result
  EXPECT_TRUE(r.error.Ok());

  m = DecodeMessage(std::string_view(
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"no such method","data":[1]}})"));
  ASSERT_TRUE(m.Ok());
  auto& e = std::get<Response>(m.Value());
  EXPECT_EQ(e.error.Message(), "no such method");
  EXPECT_EQ(e.error.Code(), -32601);
  // The texts differ, "no such method" against "JSON RPC method not found", so the match rests on
  // the code -32601 alone.
  EXPECT_TRUE(core::Is(e.error, ErrMethodNotFound())) << "same code, same error";
  EXPECT_TRUE(e.result.empty());

  // An error object without a message still has to count as an error, or the response would pass
  // for a success.
  m = DecodeMessage(std::string_view(R"({"jsonrpc":"2.0","id":5,"error":{"code":12}})"));
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(std::get<Response>(m.Value()).error.Code(), 12);
  EXPECT_FALSE(std::get<Response>(m.Value()).error.Ok());
}

TEST(DecodeMessage, Failures) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The rows also fix the order of the checks: an empty object lacks version, id and method, and
  // the version is what gets reported, with two blanks where the missing tag would stand. Object
  // ids are printed with sorted keys, so the text does not depend on input order. A fractional
  // error code is refused, although a fractional id is cut. In "not json" the n starts the literal
  // null, so the o is the first wrong character.
  Case cases[] = {
      {"{}", "invalid message version tag  expected 2.0"},
      {R"({"jsonrpc":"1.0","id":1,"result":1})", "invalid message version tag 1.0 expected 2.0"},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", "invalid message id type <bool>true"},
      {R"({"jsonrpc":"2.0","id":{"b":1,"a":"x"},"method":"m"})",
       "invalid message id type <map[string]interface {}>map[a:x b:1]"},
      {R"({"jsonrpc":"2.0","id":[1,2.5],"method":"m"})",
       "invalid message id type <[]interface {}>[1 2.5]"},
      {R"({"jsonrpc":"2.0"})", "JSON RPC invalid request"},
      {R"({"jsonrpc":"2.0","result":1})", "JSON RPC invalid request"},
      {"not json",
       "unmarshaling jsonrpc message: invalid character 'o' in literal null "
       "(expecting 'u')"},
      {R"({"jsonrpc":"2.0","id":1,"result":1} x)",
       "unmarshaling jsonrpc message: invalid character 'x' after top-level value"},
      {R"({"jsonrpc":"2.0","id":1)", "unmarshaling jsonrpc message: unexpected end of JSON input"},
      {"", "unmarshaling jsonrpc message: unexpected end of JSON input"},
      {"[1]", "unmarshaling jsonrpc message: cannot unmarshal array into a message object"},
      {R"({"jsonrpc":2,"id":1})",
       "unmarshaling jsonrpc message: cannot unmarshal number into message member \"jsonrpc\" "
       "of type string"},
      {R"({"jsonrpc":"2.0","method":5})",
       "unmarshaling jsonrpc message: cannot unmarshal number into message member \"method\" "
       "of type string"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5}})",
       "unmarshaling jsonrpc message: cannot unmarshal number 1.5 into message member \"code\" "
       "of type int64"},
      {R"({"jsonrpc":"2.0","id":1,"error":"bad"})",
       "unmarshaling jsonrpc message: cannot unmarshal string into message member \"error\" of "
       "type object"},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(std::string_view(c.body));
    ASSERT_FALSE(m.Ok()) << c.body;
    EXPECT_EQ(m.Error().Message(), c.want) << c.body;
  }
  // Beyond the text, callers must be able to recognise this failure by its error value.
  EXPECT_TRUE(core::Is(DecodeMessage(std::string_view(R"({"jsonrpc":"2.0"})")).Error(),
                       ErrInvalidRequest()));
}

TEST(DecodeMessage, RoundTripsEncodedMessages) {
  // A call, a notification without params and a response with a string id, so optional members are
  // tried both present and absent.
  Message msgs[] = {
      Request{ID::Int64(42), "workspace/executeCommand", RawJSON(R"({"command":"x"})")},
      Request{ID(), "exit", RawJSON()},
      Response{ID::String("s"), RawJSON(R"([{"a":1}])"), Error()},
  };
  for (const auto& m : msgs) {
    std::string text = Encode(m);
    auto back = DecodeMessage(std::string_view(text));
    ASSERT_TRUE(back.Ok()) << text;
    // Comparing the text again spares a member-by-member comparison of the variants. It works
    // because encoding has a fixed member order and drops blanks.
    EXPECT_EQ(Encode(back.Value()), text);
  }
}

TEST(IsRPCClosed, LooksAtTheEndOfTheText) {
  struct Case {
    const char* text;
    bool want;
  };
  // The phrase has to be the very end of the text: more words after it, or just a full stop, make
  // it false. Text in front does no harm, which lets wrapped errors match. A plain EOF does not
  // count as closed.
  Case cases[] = {
      {"write |1: broken pipe", true},
      {"sending failed: read |0: file already closed", true},
      {"broken pipe: and then something else", false},
      {"file already closed.", false},
      {"EOF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRPCClosed(Error::New(c.text)), c.want) << c.text;
}

TEST(ErrorValues, CodesAndTexts) {
  struct Case {
    const Error& err;
    std::optional<int64_t> code;
    const char* text;
  };
  // The last two carry no code, which is kept apart from a code of 0 by the empty optional.
  Case cases[] = {
      {ErrInvalidRequest(), -32600, "JSON RPC invalid request"},
      {ErrMethodNotFound(), -32601, "JSON RPC method not found"},
      {ErrInternal(), -32603, "JSON RPC internal error"},
      {ErrUnknown(), -32001, "JSON RPC unknown error"},
      {ErrServerClosing(), -32002, "JSON RPC server is closing"},
      {ErrClientClosing(), -32003, "JSON RPC client is closing"},
      {ErrNotHandled(), std::nullopt, "JSON RPC not handled"},
      {ErrAsyncResponse(), std::nullopt, "JSON RPC asynchronous response"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(c.err.Code(), c.code) << c.text;
  }
}

// The scanner decides what counts as JSON for every message; it must agree with a full parser.
// (Lone surrogates and invalid UTF-8 are accepted here, as U+FFFD, where nlohmann refuses.)
TEST(JSONText, ValidationAgreesWithAFullParser) {
  // No verdicts are written down here, because the full parser supplies them. A new text must stay
  // clear of the cases named above, and of nesting past kMaxJSONDepth, where the two differ by
  // design.
  const char* texts[] = {
      "0",
      "-0",
      "01",
      "1.",
      "1.5e",
      "1e+5",
      "-",
      "2.5E-3",
      "\"\\u12\"",
      "\"a\\qb\"",
      "\"tab\there\"",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[]",
      "{}",
      " [ ] ",
      "[[[]]]",
      "tru",
      "true",
      "nul",
      "null x",
      "{\"a\":[{\"b\":null}]}",
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
      "1 2",
      "",
      "   ",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "\"unterminated",
      "[\"\\u00e9\"]",
      "-01",
      "1e",
      "[-]",
      "{\"a\"}",
      "{\"a\":}",
  };
  for (const char* t : texts) {
    bool ours = ValidateJSON(t).Ok();
    bool theirs = nlohmann::json::accept(t);
    EXPECT_EQ(ours, theirs) << "text: " << t << " ours: " << ValidateJSON(t).Message();
  }
}

// Strings are scanned a word at a time: every byte that ends a plain run (quote, backslash,
// control character) must be found at every offset within and across words, and the bytes next
// to them in value (space, DEL, UTF-8) must not stop it.
TEST(JSONText, StringStopsAtEveryOffset) {
  struct Case {
    std::string inner;  // placed inside a string of plain bytes
    bool valid;
  };
  // The NUL case needs the counted constructor, since a literal would end at the NUL and leave an
  // empty, valid string. A lone backslash is invalid at each position: before an x it forms an
  // unknown escape, and at the end it escapes the closing quote, so the string never ends.
  const Case cases[] = {
      {"\"", false},       {"\\n", true},          {"\\", false},  {std::string(1, '\0'), false},
      {"\x01", false},     {"\x1f", false},        {" ", true},    {"!", true},
      {"\x7f", true},      {"\xc3\xa9", true},     {"\\u00e9", true}, {"\\q", false},
      {"\\\"", true},      {"\\\\", true},         {"\n", false},  {"#", true},
  };
  for (const auto& c : cases) {
    // Lengths 0 to 20 with every position in them make 231 strings per case. With 8-byte words, 20
    // plain bytes reach into a third word.
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string text = "\"" + std::string(at, 'a') + c.inner + std::string(len - at, 'x') + "\"";
        EXPECT_EQ(ValidateJSON(text).Ok(), c.valid)
            << "inner " << testing::PrintToString(c.inner) << " at " << at << " of " << len;
        if (c.valid) {
          // The same string as an object's key and value, among blanks that compaction drops.
          std::string doc = " { " + text + " : [ " + text + " , 1 ] } ";
          // Blanks between tokens vanish while the string comes through unchanged, even when the
          // tested piece is itself a blank.
          auto compact = CompactJSON(doc);
          ASSERT_TRUE(compact.Ok()) << doc;
          EXPECT_EQ(compact.Value(), "{" + text + ":[" + text + ",1]}");
        }
      }
    }
  }
}

// Decoders skip values of validated text without checking them again: wherever a value starts
// (the scanner accepts one there, followed by what may follow a value), the skip must end where
// the scanner ends.
TEST(JSONText, SkippingValidatedTextEndsWhereTheScannerDoes) {
  // Most of these put brackets, quotes or runs of backslashes inside strings, where a skip that
  // merely counts brackets would stop too early or too late.
  const std::string docs[] = {
      R"({"name":"a{b}[c]","kind":5,"location":{"uri":"file:///x y/Z.java","range":{"start":)"
      R"({"line":3,"character":2},"end":{"line":-3e+2,"character":0.5}}},"tags":[1,2],"n":null})",
      R"([ "\\", "\"", "x\\\"]", "1234567\\", "12345678\"]}", "\u00e9\ud83d\ude00" , true,false ])",
      R"({ "a" : [ [ ], { }, [ { "b" : [ "]]}}" ] } ] ] , "c" : -0.0e-1 })",
      std::string("[\"") + std::string(37, 'q') + "\\\\\",\"" + std::string(15, 'r') + "\\\"\"]",
      "\"\xc3\xa9\xff tail\"",
      "  123  ",
      [] {  // brackets in strings and between values at every offset of a word
        std::string d = "[";
        // The three paddings grow with different periods (k, k % 9 and k % 5), so the brackets and
        // escaped quotes shift against the word boundaries from one round to the next.
        for (int k = 0; k < 24; ++k) {
          // For k = 0 this adds {"":["]}[{\"",0,{}],"":null}, with brackets and an escaped quote
          // inside one string and real brackets right after it.
          d += "{\"" + std::string(k, 'k') + "\":[\"" + std::string(k % 9, 'v') + "]}[{\\\"\"," +
               std::to_string(k) + ",{}],\"" + std::string(k % 5, 'w') + "\":null},";
        }
        // Each round ends in a comma, so an empty array is added as the last element before the
        // outer bracket closes.
        return d + "[]]";
      }(),
  };
  for (const auto& doc : docs) {
    // The skip relies on its input being valid, so each document is checked first.
    ASSERT_TRUE(ValidateJSON(doc).Ok()) << doc;
    // Starts are tried at every byte, not just at real values; the two filters below drop those
    // that do not fit.
    for (size_t i = 0; i < doc.size(); ++i) {
      size_t end = 0;
      // A true return means no value can be read from here, for example at a comma or colon.
      if (jsontext::ScanValue(doc, i, &end)) continue;
      // As in valid text, the value is followed by a separator or a closing bracket.
      size_t next = jsontext::SkipSpace(doc, end);
      // A start at a closing quote can look like a value: from the end of "name" the scanner reads
      // ":" as a string, followed by the letter a. That cannot follow a value in valid text, so
      // the skip makes no promise there. Reaching the end of the document is allowed.
      if (next < doc.size() && doc[next] != ',' && doc[next] != ']' && doc[next] != '}') continue;
      EXPECT_EQ(jsontext::SkipValidatedValue(doc, i), end) << doc << " from " << i;
    }
  }
}

TEST(JSONText, NestingIsCappedWithoutRecursion) {
  // Exactly kMaxJSONDepth levels pass and one more is refused, which pins the limit from both
  // sides.
  std::string ok(kMaxJSONDepth, '[');
  ok.append(kMaxJSONDepth, ']');
  EXPECT_TRUE(ValidateJSON(ok).Ok());
  std::string deep(kMaxJSONDepth + 1, '[');
  deep.append(kMaxJSONDepth + 1, ']');
  EXPECT_EQ(ValidateJSON(deep).Message(), "exceeded max depth");
  // The brackets are never closed, yet the error is about depth: the scanner gives up at the cap
  // and does not go on to the end of the text.
  std::string huge(1 << 20, '[');  // would overflow a recursive parser's stack
  EXPECT_EQ(ValidateJSON(huge).Message(), "exceeded max depth");
}

TEST(JSONText, ArrayElementsAndCompaction) {
  std::vector<std::string> got;
  // Each element arrives as its original text: blanks around it are trimmed, those inside {"a" :
  // [2]} are kept. Returning an empty Error lets the walk go on.
  auto err = ForEachArrayElement(" [ 1 , {\"a\" : [2]} , \"x\" ] ", [&](std::string_view e) {
    got.emplace_back(e);
    return Error();
  });
  ASSERT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "{\"a\" : [2]}", "\"x\""}));
  // These callbacks never fail, so the errors must come from the walk itself: first a value that
  // is not an array, then an array that is cut off.
  EXPECT_FALSE(ForEachArrayElement("{}", [](std::string_view) { return Error(); }).Ok());
  EXPECT_FALSE(ForEachArrayElement("[1,", [](std::string_view) { return Error(); }).Ok());

  // The key holds an escaped quote followed by a blank. Taking that quote for the end of the
  // string would drop the blank, so the output shows that escapes are followed.
  auto c = CompactJSON(" { \"k\\\" \" : [ 1 , \"a b\" ] } ");
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(c.Value(), R"({"k\" ":[1,"a b"]})");
}

}  // namespace
}  // namespace jprov::jsonrpc2
