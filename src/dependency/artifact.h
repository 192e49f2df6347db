// Identification of Java archives: by the SHA-1 of the file in a sorted text index of known
// artifacts ("maven-index.txt"), else by the pom.properties that Maven-built archives carry.
// The index is never loaded: a lookup is a binary search over byte offsets, about log2(size)
// probes of one or two short reads each.
// Thread rules: every function is free of shared state; calls on different archives (or the
// same index) may run from any number of threads at once, each opening its own handles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace jprov::dependency {

namespace labels {
class Labeler;
}

// A dependency of a POM: a missing element is nullopt (not the same as an empty one).
struct PomDependency {
  std::optional<std::string> group_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> version;
  std::optional<std::string> type;
  std::optional<std::string> classifier;
  std::optional<std::string> scope;
};

// An identified Java archive. A plain value.
struct JavaArtifact {
  bool found_online = false;  // identified through the index: a published artifact
  std::string packaging;     // ".jar" when set by the source resolvers
  std::string group_id;
  std::string artifact_id;
  std::string version;
  std::string sha1;  // lowercase hex when identified through the index

  // Group, artifact and version all non-empty.
  bool IsValid() const;
  // False when dep lacks group, artifact or version; else all three equal (case-sensitive).
  bool EqualsPomDep(const PomDependency& dep) const;
  // Group, artifact and version set; every other element absent.
  PomDependency ToPomDep() const;
  // Every field, for logs: {FoundOnline:false Packaging: GroupId:g ...}.
  std::string DebugString() const;

  bool operator==(const JavaArtifact&) const = default;
};

// Hash of every field, for unordered sets that de-duplicate artifacts (equality: operator==).
struct JavaArtifactHash {
  size_t operator()(const JavaArtifact& a) const;
};

// Byte order of (GroupId, ArtifactId, Version).
bool ArtifactLess(const JavaArtifact& a, const JavaArtifact& b);

// The end-of-file read error of the index search ("EOF"), reachable through core::is().
const core::Error& ErrEOF();

// The archive's coordinates: the index first, then pom.properties. On failure of both: an
// empty artifact and the pom.properties error. ctx and labeler are accepted, not used.
core::Result<JavaArtifact> ToDependency(const core::Context& ctx, const core::Logger& log,
                                        const std::shared_ptr<const labels::Labeler>& labeler,
                                        const std::string& jar_file,
                                        const std::string& maven_index_path);

// SHA-1 of the file, then search; a directory mavenIndexPath means "maven-index.txt" in it.
core::Result<JavaArtifact> ConstructArtifactFromSha(const core::Logger& log,
                                                    const std::string& jar_file,
                                                    const std::string& maven_index_path);
// Opens the index and searches it. Errors: "search failed: %w" around searchIndex's error.
core::Result<JavaArtifact> Search(const core::Logger& log, const std::string& key,
                                  const std::string& data_file);

// An open index file, read with pread (no shared file position).
struct IndexFile {
  int fd = -1;
  int64_t size = 0;
};

// The value of key by binary search over byte offsets (the first line is never examined). A
// probe with no line after it (on the last line) counts as past the key, so every entry but the
// header is reachable. Errors: "not found", the first other read error of a probe, "invalid
// line in the index file". probes, when given, receives the number of readKeyAt calls.
core::Result<std::string> SearchIndex(const core::Logger& log, const IndexFile& file,
                                      std::string_view key, int* probes = nullptr);

// The entry of the first line that starts after offset: the rest of the line holding offset is
// skipped, the next one read (a 500-byte buffer). Errors: read errors, ErrEOF() when a line feed
// is missing, "invalid line in the index file" when the trimmed line does not split at blanks
// into exactly two pieces (or is longer than 64 KiB).
core::Result<std::pair<std::string, std::string>> ReadKeyAt(const IndexFile& file, int64_t offset);

// Group = field 1, artifact = field 2, version = field 5 of the colon-separated value.
JavaArtifact BuildJavaArtifact(const std::string& sha, const std::string& value);

// From the first "META-INF/maven/*/*/pom.properties" entry in central-directory order (a "*"
// may span slashes); lines over 64 KiB are an error. Errors: zip errors, "failed to construct
// artifact from pom properties", read errors.
core::Result<JavaArtifact> ConstructArtifactFromPom(const core::Logger& log,
                                                    const std::string& jar_file);

// Lowercase hex SHA-1 of the whole file, read streaming.
core::Result<std::string> FileSha1(const std::string& path);

}  // namespace jprov::dependency
