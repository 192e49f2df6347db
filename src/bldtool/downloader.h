// Fetching the archive that an "mvn://group:artifact:version[:packaging][@directory]" location
// names, with Maven's dependency:copy goal, before the archive is analysed.
// Thread rules: a downloader is used by one thread; different downloaders may run at once.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace jprov::bldtool {

class Downloader {
 public:
  virtual ~Downloader() = default;
  // The path of the downloaded file.
  virtual core::Result<std::string> Download(const core::Context& ctx) = 0;
};

class MavenDownloader final : public Downloader {
 public:
  MavenDownloader(std::string location, std::string settings_file, bool insecure,
                  std::string trust_store, core::Logger log)
      : location_(std::move(location)),
        settings_file_(std::move(settings_file)),
        insecure_(insecure),
        trust_store_(std::move(trust_store)),
        log_(std::move(log)) {}

  // Runs `mvn dependency:copy` in the output directory (the one after "@", else the current
  // one), bound to ctx only. The file is the one of Maven's last "Copying ... to <path>" line,
  // else <directory>/<artifact>-<version>.<packaging lower-cased, else jar>. Errors: "invalid
  // maven coordinates in location %s, must be in format
  // mvn://<group>:<artifact>:<version>:<classifier>@<path>", "output path does not exist or not
  // a directory", "error downloading java artifact %s - maven output: %s - with error %w",
  // "failed to download maven artifact to path %s - %w".
  core::Result<std::string> Download(const core::Context& ctx) override;

 private:
  std::string location_;
  std::string settings_file_;
  bool insecure_;
  std::string trust_store_;
  core::Logger log_;
};

}  // namespace jprov::bldtool
