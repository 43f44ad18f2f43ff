#include "util/path.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(Path, JoinsWithOneSlashAndTakesTheParentAsMkdirSeesIt) {
  EXPECT_EQ(JoinPath("spool", ".count"), "spool/.count");
  EXPECT_EQ(JoinPath("spool/", ".count"), "spool/.count");
  EXPECT_EQ(JoinPath("/", "spool"), "/spool");

  const struct {
    const char* path;
    const char* parent;
    const char* base;
  } cases[] = {
      {"/var/spool/kestrin", "/var/spool", "kestrin"},
      {"/var/spool/kestrin/", "/var/spool", ""},  // the slash at its end does not count
      {"spool/x.req", "spool", "x.req"},
      {"/spool", "/", "spool"},
      {"spool", ".", "spool"},
      {"/", "/", ""},
      {"//", "/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParentOf(c.path), c.parent) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace kestrin
