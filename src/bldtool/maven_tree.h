// Reading the console output of Maven's dependency:tree goal: the module trees, their lines as
// DepDAGItem groups, and each dependency's checksum from the local repository.
// Thread rules: the free functions are pure; a mavenDepParser is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "records/records.h"

namespace jprov::dependency::labels {
class Labeler;
}

namespace jprov::bldtool {

// The lines of text (split at each line feed; a carriage return stays in its line). The views
// point into text.
std::vector<std::string_view> SplitLines(std::string_view text);

// The module trees of the output, each a list of tree lines ("+- g:a:jar:1.0:compile",
// "|  \- ...", "   \- ..."): a tree starts at a goal banner ("maven-dependency-plugin:3.5.0:tree")
// and ends at an "[INFO] " line holding only dashes or nothing. Each line keeps its tree prefix
// (the "[INFO] " tag removed, trailing white space trimmed) so that its depth can be told. The
// views point into the given lines.
std::vector<std::vector<std::string_view>> ExtractSubmoduleTrees(
    const std::vector<std::string_view>& lines);

// The goal banner before a module's tree: the line contains a match of
// (maven-)*dependency(-plugin)*:[\d\.]+:tree.
bool IsTreeBanner(std::string_view line);
// The end of a tree: the line contains a match of \[INFO\] -*$.
bool IsTreeEnd(std::string_view line);

// The depth of a tree line: the number of three-character units ("+- ", "|  ", "\- ", "   ")
// that begin it. 1 is a direct dependency, more is transitive.
int TreeLineDepth(std::string_view line);

// Turns tree lines into dependencies for one listing. Checksum files are looked up once per
// listing, and their contents kept for the process while the files stay the same.
class MavenDepParser {
 public:
  // labeler null: every dependency labelled as with no open-source list.
  MavenDepParser(core::Logger log, std::shared_ptr<const dependency::labels::Labeler> labeler,
                 std::string local_repo, std::string pom_path);
  ~MavenDepParser();

  // One tree: each direct dependency (depth 1, and always the first line) with the transitive
  // lines below it, flat and in output order, in AddedDeps (Indirect, with the "baseDep"
  // extra: one value shared by the lines below a direct dependency). The direct dependencies
  // come out in the reverse of their output order. Any line that does not parse fails the
  // whole tree.
  core::Result<std::vector<provider::DepDAGItem>> ParseMavenDepLines(
      const std::vector<std::string_view>& lines);
  // One line. A trailing remark in parentheses ("(optional)", "(version managed from 1.0)")
  // is not part of the coordinates. Error: "unable to split dependency string %s".
  core::Result<provider::Dep> ParseDepString(std::string_view line);
  // The checksum file of dep (pom checksum, else jar checksum: the last path tried); gives
  // dep the details of its artifact: the file's first word as ResolvedIdentifier(), or none
  // (logged) when neither reads, with the prefix, labels and Maven extras.
  std::string ResolveDepFilepath(provider::Dep& dep, std::string_view group_id,
                                 std::string_view artifact_id);

 private:
  // What one set of coordinates resolves to, computed once per listing.
  struct ChecksumLookup {
    std::string path;               // the last checksum path tried
    core::Result<std::string> sum;  // its first word, or the error of reading it
    // The details of every dependency naming it, one value per type (the one field that
    // differs between them): classifier, Maven extras, checksum, prefix and labels.
    std::vector<std::shared_ptr<provider::DepDetails>> by_type;
  };
  // The lookup of these coordinates, made when first named (its details then of this type).
  ChecksumLookup& ResolveChecksum(const provider::Dep& dep, std::string_view group_id,
                                  std::string_view artifact_id, std::string_view classifier,
                                  std::string_view type);
  ChecksumLookup LookUp(const provider::Dep& dep, std::string_view group_id,
                        std::string_view artifact_id, std::string_view classifier,
                        std::string_view type);
  // The details every dependency of found's coordinates and of this type shares.
  std::shared_ptr<provider::DepDetails> TypedDetails(ChecksumLookup& found, std::string_view type);

  core::Logger log_;
  std::shared_ptr<const dependency::labels::Labeler> labeler_;
  std::string local_repo_;
  std::string pom_path_;
  // Fills d from one tree line (its coordinates, then what its artifact shares).
  core::Error FillDep(std::string_view line, provider::Dep& d);

  std::unordered_map<std::string, ChecksumLookup> checksums_;         // by coordinates
  std::unordered_map<std::string, std::vector<std::string>> labels_;  // by name
  std::string key_scratch_;                                            // resolveChecksum's key
};

}  // namespace jprov::bldtool
