/*
 * Turns the steps of a provider's preparation into progress events and hands them to a collector.
 * Step decides under a lock whether an event may still go out, and MakeEvent, which needs no
 * reporter state, builds it.
 */
#include "java/prepare_progress.h"

#include <map>

#include "core/format.h"
#include "core/mutex.h"

namespace jprov::java {

namespace {

// A step without an entry in the table is shown under its own name, so a new step works before it
// has wording.
std::string Describe(const std::string& step) {
  static const std::map<std::string, std::string> kWords = {
      {"download", "downloading the archive"},
      {"explode", "exploding the archive"},
      {"identify", "identifying library jars"},
      {"decompile", "decompiling"},
      {"dependencies", "listing the dependencies"},
      {"resolve-sources", "resolving dependency sources"},
      {"language-server", "starting the language server"},
      {"import", "importing the project into the language server"},
  };
  auto it = kWords.find(step);
  return it == kWords.end() ? step : it->second;
}

}  // namespace

progress::Event PrepareReporter::MakeEvent(const std::string& step, int64_t current, int64_t total,
                                           const std::string& project) {
  progress::Event e;
  e.stage = progress::kStageProviderPrepare;
  e.message = Describe(step);
  // A total of 0 means the count is unknown, and the message is then the description alone.
  if (total > 0) e.message += ": " + std::to_string(current) + " of " + std::to_string(total);
  e.current = current;
  e.total = total;
  e.metadata["providerName"] = "java";
  e.metadata["step"] = step;
  // Paths from outside may hold any bytes; what travels is valid UTF-8.
  e.metadata["project"] = core::ToValidUTF8(project);
  return e;
}

void PrepareReporter::Step(const std::string& step, int64_t current, int64_t total) {
  if (!collector_) return;
  // The lock is held until Report returns, so a start and an end from two threads cannot change
  // places between the check and the sending.
  core::MutexLock lk(mu_);
  // A one-piece step that has ended does not start again (its end can overtake its start).
  if (total == 1) {
    if (ended_.count(step)) return;
    if (current >= 1) ended_.insert(step);
  }
  collector_->Report(MakeEvent(step, current, total, project_));
}

}  // namespace jprov::java
