/*
 * Maps location names to their numbers, and builds and runs the process-wide Java provider object:
 * its capabilities, its encoding and the background helpers it owns. NewJavaProvider fixes the
 * Maven flag at construction, and Capabilities later uses it to decide whether dependency
 * conditions are offered. The encoding and the preparation collector may change afterwards, each
 * under its own mutex, while the log follower is started through a once flag.
 */
#include "java/provider.h"

#include <array>
#include <utility>

#include "core/process.h"
#include "java/condition.h"
#include "java/log_follower.h"
#include "java/prepare_progress.h"
#include "core/mutex.h"

namespace jprov::java {

namespace {

struct LocationKind {
  std::string_view text;
  int number;
};

// Texts here must be lower case, because the lookup lowers only its input. Two texts may share a
// number, as field and field_declaration do with 12.
constexpr std::array<LocationKind, 15> kLocationKinds{{
    {"inheritance", 1},
    {"method_call", 2},
    {"constructor_call", 3},
    {"annotation", 4},
    {"implements_type", 5},
    {"enum", 6},
    {"return_type", 7},
    {"import", 8},
    {"variable_declaration", 9},
    {"type", 10},
    {"package", 11},
    {"field", 12},
    {"field_declaration", 12},
    {"method", 13},
    {"class", 14},
}};

// Unicode simple lower-casing, reduced to what can still match the (ASCII) table: A-Z, and
// the two non-ASCII letters whose lower case is ASCII (U+0130 -> 'i', KELVIN SIGN -> 'k').
// Any other non-ASCII character or invalid byte cannot match; false then.
bool LowerForTable(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
    } else if (in.substr(i, 2) == "\xC4\xB0") {  // U+0130
      out += 'i';
      i += 2;
    } else if (in.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k';
      i += 3;
    } else {
      // A multi-byte sequence cut off at the end also lands here, since substr shortens its result
      // instead of reading past the input.
      return false;
    }
  }
  return true;
}

}  // namespace

int GetLocationTypeFromString(std::string_view location) {
  std::string lower;
  // Method_Call is lowered to method_call and gives 2, while a leading space stays in the text and
  // gives 0.
  if (!LowerForTable(location, lower)) return 0;
  for (const auto& k : kLocationKinds) {
    if (k.text == lower) return k.number;
  }
  return 0;
}

JavaProvider::JavaProvider(core::Logger log, std::string lsp_server_name, int context_lines,
                           int log_level, provider::Config config, bool has_maven,
                           ReflectorFactory new_reflector)
    : config_(std::move(config)),
      log_(std::move(log)),
      context_lines_(context_lines),
      lsp_server_name_(std::move(lsp_server_name)),
      has_maven_(has_maven),
      log_level_(log_level),
      new_reflector_(std::move(new_reflector)) {}

std::vector<provider::Capability> JavaProvider::Capabilities() {
  std::unique_ptr<provider::SchemaReflector> reflector;
  if (new_reflector_) reflector = new_reflector_();
  // Covers both an empty factory and a factory that returned null, so reflector can be
  // dereferenced below.
  if (!reflector) reflector = std::make_unique<provider::OpenAPIReflector>("3.0.3");

  std::vector<provider::Capability> caps;
  auto referenced = provider::ToProviderCap(*reflector, log_, *JavaConditionSchema(), "referenced");
  if (referenced.Ok()) {
    caps.push_back(std::move(referenced).Value());
  } else {
    log_.Error(referenced.Error(), "this is not going to be cool if it fails");
  }
  if (has_maven_) {
    auto dependency = provider::ToProviderCap(
        *reflector, log_, *provider::DependencyConditionCapSchema(), "dependency");
    if (dependency.Ok()) {
      caps.push_back(std::move(dependency).Value());
    } else {
      log_.Error(dependency.Error(), "this is not goinag to be cool if it fails");
    }
  }
  return caps;
}

void JavaProvider::StartLogFollower(const std::string& workspace, const core::Logger& log) {
  // Later calls do nothing, even with another workspace or logger; concurrent callers wait here
  // until the first has set the field.
  std::call_once(log_follow_,
                 [&] { log_follower_ = FollowLanguageServerLog(workspace, log, log_level_); });
}

void JavaProvider::SetProgress(progress::Progress* p) {
  if (!p) return;
  auto events = std::make_shared<PrepareCollector>();
  // Subscribing happens before the lock is taken, so no call into p runs under progress_mutex_. A
  // second SetProgress replaces the collector held here.
  p->Subscribe(events);
  core::MutexLock lk(progress_mutex_);
  prepare_events_ = std::move(events);
}

std::string JavaProvider::GetEncoding() const {
  // The copy is made under the lock, so a caller keeps its text when SetEncoding replaces the
  // field.
  core::MutexLock lk(encoding_mutex_);
  return encoding_;
}

void JavaProvider::SetEncoding(std::string enc) {
  core::MutexLock lk(encoding_mutex_);
  encoding_ = std::move(enc);
}

std::shared_ptr<JavaProvider> NewJavaProvider(core::Logger log, std::string lsp_server_name,
                                              int context_lines, int log_level,
                                              provider::Config config) {
  bool has_maven = core::LookPath("mvn").Ok();
  return std::make_shared<JavaProvider>(std::move(log), std::move(lsp_server_name), context_lines,
                                        log_level, std::move(config), has_maven);
}

}  // namespace jprov::java
