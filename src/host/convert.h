// Conversions between the wire messages (::provider, generated from library.proto) and the
// in-memory records (jprov::provider). Every such conversion lives here and nowhere else.
// Pure functions; no thread rules. Include "library.pb.h" to use the wire results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/location.h"
#include "records/records.h"

namespace google::protobuf {
class Message;
class Struct;
class Value;
}  // namespace google::protobuf

namespace provider {
class Config;
class InitResponse;
class Capability;
class CapabilitiesResponse;
class ProviderEvaluateResponse;
class Dependency;
class DependencyResponse;
class DependencyDAGItem;
class DependencyDAGResponse;
class NotifyFileChangesRequest;
class PrepareRequest;
class Location;
class ProgressEvent;
}  // namespace provider

namespace jprov::progress {
struct Event;
}

namespace jprov::provider {

// The one rule for text on the wire: every string field of m, at any depth (map keys, repeated
// fields and google.protobuf.Struct values included), made valid UTF-8, bad bytes replaced by
// U+FFFD. Every answer and stream message passes through it just before it is sent.
void MakeValidUTF8(google::protobuf::Message* m);

// Any value -> google.protobuf.Value / Struct. Numbers of every kind become doubles and byte
// strings Base64 text; keys and strings that are not valid UTF-8 get U+FFFD for their bad
// bytes; a discarded value or nesting deeper than 1000 levels is an error naming what failed.
// An empty map gives an empty Struct.
core::Result<google::protobuf::Value> ValueToWire(const Value& v);
core::Result<google::protobuf::Struct> MapToStruct(const AnyMap& m);
// google.protobuf.Value / Struct -> any value; numbers come back as doubles, a Value without
// a kind as null, an absent (null) Struct as an empty map.
Value ValueFromWire(const google::protobuf::Value& v);
AnyMap StructToMap(const google::protobuf::Struct* s);

// Init request: an empty analysis mode reads as "full" (other values are copied; refusing
// them is the handler's job); Proxy always present; Initialized exactly when a pipe is named.
// RPC is left empty: connecting to the pipe is the handler's job.
InitConfig InitConfigFromWire(const ::provider::Config& wire);
// Init answers: success carries the id and a builtinConfig that is always present (location
// and dependency path of the settled configuration when it names a location); failure only
// the error text.
::provider::InitResponse InitResponseToWire(int64_t id, const InitConfig& settled);
::provider::InitResponse InitFailureToWire(const core::Error& err);

// Only the names travel; the schemas stay in memory.
::provider::Capability CapabilityToWire(const Capability& cap);
::provider::CapabilitiesResponse CapabilitiesToWire(const std::vector<Capability>& caps);

// Evaluate answer; fails on the first template context or incident variables that cannot be
// converted (no partial answer).
core::Result<::provider::ProviderEvaluateResponse> EvaluateResponseToWire(
    const ProviderEvaluateResponse& r);
// The same, releasing each incident of r as soon as it is converted, so that a large answer is
// not held twice (r is left with empty incidents).
core::Result<::provider::ProviderEvaluateResponse> EvaluateResponseToWire(
    ProviderEvaluateResponse&& r);

// A message's bytes as they go on the wire, in pieces of a few mebibytes at most: never one
// large copy, and each piece handed to the transport as it is.
struct WireBytes {
  std::vector<std::unique_ptr<std::string>> pieces;
  size_t Size() const;
  std::string Joined() const;  // one string (tests)
};

// The successful Evaluate answer (an EvaluateResponse with successful set and this response)
// written straight to its wire bytes without building the message tree: each incident is
// converted, written and released in turn (on up to 4 threads for large answers). The bytes are
// those of the tree EvaluateResponseToWire builds, serialised deterministically, with the wire's
// text rule applied (MakeValidUTF8). Fails as EvaluateResponseToWire does; r is left with
// empty incidents.
core::Result<WireBytes> EvaluateAnswerToBytes(ProviderEvaluateResponse&& r);

// Dependencies: the flat list keeps indirect; the tree sends indirect false at every level.
// Both answers come back with successful set; they fail when some extras cannot be converted.
core::Result<::provider::Dependency> DepToWire(const Dep& d);
core::Result<::provider::DependencyDAGItem> DepDAGItemToWire(const DepDAGItem& item);
core::Result<::provider::DependencyResponse> DependencyResponseToWire(const DepsByFile& deps);
core::Result<::provider::DependencyDAGResponse> DependencyDAGResponseToWire(const DAGByFile& dag);
// The flat answer of the trees (each tree depth first, as ConvertDagItemsToList), converted
// without copying the records: the same bytes as DependencyResponseToWire of the flat lists.
core::Result<::provider::DependencyResponse> DependencyListResponseToWire(const DAGByFile& dag);
// The same three answers written straight to their wire bytes, without the message tree: the
// bytes of the message above after the text rule (MakeValidUTF8), serialised deterministically.
// They fail as the messages do.
core::Result<WireBytes> DependencyAnswerToBytes(const DepsByFile& deps);
core::Result<WireBytes> DependencyDAGAnswerToBytes(const DAGByFile& dag);
core::Result<WireBytes> DependencyListAnswerToBytes(const DAGByFile& dag);

std::vector<FileChange> FileChangesFromWire(const ::provider::NotifyFileChangesRequest& req);
std::vector<ConditionsByCap> ConditionsFromWire(const ::provider::PrepareRequest& req);

// Wire location -> integer location: truncation toward zero; a missing position reads as
// 0,0; NaN reads as 0 and values beyond the int range are clamped to it.
engine::Location LocationFromWire(const ::provider::Location& wire);
::provider::Location LocationToWire(const engine::Location& loc);

// Dependency-location request: every field copied, indirect included, extras to a map.
Dep DepFromWire(const ::provider::Dependency& wire);

// Progress: type PREPARE; providerName from the metadata entry when it is a string; the
// counts cut to 32 bits.
::provider::ProgressEvent ProgressEventToWire(const progress::Event& e);

}  // namespace jprov::provider
