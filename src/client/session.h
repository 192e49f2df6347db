// The provider's calls as the client makes them: each call's failure becomes an Error whose
// text says what failed ("provider not reachable at ...", "Init refused: ...").
// Thread rules: one Session per run; its calls from one thread, except that Prepare reads the
// progress stream on a thread of its own, joined before it returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "library.grpc.pb.h"

namespace jprov::client {

class Session {
 public:
  // shown: the address as the user knows it, for messages.
  Session(std::shared_ptr<grpc::Channel> channel, std::string shown);

  // The capability names. This is the first call of every run, so it also tells whether the
  // provider can be reached at all (limit: how long to wait for it).
  core::Result<std::vector<std::string>> Capabilities(std::chrono::seconds limit);

  struct InitAnswer {
    int64_t id = 0;
    std::string location;  // the location the provider settled on (a decompiled project, ...)
  };
  // Init. A refusal gives "Init refused: <the provider's text>".
  core::Result<InitAnswer> Init(const std::string& location, const std::string& mode,
                                const nlohmann::json& settings);

  // Prepare with the conditions grouped by capability, while the progress stream of the same
  // client is handed to on_progress (on another thread) until Prepare returns.
  core::Error Prepare(int64_t id,
                      const std::vector<std::pair<std::string, std::string>>& conditions,
                      const std::function<void(const ::provider::ProgressEvent&)>& on_progress);

  core::Result<::provider::ProviderEvaluateResponse> Evaluate(int64_t id, const std::string& cap,
                                                              const std::string& condition);
  core::Result<std::string> CodeSnip(const std::string& uri, const ::provider::Location& loc);
  core::Result<::provider::DependencyResponse> Dependencies(int64_t id);
  core::Result<::provider::DependencyDAGResponse> DependencyTree(int64_t id);
  // Stop of the client; bounded by limit, so a stuck provider cannot hold the run's end.
  core::Error Stop(int64_t id, std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  core::Error CallError(const std::string& method, const grpc::Status& status) const;

  std::string shown_;
  std::unique_ptr<::provider::ProviderService::Stub> service_;
  std::unique_ptr<::provider::ProviderCodeLocationService::Stub> code_;
};

}  // namespace jprov::client
