/*
 * Fetches one Maven artifact by running mvn dependency:copy and returns the path of the copied
 * file. Download splits the location into coordinates and an output directory, checks both before
 * starting the process, then works out where the file went: first a name guessed from the
 * coordinates, then whatever path Maven's own output reports. The result is returned only if
 * something exists there.
 */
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

// Keeps empty pieces: "g:a:" gives "g", "a" and "", and an empty string gives one empty piece. The
// text after the last separator is always added.
std::vector<std::string> Split(const std::string& s, char sep) {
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

core::Result<std::string> MavenDownloader::Download(const core::Context& ctx) {
  std::string rest = location_;
  if (size_t at = rest.find("mvn://"); at != std::string::npos) rest.erase(at, 6);
  std::string coordinates = rest, output_dir;
  bool has_dir = false;
  // The first @ ends the coordinates. has_dir records that it was there, so "g:a:1@" with nothing
  // after it fails the directory check below instead of falling back to the current directory.
  if (size_t at = rest.find('@'); at != std::string::npos) {
    coordinates = rest.substr(0, at);
    output_dir = rest.substr(at + 1);
    has_dir = true;
  }
  auto parts = Split(coordinates, ':');
  if (coordinates.empty() || parts.size() < 3) {
    return core::Error::New("invalid maven coordinates in location " + location_ +
                            ", must be in format "
                            "mvn://<group>:<artifact>:<version>:<classifier>@<path>");
  }
  if (has_dir) {
    struct stat st;
    if (::stat(output_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return core::Error::New("output path does not exist or not a directory");
    }
  } else {
    output_dir = std::string(1, '.');  // (a literal here trips a false -Wrestrict in GCC 12)
  }

  std::vector<std::string> args = {"dependency:copy", "-Dartifact=" + coordinates,
                                   "-DoutputDirectory=" + output_dir};
  if (!settings_file_.empty()) args.insert(args.end(), {"-s", settings_file_});
  AppendMavenTlsArgs(args, insecure_, trust_store_);
  // The trust store's password is among the arguments.
  log_.Info("downloading maven artifact", "artifact", coordinates, "options",
            core::RedactedCommandLine(args));

  core::Command cmd("mvn", std::move(args));
  cmd.dir = output_dir;
  cmd.context = ctx;
  auto run = cmd.CombinedOutput();
  if (!run.Ok()) {
    return core::Error::WithText("error downloading java artifact " + rest +
                                     " - maven output: " + core::CleanToolOutput(run.output) +
                                     " - with error " + run.error.Message(),
                                 run.error);
  }

  // Fallback name: "g:app:1.0" gives "app-1.0.jar", and a fourth part "WAR" gives "app-1.0.war".
  std::string file = parts[1] + "-" + parts[2];
  if (parts.size() == 4) {
    std::string packaging = parts[3];
    std::transform(packaging.begin(), packaging.end(), packaging.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    file += "." + packaging;
  } else {
    file += ".jar";
  }
  std::string path = core::CleanPath(output_dir + "/" + file);
  static const re2::RE2 kCopying(R"(.*?Copying.*?to (.*))");
  for (const auto& line : Split(run.output, '\n')) {
    std::string target;
    // The last matching line wins and replaces the fallback: "Copying app.jar to /out/app.jar"
    // sets path to "/out/app.jar".
    if (re2::RE2::PartialMatch(line, kCopying, &target)) path = target;
  }
  struct stat st;
  // A successful Maven run does not prove the path, which may still be the guessed one.
  if (::stat(path.c_str(), &st) != 0) {
    core::Error cause = core::PathError("stat", path, errno);
    return core::Error::WithText(
        "failed to download maven artifact to path " + path + " - " + cause.Message(), cause);
  }
  return path;
}

}  // namespace jprov::bldtool
