/*
 * Converts YAML text to JSON values and back, and gives record readers typed access to single
 * mapping members. Reading has two stages: yaml-cpp builds a node tree, then a Converter walks it
 * and types the plain scalars. Writing goes through a yaml-cpp emitter and asks the same scalar
 * resolver which strings need quotes, so both directions have to agree on its rules. Exceptions
 * from loading, converting and emitting are turned into error values here.
 */
#include "records/yaml.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/format.h"
#include "records/base64.h"
#include "records/yaml_node.h"

#include <yaml-cpp/depthguard.h>

namespace jprov::provider {

namespace {

using nlohmann::json;

// The root has depth 0, so a node at depth 1000 still converts and one at 1001 is refused.
constexpr int kMaxYamlDepth = 1000;
// Counts visits, not distinct nodes: an aliased node is counted again at each place that refers to
// it.
constexpr size_t kMaxNodes = 100'000;

// Takes no sign and no prefix, and refuses empty text. For base 8 the upper bound is '8',
// exclusive, so "17" passes and "18" fails.
bool AllDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  // One side of the point may be empty, so "1." and ".5" pass, but "." alone does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" stay strings.
    if (exp_digits == 0) return false;
  }
  // Leftover text disqualifies the whole scalar; "1.2.3" stops at the second point and stays a
  // string.
  return i == s.size();
}

// The value of a plain scalar under the YAML 1.2 core schema.
json ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  std::string_view v = s;
  int base = 10;
  // The size check leaves a bare "0x" as a string. "0x1F" gives 31 and "0o17" gives 15, while
  // "017" has no prefix and is read below as decimal 17.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    base = v[1] == 'x' ? 16 : 8;
    v.remove_prefix(2);
    if (!AllDigits(v, base)) return s;
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
    if (ec == std::errc() && p == v.data() + v.size()) {
      // Values that fit are stored as signed, so the JSON number type is unsigned just for those
      // above the int64 maximum.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
      return u;
    }
    // A hex or octal number too large for 64 bits keeps its text, unlike a decimal one, which
    // falls through to the float branch.
    return s;
  }

  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (AllDigits(digits, 10)) {
    // A negative number is parsed with its sign, since the digits of the int64 minimum would not
    // fit without it. A plus sign has to be stripped first because from_chars does not accept one.
    if (negative) {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
      if (ec == std::errc() && p == v.data() + v.size()) return i;
    } else {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return static_cast<int64_t>(u);
        }
        return u;
      }
    }
    // Too large for 64 bits: read as a float, as other YAML readers do.
  }
  if (IsFloatText(s)) {
    std::string_view f = s;
    if (!f.empty() && f[0] == '+') f.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), d);
    // On a range error from_chars still moves p past the number but leaves d unchanged, so the
    // result has to be set by hand below.
    if (p == f.data() + f.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity; underflow as zero.
        bool neg = f[0] == '-';
        bool big =
            f.find_first_of("eE") == std::string_view::npos || f[f.find_first_of("eE") + 1] != '-';
        d = big ? (neg ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity())
                : (neg ? -0.0 : 0.0);
      }
      return d;
    }
  }
  return s;
}

// Names a node's kind in YAML tag form for error messages; scalars fall under the default.
const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      return "!!str";
  }
}

core::Error KindError(const YAML::Node& n, std::string_view key, std::string_view into) {
  std::string msg = "line " + std::to_string(yamlnode::LineOf(n)) + ": cannot unmarshal " +
                    KindName(n) + " into " + std::string(into);
  if (!key.empty()) msg += " (key \"" + std::string(key) + "\")";
  return core::Error::New(msg);
}

// Recursive conversion with one node budget. The count is kept across the whole tree, so an
// instance serves a single top-level conversion.
struct Converter {
  size_t nodes = 0;

  core::Result<json> Convert(const YAML::Node& n, int depth) {
    if (depth > kMaxYamlDepth) {
      return core::Error::New("yaml: document nested deeper than " + std::to_string(kMaxYamlDepth) +
                              " levels");
    }
    // Aliases share a node in the tree but are copied out in full at each use, so a short text
    // with nested aliases could grow exponentially; the count ends that early.
    if (++nodes > kMaxNodes) {
      return core::Error::New("yaml: document expands to more than " + std::to_string(kMaxNodes) +
                              " nodes");
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return json(nullptr);
      case YAML::NodeType::Scalar: {
        const std::string& tag = n.Tag();
        // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 5 becomes a number and "5"
        // stays a string. An explicit int, float, bool or null tag just permits resolving; the
        // text still decides the type.
        if (tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
            tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
          return ResolvePlain(n.Scalar());
        }
        return json(n.Scalar());
      }
      case YAML::NodeType::Sequence: {
        json out = json::array();
        for (const auto& item : n) {
          auto v = Convert(item, depth + 1);
          if (!v.Ok()) return v.Error();
          out.push_back(std::move(v).Value());
        }
        return out;
      }
      case YAML::NodeType::Map: {
        json out = json::object();
        for (const auto& kv : n) {
          const YAML::Node& k = kv.first;
          if (!k.IsScalar() && !k.IsNull()) {
            return core::Error::New("line " + std::to_string(yamlnode::LineOf(k)) +
                                    ": invalid map key: " + KindName(k));
          }
          // Keys are kept as text and are not resolved, so 1 and "1" are the same key; a null key
          // becomes the empty string.
          std::string key = k.IsNull() ? "" : k.Scalar();
          // The value is converted before the repeat check, so a dropped duplicate still uses up
          // node budget and can still fail the document.
          auto v = Convert(kv.second, depth + 1);
          if (!v.Ok()) return v.Error();
          // The first of repeated keys wins, as for lookups.
          if (!out.contains(key)) out[key] = std::move(v).Value();
        }
        return out;
      }
    }
    return json(nullptr);
  }
};

// Writes one value and its children to the emitter. Failures are not reported from here: the
// emitter remembers them and EmitYAML checks once at the end.
void Emit(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out << YAML::Null;
      break;
    case json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      break;
    case json::value_t::number_integer:
      out << std::to_string(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out << std::to_string(v.get<uint64_t>());
      break;
    case json::value_t::number_float: {
      double d = v.get<double>();
      // JSON text has no form for these values; the spellings used are ones ResolvePlain reads
      // back as the same floats.
      if (std::isnan(d)) {
        out << ".nan";
      } else if (std::isinf(d)) {
        out << (d > 0 ? ".inf" : "-.inf");
      } else {
        out << core::FormatFloat(d);
      }
      break;
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Strings such as "true", "12" or the empty string would resolve to another type if written
      // plain, so quotes are forced. For other strings the emitter picks the style.
      if (!ResolvePlain(s).is_string()) {
        out << YAML::DoubleQuoted << s;
      } else {
        out << s;
      }
      break;
    }
    case json::value_t::binary:
      out << Base64Encode(v.get_binary());
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) Emit(out, item);
      out << YAML::EndSeq;
      break;
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        out << YAML::Key;
        // Keys get the same test, so a reader that types its keys still sees a string.
        if (!ResolvePlain(k).is_string()) {
          out << YAML::DoubleQuoted << k;
        } else {
          out << k;
        }
        out << YAML::Value;
        Emit(out, item);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

core::Result<nlohmann::json> ParseYAML(std::string_view text) {
  auto node = yamlnode::Load(text);
  if (!node.Ok()) return node.Error();
  return yamlnode::ToJSON(*node);
}

core::Result<std::string> EmitYAML(const nlohmann::json& value) {
  try {
    YAML::Emitter out;
    Emit(out, value);
    // The emitter reports misuse through its state and does not throw, so its output is not usable
    // until this check has passed.
    if (!out.good()) return core::Error::New("yaml: " + out.GetLastError());
    std::string text = out.c_str();
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
  } catch (const std::exception& e) {
    return core::Error::New(std::string("yaml: ") + e.what());
  }
}

namespace yamlnode {

core::Result<YAML::Node> Load(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so this handler has to stay first for the depth
    // to reach the message.
    return core::Error::New("yaml: document nested deeper than " + std::to_string(e.depth()) +
                            " levels");
  } catch (const YAML::Exception& e) {
    return core::Error::New("yaml: " + std::string(e.what()));
  } catch (const std::exception& e) {
    return core::Error::New("yaml: " + std::string(e.what()));
  }
}

core::Result<nlohmann::json> ToJSON(const YAML::Node& node) {
  try {
    // A fresh Converter gives each call its own node budget, counted from the node passed in.
    Converter c;
    return c.Convert(node, 0);
  } catch (const std::exception& e) {
    return core::Error::New("yaml: " + std::string(e.what()));
  }
}

// Compares keys by their text and returns the first match, the same choice the Converter makes for
// repeated keys. A node that is not a mapping counts as having no members.
YAML::Node Member(const YAML::Node& map, const char* key) {
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

core::Error RequireMap(const YAML::Node& node, std::string_view what) {
  if (!node.IsDefined() || node.IsNull() || node.IsMap()) return core::Error();
  return KindError(node, "", what);
}

// Any scalar is accepted and its text is taken unresolved, so 080 is read as "080". On an error
// out is left unchanged.
core::Error ReadString(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node n = Member(map, key);
  if (!n.IsDefined() || n.IsNull()) return core::Error();
  if (!n.IsScalar()) return KindError(n, key, "string");
  out = n.Scalar();
  return core::Error();
}

core::Error ReadStringList(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
  YAML::Node n = Member(map, key);
  if (!n.IsDefined() || n.IsNull()) return core::Error();
  if (!n.IsSequence()) return KindError(n, key, "[]string");
  // Filled on the side and moved to out at the end, so a bad item halfway does not leave a partial
  // list in the caller's field.
  std::vector<std::string> list;
  for (const auto& item : n) {
    if (item.IsNull()) {
      // A null item becomes an empty string, which keeps the later items at their positions.
      list.emplace_back();
    } else if (item.IsScalar()) {
      list.push_back(item.Scalar());
    } else {
      return KindError(item, key, "string");
    }
  }
  out = std::move(list);
  return core::Error();
}

core::Error ReadAnyMap(const YAML::Node& map, const char* key,
                       std::map<std::string, nlohmann::json>& out) {
  YAML::Node n = Member(map, key);
  if (!n.IsDefined() || n.IsNull()) return core::Error();
  if (!n.IsMap()) return KindError(n, key, "map[string]any");
  auto v = ToJSON(n);
  if (!v.Ok()) return v.Error();
  // The new map replaces the old contents of out and is not merged into them; a failed conversion
  // returns before out is touched.
  std::map<std::string, nlohmann::json> m;
  for (auto& [k, item] : v->items()) m.emplace(k, std::move(item));
  out = std::move(m);
  return core::Error();
}

int LineOf(const YAML::Node& node) {
  try {
    auto mark = node.Mark();
    // yaml-cpp counts lines from zero. Mark() throws for an invalid node, which the handler turns
    // into 0.
    return mark.is_null() ? 0 : mark.line + 1;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace yamlnode

}  // namespace jprov::provider
