#include "bldtool/binary_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <pugixml.hpp>
#include <sstream>

#include "core/fs.h"
#include "core/strings.h"
#include "dependency/decompiler.h"
#include "dependency/explode.h"
#include "core/mutex.h"

namespace jprov::bldtool {
namespace {

// Characters XML 1.0 does not allow even as references (C0 controls other than tab, line feed
// and carriage return) become U+FFFD, so that Maven can still read the file.
std::string xmlSafe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string xmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : xmlSafe(s)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string prefixOf(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

pugi::xml_node child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c : parent.children()) {
    if (c.type() == pugi::node_element && core::XmlLocalName(c.name()) == name) return c;
  }
  return {};
}

std::optional<std::string> childText(pugi::xml_node parent, std::string_view name) {
  pugi::xml_node c = child(parent, name);
  if (!c) return std::nullopt;
  return std::string(c.text().get());
}

dependency::PomDependency pomDep(pugi::xml_node dep) {
  dependency::PomDependency d;
  d.GroupId = childText(dep, "groupId");
  d.ArtifactId = childText(dep, "artifactId");
  d.Version = childText(dep, "version");
  d.Type = childText(dep, "type");
  d.Classifier = childText(dep, "classifier");
  d.Scope = childText(dep, "scope");
  return d;
}

// Appends the dependencies pom does not list; false when there were none to add.
core::Result<bool> extendPom(const std::string& pomPath,
                             const std::vector<dependency::JavaArtifact>& deps) {
  pugi::xml_document doc;
  auto parsed = doc.load_file(pomPath.c_str(), pugi::parse_default | pugi::parse_comments |
                                                   pugi::parse_declaration | pugi::parse_pi);
  if (!parsed) {
    return core::Error::New("unable to parse pom file " + pomPath + ": " + parsed.description());
  }
  pugi::xml_node project = doc.document_element();
  if (core::XmlLocalName(project.name()) != "project") {
    return core::Error::New("unable to parse pom file " + pomPath + ": root element is <" +
                            project.name() + ">, not <project>");
  }
  const std::string prefix = prefixOf(project.name());
  pugi::xml_node list = child(project, "dependencies");
  std::vector<dependency::PomDependency> listed;
  if (list) {
    for (pugi::xml_node d : list.children()) {
      if (d.type() == pugi::node_element && core::XmlLocalName(d.name()) == "dependency") {
        listed.push_back(pomDep(d));
      }
    }
  }
  bool added = false;
  for (const auto& a : deps) {
    bool present =
        std::any_of(listed.begin(), listed.end(),
                    [&](const dependency::PomDependency& d) { return a.EqualsPomDep(d); });
    if (present) continue;
    if (!list) list = project.append_child((prefix + "dependencies").c_str());
    pugi::xml_node d = list.append_child((prefix + "dependency").c_str());
    auto pd = a.ToPomDep();
    d.append_child((prefix + "groupId").c_str()).text().set(pd.GroupId->c_str());
    d.append_child((prefix + "artifactId").c_str()).text().set(pd.ArtifactId->c_str());
    d.append_child((prefix + "version").c_str()).text().set(pd.Version->c_str());
    listed.push_back(std::move(pd));
    added = true;
  }
  if (!added) return false;

  // A new file renamed over the old one: a failed write leaves the old pom.xml as it was.
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  if (auto err = core::WriteFileAtomic(pomPath, out.str(), 0644)) return err;
  return true;
}

}  // namespace

binaryDependencyResolver::binaryDependencyResolver(const ResolverOptions& o)
    : decompileTool_(o.DecompileTool),
      labeler_(o.Labeler),
      localRepo_(o.LocalRepo),
      log_(o.Log.named("binary-resolver")),
      location_(o.Location),
      mavenIndexPath_(o.MavenIndexPath),
      progress_(o.Progress) {}

std::shared_ptr<Resolver> GetBinaryResolver(const ResolverOptions& o) {
  return std::make_shared<binaryDependencyResolver>(o);
}

core::Result<ResolvedSources> binaryDependencyResolver::ResolveSources(const core::Context& ctx) {
  const std::string projectPath = core::CleanPath(core::DirName(location_) + "/java-project");
  // Scratch that providers killed while decompiling left in the repository.
  (void)dependency::RemoveStaleScratchDirs(localRepo_, log_);
  dependency::DecompilerOpts opts;
  opts.DecompileTool = decompileTool_;
  opts.log = log_;
  opts.labler = labeler_;
  opts.m2Repo = localRepo_;
  opts.mavenIndexPath = mavenIndexPath_;
  opts.progress = progress_;
  auto pool = dependency::getDecompiler(std::move(opts));
  if (!pool.ok()) return pool.error();
  auto result = pool.value()->DecompileIntoProject(ctx, location_, projectPath);
  pool.value()->Close();
  if (result.err && !result.complete) return result.err;
  if (result.err) {
    // Each failing jar is still in the repository as a binary dependency, a failing class
    // directory has no sources: the rest of the project is worth analysing.
    log_.error(result.err, "parts of the archive could not be decompiled; analysing the rest",
               "path", location_);
  }

  {
    core::MutexLock lk(mu_);
    artifacts_ = result.artifacts;
  }
  if (auto err = createJavaProject(ctx, projectPath, std::move(result.artifacts))) {
    log_.error(err, "failed to create java project", "path", projectPath);
    return err;
  }
  log_.v(5).info("created java project", "path", projectPath);
  return ResolvedSources{projectPath, localRepo_};
}

std::vector<dependency::JavaArtifact> binaryDependencyResolver::Artifacts() const {
  core::MutexLock lk(mu_);
  return artifacts_;
}

std::string javaProjectPom(const std::vector<dependency::JavaArtifact>& deps) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<project xmlns=\"http://maven.apache.org/POM/4.0.0\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
      "  xsi:schemaLocation=\"http://maven.apache.org/POM/4.0.0 "
      "http://maven.apache.org/xsd/maven-4.0.0.xsd\">\n"
      "  <modelVersion>4.0.0</modelVersion>\n"
      "\n"
      "  <groupId>io.trelvane</groupId>\n"
      "  <artifactId>java-project</artifactId>\n"
      "  <version>1.0-SNAPSHOT</version>\n"
      "\n"
      "  <name>java-project</name>\n"
      "  <url>https://trelvane.io</url>\n"
      "\n"
      "  <properties>\n"
      "    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>\n"
      "  </properties>\n"
      "\n"
      "  <dependencies>\n";
  for (const auto& d : deps) {
    out += "    <dependency>\n";
    out += "      <groupId>" + xmlEscape(d.GroupId) + "</groupId>\n";
    out += "      <artifactId>" + xmlEscape(d.ArtifactId) + "</artifactId>\n";
    out += "      <version>" + xmlEscape(d.Version) + "</version>\n";
    out += "    </dependency>\n";
  }
  out +=
      "  </dependencies>\n"
      "\n"
      "  <build>\n"
      "  </build>\n"
      "</project>\n";
  return out;
}

namespace {

// Coordinates as the file will hold them, so that a second run recognises its own entries.
void asWritten(std::vector<dependency::JavaArtifact>& deps) {
  for (auto& d : deps) {
    d.GroupId = xmlSafe(d.GroupId);
    d.ArtifactId = xmlSafe(d.ArtifactId);
    d.Version = xmlSafe(d.Version);
  }
  std::sort(deps.begin(), deps.end(), dependency::artifactLess);
}

}  // namespace

bool isTemplatePom(const std::string& dir) {
  pugi::xml_document doc;
  if (!doc.load_file((dir + "/pom.xml").c_str())) return false;
  pugi::xml_node project = doc.document_element();
  return core::XmlLocalName(project.name()) == "project" &&
         childText(project, "groupId") == std::optional<std::string>("io.trelvane") &&
         childText(project, "artifactId") == std::optional<std::string>("java-project");
}

core::Error replaceWithTemplatePom(const std::string& dir,
                                   std::vector<dependency::JavaArtifact> deps) {
  asWritten(deps);
  const std::string pomPath = dir + "/pom.xml";
  const std::string kept = dir + "/" + kArchivePomName;
  if (::rename(pomPath.c_str(), kept.c_str()) != 0 && errno != ENOENT) {
    return core::PathError("rename", pomPath, errno);
  }
  return core::WriteFileAtomic(pomPath, javaProjectPom(deps), 0644);
}

core::Error createJavaProject(const core::Context&, const std::string& dir,
                              std::vector<dependency::JavaArtifact> deps) {
  asWritten(deps);
  if (auto err = core::MkdirAll(dir + "/src/main/java", 0755)) return err;

  const std::string pomPath = dir + "/pom.xml";
  struct stat st;
  if (::lstat(pomPath.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::PathError("stat", pomPath, errno);
    return core::WriteNewFile(pomPath, javaProjectPom(deps));
  }
  auto extended = extendPom(pomPath, deps);
  return extended.ok() ? core::Error() : extended.error();
}

}  // namespace jprov::bldtool
