/*
 * Turns a search request into a list of file paths: it gathers candidates from directory walks and
 * named files, then narrows them with filters. A SearchRun is built for each search, and its
 * caches of stat results, walks and compiled entries are shared by the steps of that search.
 * Exclusions must become prune lists before the first walk, because a cached walk already has them
 * applied. Candidates come from the additional paths plus one of three sources: condition files
 * that are also included, the included files, or the whole root. Walk errors either end the search
 * or are returned along with the files found.
 */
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

core::LogValue JsonList(const std::vector<std::string>& v) {
  return core::LogValue::FromJson(nlohmann::json(v));
}

core::LogValue JsonConstraints(const IncludeExcludeConstraints& c) {
  nlohmann::json j;
  j["IncludePathsOrPatterns"] = c.include_paths_or_patterns;
  j["ExcludePathsOrPatterns"] = c.exclude_paths_or_patterns;
  return core::LogValue::FromJson(j);
}

// A pattern written as an absolute path ("/work/app/target/*", "^/work/.*") is matched against
// the full path too; others see only the path below the root, so that a pattern that happens
// to match the root's own path does not take every file.
bool IsAbsolutePattern(std::string_view p) {
  if (!p.empty() && p[0] == '^') p.remove_prefix(1);
  return !p.empty() && p[0] == '/';
}

// Joins a path the walk produced (already clean) with a child name.
std::string ChildPath(const std::string& dir, const char* name) {
  // Below "." the bare name is used, giving "src" and not "./src", so the result stays in clean
  // form for the comparisons elsewhere.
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
bool IsCleanPath(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = p[0] == '/' ? 1 : 0;
  // Checks one element per round. Two slashes in a row give an empty element, so "a//b" is refused
  // here.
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
std::optional<std::string> RelWithin(const std::string& clean_base, const std::string& target) {
  // Clean paths can be compared as text. Anything else, or a clean path that fails the prefix
  // test, goes to the general functions at the end.
  if (IsCleanPath(target)) {
    if (target == clean_base) return std::string(".");
    if (clean_base == "/") {
      if (target[0] == '/') return target.substr(1);
      return std::nullopt;
    }
    // The slash after the prefix keeps "/work/app2/x" from counting as inside "/work/app". A base
    // of "." is left out because clean relative paths do not start with it.
    if (clean_base != "." && target.size() > clean_base.size() &&
        target.compare(0, clean_base.size(), clean_base) == 0 && target[clean_base.size()] == '/') {
      return target.substr(clean_base.size() + 1);
    }
  }
  if (!IsWithinBase(clean_base, target)) return std::nullopt;
  return RelPath(clean_base, target);
}

// Whether target lies within a clean base; no copies on the usual path.
bool WithinClean(const std::string& base, const std::string& target) {
  // Makes the same decisions as RelWithin but builds no relative path, since this runs for each
  // file and directory entry pair.
  if (IsCleanPath(target)) {
    if (target == base) return true;
    if (base == "/") return target[0] == '/';
    if (base != "." && target.size() > base.size() && target.compare(0, base.size(), base) == 0 &&
        target[base.size()] == '/')
      return true;
  }
  return IsWithinBase(base, target);
}

// A failed stat for whatever reason leaves ok false, and callers then treat the text as a pattern.
struct Status {
  bool ok = false;  // the query succeeded
  bool is_dir = false;
};

// A list sorted by what its entries are on disk; within each group the list order is kept.
struct Split {
  std::vector<std::string> dirs, files, patterns;
  bool Any() const { return !dirs.empty() || !files.empty() || !patterns.empty(); }
};

// The outcome of walking one root. When err is set, files still holds what was found before the
// walk stopped.
struct Walk {
  std::vector<std::string> files;
  core::Error err;
};

// How one list entry is matched against files (see filterFilesByPathsOrPatterns).
struct Entry {
  enum Kind { kDir, kFile, kPattern } kind = kPattern;
  std::string abs;          // absolute form (clean for kDir)
  bool bare_name = false;    // kFile: the entry is its own base name
  std::unique_ptr<RE2> re;  // kPattern: null when the expression does not compile
  std::string re_text;
  bool try_glob = false;  // holds "*" or "?"
  bool glob_ok = false;   // and is a well-formed glob
};

// BaseName without a copy.
std::string_view BaseOf(std::string_view p) {
  // Trailing slashes are ignored, so "/a/b/" gives "b". "/" stays as it is, and the view points
  // into the caller's text.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  return i == std::string_view::npos || p.size() == 1 ? p : p.substr(i + 1);
}

// State for a single search. It refers to the searcher without owning it, and its prune lists are
// filled by Run and not reset, so an instance is meant for one Run call.
class SearchRun {
 public:
  // Without a caller's stats object the counts go to own_stats_, so the counting code needs no
  // null checks.
  SearchRun(const FileSearcher& s, SearchStats* stats, std::stop_token stop)
      : s_(s),
        stop_(std::move(stop)),
        stats_(stats ? stats : &own_stats_),
        clean_root_(CleanPath(s.root_path)),
        log5_(s.logger.V(5)),
        log7_(s.logger.V(7)),
        log9_(s.logger.V(9)) {}

  SearchResult Run(const SearchCriteria& c);

 private:
  const Status& StatusOf(const std::string& path);
  Split SplitPathsAndPatterns(const std::vector<std::string>& list);
  Walk& WalkFrom(const std::string& root);
  void DoWalk(const std::string& root, Walk* w);
  bool PruneDir(const std::string& path, std::string_view rel, bool is_walk_root);
  std::vector<std::string> FilterFilesByPathsOrPatterns(const std::vector<std::string>& patterns,
                                                        const std::vector<std::string>& files,
                                                        bool filter_out);
  // The same filter, applied in place.
  void FilterInPlace(const std::vector<std::string>& patterns, std::vector<std::string>& files,
                     bool filter_out);
  bool Keep(const std::vector<const Entry*>& es, const std::vector<std::string>& patterns,
            const std::string& file, bool filter_out);
  const Entry& EntryFor(const std::string& e);
  // The comparison path of one file, made on first need.
  struct FileCmp {
    // The view points into either the file's own text or owned, so this object must stay in place
    // and must not outlive the file string it was made for.
    bool done = false, failed = false;
    std::string_view view;
    std::string owned;
  };
  bool MatchPattern(const Entry& e, const std::string& entry_text, const std::string& file,
                    FileCmp& fc);
  // A walk error: fails the search with stopOnWalkError, else is collected (once per root).
  bool WalkFailed(const Walk& w, const char* prefix, core::Error* fatal);

  const FileSearcher& s_;
  std::stop_token stop_;
  SearchStats own_stats_;
  SearchStats* stats_;
  std::string clean_root_;
  core::Logger log5_, log7_, log9_;

  std::unordered_map<std::string, Status> status_cache_;
  // Map elements do not move when others are added, so the Walk references handed out, and the
  // addresses kept in reported_, stay valid while more roots are walked.
  std::map<std::string, Walk> walk_cache_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
  std::vector<std::string> prune_rel_dirs_;  // excluded directories, relative, cleaned
  std::vector<std::string> prune_abs_dirs_;  // excluded directories, absolute, cleaned
  std::vector<std::unique_ptr<RE2>> prune_patterns_;
  std::vector<core::Error> walk_errs_;
  std::unordered_set<const Walk*> reported_;
};

// Follows links, and remembers failures too, so within one search a path keeps the kind it had at
// first sight.
const Status& SearchRun::StatusOf(const std::string& path) {
  auto it = status_cache_.find(path);
  if (it != status_cache_.end()) return it->second;
  ++stats_->stat_queries;
  Status st;
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) {
    st.ok = true;
    st.is_dir = S_ISDIR(sb.st_mode);
  }
  return status_cache_.emplace(path, st).first->second;
}

Split SearchRun::SplitPathsAndPatterns(const std::vector<std::string>& list) {
  Split out;
  for (const auto& e : list) {
    // Entries are checked as written, so a relative one is looked up from the process's working
    // directory. EntryFor resolves the same text against the search root, and the two can
    // therefore classify it differently.
    const Status& st = StatusOf(e);
    if (!st.ok) {
      out.patterns.push_back(e);
    } else if (st.is_dir) {
      out.dirs.push_back(e);
    } else {
      out.files.push_back(e);
    }
  }
  return out;
}

// Keyed by the root's exact text, and failed walks are cached as well. The result reflects the
// prune lists as they were at the time of the walk.
Walk& SearchRun::WalkFrom(const std::string& root) {
  auto it = walk_cache_.find(root);
  if (it != walk_cache_.end()) return it->second;
  ++stats_->walks;
  Walk w;
  DoWalk(root, &w);
  return walk_cache_.emplace(root, std::move(w)).first->second;
}

// Decides whether a directory is skipped with everything below it. Here rel is relative to the
// walk's root, while the patterns see the path relative to the search root.
bool SearchRun::PruneDir(const std::string& path, std::string_view rel, bool is_walk_root) {
  for (const auto& d : prune_rel_dirs_) {
    // The directory itself or anything under it: "build" cuts "build" and "build/out" but not
    // "builder".
    if (rel == d ||
        (rel.size() > d.size() && rel.compare(0, d.size(), d) == 0 && rel[d.size()] == '/'))
      return true;
  }
  for (const auto& d : prune_abs_dirs_) {
    if (WithinClean(d, path)) return true;
  }
  // The walk root is the scope asked for; patterns prune only what lies below it, and they
  // see the path below the search root, as the final filter does.
  if (is_walk_root || prune_patterns_.empty()) return false;
  std::string cmp;
  // With root "/work/app", the directory "/work/app/gen" is compared as "/gen". A directory
  // outside the root is compared by its full path.
  if (auto r = RelWithin(clean_root_, path)) {
    cmp = "/" + *r;
  } else {
    cmp = path;
  }
  std::string base = BaseName(path);
  for (const auto& re : prune_patterns_) {
    // The match is unanchored, so an expression can hit in the middle of the path unless it
    // carries its own "^" or "$".
    if (RE2::PartialMatch(cmp, *re) || RE2::PartialMatch(base, *re)) return true;
    if (IsAbsolutePattern(re->pattern()) && cmp != path && RE2::PartialMatch(path, *re))
      return true;
  }
  return false;
}

void SearchRun::DoWalk(const std::string& root, Walk* w) {
  struct stat sb;
  if (::lstat(root.c_str(), &sb) != 0) {
    w->err = core::PathError("lstat", root, errno);
    return;
  }
  bool is_dir = S_ISDIR(sb.st_mode);
  if (S_ISLNK(sb.st_mode)) {
    // The root itself is followed when it links to a directory; links below it never are.
    struct stat tb;
    // A link that leads nowhere or to a file leaves is_dir false, and the root is then listed as a
    // single file.
    is_dir = ::stat(root.c_str(), &tb) == 0 && S_ISDIR(tb.st_mode);
  }
  if (!is_dir) {
    w->files.push_back(root);
    return;
  }
  // An excluded root gives an empty list and no error.
  if (PruneDir(root, ".", true)) return;

  // One open directory level. An explicit stack replaces recursion, and next marks where to resume
  // once a subdirectory is finished.
  struct Frame {
    std::string path;
    std::vector<std::pair<std::string, unsigned char>> entries;
    size_t next = 0;
  };
  auto read_dir = [&](const std::string& dir_path, const std::string& child_base, Frame* f) -> bool {
    // Cancellation is checked once for each directory read, so a large directory is finished
    // before the walk stops.
    if (stop_.stop_requested()) {
      w->err = core::Canceled();
      return false;
    }
    DIR* d = ::opendir(dir_path.c_str());
    if (!d) {
      w->err = core::PathError("open", dir_path, errno);
      return false;
    }
    f->path = child_base;
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      f->entries.emplace_back(n, de->d_type);
    }
    // readdir returns null both at the end and on failure, and errno tells them apart. It is
    // cleared before the loop and saved here because closedir may change it.
    int e = errno;
    ::closedir(d);
    // Directory order depends on the filesystem; sorting by name makes results repeatable.
    std::sort(f->entries.begin(), f->entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (e != 0) {
      w->err = core::PathError("readdirent", dir_path, e);
      return false;
    }
    return true;
  };

  // The root is opened as written, but the paths of its children are built on the cleaned form.
  std::string clean_walk_root = CleanPath(root);
  std::vector<Frame> stack;
  stack.emplace_back();
  if (!read_dir(root, clean_walk_root, &stack.back())) return;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    auto& [name, type] = top.entries[top.next++];
    std::string path = ChildPath(top.path, name.c_str());
    // Some filesystems do not report entry types, so the walk asks for them. Whatever is neither a
    // directory nor a link is handled as a regular file.
    if (type == DT_UNKNOWN) {
      struct stat eb;
      if (::lstat(path.c_str(), &eb) != 0) {
        w->err = core::PathError("lstat", path, errno);
        return;
      }
      type = S_ISDIR(eb.st_mode) ? DT_DIR : S_ISLNK(eb.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      // Strips the walk root from the front: below "/work/app", the path "/work/app/src" gives
      // "src". For "/" just the slash goes, and for "." there is nothing to strip.
      std::string_view rel = std::string_view(path);
      if (clean_walk_root == "/") {
        rel.remove_prefix(1);
      } else if (clean_walk_root != ".") {
        rel.remove_prefix(clean_walk_root.size() + 1);
      }
      if (PruneDir(path, rel, false)) continue;
      Frame f;
      // The subdirectory is read and closed before it is pushed, so one directory handle at most
      // is open however deep the tree is.
      if (!read_dir(path, path, &f)) return;
      stack.push_back(std::move(f));  // invalidates top
      continue;
    }
    if (type == DT_LNK) {
      struct stat tb;
      // Links to directories are skipped, which also rules out endless loops. Links to files, and
      // broken links, are listed.
      if (::stat(path.c_str(), &tb) == 0 && S_ISDIR(tb.st_mode)) continue;
    }
    w->files.push_back(std::move(path));
  }
}

// True means the search has to end with the error in fatal. False may still come with a failed
// walk, whose partial file list is then used.
bool SearchRun::WalkFailed(const Walk& w, const char* prefix, core::Error* fatal) {
  if (w.err.Ok()) return false;
  // Checked before the setting, so a canceled walk ends the search even where walk errors are
  // tolerated.
  if (stop_.stop_requested()) {
    *fatal = core::Canceled();
    return true;
  }
  if (s_.stop_on_walk_error) {
    *fatal = core::Error::WithText(std::string(prefix) + w.err.Message(), w.err);
    return true;
  }
  // The same cached walk can be used in several steps; its address identifies it, so its error is
  // recorded once.
  if (reported_.insert(&w).second) walk_errs_.push_back(w.err);
  return false;
}

// Classifies and compiles a list entry once per distinct text. Something that exists on disk takes
// precedence over a reading as a pattern.
const Entry& SearchRun::EntryFor(const std::string& e) {
  auto it = entries_.find(e);
  if (it != entries_.end()) return *it->second;
  auto en = std::make_unique<Entry>();
  en->abs = (!e.empty() && e[0] == '/') ? e : CleanPath(s_.root_path + "/" + e);
  const Status& st = StatusOf(en->abs);
  if (st.ok && st.is_dir) {
    en->kind = Entry::kDir;
    en->abs = CleanPath(en->abs);
  } else if (st.ok) {
    en->kind = Entry::kFile;
    // An entry such as "pom.xml" that exists directly in the root also matches files with that
    // name in other directories.
    en->bare_name = e == BaseName(en->abs);
  } else {
    en->kind = Entry::kPattern;
    // Text without any of these characters is anchored: "main.go" becomes "^main.go$", which
    // matches the base name of "/src/main.go". The dot is not escaped and matches any character.
    en->re_text = e.find_first_of("*?[]$^") != std::string::npos ? e : "^" + e + "$";
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_unique<RE2>(en->re_text, o);
    // A failed compile is no error. "*.java" is not a valid expression, as nothing precedes the
    // star, but it can still match as a glob.
    if (re->ok()) en->re = std::move(re);
    en->try_glob = e.find_first_of("*?") != std::string::npos;
    en->glob_ok = en->try_glob && GlobValid(e);
  }
  return *entries_.emplace(e, std::move(en)).first->second;
}

bool SearchRun::MatchPattern(const Entry& e, const std::string& entry_text, const std::string& file,
                             FileCmp& fc) {
  // The comparison path is worked out for the first pattern that needs it and reused for the
  // file's other patterns.
  if (!fc.done) {
    fc.done = true;
    const std::string& root = clean_root_;
    // The slash before the relative part is kept: under "/work/app" the file "/work/app/src/a.c"
    // is seen as "/src/a.c". With root "/" the whole path already has that form.
    if (root != "." && file.size() > root.size() && file.compare(0, root.size(), root) == 0 &&
        (root == "/" || file[root.size()] == '/') && IsCleanPath(file)) {
      // "/" and the path below the root: a view into the file's own text.
      fc.view = std::string_view(file).substr(root == "/" ? 0 : root.size());
    } else if (auto rel = RelWithin(root, file)) {
      fc.owned = "/" + *rel;
      fc.view = fc.owned;
    } else if (std::find(s_.additional_paths.begin(), s_.additional_paths.end(), file) !=
               s_.additional_paths.end()) {
      fc.view = file;
    } else {
      fc.failed = true;
    }
    if (!fc.failed && fc.view.find('\\') != std::string_view::npos) {
      // Copied before owned is replaced, because the view may be pointing into owned.
      std::string p(fc.view);
      std::replace(p.begin(), p.end(), '\\', '/');
      fc.owned = std::move(p);
      fc.view = fc.owned;
    }
  }
  if (fc.failed) {
    s_.logger.Error(core::Error::New("unable to get relative path for file from base path"),
                    "this should not happen, please file a bug", "basePath", s_.root_path,
                    "filePath", file);
    return false;
  }
  std::string_view cmp = fc.view;
  std::string_view base = BaseOf(file);
  log9_.Info("using regex to search", "pattern", e.re_text, "relPath", cmp);
  // The full path is tried just for absolute patterns, and not when it equals the text already
  // compared.
  const bool full = IsAbsolutePattern(entry_text) && cmp != file;
  if (e.re && (RE2::PartialMatch(cmp, *e.re) || RE2::PartialMatch(base, *e.re) ||
               (full && RE2::PartialMatch(file, *e.re)))) {
    log9_.Info("regex match", "pattern", e.re_text, "relPath", cmp);
    return true;
  }
  // The glob comes second, after the expression has failed to match or to compile.
  if (!e.glob_ok) return false;
  bool m = GlobMatchValid(entry_text, cmp) || (full && GlobMatchValid(entry_text, file));
  log9_.Info("filepath match", "pattern", entry_text, "path", cmp, "matched", m);
  if (m) return true;
  // The base name is tried last, so "*.java" can match a file by its name alone.
  m = GlobMatchValid(entry_text, base);
  log9_.Info("file name match", "pattern", entry_text, "file", base, "matched", m);
  return m;
}

// Tests one file against the entries until one matches. The two lists run in parallel: es[i] is
// the compiled form of patterns[i].
bool SearchRun::Keep(const std::vector<const Entry*>& es, const std::vector<std::string>& patterns,
                     const std::string& file, bool filter_out) {
  FileCmp fc;
  bool matched = false;
  for (size_t i = 0; i < es.size() && !matched; ++i) {
    const Entry& e = *es[i];
    switch (e.kind) {
      case Entry::kDir:
        matched = WithinClean(e.abs, file);
        break;
      case Entry::kFile:
        matched = file == e.abs || (e.bare_name && BaseOf(file) == patterns[i]);
        break;
      case Entry::kPattern:
        matched = MatchPattern(e, patterns[i], file, fc);
        break;
    }
  }
  // With filter_out false the matching files stay; with true they are the ones dropped.
  return matched != filter_out;
}

std::vector<std::string> SearchRun::FilterFilesByPathsOrPatterns(
    const std::vector<std::string>& patterns, const std::vector<std::string>& files,
    bool filter_out) {
  // An empty list means no restriction, whichever way the filter works.
  if (patterns.empty()) return files;
  std::vector<const Entry*> es;
  // The addresses stay valid while later entries are added, since each Entry is allocated
  // separately.
  for (const auto& p : patterns) es.push_back(&EntryFor(p));
  std::vector<std::string> out;
  for (const auto& file : files)
    if (Keep(es, patterns, file, filter_out)) out.push_back(file);
  return out;
}

void SearchRun::FilterInPlace(const std::vector<std::string>& patterns,
                              std::vector<std::string>& files, bool filter_out) {
  if (patterns.empty()) return;
  std::vector<const Entry*> es;
  for (const auto& p : patterns) es.push_back(&EntryFor(p));
  size_t n = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!Keep(es, patterns, files[i], filter_out)) continue;
    // Survivors move down over the dropped ones in their original order. The check avoids moving a
    // string onto itself.
    if (n != i) files[n] = std::move(files[i]);
    ++n;
  }
  files.resize(n);
}

// The caller keeps seen between calls, so a path is also dropped when an earlier list has already
// added it.
void AppendUnique(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
                  const std::vector<std::string>& items) {
  for (const auto& i : items)
    if (seen.insert(i).second) out.push_back(i);
}

SearchResult SearchRun::Run(const SearchCriteria& c) {
  if (log5_.Enabled()) {
    nlohmann::json cj;
    cj["Patterns"] = c.patterns;
    cj["ConditionFilepaths"] = c.condition_filepaths;
    log5_.Info("searching for files", "criteria", core::LogValue::FromJson(cj),
               "additionalPaths", JsonList(s_.additional_paths), "ruleScopedConstraints",
               JsonConstraints(s_.rule_scoped_constraints), "providerScopeConstraints",
               JsonConstraints(s_.provider_scope_constraints));
  }
  core::Error fatal;

  // Exclusions prune every walk of this call.
  const auto& excl_list = !s_.rule_scoped_constraints.exclude_paths_or_patterns.empty()
                             ? s_.rule_scoped_constraints.exclude_paths_or_patterns
                             : s_.provider_scope_constraints.exclude_paths_or_patterns;
  // The rule's exclusions replace the provider's and are not added to them. Excluded single files
  // do not prune a walk; the last filter removes them.
  Split excl = SplitPathsAndPatterns(excl_list);
  for (const auto& d : excl.dirs) {
    // Absolute directories are compared with full paths, relative ones with the path below
    // whichever root is being walked.
    std::string cd = CleanPath(d);
    (cd[0] == '/' ? prune_abs_dirs_ : prune_rel_dirs_).push_back(std::move(cd));
  }
  for (const auto& p : excl.patterns) {
    // Patterns left out here, or that do not compile, cost a longer walk but lose nothing, as the
    // final filter applies the whole exclusion list again.
    if (p.find('*') == std::string::npos) continue;
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_unique<RE2>(p, o);
    if (re->ok()) prune_patterns_.push_back(std::move(re));
  }

  // Condition paths; an entry may hold several, blank-separated (empty pieces carry nothing).
  std::vector<std::string> cond_paths;
  for (const auto& e : c.condition_filepaths) {
    size_t i = 0;
    while (i <= e.size()) {
      size_t j = e.find(' ', i);
      if (j == std::string::npos) j = e.size();
      if (j > i) cond_paths.push_back(e.substr(i, j - i));
      i = j + 1;
    }
  }
  Split cond = SplitPathsAndPatterns(cond_paths);
  // Existing files are taken as written. Directories add no candidates at this point, but they
  // take part in the condition filter near the end.
  std::vector<std::string> cond_files = cond.files;
  if (!cond.patterns.empty()) {
    // Patterns are looked up in the additional paths first and then in the root, which sets the
    // order of the files found.
    std::vector<std::string> roots = s_.additional_paths;
    roots.push_back(s_.root_path);
    for (const auto& r : roots) {
      const Walk& w = WalkFrom(r);
      if (WalkFailed(w, "failed to walk dirs - ", &fatal)) return {{}, fatal};
      auto kept = FilterFilesByPathsOrPatterns(cond.patterns, w.files, false);
      cond_files.insert(cond_files.end(), kept.begin(), kept.end());
    }
  }
  if (log7_.Enabled()) log7_.Info("found files from search criteria", "files", JsonList(cond_files));

  // Inclusions: the rule's lists when it names anything, else the provider's.
  Split rule_inc = SplitPathsAndPatterns(s_.rule_scoped_constraints.include_paths_or_patterns);
  // One entry in the rule's include list is enough to set the provider's list aside, even if it is
  // a pattern.
  Split inc = rule_inc.Any()
                  ? std::move(rule_inc)
                  : SplitPathsAndPatterns(s_.provider_scope_constraints.include_paths_or_patterns);
  std::vector<std::string> included;
  {
    std::unordered_set<std::string> seen;
    AppendUnique(included, seen, inc.files);
    // Include patterns add nothing to this set; they come in later, when candidates are chosen and
    // filtered.
    for (const auto& d : inc.dirs) {
      const Walk& w = WalkFrom(d);
      if (WalkFailed(w, "failed to walk all dirs - ", &fatal)) return {{}, fatal};
      AppendUnique(included, seen, w.files);
    }
  }
  if (log7_.Enabled()) log7_.Info("found files from include scopes", "files", JsonList(included));

  // Intersection: condition files that are included files, or their base names.
  std::vector<std::string> intersection;
  // With no included files there is nothing to intersect with, so the condition files pass
  // unchanged.
  if (!cond_files.empty() && included.empty()) {
    intersection = std::move(cond_files);
  } else if (!cond_files.empty()) {
    std::unordered_map<std::string, std::vector<size_t>> where;
    for (size_t i = 0; i < cond_files.size(); ++i) where[cond_files[i]].push_back(i);
    std::vector<size_t> idx;
    for (const auto& f : included) {
      idx.clear();
      auto a = where.find(f);
      // Gathers the positions of condition files that equal this path or its base name. For
      // conditions "pom.xml" and "/r/pom.xml", the included file "/r/pom.xml" finds 1 and then 0,
      // and sorting restores the condition order.
      if (a != where.end()) idx = a->second;
      std::string base = BaseName(f);
      if (base != f) {
        auto b = where.find(base);
        if (b != where.end()) {
          idx.insert(idx.end(), b->second.begin(), b->second.end());
          std::sort(idx.begin(), idx.end());
        }
      }
      // The condition's spelling is what goes on, so a match by base name adds "pom.xml" and not
      // the included path.
      for (size_t i : idx) intersection.push_back(cond_files[i]);
    }
  }
  if (log9_.Enabled()) log9_.Info("intersected files", "files", JsonList(intersection));

  std::vector<std::string> result;
  bool unique = false;  // result known to hold no repeats
  // Files from additional paths become candidates whatever the conditions or includes say, but
  // they still go through the filters below.
  for (const auto& p : s_.additional_paths) {
    const Walk& w = WalkFrom(p);
    if (WalkFailed(w, "failed to walk all dirs - ", &fatal)) return {{}, fatal};
    if (log7_.Enabled())
      log7_.Info("found files at additional path", "path", p, "files", JsonList(w.files));
    result.insert(result.end(), w.files.begin(), w.files.end());
  }
  // An empty intersection does not end the search: the candidates widen to the included files or
  // the root, and the condition filter below narrows them again.
  if (!intersection.empty()) {
    result.insert(result.end(), std::make_move_iterator(intersection.begin()),
                  std::make_move_iterator(intersection.end()));
  } else if (!included.empty()) {
    result.insert(result.end(), included.begin(), included.end());
    // Files and directories named in the include list are already present; this adds files in the
    // root that match its patterns.
    if (!inc.patterns.empty()) {
      const Walk& w = WalkFrom(s_.root_path);
      if (WalkFailed(w, "failed to walk all dirs - ", &fatal)) return {{}, fatal};
      auto kept = FilterFilesByPathsOrPatterns(inc.patterns, w.files, false);
      result.insert(result.end(), kept.begin(), kept.end());
    }
  } else {
    Walk& w = WalkFrom(s_.root_path);
    if (WalkFailed(w, "failed to walk all dirs - ", &fatal)) return {{}, fatal};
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
    // The set holds views into the strings, so the repeats are marked first and the set is emptied
    // before any string is moved.
    seen.clear();
    size_t n = 0;
    for (size_t i = 0; i < result.size(); ++i)
      if (keep[i]) {
        if (n != i) result[n] = std::move(result[i]);
        ++n;
      }
    result.resize(n);
  }

  // The filters add up: a file has to match something in each of the first three lists that is not
  // empty, and nothing in the exclusions. Include patterns therefore also apply to files that came
  // from include directories or additional paths.
  FilterInPlace(inc.patterns, result, false);
  FilterInPlace(c.patterns, result, false);
  FilterInPlace(cond_paths, result, false);
  FilterInPlace(excl_list, result, true);
  if (log7_.Enabled()) log7_.Info("returning file search result", "files", JsonList(result));

  // Tolerated walk errors are joined and returned beside the files, so a result can carry both.
  return {std::move(result), core::Error::Join(walk_errs_)};
}

}  // namespace

SearchResult FileSearcher::Search(const SearchCriteria& criteria, SearchStats* stats,
                                  std::stop_token stop) const {
  // The working state lives in this local object, so the caches start empty and each search sees
  // the current state of the disk.
  SearchRun run(*this, stats, std::move(stop));
  return run.Run(criteria);
}

}  // namespace jprov::search
