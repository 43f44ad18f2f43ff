/*
 * Round-trips frames through FrameBody and Unframe, and walks a table of broken inputs, checking
 * each problem text and whether more bytes could mend it.
 */
#include "sender/frame.h"

#include <gtest/gtest.h>

namespace kestrin::sender {
namespace {

TEST(UnframeTest, WhatIsWrittenReadsBack) {
  // A 70000-byte body needs a third length byte, so the round trip covers lengths past 16 bits.
  for (const std::string& body : {std::string(), std::string("{}"), std::string(70000, 'b')}) {
    const std::string frame = FrameBody(body);
    EXPECT_EQ(frame.size(), 13 + body.size());
    const std::string bytes = frame + "trailing";
    const Framed framed = Unframe(bytes);
    EXPECT_FALSE(framed.Problem) << *framed.Problem;
    EXPECT_EQ(framed.Body, body);
  }
  EXPECT_EQ(FrameBody("ab"), std::string("ZBXD\x01\x02\0\0\0\0\0\0\0ab", 15));
}

TEST(UnframeTest, ProblemsSayWhetherMoreBytesCouldMendThem) {
  const std::string whole = FrameBody("body");
  const struct {
    std::string bytes;
    const char* problem;
    bool mend;
  } cases[] = {
      {"", "empty", true},
      {"ZBX", "no ZBXD header", true},
      {"HTTP/1.0", "no ZBXD header", false},
      {std::string("ZBXD\x00", 5), "unknown header flags", false},
      {std::string("ZBXD\x03", 5), "compressed, which is not supported", false},
      {whole.substr(0, 9), "truncated header", true},
      {whole.substr(0, 15), "truncated body", true},
      {std::string("ZBXD\x05", 5) + std::string(8, '\x01'), "truncated header", true},
  };
  for (const auto& c : cases) {
    const Framed framed = Unframe(c.bytes);
    ASSERT_TRUE(framed.Problem) << c.problem;
    EXPECT_EQ(*framed.Problem, c.problem);
    EXPECT_EQ(framed.MoreCouldMend, c.mend) << c.problem;
  }
}

}  // namespace
}  // namespace kestrin::sender
