// javaProvider: the one provider object of the process. It answers the capabilities, creates
// one client per Init, and serves code snippets and dependency locations itself.
// Thread rules: every operation may run concurrently with every other. encoding is guarded
// by encodingMutex, depsLocationCache by depsMutex; logFollow is a once flag; the other
// fields are fixed at construction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "engine/location.h"
#include "progress/progress.h"
#include "records/capability.h"
#include "records/client.h"
#include "records/records.h"
#include "core/mutex.h"

namespace jprov::java {

class FileFollower;

// The location-kind number of a referenced condition's location text: compared after
// lower-casing, no trimming; anything not in the table is 0.
int GetLocationTypeFromString(std::string_view location);

class javaProvider final : public provider::BaseClient,
                           public provider::CodeSnip,
                           public provider::DependencyLocationResolver,
                           public provider::ProgressSink {
 public:
  // Makes the schema reflector of one Capabilities call.
  using ReflectorFactory = std::function<std::unique_ptr<provider::SchemaReflector>()>;

  // hasMaven: whether "mvn" is on the search path (NewJavaProvider looks it up). newReflector:
  // empty for the OpenAPI 3.0.3 reflector.
  javaProvider(core::Logger log, std::string lspServerName, int contextLines, int logLevel,
               provider::Config config, bool hasMaven, ReflectorFactory newReflector = nullptr);

  // "referenced", then "dependency" when mvn was found; a capability whose schema cannot be
  // generated is logged and left out.
  std::vector<provider::Capability> Capabilities() override;
  core::Result<InitResult> Init(const core::Context& ctx, const core::Logger& log,
                                const provider::InitConfig& config) override;
  core::Result<std::string> GetCodeSnip(const std::string& uri,
                                        const engine::Location& loc) override;
  core::Result<engine::Location> GetLocation(const core::Context& ctx, const provider::Dep& dep,
                                             const std::string& depFile) override;

  // Subscribes the provider's source of preparation events (prepare_progress.h) to p.
  void SetProgress(progress::Progress* p) override;

  std::string getEncoding() const;
  void setEncoding(std::string encoding);
  bool getHasMaven() const { return hasMaven; }
  int getContextLines() const { return contextLines; }
  int getLogLevel() const { return logLevel; }

  // Starts the follower of the language server's log, for this workspace, when no Init of the
  // process has started one yet; it then lives as long as the provider.
  void startLogFollower(const std::string& workspace, const core::Logger& log);

 private:
  provider::Config config;  // given at construction; read by no operation
  core::Logger Log;
  int contextLines;
  mutable core::Mutex encodingMutex;
  std::string encoding GUARDED_BY(encodingMutex);  // replaced by every Init, read by GetCodeSnip
  std::string lspServerName;
  bool hasMaven;
  core::SharedMutex depsMutex;
  std::map<std::string, int> depsLocationCache GUARDED_BY(depsMutex);
  std::once_flag logFollow;  // the first Init that gets there starts the log follower
  std::shared_ptr<FileFollower> logFollower;  // set once, under logFollow
  int logLevel;
  ReflectorFactory newReflector;
  mutable core::Mutex progressMutex;
  std::shared_ptr<progress::Collector> prepareEvents GUARDED_BY(progressMutex);  // null until SetProgress
};

// Looks "mvn" up on PATH once and builds the provider with an empty encoding and cache.
std::shared_ptr<javaProvider> NewJavaProvider(core::Logger log, std::string lspServerName,
                                              int contextLines, int logLevel,
                                              provider::Config config);

}  // namespace jprov::java
