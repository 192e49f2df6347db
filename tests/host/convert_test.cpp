/*
 * Checks the conversions between the provider's in-memory types and its protobuf messages, in both
 * directions, and the writers that turn answers straight into bytes. The message path is the
 * reference for those writers: an answer is converted to a message, its text is repaired with
 * MakeValidUTF8, it is serialised deterministically, and the writer has to produce the same bytes.
 * Two rules run through the tests. Text that is not UTF-8 is repaired with U+FFFD, while a JSON
 * value of the discarded kind has no wire form and fails the answer it is part of.
 */
#include "host/convert.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "library.pb.h"

namespace jprov::provider {
namespace {

using nlohmann::json;

// ---- Struct conversions ----

TEST(StructConversion, RoundTripsEveryAcceptedKind) {
  struct Case {
    const char* name;
    Value in;
    Value back;  // what comes back from the wire: numbers as doubles, bytes as Base64
  };
  // The largest uint64, 18446744073709551615, has no exact double and rounds to 2^64, so the
  // expected value goes through the same cast. The four bytes 68 69 21 ff become Base64 in two
  // groups: "aGkh" for the first three and "/w==" for the last one.
  const Case cases[] = {
      {"null", nullptr, nullptr},
      {"bool", true, true},
      {"string", "héllo", "héllo"},
      {"empty string", "", ""},
      {"int", 42, 42.0},
      {"negative int", -7, -7.0},
      {"unsigned", std::numeric_limits<uint64_t>::max(),
       static_cast<double>(std::numeric_limits<uint64_t>::max())},
      {"float", 2.5, 2.5},
      {"bytes", json::binary({'h', 'i', '!', 0xff}), "aGkh/w=="},
      {"list", json::array({1, "a", nullptr, json::array()}),
       json::array({1.0, "a", nullptr, json::array()})},
      {"nested map", json{{"a", {{"b", {1, 2}}}}, {"c", json::object()}},
       json{{"a", {{"b", {1.0, 2.0}}}}, {"c", json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MapToStruct(AnyMap{{"k", c.in}});
    ASSERT_TRUE(s.Ok()) << s.Error().Message();
    // Through the wire bytes, as the peer sees it.
    google::protobuf::Struct parsed;
    ASSERT_TRUE(parsed.ParseFromString(s->SerializeAsString()));
    AnyMap back = StructToMap(&parsed);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.at("k"), c.back);
    // JSON equality treats 42 and 42.0 as equal, so the comparison above would also accept an
    // integer. The stored type needs its own check.
    if (c.back.is_number()) {
      EXPECT_TRUE(back.at("k").is_number_float());
    }
  }
}

TEST(StructConversion, RefusesWhatAStructCannotHold) {
  // The discarded kind is what the JSON library uses for a value that failed to parse. It is the
  // one kind here without a Struct counterpart, which is why the failure tests further down use it
  // too.
  auto s = MapToStruct(AnyMap{{"k", json(json::value_t::discarded)}});
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.Error().Message(), "invalid type: discarded");
}

// Text that is not UTF-8 costs its bad bytes, not the answer.
TEST(StructConversion, ReplacesBadBytesInKeysAndStrings) {
  // The byte 0xff cannot occur anywhere in UTF-8. EF BF BD is the encoding of U+FFFD, the
  // replacement character, so one bad byte grows into three bytes.
  const std::string bad_ut_f8 = "ab\xff";
  const std::string fixed = "ab\xEF\xBF\xBD";
  struct Case {
    const char* name;
    AnyMap in;
    std::string want;  // the Struct's JSON form
  };
  // The expected text holds 1.0 where the input has 1, because dump prints integers and doubles
  // differently and numbers come back as doubles. In the truncated row, 0xc3 announces a second
  // byte that is not there, and this one byte becomes one U+FFFD.
  const Case cases[] = {
      {"string", AnyMap{{"k", bad_ut_f8}}, json{{"k", fixed}}.dump()},
      {"key", AnyMap{{bad_ut_f8, 1}}, json{{fixed, 1.0}}.dump()},
      {"nested key", AnyMap{{"k", json{{"x", json{{bad_ut_f8, true}}}}}},
       json{{"k", {{"x", {{fixed, true}}}}}}.dump()},
      {"string in list", AnyMap{{"k", json::array({"ok", bad_ut_f8})}},
       json{{"k", json::array({"ok", fixed})}}.dump()},
      {"truncated sequence", AnyMap{{"k", std::string("caf\xc3")}},
       json{{"k", "caf\xEF\xBF\xBD"}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MapToStruct(c.in);
    ASSERT_TRUE(s.Ok()) << s.Error().Message();
    json back = StructToMap(&*s);
    // By default dump throws on text that is not UTF-8, so a bad byte left behind would show up
    // here as an exception and not only as a difference.
    EXPECT_EQ(back.dump(), c.want);
  }
}

TEST(StructConversion, RefusesNestingBeyondTheLimitInsteadOfOverflowingTheStack) {
  auto nest = [](int levels) {
    json v = "leaf";
    // Each round wraps the value in a list of one element, so nest(2) gives [["leaf"]]. Moving
    // keeps a round at constant cost; copying would walk all levels built so far, again and again.
    for (int i = 0; i < levels; ++i) v = json::array({std::move(v)});
    return v;
  };
  // Moved into place: copying a value this deep would itself recurse.
  AnyMap shallow, too_deep;
  shallow.emplace("k", nest(900));
  too_deep.emplace("k", nest(100000));
  // The test only brackets the limit: 900 levels have to pass and 100000 have to be refused. The
  // message is matched by a fragment, so the exact limit can change within these bounds without
  // touching the test.
  EXPECT_TRUE(MapToStruct(shallow).Ok());
  auto deep = MapToStruct(too_deep);
  ASSERT_FALSE(deep.Ok());
  EXPECT_NE(deep.Error().Message().find("nested deeper"), std::string::npos);
}

TEST(StructConversion, AbsentGivesEmpty) {
  auto s = MapToStruct(AnyMap{});
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(s->fields_size(), 0);
  EXPECT_TRUE(StructToMap(nullptr).empty());
  // A protobuf Value in which no kind was set is different from one explicitly set to null. Both
  // are read as null, so the peer's omission is not an error.
  google::protobuf::Value unset;
  EXPECT_TRUE(ValueFromWire(unset).is_null());
}

// ---- Init ----

TEST(InitConfigFromWire, MapsTheRequest) {
  struct Case {
    const char* name;
    std::string pipe;
    bool wire_initialized;
    bool want_initialized;
  };
  // The pipe alone decides: a pipe name makes the config initialized even when the wire flag is
  // false, and the flag without a pipe has no effect.
  const Case cases[] = {
      {"initialized flag without pipe", "", true, false},
      {"pipe without initialized flag", "/tmp/ls.sock", false, true},
      {"neither", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::provider::Config w;
    w.set_location("/src/app");
    w.set_dependencypath("/deps");
    w.set_languageserverpipe(c.pipe);
    w.set_initialized(c.wire_initialized);
    InitConfig got = InitConfigFromWire(w);
    EXPECT_EQ(got.location, "/src/app");
    EXPECT_EQ(got.dependency_path, "/deps");
    EXPECT_EQ(got.pipe_name, c.pipe);
    EXPECT_EQ(got.initialized, c.want_initialized);
    // The request leaves the connection and the log level unset, so code that relies on either has
    // to supply it after this conversion.
    EXPECT_EQ(got.rpc, nullptr);
    EXPECT_FALSE(got.log_level.has_value());
  }
}

TEST(InitConfigFromWire, ProxyIsAlwaysPresent) {
  ::provider::Config w;
  InitConfig none = InitConfigFromWire(w);
  // The optional is filled even when the request has no proxy message. Its presence therefore says
  // nothing about whether a proxy was configured; the empty strings do.
  ASSERT_TRUE(none.proxy.has_value());
  EXPECT_EQ(none.proxy->http_proxy, "");
  EXPECT_EQ(none.proxy->https_proxy, "");
  EXPECT_EQ(none.proxy->no_proxy, "");
  EXPECT_FALSE(none.proxy->cgi);

  w.mutable_proxy()->set_httpproxy("http://p:1");
  w.mutable_proxy()->set_httpsproxy("http://p:2");
  w.mutable_proxy()->set_noproxy("localhost");
  InitConfig some = InitConfigFromWire(w);
  ASSERT_TRUE(some.proxy.has_value());
  EXPECT_EQ(some.proxy->http_proxy, "http://p:1");
  EXPECT_EQ(some.proxy->https_proxy, "http://p:2");
  EXPECT_EQ(some.proxy->no_proxy, "localhost");
}

TEST(InitConfigFromWire, AnalysisModeAndProviderSettings) {
  ::provider::Config w;
  // An empty mode on the wire means "full". The provider settings are treated differently: absent
  // stays absent, so a reader can tell "not sent" from "sent without entries".
  EXPECT_EQ(InitConfigFromWire(w).analysis_mode, "full");
  EXPECT_FALSE(InitConfigFromWire(w).provider_specific_config.has_value());

  w.set_analysismode("source-only");
  // Calling the mutable accessor is enough to create the submessage. The in-memory side then has
  // to hold an empty map, not an empty optional.
  w.mutable_providerspecificconfig();  // present but empty
  InitConfig empty = InitConfigFromWire(w);
  EXPECT_EQ(empty.analysis_mode, "source-only");
  ASSERT_TRUE(empty.provider_specific_config.has_value());
  EXPECT_TRUE(empty.provider_specific_config->empty());

  (*w.mutable_providerspecificconfig()->mutable_fields())["jvmMaxMem"].set_string_value("2g");
  (*w.mutable_providerspecificconfig()->mutable_fields())["mavenInsecure"].set_bool_value(true);
  InitConfig got = InitConfigFromWire(w);
  ASSERT_TRUE(got.provider_specific_config.has_value());
  EXPECT_EQ(got.provider_specific_config->at("jvmMaxMem"), "2g");
  EXPECT_EQ(got.provider_specific_config->at("mavenInsecure"), true);
}

TEST(InitConfigFromWire, UnknownFieldNineIsIgnored) {
  ::provider::Config w;
  w.set_location("/src/app");
  std::string bytes = w.SerializeAsString();
  // The tag byte is the field number shifted left by three plus the wire type: 9 * 8 + 2 = 74 =
  // 0x4a. Then come the length 3 and the three characters, five bytes in all, and the parser has
  // to keep reading past them as an unknown field.
  bytes += std::string("\x4a\x03xyz", 5);  // field 9, length-delimited "xyz"
  ::provider::Config parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  InitConfig got = InitConfigFromWire(parsed);
  EXPECT_EQ(got.location, "/src/app");
  EXPECT_EQ(got.analysis_mode, "full");
}

TEST(InitResponseToWire, BuiltinConfigCarriesOnlyLocationAndDependencyPath) {
  // More fields are filled than may be sent, so a conversion that copied the whole config would be
  // noticed.
  InitConfig settled;
  settled.location = "/work/java-project";
  settled.dependency_path = "/work/deps";
  settled.analysis_mode = "full";
  settled.pipe_name = "/tmp/pipe";
  settled.proxy = Proxy{"http://p", "", "", false};
  settled.provider_specific_config = AnyMap{{"a", 1}};
  auto r = InitResponseToWire(77, settled);
  EXPECT_TRUE(r.successful());
  EXPECT_EQ(r.id(), 77);
  EXPECT_EQ(r.error(), "");
  ASSERT_TRUE(r.has_builtinconfig());
  ::provider::Config want;
  want.set_location("/work/java-project");
  want.set_dependencypath("/work/deps");
  // Comparing serialised bytes instead of single fields also catches any additional field that
  // gets set, without the test having to name it.
  EXPECT_EQ(r.builtinconfig().SerializeAsString(), want.SerializeAsString());

  InitConfig no_location;
  no_location.dependency_path = "/work/deps";
  auto e = InitResponseToWire(5, no_location);
  ASSERT_TRUE(e.has_builtinconfig());
  // Without a location the builtin config is still present but has no content: the dependency path
  // is dropped as well, although it was set. Presence and content are therefore checked
  // separately.
  EXPECT_EQ(e.builtinconfig().ByteSizeLong(), 0u);

  auto f = InitFailureToWire(core::Error::New("boom"));
  EXPECT_FALSE(f.successful());
  EXPECT_EQ(f.error(), "boom");
  EXPECT_FALSE(f.has_builtinconfig());
}

TEST(CapabilitiesToWire, SendsNamesOnlyInOrder) {
  std::vector<Capability> caps = {{"referenced", json{{"type", "object"}}, json()},
                                  {"dependency", json{{"type", "object"}}, json()}};
  auto r = CapabilitiesToWire(caps);
  ASSERT_EQ(r.capabilities_size(), 2);
  EXPECT_EQ(r.capabilities(0).name(), "referenced");
  EXPECT_EQ(r.capabilities(1).name(), "dependency");
  // The two JSON values beside each name stay on this side. A caller that needs them cannot get
  // them from this answer.
  for (const auto& c : r.capabilities()) EXPECT_FALSE(c.has_templatecontext());
}

// ---- Evaluate ----

TEST(EvaluateResponseToWire, OptionalFieldsKeepTheirPresence) {
  // The two incidents set opposite optional fields: the first has a line number and no effort or
  // location, the second the reverse. A conversion that fills in defaults fails on one of them.
  ProviderEvaluateResponse r;
  r.matched = true;
  IncidentContext a;
  a.file_uri = "file:///a/A.java";
  a.line_number = 0;  // present with value 0
  a.variables = {{"kind", "Method"}, {"line", 3}};
  a.links = {{"https://one", "One"}, {"https://two", "Two"}};
  IncidentContext b;
  b.file_uri = "file:///b/B.java";
  b.effort = 3;
  b.code_location = engine::Location{{4, 1}, {4, 9}};
  b.is_dependency_incident = true;
  r.incidents = {a, b};

  auto w = EvaluateResponseToWire(r);
  ASSERT_TRUE(w.Ok()) << w.Error().Message();
  EXPECT_TRUE(w->matched());
  ASSERT_TRUE(w->has_templatecontext());  // absent in memory, empty on the wire
  EXPECT_EQ(w->templatecontext().fields_size(), 0);
  ASSERT_EQ(w->incidentcontexts_size(), 2);

  const auto& wa = w->incidentcontexts(0);
  EXPECT_EQ(wa.fileuri(), "file:///a/A.java");
  EXPECT_TRUE(wa.has_linenumber());
  // Zero is a real line number here, so presence has to be tested apart from the value; a check
  // such as "if not zero" in the conversion would lose it.
  EXPECT_EQ(wa.linenumber(), 0);
  EXPECT_FALSE(wa.has_effort());
  EXPECT_FALSE(wa.has_codelocation());
  EXPECT_EQ(wa.variables().fields().at("kind").string_value(), "Method");
  EXPECT_EQ(wa.variables().fields().at("line").number_value(), 3.0);
  ASSERT_EQ(wa.links_size(), 2);
  EXPECT_EQ(wa.links(0).url(), "https://one");
  EXPECT_EQ(wa.links(1).title(), "Two");
  EXPECT_FALSE(wa.isdependencyincident());

  const auto& wb = w->incidentcontexts(1);
  EXPECT_TRUE(wb.has_effort());
  EXPECT_EQ(wb.effort(), 3);
  EXPECT_FALSE(wb.has_linenumber());
  ASSERT_TRUE(wb.has_codelocation());
  // Positions are integers in memory and doubles on the wire, hence the comparison with 4.0.
  EXPECT_EQ(wb.codelocation().startposition().line(), 4.0);
  EXPECT_EQ(wb.codelocation().startposition().character(), 1.0);
  EXPECT_EQ(wb.codelocation().endposition().character(), 9.0);
  // This incident has no variables, yet the wire message for them is present. Like the template
  // context, it is sent empty and not left out.
  EXPECT_TRUE(wb.has_variables());
  EXPECT_TRUE(wb.isdependencyincident());

  // Presence survives the wire bytes.
  ::provider::ProviderEvaluateResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(w->SerializeAsString()));
  EXPECT_TRUE(parsed.incidentcontexts(0).has_linenumber());
  EXPECT_FALSE(parsed.incidentcontexts(0).has_effort());
}

TEST(EvaluateResponseToWire, AnUnconvertibleValueFailsTheWholeAnswer) {
  ProviderEvaluateResponse bad;
  bad.incidents.resize(2);
  // The bad value sits in the second incident, after one that converts. The error has to surface
  // even so; an answer with only the first incident would be a silent loss.
  bad.incidents[1].variables = {{"name", json(json::value_t::discarded)}};
  auto w = EvaluateResponseToWire(bad);
  ASSERT_FALSE(w.Ok());
  EXPECT_EQ(w.Error().Message(), "invalid type: discarded");

  // Bad bytes are replaced, not a failure.
  ProviderEvaluateResponse latin1;
  latin1.incidents.resize(1);
  // 0xc3 announces a two-byte sequence, but 0x28 is a plain "(" and no continuation byte. Only the
  // first byte is replaced and the parenthesis survives.
  latin1.incidents[0].variables = {{"name", std::string("\xc3\x28")}};
  auto ok = EvaluateResponseToWire(latin1);
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(ok->incidentcontexts(0).variables().fields().at("name").string_value(),
            "\xEF\xBF\xBD(");

  ProviderEvaluateResponse bad_template;
  bad_template.template_context = {{"x", json(json::value_t::discarded)}};
  auto t = EvaluateResponseToWire(bad_template);
  ASSERT_FALSE(t.Ok());
  EXPECT_EQ(t.Error().Message(), "invalid type: discarded");
}

// The answer written straight to bytes must be, byte for byte, the tree's answer serialised
// deterministically after the text rule: every field, presence, bad bytes, many incidents.
std::string TreeAnswerBytes(const ProviderEvaluateResponse& r) {
  // Builds the reference the byte writers are measured against. The repair has to run before
  // serialising, since it changes string lengths. Deterministic mode is needed because protobuf
  // maps have no fixed order; it writes their entries sorted by key, which makes two runs
  // comparable.
  auto w = EvaluateResponseToWire(r);
  EXPECT_TRUE(w.Ok()) << w.Error().Message();
  ::provider::EvaluateResponse resp;
  resp.set_successful(true);
  *resp.mutable_response() = std::move(*w);
  MakeValidUTF8(&resp);
  std::string out;
  {
    // The inner scope ends both streams before the string is read. A string output stream hands
    // out spare room at the end of the string, and the coded stream gives back the unused part
    // when it is destroyed.
    google::protobuf::io::StringOutputStream zs(&out);
    google::protobuf::io::CodedOutputStream cs(&zs);
    cs.SetSerializationDeterministic(true);
    resp.SerializeToCodedStream(&cs);
  }
  return out;
}

size_t FirstDifference(const std::string& a, const std::string& b) {
  // The search is cut to the shorter length because this form of std::mismatch reads the second
  // range without checking its end. When one text is a prefix of the other, the result is the
  // shorter length: "abc" and "abcd" give 3.
  return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin());
}

ProviderEvaluateResponse ManyIncidents(size_t n) {
  ProviderEvaluateResponse r;
  r.matched = true;
  // The incidents differ by remainders of their index, so optional fields appear in many
  // combinations and the content is the same on each run.
  r.incidents.resize(n);
  for (size_t k = 0; k < n; ++k) {
    auto& inc = r.incidents[k];
    inc.file_uri = "file:///p/C" + std::to_string(k % 97) + ".java" + (k % 1000 == 5 ? "\xff" : "");
    // Index 500 is not a multiple of 3 and 500 % 500 is 0, so this also yields line numbers that
    // are present with value 0. Index 0 does the same for the effort below.
    if (k % 3) inc.line_number = static_cast<int64_t>(k % 500);
    if (k % 7 == 0) inc.effort = static_cast<int64_t>(k % 5);
    if (k % 2) inc.code_location = engine::Location{{static_cast<int>(k % 300), 2}, {static_cast<int>(k % 300), 14}};
    // The file variable repeats the URI, bad byte included, so at index 5 the same broken text
    // occurs both in a plain field and inside the Struct.
    inc.variables = {{"kind", "Class"}, {"name", "org.x.T" + std::to_string(k)},
                     {"file", inc.file_uri}, {"package", k % 11 ? "org.x" : ""}};
    if (k % 501 == 0) inc.links = {{"https://l/" + std::to_string(k), "L"}};
    inc.is_dependency_incident = k % 13 == 0;
  }
  return r;
}

// Incidents handed out one at a time, as a provider that builds them late does; counts how
// often each is taken.
class CountingSource final : public IncidentSource {
 public:
  explicit CountingSource(std::vector<IncidentContext> incs)
      : incs_(std::move(incs)), takes_(incs_.size()) {}
  size_t Size() const override { return incs_.size(); }
  IncidentContext Take(size_t i) override {
    // The incident is moved out, so a second Take of the same index would hand over emptied data.
    // The counters are atomic because a large answer may be taken from several threads at once.
    takes_[i].fetch_add(1);
    return std::move(incs_[i]);
  }
  bool EachTakenOnce() const {
    // Exactly one, so both a skipped incident and one taken twice are noticed.
    return std::all_of(takes_.begin(), takes_.end(), [](const auto& n) { return n.load() == 1; });
  }

 private:
  // The order of these two members matters: members are initialised in the order they are
  // declared, and the counters take their number from the incidents already moved in. Atomics
  // cannot be copied or moved, so the vector gets its final size once and does not grow.
  std::vector<IncidentContext> incs_;
  std::vector<std::atomic<int>> takes_;
};

// Incidents that can also be shown as views: those with string variables only and no effort or
// links, as a provider that keeps what it builds them from shows them. With `misordered`, every
// other view lists its keys backwards, which the writer must not trust.
class ViewingSource final : public IncidentSource {
 public:
  ViewingSource(std::vector<IncidentContext> incs, bool misordered)
      : incs_(std::move(incs)), misordered_(misordered), done_(incs_.size()) {}
  size_t Size() const override { return incs_.size(); }
  IncidentContext Take(size_t i) override {
    done_[i].fetch_add(1);
    return std::move(incs_[i]);
  }
  bool View(size_t i, IncidentView& out) override {
    const IncidentContext& inc = incs_[i];
    // False means that this incident cannot be shown and has to be fetched with Take. Nothing has
    // been moved or counted at this point, so Take still finds it whole.
    if (inc.effort || !inc.links.empty()) return false;
    out.variables.clear();
    for (const auto& [k, v] : inc.variables) {
      // A value that is not a string may turn up after some entries were already added. The output
      // is then half filled, and the caller may use it only when the result is true.
      if (!v.is_string()) return false;
      out.variables.emplace_back(k, v.get_ref<const std::string&>());
    }
    if (misordered_ && i % 2) std::reverse(out.variables.begin(), out.variables.end());
    out.file_uri = inc.file_uri;
    out.line_number = inc.line_number;
    out.code_location = inc.code_location;
    out.is_dependency_incident = inc.is_dependency_incident;
    return true;
  }
  // Ends a successful View. Until then the incident stays in place, since the view was built from
  // it. Clearing it here means that a writer still reading the view after this call would produce
  // wrong bytes. The count is shared with Take, so each incident has to finish through exactly one
  // of the two.
  void Release(size_t i) override {
    done_[i].fetch_add(1);
    released_.fetch_add(1);
    incs_[i] = IncidentContext();
  }
  bool EachDoneOnce() const {
    return std::all_of(done_.begin(), done_.end(), [](const auto& n) { return n.load() == 1; });
  }
  size_t Released() const { return released_.load(); }

 private:
  std::vector<IncidentContext> incs_;
  bool misordered_;
  std::vector<std::atomic<int>> done_;
  std::atomic<size_t> released_{0};
};

TEST(EvaluateAnswerToBytes, TheTreesBytesWithoutTheTree) {
  IncidentContext every;
  every.file_uri = "file:///a/A\xc3\x28.java";
  every.effort = 0;
  every.line_number = -4;
  every.code_location = engine::Location{{-1, 0}, {0, 7}};
  // The two keys "k\xff" and "k\xfe" both become "k" plus U+FFFD, and a map can keep only one of
  // them. The direct writer has to end up with the same survivor as the message path. The other
  // entries cover each JSON kind, with bad bytes also inside a list and in an object's key.
  every.variables = {{"kind", "Method"},
                     {"n", 3},
                     {"u", 18446744073709551615ull},
                     {"f", -0.0},
                     {"b", false},
                     {"z", nullptr},
                     {"bin", json::binary({1, 2, 255})},
                     {"list", json::array({1, "two\xff", json::array(), json::object({{"k", true}})})},
                     {"obj", json::object({{"a\xfe", 1}, {"", "empty key"}})},
                     {"k\xff", "bad key"},
                     {"k\xfe", "collides after the replacement"}};
  every.links = {{"https://one\xff", "One\xc0"}, {"", ""}};
  every.is_dependency_incident = true;
  // A default incident, placed between full ones further down, so that leftovers from its
  // neighbour would show in the bytes.
  IncidentContext bare;
  // Every kind of field and value with text the rule leaves alone (written without a message),
  // lengths that take several bytes to say, numbers whose bits are unusual.
  IncidentContext valid = every;
  valid.file_uri = "file:///a/\xc3\xa9t\xc3\xa9.java";
  valid.variables.erase("k\xff");
  valid.variables.erase("k\xfe");
  valid.variables.erase("bin");
  valid.variables["obj"] = json::object({{"a", 1}, {"", "empty key"}, {"\xe2\x82\xac", json::object()}});
  valid.variables["list"] = json::array({1, "two", json::array(), json::object({{"k", true}})});
  // Protobuf lengths carry seven bits per byte, so 20000, being above 16383, needs three bytes.
  // The surrounding messages have long lengths as well, which tests a writer that has to know
  // sizes before it writes the content.
  valid.variables["long"] = std::string(20000, 'x');
  // NaN is unequal to itself, so a comparison of values would fail here. The test compares bytes,
  // where the same bit pattern counts as equal.
  valid.variables["nan"] = std::numeric_limits<double>::quiet_NaN();
  valid.variables["inf"] = -std::numeric_limits<double>::infinity();
  valid.variables["min"] = std::numeric_limits<int64_t>::min();
  valid.variables["zero"] = 0.0;
  valid.links = {{"https://one", ""}, {"", "Two"}, {"", ""}};
  valid.line_number = 0;
  valid.effort = std::numeric_limits<int64_t>::max();
  valid.code_location = engine::Location{{0, 0}, {300, 0}};
  valid.is_dependency_incident = false;
  // Nesting at the depth written without a message, and one deeper.
  IncidentContext deep_ok, deep_more;
  for (auto [inc, levels] : {std::pair{&deep_ok, 31}, std::pair{&deep_more, 32}}) {
    json v = "leaf";
    // Lists and objects alternate, so both count towards the depth: two rounds give {"k": ["leaf",
    // 0]}. The two level counts sit on either side of the depth written directly and have to move
    // with it.
    for (int k = 0; k < levels; ++k) v = k % 2 ? json::object({{"k", v}}) : json::array({v, k});
    inc->variables = {{"deep", v}};
  }

  struct Case {
    const char* what;
    ProviderEvaluateResponse r;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing matched", {}});
  {
    ProviderEvaluateResponse r;
    r.matched = true;
    r.template_context = {{"t", json::object({{"x\xff", json::array({1, 2})}})}, {"s", "v"}};
    r.incidents = {every, bare, every};
    cases.push_back({"every field, bad bytes, template context", std::move(r)});
  }
  {
    ProviderEvaluateResponse r;
    r.incidents = {bare};
    cases.push_back({"an incident without a match", std::move(r)});
  }
  {
    ProviderEvaluateResponse r;
    r.matched = true;
    r.incidents = {valid, deep_ok, every, deep_more, bare, valid};
    cases.push_back({"valid text, deep values, beside incidents with bad bytes", std::move(r)});
  }
  {
    // Enough incidents for several writing threads, and more than a mebibyte piece.
    cases.push_back({"many incidents", ManyIncidents(45001)});
  }
  // The order inside this loop matters. The reference bytes are made first, the runs with a source
  // work on copies, and the last run consumes the case itself, which is why the loop variable is
  // not const.
  for (auto& c : cases) {
    std::string want = TreeAnswerBytes(c.r);
    {
      // The same answer with its incidents still to be built: the same bytes.
      ProviderEvaluateResponse late = c.r;
      auto source = std::make_shared<CountingSource>(std::move(late.incidents));
      late.incidents.clear();
      // From here on the incidents can be reached only through the source; the answer's own list
      // is empty.
      late.pending = source;
      auto got = EvaluateAnswerToBytes(std::move(late));
      ASSERT_TRUE(got.Ok()) << c.what << " (pending): " << got.Error().Message();
      // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both byte strings on a
      // mismatch, and these run to megabytes.
      EXPECT_TRUE(got->Joined() == want) << c.what << " (pending)";
      EXPECT_TRUE(source->EachTakenOnce()) << c.what;
      EXPECT_FALSE(late.pending) << c.what << ": the source is released";
    }
    for (bool misordered : {false, true}) {
      // Shown as views where the source can: still the same bytes. Views with bad text or keys
      // out of order are built instead.
      ProviderEvaluateResponse late = c.r;
      // Counts the incidents that ViewingSource would show, using the same conditions as its View.
      // If one is changed, the other has to follow, or the lower bound at the end of this block
      // loses its meaning.
      size_t viewable = 0;
      for (const auto& inc : late.incidents) {
        bool strings = std::all_of(inc.variables.begin(), inc.variables.end(),
                                   [](const auto& kv) { return kv.second.is_string(); });
        viewable += strings && !inc.effort && inc.links.empty();
      }
      auto source = std::make_shared<ViewingSource>(std::move(late.incidents), misordered);
      late.incidents.clear();
      late.pending = source;
      auto got = EvaluateAnswerToBytes(std::move(late));
      const std::string what =
          std::string(c.what) + (misordered ? " (views, misordered)" : " (views)");
      ASSERT_TRUE(got.Ok()) << what << ": " << got.Error().Message();
      // Joined once and kept, because the bytes are needed both for the comparison and for the
      // offset in the failure message.
      std::string bytes = got->Joined();
      EXPECT_TRUE(bytes == want) << what << " first difference at " << FirstDifference(bytes, want);
      EXPECT_TRUE(source->EachDoneOnce()) << what;
      // Equal bytes alone would not show that views were used, since building each incident gives
      // the same result. In the misordered run about half of the viewable incidents have their
      // keys reversed and are built instead, so a third leaves a margin. Cases with few viewable
      // incidents are left out.
      if (viewable > 10) {
        EXPECT_GT(source->Released(), viewable / 3) << what << ": written from views";
      }
    }
    auto got = EvaluateAnswerToBytes(std::move(c.r));
    ASSERT_TRUE(got.Ok()) << c.what << ": " << got.Error().Message();
    std::string bytes = got->Joined();
    // The reported size has to match the pieces exactly, as a caller may announce or reserve it
    // before it touches the content.
    EXPECT_EQ(bytes.size(), got->Size()) << c.what;
    // Pieces of a few mebibytes at most (no incident here is larger): never one large copy.
    for (const auto& piece : got->pieces) EXPECT_LE(piece->size(), size_t{8} << 20) << c.what;
    EXPECT_EQ(bytes.size(), want.size()) << c.what;
    EXPECT_TRUE(bytes == want) << c.what << " first difference at " << FirstDifference(bytes, want);
    // Reads the answer after it was moved on purpose: the writer has to have emptied the caller's
    // object, so the memory is not held for as long as the caller keeps it.
    EXPECT_TRUE(c.r.incidents.empty()) << c.what << ": the incidents are released";
    ::provider::EvaluateResponse parsed;
    // Parsing is a separate check on the text rule, since a proto3 parser refuses string fields
    // that are not valid UTF-8.
    ASSERT_TRUE(parsed.ParseFromString(bytes)) << c.what;
    EXPECT_TRUE(parsed.successful()) << c.what;
  }
}

TEST(EvaluateAnswerToBytes, FailsAsTheTreeDoes) {
  struct Case {
    const char* what;
    size_t incidents;
    size_t bad_at;  // the incident with a discarded value; incidents: the template context
  };
  const Case cases[] = {
      {"bad variables", 3, 1},
      {"bad variables in the last slice of many", 30000, 29999},
      {"bad template context", 2, 2},
  };
  for (const auto& c : cases) {
    ProviderEvaluateResponse r = ManyIncidents(c.incidents);
    // An index equal to the number of incidents points past the last one and selects the template
    // context instead: in the third row 2 is not below 2.
    if (c.bad_at < c.incidents) {
      r.incidents[c.bad_at].variables["x"] = json(json::value_t::discarded);
    } else {
      r.template_context = {{"x", json(json::value_t::discarded)}};
    }
    auto tree = EvaluateResponseToWire(r);
    ASSERT_FALSE(tree.Ok()) << c.what;
    // Copied before the first call consumes the original, so both runs start from the same bad
    // value. With 30000 incidents and the bad one last, the error has to be carried back from
    // wherever that part of the answer is written.
    ProviderEvaluateResponse late = r;
    late.pending = std::make_shared<CountingSource>(std::move(late.incidents));
    late.incidents.clear();
    auto got = EvaluateAnswerToBytes(std::move(r));
    ASSERT_FALSE(got.Ok()) << c.what;
    // The message has to be the same whichever path is taken, so callers cannot tell from the
    // error how the answer was produced.
    EXPECT_EQ(got.Error().Message(), tree.Error().Message()) << c.what;
    auto got_late = EvaluateAnswerToBytes(std::move(late));
    ASSERT_FALSE(got_late.Ok()) << c.what << " (pending)";
    EXPECT_EQ(got_late.Error().Message(), tree.Error().Message()) << c.what << " (pending)";
  }
}

// ---- Dependencies ----

Dep MakeDep(std::string name, bool indirect) {
  // Each field gets a value of its own, so a field that is dropped or swapped with another shows
  // up. The depth is an integer and comes back from the wire as a double.
  Dep d;
  d.name = std::move(name);
  d.version = "1.0";
  d.SetClassifier("sources");
  d.SetType("jar");
  d.SetResolvedIdentifier("abc123");
  d.SetFileUriPrefix("file:///m2/x");
  d.indirect = indirect;
  d.SetLabels({"trelvane.io/dep-source=open-source", "x"});
  d.MutableExtras() = {{"groupId", "org.x"}, {"depth", 2}};
  return d;
}

TEST(DependencyConversion, FlatListKeepsIndirectAndCopiesEveryField) {
  DepsByFile deps{{"file:///p/pom.xml", {MakeDep("org.x:a", false), MakeDep("org.x:b", true)}},
                  {"file:///q/pom.xml", {}}};
  auto r = DependencyResponseToWire(deps);
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_TRUE(r->successful());
  // The second file has no dependencies and still gets its entry, so the peer can tell an examined
  // file from an unknown one.
  ASSERT_EQ(r->filedep_size(), 2);
  const ::provider::FileDep* p = nullptr;
  // The entry is looked up by its URI, which keeps the test independent of the order of the files.
  // The order of dependencies within a file is relied on below.
  for (const auto& fd : r->filedep()) {
    if (fd.fileuri() == "file:///p/pom.xml") p = &fd;
  }
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->list().deps_size(), 2);
  const auto& b = p->list().deps(1);
  EXPECT_EQ(p->list().deps(0).name(), "org.x:a");
  EXPECT_FALSE(p->list().deps(0).indirect());
  EXPECT_EQ(b.name(), "org.x:b");
  EXPECT_TRUE(b.indirect());
  EXPECT_EQ(b.version(), "1.0");
  EXPECT_EQ(b.classifier(), "sources");
  EXPECT_EQ(b.type(), "jar");
  EXPECT_EQ(b.resolvedidentifier(), "abc123");
  EXPECT_EQ(b.fileuriprefix(), "file:///m2/x");
  ASSERT_EQ(b.labels_size(), 2);
  EXPECT_EQ(b.labels(0), "trelvane.io/dep-source=open-source");
  EXPECT_EQ(b.extras().fields().at("depth").number_value(), 2.0);

  // And back (the dependency-location request): every field, indirect included.
  Dep back = DepFromWire(b);
  Dep want = MakeDep("org.x:b", true);
  // Adjusted to what the wire can carry: Struct numbers are doubles, so the integer 2 comes back
  // as 2.0. Since JSON equality ignores this difference, the type is checked separately at the
  // end.
  want.MutableExtras()["depth"] = 2.0;
  EXPECT_EQ(back.name, want.name);
  EXPECT_EQ(back.version, want.version);
  EXPECT_EQ(back.Classifier(), want.Classifier());
  EXPECT_EQ(back.Type(), want.Type());
  EXPECT_EQ(back.ResolvedIdentifier(), want.ResolvedIdentifier());
  EXPECT_EQ(back.FileUriPrefix(), want.FileUriPrefix());
  EXPECT_EQ(back.indirect, true);
  EXPECT_EQ(back.GetLabels(), want.GetLabels());
  EXPECT_EQ(back.Extras(), want.Extras());
  EXPECT_TRUE(back.Extras().at("depth").is_number_float());
}

TEST(DependencyConversion, TreeSendsIndirectFalseAtEveryLevel) {
  // Each dependency in the tree is marked indirect, so a false on the wire can only come from the
  // conversion itself. This differs from the flat list, which passes the flag on as it is.
  DepDAGItem leaf{MakeDep("leaf", true), {}};
  DepDAGItem mid{MakeDep("mid", true), {leaf}};
  DepDAGItem root{MakeDep("root", true), {mid, DepDAGItem{MakeDep("second", true), {}}}};
  auto r = DependencyDAGResponseToWire(DAGByFile{{"file:///p/pom.xml", {root}}});
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_TRUE(r->successful());
  ASSERT_EQ(r->filedagdep_size(), 1);
  ASSERT_EQ(r->filedagdep(0).list_size(), 1);
  const auto& w = r->filedagdep(0).list(0);
  EXPECT_EQ(w.key().name(), "root");
  EXPECT_FALSE(w.key().indirect());
  ASSERT_EQ(w.addeddeps_size(), 2);
  EXPECT_EQ(w.addeddeps(0).key().name(), "mid");
  EXPECT_EQ(w.addeddeps(1).key().name(), "second");
  EXPECT_FALSE(w.addeddeps(0).key().indirect());
  ASSERT_EQ(w.addeddeps(0).addeddeps_size(), 1);
  EXPECT_EQ(w.addeddeps(0).addeddeps(0).key().name(), "leaf");
  EXPECT_FALSE(w.addeddeps(0).addeddeps(0).key().indirect());
  EXPECT_EQ(w.addeddeps(0).addeddeps(0).key().extras().fields().at("groupId").string_value(),
            "org.x");
}

// The typed extras of a Maven listing (coordinates, shared "baseDep") go on the wire exactly as
// the same keys in the generic map would: a typed key wins over a generic one of the same name.
TEST(DependencyConversion, TypedExtrasGiveTheBytesOfTheGenericMap) {
  // Sorted map entries make equal messages give equal bytes. No text repair happens here, so the
  // comparisons rely on the conversion having replaced the bad byte in the artifact id already; a
  // check further down reads it straight from the message.
  auto deterministic = [](const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::io::StringOutputStream zs(&out);
    google::protobuf::io::CodedOutputStream cs(&zs);
    cs.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&cs);
    return out;
  };
  auto maven = std::make_shared<const MavenExtras>(
      MavenExtras{"org.x", "a\xff", "/p/pom.xml"});  // a byte that is no UTF-8 gets replaced
  Dep direct = MakeDep("org.x.a", false);
  // The group id is given twice: "stale" here and "org.x" in the typed part set next. The typed
  // value has to win, both for this dependency and where it appears as the base of another.
  direct.MutableExtras() = {{"depth", 1}, {"groupId", "stale"}};
  direct.SetMaven(maven);
  direct.SetResolvedIdentifier("0123abcd");
  direct.SetFileUriPrefix("file:///m2/org/x/a/1.0");
  direct.SetLabels({"l1", "l2"});
  // The base shares the typed extras through the same pointer and copies the generic ones,
  // including the stale group id, so precedence is also tested one level down.
  auto base = std::make_shared<Dep>();
  base->name = direct.name;
  base->version = direct.version;
  base->MutableExtras() = direct.Extras();
  base->SetMaven(maven);
  Dep child = MakeDep("org.y.b", true);
  // A generic entry under the name that the typed base dependency also uses. The expected value
  // below is the typed one, so this text must not appear.
  child.MutableExtras() = {{"baseDep", "generic"}};
  child.SetMaven(std::make_shared<const MavenExtras>(MavenExtras{"org.y", "b", "/p/pom.xml"}));
  child.base_dep = base;

  // The same dependencies with every extra in the generic map and every field plain.
  auto generic = [](const Dep& d) {
    Dep g = d;
    // All extras are merged into the generic map, then both typed sources are cleared on the copy.
    // What this dependency sends can then come only from the map, which makes it a fair reference.
    g.MutableExtras() = d.AllExtras();
    g.SetMaven(nullptr);
    g.base_dep.reset();
    return g;
  };
  // The base is reduced to name, version and extras; its labels and identifiers are not repeated.
  // The artifact id still has its bad byte, because repair belongs to the wire conversion and not
  // to the merge.
  EXPECT_EQ(generic(child).Extras().at("baseDep"), (Value{{"name", "org.x.a"},
                                                          {"version", "1.0"},
                                                          {"extras",
                                                           {{"depth", 1},
                                                            {"groupId", "org.x"},
                                                            {"artifactId", "a\xff"},
                                                            {"pomPath", "/p/pom.xml"}}}}));
  // A typed key is found first, then the generic map is asked: the group id comes from the typed
  // part and the depth from the map. An unknown key gives an empty optional, not a JSON null.
  EXPECT_EQ(child.FindExtra("groupId"), Value("org.y"));
  EXPECT_EQ(direct.FindExtra("depth"), Value(1));
  EXPECT_EQ(direct.FindExtra("nothing"), std::nullopt);

  DAGByFile typed{{"file:///p/pom.xml", {DepDAGItem{direct, {DepDAGItem{child, {}}}}}}};
  DAGByFile plain{{"file:///p/pom.xml",
                   {DepDAGItem{generic(direct), {DepDAGItem{generic(child), {}}}}}}};
  auto t = DependencyDAGResponseToWire(typed);
  auto p = DependencyDAGResponseToWire(plain);
  ASSERT_TRUE(t.Ok() && p.Ok());
  EXPECT_EQ(deterministic(*t), deterministic(*p));
  const auto& extras = t->filedagdep(0).list(0).addeddeps(0).key().extras().fields();
  EXPECT_EQ(extras.at("baseDep").struct_value().fields().at("extras").struct_value().fields()
                .at("artifactId").string_value(),
            "a\xef\xbf\xbd");

  EXPECT_EQ(t->filedagdep(0).list(0).key().labels(1), "l2");
  EXPECT_EQ(t->filedagdep(0).list(0).key().resolvedidentifier(), "0123abcd");

  DepsByFile typed_list{{"file:///p/pom.xml", {direct, child}}};
  DepsByFile plain_list{{"file:///p/pom.xml", {generic(direct), generic(child)}}};
  auto tl = DependencyResponseToWire(typed_list);
  auto pl = DependencyResponseToWire(plain_list);
  ASSERT_TRUE(tl.Ok() && pl.Ok());
  EXPECT_EQ(deterministic(*tl), deterministic(*pl));

  // And JSON: one "extras" object holding both kinds.
  EXPECT_EQ(json(child)["extras"], json(generic(child))["extras"]);
}

// The answers written straight to bytes are the messages' bytes after the text rule, serialised
// deterministically: typed and generic extras in key order, base dependencies, shared fields,
// empty and bad text, deep trees (which go the message way) and many dependencies.
TEST(DependencyConversion, AnswersWrittenAsBytesAreTheMessagesBytes) {
  auto wire_bytes = [](const google::protobuf::Message& answer) {
    // New creates an empty message of the same concrete type through the base interface, so one
    // helper serves all answer types. Repair changes a message in place, and the copy leaves the
    // caller's answer as it was.
    std::unique_ptr<google::protobuf::Message> m(answer.New());
    m->CopyFrom(answer);
    MakeValidUTF8(m.get());
    std::string out;
    google::protobuf::io::StringOutputStream zs(&out);
    google::protobuf::io::CodedOutputStream cs(&zs);
    cs.SetSerializationDeterministic(true);
    m->SerializeToCodedStream(&cs);
    return out;
  };
  auto maven = std::make_shared<const MavenExtras>(MavenExtras{"org.x", "a", "/p/pom.xml"});
  Dep typed = MakeDep("org.x.a", false);
  // The keys are chosen so that typed and generic ones interleave. Sorted, they run a, artifactId,
  // baseDep, groupId, groupIdX, pomPath, z, so writing one group after the other would give the
  // wrong order. The key groupIdX also tests a key that begins with another.
  typed.MutableExtras() = {{"a", nullptr},
                           {"baseDep", "generic, the typed one wins"},
                           {"groupId", "stale"},
                           {"groupIdX", json::array({1, 2.5, "s", json::object({{"k", false}})})},
                           {"z", json::object({{"n", -7}, {"u", 18446744073709551615ull}})}};
  typed.SetMaven(maven);
  typed.SetResolvedIdentifier("0123abcd");
  typed.SetFileUriPrefix("file:///m2/org/x/a/1.0");
  // An empty string in a repeated field is still an element and has to be written with length 0;
  // leaving it out, as is right for a plain empty field, would change the number of labels.
  typed.SetLabels({"l1", ""});
  // Copied only after all fields are set, so the base carries the same extras, identifier and
  // labels as the original.
  auto base = std::make_shared<Dep>(typed);
  Dep child = MakeDep("org.y.b", true);
  child.SetMaven(maven);
  child.base_dep = base;
  Dep bare;
  bare.name = "bare";
  Dep bad_text = child;
  bad_text.version = "1.0\xff";
  Dep bad_base = child;
  // A copy of the base and not the base itself, because child and bad_text share that one and have
  // to keep their clean base. The bad byte ends up in a map key two levels down, where the outer
  // dependency's own text looks fine.
  auto latin = std::make_shared<Dep>(*base);
  latin->MutableExtras()["\xe9"] = "key";
  bad_base.base_dep = latin;
  Dep long_text = child;
  // 300 is above 127, so the length takes two bytes; the extra with 20000 characters takes three.
  long_text.name = std::string(300, 'n');
  long_text.MutableExtras()["long"] = std::string(20000, 'v');

  DepDAGItem chain{bare, {}};
  // Each round puts a new parent on top of the chain so far, giving 41 levels with the bare
  // dependency at the bottom. In its case the chain stands between two shallow trees, so going
  // from one way of writing to the other and back must not disturb their order.
  for (int k = 0; k < 40; ++k) chain = DepDAGItem{k % 2 ? child : typed, {chain}};
  DepDAGItem tree{typed, {DepDAGItem{child, {}}, DepDAGItem{bad_text, {DepDAGItem{bare, {}}}},
                          DepDAGItem{bad_base, {}}, DepDAGItem{long_text, {}}}};
  std::vector<DepDAGItem> many;
  for (int k = 0; k < 3000; ++k) many.push_back(DepDAGItem{k % 3 ? child : typed, {}});

  struct Case {
    const char* what;
    DAGByFile dag;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"a file without dependencies", {{"file:///p/pom.xml", {}}}},
      {"every kind of dependency", {{"file:///p/pom.xml", {tree}}, {"", {DepDAGItem{bare, {}}}}}},
      {"bad text in the file's URI", {{"file:///p\xff/pom.xml", {tree}}}},
      {"a tree deeper than is written directly", {{"file:///p/pom.xml", {tree, chain, tree}}}},
      {"many dependencies", {{"file:///p/pom.xml", many}, {"file:///q/pom.xml", many}}},
  };
  for (const auto& c : cases) {
    auto dag = DependencyDAGAnswerToBytes(c.dag);
    ASSERT_TRUE(dag.Ok()) << c.what << ": " << dag.Error().Message();
    // The results are compared as a single truth value, which keeps a mismatch among 6000
    // dependencies from filling the log.
    EXPECT_TRUE(dag->Joined() == wire_bytes(*DependencyDAGResponseToWire(c.dag))) << c.what;
    auto list = DependencyListAnswerToBytes(c.dag);
    ASSERT_TRUE(list.Ok()) << c.what << ": " << list.Error().Message();
    EXPECT_TRUE(list->Joined() == wire_bytes(*DependencyListResponseToWire(c.dag))) << c.what;
    DepsByFile flat;
    // Flattens each tree here and sends the result through the flat writer. The list writer works
    // from the trees directly, and both have to agree.
    for (const auto& [uri, items] : c.dag) flat[uri] = ConvertDagItemsToList(items);
    auto deps = DependencyAnswerToBytes(flat);
    ASSERT_TRUE(deps.Ok()) << c.what << ": " << deps.Error().Message();
    EXPECT_TRUE(deps->Joined() == list->Joined()) << c.what;
    EXPECT_TRUE(deps->Joined() == wire_bytes(*DependencyResponseToWire(flat))) << c.what;
  }

  // Extras that cannot be converted fail the answer as they fail the message.
  Dep discarded = child;
  discarded.MutableExtras()["x"] = json(json::value_t::discarded);
  // The bad extras sit in a child, below a parent that converts, so both the tree writer and the
  // flattening one have to report an error found on the way down.
  DAGByFile failing{{"f", {DepDAGItem{typed, {DepDAGItem{discarded, {}}}}}}};
  auto want = DependencyDAGResponseToWire(failing);
  // Checked first because the comparisons below mean something only when the message path does
  // fail.
  ASSERT_FALSE(want.Ok());
  EXPECT_EQ(DependencyDAGAnswerToBytes(failing).Error().Message(), want.Error().Message());
  EXPECT_EQ(DependencyListAnswerToBytes(failing).Error().Message(), want.Error().Message());
}

TEST(DependencyConversion, BadExtrasFailFlatListAndTree) {
  Dep bad = MakeDep("bad", false);
  bad.MutableExtras()["x"] = json(json::value_t::discarded);
  auto flat = DependencyResponseToWire(DepsByFile{{"f", {MakeDep("ok", false), bad}}});
  ASSERT_FALSE(flat.Ok());
  EXPECT_EQ(flat.Error().Message(), "invalid type: discarded");

  // The bad dependency is on the third level, so the error has to be passed up through two calls
  // that were fine themselves.
  DepDAGItem tree{MakeDep("root", false), {DepDAGItem{MakeDep("mid", false), {{bad, {}}}}}};
  auto dag = DependencyDAGResponseToWire(DAGByFile{{"f", {tree}}});
  ASSERT_FALSE(dag.Ok());
  EXPECT_EQ(dag.Error().Message(), "invalid type: discarded");

  Dep latin1 = MakeDep("latin1", false);
  latin1.MutableExtras()["x"] = std::string("\xff");
  auto fixed = DependencyResponseToWire(DepsByFile{{"f", {latin1}}});
  ASSERT_TRUE(fixed.Ok());
  EXPECT_EQ(fixed->filedep(0).list().deps(0).extras().fields().at("x").string_value(),
            "\xEF\xBF\xBD");
}

// The wire rule itself: every string field, at every depth, of any message.
TEST(MakeValidUTF8, ReplacesBadBytesInEveryStringField) {
  // 0xe9 announces a sequence of three bytes, but the text ends there. The single byte is replaced
  // by one U+FFFD.
  const std::string bad = "x\xe9";
  const std::string fixed = "x\xEF\xBF\xBD";
  ::provider::DependencyDAGResponse r;
  r.set_error(bad);
  auto* fd = r.add_filedagdep();
  fd->set_fileuri(bad);
  auto* item = fd->add_list();
  item->mutable_key()->set_name(bad);
  item->mutable_key()->add_labels(bad);
  (*item->mutable_key()->mutable_extras()->mutable_fields())[bad].set_string_value(bad);
  // The child gets a bad string inside a list in its extras, so the walk has to follow nested
  // dependencies, map values and list elements, not only the fields of the top message.
  auto* child = item->add_addeddeps()->mutable_key();
  child->set_version(bad);
  (*child->mutable_extras()->mutable_fields())["l"]
      .mutable_list_value()
      ->add_values()
      ->set_string_value(bad);
  MakeValidUTF8(&r);
  EXPECT_EQ(r.error(), fixed);
  EXPECT_EQ(r.filedagdep(0).fileuri(), fixed);
  EXPECT_EQ(r.filedagdep(0).list(0).key().name(), fixed);
  EXPECT_EQ(r.filedagdep(0).list(0).key().labels(0), fixed);
  // The key was bad as well, so the entry has to be found under its repaired name. Changing only
  // the value would make this lookup fail.
  EXPECT_EQ(r.filedagdep(0).list(0).key().extras().fields().at(fixed).string_value(), fixed);
  const auto& c = r.filedagdep(0).list(0).addeddeps(0).key();
  EXPECT_EQ(c.version(), fixed);
  EXPECT_EQ(c.extras().fields().at("l").list_value().values(0).string_value(), fixed);
  ::provider::DependencyDAGResponse parsed;
  // A proto3 parser rejects string fields with invalid UTF-8, so this also catches a field that
  // the checks above do not name.
  EXPECT_TRUE(parsed.ParseFromString(r.SerializeAsString()));
}

TEST(DependencyConversion, AbsentWireDependencyReadsAsEmpty) {
  ::provider::GetDependencyLocationRequest req;
  // Reading an unset submessage gives protobuf's default instance and no null, so the conversion
  // runs as usual and yields empty fields.
  Dep d = DepFromWire(req.dep());
  EXPECT_EQ(d.name, "");
  EXPECT_FALSE(d.indirect);
  EXPECT_TRUE(d.Extras().empty());
  EXPECT_TRUE(d.GetLabels().empty());
}

// ---- Notifications and prepare ----

TEST(RequestConversion, FileChangesAndConditionsKeepOrder) {
  ::provider::NotifyFileChangesRequest n;
  auto* c1 = n.add_changes();
  c1->set_uri("file:///a");
  c1->set_content("x");
  c1->set_saved(true);
  n.add_changes()->set_uri("file:///b");
  auto changes = FileChangesFromWire(n);
  ASSERT_EQ(changes.size(), 2u);
  // The URI goes into the path field unchanged, scheme included. Code that needs a file system
  // path has to convert it.
  EXPECT_EQ(changes[0].path, "file:///a");
  EXPECT_EQ(changes[0].content, "x");
  EXPECT_TRUE(changes[0].saved);
  EXPECT_EQ(changes[1].path, "file:///b");
  EXPECT_FALSE(changes[1].saved);

  ::provider::PrepareRequest p;
  auto* cap = p.add_conditions();
  cap->set_cap("referenced");
  cap->add_conditioninfo("referenced:\n  pattern: a.B\n");
  cap->add_conditioninfo("second");
  p.add_conditions()->set_cap("dependency");
  auto conds = ConditionsFromWire(p);
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0].cap, "referenced");
  // The condition text is passed on as it came, without being parsed: the second entry is no valid
  // condition and is accepted.
  EXPECT_EQ(conds[0].conditions,
            (std::vector<std::string>{"referenced:\n  pattern: a.B\n", "second"}));
  EXPECT_EQ(conds[1].cap, "dependency");
  // A capability without conditions keeps its place with an empty list and is not dropped.
  EXPECT_TRUE(conds[1].conditions.empty());
}

// ---- Locations ----

TEST(LocationConversion, TruncatesTowardZero) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    int want;
  };
  // Truncation drops the fraction, so -1.7 gives -1 where rounding down would give -2. In C++ the
  // cast of a NaN or of a double outside the range of int is undefined, so such values have to be
  // handled before it: NaN becomes 0 and the others stop at the nearest limit. 2147483647.9 still
  // truncates to the largest int.
  const Case cases[] = {{-1.7, -1},
                        {2.9, 2},
                        {0.0, 0},
                        {-0.4, 0},
                        {7.0, 7},
                        {nan, 0},
                        {1e300, kMax},
                        {-1e300, kMin},
                        {inf, kMax},
                        {-inf, kMin},
                        {2147483647.9, kMax},
                        {-2147483648.9, kMin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ::provider::Location w;
    w.mutable_startposition()->set_line(c.in);
    w.mutable_startposition()->set_character(c.in);
    w.mutable_endposition()->set_line(c.in);
    w.mutable_endposition()->set_character(c.in);
    engine::Location got = LocationFromWire(w);
    EXPECT_EQ(got.start_position.line, c.want);
    EXPECT_EQ(got.start_position.character, c.want);
    EXPECT_EQ(got.end_position.line, c.want);
    EXPECT_EQ(got.end_position.character, c.want);
  }
}

TEST(LocationConversion, MissingPositionsReadAsZero) {
  ::provider::Location only_end;
  only_end.mutable_endposition()->set_line(5.5);
  only_end.mutable_endposition()->set_character(2.2);
  // The missing start must not shift or blank the end: each position is read on its own, and 5.5
  // and 2.2 truncate to 5 and 2.
  engine::Location got = LocationFromWire(only_end);
  EXPECT_EQ(got.start_position.line, 0);
  EXPECT_EQ(got.start_position.character, 0);
  EXPECT_EQ(got.end_position.line, 5);
  EXPECT_EQ(got.end_position.character, 2);

  engine::Location none = LocationFromWire(::provider::Location());
  EXPECT_EQ(none.end_position.line, 0);
}

TEST(LocationConversion, BackToDoubles) {
  // Negative numbers pass through unchanged in this direction. Both positions are set explicitly,
  // so a reader can rely on their presence even where a coordinate is 0.
  auto w = LocationToWire(engine::Location{{-3, 4}, {10, 0}});
  ASSERT_TRUE(w.has_startposition());
  ASSERT_TRUE(w.has_endposition());
  EXPECT_EQ(w.startposition().line(), -3.0);
  EXPECT_EQ(w.startposition().character(), 4.0);
  EXPECT_EQ(w.endposition().line(), 10.0);
  EXPECT_EQ(w.endposition().character(), 0.0);
}

}  // namespace
}  // namespace jprov::provider
