#include "host/convert.h"

#include "progress/progress.h"

#include <algorithm>
#include <cmath>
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
#include "library.pb.h"
#include "records/base64.h"

namespace jprov::provider {

namespace {

using nlohmann::json;

// Deep enough for any real answer, shallow enough that the recursion cannot exhaust the stack.
constexpr int kMaxValueDepth = 1000;

core::Error valueToWire(const Value& v, google::protobuf::Value* out, int depth);

core::Error mapEntryToWire(const std::string& key, const Value& v, google::protobuf::Struct* out,
                           int depth) {
  google::protobuf::Value wv;
  if (auto err = valueToWire(v, &wv, depth)) return err;
  (*out->mutable_fields())[core::ValidUTF8(key) ? key : core::ToValidUTF8(key)] = std::move(wv);
  return core::Error();
}

core::Error valueToWire(const Value& v, google::protobuf::Value* out, int depth) {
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
      out->set_string_value(Base64Encode(v.get_binary()));
      return core::Error();
    case json::value_t::array: {
      auto* list = out->mutable_list_value();
      for (const auto& item : v) {
        if (auto err = valueToWire(item, list->add_values(), depth + 1)) return err;
      }
      return core::Error();
    }
    case json::value_t::object: {
      auto* st = out->mutable_struct_value();
      for (const auto& [k, item] : v.items()) {
        if (auto err = mapEntryToWire(k, item, st, depth + 1)) return err;
      }
      return core::Error();
    }
    case json::value_t::discarded:
      break;
  }
  return core::Error::New(std::string("invalid type: ") + v.type_name());
}

Value valueFromWire(const google::protobuf::Value& v) {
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
      for (const auto& [k, item] : v.struct_value().fields()) obj[k] = valueFromWire(item);
      return obj;
    }
    case google::protobuf::Value::kListValue: {
      json arr = json::array();
      for (const auto& item : v.list_value().values()) arr.push_back(valueFromWire(item));
      return arr;
    }
  }
  return nullptr;
}

core::Error mapToStruct(const AnyMap& m, google::protobuf::Struct* out) {
  for (const auto& [k, v] : m) {
    if (auto err = mapEntryToWire(k, v, out, 1)) return err;
  }
  return core::Error();
}

void stringToWire(const std::string& v, google::protobuf::Value* out) {
  out->set_string_value(core::ValidUTF8(v) ? v : core::ToValidUTF8(v));
}

// The generic extras, then the typed ones over them (as Dep::AllExtras has it), written
// straight into the Struct.
core::Error extrasToWire(const Dep& d, google::protobuf::Struct* out) {
  if (auto err = mapToStruct(d.Extras, out)) return err;
  auto& fields = *out->mutable_fields();
  if (d.Maven) {
    stringToWire(d.Maven->GroupID, &fields["groupId"]);
    stringToWire(d.Maven->ArtifactID, &fields["artifactId"]);
    stringToWire(d.Maven->PomPath, &fields["pomPath"]);
  }
  if (d.BaseDep) {
    google::protobuf::Value& base = fields["baseDep"];
    base.Clear();
    auto& baseFields = *base.mutable_struct_value()->mutable_fields();
    stringToWire(d.BaseDep->Name, &baseFields["name"]);
    stringToWire(d.BaseDep->Version, &baseFields["version"]);
    if (auto err = extrasToWire(*d.BaseDep, baseFields["extras"].mutable_struct_value()))
      return err;
  }
  return core::Error();
}

core::Error depToWire(const Dep& d, bool indirect, ::provider::Dependency* out) {
  out->set_name(d.Name);
  out->set_version(d.Version);
  out->set_classifier(d.Classifier);
  out->set_type(d.Type);
  out->set_resolvedidentifier(d.ResolvedIdentifier);
  out->set_fileuriprefix(d.FileURIPrefix);
  out->set_indirect(indirect);
  for (const auto& l : d.Labels) out->add_labels(l);
  return extrasToWire(d, out->mutable_extras());
}

core::Error dagItemToWire(const DepDAGItem& item, ::provider::DependencyDAGItem* out) {
  if (auto err = depToWire(item.Dep, false, out->mutable_key())) return err;
  for (const auto& child : item.AddedDeps) {
    if (auto err = dagItemToWire(child, out->add_addeddeps())) return err;
  }
  return core::Error();
}

// Truncation toward zero without the undefined cast of NaN or out-of-range values.
int truncToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483648.0) return std::numeric_limits<int>::max();
  if (d <= -2147483649.0) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

// google.protobuf.Struct and Value are walked through their own accessors: to reflection their
// map is a repeated field of entry messages, which it builds as a copy of the whole map on
// first access (for a large answer, a second answer's worth of memory and time).
bool valueValid(const google::protobuf::Value& v, int depth);

bool structValid(const google::protobuf::Struct& s, int depth) {
  if (depth > kMaxValueDepth + 10) return true;  // deeper than anything this side builds
  for (const auto& [k, v] : s.fields())
    if (!core::ValidUTF8(k) || !valueValid(v, depth + 2)) return false;
  return true;
}

bool valueValid(const google::protobuf::Value& v, int depth) {
  if (depth > kMaxValueDepth + 10) return true;
  switch (v.kind_case()) {
    case google::protobuf::Value::kStringValue:
      return core::ValidUTF8(v.string_value());
    case google::protobuf::Value::kStructValue:
      return structValid(v.struct_value(), depth + 1);
    case google::protobuf::Value::kListValue:
      for (const auto& item : v.list_value().values())
        if (!valueValid(item, depth + 2)) return false;
      return true;
    default:
      return true;
  }
}

void fixValue(google::protobuf::Value* v, int depth);

void fixStruct(google::protobuf::Struct* s, int depth) {
  if (depth > kMaxValueDepth + 10) return;
  auto* fields = s->mutable_fields();
  std::vector<std::string> badKeys;
  for (auto& [k, v] : *fields) {
    fixValue(&v, depth + 2);
    if (!core::ValidUTF8(k)) badKeys.push_back(k);
  }
  for (const auto& k : badKeys) {
    auto it = fields->find(k);
    google::protobuf::Value v = std::move(it->second);
    fields->erase(it);
    (*fields)[core::ToValidUTF8(k)] = std::move(v);
  }
}

void fixValue(google::protobuf::Value* v, int depth) {
  if (depth > kMaxValueDepth + 10) return;
  switch (v->kind_case()) {
    case google::protobuf::Value::kStringValue:
      if (!core::ValidUTF8(v->string_value()))
        v->set_string_value(core::ToValidUTF8(v->string_value()));
      return;
    case google::protobuf::Value::kStructValue:
      fixStruct(v->mutable_struct_value(), depth + 1);
      return;
    case google::protobuf::Value::kListValue:
      for (auto& item : *v->mutable_list_value()->mutable_values()) fixValue(&item, depth + 2);
      return;
    default:
      return;
  }
}

// Map fields are repeated entry messages to reflection, so their keys are string fields too.
bool allValidUTF8(const google::protobuf::Message& m, int depth) {
  using google::protobuf::FieldDescriptor;
  if (depth > kMaxValueDepth + 10) return true;  // deeper than anything this side builds
  if (const auto* s = dynamic_cast<const google::protobuf::Struct*>(&m)) return structValid(*s, depth);
  if (const auto* v = dynamic_cast<const google::protobuf::Value*>(&m)) return valueValid(*v, depth);
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  std::string scratch;
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i)
          if (!allValidUTF8(refl->GetRepeatedMessage(m, f, i), depth + 1)) return false;
      } else if (!allValidUTF8(refl->GetMessage(m, f), depth + 1)) {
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

void makeValidUTF8(google::protobuf::Message* m, int depth) {
  using google::protobuf::FieldDescriptor;
  if (depth > kMaxValueDepth + 10) return;
  if (auto* s = dynamic_cast<google::protobuf::Struct*>(m)) return fixStruct(s, depth);
  if (auto* v = dynamic_cast<google::protobuf::Value*>(m)) return fixValue(v, depth);
  const auto* refl = m->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(*m, &fields);
  std::string scratch;
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(*m, f); ++i)
          makeValidUTF8(refl->MutableRepeatedMessage(m, f, i), depth + 1);
      } else {
        makeValidUTF8(refl->MutableMessage(m, f), depth + 1);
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
  if (m != nullptr && !allValidUTF8(*m, 0)) makeValidUTF8(m, 0);
}

core::Result<google::protobuf::Value> ValueToWire(const Value& v) {
  google::protobuf::Value out;
  if (auto err = valueToWire(v, &out, 0)) return err;
  return out;
}

core::Result<google::protobuf::Struct> MapToStruct(const AnyMap& m) {
  google::protobuf::Struct out;
  if (auto err = mapToStruct(m, &out)) return err;
  return out;
}

Value ValueFromWire(const google::protobuf::Value& v) { return valueFromWire(v); }

AnyMap StructToMap(const google::protobuf::Struct* s) {
  AnyMap out;
  if (s == nullptr) return out;
  for (const auto& [k, v] : s->fields()) out.emplace(k, valueFromWire(v));
  return out;
}

InitConfig InitConfigFromWire(const ::provider::Config& wire) {
  InitConfig c;
  c.Location = wire.location();
  c.DependencyPath = wire.dependencypath();
  c.AnalysisMode = wire.analysismode().empty() ? FullAnalysisMode : wire.analysismode();
  if (wire.has_providerspecificconfig()) {
    c.ProviderSpecificConfig = StructToMap(&wire.providerspecificconfig());
  }
  Proxy p;
  p.HTTPProxy = wire.proxy().httpproxy();
  p.HTTPSProxy = wire.proxy().httpsproxy();
  p.NoProxy = wire.proxy().noproxy();
  c.Proxy = std::move(p);
  c.PipeName = wire.languageserverpipe();
  // The wire "initialized" is not read: a client is initialised when it is handed a pipe.
  c.Initialized = !c.PipeName.empty();
  return c;
}

::provider::InitResponse InitResponseToWire(int64_t id, const InitConfig& settled) {
  ::provider::InitResponse r;
  r.set_successful(true);
  r.set_id(id);
  auto* builtin = r.mutable_builtinconfig();
  if (!settled.Location.empty()) {
    builtin->set_location(settled.Location);
    builtin->set_dependencypath(settled.DependencyPath);
  }
  return r;
}

::provider::InitResponse InitFailureToWire(const core::Error& err) {
  ::provider::InitResponse r;
  r.set_error(err.message());
  r.set_successful(false);
  return r;
}

::provider::Capability CapabilityToWire(const Capability& cap) {
  ::provider::Capability w;
  w.set_name(cap.Name);
  return w;
}

::provider::CapabilitiesResponse CapabilitiesToWire(const std::vector<Capability>& caps) {
  ::provider::CapabilitiesResponse r;
  for (const auto& c : caps) *r.add_capabilities() = CapabilityToWire(c);
  return r;
}

namespace {

core::Error incidentToWire(const IncidentContext& inc, ::provider::IncidentContext* wi) {
  wi->set_fileuri(inc.FileURI);
  if (inc.Effort) wi->set_effort(*inc.Effort);
  if (inc.LineNumber) wi->set_linenumber(*inc.LineNumber);
  if (inc.CodeLocation) *wi->mutable_codelocation() = LocationToWire(*inc.CodeLocation);
  if (auto err = mapToStruct(inc.Variables, wi->mutable_variables())) return err;
  for (const auto& l : inc.Links) {
    auto* wl = wi->add_links();
    wl->set_url(l.URL);
    wl->set_title(l.Title);
  }
  wi->set_isdependencyincident(inc.IsDependencyIncident);
  return core::Error();
}

}  // namespace

core::Result<::provider::ProviderEvaluateResponse> EvaluateResponseToWire(
    const ProviderEvaluateResponse& r) {
  ::provider::ProviderEvaluateResponse w;
  w.set_matched(r.Matched);
  if (auto err = mapToStruct(r.TemplateContext, w.mutable_templatecontext())) return err;
  w.mutable_incidentcontexts()->Reserve(static_cast<int>(r.Incidents.size()));
  for (const auto& inc : r.Incidents) {
    if (auto err = incidentToWire(inc, w.add_incidentcontexts())) return err;
  }
  return w;
}

core::Result<::provider::ProviderEvaluateResponse> EvaluateResponseToWire(
    ProviderEvaluateResponse&& r) {
  ::provider::ProviderEvaluateResponse w;
  w.set_matched(r.Matched);
  if (auto err = mapToStruct(r.TemplateContext, w.mutable_templatecontext())) return err;
  w.mutable_incidentcontexts()->Reserve(static_cast<int>(r.Incidents.size()));
  for (auto& inc : r.Incidents) {
    if (auto err = incidentToWire(inc, w.add_incidentcontexts())) return err;
    inc = IncidentContext();
  }
  return w;
}

size_t WireBytes::Size() const {
  size_t n = 0;
  for (const auto& p : Pieces) n += p->size();
  return n;
}

std::string WireBytes::Joined() const {
  std::string out;
  out.reserve(Size());
  for (const auto& p : Pieces) out += *p;
  return out;
}

namespace {

using google::protobuf::internal::WireFormatLite;

constexpr size_t kPieceSize = 1 << 20;
// Past this many incidents the answer is written on several threads.
constexpr size_t kParallelIncidents = 20000;
constexpr unsigned kMaxWriteThreads = 4;

// Hands out pieces of kPieceSize bytes; what the stream does not use is given back.
class piecesStream final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit piecesStream(WireBytes* out) : out_(out) {}
  bool Next(void** data, int* size) override {
    out_->Pieces.push_back(std::make_unique<std::string>(kPieceSize, '\0'));
    *data = out_->Pieces.back()->data();
    *size = static_cast<int>(kPieceSize);
    written_ += kPieceSize;
    return true;
  }
  void BackUp(int count) override {
    auto& last = *out_->Pieces.back();
    last.resize(last.size() - static_cast<size_t>(count));
    written_ -= static_cast<size_t>(count);
  }
  int64_t ByteCount() const override { return static_cast<int64_t>(written_); }

 private:
  WireBytes* out_;
  size_t written_ = 0;
};

// The wire's text rule for the strings incidentToWire copies as they are (the Struct
// conversion applies it to its keys and strings itself).
void makeIncidentValid(::provider::IncidentContext* wi) {
  if (!core::ValidUTF8(wi->fileuri())) wi->set_fileuri(core::ToValidUTF8(wi->fileuri()));
  for (auto& l : *wi->mutable_links()) {
    if (!core::ValidUTF8(l.url())) l.set_url(core::ToValidUTF8(l.url()));
    if (!core::ValidUTF8(l.title())) l.set_title(core::ToValidUTF8(l.title()));
  }
}

// Incidents [from, to) as repeated field 2 of ProviderEvaluateResponse, each released once it
// is written. One message is reused, so its storage is not allocated afresh for each.
core::Error writeIncidents(std::vector<IncidentContext>& incs, size_t from, size_t to,
                           WireBytes* out) {
  piecesStream zs(out);
  google::protobuf::io::CodedOutputStream cs(&zs);
  cs.SetSerializationDeterministic(true);
  ::provider::IncidentContext wi;
  for (size_t i = from; i < to; ++i) {
    wi.Clear();
    if (auto err = incidentToWire(incs[i], &wi)) return err;
    makeIncidentValid(&wi);
    incs[i] = IncidentContext();
    size_t size = wi.ByteSizeLong();
    WireFormatLite::WriteTag(2, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, &cs);
    cs.WriteVarint32(static_cast<uint32_t>(size));
    wi.SerializeWithCachedSizes(&cs);
  }
  cs.Trim();
  if (cs.HadError()) return core::Error::New("writing the Evaluate answer failed");
  return core::Error();
}

// m as a length-delimited field of its parent.
std::string fieldBytes(int field, const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream zs(&out);
    google::protobuf::io::CodedOutputStream cs(&zs);
    cs.SetSerializationDeterministic(true);
    size_t size = m.ByteSizeLong();
    WireFormatLite::WriteTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, &cs);
    cs.WriteVarint32(static_cast<uint32_t>(size));
    m.SerializeWithCachedSizes(&cs);
  }
  return out;
}

}  // namespace

core::Result<WireBytes> EvaluateAnswerToBytes(ProviderEvaluateResponse&& r) {
  // ProviderEvaluateResponse: matched (1), the incidents (2), templateContext (3, always there).
  google::protobuf::Struct tc;
  if (auto err = mapToStruct(r.TemplateContext, &tc)) return err;
  auto tail = std::make_unique<std::string>(fieldBytes(3, tc));

  auto& incs = r.Incidents;
  unsigned threads = 1;
  if (incs.size() >= kParallelIncidents)
    threads = std::max(1u, std::min(kMaxWriteThreads, std::thread::hardware_concurrency()));
  const size_t per = (incs.size() + threads - 1) / threads;
  std::vector<WireBytes> parts(threads);
  std::vector<core::Error> failures(threads);
  auto work = [&](unsigned t) {
    try {
      size_t from = std::min(incs.size(), t * per), to = std::min(incs.size(), from + per);
      failures[t] = writeIncidents(incs, from, to, &parts[t]);
    } catch (const std::exception& e) {
      failures[t] = core::Error::New(std::string("writing the Evaluate answer: ") + e.what());
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
  }
  std::vector<IncidentContext>().swap(incs);
  for (const auto& f : failures)
    if (f) return f;

  size_t body = (r.Matched ? 2 : 0) + tail->size();
  for (const auto& p : parts) body += p.Size();
  // EvaluateResponse: successful (2) true, then the response (3); the error (1) is empty.
  auto head = std::make_unique<std::string>();
  {
    google::protobuf::io::StringOutputStream zs(head.get());
    google::protobuf::io::CodedOutputStream cs(&zs);
    WireFormatLite::WriteBool(2, true, &cs);
    WireFormatLite::WriteTag(3, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, &cs);
    cs.WriteVarint64(body);
    if (r.Matched) WireFormatLite::WriteBool(1, true, &cs);
  }
  WireBytes out;
  out.Pieces.push_back(std::move(head));
  for (auto& p : parts)
    for (auto& piece : p.Pieces)
      if (!piece->empty()) out.Pieces.push_back(std::move(piece));
  out.Pieces.push_back(std::move(tail));
  return out;
}

core::Result<::provider::Dependency> DepToWire(const Dep& d) {
  ::provider::Dependency w;
  if (auto err = depToWire(d, d.Indirect, &w)) return err;
  return w;
}

core::Result<::provider::DependencyDAGItem> DepDAGItemToWire(const DepDAGItem& item) {
  ::provider::DependencyDAGItem w;
  if (auto err = dagItemToWire(item, &w)) return err;
  return w;
}

core::Result<::provider::DependencyResponse> DependencyResponseToWire(const DepsByFile& deps) {
  ::provider::DependencyResponse r;
  r.set_successful(true);
  for (const auto& [uri, list] : deps) {
    auto* fd = r.add_filedep();
    fd->set_fileuri(uri);
    auto* wl = fd->mutable_list();
    for (const auto& d : list) {
      if (auto err = depToWire(d, d.Indirect, wl->add_deps())) return err;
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
      if (auto err = dagItemToWire(item, fd->add_list())) return err;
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
          return depToWire(item.Dep, item.Dep.Indirect, wl->add_deps());
        }))
      return err;
  }
  return r;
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
    cc.Cap = c.cap();
    cc.Conditions.assign(c.conditioninfo().begin(), c.conditioninfo().end());
    out.push_back(std::move(cc));
  }
  return out;
}

engine::Location LocationFromWire(const ::provider::Location& wire) {
  engine::Location loc;
  // A missing position is the default instance: 0, 0.
  loc.StartPosition.Line = truncToInt(wire.startposition().line());
  loc.StartPosition.Character = truncToInt(wire.startposition().character());
  loc.EndPosition.Line = truncToInt(wire.endposition().line());
  loc.EndPosition.Character = truncToInt(wire.endposition().character());
  return loc;
}

::provider::Location LocationToWire(const engine::Location& loc) {
  ::provider::Location w;
  w.mutable_startposition()->set_line(loc.StartPosition.Line);
  w.mutable_startposition()->set_character(loc.StartPosition.Character);
  w.mutable_endposition()->set_line(loc.EndPosition.Line);
  w.mutable_endposition()->set_character(loc.EndPosition.Character);
  return w;
}

Dep DepFromWire(const ::provider::Dependency& wire) {
  Dep d;
  d.Name = wire.name();
  d.Version = wire.version();
  d.Classifier = wire.classifier();
  d.Type = wire.type();
  d.ResolvedIdentifier = wire.resolvedidentifier();
  d.FileURIPrefix = wire.fileuriprefix();
  d.Indirect = wire.indirect();
  d.Labels.assign(wire.labels().begin(), wire.labels().end());
  d.Extras = StructToMap(wire.has_extras() ? &wire.extras() : nullptr);
  return d;
}

::provider::ProgressEvent ProgressEventToWire(const progress::Event& e) {
  ::provider::ProgressEvent out;
  out.set_type(::provider::PREPARE);
  auto it = e.Metadata.find("providerName");
  if (it != e.Metadata.end() && it->second.is_string())
    out.set_providername(it->second.get<std::string>());
  out.set_filesprocessed(static_cast<int32_t>(static_cast<uint32_t>(e.Current)));
  out.set_totalfiles(static_cast<int32_t>(static_cast<uint32_t>(e.Total)));
  auto step = e.Metadata.find("step");
  if (step != e.Metadata.end() && step->second.is_string())
    out.set_step(core::ToValidUTF8(step->second.get<std::string>()));
  out.set_message(core::ToValidUTF8(e.Message));
  return out;
}

}  // namespace jprov::provider
