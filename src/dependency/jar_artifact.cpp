#include "dependency/jar_artifact.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/owned_dirs.h"
#include "dependency/explode.h"
#include "core/mutex.h"

namespace jprov::dependency {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool safeComponent(const std::string& s) {
  return s != "." && s != ".." && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Maven's pattern for group and artifact ids: [A-Za-z0-9_\-.]+
bool mavenIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
bool mavenID(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), mavenIdChar);
}

// A version Maven takes and a generated POM can hold as it is: printable ASCII without
// blanks, without the characters Maven refuses (\ / : " < > | ? *) and without XML's & and '.
bool mavenVersion(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c > '~') return false;
    if (std::string_view("\\/:\"<>|?*&'").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// One holder at a time per repository directory, process-wide: jars with the same coordinates
// (the same library in a war and in its ear) would otherwise decompile into the same scratch
// file and move it away from under each other.
class directoryLocks {
 public:
  class Held {
   public:
    Held(directoryLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->release(key_);
    }

   private:
    directoryLocks* owner_;
    std::string key_;
  };

  core::Result<Held> acquire(const core::Context& ctx, const std::string& key) {
    std::shared_ptr<core::Chan<char>> slot;
    {
      core::MutexLock lk(mu_);
      auto& e = entries_[key];
      if (!e.slot) e.slot = std::make_shared<core::Chan<char>>(1);
      ++e.users;
      slot = e.slot;
    }
    if (slot->send(ctx, 0) != core::SendResult::Sent) {
      drop(key);
      return ctx.err() ? ctx.err() : core::Error::New("unable to lock " + key);
    }
    return Held(this, key);
  }

 private:
  struct entry {
    std::shared_ptr<core::Chan<char>> slot;
    int users = 0;
  };
  void release(const std::string& key) {
    std::shared_ptr<core::Chan<char>> slot;
    {
      core::MutexLock lk(mu_);
      slot = entries_[key].slot;
    }
    (void)slot->tryRecv();
    drop(key);
  }
  void drop(const std::string& key) {
    core::MutexLock lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
  }

  core::Mutex mu_;
  std::map<std::string, entry> entries_ GUARDED_BY(mu_);
};

directoryLocks& repositoryLocks() {
  static directoryLocks* locks = new directoryLocks();  // used by detached work until exit
  return *locks;
}

}  // namespace

bool safeCoordinates(const JavaArtifact& a) {
  if (!mavenID(a.GroupId) || !mavenID(a.ArtifactId) || !mavenVersion(a.Version)) return false;
  if (!safeComponent(a.ArtifactId) || !safeComponent(a.Version)) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = a.GroupId.find('.', start);
    std::string part = a.GroupId.substr(start, dot == std::string::npos ? dot : dot - start);
    if (!safeComponent(part)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::string baseArtifact::placeholderArtifactId() const {
  std::string id = getFileName();
  for (char& c : id) {
    if (!mavenIdChar(c)) c = '_';
  }
  if (id.empty() || id == "." || id == "..") return std::string(id.empty() ? 1 : id.size(), '_');
  return id;
}

std::string baseArtifact::getFileName() const {
  std::string name = core::BaseName(artifactPath);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".jar") == 0) {
    name.resize(name.size() - 4);
  }
  return name;
}

std::string baseArtifact::getM2Path(const JavaArtifact& a) const {
  if (settings->m2Repo.find("modules-2/files-2.1") != std::string::npos ||
      settings->m2Repo.find("modules-2\\files-2.1") != std::string::npos) {
    return std::filesystem::path(artifactPath).parent_path().string();
  }
  std::vector<std::string_view> elems{settings->m2Repo};
  std::string_view group = a.GroupId;
  for (;;) {
    size_t dot = group.find('.');
    elems.push_back(group.substr(0, dot));
    if (dot == std::string_view::npos) break;
    group.remove_prefix(dot + 1);
  }
  elems.push_back(a.ArtifactId);
  elems.push_back(a.Version);
  return core::JoinPath(elems);
}

std::string jarArtifact::getSourcesJarDestPath(const JavaArtifact& a) const {
  return core::JoinPath({getM2Path(a), a.ArtifactId + "-" + a.Version + "-sources.jar"});
}

std::string jarArtifact::getJarDestPath(const JavaArtifact& a) const {
  return core::JoinPath({getM2Path(a), a.ArtifactId + "-" + a.Version + ".jar"});
}

core::Error jarArtifact::Run(const core::Context& ctx, const core::Logger& baseLog) {
  const core::Logger log = baseLog.named("jar").with("artifact", core::BaseName(artifactPath));
  JavaArtifact artifact;
  std::string outputLocation;
  core::Error jobErr;
  // Every path out answers the request once.
  auto finish = [&](core::Error err) {
    log.v(9).info("Returning", "artifact", artifactPath);
    request->respond(DecomplierResponse{{artifact}, outputLocation, err});
    return err;
  };

  // Without a repository every path below would be built from the file-system root.
  if (core::TrimSpace(settings->m2Repo).empty()) {
    return finish(core::Error::New("unable to place " + artifactPath +
                                   " in the local Maven repository: the repository is unknown"));
  }

  auto dep = ToDependency(ctx, log, settings->labeler, artifactPath, settings->mavenIndexPath);
  if (dep) {
    artifact = *dep;
  } else {
    log.error(dep.error(), "failed to get dependnecy information", "file", artifactPath);
    jobErr = dep.error();
  }
  request->jarIdentified();
  if (!artifact.IsValid() || !safeCoordinates(artifact)) {
    log.info("failed to create maven coordinates -- using file to create dummy values", "file",
             artifactPath, "dep", artifact.debugString());
    artifact = JavaArtifact{};
    artifact.GroupId = PlaceholderGroupId;
    artifact.ArtifactId = placeholderArtifactId();
    artifact.Version = PlaceholderVersion;
    jobErr = core::Error();
  }

  auto held = repositoryLocks().acquire(ctx, getM2Path(artifact));
  if (!held) return finish(held.error());
  // A jar that cannot be decompiled is still copied below, so that the project can use it as
  // a binary dependency; the job then ends with the decompiler's error.
  core::Error decompileErr;

  if (!artifact.FoundOnline) {
    const std::string sourcesPath = getSourcesJarDestPath(artifact);
    outputLocation = core::BaseName(sourcesPath);
    log.info("getting sources", "souce-dst", sourcesPath);
    if (exists(sourcesPath)) {
      log.info("getting sources - allready found", "souce-dst", sourcesPath);
      return finish(core::Error());
    }
    // A scratch directory of this job's own beside the sources jar: two processes sharing a
    // repository never write into each other's, and the result is renamed into place whole.
    const std::string versionDir = getM2Path(artifact);
    log.info("decompiling jar to source", "destPath", versionDir);
    if (auto err = core::MkdirAll(versionDir, 0770)) {
      log.error(err, "getting sources - can not create dir", "destPath", versionDir);
      return finish(err);
    }
    // Named after this process: a provider killed mid-run leaves it, a later one removes it
    // (RemoveStaleScratchDirs), never while this one runs.
    auto made = core::MkdirTemp(versionDir, core::OwnedDirPattern(kDecompileScratchPrefix));
    if (!made) {
      log.error(made.error(), "getting sources - can not create dir", "destPath", versionDir);
      return finish(made.error());
    }
    const std::string scratch = made.value();
    struct removeScratch {
      std::string path;
      ~removeScratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } cleanup{scratch};
    std::vector<std::string> args{"-mpm=30", artifactPath, scratch};
    auto run = runDecompiler(*settings, ctx, args);
    if (!run.ok()) {
      log.error(run.error, "failed to decompile file", "file", artifactPath, "output", run.output,
                "cmd", decompilerCommand(*settings, args));
      decompileErr = decompilerError("failed to decompile file " + artifactPath, run);
      if (ctx.done()) return finish(decompileErr);
    } else {
      log.info("decompiled sources jar", "artifact", artifactPath, "source-decomile-dir", scratch);
      const std::string produced = scratch + "/" + core::BaseName(artifactPath);
      std::error_code renamed;
      std::filesystem::rename(produced, sourcesPath, renamed);
      if (auto err = renamed ? core::moveFile(produced, sourcesPath) : core::Error()) {
        log.error(err, "unable to move decompiled artifact to correct location", "souce-jar",
                  sourcesPath);
        return finish(err);
      }
      log.info("decompiled sources jar", "artifact", artifactPath, "source-jar", sourcesPath);
    }
  }

  if (artifactPath.find(settings->m2Repo) == std::string::npos) {
    const std::string dest = getJarDestPath(artifact);
    outputLocation = core::BaseName(dest);
    if (auto err = core::CopyFile(artifactPath, dest)) {
      log.error(err, "failed copying jar to " + dest);
      return finish(err);
    }
    log.info("copied jar file", "src", artifactPath, "dest", dest);
  }
  return finish(decompileErr ? decompileErr : jobErr);
}

}  // namespace jprov::dependency
