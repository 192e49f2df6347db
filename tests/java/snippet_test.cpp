// Code snippets and dependency locations of the provider object: files only, no language server.
#include "java/snippet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/test_util.h"
#include "core/uri.h"
#include "java/provider.h"

namespace jprov::java {
namespace {

using core::testing::TempTree;
using ::testing::HasSubstr;

// Lines are zero-based here, while the snippet prints one-based numbers: Lines(10, 10) with two
// context lines yields 9 to 13.
engine::Location Lines(int start, int end) {
  engine::Location l;
  l.start_position.line = start;
  l.end_position.line = end;
  return l;
}

// "line1" .. "lineN", indented so that trimming shows.
std::string NumberedFile(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "\t  line" + std::to_string(i) + "  \n";
  return s;
}

// The range runs from start minus context to end plus context and is cut at both ends of the file.
// The lines in it are trimmed and printed after their one-based number and two spaces.
TEST(GetCodeSnip, NumberingAndWidth) {
  TempTree tmp;
  const std::string uri = core::FileURI(tmp.Write("A.java", NumberedFile(120)));
  struct Tc {
    int context_lines, start, end;
    std::string want;
  };
  // In the first row 10 - 2 = 8 and 10 + 2 = 12, zero-based, give the numbers 9 to 13, with 9
  // padded to two columns. In the second row 97 to 99 get no padding although 100 follows: the
  // column matches the width of the zero-based last index 99, not of the printed 100. In the third
  // row 0 - 5 is cut to the start of the file.
  const std::vector<Tc> cases = {
      {2, 10, 10, "\n 9  line9\n10  line10\n11  line11\n12  line12\n13  line13"},
      {1, 97, 98, "\n97  line97\n98  line98\n99  line99\n100  line100"},
      {5, 0, 0, "\n1  line1\n2  line2\n3  line3\n4  line4\n5  line5\n6  line6"},
      {0, 3, 4, "\n4  line4\n5  line5"},
      // Past the end of the file: what there is.
      {2, 118, 125, "\n117  line117\n118  line118\n119  line119\n120  line120"},
  };
  for (const auto& c : cases) {
    // The number of context lines is a constructor argument, so each row builds its own provider.
    JavaProvider p(core::Logger(), "java", c.context_lines, 5, provider::Config{}, false);
    auto got = p.GetCodeSnip(uri, Lines(c.start, c.end));
    ASSERT_TRUE(got.Ok()) << got.Error().Message();
    EXPECT_EQ(*got, c.want) << c.context_lines << " " << c.start << "-" << c.end;
  }
}

// Two failures are told apart: a URI that is not accepted gets one fixed message, while an
// accepted one whose file is absent carries the text of the failed open.
TEST(GetCodeSnip, URIsAndFiles) {
  TempTree tmp;
  auto path = tmp.Write("with blank/B.java", "a\r\nb\r\nc\r\n");
  JavaProvider p(core::Logger(), "java", 1, 5, provider::Config{}, false);

  // An escaped blank names the file; the carriage returns are dropped.
  auto got = p.GetCodeSnip(core::FileURI(path), Lines(1, 1));
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_EQ(*got, "\n1  a\n2  b\n3  c");

  // Scheme and host both count: the third URI has the word file in its path only, and the fourth
  // has the file scheme but names another host.
  for (std::string bad : {"trelvane-jdt:///r/a.jar?packageName=A", "https://example.com/a.java",
                          "https://example.com/file.java", "file://remote-host/a.java"}) {
    auto r = p.GetCodeSnip(bad, Lines(0, 0));
    ASSERT_FALSE(r.Ok()) << bad;
    EXPECT_EQ(r.Error().Message(), "invalid file uri, must be for trelvane-jdt") << bad;
  }
  auto missing = p.GetCodeSnip(core::FileURI(tmp / "none.java"), Lines(0, 0));
  ASSERT_FALSE(missing.Ok());
  EXPECT_THAT(missing.Error().Message(), HasSubstr("no such file or directory"));
}

// One provider serves both halves: SetEncoding replaces the encoding between calls, and the next
// GetCodeSnip already works with the new one.
TEST(GetCodeSnip, Encodings) {
  TempTree tmp;
  // "日本" in Shift JIS, then a plain line.
  auto path = tmp.Write("J.java", "// \x93\xfa\x96\x7b\nclass J {}\n");
  core::testing::TempTree log_dir;
  auto log_file = log_dir / "log";
  std::FILE* f = std::fopen(log_file.c_str(), "w+");
  auto log = core::Logger(std::make_shared<core::LogSink>(f, 9));

  JavaProvider p(log, "java", 0, 9, provider::Config{}, false);
  p.SetEncoding("Shift_JIS");
  auto got = p.GetCodeSnip(core::FileURI(path), Lines(0, 1));
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  // The expected bytes are the UTF-8 form of the same two characters, three bytes each. In the
  // source the second one ends in 0x7b, the code of an opening brace, so the bytes have to be
  // decoded in pairs and not one by one.
  EXPECT_EQ(*got, "\n1  // \xe6\x97\xa5\xe6\x9c\xac\n2  class J {}");

  // An encoding that cannot be used: logged, and the bytes as they are.
  p.SetEncoding("x-no-such-charset");
  // The line asked for is plain ASCII, so it reads the same when the bytes are left undecoded.
  got = p.GetCodeSnip(core::FileURI(path), Lines(1, 1));
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_EQ(*got, "\n2  class J {}");
  // The log goes through a buffered stdio stream, so without the flush ReadFile could miss the
  // message.
  std::fflush(f);
  EXPECT_THAT(core::testing::ReadFile(log_file),
              HasSubstr("failed to convert file encoding, using original content"));
  std::fclose(f);
}

// Latin-1 sources as real projects declare them; without a declaration, or with a wrong one,
// the snippet is still valid UTF-8 (bad bytes become U+FFFD).
TEST(GetCodeSnip, DeclaredEncodingsAndBadBytes) {
  TempTree tmp;
  // 0xe9 is é in ISO-8859-1 and windows-1252. In UTF-8 it would open a three-byte sequence, and
  // the newline after it cannot continue one, so the byte is bad there.
  auto path = tmp.Write("L.java", "// caf\xe9\nclass L {}\n");
  const std::string fffd = "\xEF\xBF\xBD";
  struct Tc {
    const char* encoding;
    std::string want;
  };
  // The unknown charset succeeds too: the fallback to the raw bytes still passes through the
  // repair of bad bytes.
  const std::vector<Tc> cases = {
      {"ISO-8859-1", "\n1  // café\n2  class L {}"},
      {"windows-1252", "\n1  // café\n2  class L {}"},
      {"", "\n1  // caf" + fffd + "\n2  class L {}"},
      {"UTF-8", "\n1  // caf" + fffd + "\n2  class L {}"},
      {"x-no-such-charset", "\n1  // caf" + fffd + "\n2  class L {}"},
  };
  for (const auto& c : cases) {
    JavaProvider p(core::Logger(), "java", 0, 5, provider::Config{}, false);
    p.SetEncoding(c.encoding);
    auto got = p.GetCodeSnip(core::FileURI(path), Lines(0, 1));
    ASSERT_TRUE(got.Ok()) << c.encoding << ": " << got.Error().Message();
    EXPECT_EQ(*got, c.want) << c.encoding;
  }
  // UTF-16 with a byte-order mark, split into lines after decoding.
  auto wide = tmp.Write("W.java", std::string("\xff\xfe"
                                              "a\0\n\0b\0\n\0",
                                              10));
  // The ten bytes above are a little-endian byte-order mark and four two-byte units. Their length
  // is given explicitly because the string would otherwise end at the first zero byte.
  JavaProvider p(core::Logger(), "java", 0, 5, provider::Config{}, false);
  p.SetEncoding("UTF-16");
  auto got = p.GetCodeSnip(core::FileURI(wide), Lines(1, 1));
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  // Splitting first would cut after the byte 0x0a and leave the newline's zero byte at the front
  // of the next line; decoding first yields a bare b.
  EXPECT_EQ(*got, "\n2  b");
}

// Only regular files are read, and never more than the lines asked for within the line limit:
// a FIFO, a device or a directory is refused at once.
TEST(GetCodeSnip, OnlyRegularFilesAndBoundedReads) {
  TempTree tmp;
  const std::string fifo = tmp / "pipe.java";
  // A plain open of a FIFO for reading blocks until a writer comes, and here none does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  JavaProvider p(core::Logger(), "java", 0, 5, provider::Config{}, false);
  for (const std::string& path : {fifo, std::string("/dev/zero"), tmp.Path()}) {
    // launch::async forces a thread of its own; under the deferred policy wait_for would return at
    // once without running the call. path is captured by reference, which holds because the future
    // ends within this loop pass.
    auto call = std::async(std::launch::async,
                           [&] { return p.GetCodeSnip(core::FileURI(path), Lines(0, 0)); });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // The future's destructor waits for its thread, so a reader stuck on the FIFO would hang the
      // test after FAIL. A non-blocking open for writing fails if nobody is reading, hence the
      // check on w; if it succeeds, the close gives the reader end of file.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // let a blocked reader go
      if (w >= 0) ::close(w);
      FAIL() << path << ": the read did not end";
    }
    auto got = call.get();
    ASSERT_FALSE(got.Ok()) << path;
    EXPECT_EQ(got.Error().Message(), "open " + path + ": not a regular file");
  }
  // A line beyond the limit ends the snippet; what came before it stays.
  auto long_line = tmp.Write("Long.java", "first\n" + std::string(200 * 1024, 'x') + "\nlast\n");
  // Three lines are asked for, but the second is 204800 bytes long. The call still succeeds, and
  // the short third line is dropped as well, since nothing after the long one is taken.
  auto got = p.GetCodeSnip(core::FileURI(long_line), Lines(0, 2));
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_EQ(*got, "\n1  first");
}

// An empty extras map counts as not set: GetLocation reports it in those words in the failure
// cases below.
provider::Dep Dep(std::string name, provider::AnyMap extras) {
  provider::Dep d;
  d.name = std::move(name);
  d.version = "1.0";
  d.MutableExtras() = std::move(extras);
  return d;
}

TEST(GetLocation, FoundAndCached) {
  TempTree tmp;
  auto pom = tmp.Write("pom.xml",
                       "<project>\n"
                       "  <dependencies>\n"
                       "    <dependency>\n"
                       "\t<groupId>org.apache.commons</groupId>\n"
                       "      <artifactId>commons-lang3</artifactId>\n"
                       "    </dependency>\n"
                       "  </dependencies>\n"
                       "</project>\n");
  JavaProvider p(core::Logger(), "java", 0, 5, provider::Config{}, false);
  auto d = Dep("org.apache.commons.commons-lang3",
               {{"groupId", "org.apache.commons"}, {"artifactId", "commons-lang3"}});
  auto ctx = core::Context::Background();
  auto got = p.GetLocation(ctx, d, pom);
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_EQ(got->start_position.line, 4);
  EXPECT_EQ(got->end_position.line, 4);
  EXPECT_EQ(got->start_position.character, 0);

  // The answer is kept: no file is read again.
  std::filesystem::remove(pom);
  got = p.GetLocation(ctx, d, pom);
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_EQ(got->start_position.line, 4);

  // "pomPath" wins over the file argument.
  auto other = tmp.Write("other/pom.xml", "<groupId>g</groupId><artifactId>a</artifactId>\n");
  auto via_extras = p.GetLocation(
      ctx, Dep("g.a", {{"groupId", "g"}, {"artifactId", "a"}, {"pomPath", other}}), tmp / "none");
  // The file argument names a path that does not exist, so success can come only from the pomPath
  // entry.
  ASSERT_TRUE(via_extras.Ok()) << via_extras.Error().Message();
  EXPECT_EQ(via_extras->start_position.line, 1);
}

TEST(GetLocation, FailuresAreCached) {
  TempTree tmp;
  const std::string fifo = tmp / "pom-fifo.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pom = tmp.Write("pom.xml", "<groupId>g</groupId>\n<artifactId>a</artifactId>\n");
  auto ctx = core::Context::Background();
  struct Tc {
    provider::Dep d;
    std::string file;
    std::string want;
  };
  // noPom, unreadable, fifo and device have the same version and extras, and still the first call
  // for each must give its own error, so the cache has to tell dependencies apart by name.
  const std::vector<Tc> cases = {
      {Dep("none", {}), pom, "unable to get location for dep none, dep.Extras not set"},
      {Dep("noArtifact", {{"groupId", "g"}}), pom,
       "unable to get location for dep noArtifact, missing dep.Extras key artifactId"},
      {Dep("noGroup", {{"artifactId", "a"}}), pom,
       "unable to get location for dep noGroup, missing dep.Extras key groupId"},
      {Dep("numberGroup", {{"artifactId", "a"}, {"groupId", 7}}), pom,
       "unable to get location for dep numberGroup, dep.Extras key groupId not a string"},
      {Dep("noPom", {{"artifactId", "a"}, {"groupId", "g"}}), "",
       "unable to get location for dep noPom, empty pom path"},
      {Dep("absent", {{"artifactId", "zz"}, {"groupId", "yy"}}), pom,
       "unable to get location for dep absent, search error - no declaration in " + pom},
      {Dep("unreadable", {{"artifactId", "a"}, {"groupId", "g"}}), tmp / "missing.xml",
       "unable to get location for dep unreadable, search error - failed to open file - "},
      // A FIFO would block the handler for ever; it is refused like any non-regular file.
      {Dep("fifo", {{"artifactId", "a"}, {"groupId", "g"}}), fifo,
       "unable to get location for dep fifo, search error - failed to open file - open " + fifo +
           ": not a regular file"},
      {Dep("device", {{"artifactId", "a"}, {"groupId", "g"}}), "/dev/zero",
       "unable to get location for dep device, search error - failed to open file - open "
       "/dev/zero: not a regular file"},
  };
  // One provider serves the whole table, because the cached failures live in it.
  JavaProvider p(core::Logger(), "java", 0, 5, provider::Config{}, false);
  for (const auto& c : cases) {
    auto got = p.GetLocation(ctx, c.d, c.file);
    ASSERT_FALSE(got.Ok()) << c.d.name;
    // A prefix is compared because the row for the missing file leaves out the system's own text
    // at the end.
    EXPECT_THAT(got.Error().Message(), ::testing::StartsWith(c.want)) << c.d.name;
    // Cached as failed, whatever file is named next time.
    auto again = p.GetLocation(ctx, c.d, pom);
    // pom does declare g and a, so for noPom, unreadable, fifo and device a new search would have
    // something to find. The failure shows that none is made.
    ASSERT_FALSE(again.Ok()) << c.d.name;
    EXPECT_EQ(again.Error().Message(),
              "unable to get location for dep " + c.d.name + " due to a previous error");
  }
}

}  // namespace
}  // namespace jprov::java
