#include "spool/record.h"

#include <gtest/gtest.h>

namespace kestrin::spool {
namespace {

std::vector<sender::ItemValue> awkward() {
  return {
      {"node-a", "fusioncube.StoragePool01", "42", 1700000000, 123456789},
      // Texts are kept byte for byte: line feeds, NUL, bytes that are not UTF-8,
      // digits and blanks that look like the record's own fields.
      {"n\nb", std::string("k\0y", 3), "\xff\xfe 1 2 3\nend\n", -5, 0},
      {"", "", "", 0, 999999999},
  };
}

TEST(SpoolRecord, RoundTripKeepsEveryByteAndClock) {
  const auto items = awkward();
  const auto decoded = Decode(Encode(items));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_EQ(decoded->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ((*decoded)[i].Host, items[i].Host);
    EXPECT_EQ((*decoded)[i].Key, items[i].Key);
    EXPECT_EQ((*decoded)[i].Value, items[i].Value);
    EXPECT_EQ((*decoded)[i].Clock, items[i].Clock);
    EXPECT_EQ((*decoded)[i].Ns, items[i].Ns);
  }
}

TEST(SpoolRecord, EveryCutOrExtendedRecordIsRefused) {
  const std::string whole = Encode(awkward());
  for (std::size_t length = 0; length < whole.size(); ++length) {
    EXPECT_FALSE(Decode(whole.substr(0, length))) << "cut at " << length;
  }
  EXPECT_FALSE(Decode(whole + "x"));
}

TEST(SpoolRecord, MalformedHeadersAreRefused) {
  for (const std::string record : {
           "",
           "kestrin-spool 2 0\nend\n",
           "kestrin-spool 1 -1\nend\n",
           "kestrin-spool 1 99999999999999999999\nend\n",
           "kestrin-spool 1 1\n1 0 1 1 999999999999\nhkv\nend\n",
           "kestrin-spool 1 1\n1 0 1 1 x\nhkv\nend\n",
       }) {
    EXPECT_FALSE(Decode(record)) << record;
  }
  EXPECT_TRUE(Decode("kestrin-spool 1 0\nend\n"));
}

}  // namespace
}  // namespace kestrin::spool
