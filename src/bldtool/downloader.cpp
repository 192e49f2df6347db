#include "bldtool/downloader.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "bldtool/maven.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/process.h"

namespace jprov::bldtool {
namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, start)) {
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

core::Result<std::string> mavenDownloader::Download(const core::Context& ctx) {
  std::string rest = location_;
  if (size_t at = rest.find("mvn://"); at != std::string::npos) rest.erase(at, 6);
  std::string coordinates = rest, outputDir;
  bool hasDir = false;
  if (size_t at = rest.find('@'); at != std::string::npos) {
    coordinates = rest.substr(0, at);
    outputDir = rest.substr(at + 1);
    hasDir = true;
  }
  auto parts = split(coordinates, ':');
  if (coordinates.empty() || parts.size() < 3) {
    return core::Error::New("invalid maven coordinates in location " + location_ +
                            ", must be in format "
                            "mvn://<group>:<artifact>:<version>:<classifier>@<path>");
  }
  if (hasDir) {
    struct stat st;
    if (::stat(outputDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return core::Error::New("output path does not exist or not a directory");
    }
  } else {
    outputDir = std::string(1, '.');  // (a literal here trips a false -Wrestrict in GCC 12)
  }

  std::vector<std::string> args = {"dependency:copy", "-Dartifact=" + coordinates,
                                   "-DoutputDirectory=" + outputDir};
  if (!settingsFile_.empty()) args.insert(args.end(), {"-s", settingsFile_});
  appendMavenTLSArgs(args, insecure_, trustStore_);
  // The trust store's password is among the arguments.
  log_.info("downloading maven artifact", "artifact", coordinates, "options",
            core::RedactedCommandLine(args));

  core::Command cmd("mvn", std::move(args));
  cmd.dir = outputDir;
  cmd.context = ctx;
  auto run = cmd.combinedOutput();
  if (!run.ok()) {
    return core::Error::WithText("error downloading java artifact " + rest +
                                     " - maven output: " + core::CleanToolOutput(run.output) +
                                     " - with error " + run.error.message(),
                                 run.error);
  }

  std::string file = parts[1] + "-" + parts[2];
  if (parts.size() == 4) {
    std::string packaging = parts[3];
    std::transform(packaging.begin(), packaging.end(), packaging.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    file += "." + packaging;
  } else {
    file += ".jar";
  }
  std::string path = core::CleanPath(outputDir + "/" + file);
  static const re2::RE2 copying(R"(.*?Copying.*?to (.*))");
  for (const auto& line : split(run.output, '\n')) {
    std::string target;
    if (re2::RE2::PartialMatch(line, copying, &target)) path = target;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    core::Error cause = core::PathError("stat", path, errno);
    return core::Error::WithText(
        "failed to download maven artifact to path " + path + " - " + cause.message(), cause);
  }
  return path;
}

}  // namespace jprov::bldtool
