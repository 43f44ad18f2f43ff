#include "spool/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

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
  for (const Marks marks : {Marks{}, Marks{3, 1700000060}}) {
    const std::string whole = Encode(awkward(), marks);
    for (std::size_t length = 0; length < whole.size(); ++length) {
      EXPECT_FALSE(Decode(whole.substr(0, length))) << "cut at " << length;
    }
    EXPECT_FALSE(Decode(whole + "x"));
  }
}

TEST(SpoolRecord, MarksRoundTripAndOnlyMarkedRecordsChangeForm) {
  const std::vector<sender::ItemValue> one = {{"h", "k", "v", 1700000000, 5}};
  // Without marks, the form older builds write and read, byte for byte.
  EXPECT_EQ(Encode(one), "kestrin-spool 1 1\n1700000000 5 1 1 1\nhkv\nend\n");
  EXPECT_EQ(Encode(one, Marks{}), Encode(one));
  const struct {
    Marks marks;
    std::string header;
  } cases[] = {
      {{1, 0}, "kestrin-spool 2 1 1 0\n"},
      {{0, 1700000060}, "kestrin-spool 2 1 0 1700000060\n"},
      {{9, 1700000060}, "kestrin-spool 2 1 9 1700000060\n"},
  };
  for (const auto& c : cases) {
    const std::string record = Encode(one, c.marks);
    // An older build's decoder looks for the first form's header and refuses the rest.
    EXPECT_FALSE(record.starts_with("kestrin-spool 1 ")) << record;
    EXPECT_TRUE(record.starts_with(c.header)) << record;
    const auto decoded = DecodeRecord(record);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->Marked, c.marks);
    ASSERT_EQ(decoded->Items.size(), 1u);
    EXPECT_EQ(decoded->Items[0].Value, "v");
    EXPECT_EQ(decoded->Items[0].Ns, 5);
  }
  const auto plain = DecodeRecord(Encode(one));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Marked.Empty());
}

TEST(SpoolRecord, MalformedHeadersAreRefused) {
  for (const std::string record : {
           "",
           "kestrin-spool 2 0\nend\n",
           "kestrin-spool 1 -1\nend\n",
           "kestrin-spool 1 99999999999999999999\nend\n",
           "kestrin-spool 1 1\n1 0 1 1 999999999999\nhkv\nend\n",
           "kestrin-spool 1 1\n1 0 1 1 x\nhkv\nend\n",
           "kestrin-spool 2 0 1\nend\n",
           "kestrin-spool 2 0 -1 0\nend\n",
           "kestrin-spool 2 0 0 -1\nend\n",
           "kestrin-spool 3 0 0 0\nend\n",
       }) {
    EXPECT_FALSE(Decode(record)) << record;
  }
  EXPECT_TRUE(Decode("kestrin-spool 1 0\nend\n"));
  EXPECT_TRUE(Decode("kestrin-spool 2 0 1 0\nend\n"));
}

// A field's number is read in the whole range of its type and no further:
// a clock may be negative, a length may not, and a sign, blank or digit too
// many refuses the record.
TEST(SpoolRecord, NumbersAreReadInTheirTypesRangeOnly) {
  const auto record = [](const std::string& clock, const std::string& hostLength) {
    return "kestrin-spool 1 1\n" + clock + " 0 " + hostLength + " 1 1\nhkv\nend\n";
  };
  const struct {
    std::string clock;
    std::optional<std::int64_t> read;  // nothing: refused
  } clocks[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0001700000000", 1700000000},
      {"-0", 0},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : clocks) {
    const auto decoded = Decode(record(c.clock, "1"));
    ASSERT_EQ(decoded.has_value(), c.read.has_value()) << c.clock;
    if (decoded) {
      EXPECT_EQ(decoded->front().Clock, *c.read) << c.clock;
    }
  }
  for (const std::string length : {"-1", "18446744073709551616", "18446744073709551615"}) {
    EXPECT_FALSE(Decode(record("1", length))) << length;
  }
  EXPECT_TRUE(Decode(record("1", "01")));
}

}  // namespace
}  // namespace kestrin::spool
