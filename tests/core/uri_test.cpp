#include "core/uri.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fs.h"

namespace jprov::core {
namespace {

TEST(FileURI, RoundTrips) {
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/project/src/Main.java", "file:///tmp/project/src/Main.java"},
      {"/tmp/a b/c d.java", "file:///tmp/a%20b/c%20d.java"},
      {"/x/100%/y", "file:///x/100%25/y"},
      {"/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", "file:///caf%C3%A9/%E6%97%A5%E6%9C%AC.txt"},
      {"/a#b?c", "file:///a%23b%3Fc"},
      {"/keep/:@&=+$,;~!*'()/x", "file:///keep/:@&=+$,;~%21%2A%27%28%29/x"},
      {"/dir/../other//f", "file:///other/f"},  // cleaned
      {"/", "file:///"},
  };
  for (const auto& [path, uri] : cases) {
    EXPECT_EQ(FileURI(path), uri) << path;
    auto back = PathFromFileURI(FileURI(path));
    ASSERT_TRUE(back.Ok()) << back.Error().Message();
    EXPECT_EQ(back.Value(), CleanPath(path));
  }
}

TEST(FileURI, RelativePathIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  auto back = PathFromFileURI(FileURI("sub/f.java"));
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back.Value(), CleanPath(std::string(cwd) + "/sub/f.java"));
}

TEST(PathFromFileURI, AcceptedForms) {
  EXPECT_EQ(PathFromFileURI("file:/a/b").Value(), "/a/b");
  EXPECT_EQ(PathFromFileURI("file://localhost/a/b").Value(), "/a/b");
  EXPECT_EQ(PathFromFileURI("FILE:///a%20b").Value(), "/a b");
  EXPECT_EQ(PathFromFileURI("file:///a+b").Value(), "/a+b");  // "+" is no blank in a path
}

TEST(PathFromFileURI, Errors) {
  EXPECT_EQ(PathFromFileURI("http://h/a").Error().Message(),
            "only file URIs are supported, got http");
  EXPECT_EQ(PathFromFileURI("/plain/path").Error().Message(), "only file URIs are supported, got ");
  EXPECT_EQ(PathFromFileURI("file:///a%zzb").Error().Message(),
            "failed to parse request URI: parse \"file:///a%zzb\": invalid URL escape \"%zz\"");
  EXPECT_EQ(PathFromFileURI("file:///a%2").Error().Message(),
            "failed to parse request URI: parse \"file:///a%2\": invalid URL escape \"%2\"");
  EXPECT_EQ(PathFromFileURI("file://server/share/x").Error().Message(),
            "file URI names a remote host: server");
  EXPECT_FALSE(PathFromFileURI("").Ok());
  EXPECT_FALSE(PathFromFileURI("file:relative").Ok());
  EXPECT_FALSE(PathFromFileURI("file:///a\nb").Ok());
}

TEST(URL, ParseFullForm) {
  auto u = ParseURL("HTTP://us%40er:p%3Ass@Proxy.example:3128/a%20b/c?x=1&y=a+b#frag%20x");
  ASSERT_TRUE(u.Ok()) << u.Error().Message();
  EXPECT_EQ(u->scheme, "http");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "us@er");
  EXPECT_EQ(u->user->password, "p:ss");
  EXPECT_TRUE(u->user->has_password);
  EXPECT_EQ(u->host, "Proxy.example:3128");
  EXPECT_EQ(u->Hostname(), "Proxy.example");
  EXPECT_EQ(u->Port(), "3128");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=a+b");
  EXPECT_EQ(u->QueryValue("y"), "a b");
  EXPECT_EQ(u->QueryValue("missing"), "");
  EXPECT_EQ(u->fragment, "frag x");
  EXPECT_EQ(u->String(), "http://us%40er:p%3Ass@Proxy.example:3128/a%20b/c?x=1&y=a+b#frag%20x");
}

TEST(URL, StringTable) {
  // Input → written form (identical unless noted).
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com", "http://example.com"},
      {"http://example.com/", "http://example.com/"},
      {"https://user@host:8443/p", "https://user@host:8443/p"},
      {"http://user:@host", "http://user:@host"},  // empty password kept
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://h/a%2Fb", "http://h/a%2Fb"},  // a raw path that differs is kept
      {"http://h/a?", "http://h/a?"},
      {"http://h/?q=%zz", "http://h/?q=%zz"},  // the query stays raw
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///a/b", "file:///a/b"},
      {"file:/a/b", "file:/a/b"},
      {"/just/a/path", "/just/a/path"},
      {"relative/x y", "relative/x%20y"},
      {"//host/p", "//host/p"},
      {"trelvane-jdt://contents/lib/x.jar?packageName=a.B&source-range=true",
       "trelvane-jdt://contents/lib/x.jar?packageName=a.B&source-range=true"},
      {"http://h/#a!b(c)", "http://h/#a!b(c)"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u.Ok()) << in << ": " << u.Error().Message();
    EXPECT_EQ(u->String(), want) << in;
  }
}

TEST(URL, ReplacedUserIsEscaped) {
  auto u = ParseURL("http://alice:secret@proxy:3128");
  ASSERT_TRUE(u.Ok());
  u->user = URLUser{"[REDACTED]", "", false};
  EXPECT_EQ(u->String(), "http://%5BREDACTED%5D@proxy:3128");
  u->user.reset();
  EXPECT_EQ(u->String(), "http://proxy:3128");
}

TEST(URL, BuiltFromParts) {
  URL u;
  u.scheme = "https";
  u.host = "repo.example";
  u.path = "/maven 2/a?b";
  u.raw_query = QueryEscape("a b") + "=1";
  u.fragment = "top";
  EXPECT_EQ(u.String(), "https://repo.example/maven%202/a%3Fb?a+b=1#top");
  URL rel;
  rel.path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");  // would read as a scheme otherwise
}

TEST(URL, ParseErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b/c:d", ""},  // fine: opaque
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://host:abc/", "parse \"http://host:abc/\": invalid port \":abc\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/x#%g", "parse \"http://h/x#%g\": invalid URL escape \"%g\""},
      {"http://us er@h/", "parse \"http://us er@h/\": net/url: invalid userinfo"},
      {"http://h/\x7f", "parse \"http://h/\\x7f\": net/url: invalid control character in URL"},
      {"http://h/a\nb", "parse \"http://h/a\\nb\": net/url: invalid control character in URL"},
      {"http://%41/", "parse \"http://%41/\": invalid URL escape \"%41\""},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    if (*want == '\0') {
      EXPECT_TRUE(u.Ok()) << in;
      continue;
    }
    ASSERT_FALSE(u.Ok()) << in;
    EXPECT_EQ(u.Error().Message(), want);
  }
  EXPECT_TRUE(ParseURL("").Ok());  // the empty URL parses (to nothing)
}

TEST(Escape, PathAndQuery) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // text, PathEscape, QueryEscape
      {"plain", "plain", "plain"},  {"a b", "a%20b", "a+b"},
      {"a/b", "a%2Fb", "a%2Fb"},    {"a+b", "a+b", "a%2Bb"},
      {"100%", "100%25", "100%25"}, {"k=v&x;y,z?", "k=v&x%3By%2Cz%3F", "k%3Dv%26x%3By%2Cz%3F"},
      {"-_.~", "-_.~", "-_.~"},     {"\xC3\xA9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& [text, path, query] : cases) {
    EXPECT_EQ(PathEscape(text), path);
    EXPECT_EQ(QueryEscape(text), query);
    EXPECT_EQ(PathUnescape(path).Value(), text);
    EXPECT_EQ(QueryUnescape(query).Value(), text);
  }
  EXPECT_EQ(QueryUnescape("a+b%20c").Value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b").Value(), "a+b");
  EXPECT_EQ(PathUnescape("%").Error().Message(), "invalid URL escape \"%\"");
  EXPECT_EQ(QueryUnescape("x%4").Error().Message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(QueryUnescape("%G1").Error().Message(), "invalid URL escape \"%G1\"");
}

TEST(Escape, ParseQuery) {
  Error first;
  auto q = ParseQuery("a=1&b=x+y&a=2&&c=%zz&d&e=%3D;f=1", &first);
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(q["d"], (std::vector<std::string>{""}));
  EXPECT_EQ(q.count("c"), 0u);
  EXPECT_EQ(q.count("e"), 0u);  // a pair with ";" is refused
  EXPECT_EQ(first.Message(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace jprov::core
