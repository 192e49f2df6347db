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

class mavenDownloader final : public Downloader {
 public:
  mavenDownloader(std::string location, std::string settingsFile, bool insecure,
                  std::string trustStore, core::Logger log)
      : location_(std::move(location)),
        settingsFile_(std::move(settingsFile)),
        insecure_(insecure),
        trustStore_(std::move(trustStore)),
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
  std::string settingsFile_;
  bool insecure_;
  std::string trustStore_;
  core::Logger log_;
};

}  // namespace jprov::bldtool
