#include "dependency/explode.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/owned_dirs.h"
#include "dependency/zip_archive.h"

namespace jprov::dependency {

namespace {

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// A library is a .jar directly inside a directory named "lib" (WEB-INF/lib, an ear's lib/);
// "lib" elsewhere in a path (WEB-INF/tags/library.tld, com/acme/lib/Util.class) means nothing.
bool isLibraryJar(const std::string& rel) {
  return extension(rel) == ".jar" && core::BaseName(core::DirName(rel)) == "lib";
}

// path (from a walk of root) relative to root.
std::string relTo(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  return path.substr(root.size() + 1);
}

core::Error walkWith(
    const std::string& root,
    const std::function<core::Error(const std::string&, core::FileType, const core::Error&)>& fn) {
  return core::Walk(root, fn);
}

}  // namespace

std::vector<std::string> RemoveStaleExplosionDirs(const std::string& tmpDir,
                                                  const core::Logger& log) {
  return core::RemoveStaleOwnedDirs(tmpDir, kExplodeDirPrefix, "explosion directory", log);
}

std::vector<std::string> RemoveStaleScratchDirs(const std::string& m2Repo,
                                                const core::Logger& log) {
  if (core::TrimSpace(m2Repo).empty()) return {};
  return core::RemoveStaleOwnedDirsBelow(m2Repo, kDecompileScratchPrefix,
                                         "decompiler scratch directory", kRepositoryScratchDepth,
                                         log);
}

std::string explodeArtifact::join(const std::string& rel) const {
  return core::CleanPath(outputPath + "/" + rel);
}

std::string explodeArtifact::relToOutput(const std::string& out) const {
  const std::string base = core::CleanPath(outputPath);
  if (out == base) return ".";
  if (out.size() > base.size() && out.compare(0, base.size(), base) == 0) {
    return out.substr(base == "/" ? 1 : base.size() + 1);
  }
  return out;
}

core::Result<std::string> explodeArtifact::ExplodeArtifact(const core::Context& ctx,
                                                           const core::Logger& log) {
  log.v(7).info("exploding: " + artifactPath);
  std::string name = core::BaseName(artifactPath);
  name.resize(name.size() - extension(name).size());
  // Named after this process, so that a later provider can tell whether its owner still runs.
  auto dir = core::MkdirTemp(core::TempDir(), core::OwnedDirPattern(kExplodeDirPrefix, name + "-"));
  if (!dir) return dir.error();
  request->addTempDir(*dir);
  log.v(7).info("exploding into tmpDir", "tmpDir", *dir);
  if (auto err = ExtractArchive(ctx, artifactPath, *dir)) {
    log.error(err, "exploding into tmpDir error", "tmpDir", *dir);
    return err;
  }
  return *dir;
}

// ---- jar ----------------------------------------------------------------------------------

std::string jarExplodeArtifact::getOutputPath(const std::string& rel) const {
  if (contains(rel, "META-INF") && core::BaseName(rel) == "pom.xml") return join("pom.xml");
  if (!contains(rel, "class")) return join(rel);
  return join("src/main/java/" + rel);
}

core::Error jarExplodeArtifact::Run(const core::Context& jobCtx, const core::Logger& baseLog) {
  ctx = jobCtx;
  log = baseLog.named("explode_jar").with("archive", core::BaseName(artifactPath));
  auto finish = [&](core::Error err) {
    log.v(9).info("Returning", "artifact", artifactPath);
    request->respond(DecomplierResponse{{}, tmpDir, err});
    return err;
  };
  log.v(7).info("starting jar archive job");
  auto dir = ExplodeArtifact(ctx, log);
  if (!dir) {
    log.v(7).info("explode: " + core::Quote(tmpDir) + ", " + core::Quote(dir.error().message()));
    log.error(dir.error(), "unable to explode");
    return finish(dir.error());
  }
  tmpDir = *dir;
  if (auto err = walkWith(tmpDir, [this](const std::string& p, core::FileType t,
                                         const core::Error& e) { return HandleFile(p, t, e); })) {
    log.error(err, "unable to walk directory");
    return finish(err);
  }
  log.v(7).info("job finished");
  return finish(core::Error());
}

core::Error jarExplodeArtifact::HandleFile(const std::string& path, core::FileType type,
                                           const core::Error&) {
  if (ctx.done()) return ctx.err();
  const std::string rel = relTo(tmpDir, path);
  const std::string out = getOutputPath(rel);
  log.info("paths", "relPath", rel, "output", out);
  if (type == core::FileType::Directory) return core::Error();
  if (auto err = core::MkdirAll(dirName(out), 0770)) return err;
  const std::string outRel = relToOutput(out);
  if (isLibraryJar(outRel)) return decompiler->internalDecompile(ctx, path, request);
  if (!contains(outRel, "class")) return core::CopyFile(path, out);

  const std::string top = rel.substr(0, rel.find('/'));
  if (foundClassDirs.count(top)) return core::Error();
  const std::string dest = join("src/main/java/" + top);
  if (auto err = core::MkdirAll(dest, 0770)) {
    log.error(err, "here failed to create dir");
    return err;
  }
  std::vector<std::string> args{tmpDir + "/" + top, dest};
  auto run = runDecompiler(*settings, settings->poolCtx, args);
  if (!run.ok()) {
    log.error(run.error, "here failed to decompile", "err", run.error, "output", run.output);
    return decompilerError("failed to decompile " + decompilerCommand(*settings, args), run);
  }
  foundClassDirs.insert(top);
  return core::Error();
}

// ---- war ----------------------------------------------------------------------------------

bool warArtifact::shouldHandleFile(const std::string& rel) const {
  return !contains(rel, "META-INF") || contains(rel, "pom.xml");
}

std::string warArtifact::getOutputPath(const std::string& rel) const {
  if (contains(rel, "css") || contains(rel, "js") || contains(rel, "images")) {
    return join("src/main/webapp/" + rel);
  }
  if (contains(extension(rel), "html")) return join("src/main/webapp/" + rel);
  if (contains(rel, "WEB-INF") && !contains(rel, "classes") && !isLibraryJar(rel)) {
    return join("src/main/webapp/" + rel);
  }
  if (contains(rel, "META-INF") && core::BaseName(rel) == "pom.xml") return join("pom.xml");
  if (contains(rel, "WEB-INF") && core::BaseName(rel) == "classes") return join("src/main/java");
  return join(rel);
}

core::Error warArtifact::Run(const core::Context& jobCtx, const core::Logger& baseLog) {
  ctx = jobCtx;
  log = baseLog.named("war").with("artifact", core::BaseName(artifactPath));
  auto finish = [&](core::Error err) {
    log.v(9).info("Returning", "artifact", artifactPath);
    request->respond(DecomplierResponse{{}, tmpDir, err});
    return err;
  };
  auto dir = ExplodeArtifact(ctx, log);
  if (!dir) return finish(dir.error());
  tmpDir = *dir;
  return finish(walkWith(tmpDir, [this](const std::string& p, core::FileType t,
                                        const core::Error& e) { return HandleFile(p, t, e); }));
}

core::Error warArtifact::HandleFile(const std::string& path, core::FileType type,
                                    const core::Error&) {
  if (ctx.done()) return ctx.err();
  const std::string rel = relTo(tmpDir, path);
  if (!shouldHandleFile(rel)) return core::Error();
  const std::string out = getOutputPath(rel);
  log.info("outputpath", "output", out);
  const std::string outRel = relToOutput(out);
  if (type == core::FileType::Directory) {
    if (!contains(outRel, "src/main/java")) return core::Error();
    if (auto err = core::MkdirAll(out, 0770)) return err;
    return decompiler->internalDecompileClasses(ctx, path, out, request);
  }
  if (contains(outRel, "classes")) return core::Error();  // its directory is decompiled whole
  if (isLibraryJar(outRel) && contains(outRel, "WEB-INF")) {
    return decompiler->internalDecompile(ctx, path, request);
  }
  return core::CopyFile(path, out);
}

// ---- ear ----------------------------------------------------------------------------------

bool earArtifact::shouldHandleFile(const std::string& rel) const {
  return !contains(rel, "META-INF") || contains(rel, "xml");
}

std::string earArtifact::getOutputPath(const std::string& rel) const {
  if (contains(rel, "META-INF") && core::BaseName(rel) == "pom.xml") return join("pom.xml");
  return join(rel);
}

core::Error earArtifact::Run(const core::Context& jobCtx, const core::Logger& baseLog) {
  ctx = jobCtx;
  log = baseLog.named("ear").with("artifact", core::BaseName(artifactPath));
  auto finish = [&](core::Error err) {
    log.v(9).info("Returning", "artifact", artifactPath);
    request->respond(DecomplierResponse{{}, tmpDir, err});
    return err;
  };
  auto dir = ExplodeArtifact(ctx, log);
  if (!dir) return finish(dir.error());
  tmpDir = *dir;
  if (auto err = walkWith(tmpDir, [this](const std::string& p, core::FileType t,
                                         const core::Error& e) { return HandleFile(p, t, e); })) {
    return finish(err);
  }
  std::vector<core::Error> errs;
  for (const auto& archive : archiveFiles) {
    const std::string rel = relTo(tmpDir, archive);
    log.info("archive relPath", "path", rel);
    core::Error err;
    if (rel == core::BaseName(rel)) {
      // A module at the top of the ear: exploded into the same project.
      log.info("archive path", "path", rel);
      err = decompiler->internalDecompileIntoProject(ctx, archive, outputPath, request);
    } else {
      err = decompiler->internalDecompile(ctx, archive, request);
    }
    if (err) {
      log.error(err, "unable to decompile jar into project");
      errs.push_back(err);
    }
  }
  return finish(errs.empty() ? core::Error() : errs.front());
}

core::Error earArtifact::HandleFile(const std::string& path, core::FileType type,
                                    const core::Error&) {
  if (ctx.done()) return ctx.err();
  const std::string rel = relTo(tmpDir, path);
  if (!shouldHandleFile(rel)) return core::Error();
  const std::string out = getOutputPath(rel);
  if (type == core::FileType::Directory) {
    if (core::BaseName(out) == "classes") {
      // The decompiler writes nothing into a destination that does not exist yet.
      if (auto err = core::MkdirAll(out, 0770)) return err;
      std::vector<std::string> args{path, out};
      auto run = runDecompiler(*settings, settings->poolCtx, args);
      if (!run.ok()) {
        log.error(run.error, "failed to decompile", "classDirPath", path, "output", run.output);
        return decompilerError("failed to decompile " + decompilerCommand(*settings, args), run);
      }
      return core::Error();
    }
    if (core::BaseName(rel) == "lib") return core::Error();
    return core::MkdirAll(dirName(out), 0770);
  }
  const std::string ext = extension(rel);
  if (ext == ".jar" || ext == ".war") {
    log.info("found archive", "out", out);
    archiveFiles.push_back(path);
    return core::Error();
  }
  return core::CopyFile(path, out);
}

// ---- job selection ------------------------------------------------------------------------

core::Result<std::shared_ptr<decompileJob>> getIntoProjectJob(
    const core::Logger& log, const std::string& artifactPath, const std::string& projectPath,
    const std::shared_ptr<const jobSettings>& settings, internalDecompiler* decompiler,
    const std::shared_ptr<decompileRequest>& req) {
  explodeArtifact base;
  base.artifactPath = artifactPath;
  base.settings = settings;
  base.decompiler = decompiler;
  base.request = req;
  base.outputPath = core::CleanPath(projectPath);
  const std::string ext = extension(artifactPath);
  if (ext == ".ear") {
    log.v(7).info("getting enterprise archive job");
    return std::shared_ptr<decompileJob>(std::make_shared<earArtifact>(std::move(base)));
  }
  if (ext == ".jar") {
    log.v(7).info("getting java archive job: " + artifactPath);
    return std::shared_ptr<decompileJob>(std::make_shared<jarExplodeArtifact>(std::move(base)));
  }
  if (ext == ".war") {
    log.v(7).info("getting web archive job");
    return std::shared_ptr<decompileJob>(std::make_shared<warArtifact>(std::move(base)));
  }
  return core::Error::New("unable to get a job fo rthe artifact");
}

}  // namespace jprov::dependency
