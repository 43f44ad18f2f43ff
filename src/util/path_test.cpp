#include "util/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// The order is std::sort's wherever the first 24 bytes tie or end: names
// shorter than the key, names equal in it, bytes above 0x7f, duplicates.
TEST(Path, SortsNamesInByteOrder) {
  std::vector<std::string> names = {
      "01700000000000000002-7-1.req",
      "01700000000000000001-9-1.req",
      "01700000000000000001-10-1.req",
      "0170000000000000",
      "017000000000000",
      "01700000000000000",
      "0170000000000000\xff",
      "0170000000000000\x01",
      "\xe4.req",
      "a.req",
      "",
      ".count",
      "a.req",
      "01700000000000000001-9-1.req.x",
      "0170000\x80",
      "0170000\x7f",
      "01700000000000000001-9-1.req.y",
      "01700000000000000001-9-\xff",
      "01700000000000000001-9-",
      "01700000000000000001-9-\x01",
  };
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  SortNames(names);
  EXPECT_EQ(names, expected);

  std::vector<std::string> none;
  SortNames(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kestrin
