/*
 * Converts JSON-RPC 2.0 messages between C++ values and JSON text. Encoding appends the members to
 * the caller's string and cuts it back to its old length when a part is not valid JSON. Decoding
 * validates the whole text first, gathers the top-level members into a WireRecord, then uses
 * version, id and method to choose between a Request and a Response. Params and result of a
 * decoded message are slices of one shared buffer that holds the body.
 */
#include "jsonrpc2/messages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "core/format.h"
#include "jsonrpc2/errors.h"

namespace jprov::jsonrpc2 {

using core::Error;
using jsontext::Kind;

std::string ID::Text() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return "<nil>";
}

namespace {

constexpr std::string_view kVersion = "2.0";

// Reads the number at the front of text and ignores what follows it, so a caller may pass the rest
// of a document. Text that starts with no number gives 0.
double ParseNumber(std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // strtod saturates (an infinity, or zero) where from_chars gives up.
    std::string copy(text.substr(0, static_cast<size_t>(r.ptr - text.data())));
    if (copy.empty()) copy = std::string(text);
    // strtod needs a terminated string, which a view into a larger text does not offer, hence the
    // copy. 1e999 gives infinity here and 1e-999 gives 0.
    return std::strtod(copy.c_str(), nullptr);
  }
  return v;
}

// A double truncated to a 64-bit integer; out-of-range values give the minimum, as the
// conversion instruction of the machine does.
int64_t TruncateToInt64(double v) {
  // The upper bound is 2^63, which a double holds exactly while the largest int64 is not
  // representable, so the test there is >=. The lower bound -2^63 is itself a valid result.
  // Without these tests the cast would be undefined.
  if (std::isnan(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The text of a JSON value as printed for an untyped decoded value ("%v").
std::string PlainText(std::string_view v) {
  size_t i = jsontext::SkipSpace(v, 0);
  if (i >= v.size()) return "";
  switch (jsontext::KindOf(v[i])) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      // The length is picked from the first letter, 4 for true and 5 for false, so text after the
      // literal is not printed.
      return std::string(v.substr(i, v[i] == 't' ? 4 : 5));
    case Kind::kNumber:
      return core::FormatFloat(ParseNumber(v.substr(i)));
    case Kind::kString:
      return jsontext::DecodeString(v.substr(i));
    case Kind::kArray: {
      std::string out = "[";
      bool first = true;
      (void)ForEachArrayElement(v, [&](std::string_view e) {
        // Elements are parted by single spaces and strings lose their quotes: ["a",null,true]
        // prints as [a <nil> true].
        if (!first) out.push_back(' ');
        first = false;
        out += PlainText(e);
        return Error();
      });
      return out + "]";
    }
    case Kind::kObject: {
      std::vector<std::pair<std::string, std::string>> members;
      (void)jsontext::ForEachMember(v, [&](std::string k, std::string_view val) {
        members.emplace_back(std::move(k), PlainText(val));
        return Error();
      });
      // Sorting by key makes the output independent of member order: {"b":true,"a":null} prints as
      // map[a:<nil> b:true]. Equal keys stay in the order they were visited.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (size_t k = 0; k < members.size(); ++k) {
        if (k) out.push_back(' ');
        out += members[k].first + ":" + members[k].second;
      }
      return out + "]";
    }
  }
  return "";
}

// DecodeMessage calls this for booleans, arrays and objects only, since it handles null, number
// and string ids itself.
const char* GoTypeName(Kind k) {
  switch (k) {
    case Kind::kBool:
      return "bool";
    case Kind::kArray:
      return "[]interface {}";
    case Kind::kObject:
      return "map[string]interface {}";
    default:
      return jsontext::KindName(k);
  }
}

Error TypeError(Kind got, const char* member, const char* want) {
  return Error::New(std::string("cannot unmarshal ") + jsontext::KindName(got) + " into message member \"" +
                    member + "\" of type " + want);
}

// A string member; null leaves it empty.
Error DecodeString(std::string_view v, const char* member, std::string* out) {
  // The first byte decides the kind, so v must not be empty and must begin at the value, not at a
  // space.
  Kind k = jsontext::KindOf(v[0]);
  if (k == Kind::kNull) return Error();
  if (k != Kind::kString) return TypeError(k, member, "string");
  *out = jsontext::DecodeString(v);
  return Error();
}

// Accepts integer literals only, and null leaves *out as it was.
Error DecodeInt64(std::string_view v, const char* member, int64_t* out) {
  Kind k = jsontext::KindOf(v[0]);
  if (k == Kind::kNull) return Error();
  if (k != Kind::kNumber) return TypeError(k, member, "int64");
  auto r = std::from_chars(v.data(), v.data() + v.size(), *out);
  // The parse must use up the whole text. For 1.5 it stops at the point with *out already set to
  // 1, so *out means nothing after a failure.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size())
    return Error::New("cannot unmarshal number " + std::string(v) + " into message member \"" +
                      member + "\" of type int64");
  return Error();
}

// The views point into the buffer being decoded and are valid only while it lives. A member given
// as null is the four-character view null, which differs from an absent one.
struct WireRecord {
  std::string version;
  std::string_view id;  // empty: absent
  std::string method;
  std::string_view params, result, error;
};

Error DecodeErrorObject(std::string_view v, Error* out) {
  Kind k = jsontext::KindOf(v[0]);
  if (k == Kind::kNull) return Error();
  if (k != Kind::kObject) return TypeError(k, "error", "object");
  int64_t code = 0;
  std::string message;
  // Keys other than code and message are passed over. A missing code counts as 0 and a missing
  // message as empty.
  Error err = jsontext::ForEachMember(v, [&](std::string key, std::string_view val) {
    if (key == "code") return DecodeInt64(val, "code", &code);
    if (key == "message") return DecodeString(val, "message", &message);
    return Error();
  });
  if (err) return err;
  *out = FromWireError(code, std::move(message));
  return Error();
}

void AppendId(std::string& out, const ID& id) {
  if (auto* i = std::get_if<int64_t>(&id.Value())) {
    // The longest int64 text, -9223372036854775808, has 20 characters, so to_chars always has
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, *i);
    out.append(buf, r.ptr);
  } else if (auto* s = std::get_if<std::string>(&id.Value())) {
    AppendJSONString(out, *s);
  }
}

Error AppendMessageImpl(std::string& out, const Message& msg, std::string_view* result,
                        size_t* result_at) {
  // Bytes before mark belong to the caller; a failure resizes out back to this length.
  const size_t mark = out.size();
  out.append("{\"jsonrpc\":\"2.0\"");
  Error err;
  if (auto* req = std::get_if<Request>(&msg)) {
    if (req->id.IsValid()) {
      out.append(",\"id\":");
      AppendId(out, req->id);
    }
    if (!req->method.empty()) {
      out.append(",\"method\":");
      AppendJSONString(out, req->method);
    }
    if (!req->params.empty()) {
      out.append(",\"params\":");
      err = AppendCompactJSON(out, req->params.View());
    }
  } else {
    const auto& resp = std::get<Response>(msg);
    if (resp.id.IsValid()) {
      out.append(",\"id\":");
      AppendId(out, resp.id);
    }
    if (!resp.result.empty()) {
      out.append(",\"result\":");
      std::string_view text = resp.result.View();
      if (result && text.size() >= kSeparateResultBytes) {
        // A large result is handed over by reference only when it is both valid and compact. Valid
        // text with extra spaces falls through to the compacting copy, and invalid text fails the
        // message. The recorded offset is just after "result":, where the caller must put the
        // text.
        auto compact = IsCompactJSON(text);
        if (!compact.Ok()) {
          err = compact.Error();
        } else if (compact.Value()) {
          *result = text;
          *result_at = out.size();
        } else {
          err = AppendCompactJSON(out, text);
        }
      } else {
        err = AppendCompactJSON(out, text);
      }
    }
    // Result and error are tested separately, so a response holding both is written with both.
    if (!err && resp.error) {
      WireError w = ToWireError(resp.error);
      out.append(",\"error\":{\"code\":");
      out.append(std::to_string(w.code));
      out.append(",\"message\":");
      AppendJSONString(out, w.message);
      out.push_back('}');
    }
  }
  if (err) {
    out.resize(mark);
    if (result) *result = std::string_view();
    return Error::Wrap(err, "marshaling jsonrpc message");
  }
  out.push_back('}');
  return Error();
}

}  // namespace

Error AppendMessage(std::string& out, const Message& msg) {
  return AppendMessageImpl(out, msg, nullptr, nullptr);
}

// *result is emptied first because it is set only for a large compact result, and *result_at is
// written only then. The view refers to text held by msg, so msg must be kept until that text has
// been used.
Error AppendMessageAround(std::string& out, const Message& msg, std::string_view* result,
                          size_t* result_at) {
  *result = std::string_view();
  return AppendMessageImpl(out, msg, result, result_at);
}

core::Result<std::string> EncodeMessage(const Message& msg) {
  std::string out;
  if (auto e = AppendMessage(out, msg)) return e;
  return out;
}

core::Result<Message> DecodeMessage(std::string_view data) {
  return DecodeMessage(std::string(data));
}

core::Result<Message> DecodeMessage(std::string body) {
  // Shared ownership lets the params and result slices outlive this call. The view s must be taken
  // after the move, because moving a short string can change where its bytes lie.
  auto buf = std::make_shared<const std::string>(std::move(body));
  const std::string_view s = *buf;
  // The code below relies on this check: valid text holds at least one value, so s[start] is in
  // range.
  if (auto e = ValidateJSON(s)) return Error::Wrap(e, "unmarshaling jsonrpc message");

  WireRecord w;
  size_t start = jsontext::SkipSpace(s, 0);
  Kind top = jsontext::KindOf(s[start]);
  // A top-level null leaves the record empty and so fails at the version test, not here.
  if (top == Kind::kObject) {
    Error err = jsontext::ForEachMember(s, [&](std::string key, std::string_view v) {
      if (key == "jsonrpc") return DecodeString(v, "jsonrpc", &w.version);
      if (key == "id") {
        // For id, params, result and error a repeated member replaces the earlier one.
        w.id = v;
      } else if (key == "method") {
        return DecodeString(v, "method", &w.method);
      } else if (key == "params") {
        w.params = v;
      } else if (key == "result") {
        w.result = v;
      } else if (key == "error") {
        w.error = v;
      }
      return Error();
    });
    if (err) return Error::Wrap(err, "unmarshaling jsonrpc message");
  } else if (top != Kind::kNull) {
    return Error::New(std::string("unmarshaling jsonrpc message: cannot unmarshal ") +
                      jsontext::KindName(top) + " into a message object");
  }

  if (w.version != kVersion)
    return Error::New("invalid message version tag " + w.version + " expected " +
                      std::string(kVersion));

  ID id;
  if (!w.id.empty()) {
    Kind k = jsontext::KindOf(w.id[0]);
    switch (k) {
      // An id of null counts as no id: with a method the message is a notification, without one it
      // is an invalid request.
      case Kind::kNull:
        break;
      case Kind::kNumber:
        // Fractions are cut off, so an id of 7.9 becomes 7, and 1e2 becomes 100.
        id = ID::Int64(TruncateToInt64(ParseNumber(w.id)));
        break;
      case Kind::kString:
        id = ID::String(jsontext::DecodeString(w.id));
        break;
      default:
        return Error::New(std::string("invalid message id type <") + GoTypeName(k) + ">" +
                          PlainText(w.id));
    }
  }

  auto slice = [&](std::string_view part) {
    // An absent part has a null data pointer, from which no offset into the buffer can be
    // computed.
    if (part.empty()) return RawJSON();
    return RawJSON(buf, static_cast<size_t>(part.data() - s.data()), part.size());
  };

  // A non-empty method makes the message a request, even if it has a result or an error; those are
  // then dropped.
  if (!w.method.empty()) {
    Request req;
    req.id = std::move(id);
    req.method = std::move(w.method);
    req.params = slice(w.params);
    return Message(std::move(req));
  }
  if (!id.IsValid()) return ErrInvalidRequest();

  Response resp;
  resp.id = std::move(id);
  // A result of null is kept as the text null, and a response with neither result nor error is
  // accepted.
  resp.result = slice(w.result);
  if (!w.error.empty()) {
    if (auto e = DecodeErrorObject(w.error, &resp.error))
      return Error::Wrap(e, "unmarshaling jsonrpc message");
  }
  return Message(std::move(resp));
}

}  // namespace jprov::jsonrpc2
