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
bool lowerForTable(std::string_view in, std::string& out) {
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
      return false;
    }
  }
  return true;
}

}  // namespace

int GetLocationTypeFromString(std::string_view location) {
  std::string lower;
  if (!lowerForTable(location, lower)) return 0;
  for (const auto& k : kLocationKinds) {
    if (k.text == lower) return k.number;
  }
  return 0;
}

javaProvider::javaProvider(core::Logger log, std::string lspServerName, int contextLines,
                           int logLevel, provider::Config config, bool hasMaven,
                           ReflectorFactory newReflector)
    : config(std::move(config)),
      Log(std::move(log)),
      contextLines(contextLines),
      lspServerName(std::move(lspServerName)),
      hasMaven(hasMaven),
      logLevel(logLevel),
      newReflector(std::move(newReflector)) {}

std::vector<provider::Capability> javaProvider::Capabilities() {
  std::unique_ptr<provider::SchemaReflector> reflector;
  if (newReflector) reflector = newReflector();
  if (!reflector) reflector = std::make_unique<provider::OpenAPIReflector>("3.0.3");

  std::vector<provider::Capability> caps;
  auto referenced = provider::ToProviderCap(*reflector, Log, *JavaConditionSchema(), "referenced");
  if (referenced.ok()) {
    caps.push_back(std::move(referenced).value());
  } else {
    Log.error(referenced.error(), "this is not going to be cool if it fails");
  }
  if (hasMaven) {
    auto dependency = provider::ToProviderCap(
        *reflector, Log, *provider::DependencyConditionCapSchema(), "dependency");
    if (dependency.ok()) {
      caps.push_back(std::move(dependency).value());
    } else {
      Log.error(dependency.error(), "this is not goinag to be cool if it fails");
    }
  }
  return caps;
}

void javaProvider::startLogFollower(const std::string& workspace, const core::Logger& log) {
  std::call_once(logFollow,
                 [&] { logFollower = followLanguageServerLog(workspace, log, logLevel); });
}

void javaProvider::SetProgress(progress::Progress* p) {
  if (!p) return;
  auto events = std::make_shared<PrepareCollector>();
  p->Subscribe(events);
  core::MutexLock lk(progressMutex);
  prepareEvents = std::move(events);
}

std::string javaProvider::getEncoding() const {
  core::MutexLock lk(encodingMutex);
  return encoding;
}

void javaProvider::setEncoding(std::string enc) {
  core::MutexLock lk(encodingMutex);
  encoding = std::move(enc);
}

std::shared_ptr<javaProvider> NewJavaProvider(core::Logger log, std::string lspServerName,
                                              int contextLines, int logLevel,
                                              provider::Config config) {
  bool hasMaven = core::LookPath("mvn").ok();
  return std::make_shared<javaProvider>(std::move(log), std::move(lspServerName), contextLines,
                                        logLevel, std::move(config), hasMaven);
}

}  // namespace jprov::java
