#include "dependency/explode.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/owned_dirs.h"
#include "dependency/zip_archive.h"

namespace jprov::dependency {

namespace {

// "a" gives ".", "/a" gives "/" and "/a/b" gives "/a", so the result is never empty and can be
// passed to MkdirAll.
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// A library is a .jar directly inside a directory named "lib" (WEB-INF/lib, an ear's lib/);
// "lib" elsewhere in a path (WEB-INF/tags/library.tld, com/acme/lib/Util.class) means nothing.
bool IsLibraryJar(const std::string& rel) {
  // Only the direct parent counts: WEB-INF/lib/a.jar is a library, while lib/ext/a.jar is not,
  // because its parent is "ext".
  return Extension(rel) == ".jar" && core::BaseName(core::DirName(rel)) == "lib";
}

// path (from a walk of root) relative to root.
std::string RelTo(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  // The extra 1 skips the slash: root /tmp/e and path /tmp/e/lib/a.jar give lib/a.jar. This needs
  // a root without a trailing slash and a path that lies below it.
  return path.substr(root.size() + 1);
}

core::Error WalkWith(
    const std::string& root,
    const std::function<core::Error(const std::string&, core::FileType, const core::Error&)>& fn) {
  return core::Walk(root, fn);
}

}  // namespace

std::vector<std::string> RemoveStaleExplosionDirs(const std::string& tmp_dir,
                                                  const core::Logger& log) {
  return core::RemoveStaleOwnedDirs(tmp_dir, kExplodeDirPrefix, "explosion directory", log);
}

std::vector<std::string> RemoveStaleScratchDirs(const std::string& m2_repo,
                                                const core::Logger& log) {
  // A blank repository setting names no tree to search, so nothing is looked for and the list is
  // empty.
  if (core::TrimSpace(m2_repo).empty()) return {};
  return core::RemoveStaleOwnedDirsBelow(m2_repo, kDecompileScratchPrefix,
                                         "decompiler scratch directory", kRepositoryScratchDepth,
                                         log);
}

std::string ExplodeArtifactJob::Join(const std::string& rel) const {
  return core::CleanPath(output_path + "/" + rel);
}

// The routing tests look at this result, so the project's own location cannot match them. With
// output_path /work/p, /work/p/src/main/java becomes src/main/java. A base of "/" already ends in
// its slash, so one character is dropped there instead of the base's length plus one.
std::string ExplodeArtifactJob::RelToOutput(const std::string& out) const {
  const std::string base = core::CleanPath(output_path);
  if (out == base) return ".";
  if (out.size() > base.size() && out.compare(0, base.size(), base) == 0) {
    return out.substr(base == "/" ? 1 : base.size() + 1);
  }
  return out;
}

core::Result<std::string> ExplodeArtifactJob::ExplodeArtifact(const core::Context& ctx,
                                                           const core::Logger& log) {
  log.V(7).Info("exploding: " + artifact_path);
  std::string name = core::BaseName(artifact_path);
  // Drops the extension: /in/shop.war leaves "shop", and the directory pattern gets "shop-".
  name.resize(name.size() - Extension(name).size());
  // Named after this process, so that a later provider can tell whether its owner still runs.
  auto dir = core::MkdirTemp(core::TempDir(), core::OwnedDirPattern(kExplodeDirPrefix, name + "-"));
  if (!dir) return dir.Error();
  // Registered before unpacking, so that a directory left half filled by a failed extraction still
  // belongs to the request.
  request->AddTempDir(*dir);
  log.V(7).Info("exploding into tmpDir", "tmpDir", *dir);
  if (auto err = ExtractArchive(ctx, artifact_path, *dir)) {
    log.Error(err, "exploding into tmpDir error", "tmpDir", *dir);
    return err;
  }
  return *dir;
}

// ---- jar ----------------------------------------------------------------------------------

std::string JarExplodeArtifact::GetOutputPath(const std::string& rel) const {
  if (Contains(rel, "META-INF") && core::BaseName(rel) == "pom.xml") return Join("pom.xml");
  if (!Contains(rel, "class")) return Join(rel);
  return Join("src/main/java/" + rel);
}

core::Error JarExplodeArtifact::Run(const core::Context& job_ctx, const core::Logger& base_log) {
  ctx = job_ctx;
  log = base_log.Named("explode_jar").With("archive", core::BaseName(artifact_path));
  // Captures tmp_dir by reference, so the response carries its value at the time of the call:
  // still empty when unpacking failed, the explosion directory afterwards.
  auto finish = [&](core::Error err) {
    log.V(9).Info("Returning", "artifact", artifact_path);
    request->Respond(DecomplierResponse{{}, tmp_dir, err});
    return err;
  };
  log.V(7).Info("starting jar archive job");
  auto dir = ExplodeArtifact(ctx, log);
  if (!dir) {
    log.V(7).Info("explode: " + core::Quote(tmp_dir) + ", " + core::Quote(dir.Error().Message()));
    log.Error(dir.Error(), "unable to explode");
    return finish(dir.Error());
  }
  tmp_dir = *dir;
  if (auto err = WalkWith(tmp_dir, [this](const std::string& p, core::FileType t,
                                         const core::Error& e) { return HandleFile(p, t, e); })) {
    log.Error(err, "unable to walk directory");
    return finish(err);
  }
  log.V(7).Info("job finished");
  return finish(core::Error());
}

core::Error JarExplodeArtifact::HandleFile(const std::string& path, core::FileType type,
                                           const core::Error&) {
  // Cancellation of the job is noticed here, between entries.
  if (ctx.Done()) return ctx.Err();
  const std::string rel = RelTo(tmp_dir, path);
  const std::string out = GetOutputPath(rel);
  log.Info("paths", "relPath", rel, "output", out);
  // Directories are not created for their own sake; the parent of a file's output is made when the
  // file is reached.
  if (type == core::FileType::kDirectory) return core::Error();
  if (auto err = core::MkdirAll(DirName(out), 0770)) return err;
  const std::string out_rel = RelToOutput(out);
  // Tested before "class", because a library's name may contain that word: lib/classmate.jar maps
  // to src/main/java/lib/classmate.jar, whose parent is still "lib", and so becomes a jar job.
  if (IsLibraryJar(out_rel)) return decompiler->InternalDecompile(ctx, path, request);
  if (!Contains(out_rel, "class")) return core::CopyFile(path, out);

  const std::string top = rel.substr(0, rel.find('/'));
  if (found_class_dirs.count(top)) return core::Error();
  const std::string dest = Join("src/main/java/" + top);
  if (auto err = core::MkdirAll(dest, 0770)) {
    log.Error(err, "here failed to create dir");
    return err;
  }
  std::vector<std::string> args{tmp_dir + "/" + top, dest};
  // The run gets the pool's context rather than this job's ctx.
  auto run = RunDecompiler(*settings, settings->pool_ctx, args);
  if (!run.Ok()) {
    log.Error(run.error, "here failed to decompile", "err", run.error, "output", run.output);
    return DecompilerError("failed to decompile " + DecompilerCommand(*settings, args), run);
  }
  found_class_dirs.insert(top);
  return core::Error();
}

// ---- war ----------------------------------------------------------------------------------

bool WarArtifact::ShouldHandleFile(const std::string& rel) const {
  return !Contains(rel, "META-INF") || Contains(rel, "pom.xml");
}

// The first matching rule wins, and the tests are substring tests: index.jsp contains "js" and
// goes to src/main/webapp/index.jsp. WEB-INF/web.xml reaches the same tree through the WEB-INF
// rule, which leaves out classes and library jars because HandleFile has to recognise those by
// their mapped paths.
std::string WarArtifact::GetOutputPath(const std::string& rel) const {
  if (Contains(rel, "css") || Contains(rel, "js") || Contains(rel, "images")) {
    return Join("src/main/webapp/" + rel);
  }
  if (Contains(Extension(rel), "html")) return Join("src/main/webapp/" + rel);
  if (Contains(rel, "WEB-INF") && !Contains(rel, "classes") && !IsLibraryJar(rel)) {
    return Join("src/main/webapp/" + rel);
  }
  if (Contains(rel, "META-INF") && core::BaseName(rel) == "pom.xml") return Join("pom.xml");
  // Matches the classes directory itself. What lies deeper, such as WEB-INF/classes/com, keeps its
  // path, and HandleFile does not start a second run for it.
  if (Contains(rel, "WEB-INF") && core::BaseName(rel) == "classes") return Join("src/main/java");
  return Join(rel);
}

core::Error WarArtifact::Run(const core::Context& job_ctx, const core::Logger& base_log) {
  ctx = job_ctx;
  log = base_log.Named("war").With("artifact", core::BaseName(artifact_path));
  auto finish = [&](core::Error err) {
    log.V(9).Info("Returning", "artifact", artifact_path);
    request->Respond(DecomplierResponse{{}, tmp_dir, err});
    return err;
  };
  auto dir = ExplodeArtifact(ctx, log);
  if (!dir) return finish(dir.Error());
  tmp_dir = *dir;
  return finish(WalkWith(tmp_dir, [this](const std::string& p, core::FileType t,
                                        const core::Error& e) { return HandleFile(p, t, e); }));
}

core::Error WarArtifact::HandleFile(const std::string& path, core::FileType type,
                                    const core::Error&) {
  if (ctx.Done()) return ctx.Err();
  const std::string rel = RelTo(tmp_dir, path);
  if (!ShouldHandleFile(rel)) return core::Error();
  const std::string out = GetOutputPath(rel);
  log.Info("outputpath", "output", out);
  const std::string out_rel = RelToOutput(out);
  if (type == core::FileType::kDirectory) {
    // Of the directories, only one mapped into src/main/java leads to work; WEB-INF/classes is the
    // usual case. The others return here without being created.
    if (!Contains(out_rel, "src/main/java")) return core::Error();
    if (auto err = core::MkdirAll(out, 0770)) return err;
    return decompiler->InternalDecompileClasses(ctx, path, out, request);
  }
  if (Contains(out_rel, "classes")) return core::Error();  // its directory is decompiled whole
  // The mapped path is tested, so a library caught by an earlier web rule still counts:
  // WEB-INF/lib/json.jar contains "js" and maps to src/main/webapp/WEB-INF/lib/json.jar, which
  // still has "lib" as parent and WEB-INF in its path. A jar in a lib directory outside WEB-INF is
  // copied instead.
  if (IsLibraryJar(out_rel) && Contains(out_rel, "WEB-INF")) {
    return decompiler->InternalDecompile(ctx, path, request);
  }
  return core::CopyFile(path, out);
}

// ---- ear ----------------------------------------------------------------------------------

bool EarArtifact::ShouldHandleFile(const std::string& rel) const {
  return !Contains(rel, "META-INF") || Contains(rel, "xml");
}

std::string EarArtifact::GetOutputPath(const std::string& rel) const {
  if (Contains(rel, "META-INF") && core::BaseName(rel) == "pom.xml") return Join("pom.xml");
  return Join(rel);
}

core::Error EarArtifact::Run(const core::Context& job_ctx, const core::Logger& base_log) {
  ctx = job_ctx;
  log = base_log.Named("ear").With("artifact", core::BaseName(artifact_path));
  auto finish = [&](core::Error err) {
    log.V(9).Info("Returning", "artifact", artifact_path);
    request->Respond(DecomplierResponse{{}, tmp_dir, err});
    return err;
  };
  auto dir = ExplodeArtifact(ctx, log);
  if (!dir) return finish(dir.Error());
  tmp_dir = *dir;
  // The walk fills archive_files. If it fails, none of the nested archives is started.
  if (auto err = WalkWith(tmp_dir, [this](const std::string& p, core::FileType t,
                                         const core::Error& e) { return HandleFile(p, t, e); })) {
    return finish(err);
  }
  // One failing archive does not stop the rest: each error is logged, and the first becomes the
  // job's result.
  std::vector<core::Error> errs;
  for (const auto& archive : archive_files) {
    const std::string rel = RelTo(tmp_dir, archive);
    log.Info("archive relPath", "path", rel);
    core::Error err;
    // True only when rel has no slash: web.war is exploded into output_path, while lib/util.jar is
    // handed on as a jar of its own.
    if (rel == core::BaseName(rel)) {
      // A module at the top of the ear: exploded into the same project.
      log.Info("archive path", "path", rel);
      err = decompiler->InternalDecompileIntoProject(ctx, archive, output_path, request);
    } else {
      err = decompiler->InternalDecompile(ctx, archive, request);
    }
    if (err) {
      log.Error(err, "unable to decompile jar into project");
      errs.push_back(err);
    }
  }
  return finish(errs.empty() ? core::Error() : errs.front());
}

core::Error EarArtifact::HandleFile(const std::string& path, core::FileType type,
                                    const core::Error&) {
  if (ctx.Done()) return ctx.Err();
  const std::string rel = RelTo(tmp_dir, path);
  if (!ShouldHandleFile(rel)) return core::Error();
  const std::string out = GetOutputPath(rel);
  if (type == core::FileType::kDirectory) {
    if (core::BaseName(out) == "classes") {
      // The decompiler writes nothing into a destination that does not exist yet.
      if (auto err = core::MkdirAll(out, 0770)) return err;
      std::vector<std::string> args{path, out};
      auto run = RunDecompiler(*settings, settings->pool_ctx, args);
      if (!run.Ok()) {
        log.Error(run.error, "failed to decompile", "classDirPath", path, "output", run.output);
        return DecompilerError("failed to decompile " + DecompilerCommand(*settings, args), run);
      }
      return core::Error();
    }
    if (core::BaseName(rel) == "lib") return core::Error();
    return core::MkdirAll(DirName(out), 0770);
  }
  const std::string ext = Extension(rel);
  if (ext == ".jar" || ext == ".war") {
    log.Info("found archive", "out", out);
    // The path inside tmp_dir is kept, not the output path, since the archive is not copied into
    // the project and Run reads it from there.
    archive_files.push_back(path);
    return core::Error();
  }
  return core::CopyFile(path, out);
}

// ---- job selection ------------------------------------------------------------------------

core::Result<std::shared_ptr<DecompileJob>> GetIntoProjectJob(
    const core::Logger& log, const std::string& artifact_path, const std::string& project_path,
    const std::shared_ptr<const JobSettings>& settings, InternalDecompiler* decompiler,
    const std::shared_ptr<DecompileRequest>& req) {
  ExplodeArtifactJob base;
  base.artifact_path = artifact_path;
  base.settings = settings;
  base.decompiler = decompiler;
  base.request = req;
  base.output_path = core::CleanPath(project_path);
  const std::string ext = Extension(artifact_path);
  if (ext == ".ear") {
    log.V(7).Info("getting enterprise archive job");
    return std::shared_ptr<DecompileJob>(std::make_shared<EarArtifact>(std::move(base)));
  }
  if (ext == ".jar") {
    log.V(7).Info("getting java archive job: " + artifact_path);
    return std::shared_ptr<DecompileJob>(std::make_shared<JarExplodeArtifact>(std::move(base)));
  }
  if (ext == ".war") {
    log.V(7).Info("getting web archive job");
    return std::shared_ptr<DecompileJob>(std::make_shared<WarArtifact>(std::move(base)));
  }
  // An artifact with another extension gets an error instead of a job, so the caller must check
  // the result before using it.
  return core::Error::New("unable to get a job fo rthe artifact");
}

}  // namespace jprov::dependency
