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

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool SafeComponent(const std::string& s) {
  return s != "." && s != ".." && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Maven's pattern for group and artifact ids: [A-Za-z0-9_\-.]+
bool MavenIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
bool MavenId(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), MavenIdChar);
}

// A version Maven takes and a generated POM can hold as it is: printable ASCII without
// blanks, without the characters Maven refuses (\ / : " < > | ? *) and without XML's & and '.
bool MavenVersion(const std::string& s) {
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
class DirectoryLocks {
 public:
  class Held {
   public:
    Held(DirectoryLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->Release(key_);
    }

   private:
    DirectoryLocks* owner_;
    std::string key_;
  };

  core::Result<Held> Acquire(const core::Context& ctx, const std::string& key) {
    std::shared_ptr<core::Chan<char>> slot;
    {
      core::MutexLock lk(mu_);
      auto& e = entries_[key];
      if (!e.slot) e.slot = std::make_shared<core::Chan<char>>(1);
      ++e.users;
      slot = e.slot;
    }
    if (slot->Send(ctx, 0) != core::SendResult::kSent) {
      Drop(key);
      return ctx.Err() ? ctx.Err() : core::Error::New("unable to lock " + key);
    }
    return Held(this, key);
  }

 private:
  struct Entry {
    std::shared_ptr<core::Chan<char>> slot;
    int users = 0;
  };
  void Release(const std::string& key) {
    std::shared_ptr<core::Chan<char>> slot;
    {
      core::MutexLock lk(mu_);
      slot = entries_[key].slot;
    }
    (void)slot->TryRecv();
    Drop(key);
  }
  void Drop(const std::string& key) {
    core::MutexLock lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
  }

  core::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

DirectoryLocks& RepositoryLocks() {
  static DirectoryLocks* locks = new DirectoryLocks();  // used by detached work until exit
  return *locks;
}

}  // namespace

bool SafeCoordinates(const JavaArtifact& a) {
  if (!MavenId(a.group_id) || !MavenId(a.artifact_id) || !MavenVersion(a.version)) return false;
  if (!SafeComponent(a.artifact_id) || !SafeComponent(a.version)) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = a.group_id.find('.', start);
    std::string part = a.group_id.substr(start, dot == std::string::npos ? dot : dot - start);
    if (!SafeComponent(part)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::string BaseArtifact::PlaceholderArtifactId() const {
  std::string id = GetFileName();
  for (char& c : id) {
    if (!MavenIdChar(c)) c = '_';
  }
  if (id.empty() || id == "." || id == "..") return std::string(id.empty() ? 1 : id.size(), '_');
  return id;
}

std::string BaseArtifact::GetFileName() const {
  std::string name = core::BaseName(artifact_path);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".jar") == 0) {
    name.resize(name.size() - 4);
  }
  return name;
}

std::string BaseArtifact::GetM2Path(const JavaArtifact& a) const {
  if (settings->m2_repo.find("modules-2/files-2.1") != std::string::npos ||
      settings->m2_repo.find("modules-2\\files-2.1") != std::string::npos) {
    return std::filesystem::path(artifact_path).parent_path().string();
  }
  std::vector<std::string_view> elems{settings->m2_repo};
  std::string_view group = a.group_id;
  for (;;) {
    size_t dot = group.find('.');
    elems.push_back(group.substr(0, dot));
    if (dot == std::string_view::npos) break;
    group.remove_prefix(dot + 1);
  }
  elems.push_back(a.artifact_id);
  elems.push_back(a.version);
  return core::JoinPath(elems);
}

std::string JarArtifact::GetSourcesJarDestPath(const JavaArtifact& a) const {
  return core::JoinPath({GetM2Path(a), a.artifact_id + "-" + a.version + "-sources.jar"});
}

std::string JarArtifact::GetJarDestPath(const JavaArtifact& a) const {
  return core::JoinPath({GetM2Path(a), a.artifact_id + "-" + a.version + ".jar"});
}

core::Error JarArtifact::Run(const core::Context& ctx, const core::Logger& base_log) {
  const core::Logger log = base_log.Named("jar").With("artifact", core::BaseName(artifact_path));
  JavaArtifact artifact;
  std::string output_location;
  core::Error job_err;
  // Every path out answers the request once.
  auto finish = [&](core::Error err) {
    log.V(9).Info("Returning", "artifact", artifact_path);
    request->Respond(DecomplierResponse{{artifact}, output_location, err});
    return err;
  };

  // Without a repository every path below would be built from the file-system root.
  if (core::TrimSpace(settings->m2_repo).empty()) {
    return finish(core::Error::New("unable to place " + artifact_path +
                                   " in the local Maven repository: the repository is unknown"));
  }

  auto dep = ToDependency(ctx, log, settings->labeler, artifact_path, settings->maven_index_path);
  if (dep) {
    artifact = *dep;
  } else {
    log.Error(dep.Error(), "failed to get dependnecy information", "file", artifact_path);
    job_err = dep.Error();
  }
  request->JarIdentified();
  if (!artifact.IsValid() || !SafeCoordinates(artifact)) {
    log.Info("failed to create maven coordinates -- using file to create dummy values", "file",
             artifact_path, "dep", artifact.DebugString());
    artifact = JavaArtifact{};
    artifact.group_id = kPlaceholderGroupId;
    artifact.artifact_id = PlaceholderArtifactId();
    artifact.version = kPlaceholderVersion;
    job_err = core::Error();
  }

  auto held = RepositoryLocks().Acquire(ctx, GetM2Path(artifact));
  if (!held) return finish(held.Error());
  // A jar that cannot be decompiled is still copied below, so that the project can use it as
  // a binary dependency; the job then ends with the decompiler's error.
  core::Error decompile_err;

  if (!artifact.found_online) {
    const std::string sources_path = GetSourcesJarDestPath(artifact);
    output_location = core::BaseName(sources_path);
    log.Info("getting sources", "souce-dst", sources_path);
    if (Exists(sources_path)) {
      log.Info("getting sources - allready found", "souce-dst", sources_path);
      return finish(core::Error());
    }
    // A scratch directory of this job's own beside the sources jar: two processes sharing a
    // repository never write into each other's, and the result is renamed into place whole.
    const std::string version_dir = GetM2Path(artifact);
    log.Info("decompiling jar to source", "destPath", version_dir);
    if (auto err = core::MkdirAll(version_dir, 0770)) {
      log.Error(err, "getting sources - can not create dir", "destPath", version_dir);
      return finish(err);
    }
    // Named after this process: a provider killed mid-run leaves it, a later one removes it
    // (RemoveStaleScratchDirs), never while this one runs.
    auto made = core::MkdirTemp(version_dir, core::OwnedDirPattern(kDecompileScratchPrefix));
    if (!made) {
      log.Error(made.Error(), "getting sources - can not create dir", "destPath", version_dir);
      return finish(made.Error());
    }
    const std::string scratch = made.Value();
    struct RemoveScratch {
      std::string path;
      ~RemoveScratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } cleanup{scratch};
    std::vector<std::string> args{"-mpm=30", artifact_path, scratch};
    auto run = RunDecompiler(*settings, ctx, args);
    if (!run.Ok()) {
      log.Error(run.error, "failed to decompile file", "file", artifact_path, "output", run.output,
                "cmd", DecompilerCommand(*settings, args));
      decompile_err = DecompilerError("failed to decompile file " + artifact_path, run);
      if (ctx.Done()) return finish(decompile_err);
    } else {
      log.Info("decompiled sources jar", "artifact", artifact_path, "source-decomile-dir", scratch);
      const std::string produced = scratch + "/" + core::BaseName(artifact_path);
      std::error_code renamed;
      std::filesystem::rename(produced, sources_path, renamed);
      if (auto err = renamed ? core::MoveFile(produced, sources_path) : core::Error()) {
        log.Error(err, "unable to move decompiled artifact to correct location", "souce-jar",
                  sources_path);
        return finish(err);
      }
      log.Info("decompiled sources jar", "artifact", artifact_path, "source-jar", sources_path);
    }
  }

  if (artifact_path.find(settings->m2_repo) == std::string::npos) {
    const std::string dest = GetJarDestPath(artifact);
    output_location = core::BaseName(dest);
    if (auto err = core::CopyFile(artifact_path, dest)) {
      log.Error(err, "failed copying jar to " + dest);
      return finish(err);
    }
    log.Info("copied jar file", "src", artifact_path, "dest", dest);
  }
  return finish(decompile_err ? decompile_err : job_err);
}

}  // namespace jprov::dependency
