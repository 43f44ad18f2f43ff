#include "sender/request.h"

#include <gtest/gtest.h>

#include <ctime>
#include <utility>

namespace kestrin::sender {
namespace {

SenderRequest twoItems() {
  return SenderRequest{"sender data",
                       {{"node-a", "fusioncube.StoragePool01", "42", 1704449472, 5},
                        {"node-b", "k<&>", "x\"y", 1704449473, 999999999}},
                       1704449474};
}

TEST(RequestBodyTest, CompactWithMembersInFixedOrder) {
  EXPECT_EQ(RequestBody(twoItems()),
            R"({"request":"sender data","data":[)"
            R"({"host":"node-a","key":"fusioncube.StoragePool01","value":"42","clock":1704449472,)"
            R"("ns":5},)"
            R"({"host":"node-b","key":"k\u003c\u0026\u003e","value":"x\"y","clock":1704449473,)"
            R"("ns":999999999}],)"
            R"("clock":1704449474})");
}

TEST(RequestBodyTest, EmptyData) {
  EXPECT_EQ(RequestBody(SenderRequest{"sender data", {}, 7}),
            R"({"request":"sender data","data":[],"clock":7})");
}

// The header, then the body's length in four little-endian bytes, four
// zero bytes (the uncompressed length), and the body, escaped: for lengths
// of one byte, of two, and of more than sixteen bits.
TEST(FrameTest, HeaderThenLittleEndianLengthOfTheEscapedBody) {
  SenderRequest threeHundred{"sender data", {{"h", "k", "", 1}}, 2};
  threeHundred.Data[0].Value.assign(300 - RequestBody(threeHundred).size(), 'v');
  ASSERT_EQ(RequestBody(threeHundred).size(), 300u);
  const struct {
    const char* name;
    SenderRequest request;
    std::size_t minLength;
    const char* lengthBytes;  // null: not spelt out
  } cases[] = {
      {"two items", twoItems(), 1, nullptr},
      {"300 bytes", threeHundred, 300, "\x2c\x01\x00\x00"},
      // Each "<" is six bytes escaped.
      {"above sixteen bits",
       {"sender data", {{"h", "k", std::string(0x12345, '<'), 1}}, 2},
       6 * 0x12345,
       nullptr},
  };
  for (const auto& c : cases) {
    const std::string body = RequestBody(c.request);
    ASSERT_GE(body.size(), c.minLength) << c.name;
    const std::string frame = Frame(c.request);
    ASSERT_EQ(frame.size(), 13 + body.size()) << c.name;
    EXPECT_EQ(frame.substr(0, 5), std::string("ZBXD\x01", 5)) << c.name;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(static_cast<unsigned char>(frame[5 + i]), (body.size() >> (8 * i)) & 0xFF)
          << c.name << ", byte " << i;
    }
    if (c.lengthBytes != nullptr) {
      EXPECT_EQ(frame.substr(5, 4), std::string(c.lengthBytes, 4)) << c.name;
    }
    EXPECT_EQ(frame.substr(9, 4), std::string(4, '\0')) << c.name;
    EXPECT_EQ(frame.substr(13), body) << c.name;
  }
}

// Seconds and nanoseconds of the real-time clock, ordered as one number.
std::pair<std::int64_t, std::int64_t> realTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

TEST(MakeRequestTest, ClocksAreNowAndTheRequestsIsNotEarlier) {
  const auto before = realTime();
  std::vector<ItemValue> data = {MakeItemValue("h", "k", "v"), MakeItemValue("h", "k2", "v2")};
  const SenderRequest request = MakeRequest(std::move(data));
  const auto after = realTime();
  EXPECT_EQ(request.Request, "sender data");
  ASSERT_EQ(request.Data.size(), 2u);
  EXPECT_EQ(request.Data[1].Key, "k2");
  EXPECT_EQ(request.Data[1].Value, "v2");
  // Seconds and nanoseconds come from one reading: together they fall
  // between the readings around them, in the order the values were made.
  auto previous = before;
  for (const ItemValue& item : request.Data) {
    EXPECT_GE(item.Ns, 0);
    EXPECT_LE(item.Ns, 999'999'999);
    const std::pair stamp{item.Clock, item.Ns};
    EXPECT_GE(stamp, previous);
    previous = stamp;
    EXPECT_LE(item.Clock, request.Clock);
  }
  EXPECT_LE(previous, after);
  EXPECT_LE(request.Clock, after.first);
}

TEST(ItemValueTest, RendersAsRecordInsideList) {
  const std::vector<ItemValue> data = {
      {"node-a", "fusioncube.StoragePool01", "42", 1704449472, 123456789},
      {"n", "k", "v w", -3, 0}};
  std::string out;
  logging::AppendValue(out, data);
  EXPECT_EQ(out, "[{node-a fusioncube.StoragePool01 42 1704449472} {n k v w -3}]");
}

}  // namespace
}  // namespace kestrin::sender
