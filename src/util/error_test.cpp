/*
 * Tests ErrnoText's lower-casing and its fallback for numbers glibc does not know. It also checks
 * that PathError and Prefixed keep the kind and errno, and that a plain Error is Other with errno
 * 0.
 */
#include "util/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(ErrnoText, ReadsInLowerCaseButKeepsAcronyms) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  // The second letter of "RFS" is upper case, so the first is left as it is.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
  // No description exists for this number, so the text falls back to "errno " and the number.
  EXPECT_EQ(ErrnoText(123456), "errno 123456");
}

TEST(PathError, NamesTheOperationAndPathAndKeepsTheErrno) {
  const Error error = PathError("open", "/x/y", EACCES);
  EXPECT_EQ(error.Message(), "open /x/y: permission denied");
  EXPECT_TRUE(error.Is(Error::Kind::LocalIo));
  EXPECT_EQ(error.Errno(), EACCES);

  // Prefixed changes only the message; kind and errno carry over.
  const Error prefixed = error.Prefixed("spool: ");
  EXPECT_EQ(prefixed.Message(), "spool: open /x/y: permission denied");
  EXPECT_TRUE(prefixed.Is(Error::Kind::LocalIo));
  EXPECT_EQ(prefixed.Errno(), EACCES);
}

TEST(Error, IsOfKindOtherWithNoErrnoUnlessTold) {
  const Error plain("bad");
  EXPECT_TRUE(plain.Is(Error::Kind::Other));
  EXPECT_FALSE(plain.Is(Error::Kind::BadInput));
  EXPECT_EQ(plain.Errno(), 0);
  EXPECT_EQ(Error("gone", Error::Kind::Unreachable).GetKind(), Error::Kind::Unreachable);
}

}  // namespace
}  // namespace kestrin
