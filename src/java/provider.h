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

class JavaProvider final : public provider::BaseClient,
                           public provider::CodeSnip,
                           public provider::DependencyLocationResolver,
                           public provider::ProgressSink {
 public:
  // Makes the schema reflector of one Capabilities call.
  using ReflectorFactory = std::function<std::unique_ptr<provider::SchemaReflector>()>;

  // hasMaven: whether "mvn" is on the search path (NewJavaProvider looks it up). newReflector:
  // empty for the OpenAPI 3.0.3 reflector.
  JavaProvider(core::Logger log, std::string lsp_server_name, int context_lines, int log_level,
               provider::Config config, bool has_maven, ReflectorFactory new_reflector = nullptr);

  // "referenced", then "dependency" when mvn was found; a capability whose schema cannot be
  // generated is logged and left out.
  std::vector<provider::Capability> Capabilities() override;
  core::Result<InitResult> Init(const core::Context& ctx, const core::Logger& log,
                                const provider::InitConfig& config) override;
  core::Result<std::string> GetCodeSnip(const std::string& uri,
                                        const engine::Location& loc) override;
  core::Result<engine::Location> GetLocation(const core::Context& ctx, const provider::Dep& dep,
                                             const std::string& dep_file) override;

  // Subscribes the provider's source of preparation events (prepare_progress.h) to p.
  void SetProgress(progress::Progress* p) override;

  std::string GetEncoding() const;
  void SetEncoding(std::string encoding);
  bool GetHasMaven() const { return has_maven_; }
  int GetContextLines() const { return context_lines_; }
  int GetLogLevel() const { return log_level_; }

  // Starts the follower of the language server's log, for this workspace, when no Init of the
  // process has started one yet; it then lives as long as the provider.
  void StartLogFollower(const std::string& workspace, const core::Logger& log);

 private:
  provider::Config config_;  // given at construction; read by no operation
  core::Logger log_;
  int context_lines_;
  mutable core::Mutex encoding_mutex_;
  std::string encoding_ GUARDED_BY(encoding_mutex_);  // replaced by every Init, read by GetCodeSnip
  std::string lsp_server_name_;
  bool has_maven_;
  core::SharedMutex deps_mutex_;
  std::map<std::string, int> deps_location_cache_ GUARDED_BY(deps_mutex_);
  std::once_flag log_follow_;  // the first Init that gets there starts the log follower
  std::shared_ptr<FileFollower> log_follower_;  // set once, under logFollow
  int log_level_;
  ReflectorFactory new_reflector_;
  mutable core::Mutex progress_mutex_;
  std::shared_ptr<progress::Collector> prepare_events_ GUARDED_BY(progress_mutex_);  // null until SetProgress
};

// Looks "mvn" up on PATH once and builds the provider with an empty encoding and cache.
std::shared_ptr<JavaProvider> NewJavaProvider(core::Logger log, std::string lsp_server_name,
                                              int context_lines, int log_level,
                                              provider::Config config);

}  // namespace jprov::java
