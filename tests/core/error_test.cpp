#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace jprov::core {
namespace {

TEST(Error, WrapKeepsCauseReachable) {
  Error root = Error::New("root cause");
  Error mid = Error::Wrap(root, "reading pom");
  Error top = Error::Wrap(mid, "unable to get query info");
  EXPECT_EQ(top.message(), "unable to get query info: reading pom: root cause");
  EXPECT_TRUE(is(top, root));
  EXPECT_TRUE(is(top, mid));
  EXPECT_FALSE(is(root, top));
  EXPECT_FALSE(is(top, Error::New("root cause")));  // same text, other identity
  EXPECT_TRUE(Error::Wrap(Error(), "x").ok());
}

TEST(Error, WithTextAndCode) {
  Error sentinel = Error::New("method not found");
  Error coded = Error::WithText("no such method: foo", sentinel).withCode(-32601);
  EXPECT_EQ(coded.message(), "no such method: foo");
  EXPECT_EQ(coded.code(), -32601);
  EXPECT_TRUE(is(coded, sentinel));
  Error wrapped = Error::Wrap(coded, "call failed");
  EXPECT_EQ(wrapped.code(), -32601);  // the code survives wrapping
  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_FALSE(Error::New("x").code().has_value());
}

TEST(Error, Join) {
  Error a = Error::New("a failed"), b = Error::New("b failed");
  Error j = Error::Join({Error(), a, Error(), b});
  EXPECT_EQ(j.message(), "a failed\nb failed");
  EXPECT_TRUE(is(j, a));
  EXPECT_TRUE(is(Error::Wrap(j, "close"), b));
  EXPECT_EQ(j.joined().size(), 2u);
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> v = 3;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 3);
  EXPECT_TRUE(v.error().ok());
  Result<int> e = Error::New("bad");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "bad");
}

TEST(Error, PathErrorTextsAndSentinels) {
  Error nf = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(nf.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(is(nf, ErrNotExist()));
  EXPECT_TRUE(is(Error::Wrap(nf, "copy"), ErrNotExist()));
  EXPECT_TRUE(is(PathError("mkdir", "/a", EEXIST), ErrExist()));
  EXPECT_TRUE(is(PathError("open", "/a", EACCES), ErrPermission()));
  Error other = PathError("read", "/a", EISDIR);
  EXPECT_EQ(other.message(), "read /a: is a directory");
  EXPECT_FALSE(is(other, ErrNotExist()));
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
}

}  // namespace
}  // namespace jprov::core
