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
std::string XmlSafe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // The unsigned copy matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
    // pass the < 0x20 test and be replaced. Here 0xC3 is 195 and is kept, while 0x01 becomes the
    // three bytes of U+FFFD.
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// Escapes for element text only: quotes are left as they are, so the result does not fit inside an
// attribute value. Control characters are replaced before the escaping starts.
std::string XmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : XmlSafe(s)) {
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

// The namespace prefix with its colon: "m:project" gives "m:", "project" gives "". Elements added
// under this prefix share the namespace of the root element.
std::string PrefixOf(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

// Compares names without their prefix and looks at direct children only. Gives a null node when
// none fits; a null parent has no children and so gives one too.
pugi::xml_node Child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c : parent.children()) {
    if (c.type() == pugi::node_element && core::XmlLocalName(c.name()) == name) return c;
  }
  return {};
}

// An absent element gives nullopt, an empty one gives "", so a caller can tell the two apart.
std::optional<std::string> ChildText(pugi::xml_node parent, std::string_view name) {
  pugi::xml_node c = Child(parent, name);
  if (!c) return std::nullopt;
  return std::string(c.text().get());
}

dependency::PomDependency PomDep(pugi::xml_node dep) {
  dependency::PomDependency d;
  d.group_id = ChildText(dep, "groupId");
  d.artifact_id = ChildText(dep, "artifactId");
  d.version = ChildText(dep, "version");
  d.type = ChildText(dep, "type");
  d.classifier = ChildText(dep, "classifier");
  d.scope = ChildText(dep, "scope");
  return d;
}

// Appends the dependencies pom does not list; false when there were none to add.
core::Result<bool> ExtendPom(const std::string& pom_path,
                             const std::vector<dependency::JavaArtifact>& deps) {
  pugi::xml_document doc;
  // The default flags drop comments, the XML declaration and processing instructions, which would
  // then vanish from the existing pom.xml when it is saved again.
  auto parsed = doc.load_file(pom_path.c_str(), pugi::parse_default | pugi::parse_comments |
                                                   pugi::parse_declaration | pugi::parse_pi);
  if (!parsed) {
    return core::Error::New("unable to parse pom file " + pom_path + ": " + parsed.description());
  }
  pugi::xml_node project = doc.document_element();
  if (core::XmlLocalName(project.name()) != "project") {
    return core::Error::New("unable to parse pom file " + pom_path + ": root element is <" +
                            project.name() + ">, not <project>");
  }
  const std::string prefix = PrefixOf(project.name());
  pugi::xml_node list = Child(project, "dependencies");
  std::vector<dependency::PomDependency> listed;
  if (list) {
    for (pugi::xml_node d : list.children()) {
      if (d.type() == pugi::node_element && core::XmlLocalName(d.name()) == "dependency") {
        listed.push_back(PomDep(d));
      }
    }
  }
  bool added = false;
  for (const auto& a : deps) {
    bool present =
        std::any_of(listed.begin(), listed.end(),
                    [&](const dependency::PomDependency& d) { return a.EqualsPomDep(d); });
    if (present) continue;
    // Created only once a dependency is really missing, so a project without the element gets it
    // at most once and never gets an empty one.
    if (!list) list = project.append_child((prefix + "dependencies").c_str());
    pugi::xml_node d = list.append_child((prefix + "dependency").c_str());
    auto pd = a.ToPomDep();
    d.append_child((prefix + "groupId").c_str()).text().set(pd.group_id->c_str());
    d.append_child((prefix + "artifactId").c_str()).text().set(pd.artifact_id->c_str());
    d.append_child((prefix + "version").c_str()).text().set(pd.version->c_str());
    // A new entry counts as listed from here on, so a duplicate in deps is not appended twice. The
    // move comes after the last use of pd, whose strings pugixml has copied by then.
    listed.push_back(std::move(pd));
    added = true;
  }
  if (!added) return false;

  // A new file renamed over the old one: a failed write leaves the old pom.xml as it was.
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  if (auto err = core::WriteFileAtomic(pom_path, out.str(), 0644)) return err;
  return true;
}

}  // namespace

BinaryDependencyResolver::BinaryDependencyResolver(const ResolverOptions& o)
    : decompile_tool_(o.decompile_tool),
      labeler_(o.labeler),
      local_repo_(o.local_repo),
      log_(o.log.Named("binary-resolver")),
      location_(o.location),
      maven_index_path_(o.maven_index_path),
      progress_(o.progress) {}

std::shared_ptr<Resolver> GetBinaryResolver(const ResolverOptions& o) {
  return std::make_shared<BinaryDependencyResolver>(o);
}

core::Result<ResolvedSources> BinaryDependencyResolver::ResolveSources(const core::Context& ctx) {
  const std::string project_path = core::CleanPath(core::DirName(location_) + "/java-project");
  // Scratch that providers killed while decompiling left in the repository.
  (void)dependency::RemoveStaleScratchDirs(local_repo_, log_);
  dependency::DecompilerOpts opts;
  opts.decompile_tool = decompile_tool_;
  opts.log = log_;
  opts.labler = labeler_;
  opts.m2_repo = local_repo_;
  opts.maven_index_path = maven_index_path_;
  opts.progress = progress_;
  auto pool = dependency::GetDecompiler(std::move(opts));
  if (!pool.Ok()) return pool.Error();
  auto result = pool.Value()->DecompileIntoProject(ctx, location_, project_path);
  pool.Value()->Close();
  // An error with complete unset ends the run; with complete set it is only logged and the project
  // is still written.
  if (result.err && !result.complete) return result.err;
  if (result.err) {
    // Each failing jar is still in the repository as a binary dependency, a failing class
    // directory has no sources: the rest of the project is worth analysing.
    log_.Error(result.err, "parts of the archive could not be decompiled; analysing the rest",
               "path", location_);
  }

  {
    core::MutexLock lk(mu_);
    // Copied, since the call to CreateJavaProject below moves the same vector away. The lock
    // covers just this copy, so Artifacts() does not wait for file work.
    artifacts_ = result.artifacts;
  }
  if (auto err = CreateJavaProject(ctx, project_path, std::move(result.artifacts))) {
    log_.Error(err, "failed to create java project", "path", project_path);
    return err;
  }
  log_.V(5).Info("created java project", "path", project_path);
  return ResolvedSources{project_path, local_repo_};
}

std::vector<dependency::JavaArtifact> BinaryDependencyResolver::Artifacts() const {
  core::MutexLock lk(mu_);
  return artifacts_;
}

std::string JavaProjectPom(const std::vector<dependency::JavaArtifact>& deps) {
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
    out += "      <groupId>" + XmlEscape(d.group_id) + "</groupId>\n";
    out += "      <artifactId>" + XmlEscape(d.artifact_id) + "</artifactId>\n";
    out += "      <version>" + XmlEscape(d.version) + "</version>\n";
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
void AsWritten(std::vector<dependency::JavaArtifact>& deps) {
  // Cleaning comes before sorting because a replaced character can change where an entry sorts.
  for (auto& d : deps) {
    d.group_id = XmlSafe(d.group_id);
    d.artifact_id = XmlSafe(d.artifact_id);
    d.version = XmlSafe(d.version);
  }
  std::sort(deps.begin(), deps.end(), dependency::ArtifactLess);
}

}  // namespace

// A missing or unparsable pom.xml gives false. Only direct children of the root count, so a
// groupId inside a parent element does not make a match.
bool IsTemplatePom(const std::string& dir) {
  pugi::xml_document doc;
  if (!doc.load_file((dir + "/pom.xml").c_str())) return false;
  pugi::xml_node project = doc.document_element();
  return core::XmlLocalName(project.name()) == "project" &&
         ChildText(project, "groupId") == std::optional<std::string>("io.trelvane") &&
         ChildText(project, "artifactId") == std::optional<std::string>("java-project");
}

core::Error ReplaceWithTemplatePom(const std::string& dir,
                                   std::vector<dependency::JavaArtifact> deps) {
  AsWritten(deps);
  const std::string pom_path = dir + "/pom.xml";
  const std::string kept = dir + "/" + kArchivePomName;
  // ENOENT means there is no pom.xml to set aside, and the template is written all the same.
  if (::rename(pom_path.c_str(), kept.c_str()) != 0 && errno != ENOENT) {
    return core::PathError("rename", pom_path, errno);
  }
  return core::WriteFileAtomic(pom_path, JavaProjectPom(deps), 0644);
}

core::Error CreateJavaProject(const core::Context&, const std::string& dir,
                              std::vector<dependency::JavaArtifact> deps) {
  AsWritten(deps);
  if (auto err = core::MkdirAll(dir + "/src/main/java", 0755)) return err;

  const std::string pom_path = dir + "/pom.xml";
  struct stat st;
  // lstat judges the name itself, so a symbolic link counts as present even when its target is
  // gone, and goes to ExtendPom instead of being taken for a free name.
  if (::lstat(pom_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::PathError("stat", pom_path, errno);
    return core::WriteNewFile(pom_path, JavaProjectPom(deps));
  }
  auto extended = ExtendPom(pom_path, deps);
  return extended.Ok() ? core::Error() : extended.Error();
}

}  // namespace jprov::bldtool
