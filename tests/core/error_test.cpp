/*
 * Checks the error value, whose empty form means success, and the Result that carries either a
 * value or an error. Wrapping and joining build up the message while the causes stay reachable
 * through Is, which compares identity and not text. System errors get a fixed wording and match
 * shared sentinels.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace jprov::core {
namespace {

TEST(Error, WrapKeepsCauseReachable) {
  Error root = Error::New("root cause");
  Error mid = Error::Wrap(root, "reading pom");
  Error top = Error::Wrap(mid, "unable to get query info");
  EXPECT_EQ(top.Message(), "unable to get query info: reading pom: root cause");
  EXPECT_TRUE(Is(top, root));
  EXPECT_TRUE(Is(top, mid));
  EXPECT_FALSE(Is(root, top));
  EXPECT_FALSE(Is(top, Error::New("root cause")));  // same text, other identity
  // Wrapping success stays success, so a caller can wrap a returned error without testing it
  // first.
  EXPECT_TRUE(Error::Wrap(Error(), "x").Ok());
}

TEST(Error, WithTextAndCode) {
  Error sentinel = Error::New("method not found");
  // WithText replaces the message instead of putting a prefix before it, yet keeps the sentinel as
  // the cause.
  Error coded = Error::WithText("no such method: foo", sentinel).WithCode(-32601);
  EXPECT_EQ(coded.Message(), "no such method: foo");
  EXPECT_EQ(coded.Code(), -32601);
  EXPECT_TRUE(Is(coded, sentinel));
  Error wrapped = Error::Wrap(coded, "call failed");
  EXPECT_EQ(wrapped.Code(), -32601);  // the code survives wrapping
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Error::New("x").Code().has_value());
}

TEST(Error, Join) {
  Error a = Error::New("a failed"), b = Error::New("b failed");
  // Empty errors are skipped, so two of the four remain, one per line. With nothing left, the join
  // counts as success.
  Error j = Error::Join({Error(), a, Error(), b});
  EXPECT_EQ(j.Message(), "a failed\nb failed");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(Error::Wrap(j, "close"), b));
  EXPECT_EQ(j.Joined().size(), 2u);
  EXPECT_TRUE(Error::Join({Error(), Error()}).Ok());
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> v = 3;
  ASSERT_TRUE(v.Ok());
  EXPECT_EQ(*v, 3);
  EXPECT_TRUE(v.Error().Ok());
  Result<int> e = Error::New("bad");
  EXPECT_FALSE(e.Ok());
  EXPECT_EQ(e.Error().Message(), "bad");
}

TEST(Error, PathErrorTextsAndSentinels) {
  Error nf = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(nf.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(nf, ErrNotExist()));
  EXPECT_TRUE(Is(Error::Wrap(nf, "copy"), ErrNotExist()));
  EXPECT_TRUE(Is(PathError("mkdir", "/a", EEXIST), ErrExist()));
  EXPECT_TRUE(Is(PathError("open", "/a", EACCES), ErrPermission()));
  Error other = PathError("read", "/a", EISDIR);
  EXPECT_EQ(other.Message(), "read /a: is a directory");
  EXPECT_FALSE(Is(other, ErrNotExist()));
  // The texts are lower case, unlike those of glibc's strerror, and tests elsewhere compare them
  // literally.
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
}

}  // namespace
}  // namespace jprov::core
