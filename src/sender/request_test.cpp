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

TEST(FrameTest, HeaderThenLittleEndianLengthOfTheEscapedBody) {
  const SenderRequest request = twoItems();
  const std::string body = RequestBody(request);
  const std::string frame = Frame(request);
  ASSERT_EQ(frame.size(), 13 + body.size());
  EXPECT_EQ(frame.substr(0, 5), std::string("ZBXD\x01", 5));
  EXPECT_EQ(static_cast<unsigned char>(frame[5]), body.size());
  EXPECT_EQ(frame.substr(6, 7), std::string(7, '\0'));
  EXPECT_EQ(frame.substr(13), body);
}

TEST(FrameTest, ThreeHundredByteBody) {
  SenderRequest request{"sender data", {{"h", "k", "", 1}}, 2};
  request.Data[0].Value.assign(300 - RequestBody(request).size(), 'v');
  ASSERT_EQ(RequestBody(request).size(), 300u);
  const std::string frame = Frame(request);
  EXPECT_EQ(frame.substr(5, 8), std::string("\x2c\x01\x00\x00\x00\x00\x00\x00", 8));
}

TEST(FrameTest, LengthAboveSixteenBits) {
  SenderRequest request{"sender data", {{"h", "k", std::string(0x12345, '<'), 1}}, 2};
  const std::size_t length = RequestBody(request).size();  // each "<" is six bytes escaped
  const std::string frame = Frame(request);
  ASSERT_EQ(frame.size(), 13 + length);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(frame[5 + i]), (length >> (8 * i)) & 0xFF) << i;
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
