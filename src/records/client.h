// The contract between the service host and a provider. Implementations must allow every
// operation to run concurrently with every other, also on the same client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "engine/location.h"
#include "records/records.h"

namespace jprov::progress {
class Progress;
}

namespace jprov::provider {

class ServiceClient;

// The provider object before initialisation.
class BaseClient {
 public:
  virtual ~BaseClient() = default;
  virtual std::vector<Capability> Capabilities() = 0;

  struct InitResult {
    std::shared_ptr<ServiceClient> client;
    InitConfig config;  // the configuration the provider settled on
  };
  virtual core::Result<InitResult> Init(const core::Context& ctx, const core::Logger& log,
                                        const InitConfig& config) = 0;
};

// One initialised client.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  virtual core::Result<ProviderEvaluateResponse> Evaluate(const core::Context& ctx,
                                                          const std::string& cap,
                                                          const std::string& condition_info) = 0;
  // Evaluate for a caller that writes the answer out incident by incident: the incidents may
  // be left in `pending`, built as they are taken. Errors are those of Evaluate.
  virtual core::Result<ProviderEvaluateResponse> EvaluateDeferred(
      const core::Context& ctx, const std::string& cap, const std::string& condition_info) {
    return Evaluate(ctx, cap, condition_info);
  }
  virtual core::Result<DepsByFile> GetDependencies(const core::Context& ctx) = 0;
  virtual core::Result<DAGByFile> GetDependenciesDAG(const core::Context& ctx) = 0;
  // The trees of GetDependenciesDAG as the provider keeps them, shared instead of copied, for
  // answers converted straight from them (flat: the call stands for GetDependencies). Null
  // when the provider does not offer them; then the host calls the two above.
  virtual core::Result<std::shared_ptr<const DAGByFile>> SharedDependenciesDAG(
      const core::Context& ctx, bool flat) {
    (void)ctx;
    (void)flat;
    return std::shared_ptr<const DAGByFile>();
  }
  virtual core::Error NotifyFileChanges(const core::Context& ctx,
                                        const std::vector<FileChange>& changes) = 0;
  virtual core::Error Prepare(const core::Context& ctx,
                              const std::vector<ConditionsByCap>& conditions) = 0;
  virtual void Stop() = 0;
};

// Optional operations of a provider object, discovered with dynamic_cast.
class CodeSnip {
 public:
  virtual ~CodeSnip() = default;
  virtual core::Result<std::string> GetCodeSnip(const std::string& uri,
                                                const engine::Location& loc) = 0;
};

class DependencyLocationResolver {
 public:
  virtual ~DependencyLocationResolver() = default;
  virtual core::Result<engine::Location> GetLocation(const core::Context& ctx, const Dep& dep,
                                                     const std::string& dep_file) = 0;
};

// A provider object that wants the progress fan-out offers this.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void SetProgress(progress::Progress* p) = 0;
};

}  // namespace jprov::provider
