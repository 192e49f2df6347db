#include "search/file_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "search/path_normalize.h"

namespace jprov::search {
namespace {

core::LogValue jsonList(const std::vector<std::string>& v) {
  return core::LogValue::FromJson(nlohmann::json(v));
}

core::LogValue jsonConstraints(const IncludeExcludeConstraints& c) {
  nlohmann::json j;
  j["IncludePathsOrPatterns"] = c.IncludePathsOrPatterns;
  j["ExcludePathsOrPatterns"] = c.ExcludePathsOrPatterns;
  return core::LogValue::FromJson(j);
}

// A pattern written as an absolute path ("/work/app/target/*", "^/work/.*") is matched against
// the full path too; others see only the path below the root, so that a pattern that happens
// to match the root's own path does not take every file.
bool isAbsolutePattern(std::string_view p) {
  if (!p.empty() && p[0] == '^') p.remove_prefix(1);
  return !p.empty() && p[0] == '/';
}

// Joins a path the walk produced (already clean) with a child name.
std::string childPath(const std::string& dir, const char* name) {
  if (dir == ".") return name;
  std::string p;
  if (dir == "/") {
    p.push_back('/');
    p += name;
    return p;
  }
  p.reserve(dir.size() + 1 + std::strlen(name));
  p += dir;
  p += '/';
  p += name;
  return p;
}

// True when p has no empty, "." or ".." elements and no trailing separator.
bool isCleanPath(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = p[0] == '/' ? 1 : 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

// The path of target relative to a clean base when target lies within it.
std::optional<std::string> relWithin(const std::string& cleanBase, const std::string& target) {
  if (isCleanPath(target)) {
    if (target == cleanBase) return std::string(".");
    if (cleanBase == "/") {
      if (target[0] == '/') return target.substr(1);
      return std::nullopt;
    }
    if (cleanBase != "." && target.size() > cleanBase.size() &&
        target.compare(0, cleanBase.size(), cleanBase) == 0 && target[cleanBase.size()] == '/') {
      return target.substr(cleanBase.size() + 1);
    }
  }
  if (!isWithinBase(cleanBase, target)) return std::nullopt;
  return RelPath(cleanBase, target);
}

// Whether target lies within a clean base; no copies on the usual path.
bool withinClean(const std::string& base, const std::string& target) {
  if (isCleanPath(target)) {
    if (target == base) return true;
    if (base == "/") return target[0] == '/';
    if (base != "." && target.size() > base.size() && target.compare(0, base.size(), base) == 0 &&
        target[base.size()] == '/')
      return true;
  }
  return isWithinBase(base, target);
}

struct Status {
  bool ok = false;  // the query succeeded
  bool isDir = false;
};

struct Split {
  std::vector<std::string> dirs, files, patterns;
  bool any() const { return !dirs.empty() || !files.empty() || !patterns.empty(); }
};

struct Walk {
  std::vector<std::string> files;
  core::Error err;
};

// How one list entry is matched against files (see filterFilesByPathsOrPatterns).
struct Entry {
  enum Kind { kDir, kFile, kPattern } kind = kPattern;
  std::string abs;          // absolute form (clean for kDir)
  bool bareName = false;    // kFile: the entry is its own base name
  std::unique_ptr<RE2> re;  // kPattern: null when the expression does not compile
  std::string reText;
  bool tryGlob = false;  // holds "*" or "?"
  bool globOk = false;   // and is a well-formed glob
};

// BaseName without a copy.
std::string_view baseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  return i == std::string_view::npos || p.size() == 1 ? p : p.substr(i + 1);
}

class searchRun {
 public:
  searchRun(const FileSearcher& s, SearchStats* stats, std::stop_token stop)
      : s_(s),
        stop_(std::move(stop)),
        stats_(stats ? stats : &ownStats_),
        cleanRoot_(CleanPath(s.rootPath)),
        log5_(s.logger.v(5)),
        log7_(s.logger.v(7)),
        log9_(s.logger.v(9)) {}

  SearchResult run(const SearchCriteria& c);

 private:
  const Status& status(const std::string& path);
  Split splitPathsAndPatterns(const std::vector<std::string>& list);
  Walk& walk(const std::string& root);
  void doWalk(const std::string& root, Walk* w);
  bool pruneDir(const std::string& path, std::string_view rel, bool isWalkRoot);
  std::vector<std::string> filterFilesByPathsOrPatterns(const std::vector<std::string>& patterns,
                                                        const std::vector<std::string>& files,
                                                        bool filterOut);
  // The same filter, applied in place.
  void filterInPlace(const std::vector<std::string>& patterns, std::vector<std::string>& files,
                     bool filterOut);
  bool keep(const std::vector<const Entry*>& es, const std::vector<std::string>& patterns,
            const std::string& file, bool filterOut);
  const Entry& entry(const std::string& e);
  // The comparison path of one file, made on first need.
  struct FileCmp {
    bool done = false, failed = false;
    std::string_view view;
    std::string owned;
  };
  bool matchPattern(const Entry& e, const std::string& entryText, const std::string& file,
                    FileCmp& fc);
  // A walk error: fails the search with stopOnWalkError, else is collected (once per root).
  bool walkFailed(const Walk& w, const char* prefix, core::Error* fatal);

  const FileSearcher& s_;
  std::stop_token stop_;
  SearchStats ownStats_;
  SearchStats* stats_;
  std::string cleanRoot_;
  core::Logger log5_, log7_, log9_;

  std::unordered_map<std::string, Status> statusCache_;
  std::map<std::string, Walk> walkCache_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
  std::vector<std::string> pruneRelDirs_;  // excluded directories, relative, cleaned
  std::vector<std::string> pruneAbsDirs_;  // excluded directories, absolute, cleaned
  std::vector<std::unique_ptr<RE2>> prunePatterns_;
  std::vector<core::Error> walkErrs_;
  std::unordered_set<const Walk*> reported_;
};

const Status& searchRun::status(const std::string& path) {
  auto it = statusCache_.find(path);
  if (it != statusCache_.end()) return it->second;
  ++stats_->statQueries;
  Status st;
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) {
    st.ok = true;
    st.isDir = S_ISDIR(sb.st_mode);
  }
  return statusCache_.emplace(path, st).first->second;
}

Split searchRun::splitPathsAndPatterns(const std::vector<std::string>& list) {
  Split out;
  for (const auto& e : list) {
    const Status& st = status(e);
    if (!st.ok) {
      out.patterns.push_back(e);
    } else if (st.isDir) {
      out.dirs.push_back(e);
    } else {
      out.files.push_back(e);
    }
  }
  return out;
}

Walk& searchRun::walk(const std::string& root) {
  auto it = walkCache_.find(root);
  if (it != walkCache_.end()) return it->second;
  ++stats_->walks;
  Walk w;
  doWalk(root, &w);
  return walkCache_.emplace(root, std::move(w)).first->second;
}

bool searchRun::pruneDir(const std::string& path, std::string_view rel, bool isWalkRoot) {
  for (const auto& d : pruneRelDirs_) {
    if (rel == d ||
        (rel.size() > d.size() && rel.compare(0, d.size(), d) == 0 && rel[d.size()] == '/'))
      return true;
  }
  for (const auto& d : pruneAbsDirs_) {
    if (withinClean(d, path)) return true;
  }
  // The walk root is the scope asked for; patterns prune only what lies below it, and they
  // see the path below the search root, as the final filter does.
  if (isWalkRoot || prunePatterns_.empty()) return false;
  std::string cmp;
  if (auto r = relWithin(cleanRoot_, path)) {
    cmp = "/" + *r;
  } else {
    cmp = path;
  }
  std::string base = BaseName(path);
  for (const auto& re : prunePatterns_) {
    if (RE2::PartialMatch(cmp, *re) || RE2::PartialMatch(base, *re)) return true;
    if (isAbsolutePattern(re->pattern()) && cmp != path && RE2::PartialMatch(path, *re))
      return true;
  }
  return false;
}

void searchRun::doWalk(const std::string& root, Walk* w) {
  struct stat sb;
  if (::lstat(root.c_str(), &sb) != 0) {
    w->err = core::PathError("lstat", root, errno);
    return;
  }
  bool isDir = S_ISDIR(sb.st_mode);
  if (S_ISLNK(sb.st_mode)) {
    // The root itself is followed when it links to a directory; links below it never are.
    struct stat tb;
    isDir = ::stat(root.c_str(), &tb) == 0 && S_ISDIR(tb.st_mode);
  }
  if (!isDir) {
    w->files.push_back(root);
    return;
  }
  if (pruneDir(root, ".", true)) return;

  struct Frame {
    std::string path;
    std::vector<std::pair<std::string, unsigned char>> entries;
    size_t next = 0;
  };
  auto readDir = [&](const std::string& dirPath, const std::string& childBase, Frame* f) -> bool {
    if (stop_.stop_requested()) {
      w->err = core::Canceled();
      return false;
    }
    DIR* d = ::opendir(dirPath.c_str());
    if (!d) {
      w->err = core::PathError("open", dirPath, errno);
      return false;
    }
    f->path = childBase;
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      f->entries.emplace_back(n, de->d_type);
    }
    int e = errno;
    ::closedir(d);
    std::sort(f->entries.begin(), f->entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (e != 0) {
      w->err = core::PathError("readdirent", dirPath, e);
      return false;
    }
    return true;
  };

  std::string cleanWalkRoot = CleanPath(root);
  std::vector<Frame> stack;
  stack.emplace_back();
  if (!readDir(root, cleanWalkRoot, &stack.back())) return;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    auto& [name, type] = top.entries[top.next++];
    std::string path = childPath(top.path, name.c_str());
    if (type == DT_UNKNOWN) {
      struct stat eb;
      if (::lstat(path.c_str(), &eb) != 0) {
        w->err = core::PathError("lstat", path, errno);
        return;
      }
      type = S_ISDIR(eb.st_mode) ? DT_DIR : S_ISLNK(eb.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      std::string_view rel = std::string_view(path);
      if (cleanWalkRoot == "/") {
        rel.remove_prefix(1);
      } else if (cleanWalkRoot != ".") {
        rel.remove_prefix(cleanWalkRoot.size() + 1);
      }
      if (pruneDir(path, rel, false)) continue;
      Frame f;
      if (!readDir(path, path, &f)) return;
      stack.push_back(std::move(f));  // invalidates top
      continue;
    }
    if (type == DT_LNK) {
      struct stat tb;
      if (::stat(path.c_str(), &tb) == 0 && S_ISDIR(tb.st_mode)) continue;
    }
    w->files.push_back(std::move(path));
  }
}

bool searchRun::walkFailed(const Walk& w, const char* prefix, core::Error* fatal) {
  if (w.err.ok()) return false;
  if (stop_.stop_requested()) {
    *fatal = core::Canceled();
    return true;
  }
  if (s_.stopOnWalkError) {
    *fatal = core::Error::WithText(std::string(prefix) + w.err.message(), w.err);
    return true;
  }
  if (reported_.insert(&w).second) walkErrs_.push_back(w.err);
  return false;
}

const Entry& searchRun::entry(const std::string& e) {
  auto it = entries_.find(e);
  if (it != entries_.end()) return *it->second;
  auto en = std::make_unique<Entry>();
  en->abs = (!e.empty() && e[0] == '/') ? e : CleanPath(s_.rootPath + "/" + e);
  const Status& st = status(en->abs);
  if (st.ok && st.isDir) {
    en->kind = Entry::kDir;
    en->abs = CleanPath(en->abs);
  } else if (st.ok) {
    en->kind = Entry::kFile;
    en->bareName = e == BaseName(en->abs);
  } else {
    en->kind = Entry::kPattern;
    en->reText = e.find_first_of("*?[]$^") != std::string::npos ? e : "^" + e + "$";
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_unique<RE2>(en->reText, o);
    if (re->ok()) en->re = std::move(re);
    en->tryGlob = e.find_first_of("*?") != std::string::npos;
    en->globOk = en->tryGlob && GlobValid(e);
  }
  return *entries_.emplace(e, std::move(en)).first->second;
}

bool searchRun::matchPattern(const Entry& e, const std::string& entryText, const std::string& file,
                             FileCmp& fc) {
  if (!fc.done) {
    fc.done = true;
    const std::string& root = cleanRoot_;
    if (root != "." && file.size() > root.size() && file.compare(0, root.size(), root) == 0 &&
        (root == "/" || file[root.size()] == '/') && isCleanPath(file)) {
      // "/" and the path below the root: a view into the file's own text.
      fc.view = std::string_view(file).substr(root == "/" ? 0 : root.size());
    } else if (auto rel = relWithin(root, file)) {
      fc.owned = "/" + *rel;
      fc.view = fc.owned;
    } else if (std::find(s_.additionalPaths.begin(), s_.additionalPaths.end(), file) !=
               s_.additionalPaths.end()) {
      fc.view = file;
    } else {
      fc.failed = true;
    }
    if (!fc.failed && fc.view.find('\\') != std::string_view::npos) {
      std::string p(fc.view);
      std::replace(p.begin(), p.end(), '\\', '/');
      fc.owned = std::move(p);
      fc.view = fc.owned;
    }
  }
  if (fc.failed) {
    s_.logger.error(core::Error::New("unable to get relative path for file from base path"),
                    "this should not happen, please file a bug", "basePath", s_.rootPath,
                    "filePath", file);
    return false;
  }
  std::string_view cmp = fc.view;
  std::string_view base = baseOf(file);
  log9_.info("using regex to search", "pattern", e.reText, "relPath", cmp);
  const bool full = isAbsolutePattern(entryText) && cmp != file;
  if (e.re && (RE2::PartialMatch(cmp, *e.re) || RE2::PartialMatch(base, *e.re) ||
               (full && RE2::PartialMatch(file, *e.re)))) {
    log9_.info("regex match", "pattern", e.reText, "relPath", cmp);
    return true;
  }
  if (!e.globOk) return false;
  bool m = GlobMatchValid(entryText, cmp) || (full && GlobMatchValid(entryText, file));
  log9_.info("filepath match", "pattern", entryText, "path", cmp, "matched", m);
  if (m) return true;
  m = GlobMatchValid(entryText, base);
  log9_.info("file name match", "pattern", entryText, "file", base, "matched", m);
  return m;
}

bool searchRun::keep(const std::vector<const Entry*>& es, const std::vector<std::string>& patterns,
                     const std::string& file, bool filterOut) {
  FileCmp fc;
  bool matched = false;
  for (size_t i = 0; i < es.size() && !matched; ++i) {
    const Entry& e = *es[i];
    switch (e.kind) {
      case Entry::kDir:
        matched = withinClean(e.abs, file);
        break;
      case Entry::kFile:
        matched = file == e.abs || (e.bareName && baseOf(file) == patterns[i]);
        break;
      case Entry::kPattern:
        matched = matchPattern(e, patterns[i], file, fc);
        break;
    }
  }
  return matched != filterOut;
}

std::vector<std::string> searchRun::filterFilesByPathsOrPatterns(
    const std::vector<std::string>& patterns, const std::vector<std::string>& files,
    bool filterOut) {
  if (patterns.empty()) return files;
  std::vector<const Entry*> es;
  for (const auto& p : patterns) es.push_back(&entry(p));
  std::vector<std::string> out;
  for (const auto& file : files)
    if (keep(es, patterns, file, filterOut)) out.push_back(file);
  return out;
}

void searchRun::filterInPlace(const std::vector<std::string>& patterns,
                              std::vector<std::string>& files, bool filterOut) {
  if (patterns.empty()) return;
  std::vector<const Entry*> es;
  for (const auto& p : patterns) es.push_back(&entry(p));
  size_t n = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!keep(es, patterns, files[i], filterOut)) continue;
    if (n != i) files[n] = std::move(files[i]);
    ++n;
  }
  files.resize(n);
}

void appendUnique(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
                  const std::vector<std::string>& items) {
  for (const auto& i : items)
    if (seen.insert(i).second) out.push_back(i);
}

SearchResult searchRun::run(const SearchCriteria& c) {
  if (log5_.enabled()) {
    nlohmann::json cj;
    cj["Patterns"] = c.Patterns;
    cj["ConditionFilepaths"] = c.ConditionFilepaths;
    log5_.info("searching for files", "criteria", core::LogValue::FromJson(cj),
               "additionalPaths", jsonList(s_.additionalPaths), "ruleScopedConstraints",
               jsonConstraints(s_.ruleScopedConstraints), "providerScopeConstraints",
               jsonConstraints(s_.providerScopeConstraints));
  }
  core::Error fatal;

  // Exclusions prune every walk of this call.
  const auto& exclList = !s_.ruleScopedConstraints.ExcludePathsOrPatterns.empty()
                             ? s_.ruleScopedConstraints.ExcludePathsOrPatterns
                             : s_.providerScopeConstraints.ExcludePathsOrPatterns;
  Split excl = splitPathsAndPatterns(exclList);
  for (const auto& d : excl.dirs) {
    std::string cd = CleanPath(d);
    (cd[0] == '/' ? pruneAbsDirs_ : pruneRelDirs_).push_back(std::move(cd));
  }
  for (const auto& p : excl.patterns) {
    if (p.find('*') == std::string::npos) continue;
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_unique<RE2>(p, o);
    if (re->ok()) prunePatterns_.push_back(std::move(re));
  }

  // Condition paths; an entry may hold several, blank-separated (empty pieces carry nothing).
  std::vector<std::string> condPaths;
  for (const auto& e : c.ConditionFilepaths) {
    size_t i = 0;
    while (i <= e.size()) {
      size_t j = e.find(' ', i);
      if (j == std::string::npos) j = e.size();
      if (j > i) condPaths.push_back(e.substr(i, j - i));
      i = j + 1;
    }
  }
  Split cond = splitPathsAndPatterns(condPaths);
  std::vector<std::string> condFiles = cond.files;
  if (!cond.patterns.empty()) {
    std::vector<std::string> roots = s_.additionalPaths;
    roots.push_back(s_.rootPath);
    for (const auto& r : roots) {
      const Walk& w = walk(r);
      if (walkFailed(w, "failed to walk dirs - ", &fatal)) return {{}, fatal};
      auto kept = filterFilesByPathsOrPatterns(cond.patterns, w.files, false);
      condFiles.insert(condFiles.end(), kept.begin(), kept.end());
    }
  }
  if (log7_.enabled()) log7_.info("found files from search criteria", "files", jsonList(condFiles));

  // Inclusions: the rule's lists when it names anything, else the provider's.
  Split ruleInc = splitPathsAndPatterns(s_.ruleScopedConstraints.IncludePathsOrPatterns);
  Split inc = ruleInc.any()
                  ? std::move(ruleInc)
                  : splitPathsAndPatterns(s_.providerScopeConstraints.IncludePathsOrPatterns);
  std::vector<std::string> included;
  {
    std::unordered_set<std::string> seen;
    appendUnique(included, seen, inc.files);
    for (const auto& d : inc.dirs) {
      const Walk& w = walk(d);
      if (walkFailed(w, "failed to walk all dirs - ", &fatal)) return {{}, fatal};
      appendUnique(included, seen, w.files);
    }
  }
  if (log7_.enabled()) log7_.info("found files from include scopes", "files", jsonList(included));

  // Intersection: condition files that are included files, or their base names.
  std::vector<std::string> intersection;
  if (!condFiles.empty() && included.empty()) {
    intersection = std::move(condFiles);
  } else if (!condFiles.empty()) {
    std::unordered_map<std::string, std::vector<size_t>> where;
    for (size_t i = 0; i < condFiles.size(); ++i) where[condFiles[i]].push_back(i);
    std::vector<size_t> idx;
    for (const auto& f : included) {
      idx.clear();
      auto a = where.find(f);
      if (a != where.end()) idx = a->second;
      std::string base = BaseName(f);
      if (base != f) {
        auto b = where.find(base);
        if (b != where.end()) {
          idx.insert(idx.end(), b->second.begin(), b->second.end());
          std::sort(idx.begin(), idx.end());
        }
      }
      for (size_t i : idx) intersection.push_back(condFiles[i]);
    }
  }
  if (log9_.enabled()) log9_.info("intersected files", "files", jsonList(intersection));

  std::vector<std::string> result;
  bool unique = false;  // result known to hold no repeats
  for (const auto& p : s_.additionalPaths) {
    const Walk& w = walk(p);
    if (walkFailed(w, "failed to walk all dirs - ", &fatal)) return {{}, fatal};
    if (log7_.enabled())
      log7_.info("found files at additional path", "path", p, "files", jsonList(w.files));
    result.insert(result.end(), w.files.begin(), w.files.end());
  }
  if (!intersection.empty()) {
    result.insert(result.end(), std::make_move_iterator(intersection.begin()),
                  std::make_move_iterator(intersection.end()));
  } else if (!included.empty()) {
    result.insert(result.end(), included.begin(), included.end());
    if (!inc.patterns.empty()) {
      const Walk& w = walk(s_.rootPath);
      if (walkFailed(w, "failed to walk all dirs - ", &fatal)) return {{}, fatal};
      auto kept = filterFilesByPathsOrPatterns(inc.patterns, w.files, false);
      result.insert(result.end(), kept.begin(), kept.end());
    }
  } else {
    Walk& w = walk(s_.rootPath);
    if (walkFailed(w, "failed to walk all dirs - ", &fatal)) return {{}, fatal};
    if (result.empty()) {
      // The walk's files are unique and this is the cache's last use: take them.
      result = std::move(w.files);
      unique = true;
    } else {
      result.insert(result.end(), w.files.begin(), w.files.end());
    }
  }
  if (!unique) {
    // Repeats removed, first occurrence kept; the set views the strings in place.
    std::vector<char> keep(result.size(), 0);
    std::unordered_set<std::string_view> seen;
    seen.reserve(result.size());
    for (size_t i = 0; i < result.size(); ++i) keep[i] = seen.insert(result[i]).second;
    seen.clear();
    size_t n = 0;
    for (size_t i = 0; i < result.size(); ++i)
      if (keep[i]) {
        if (n != i) result[n] = std::move(result[i]);
        ++n;
      }
    result.resize(n);
  }

  filterInPlace(inc.patterns, result, false);
  filterInPlace(c.Patterns, result, false);
  filterInPlace(condPaths, result, false);
  filterInPlace(exclList, result, true);
  if (log7_.enabled()) log7_.info("returning file search result", "files", jsonList(result));

  return {std::move(result), core::Error::Join(walkErrs_)};
}

}  // namespace

SearchResult FileSearcher::Search(const SearchCriteria& criteria, SearchStats* stats,
                                  std::stop_token stop) const {
  searchRun run(*this, stats, std::move(stop));
  return run.run(criteria);
}

}  // namespace jprov::search
