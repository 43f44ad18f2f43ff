/*
 * Checks how a server's reply to a sender request is read: CheckReply's verdict, message and error
 * kind for each sort of reply, ReplyComplete and ReplyReadDone on partial bytes, the counts
 * ReplyCounts reads from "info", OutOfService, and NotTrapperReply's account of what answered on a
 * port. Replies are built with FrameBody, or with largeFramed for a frame with eight-byte lengths.
 * The table-driven suite pairs each reply with the text CheckReply must give, or with nothing when
 * every value was taken.
 */
#include "sender/reply.h"
#include "sender/request.h"

#include <gtest/gtest.h>

#include <ostream>

namespace kestrin::sender {
namespace {

// Frames `body` with its own flags byte and two eight-byte length fields instead of FrameBody's
// four-byte ones; CheckReply must accept it as well (TakenLargeFrame).
std::string largeFramed(std::string_view body) {
  std::string frame("ZBXD\x05", 5);
  for (int shift = 0; shift < 64; shift += 8) {
    // One byte per step, lowest first: a 300-byte body gives 2c 01 and then six zero bytes.
    frame.push_back(static_cast<char>(static_cast<std::uint64_t>(body.size()) >> shift));
  }
  // The second length field is all zeros.
  frame.append(8, '\0');
  frame.append(body);
  return frame;
}

// One row of the table: its name, which also names the generated test, the raw bytes received, and
// the text expected after the "zabbix reply: " prefix.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::string error;  // empty when the reply says every value was taken
};

// Test names show the case, not a dump of its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class CheckReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// With no error expected, CheckReply must return none; otherwise the message must be the expected
// text behind the common prefix.
TEST_P(CheckReplyTest, TellsTakenFromNotTaken) {
  const auto error = CheckReply(GetParam().reply);
  if (GetParam().error.empty()) {
    EXPECT_FALSE(error.has_value()) << error->Message();
  } else {
    // ASSERT rather than EXPECT, because the next line reads the message and so needs an error to
    // be there.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Message(), "zabbix reply: " + GetParam().error);
  }
}

// A reply in which the one value sent was taken; it is reused in both frame forms and cut short
// for the truncated-body row.
constexpr const char* kTaken =
    R"({"response":"success","info":"processed: 1; failed: 0; total: 1; seconds spent: 0.000042"})";

INSTANTIATE_TEST_SUITE_P(
    Table, CheckReplyTest,
    ::testing::Values(
        ReplyCase{"Taken", FrameBody(kTaken), ""},
        ReplyCase{"TakenLargeFrame", largeFramed(kTaken), ""},
        ReplyCase{"TakenWithBlanksAndOtherMembers",
                  FrameBody(R"( { "n" : -1.5e3, "x": [true, {"a": null}, "s"],
                      "info" : "processed: 7; failed: 0; total: 7", "response": "success" } )"),
                  ""},
        ReplyCase{"TakenWithoutInfo", FrameBody(R"({"response":"success"})"), ""},
        ReplyCase{"EscapedResponse", FrameBody(R"({"response":"succ\u0065ss"})"), ""},
        ReplyCase{"BytesAfterTheFrameIgnored", FrameBody(kTaken) + "zz", ""},
        ReplyCase{"ItemsFailed",
                  FrameBody(R"({"response":"success","info":"processed: 0; failed: 1; total: 1; )"
                            R"(seconds spent: 0.000031"})"),
                  "items failed: processed: 0; failed: 1; total: 1; seconds spent: 0.000031"},
        ReplyCase{
            "ManyItemsFailed",
            FrameBody(R"({"response":"success","info":"processed: 3; failed: 12; total: 15"})"),
            "items failed: processed: 3; failed: 12; total: 15"},
        ReplyCase{"RequestFailed",
                  FrameBody(R"({"response":"failed","info":"cannot parse \"sender data\""})"),
                  R"(response "failed": cannot parse "sender data")"},
        ReplyCase{"FailedWithoutInfo", FrameBody(R"({"response":"failed"})"),
                  R"(response "failed": no "info" in the body)"},
        ReplyCase{"RedirectNotFollowed",
                  FrameBody(R"({"redirect":{"revision":2,"address":"127.0.0.1:25062"},)"
                            R"("response":"failed"})"),
                  R"(response "failed": redirect to 127.0.0.1:25062 (revision 2), not followed)"},
        ReplyCase{"RedirectToABadAddress",
                  FrameBody(R"({"redirect":{"revision":2,"address":"a:1\n[ERROR]"},)"
                            R"("response":"failed"})"),
                  R"(response "failed": redirect to "a:1\n[ERROR]" refused: no )"
                  R"(host:port)"},
        ReplyCase{
            "ServerTextsEscaped",
            FrameBody(R"({"response":"no\nway","info":"bad\n[ERROR][x.cpp:1]forged\u001b\\"})"),
            R"(response "no\nway": bad\n[ERROR][x.cpp:1]forged\x1b\\)"},
        ReplyCase{"FailedItemsTextEscaped",
                  FrameBody(R"({"response":"success","info":"failed: 1\r\n\u2028"})"),
                  R"(items failed: failed: 1\r\n\u2028)"},
        ReplyCase{"Empty", "", "empty"},
        ReplyCase{"NotZabbix", "HTTP/1.1 400 Bad Request\r\n\r\n", "no ZBXD header"},
        ReplyCase{"HeaderOnlyPartly", std::string("ZBXD\x01\x10\x00", 7), "truncated header"},
        ReplyCase{"BodyShorterThanAnnounced", FrameBody(kTaken).substr(0, 40), "truncated body"},
        ReplyCase{"UnknownFlags", std::string("ZBXD\x00", 5) + std::string(8, '\0'),
                  "unknown header flags"},
        ReplyCase{"Compressed", std::string("ZBXD\x03", 5) + std::string(8, '\0'),
                  "compressed, which is not supported"},
        ReplyCase{"BodyNotJson", FrameBody("processed"), "body is not a JSON object"},
        ReplyCase{"BodyNotAnObject", FrameBody(R"(["success"])"), "body is not a JSON object"},
        ReplyCase{"BodyCutInsideString", FrameBody(R"({"response":"succ)"),
                  "body is not a JSON object"},
        ReplyCase{"GarbageAfterObject", FrameBody(R"({"response":"success"} x)"),
                  "body is not a JSON object"},
        ReplyCase{"NestingTooDeep",
                  FrameBody(R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}"),
                  "body is not a JSON object"},
        ReplyCase{"NoResponse", FrameBody(R"({"info":"processed: 1; failed: 0"})"),
                  "no \"response\" in the body"}),
    [](const auto& param) { return std::string(param.param.name); });

// CheckReply's kinds: Rejected when the server answered success but reported failed values, Other
// when it answered failed, and BadInput when the bytes hold no frame, no JSON, or nothing.
TEST(CheckReplyKindTest, KindSaysWhetherTheServerTookTheRequest) {
  const struct {
    const char* name;
    std::string reply;
    Error::Kind kind;
  } cases[] = {
      {"values failed", FrameBody(R"({"response":"success","info":"processed: 1; failed: 2"})"),
       Error::Kind::Rejected},
      {"request failed", FrameBody(R"({"response":"failed","info":"processed: 0; failed: 3"})"),
       Error::Kind::Other},
      {"no frame", "HTTP/1.0 400 Bad Request\r\n", Error::Kind::BadInput},
      {"no JSON", FrameBody("success"), Error::Kind::BadInput},
      {"empty", "", Error::Kind::BadInput},
  };
  for (const auto& c : cases) {
    const auto error = CheckReply(c.reply);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->GetKind(), c.kind) << c.name << ": " << error->Message();
  }
}

// ReplyComplete needs the header and every byte it announces; a reply one byte short, ten bytes
// (less than a header) or nothing is incomplete.
TEST(ReplyCompleteTest, NeedsTheWholeAnnouncedBody) {
  const std::string reply = FrameBody(kTaken);
  EXPECT_TRUE(ReplyComplete(reply));
  EXPECT_FALSE(ReplyComplete(reply.substr(0, reply.size() - 1)));
  EXPECT_FALSE(ReplyComplete(reply.substr(0, 10)));
  EXPECT_FALSE(ReplyComplete(""));
}

// ReplyReadDone ends a read once a whole frame has come, extra bytes or not, or as soon as the
// first bytes rule out a frame worth waiting for: "HT" is not "ZB", and a header with unknown or
// compressed flags is settled after five bytes.
TEST(ReplyReadDoneTest, AtTheEndOfAFrameOrWhenNoFrameCanFollow) {
  const std::string reply = FrameBody(kTaken);
  struct Case {
    std::string bytes;
    bool done;
  };
  const Case cases[] = {
      {"", false},
      {"ZB", false},
      {reply.substr(0, 10), false},
      {reply.substr(0, reply.size() - 1), false},
      {reply, true},
      {reply + "more", true},
      {"HT", true},
      {std::string("ZBXD\x00", 5), true},  // unknown flags
      {std::string("ZBXD\x03", 5), true},  // compressed
  };
  // On failure the size is printed, not the bytes, which may hold NULs.
  for (const Case& c : cases) EXPECT_EQ(ReplyReadDone(c.bytes), c.done) << c.bytes.size();
}

TEST(ReplyCountsTest, ReadsEachCountOfTheInfo) {
  const auto counts = ReplyCounts(FrameBody(
      R"({"response":"success","info":"processed: 12; failed: 3; total: 15; seconds spent: 0.000042"})"));
  EXPECT_EQ(counts.Processed, 12u);
  EXPECT_EQ(counts.Failed, 3u);
  EXPECT_EQ(counts.Total, 15u);
  // What gives no count leaves it unknown, never 0.
  for (const std::string& reply :
       {std::string(), FrameBody(R"({"response":"success"})"),
        FrameBody(R"({"response":"success","info":"failed: x"})"), std::string("ZBXD\x01", 5)}) {
    const auto none = ReplyCounts(reply);
    // An unknown count tests false, so an empty reply, a header alone, a body without info, or a
    // count that is no number must leave all three unset.
    EXPECT_FALSE(none.Processed || none.Failed || none.Total) << reply;
  }
}

// Zabbix 7.0's trapper answers sender data so when it is out of service;
// any other answer other than "success" tells of the request.
TEST(OutOfServiceTest, OnlyAPausedOrStoppingTrapperSaysSo) {
  // True only for a failed response whose info is one of the two texts exactly; a longer text, a
  // redirect or a success is false.
  const struct {
    std::string body;
    bool nothing;
  } cases[] = {
      {R"({"response":"failed","info":"data collection has been paused"})", true},
      {R"({"response":"failed","info":"Zabbix server shutdown in progress"})", true},
      {R"({"response":"failed","info":"cannot open "data" token"})", false},
      {R"({"response":"failed","info":"data collection has been paused, or not"})", false},
      {R"({"redirect":{"reset":true},"response":"failed"})", false},
      // The same words in a "success" are the server's info of taken values.
      {R"({"response":"success","info":"data collection has been paused"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OutOfService(FrameBody(c.body)), c.nothing) << c.body;
  // OutOfService reads a framed reply, so the same words without a frame are false.
  EXPECT_FALSE(OutOfService("data collection has been paused"));
}

// What a trapper answers a request of no values is told from what the usual
// wrong ports answer: an agent, an HTTP server, a close.
TEST(NotTrapperReplyTest, TellsATrapperFromWhatAnswersOnTheWrongPort) {
  // Each row pairs what answered with the kind and the whole message NotTrapperReply must give, or
  // no message for a trapper's reply to a request with no values.
  const struct {
    const char* name;
    std::string reply;
    Error::Kind kind;
    // The HTTP answer is quoted only to its first 48 bytes, ending in "text/htm" and followed by
    // "...". The 41-byte agent answer is quoted whole, with its NUL shown as \x00.
    std::string says;  // empty for a trapper's reply
  } cases[] = {
      {"server",
       FrameBody(
           R"({"response":"success","info":"processed: 0; failed: 0; total: 0; seconds spent: 0.000021"})"),
       Error::Kind::Other, ""},
      {"agent", FrameBody(std::string("ZBX_NOTSUPPORTED\0Invalid item key format.", 41)),
       Error::Kind::BadInput,
       R"(it answered as a Zabbix agent does ("ZBX_NOTSUPPORTED\x00Invalid item key format."), not )"
       "as a trapper"},
      {"http", "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n",
       Error::Kind::BadInput,
       R"(its answer is no Zabbix reply (no ZBXD header): "HTTP/1.1 400 Bad Request\r\nContent-)"
       R"(Type: text/htm"...)"},
      {"close", "", Error::Kind::Unreachable, "it closed the connection without answering"},
      {"frame of text", FrameBody("hello"), Error::Kind::BadInput,
       R"(it answered in a Zabbix frame, but not as a trapper: "hello")"},
      {"refusal", FrameBody(R"({"response":"failed","info":"unsupported request"})"),
       Error::Kind::Rejected,
       R"(it answered as Zabbix does but did not take the request: response "failed", info )"
       R"("unsupported request")"},
  };
  for (const auto& c : cases) {
    const auto error = NotTrapperReply(c.reply);
    if (c.says.empty()) {
      EXPECT_FALSE(error) << c.name << ": " << error->Message();
      continue;
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->Message(), c.says) << c.name;
    EXPECT_TRUE(error->Is(c.kind)) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::sender
