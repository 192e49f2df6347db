/*
 * Answers gRPC reflection streams from the descriptors compiled into this binary, with one
 * template serving both protocol versions. Each stream is a loop of read, answer, write:
 * ServerReflectionInfo copies the request into the response, and Answer fills in a single result,
 * either data from the generated pool or an error message. File lookups end in Files, which adds
 * the imports. The factories expect a complete list of service names, because list_services
 * repeats them as given.
 */
#include "host/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>

#include <set>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace jprov::provider {

// The header declares both names extern, which gives these const pointers external linkage;
// without that include they would be local to this source file.
const char* const kReflectionV1AlphaName = "grpc.reflection.v1alpha.ServerReflection";
const char* const kReflectionV1Name = "grpc.reflection.v1.ServerReflection";

namespace {

namespace pb = google::protobuf;

// Both versions share one message shape; only the package differs.
template <class Base, class Req, class Resp>
class Reflection final : public Base {
 public:
  explicit Reflection(std::vector<std::string> services) : services_(std::move(services)) {}

  grpc::Status ServerReflectionInfo(grpc::ServerContext* ctx,
                                    grpc::ServerReaderWriter<Resp, Req>* stream) override {
    Req req;
    // Read returns false once the client has finished sending or the stream has broken, so the
    // loop needs no separate end test.
    while (!ctx->IsCancelled() && stream->Read(&req)) {
      Resp resp;
      resp.set_valid_host(req.host());
      *resp.mutable_original_request() = req;
      Answer(req, resp);
      if (!stream->Write(resp)) break;
    }
    // A failed lookup does not end the stream: it travels as an error_response inside a normal
    // reply, and the client may go on asking.
    return grpc::Status::OK;
  }

 private:
  void Answer(const Req& req, Resp& resp) {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    switch (req.message_request_case()) {
      case Req::kListServices:
        for (const auto& s : services_) resp.mutable_list_services_response()->add_service()->set_name(s);
        return;
      case Req::kFileByFilename: {
        const pb::FileDescriptor* f = pool->FindFileByName(req.file_by_filename());
        if (!f) return Fail(resp, grpc::StatusCode::NOT_FOUND, "File not found.");
        return Files(f, resp);
      }
      case Req::kFileContainingSymbol: {
        const pb::FileDescriptor* f = pool->FindFileContainingSymbol(req.file_containing_symbol());
        if (!f) return Fail(resp, grpc::StatusCode::NOT_FOUND, "Symbol not found.");
        return Files(f, resp);
      }
      case Req::kFileContainingExtension: {
        const auto& r = req.file_containing_extension();
        const pb::Descriptor* d = pool->FindMessageTypeByName(r.containing_type());
        if (!d) return Fail(resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
        const pb::FieldDescriptor* ext = pool->FindExtensionByNumber(d, r.extension_number());
        if (!ext) return Fail(resp, grpc::StatusCode::NOT_FOUND, "Extension not found.");
        return Files(ext->file(), resp);
      }
      case Req::kAllExtensionNumbersOfType: {
        const pb::Descriptor* d = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (!d) return Fail(resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
        std::vector<const pb::FieldDescriptor*> exts;
        // A type without extensions is no error: exts stays empty and the reply carries just the
        // base type name.
        pool->FindAllExtensions(d, &exts);
        auto* out = resp.mutable_all_extension_numbers_response();
        out->set_base_type_name(d->full_name());
        for (const auto* e : exts) out->add_extension_number(e->number());
        return;
      }
      // Also reached when the request has none of its alternatives set.
      default:
        return Fail(resp, grpc::StatusCode::UNIMPLEMENTED, "The reflection request is not implemented.");
    }
  }

  static void Fail(Resp& resp, grpc::StatusCode code, const std::string& msg) {
    resp.mutable_error_response()->set_error_code(static_cast<int>(code));
    resp.mutable_error_response()->set_error_message(msg);
  }

  // The file first, then every file it imports, transitively, each once.
  static void Files(const pb::FileDescriptor* root, Resp& resp) {
    std::set<std::string> seen;
    std::vector<const pb::FileDescriptor*> todo{root};
    auto* out = resp.mutable_file_descriptor_response();
    while (!todo.empty()) {
      const pb::FileDescriptor* f = todo.front();
      todo.erase(todo.begin());
      // Imports form a graph, not a tree. If a imports b and c, and both import d, the output is
      // a, b, c, d; the second d in the queue is dropped here by its name.
      if (!seen.insert(f->name()).second) continue;
      pb::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    }
  }

  // Not changed after construction, so concurrent streams can read it without a lock.
  std::vector<std::string> services_;
};

}  // namespace

// The caller must keep the returned object alive as long as the server it is registered with,
// since ServerBuilder stores a bare pointer.
std::unique_ptr<grpc::Service> NewReflectionV1Alpha(std::vector<std::string> services) {
  namespace r = grpc::reflection::v1alpha;
  return std::make_unique<
      Reflection<r::ServerReflection::Service, r::ServerReflectionRequest, r::ServerReflectionResponse>>(
      std::move(services));
}

std::unique_ptr<grpc::Service> NewReflectionV1(std::vector<std::string> services) {
  namespace r = grpc::reflection::v1;
  return std::make_unique<
      Reflection<r::ServerReflection::Service, r::ServerReflectionRequest, r::ServerReflectionResponse>>(
      std::move(services));
}

}  // namespace jprov::provider
