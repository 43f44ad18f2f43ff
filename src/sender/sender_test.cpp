#include "sender/sender.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>
#include <ostream>

#include "receiver.h"

namespace kestrin::sender {
namespace {

using std::chrono::milliseconds;
using testing::ClosedPort;
using testing::Receiver;
using SteadyClock = std::chrono::steady_clock;

const SenderRequest kRequest{
    "sender data", {{"node-a", "fusioncube.StoragePool01", "42", 100}}, 101};

// A short bound, so that the faults of the exchange are quick to provoke.
constexpr Limits kShort{milliseconds(300), 64 * 1024};

std::string peer(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(DeliverTest, WritesTheFrameAndGivesTheWholeReply) {
  Receiver receiver;
  const auto reply = ZabbixSender{"127.0.0.1", receiver.Port()}.Deliver(kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(*reply, testing::SuccessReply());
  EXPECT_EQ(receiver.Finish(), std::vector<std::string>{Frame(kRequest)});
}

TEST(DeliverTest, EmptyHostIsTheLocalMachine) {
  Receiver receiver;
  const auto reply = ZabbixSender{"", receiver.Port()}.Deliver(kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(receiver.Finish().size(), 1u);
}

TEST(DeliverTest, BracketedIPv6Literal) {
  if (!Receiver::IPv6Available()) GTEST_SKIP() << "no ::1 here";
  Receiver receiver(Receiver::Mode::kReply, testing::SuccessReply(), true);
  const auto reply = ZabbixSender{"[::1]", receiver.Port()}.Deliver(kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(receiver.Finish(), std::vector<std::string>{Frame(kRequest)});
}

TEST(DeliverTest, EachDeliveryHasItsOwnConnection) {
  Receiver receiver;
  const ZabbixSender zabbix{"127.0.0.1", receiver.Port()};
  ASSERT_TRUE(zabbix.Deliver(kRequest).has_value());
  ASSERT_TRUE(zabbix.Deliver(kRequest).has_value());
  EXPECT_EQ(receiver.Finish().size(), 2u);
}

TEST(DeliverTest, ReplyIsCapped) {
  const std::string big = testing::ZabbixReply(std::string(200 * 1024, 'r'));
  Receiver receiver(Receiver::Mode::kReply, big);
  const auto reply = ZabbixSender{"127.0.0.1", receiver.Port()}.Deliver(kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_TRUE(*reply == big.substr(0, 64 * 1024)) << reply->size() << " bytes";
}

TEST(DeliverTest, WholeReplyOnAConnectionLeftOpenCounts) {
  // Reading ends with the frame, without waiting for the server to close.
  Receiver receiver(Receiver::Mode::kReplyOpen);
  const auto start = SteadyClock::now();
  const auto reply = ZabbixSender{"127.0.0.1", receiver.Port()}.Deliver(kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(*reply, testing::SuccessReply());
  EXPECT_LT(SteadyClock::now() - start, milliseconds(3000));
}

TEST(DeliverTest, ReplyThatCanBeNoFrameEndsTheReading) {
  Receiver receiver(Receiver::Mode::kReplyOpen, "HTTP/1.0 400 Bad Request\r\n");
  const auto start = SteadyClock::now();
  const auto reply = ZabbixSender{"127.0.0.1", receiver.Port()}.Deliver(kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_TRUE(reply->starts_with("HTTP")) << *reply;
  EXPECT_LT(SteadyClock::now() - start, milliseconds(3000));
}

TEST(DeliverTest, NothingListening) {
  const std::uint16_t port = ClosedPort();
  const auto reply = ZabbixSender{"127.0.0.1", port}.Deliver(kRequest);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "dial tcp " + peer(port) + ": connect: connection refused");
}

TEST(DeliverTest, ConnectTimesOut) {
  Receiver receiver(Receiver::Mode::kNoAccept);
  const auto start = SteadyClock::now();
  const auto reply = ZabbixSender{"127.0.0.1", receiver.Port()}.Deliver(kRequest, kShort);
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "dial tcp " + peer(receiver.Port()) +
                                         ": request timed out after 300ms while connecting");
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(2000));
}

TEST(DeliverTest, ServerThatNeverAnswers) {
  Receiver receiver(Receiver::Mode::kSilent);
  const auto start = SteadyClock::now();
  const auto reply = ZabbixSender{"127.0.0.1", receiver.Port()}.Deliver(kRequest, kShort);
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(),
            "read tcp " + peer(receiver.Port()) +
                ": request timed out after 300ms while reading the reply (0 bytes received)");
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(2000));
  // The whole frame went out before the wait for the reply.
  EXPECT_EQ(receiver.Finish(), std::vector<std::string>{Frame(kRequest)});
}

TEST(DeliverTest, ReplyDrippedSlowlyIsCutAtTheBound) {
  // One byte every 100 ms: each read makes progress, the whole does not end in time.
  Receiver receiver(Receiver::Mode::kDrip, testing::SuccessReply(), false, milliseconds(100));
  const auto start = SteadyClock::now();
  const auto reply = ZabbixSender{"127.0.0.1", receiver.Port()}.Deliver(
      kRequest, Limits{milliseconds(1000), 64 * 1024});
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().Message(),
              ::testing::MatchesRegex("read tcp " + peer(receiver.Port()) +
                                      ": request timed out after 1s while reading the reply "
                                      "\\([0-9]+ bytes received\\)"));
  EXPECT_GE(took, milliseconds(990));
  EXPECT_LT(took, milliseconds(3000));
}

TEST(DeliverTest, WriteThatCannotFinishIsCutAtTheBound) {
  // A server that accepts and never reads: the request outgrows the buffers.
  Receiver receiver(Receiver::Mode::kNoRead);
  SenderRequest big = kRequest;
  big.Data[0].Value.assign(16 * 1024 * 1024, 'v');
  const auto start = SteadyClock::now();
  const auto reply = ZabbixSender{"127.0.0.1", receiver.Port()}.Deliver(big, kShort);
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().Message(),
              ::testing::MatchesRegex("write tcp " + peer(receiver.Port()) +
                                      ": request timed out after 300ms while writing the request "
                                      "\\([0-9]+ of [0-9]+ bytes written\\)"));
  // Framing the 16 MiB request takes its share of the time too.
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(8000));
}

TEST(DeliverTest, OneDeadlineSpansTheSteps) {
  // A deadline that has passed already stops the first step that would wait.
  Receiver receiver(Receiver::Mode::kSilent);
  const Deadline passed = Deadline::After(milliseconds(0));
  const auto reply = ZabbixSender{"127.0.0.1", receiver.Port()}.Deliver(kRequest, passed);
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().Message(), ::testing::HasSubstr("request timed out after 0s while"));
}

struct AddressCase {
  std::string host;
  std::int64_t port;
  std::string error;
};

// Test names show the case, not a dump of its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.host << ':' << c.port; }

class DeliverAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DeliverAddressTest, UnusableAddressFailsBeforeConnecting) {
  const auto reply = ZabbixSender{GetParam().host, GetParam().port}.Deliver(kRequest);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeliverAddressTest,
    ::testing::Values(AddressCase{"::1", 10051,
                                  "dial tcp: address ::1:10051: too many colons in address"},
                      AddressCase{"127.0.0.1", -1, "dial tcp: address -1: invalid port"},
                      AddressCase{"127.0.0.1", 70000, "dial tcp: address 70000: invalid port"}));

}  // namespace
}  // namespace kestrin::sender
