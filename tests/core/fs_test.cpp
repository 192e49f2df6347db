#include "core/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "test_util.h"

namespace jprov::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempTree;

// Sets the file-creation mask for one test.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/b/../c/.", "a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathParts, JoinDirBaseTable) {
  struct Case {
    std::string path, dir, base;
  } cases[] = {
      {"", ".", "."},           {"/", "/", "/"},        {"a", ".", "a"},
      {"a/b", "a", "b"},        {"/a", "/", "a"},       {"a/b/", "a/b", "b"},
      {"//x//y", "/x", "y"},    {"a/./b/../c", "a", "c"},
      {"///", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "a/"}), "a");
  EXPECT_EQ(JoinPath({"/r", "", "x/../y"}), "/r/y");
  EXPECT_EQ(JoinPath(std::vector<std::string_view>{"a", "b", "..", "c"}), "a/c");
  auto abs = AbsPath("rel/./f");
  ASSERT_TRUE(abs.Ok());
  EXPECT_EQ(abs.Value(), fs::current_path().string() + "/rel/f");
  EXPECT_EQ(AbsPath("/x/../y").Value(), "/y");
}

TEST(CopyFile, CopiesAndCreatesParents) {
  Umask mask(022);
  TempTree tmp;
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::string src = tmp.Write("src.bin", content, 0600);
  std::string dst = tmp / "new/deeper/dst.bin";
  ASSERT_TRUE(CopyFile(src, dst).Ok());
  EXPECT_EQ(ReadFile(dst), content);
  EXPECT_EQ(ModeOf(dst), 0644u);  // 0666 less the mask, not the source's mode
  EXPECT_EQ(ModeOf(tmp / "new"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "new/deeper"), 0755u);
  EXPECT_EQ(ReadFile(src), content);
}

TEST(CopyFile, TruncatesExistingDestination) {
  TempTree tmp;
  std::string src = tmp.Write("a", "short");
  std::string dst = tmp.Write("b", "a much longer old content");
  ASSERT_TRUE(CopyFile(src, dst).Ok());
  EXPECT_EQ(ReadFile(dst), "short");
}

TEST(CopyFile, Errors) {
  TempTree tmp;
  std::string src = tmp.Write("src", "data");
  std::string file = tmp.Write("file", "x");

  Error missing = CopyFile(tmp / "nope", tmp / "out");
  EXPECT_EQ(missing.Message(), "open " + (tmp / "nope") + ": no such file or directory");
  EXPECT_TRUE(Is(missing, ErrNotExist()));
  EXPECT_FALSE(fs::exists(tmp / "out"));

  Error parent_is_file = CopyFile(src, tmp / "file/sub/out");
  EXPECT_EQ(parent_is_file.Message(), "mkdir " + (tmp / "file") + ": not a directory");

  fs::create_directories(tmp / "dir");
  Error dir_src = CopyFile(tmp / "dir", tmp / "out2");
  EXPECT_EQ(dir_src.Message(), "read " + (tmp / "dir") + ": is a directory");
  EXPECT_FALSE(fs::exists(tmp / "out2"));

  Error dst_is_dir = CopyFile(src, tmp / "dir");
  EXPECT_THAT(dst_is_dir.Message(), HasSubstr("open " + (tmp / "dir") + ": is a directory"));
}

// A destination that is a link into a place that is not ours (Debian's Maven repository links
// its jars into /usr/share/java) gets its entry replaced; the link's target is never written.
TEST(CopyFile, ReplacesALinkAtTheDestinationInsteadOfWritingThroughIt) {
  struct Case {
    const char* name;
    std::function<Error(const std::string& src, const std::string& dst)> write;
  };
  const Case cases[] = {
      {"CopyFile", [](const std::string& s, const std::string& d) { return CopyFile(s, d); }},
      {"moveFile", [](const std::string& s, const std::string& d) { return MoveFile(s, d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tmp;
    std::string system = tmp.Write("usr/share/java/lib.jar", "the system's copy", 0644);
    std::string src = tmp.Write("war/lib.jar", "the war's copy");
    fs::create_directories(tmp / "repo/g/lib/1.0");
    std::string dst = tmp / "repo/g/lib/1.0/lib-1.0.jar";
    fs::create_symlink(system, dst);
    // A dangling link too: following it would create a file where it points.
    std::string dangling = tmp / "repo/g/lib/1.0/other.jar";
    fs::create_symlink(tmp / "usr/share/java/new.jar", dangling);

    ASSERT_TRUE(c.write(src, dst).Ok());
    EXPECT_EQ(ReadFile(system), "the system's copy");
    EXPECT_FALSE(fs::is_symlink(dst));
    EXPECT_EQ(ReadFile(dst), "the war's copy");

    std::string src2 = tmp.Write("war/other.jar", "other");
    ASSERT_TRUE(c.write(src2, dangling).Ok());
    EXPECT_FALSE(fs::exists(tmp / "usr/share/java/new.jar"));
    EXPECT_EQ(ReadFile(dangling), "other");
    // No temporary file is left beside the destination.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "repo/g/lib/1.0")) ++entries;
    EXPECT_EQ(entries, 2u);
  }
}

TEST(CopyFile, SameFileIsRefusedAndKept) {
  TempTree tmp;
  std::string src = tmp.Write("same", "precious");
  fs::create_symlink(src, tmp / "link");
  EXPECT_THAT(CopyFile(src, src).Message(), HasSubstr("same file"));
  EXPECT_THAT(CopyFile(src, tmp / "link").Message(), HasSubstr("same file"));
  EXPECT_THAT(MoveFile(src, tmp / "./same").Message(), HasSubstr("same file"));
  EXPECT_EQ(ReadFile(src), "precious");
}

TEST(MoveFile, MovesAndKeepsSourceOnFailure) {
  TempTree tmp;
  std::string src = tmp.Write("m/src.txt", "payload");
  ASSERT_TRUE(MoveFile(src, tmp / "elsewhere/dst.txt").Ok());
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadFile(tmp / "elsewhere/dst.txt"), "payload");

  std::string kept = tmp.Write("k/src.txt", "keep me");
  tmp.Write("blocker", "file in the way");
  EXPECT_FALSE(MoveFile(kept, tmp / "blocker/dst.txt").Ok());
  EXPECT_EQ(ReadFile(kept), "keep me");

  EXPECT_TRUE(Is(MoveFile(tmp / "absent", tmp / "x"), ErrNotExist()));
}

// The two never-replace operations: an existing file (or a dangling link) at the destination
// stays as it was and the error says why.
TEST(NoReplace, WriteNewFileAndRenameKeepWhatIsThere) {
  TempTree tmp;
  ASSERT_TRUE(WriteNewFile(tmp / "new.txt", "fresh").Ok());
  EXPECT_EQ(ReadFile(tmp / "new.txt"), "fresh");
  EXPECT_TRUE(Is(WriteNewFile(tmp / "new.txt", "again"), ErrExist()));
  EXPECT_EQ(ReadFile(tmp / "new.txt"), "fresh");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  EXPECT_TRUE(Is(WriteNewFile(tmp / "dangling", "x"), ErrExist()));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_TRUE(Is(WriteNewFile(tmp / "no-dir/f", "x"), ErrNotExist()));

  std::string from = tmp.Write("from.txt", "moving");
  std::string kept = tmp.Write("kept.txt", "stays");
  Error err = RenameNoReplace(from, kept);
  EXPECT_TRUE(Is(err, ErrExist())) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("rename " + from + " " + kept));
  EXPECT_EQ(ReadFile(kept), "stays");
  EXPECT_EQ(ReadFile(from), "moving");
  ASSERT_TRUE(RenameNoReplace(from, tmp / "to.txt").Ok());
  EXPECT_EQ(ReadFile(tmp / "to.txt"), "moving");
  EXPECT_FALSE(fs::exists(from));
}

TEST(MkdirAll, ExistingAndRaces) {
  TempTree tmp;
  EXPECT_TRUE(MkdirAll(tmp / "a/b/c").Ok());
  EXPECT_TRUE(MkdirAll(tmp / "a/b/c/").Ok());
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_TRUE(MkdirAll(tmp / "x/y/z").Ok()); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(fs::is_directory(tmp / "x/y/z"));
}

struct Seen {
  std::string rel;
  FileType type;
};

std::vector<std::string> WalkNames(
    const TempTree& tmp, const std::string& root,
    const std::function<Error(const std::string&, FileType)>& decide = nullptr) {
  std::vector<std::string> out;
  Error err = Walk(root, [&](const std::string& p, FileType t, const Error& e) -> Error {
    std::string rel = p.size() > tmp.Path().size() ? p.substr(tmp.Path().size() + 1) : ".";
    if (e) {
      out.push_back("ERR " + rel);
      return Error();
    }
    if (rel != ".") rel += t == FileType::kDirectory ? "/" : t == FileType::kSymlink ? "@" : "";
    out.push_back(rel);
    return decide ? decide(p, t) : Error();
  });
  if (err) out.push_back("WALK " + err.Message());
  return out;
}

TEST(Walk, LexicalOrderAndNoSymlinkFollowing) {
  TempTree tmp;
  tmp.Write("b/z.txt", "");
  tmp.Write("b/a.txt", "");
  tmp.Write("a.txt", "");
  tmp.Write("B/x", "");
  tmp.Write("a/y", "");
  tmp.Write("a-b", "");
  fs::create_directory_symlink(tmp / "b", tmp / "c-link");
  EXPECT_EQ(WalkNames(tmp, tmp.Path()),
            (std::vector<std::string>{".", "B/", "B/x", "a/", "a/y", "a-b", "a.txt", "b/",
                                      "b/a.txt", "b/z.txt", "c-link@"}));
  // A root that is a symbolic link is reported, not entered.
  EXPECT_EQ(WalkNames(tmp, tmp / "c-link"), (std::vector<std::string>{"c-link@"}));
}

TEST(Walk, SkipDirSkipAllAndErrors) {
  TempTree tmp;
  tmp.Write("a/1", "");
  tmp.Write("a/2", "");
  tmp.Write("b/1", "");
  tmp.Write("b/2", "");
  tmp.Write("c/1", "");
  auto skip_a = WalkNames(tmp, tmp.Path(), [&](const std::string& p, FileType) {
    return p == tmp / "a" ? SkipDir() : Error();
  });
  EXPECT_EQ(skip_a, (std::vector<std::string>{".", "a/", "b/", "b/1", "b/2", "c/", "c/1"}));
  // SkipDir from a file skips the rest of its directory.
  auto skip_rest = WalkNames(tmp, tmp.Path(), [&](const std::string& p, FileType) {
    return p == tmp / "b/1" ? SkipDir() : Error();
  });
  EXPECT_EQ(skip_rest,
            (std::vector<std::string>{".", "a/", "a/1", "a/2", "b/", "b/1", "c/", "c/1"}));
  auto stop = WalkNames(tmp, tmp.Path(), [&](const std::string& p, FileType) {
    return p == tmp / "b" ? SkipAll() : Error();
  });
  EXPECT_EQ(stop, (std::vector<std::string>{".", "a/", "a/1", "a/2", "b/"}));
  Error custom = Error::New("enough");
  auto failed = WalkNames(tmp, tmp.Path(), [&](const std::string& p, FileType) {
    return p == tmp / "a/2" ? custom : Error();
  });
  EXPECT_EQ(failed.back(), "WALK enough");

  EXPECT_EQ(WalkNames(tmp, tmp / "missing"), (std::vector<std::string>{"ERR missing"}));

  if (geteuid() != 0) {  // permissions do not stop root
    ::chmod((tmp / "c").c_str(), 0);
    auto denied = WalkNames(tmp, tmp.Path());
    EXPECT_THAT(denied, ::testing::Contains("ERR c"));
    ::chmod((tmp / "c").c_str(), 0755);
  }
}

TEST(Walk, TrailingSlashRootJoinsCleanly) {
  TempTree tmp;
  tmp.Write("d/f", "");
  std::vector<std::string> paths;
  ASSERT_TRUE(Walk(tmp / "d/", [&](const std::string& p, FileType, const Error&) {
                paths.push_back(p);
                return Error();
              }).Ok());
  EXPECT_EQ(paths, (std::vector<std::string>{tmp / "d/", tmp / "d/f"}));
}

TEST(TempNames, PatternAndUniqueness) {
  Umask mask(022);
  TempTree tmp;
  std::set<std::string> names;
  std::regex re(std::regex_replace(tmp.Path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                R"(/trelvane-ca-[0-9]+\.pem)");
  for (int i = 0; i < 50; ++i) {
    auto p = CreateTemp(tmp.Path(), "trelvane-ca-*.pem");
    ASSERT_TRUE(p.Ok()) << p.Error().Message();
    EXPECT_TRUE(std::regex_match(p.Value(), re)) << p.Value();
    EXPECT_EQ(ModeOf(p.Value()), 0600u);
    names.insert(p.Value());
  }
  EXPECT_EQ(names.size(), 50u);

  auto no_star = CreateTemp(tmp.Path(), ".trelvane-resolve-deps-");
  ASSERT_TRUE(no_star.Ok());
  EXPECT_TRUE(std::regex_match(fs::path(no_star.Value()).filename().string(),
                               std::regex(R"(\.trelvane-resolve-deps-[0-9]+)")));

  auto last_star = CreateTemp(tmp.Path(), "a*b*.gradle");
  ASSERT_TRUE(last_star.Ok());
  EXPECT_TRUE(std::regex_match(fs::path(last_star.Value()).filename().string(),
                               std::regex(R"(a\*b[0-9]+\.gradle)")));

  auto dir = MkdirTemp(tmp.Path(), "explode-*");
  ASSERT_TRUE(dir.Ok());
  EXPECT_TRUE(fs::is_directory(dir.Value()));
  EXPECT_EQ(ModeOf(dir.Value()), 0700u);

  EXPECT_EQ(CreateTemp(tmp.Path(), "x/*").Error().Message(),
            "createtemp x/*: pattern contains path separator");
  EXPECT_EQ(MkdirTemp(tmp.Path(), "../*").Error().Message(),
            "mkdirtemp ../*: pattern contains path separator");
  EXPECT_TRUE(Is(CreateTemp(tmp / "missing-dir", "*").Error(), ErrNotExist()));
}

TEST(TempNames, DefaultDirectoryFollowsTMPDIR) {
  TempTree tmp;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  EXPECT_EQ(TempDir(), tmp.Path());
  auto p = CreateTemp("", "t-*");
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(fs::path(p.Value()).parent_path().string(), tmp.Path());
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace jprov::core
