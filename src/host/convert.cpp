/*
 * Translates between the engine's records and the protobuf messages of the provider protocol, in
 * both directions. Evaluate and dependency answers can also be written straight to wire bytes, as
 * a list of pieces, falling back to messages for input the direct writer cannot reproduce exactly.
 * Direct writing takes three steps that must agree: a check that the input fits, a count of the
 * content's size, and a writer that appends just that many bytes. Struct text is made valid UTF-8
 * during conversion, while plain fields such as a dependency's name are copied as they are and
 * repaired later.
 */
#include "host/convert.h"

#include "progress/progress.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>

#include "core/format.h"
#include "core/log.h"
#include "core/memory.h"
#include "library.pb.h"
#include "records/base64.h"

namespace jprov::provider {

namespace {

using nlohmann::json;

// Deep enough for any real answer, shallow enough that the recursion cannot exhaust the stack.
constexpr int kMaxValueDepth = 1000;

core::Error ValueToWire(const Value& v, google::protobuf::Value* out, int depth);

// The value is converted into a local first, so a failing one adds no entry. A repaired key can
// equal the key of another entry; the assignment then replaces the earlier value instead of
// failing.
core::Error MapEntryToWire(const std::string& key, const Value& v, google::protobuf::Struct* out,
                           int depth) {
  google::protobuf::Value wv;
  if (auto err = ValueToWire(v, &wv, depth)) return err;
  (*out->mutable_fields())[core::ValidUTF8(key) ? key : core::ToValidUTF8(key)] = std::move(wv);
  return core::Error();
}

core::Error ValueToWire(const Value& v, google::protobuf::Value* out, int depth) {
  // The test comes before the value is looked at, so depth 1000 still passes and 1001 is refused.
  // A value converted on its own starts at 0, the values of a map at 1, and each array or object
  // adds one.
  if (depth > kMaxValueDepth) {
    return core::Error::New("invalid value: nested deeper than " + std::to_string(kMaxValueDepth) +
                            " levels");
  }
  switch (v.type()) {
    case json::value_t::null:
      out->set_null_value(google::protobuf::NULL_VALUE);
      return core::Error();
    case json::value_t::boolean:
      out->set_bool_value(v.get<bool>());
      return core::Error();
    case json::value_t::number_integer:
      // The protobuf Value knows no integers, so numbers travel as doubles. Above 2^53 they may
      // round: 9007199254740993 is sent as 9007199254740992.
      out->set_number_value(static_cast<double>(v.get<int64_t>()));
      return core::Error();
    case json::value_t::number_unsigned:
      out->set_number_value(static_cast<double>(v.get<uint64_t>()));
      return core::Error();
    case json::value_t::number_float:
      out->set_number_value(v.get<double>());
      return core::Error();
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      out->set_string_value(core::ValidUTF8(s) ? s : core::ToValidUTF8(s));
      return core::Error();
    }
    case json::value_t::binary:
      // The protobuf Value has no kind for bytes, so they go as base64 text. FromWireValue cannot
      // tell that text from any other string and does not decode it.
      out->set_string_value(Base64Encode(v.get_binary()));
      return core::Error();
    case json::value_t::array: {
      auto* list = out->mutable_list_value();
      for (const auto& item : v) {
        if (auto err = ValueToWire(item, list->add_values(), depth + 1)) return err;
      }
      return core::Error();
    }
    case json::value_t::object: {
      auto* st = out->mutable_struct_value();
      for (const auto& [k, item] : v.items()) {
        if (auto err = MapEntryToWire(k, item, st, depth + 1)) return err;
      }
      return core::Error();
    }
    // A discarded value is what a failed parse leaves behind. It leaves the switch and becomes the
    // "invalid type" error.
    case json::value_t::discarded:
      break;
  }
  return core::Error::New(std::string("invalid type: ") + v.type_name());
}

// Not an exact inverse of ValueToWire: a value with no kind set reads as null, and numbers return
// as floating point, so an integer 3 that was sent comes back as 3.0.
Value FromWireValue(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      return nullptr;
    case google::protobuf::Value::kNumberValue:
      return v.number_value();
    case google::protobuf::Value::kStringValue:
      return v.string_value();
    case google::protobuf::Value::kBoolValue:
      return v.bool_value();
    case google::protobuf::Value::kStructValue: {
      json obj = json::object();
      for (const auto& [k, item] : v.struct_value().fields()) obj[k] = FromWireValue(item);
      return obj;
    }
    case google::protobuf::Value::kListValue: {
      json arr = json::array();
      for (const auto& item : v.list_value().values()) arr.push_back(FromWireValue(item));
      return arr;
    }
  }
  return nullptr;
}

// The map itself counts as level 0, hence depth 1 for its values. After an error, out keeps the
// entries converted so far, so the callers here give up the whole message.
core::Error MapToStruct(const AnyMap& m, google::protobuf::Struct* out) {
  for (const auto& [k, v] : m) {
    if (auto err = MapEntryToWire(k, v, out, 1)) return err;
  }
  return core::Error();
}

void StringToWire(const std::string& v, google::protobuf::Value* out) {
  out->set_string_value(core::ValidUTF8(v) ? v : core::ToValidUTF8(v));
}

// The generic extras, then the typed ones over them (as Dep::AllExtras has it), written
// straight into the Struct.
core::Error ExtrasToWire(const Dep& d, google::protobuf::Struct* out) {
  // The generic extras must go first. The typed ones below assign to the same keys and so replace
  // a generic "groupId" or "pomPath".
  if (auto err = MapToStruct(d.Extras(), out)) return err;
  auto& fields = *out->mutable_fields();
  if (const MavenExtras* maven = d.Maven()) {
    StringToWire(maven->group_id, &fields["groupId"]);
    StringToWire(maven->artifact_id, &fields["artifactId"]);
    StringToWire(maven->pom_path, &fields["pomPath"]);
  }
  if (d.base_dep) {
    google::protobuf::Value& base = fields["baseDep"];
    // A generic extra named "baseDep" may already stand here. Clearing it keeps its fields from
    // mixing with those of the typed base dependency.
    base.Clear();
    auto& base_fields = *base.mutable_struct_value()->mutable_fields();
    StringToWire(d.base_dep->name, &base_fields["name"]);
    StringToWire(d.base_dep->version, &base_fields["version"]);
    // A chain of base dependencies nests one "extras" struct inside the next. mutable_struct_value
    // creates the struct even when there is nothing to put in it, which is why PutBaseDep writes
    // "extras" unconditionally.
    if (auto err = ExtrasToWire(*d.base_dep, base_fields["extras"].mutable_struct_value()))
      return err;
  }
  return core::Error();
}

// The indirect flag is a parameter because keys of a dependency tree are sent with false, while
// flat lists pass the record's own flag. mutable_extras marks the field as present even when it
// stays empty, and PutDep relies on that.
core::Error DepToWire(const Dep& d, bool indirect, ::provider::Dependency* out) {
  out->set_name(d.name);
  out->set_version(d.version);
  out->set_classifier(d.Classifier());
  out->set_type(d.Type());
  out->set_resolvedidentifier(d.ResolvedIdentifier());
  out->set_fileuriprefix(d.FileUriPrefix());
  out->set_indirect(indirect);
  for (const auto& l : d.GetLabels()) out->add_labels(l);
  return ExtrasToWire(d, out->mutable_extras());
}

// Each child is converted in place inside its parent's message, so the recursion is as deep as the
// tree. An error leaves out half filled, and it is passed up through every level.
core::Error DagItemToWire(const DepDAGItem& item, ::provider::DependencyDAGItem* out) {
  if (auto err = DepToWire(item.dep, false, out->mutable_key())) return err;
  for (const auto& child : item.added_deps) {
    if (auto err = DagItemToWire(child, out->add_addeddeps())) return err;
  }
  return core::Error();
}

// Truncation toward zero without the undefined cast of NaN or out-of-range values.
int TruncToInt(double d) {
  if (std::isnan(d)) return 0;
  // The bounds lie one past the int range because truncation comes after them: 2147483647.9 still
  // becomes 2147483647 and -2147483648.9 becomes -2147483648. Infinities are caught here as well.
  if (d >= 2147483648.0) return std::numeric_limits<int>::max();
  if (d <= -2147483649.0) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

// google.protobuf.Struct and Value are walked through their own accessors: to reflection their
// map is a repeated field of entry messages, which it builds as a copy of the whole map on
// first access (for a large answer, a second answer's worth of memory and time).
bool ValueValid(const google::protobuf::Value& v, int depth);

// Depth counts message levels: an entry and the value inside it make two, which is why the values
// get depth + 2. Beyond the limit the walk stops and reports the rest as valid.
bool StructValid(const google::protobuf::Struct& s, int depth) {
  if (depth > kMaxValueDepth + 10) return true;  // deeper than anything this side builds
  for (const auto& [k, v] : s.fields())
    if (!core::ValidUTF8(k) || !ValueValid(v, depth + 2)) return false;
  return true;
}

bool ValueValid(const google::protobuf::Value& v, int depth) {
  if (depth > kMaxValueDepth + 10) return true;
  switch (v.kind_case()) {
    case google::protobuf::Value::kStringValue:
      return core::ValidUTF8(v.string_value());
    case google::protobuf::Value::kStructValue:
      return StructValid(v.struct_value(), depth + 1);
    case google::protobuf::Value::kListValue:
      for (const auto& item : v.list_value().values())
        if (!ValueValid(item, depth + 2)) return false;
      return true;
    default:
      return true;
  }
}

void FixValue(google::protobuf::Value* v, int depth);

// Steps through the depths just as StructValid does, so text that the check refuses is also within
// reach of the repair.
void FixStruct(google::protobuf::Struct* s, int depth) {
  if (depth > kMaxValueDepth + 10) return;
  auto* fields = s->mutable_fields();
  // Bad keys are collected first and replaced after the loop, because erasing and inserting while
  // iterating would disturb the iteration.
  std::vector<std::string> bad_keys;
  for (auto& [k, v] : *fields) {
    FixValue(&v, depth + 2);
    if (!core::ValidUTF8(k)) bad_keys.push_back(k);
  }
  for (const auto& k : bad_keys) {
    auto it = fields->find(k);
    // The value is moved out before erase destroys its entry. If two keys become the same text
    // once repaired, the one handled later keeps the place.
    google::protobuf::Value v = std::move(it->second);
    fields->erase(it);
    (*fields)[core::ToValidUTF8(k)] = std::move(v);
  }
}

void FixValue(google::protobuf::Value* v, int depth) {
  if (depth > kMaxValueDepth + 10) return;
  switch (v->kind_case()) {
    case google::protobuf::Value::kStringValue:
      if (!core::ValidUTF8(v->string_value()))
        v->set_string_value(core::ToValidUTF8(v->string_value()));
      return;
    case google::protobuf::Value::kStructValue:
      FixStruct(v->mutable_struct_value(), depth + 1);
      return;
    case google::protobuf::Value::kListValue:
      for (auto& item : *v->mutable_list_value()->mutable_values()) FixValue(&item, depth + 2);
      return;
    default:
      return;
  }
}

// Map fields are repeated entry messages to reflection, so their keys are string fields too.
bool AllValidUtF8(const google::protobuf::Message& m, int depth) {
  using google::protobuf::FieldDescriptor;
  if (depth > kMaxValueDepth + 10) return true;  // deeper than anything this side builds
  // Struct and Value are picked out before any reflection is used, also when they turn up as
  // fields of other messages, since this function calls itself for each submessage.
  if (const auto* s = dynamic_cast<const google::protobuf::Struct*>(&m)) return StructValid(*s, depth);
  if (const auto* v = dynamic_cast<const google::protobuf::Value*>(&m)) return ValueValid(*v, depth);
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields names just the fields that are set, so an absent submessage is not visited.
  refl->ListFields(m, &fields);
  // Reflection may return a reference to this buffer when a string is not stored as a std::string,
  // so it has to live as long as the reference is in use.
  std::string scratch;
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i)
          if (!AllValidUtF8(refl->GetRepeatedMessage(m, f, i), depth + 1)) return false;
      } else if (!AllValidUtF8(refl->GetMessage(m, f), depth + 1)) {
        return false;
      }
    } else if (f->type() == FieldDescriptor::TYPE_STRING) {  // bytes stay bytes
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i)
          if (!core::ValidUTF8(refl->GetRepeatedStringReference(m, f, i, &scratch))) return false;
      } else if (!core::ValidUTF8(refl->GetStringReference(m, f, &scratch))) {
        return false;
      }
    }
  }
  return true;
}

void MakeValidUtF8(google::protobuf::Message* m, int depth) {
  using google::protobuf::FieldDescriptor;
  if (depth > kMaxValueDepth + 10) return;
  if (auto* s = dynamic_cast<google::protobuf::Struct*>(m)) return FixStruct(s, depth);
  if (auto* v = dynamic_cast<google::protobuf::Value*>(m)) return FixValue(v, depth);
  const auto* refl = m->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // With the set fields alone in this list, the MutableMessage calls below reach existing
  // submessages and do not bring new empty ones into being.
  refl->ListFields(*m, &fields);
  std::string scratch;
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(*m, f); ++i)
          MakeValidUtF8(refl->MutableRepeatedMessage(m, f, i), depth + 1);
      } else {
        MakeValidUtF8(refl->MutableMessage(m, f), depth + 1);
      }
    } else if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(*m, f); ++i) {
          const std::string& v = refl->GetRepeatedStringReference(*m, f, i, &scratch);
          if (!core::ValidUTF8(v)) refl->SetRepeatedString(m, f, i, core::ToValidUTF8(v));
        }
      } else {
        const std::string& v = refl->GetStringReference(*m, f, &scratch);
        if (!core::ValidUTF8(v)) refl->SetString(m, f, core::ToValidUTF8(v));
      }
    }
  }
}

}  // namespace

void MakeValidUTF8(google::protobuf::Message* m) {
  // The read-only walk goes first, so a message with nothing to replace is not modified. Null is
  // accepted and ignored. The helper MakeValidUtF8 differs from this function's name in the case
  // of one letter.
  if (m != nullptr && !AllValidUtF8(*m, 0)) MakeValidUtF8(m, 0);
}

core::Result<google::protobuf::Value> ValueToWire(const Value& v) {
  google::protobuf::Value out;
  if (auto err = ValueToWire(v, &out, 0)) return err;
  return out;
}

core::Result<google::protobuf::Struct> MapToStruct(const AnyMap& m) {
  google::protobuf::Struct out;
  if (auto err = MapToStruct(m, &out)) return err;
  return out;
}

Value ValueFromWire(const google::protobuf::Value& v) { return FromWireValue(v); }

// Null stands for an absent Struct and gives an empty map, which lets DepFromWire pass null when
// there are no extras.
AnyMap StructToMap(const google::protobuf::Struct* s) {
  AnyMap out;
  if (s == nullptr) return out;
  for (const auto& [k, v] : s->fields()) out.emplace(k, FromWireValue(v));
  return out;
}

InitConfig InitConfigFromWire(const ::provider::Config& wire) {
  InitConfig c;
  c.location = wire.location();
  c.dependency_path = wire.dependencypath();
  c.analysis_mode = wire.analysismode().empty() ? kFullAnalysisMode : wire.analysismode();
  if (wire.has_providerspecificconfig()) {
    c.provider_specific_config = StructToMap(&wire.providerspecificconfig());
  }
  // A message without a proxy returns the default instance, so c.proxy is set in that case too,
  // holding three empty strings.
  Proxy p;
  p.http_proxy = wire.proxy().httpproxy();
  p.https_proxy = wire.proxy().httpsproxy();
  p.no_proxy = wire.proxy().noproxy();
  c.proxy = std::move(p);
  c.pipe_name = wire.languageserverpipe();
  // The wire "initialized" is not read: a client is initialised when it is handed a pipe.
  c.initialized = !c.pipe_name.empty();
  return c;
}

::provider::InitResponse InitResponseToWire(int64_t id, const InitConfig& settled) {
  ::provider::InitResponse r;
  r.set_successful(true);
  r.set_id(id);
  // Calling mutable_builtinconfig marks the field as present even if nothing is put into it. The
  // dependency path is sent along with a location and not on its own.
  auto* builtin = r.mutable_builtinconfig();
  if (!settled.location.empty()) {
    builtin->set_location(settled.location);
    builtin->set_dependencypath(settled.dependency_path);
  }
  return r;
}

::provider::InitResponse InitFailureToWire(const core::Error& err) {
  ::provider::InitResponse r;
  r.set_error(err.Message());
  r.set_successful(false);
  return r;
}

::provider::Capability CapabilityToWire(const Capability& cap) {
  ::provider::Capability w;
  w.set_name(cap.name);
  return w;
}

::provider::CapabilitiesResponse CapabilitiesToWire(const std::vector<Capability>& caps) {
  ::provider::CapabilitiesResponse r;
  for (const auto& c : caps) *r.add_capabilities() = CapabilityToWire(c);
  return r;
}

namespace {

// Effort and line number are set when they hold a value, so a 0 is sent and differs from none.
// Links and variables are added to whatever wi already contains, so a reused message must be
// cleared first.
core::Error IncidentToWire(const IncidentContext& inc, ::provider::IncidentContext* wi) {
  wi->set_fileuri(inc.file_uri);
  if (inc.effort) wi->set_effort(*inc.effort);
  if (inc.line_number) wi->set_linenumber(*inc.line_number);
  if (inc.code_location) *wi->mutable_codelocation() = LocationToWire(*inc.code_location);
  // mutable_variables makes the field present even for an incident without variables.
  // PutIncidentFields writes field 5 unconditionally to match.
  if (auto err = MapToStruct(inc.variables, wi->mutable_variables())) return err;
  for (const auto& l : inc.links) {
    auto* wl = wi->add_links();
    wl->set_url(l.url);
    wl->set_title(l.title);
  }
  wi->set_isdependencyincident(inc.is_dependency_incident);
  return core::Error();
}

}  // namespace

// Leaves r intact, so the records and their messages exist side by side in full. The overload for
// an rvalue releases the records as it goes.
core::Result<::provider::ProviderEvaluateResponse> EvaluateResponseToWire(
    const ProviderEvaluateResponse& r) {
  // Pending incidents are built as they are taken, which a const answer cannot do.
  if (r.pending) return core::Error::New("an answer with pending incidents must be moved");
  ::provider::ProviderEvaluateResponse w;
  w.set_matched(r.matched);
  if (auto err = MapToStruct(r.template_context, w.mutable_templatecontext())) return err;
  w.mutable_incidentcontexts()->Reserve(static_cast<int>(r.incidents.size()));
  for (const auto& inc : r.incidents) {
    if (auto err = IncidentToWire(inc, w.add_incidentcontexts())) return err;
  }
  return w;
}

core::Result<::provider::ProviderEvaluateResponse> EvaluateResponseToWire(
    ProviderEvaluateResponse&& r) {
  ::provider::ProviderEvaluateResponse w;
  w.set_matched(r.matched);
  if (auto err = MapToStruct(r.template_context, w.mutable_templatecontext())) return err;
  w.mutable_incidentcontexts()->Reserve(static_cast<int>(r.incidents.size()));
  for (auto& inc : r.incidents) {
    if (auto err = IncidentToWire(inc, w.add_incidentcontexts())) return err;
    // Emptying each record once its message is built keeps the two complete copies from being in
    // memory together. It also means that an error leaves r partly emptied.
    inc = IncidentContext();
  }
  // The incidents already built go out first, then the pending ones. Each pending incident is a
  // temporary that is gone again before the next one is taken.
  if (r.pending) {
    for (size_t i = 0, n = r.pending->Size(); i < n; ++i) {
      if (auto err = IncidentToWire(r.pending->Take(i), w.add_incidentcontexts())) return err;
    }
    r.pending.reset();
  }
  return w;
}

size_t WireBytes::Size() const {
  size_t n = 0;
  for (const auto& p : pieces) n += p->size();
  return n;
}

// The sizes are added up first, so the joined string is allocated once, however many pieces there
// are.
std::string WireBytes::Joined() const {
  std::string out;
  out.reserve(Size());
  for (const auto& p : pieces) out += *p;
  return out;
}

namespace {

using google::protobuf::internal::WireFormatLite;

// Pieces start small for small answers and double up to kPieceSize.
constexpr size_t kFirstPieceSize = 64 << 10;
// From 64 KiB the size is reached in seven doublings: 128 KiB, 256 KiB and so on up to 8 MiB. A
// single item larger than that still gets one piece big enough to hold it.
constexpr size_t kPieceSize = 8 << 20;
// About the least an incident takes on the wire (its file URI alone); it only sizes the first
// piece of a large answer, whose unwritten pages cost nothing.
constexpr size_t kLeastIncidentBytes = 64;
// Past this many incidents the answer is written on several threads.
constexpr size_t kParallelIncidents = 20000;
// The calling thread counts as one of these, so at most three more are started.
constexpr unsigned kMaxWriteThreads = 4;

// Appends to a list of pieces of up to kPieceSize bytes. Each is reserved whole, which takes
// address space only (pages are touched as they are written), and then only appended to: never
// zero-filled first, never moved.
class PieceFiller {
 public:
  // expected: a low estimate of the bytes to come, for the size of the first piece.
  explicit PieceFiller(WireBytes* out, size_t expected = 0)
      : out_(out), next_size_(std::clamp(expected, kFirstPieceSize, kPieceSize)) {}
  // The piece to append the next n bytes to; one of its own when they do not fit.
  std::string& Room(size_t n) {
    // The capacity decides, so appending up to n bytes never makes a piece reallocate. When n does
    // not fit, the rest of the current piece stays unused and a new one is begun, which keeps an
    // item whole within one piece.
    if (!piece_ || piece_->size() + n > piece_->capacity()) {
      auto p = std::make_unique<std::string>();
      // Whole 2 MiB pages, malloc's bytes included: kPieceSize at most.
      core::ReserveOnHugePages(*p, std::max(next_size_ - core::kMappedBlockOverhead, n));
      next_size_ = std::min(kPieceSize, next_size_ * 2);
      piece_ = p.get();
      // The list holds pointers to the strings, so piece_ stays valid when the vector itself grows
      // and moves its elements.
      out_->pieces.push_back(std::move(p));
    }
    return *piece_;
  }
  void Append(std::string_view bytes) { Room(bytes.size()).append(bytes); }

 private:
  // Not owned: the WireBytes must outlive the filler. piece_ points at the last piece added
  // through this filler and is null until the first call of Room.
  WireBytes* out_;
  std::string* piece_ = nullptr;
  size_t next_size_;
};

// The wire's text rule for the strings incidentToWire copies as they are (the Struct
// conversion applies it to its keys and strings itself).
void MakeIncidentValid(::provider::IncidentContext* wi) {
  if (!core::ValidUTF8(wi->fileuri())) wi->set_fileuri(core::ToValidUTF8(wi->fileuri()));
  for (auto& l : *wi->mutable_links()) {
    if (!core::ValidUTF8(l.url())) l.set_url(core::ToValidUTF8(l.url()));
    if (!core::ValidUTF8(l.title())) l.set_title(core::ToValidUTF8(l.title()));
  }
}

// ---- Incidents written straight to bytes ----
// Building a message per incident (its variables a Struct of map entries, sorted again to be
// written deterministically) was most of the cost of a large answer. The bytes written here are
// those of protobuf's deterministic serialisation of the message IncidentToWire builds: fields
// in number order, proto3 scalars only when not zero, optional and oneof fields whenever set,
// map entries in key order with key and value always written. Incidents this cannot write
// exactly take the message way: a key or text the text rule would change (replaced keys may
// collide), nesting deeper than kDirectDepth, a binary or discarded value.
constexpr int kDirectDepth = 32;

// One byte carries seven bits: 127 takes one byte, 128 and 300 take two, and the largest uint64_t
// takes ten.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The low seven bits go first, and a set top bit says that more follow: 300 is written as 0xAC
// 0x02. The loop must run as often as the one in VarintSize, because lengths are written before
// the content they count.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field numbers here are all below 16: a tag is one byte.
void PutTag(std::string& out, int field, WireFormatLite::WireType type) {
  // A tag is the field number times eight plus the wire type, so field 5 with a length is 0x2A.
  // Field 16 would need a second byte and break the 1 that LenFieldSize adds for the tag.
  out.push_back(static_cast<char>(WireFormatLite::MakeTag(field, type)));
}

// Tag, length and content: 200 bytes of content make 1 + 2 + 200 = 203, as a length from 128 up
// takes two bytes itself.
size_t LenFieldSize(size_t len) { return 1 + VarintSize(len) + len; }

// Writes no more than the tag and the length. The caller must append exactly len bytes next, or a
// reader would take what follows for the wrong fields.
void PutLenField(std::string& out, int field, size_t len) {
  PutTag(out, field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  PutVarint(out, len);
}

void PutString(std::string& out, int field, std::string_view s) {
  PutLenField(out, field, s.size());
  out.append(s);
}

// The bits are copied out with memcpy and sent lowest byte first, whatever the byte order of the
// machine. With its tag a double takes nine bytes, the 9 used in ValueSize and PositionSize.
void PutDouble(std::string& out, int field, double d) {
  PutTag(out, field, WireFormatLite::WIRETYPE_FIXED64);
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>(bits >> (8 * k)));
}

// A false answer is no error. It sends the whole incident or dependency through the message
// conversion, which replaces invalid text, encodes binary values and allows far deeper nesting.
bool DirectValueFits(const Value& v, int depth) {
  if (depth > kDirectDepth) return false;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return true;
    case json::value_t::string:
      return core::ValidUTF8(v.get_ref<const std::string&>());
    case json::value_t::array:
      return std::all_of(v.begin(), v.end(),
                         [&](const Value& item) { return DirectValueFits(item, depth + 1); });
    case json::value_t::object:
      for (const auto& [k, item] : v.items())
        if (!core::ValidUTF8(k) || !DirectValueFits(item, depth + 1)) return false;
      return true;
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return false;
}

bool DirectIncidentFits(const IncidentContext& inc) {
  if (!core::ValidUTF8(inc.file_uri)) return false;
  for (const auto& l : inc.links)
    if (!core::ValidUTF8(l.url) || !core::ValidUTF8(l.title)) return false;
  for (const auto& [k, v] : inc.variables)
    if (!core::ValidUTF8(k) || !DirectValueFits(v, 1)) return false;
  return true;
}

// Uses the same casts as ValueToWire, so both ways round large integers to the same double.
double NumberOf(const Value& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    default:
      return v.get<double>();
  }
}

// Sizes of the messages' contents (google.protobuf.Value, Struct, map entry).
size_t ValueSize(const Value& v);

// An entry is a message of its own, so its key and value are counted as fields and their sum once
// more as a field. For key "a" with the text "b", the key takes 3 bytes, the value 5, and the
// whole entry 10.
template <typename Entries>
size_t StructSize(const Entries& entries) {
  size_t n = 0;
  for (const auto& [k, item] : entries)
    n += LenFieldSize(LenFieldSize(k.size()) + LenFieldSize(ValueSize(item)));
  return n;
}

size_t ValueSize(const Value& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
      // One tag and one byte. Both are written for null and false too, because a member of a oneof
      // is sent whenever it is set.
      return 2;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return 9;
    case json::value_t::string:
      return LenFieldSize(v.get_ref<const std::string&>().size());
    case json::value_t::array: {
      size_t n = 0;
      for (const auto& item : v) n += LenFieldSize(ValueSize(item));
      // The items are fields of a ListValue, and that message is in turn a field of the Value. An
      // empty array therefore still takes two bytes, a tag and the length 0.
      return LenFieldSize(n);
    }
    case json::value_t::object:
      return LenFieldSize(StructSize(v.items()));
    default:
      return 0;  // not reached: DirectValueFits refused it
  }
}

void PutValue(std::string& out, const Value& v);

// A string value given as a view (an incident's view holds only these).
size_t ValueSize(std::string_view v) { return LenFieldSize(v.size()); }
void PutValue(std::string& out, std::string_view v) { PutString(out, 3, v); }

// Entries go out in the order they come in, so the caller has to supply them by ascending key to
// match the deterministic form. DirectViewFits tests this for views.
template <typename Entries>
void PutStruct(std::string& out, const Entries& entries) {
  for (const auto& [k, item] : entries) {
    // The value is measured before it is written because two lengths ahead of it include its size.
    // Every level measures again what lies below it, so the work grows with the nesting.
    const size_t value = ValueSize(item);
    PutLenField(out, 1, LenFieldSize(k.size()) + LenFieldSize(value));
    PutString(out, 1, k);
    PutLenField(out, 2, value);
    PutValue(out, item);
  }
}

// Must append exactly ValueSize(v) bytes, since the caller has already written that length. A
// change to one of the two functions needs the same change in the other.
void PutValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case json::value_t::null:
      PutTag(out, 1, WireFormatLite::WIRETYPE_VARINT);
      out.push_back(0);
      return;
    case json::value_t::boolean:
      PutTag(out, 4, WireFormatLite::WIRETYPE_VARINT);
      out.push_back(v.get<bool>() ? 1 : 0);
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      PutDouble(out, 2, NumberOf(v));
      return;
    case json::value_t::string:
      PutString(out, 3, v.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      size_t n = 0;
      for (const auto& item : v) n += LenFieldSize(ValueSize(item));
      PutLenField(out, 6, n);
      for (const auto& item : v) {
        PutLenField(out, 1, ValueSize(item));
        PutValue(out, item);
      }
      return;
    }
    case json::value_t::object:
      PutLenField(out, 5, StructSize(v.items()));
      PutStruct(out, v.items());
      return;
    default:
      return;  // not reached: DirectValueFits refused it
  }
}

bool Written(int n) { return n != 0; }  // a proto3 double field holding n (never -0.0)

size_t PositionSize(const engine::Position& p) {
  return (Written(p.line) ? 9 : 0) + (Written(p.character) ? 9 : 0);
}

void PutPosition(std::string& out, int field, const engine::Position& p) {
  // The field is written even when its size is 0, because LocationToWire marks both positions as
  // present whatever they hold.
  PutLenField(out, field, PositionSize(p));
  if (Written(p.line)) PutDouble(out, 1, p.line);
  if (Written(p.character)) PutDouble(out, 2, p.character);
}

size_t LinkSize(const ExternalLinks& l) {
  return (l.url.empty() ? 0 : LenFieldSize(l.url.size())) +
         (l.title.empty() ? 0 : LenFieldSize(l.title.size()));
}

// The IncidentContext message's content, from a record or a view; the text fits (see
// DirectIncidentFits, DirectViewFits).
template <typename Variables>
void PutIncidentFields(std::string& out, std::string_view file_uri,
                       const std::optional<int64_t>& effort,
                       const std::optional<engine::Location>& code_location,
                       const std::optional<int64_t>& line_number, const Variables& variables,
                       const std::vector<ExternalLinks>& links, bool is_dependency_incident) {
  if (!file_uri.empty()) PutString(out, 1, file_uri);
  // An effort of 0 is written as well: what counts is whether the optional holds a value, unlike
  // the plain file URI above, which is left out when empty.
  if (effort) {
    PutTag(out, 2, WireFormatLite::WIRETYPE_VARINT);
    // The cast keeps the bits of a negative number, which then takes ten bytes, as protobuf writes
    // a negative int64.
    PutVarint(out, static_cast<uint64_t>(*effort));
  }
  if (code_location) {
    const auto& loc = *code_location;
    PutLenField(out, 3,
                LenFieldSize(PositionSize(loc.start_position)) +
                    LenFieldSize(PositionSize(loc.end_position)));
    PutPosition(out, 1, loc.start_position);
    PutPosition(out, 2, loc.end_position);
  }
  if (line_number) {
    PutTag(out, 4, WireFormatLite::WIRETYPE_VARINT);
    PutVarint(out, static_cast<uint64_t>(*line_number));
  }
  PutLenField(out, 5, StructSize(variables));
  PutStruct(out, variables);
  for (const auto& l : links) {
    // A link with neither URL nor title still goes out as an empty message, so the number of links
    // is kept.
    PutLenField(out, 6, LinkSize(l));
    if (!l.url.empty()) PutString(out, 1, l.url);
    if (!l.title.empty()) PutString(out, 2, l.title);
  }
  if (is_dependency_incident) {
    PutTag(out, 7, WireFormatLite::WIRETYPE_VARINT);
    out.push_back(1);
  }
}

void PutIncident(std::string& out, const IncidentContext& inc) {
  PutIncidentFields(out, inc.file_uri, inc.effort, inc.code_location, inc.line_number,
                    inc.variables, inc.links, inc.is_dependency_incident);
}

// A view is written directly when its text is valid and its keys strictly ascend (the order
// and uniqueness of the message's map); otherwise the incident is built and goes the usual way.
bool DirectViewFits(const IncidentView& v) {
  if (!core::ValidUTF8(v.file_uri)) return false;
  for (size_t k = 0; k < v.variables.size(); ++k) {
    const auto& [key, value] = v.variables[k];
    if (k > 0 && !(v.variables[k - 1].first < key)) return false;
    if (!core::ValidUTF8(key) || !core::ValidUTF8(value)) return false;
  }
  return true;
}

// This way sends no effort and no links. The shared empty list is const and its initialisation is
// guarded by the language, so several writing threads may use it together.
void PutIncidentView(std::string& out, const IncidentView& v) {
  static const std::vector<ExternalLinks> kNoLinks;
  PutIncidentFields(out, v.file_uri, std::nullopt, v.code_location, v.line_number, v.variables,
                    kNoLinks, v.is_dependency_incident);
}

// ---- Dependency answers written straight to bytes ----
// The same rule as for incidents: the bytes of the message DepToWire builds, serialised
// deterministically after the text rule. A dependency with text the rule would change, extras
// nested deeper than kDirectDepth or a chain of base dependencies longer than that goes the
// message way; so does a tree deeper than that (sizes are counted again at every level).

// The extras as one sorted map: the generic ones, then the typed ones over them.
enum class ExtraKind { kGeneric, kGroupId, kArtifactId, kPomPath, kBaseDep };
// Key and value point into the dependency or at a literal, so an entry is good only while that
// dependency lives unchanged. For the typed kinds value is null, and the text is fetched from the
// dependency by kind.
struct ExtraEntry {
  std::string_view key;
  ExtraKind kind;
  const Value* value;  // kGeneric
};

// Merges the typed keys into the generic ones, which requires Extras() to iterate in ascending key
// order. A Maven dependency with generic "foo", "groupId" and "zed" yields artifactId, foo,
// groupId, pomPath, zed. Sizes and bytes are both produced through this function, so they see the
// same entries in the same order.
template <typename Fn>
void ForEachExtra(const Dep& d, Fn&& fn) {
  // The typed keys in key order.
  ExtraEntry typed[4];
  size_t n = 0;
  if (d.Maven()) typed[n++] = {"artifactId", ExtraKind::kArtifactId, nullptr};
  if (d.base_dep) typed[n++] = {"baseDep", ExtraKind::kBaseDep, nullptr};
  if (d.Maven()) {
    typed[n++] = {"groupId", ExtraKind::kGroupId, nullptr};
    typed[n++] = {"pomPath", ExtraKind::kPomPath, nullptr};
  }
  size_t t = 0;
  for (const auto& [k, v] : d.Extras()) {
    while (t < n && typed[t].key < k) fn(typed[t++]);
    // The generic entry is skipped without advancing t. The typed one follows in the next round or
    // in the loop at the end.
    if (t < n && typed[t].key == k) continue;  // the typed one wins
    fn(ExtraEntry{k, ExtraKind::kGeneric, &v});
  }
  while (t < n) fn(typed[t++]);
}

// chain counts the links to base dependencies, from 0 for the dependency itself. Of a base
// dependency just the name, version and extras are tested, since nothing else of it is sent.
bool DirectExtrasFit(const Dep& d, int chain) {
  if (chain > kDirectDepth) return false;
  for (const auto& [k, v] : d.Extras())
    if (!core::ValidUTF8(k) || !DirectValueFits(v, 1)) return false;
  const MavenExtras* maven = d.Maven();
  if (maven && (!core::ValidUTF8(maven->group_id) || !core::ValidUTF8(maven->artifact_id) ||
                !core::ValidUTF8(maven->pom_path)))
    return false;
  if (d.base_dep && (!core::ValidUTF8(d.base_dep->name) || !core::ValidUTF8(d.base_dep->version) ||
                     !DirectExtrasFit(*d.base_dep, chain + 1)))
    return false;
  return true;
}

// Must cover every string that PutDep writes. A text field added there without a test here would
// go out without the UTF-8 repair that the message way applies.
bool DirectDepFits(const Dep& d) {
  for (const std::string* text : {&d.name, &d.version, &d.Classifier(), &d.Type(),
                                  &d.ResolvedIdentifier(), &d.FileUriPrefix()})
    if (!core::ValidUTF8(*text)) return false;
  for (const auto& l : d.GetLabels())
    if (!core::ValidUTF8(l)) return false;
  return DirectExtrasFit(d, 0);
}

// value is the size of the Value message's content, not of the bare text. Key "name" with the text
// "x" gives 6 bytes for the key and 5 for the value (content 3), so 13 with the entry's own tag
// and length.
size_t EntrySize(std::string_view key, size_t value) {
  return LenFieldSize(LenFieldSize(key.size()) + LenFieldSize(value));
}

// Writes everything of an entry up to the value's content. The caller must append exactly value
// bytes after it.
void PutEntryHead(std::string& out, std::string_view key, size_t value) {
  PutLenField(out, 1, LenFieldSize(key.size()) + LenFieldSize(value));
  PutString(out, 1, key);
  PutLenField(out, 2, value);
}

size_t ExtrasSize(const Dep& d);

// The Struct of a base dependency: extras, name, version.
size_t BaseDepSize(const Dep& base) {
  return EntrySize("extras", LenFieldSize(ExtrasSize(base))) +
         EntrySize("name", LenFieldSize(base.name.size())) +
         EntrySize("version", LenFieldSize(base.version.size()));
}

// ForEachExtra yields the typed kinds only when Maven() or base_dep is set, so the dereferences
// here need no test of their own.
size_t ExtraValueSize(const Dep& d, const ExtraEntry& e) {
  switch (e.kind) {
    case ExtraKind::kGeneric:
      return ValueSize(*e.value);
    case ExtraKind::kGroupId:
      return LenFieldSize(d.Maven()->group_id.size());
    case ExtraKind::kArtifactId:
      return LenFieldSize(d.Maven()->artifact_id.size());
    case ExtraKind::kPomPath:
      return LenFieldSize(d.Maven()->pom_path.size());
    case ExtraKind::kBaseDep:
      return LenFieldSize(BaseDepSize(*d.base_dep));
  }
  return 0;
}

size_t ExtrasSize(const Dep& d) {
  size_t n = 0;
  ForEachExtra(d, [&](const ExtraEntry& e) { n += EntrySize(e.key, ExtraValueSize(d, e)); });
  return n;
}

void PutExtras(std::string& out, const Dep& d);

// "extras", "name" and "version" are in ascending order, as a sorted map would have them. Moving
// one would make the bytes differ from the message way.
void PutBaseDep(std::string& out, const Dep& base) {
  PutEntryHead(out, "extras", LenFieldSize(ExtrasSize(base)));
  PutLenField(out, 5, ExtrasSize(base));
  PutExtras(out, base);
  PutEntryHead(out, "name", LenFieldSize(base.name.size()));
  PutString(out, 3, base.name);
  PutEntryHead(out, "version", LenFieldSize(base.version.size()));
  PutString(out, 3, base.version);
}

// Each case has to append as many bytes as ExtraValueSize reports for that kind, because
// PutEntryHead has already announced the number.
void PutExtras(std::string& out, const Dep& d) {
  ForEachExtra(d, [&](const ExtraEntry& e) {
    PutEntryHead(out, e.key, ExtraValueSize(d, e));
    switch (e.kind) {
      case ExtraKind::kGeneric:
        PutValue(out, *e.value);
        return;
      case ExtraKind::kGroupId:
        PutString(out, 3, d.Maven()->group_id);
        return;
      case ExtraKind::kArtifactId:
        PutString(out, 3, d.Maven()->artifact_id);
        return;
      case ExtraKind::kPomPath:
        PutString(out, 3, d.Maven()->pom_path);
        return;
      case ExtraKind::kBaseDep:
        PutLenField(out, 5, BaseDepSize(*d.base_dep));
        PutBaseDep(out, *d.base_dep);
        return;
    }
  });
}

size_t OptionalStringSize(const std::string& s) { return s.empty() ? 0 : LenFieldSize(s.size()); }

void PutOptionalString(std::string& out, int field, const std::string& s) {
  if (!s.empty()) PutString(out, field, s);
}

// The Dependency message's content; DirectDepFits(d) holds.
size_t DepSize(const Dep& d, bool indirect) {
  size_t n = OptionalStringSize(d.name) + OptionalStringSize(d.version) +
             OptionalStringSize(d.Classifier()) + OptionalStringSize(d.Type()) +
             OptionalStringSize(d.ResolvedIdentifier()) + OptionalStringSize(d.FileUriPrefix()) +
             (indirect ? 2 : 0) + LenFieldSize(ExtrasSize(d));
  // Labels are a repeated field, so an empty one is sent too and counts two bytes. The single
  // strings above are left out when empty.
  for (const auto& l : d.GetLabels()) n += LenFieldSize(l.size());
  return n;
}

void PutDep(std::string& out, const Dep& d, bool indirect) {
  PutOptionalString(out, 1, d.name);
  PutOptionalString(out, 2, d.version);
  PutOptionalString(out, 3, d.Classifier());
  PutOptionalString(out, 4, d.Type());
  PutOptionalString(out, 5, d.ResolvedIdentifier());
  PutOptionalString(out, 6, d.FileUriPrefix());
  if (indirect) {
    PutTag(out, 7, WireFormatLite::WIRETYPE_VARINT);
    out.push_back(1);
  }
  // Extras are field 8 and labels field 9, so they are written in this order even though DepToWire
  // fills in the labels first.
  PutLenField(out, 8, ExtrasSize(d));
  PutExtras(out, d);
  for (const auto& l : d.GetLabels()) PutString(out, 9, l);
}

// m as a length-delimited field of its parent.
std::string FieldBytes(int field, const google::protobuf::Message& m) {
  std::string out;
  {
    // The inner block matters: the coded stream hands its last bytes over to out when it is
    // destroyed, and that has to happen before out is returned.
    google::protobuf::io::StringOutputStream zs(&out);
    google::protobuf::io::CodedOutputStream cs(&zs);
    // Sorts map entries by key, so output from the message way has the same order as bytes written
    // directly.
    cs.SetSerializationDeterministic(true);
    // ByteSizeLong also stores the sizes of the nested messages, which SerializeWithCachedSizes
    // then relies on. The message must not change between the two calls.
    size_t size = m.ByteSizeLong();
    WireFormatLite::WriteTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, &cs);
    cs.WriteVarint32(static_cast<uint32_t>(size));
    m.SerializeWithCachedSizes(&cs);
  }
  return out;
}

// m (after the text rule) as field `field` of its parent, serialised deterministically.
void PutMessageField(std::string& out, int field, google::protobuf::Message& m) {
  MakeValidUTF8(&m);
  out += FieldBytes(field, m);
}

// One dependency as field `field` of its parent.
core::Error PutDepField(std::string& out, int field, const Dep& d, bool indirect) {
  // Nothing is appended to out until the direct check or the conversion has succeeded, so an error
  // leaves it as it was.
  if (DirectDepFits(d)) {
    PutLenField(out, field, DepSize(d, indirect));
    PutDep(out, d, indirect);
    return core::Error();
  }
  ::provider::Dependency w;
  if (auto err = DepToWire(d, indirect, &w)) return err;
  PutMessageField(out, field, w);
  return core::Error();
}

// The answer covers the whole tree: a single dependency that does not fit sends its complete tree
// through messages, not just the branch it is on.
bool DirectItemFits(const DepDAGItem& item, int depth) {
  if (depth > kDirectDepth || !DirectDepFits(item.dep)) return false;
  return std::all_of(item.added_deps.begin(), item.added_deps.end(),
                     [&](const DepDAGItem& c) { return DirectItemFits(c, depth + 1); });
}

// The DependencyDAGItem message's content (every key with indirect false).
size_t ItemSize(const DepDAGItem& item) {
  size_t n = LenFieldSize(DepSize(item.dep, false));
  for (const auto& c : item.added_deps) n += LenFieldSize(ItemSize(c));
  return n;
}

void PutItem(std::string& out, const DepDAGItem& item) {
  PutLenField(out, 1, DepSize(item.dep, false));
  PutDep(out, item.dep, false);
  for (const auto& c : item.added_deps) {
    PutLenField(out, 2, ItemSize(c));
    PutItem(out, c);
  }
}

core::Error PutItemField(std::string& out, int field, const DepDAGItem& item) {
  if (DirectItemFits(item, 0)) {
    PutLenField(out, field, ItemSize(item));
    PutItem(out, item);
    return core::Error();
  }
  ::provider::DependencyDAGItem w;
  if (auto err = DagItemToWire(item, &w)) return err;
  PutMessageField(out, field, w);
  return core::Error();
}

// A response's files (field 3: FileDep, FileDAGDep): for each, `body` writes its list into
// pieces of its own, which go out as they are (no copy of an answer of many megabytes); the
// flat answer wraps it in one DependencyList (field 4), the trees' items are field 4 each.
template <typename Files, typename Body>
core::Result<WireBytes> FilesAnswer(const Files& files, bool wrap_in_list, Body&& body) {
  WireBytes bytes;
  auto head = std::make_unique<std::string>("\x08\x01", 2);  // successful: true
  std::string uri_field;
  for (const auto& [uri, list] : files) {
    uri_field.clear();
    if (!uri.empty()) PutString(uri_field, 3, core::ValidUTF8(uri) ? uri : core::ToValidUTF8(uri));
    // The list is written before its header because the header contains its length. Keeping it in
    // pieces of its own allows the header to be put in front without moving the list.
    WireBytes list_bytes;
    PieceFiller filler(&list_bytes);
    if (auto err = body(filler, list)) return err;
    const size_t size = list_bytes.Size();
    const size_t list_size = wrap_in_list ? LenFieldSize(size) : size;
    // With 300 bytes of list, the wrapped form counts 1 + 2 + 300 = 303. Together with a URI field
    // of 20 bytes the file's length is 323.
    PutLenField(*head, 3, uri_field.size() + list_size);
    *head += uri_field;
    if (wrap_in_list) PutLenField(*head, 4, size);
    bytes.pieces.push_back(std::move(head));
    head = std::make_unique<std::string>();
    for (auto& piece : list_bytes.pieces)
      if (!piece->empty()) bytes.pieces.push_back(std::move(piece));
  }
  // Left over just when there are no files: head then still holds the two bytes for success. After
  // a file it is a fresh empty string and is dropped.
  if (!head->empty()) bytes.pieces.push_back(std::move(head));
  return bytes;
}

// Incidents [from, to) of r (its pending ones when it has them) as repeated field 2 of
// ProviderEvaluateResponse, each released once it is written. One message is reused, so its
// storage is not allocated afresh for each.
core::Error WriteIncidents(ProviderEvaluateResponse& r, size_t from, size_t to, WireBytes* out) {
  // A large answer starts on huge pages right away: pieces that double from a small one would
  // take most of its page faults (each thread's first 4 MiB in 4 KiB pages).
  PieceFiller pieces(out, (to - from) * kLeastIncidentBytes);
  ::provider::IncidentContext wi;
  std::string direct;
  IncidentView view;
  // An incident is written to the scratch string first because its length goes in front of it.
  // Room is then asked for tag, length and content at once, so no incident is split between
  // pieces.
  auto put_direct = [&] {
    std::string& piece = pieces.Room(1 + VarintSize(direct.size()) + direct.size());
    PutLenField(piece, 2, direct.size());
    piece.append(direct);
  };
  // Threads call this with ranges that do not overlap, so one index is handled by one thread. The
  // pending source has to allow calls for different indices at the same time.
  for (size_t i = from; i < to; ++i) {
    // Pending incidents that can be shown as views are written from them, never built.
    if (r.pending && r.pending->View(i, view) && DirectViewFits(view)) {
      direct.clear();
      PutIncidentView(direct, view);
      // Release must wait until PutIncidentView has copied the text the view shows. From then on
      // only the scratch string is needed.
      r.pending->Release(i);
      put_direct();
      continue;
    }
    {
      // The record lives in this inner block, so on the message way it is freed before the message
      // is turned into bytes.
      IncidentContext inc = r.pending ? r.pending->Take(i) : std::move(r.incidents[i]);
      if (DirectIncidentFits(inc)) {
        direct.clear();
        PutIncident(direct, inc);
        put_direct();
        continue;
      }
      // Needed because IncidentToWire adds links and variables to what is there. Without it an
      // incident would carry those of the one before.
      wi.Clear();
      if (auto err = IncidentToWire(inc, &wi)) return err;
    }
    MakeIncidentValid(&wi);
    pieces.Append(FieldBytes(2, wi));
  }
  return core::Error();
}


}  // namespace

core::Result<WireBytes> EvaluateAnswerToBytes(ProviderEvaluateResponse&& r) {
  // ProviderEvaluateResponse: matched (1), the incidents (2), templateContext (3, always there).
  google::protobuf::Struct tc;
  // The template context is converted before any incident is consumed, so an error in it returns
  // with the incidents still in r.
  if (auto err = MapToStruct(r.template_context, &tc)) return err;
  auto tail = std::make_unique<std::string>(FieldBytes(3, tc));

  // When pending incidents are present they alone are counted and written, as WriteIncidents makes
  // the same choice for each index.
  const size_t count = r.pending ? r.pending->Size() : r.incidents.size();
  unsigned threads = 1;
  // hardware_concurrency may return 0 when the number is unknown. The outer max then leaves one
  // thread and keeps the division below valid.
  if (count >= kParallelIncidents)
    threads = std::max(1u, std::min(kMaxWriteThreads, std::thread::hardware_concurrency()));
  // Rounded up so that no incident is left over: 50001 incidents on 4 threads give shares of
  // 12501, 12501, 12501 and 12498.
  const size_t per = (count + threads - 1) / threads;
  std::vector<WireBytes> parts(threads);
  std::vector<core::Error> failures(threads);
  auto work = [&](unsigned t) {
    // An exception that left a thread's function would end the process, so it is turned into an
    // error. Each thread writes to its own slot in parts and failures, and no lock is needed.
    try {
      size_t from = std::min(count, t * per), to = std::min(count, from + per);
      failures[t] = WriteIncidents(r, from, to, &parts[t]);
    } catch (const std::exception& e) {
      failures[t] = core::Error::New(std::string("writing the Evaluate answer: ") + e.what());
    }
  };
  {
    // The threads are joined when this block ends. Everything after it may therefore read parts
    // and failures and release the incidents.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
  }
  // Swapping with an empty vector gives the storage back at once, where clear would keep the
  // capacity while the answer is still being put together.
  std::vector<IncidentContext>().swap(r.incidents);
  r.pending.reset();
  // With several failures the one of the lowest range is returned, not the one that happened
  // first.
  for (const auto& f : failures)
    if (f) return f;

  // The matched field is one tag and one byte, and it is left out when false. This count has to
  // agree with the WriteBool call further down.
  size_t body = (r.matched ? 2 : 0) + tail->size();
  for (const auto& p : parts) body += p.Size();
  // EvaluateResponse: successful (2) true, then the response (3); the error (1) is empty.
  auto head = std::make_unique<std::string>();
  {
    google::protobuf::io::StringOutputStream zs(head.get());
    google::protobuf::io::CodedOutputStream cs(&zs);
    WireFormatLite::WriteBool(2, true, &cs);
    WireFormatLite::WriteTag(3, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, &cs);
    // The length covers what follows it: the matched field in this same piece, the parts and the
    // tail. The head can thus be made only after all incidents are written, though it goes out
    // first.
    cs.WriteVarint64(body);
    if (r.matched) WireFormatLite::WriteBool(1, true, &cs);
  }
  WireBytes out;
  out.pieces.push_back(std::move(head));
  // The parts are added in the order of their ranges, so incidents keep their order whichever
  // thread finishes first.
  for (auto& p : parts)
    for (auto& piece : p.pieces)
      if (!piece->empty()) out.pieces.push_back(std::move(piece));
  out.pieces.push_back(std::move(tail));
  return out;
}

core::Result<::provider::Dependency> DepToWire(const Dep& d) {
  ::provider::Dependency w;
  if (auto err = DepToWire(d, d.indirect, &w)) return err;
  return w;
}

core::Result<::provider::DependencyDAGItem> DepDAGItemToWire(const DepDAGItem& item) {
  ::provider::DependencyDAGItem w;
  if (auto err = DagItemToWire(item, &w)) return err;
  return w;
}

// Unlike DependencyAnswerToBytes, this copies URIs, names and labels unrepaired. Text that may be
// invalid needs MakeValidUTF8 on the result.
core::Result<::provider::DependencyResponse> DependencyResponseToWire(const DepsByFile& deps) {
  ::provider::DependencyResponse r;
  r.set_successful(true);
  for (const auto& [uri, list] : deps) {
    auto* fd = r.add_filedep();
    fd->set_fileuri(uri);
    auto* wl = fd->mutable_list();
    for (const auto& d : list) {
      if (auto err = DepToWire(d, d.indirect, wl->add_deps())) return err;
    }
  }
  return r;
}

core::Result<::provider::DependencyDAGResponse> DependencyDAGResponseToWire(const DAGByFile& dag) {
  ::provider::DependencyDAGResponse r;
  r.set_successful(true);
  for (const auto& [uri, items] : dag) {
    auto* fd = r.add_filedagdep();
    fd->set_fileuri(uri);
    for (const auto& item : items) {
      if (auto err = DagItemToWire(item, fd->add_list())) return err;
    }
  }
  return r;
}

core::Result<::provider::DependencyResponse> DependencyListResponseToWire(const DAGByFile& dag) {
  ::provider::DependencyResponse r;
  r.set_successful(true);
  for (const auto& [uri, items] : dag) {
    auto* fd = r.add_filedep();
    fd->set_fileuri(uri);
    auto* wl = fd->mutable_list();
    // The order ConvertDagItemsToList gives.
    if (auto err = WalkDagPreOrder(items, [&](const DepDAGItem& item) {
          return DepToWire(item.dep, item.dep.indirect, wl->add_deps());
        }))
      return err;
  }
  return r;
}

core::Result<WireBytes> DependencyAnswerToBytes(const DepsByFile& deps) {
  return FilesAnswer(deps, true, [](PieceFiller& out, const std::vector<Dep>& list) {
    // The scratch string is reused, so its storage is not allocated afresh for each dependency.
    // Append then puts the finished dependency into a piece as a whole.
    std::string one;
    for (const auto& d : list) {
      one.clear();
      if (auto err = PutDepField(one, 1, d, d.indirect)) return err;
      out.Append(one);
    }
    return core::Error();
  });
}

// Flattens the trees with the same walk as DependencyListResponseToWire, so the entries come in
// the same order. Each one carries its own indirect flag.
core::Result<WireBytes> DependencyListAnswerToBytes(const DAGByFile& dag) {
  return FilesAnswer(dag, true, [](PieceFiller& out, const std::vector<DepDAGItem>& items) {
    std::string one;
    return WalkDagPreOrder(items, [&](const DepDAGItem& item) {
      one.clear();
      if (auto err = PutDepField(one, 1, item.dep, item.dep.indirect)) return err;
      out.Append(one);
      return core::Error();
    });
  });
}

core::Result<WireBytes> DependencyDAGAnswerToBytes(const DAGByFile& dag) {
  // Without the list wrapper the trees stand directly in the file's message, hence field 4 below
  // where the flat answers use field 1.
  return FilesAnswer(dag, false, [](PieceFiller& out, const std::vector<DepDAGItem>& items) {
    std::string one;
    for (const auto& item : items) {
      one.clear();
      if (auto err = PutItemField(one, 4, item)) return err;
      out.Append(one);
    }
    return core::Error();
  });
}

std::vector<FileChange> FileChangesFromWire(const ::provider::NotifyFileChangesRequest& req) {
  std::vector<FileChange> out;
  out.reserve(req.changes_size());
  for (const auto& c : req.changes()) out.push_back(FileChange{c.uri(), c.content(), c.saved()});
  return out;
}

std::vector<ConditionsByCap> ConditionsFromWire(const ::provider::PrepareRequest& req) {
  std::vector<ConditionsByCap> out;
  out.reserve(req.conditions_size());
  for (const auto& c : req.conditions()) {
    ConditionsByCap cc;
    cc.cap = c.cap();
    cc.conditions.assign(c.conditioninfo().begin(), c.conditioninfo().end());
    out.push_back(std::move(cc));
  }
  return out;
}

// Coordinates are doubles on the wire: 4.7 is read as 4, NaN as 0, and values beyond the int range
// end at its nearest limit.
engine::Location LocationFromWire(const ::provider::Location& wire) {
  engine::Location loc;
  // A missing position is the default instance: 0, 0.
  loc.start_position.line = TruncToInt(wire.startposition().line());
  loc.start_position.character = TruncToInt(wire.startposition().character());
  loc.end_position.line = TruncToInt(wire.endposition().line());
  loc.end_position.character = TruncToInt(wire.endposition().character());
  return loc;
}

::provider::Location LocationToWire(const engine::Location& loc) {
  ::provider::Location w;
  // The mutable_ calls mark both positions as present even at 0, 0. PutPosition copies this by
  // writing an empty field.
  w.mutable_startposition()->set_line(loc.start_position.line);
  w.mutable_startposition()->set_character(loc.start_position.character);
  w.mutable_endposition()->set_line(loc.end_position.line);
  w.mutable_endposition()->set_character(loc.end_position.character);
  return w;
}

// Typed extras do not come back as such: "groupId" or "baseDep" stay ordinary entries of the
// extras map. The details are filled in completely before ShareDetails hands them to the
// dependency.
Dep DepFromWire(const ::provider::Dependency& wire) {
  Dep d;
  d.name = wire.name();
  d.version = wire.version();
  d.indirect = wire.indirect();
  auto details = std::make_shared<DepDetails>();
  details->classifier = wire.classifier();
  details->type = wire.type();
  details->resolved_identifier = wire.resolvedidentifier();
  details->file_uri_prefix = wire.fileuriprefix();
  details->labels.assign(wire.labels().begin(), wire.labels().end());
  details->extras = StructToMap(wire.has_extras() ? &wire.extras() : nullptr);
  d.ShareDetails(std::move(details));
  return d;
}

::provider::ProgressEvent ProgressEventToWire(const progress::Event& e) {
  ::provider::ProgressEvent out;
  out.set_type(::provider::PREPARE);
  auto it = e.metadata.find("providerName");
  // The type is tested first because get would throw on a value that is not a string. A missing or
  // different value leaves the name empty.
  if (it != e.metadata.end() && it->second.is_string())
    out.set_providername(it->second.get<std::string>());
  // Going through uint32_t keeps the low 32 bits of the count, which are then read as signed.
  out.set_filesprocessed(static_cast<int32_t>(static_cast<uint32_t>(e.current)));
  out.set_totalfiles(static_cast<int32_t>(static_cast<uint32_t>(e.total)));
  auto step = e.metadata.find("step");
  if (step != e.metadata.end() && step->second.is_string())
    out.set_step(core::ToValidUTF8(step->second.get<std::string>()));
  out.set_message(core::ToValidUTF8(e.message));
  return out;
}

}  // namespace jprov::provider
