/*
 * Exercises the plain TCP exchange against a local Receiver that plays a server in one of several
 * behaviours, checking the bytes written, the reply handed back and the exact error text for
 * refusals, stalls and unusable addresses. Most cases go through ExchangeOver on the loopback
 * host; one builds a transport with MakeTransport and calls ExchangeVia twice to show that each
 * exchange dials its own connection. The timing cases measure wall time on the steady clock, so
 * they bound both how early and how late a failure may come.
 */
#include "sender/sender.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>
#include <ostream>

#include "receiver.h"
#include "sender/real_transport.h"

namespace kestrin::sender {
namespace {

using std::chrono::milliseconds;
using testing::ClosedPort;
using testing::Receiver;
using SteadyClock = std::chrono::steady_clock;

// The one request every case sends; Frame(kRequest) is the exact byte string a receiver should
// have recorded.
const SenderRequest kRequest{
    "sender data", {{"node-a", "fusioncube.StoragePool01", "42", 100}}, 101};

std::string peer(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(DeliverTest, WritesTheFrameAndGivesTheWholeReply) {
  Receiver receiver;
  const auto reply = ExchangeOver("127.0.0.1", receiver.Port(), kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(*reply, testing::SuccessReply());
  // Finish gives what the receiver read, one string per connection, so a single element equal to
  // the frame shows that one connection carried exactly the framed request.
  EXPECT_EQ(receiver.Finish(), std::vector<std::string>{Frame(kRequest)});
}

TEST(DeliverTest, EmptyHostIsTheLocalMachine) {
  Receiver receiver;
  // An empty host still reaches the receiver that listens on loopback.
  const auto reply = ExchangeOver("", receiver.Port(), kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(receiver.Finish().size(), 1u);
}

TEST(DeliverTest, BracketedIPv6Literal) {
  if (!Receiver::IPv6Available()) GTEST_SKIP() << "no ::1 here";
  Receiver receiver(Receiver::Mode::kReply, testing::SuccessReply(), true);
  // The bracketed literal is accepted; the bare "::1" in the address table below fails before
  // connecting.
  const auto reply = ExchangeOver("[::1]", receiver.Port(), kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(receiver.Finish(), std::vector<std::string>{Frame(kRequest)});
}

TEST(DeliverTest, EachExchangeHasItsOwnConnection) {
  Receiver receiver;
  // One transport serves both exchanges, and the receiver counting two connections shows that no
  // stream is reused between them.
  auto transport = MakeTransport({});
  ASSERT_TRUE(transport.has_value());
  for (int i = 0; i < 2; ++i) {
    const auto reply = ExchangeVia(**transport, "127.0.0.1", receiver.Port(), kRequest,
                                   Deadline::After(milliseconds(5000)))
                           .Reply;
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  }
  EXPECT_EQ(receiver.Finish().size(), 2u);
}

TEST(DeliverTest, ReplyIsCapped) {
  // The framed 200 KiB payload is larger than kReplyCap, so reading stops at 65536 bytes before
  // the frame is whole. EXPECT_TRUE rather than EXPECT_EQ keeps a 64 KiB mismatch out of the
  // failure output and prints only the size.
  const std::string big = testing::ZabbixReply(std::string(200 * 1024, 'r'));
  Receiver receiver(Receiver::Mode::kReply, big);
  const auto reply = ExchangeOver("127.0.0.1", receiver.Port(), kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_TRUE(*reply == big.substr(0, 64 * 1024)) << reply->size() << " bytes";
}

TEST(DeliverTest, WholeReplyOnAConnectionLeftOpenCounts) {
  // Reading ends with the frame, without waiting for the server to close.
  Receiver receiver(Receiver::Mode::kReplyOpen);
  const auto start = SteadyClock::now();
  const auto reply = ExchangeOver("127.0.0.1", receiver.Port(), kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(*reply, testing::SuccessReply());
  // The 3 s bound can hold only if reading ended on the whole frame and did not wait for a close
  // that never comes.
  EXPECT_LT(SteadyClock::now() - start, milliseconds(3000));
}

TEST(DeliverTest, ReplyThatCanBeNoFrameEndsTheReading) {
  // Bytes that start "HTTP" can begin no frame, so the read ends at once and the text comes back
  // as the reply rather than as an error.
  Receiver receiver(Receiver::Mode::kReplyOpen, "HTTP/1.0 400 Bad Request\r\n");
  const auto start = SteadyClock::now();
  const auto reply = ExchangeOver("127.0.0.1", receiver.Port(), kRequest);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_TRUE(reply->starts_with("HTTP")) << *reply;
  EXPECT_LT(SteadyClock::now() - start, milliseconds(3000));
}

TEST(DeliverTest, NothingListening) {
  // Nothing listens on this port, so connect fails at once and the message takes the "dial tcp
  // peer: connect: ..." form.
  const std::uint16_t port = ClosedPort();
  const auto reply = ExchangeOver("127.0.0.1", port, kRequest);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "dial tcp " + peer(port) + ": connect: connection refused");
}

// Each step that stalls ends at the bound of the whole exchange, and says
// which step it was.
TEST(DeliverTest, EachStalledStepIsCutAtTheBound) {
  SenderRequest big = kRequest;
  // A 16 MiB value makes the frame larger than the socket buffers, so a receiver that never reads
  // stalls the write.
  big.Data[0].Value.assign(16 * 1024 * 1024, 'v');
  const struct {
    const char* name;
    Receiver::Mode mode;
    const SenderRequest& request;
    milliseconds limit;
    std::string says;  // a regular expression; PEER stands for the receiver's address
    milliseconds within;
  } cases[] = {
      {"connect", Receiver::Mode::kNoAccept, kRequest, milliseconds(300),
       "dial tcp PEER: request timed out after 300ms while connecting", milliseconds(2000)},
      {"a server that never answers", Receiver::Mode::kSilent, kRequest, milliseconds(300),
       "read tcp PEER: request timed out after 300ms while reading the reply "
       "\\(0 bytes received\\)",
       milliseconds(2000)},
      // One byte every 100 ms: each read makes progress, the whole does not
      // end in time.
      {"a reply dripped slowly", Receiver::Mode::kDrip, kRequest, milliseconds(1000),
       "read tcp PEER: request timed out after 1s while reading the reply "
       "\\([0-9]+ bytes received\\)",
       milliseconds(3000)},
      // A server that accepts and never reads: the request outgrows the
      // buffers. Framing the 16 MiB request takes its share of the time too.
      {"a write that cannot finish", Receiver::Mode::kNoRead, big, milliseconds(300),
       "write tcp PEER: request timed out after 300ms while writing the request "
       "\\([0-9]+ of [0-9]+ bytes written\\)",
       milliseconds(30000)},  // a sanitizer build on a loaded machine frames slowly
  };
  for (const auto& c : cases) {
    Receiver receiver(c.mode, testing::SuccessReply(), false, milliseconds(100));
    const auto start = SteadyClock::now();
    const auto reply = ExchangeOver("127.0.0.1", receiver.Port(), c.request, Limits{c.limit});
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(reply.has_value()) << c.name;
    std::string says = c.says;
    // Puts the receiver's real address in place of PEER before matching; each pattern holds PEER
    // once.
    says.replace(says.find("PEER"), 4, peer(receiver.Port()));
    EXPECT_THAT(reply.error().Message(), ::testing::MatchesRegex(says)) << c.name;
    // Every deadline cut carries ETIMEDOUT, so a caller can tell a timeout from a refusal without
    // parsing the text.
    EXPECT_EQ(reply.error().Errno(), ETIMEDOUT) << c.name;
    // The 10 ms slack allows for clock granularity: with a 300 ms limit, the failure must still
    // take at least 290 ms.
    EXPECT_GE(took, c.limit - milliseconds(10)) << c.name;
    EXPECT_LT(took, c.within) << c.name;
    if (c.mode == Receiver::Mode::kSilent) {
      // The whole frame went out before the wait for the reply.
      EXPECT_EQ(receiver.Finish(), std::vector<std::string>{Frame(kRequest)}) << c.name;
    }
  }
}

TEST(DeliverTest, OneDeadlineSpansTheSteps) {
  // A deadline that has passed already stops the first step that would wait.
  Receiver receiver(Receiver::Mode::kSilent);
  // A deadline of zero has already expired when the exchange starts, and the message reports it as
  // "0s".
  const Deadline passed = Deadline::After(milliseconds(0));
  const auto reply = ExchangeOver("127.0.0.1", receiver.Port(), kRequest, passed);
  ASSERT_FALSE(reply.has_value());
  // Only the shared part of the message is checked, because which step is the first to wait is not
  // pinned down.
  EXPECT_THAT(reply.error().Message(), ::testing::HasSubstr("request timed out after 0s while"));
}

// One row of the table: the host and port to try, and the exact error they must give.
struct AddressCase {
  std::string host;
  std::int64_t port;
  std::string error;
};

// Test names show the case, not a dump of its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.host << ':' << c.port; }

class DeliverAddressTest : public ::testing::TestWithParam<AddressCase> {};

// These cases fail while the address is parsed, before any socket exists, so no receiver is
// needed.
TEST_P(DeliverAddressTest, UnusableAddressFailsBeforeConnecting) {
  const auto reply = ExchangeOver(GetParam().host, GetParam().port, kRequest);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), GetParam().error);
}

// An unbracketed "::1" cannot be split into host and port, and -1 and 70000 both lie outside the
// TCP port range 0 to 65535.
INSTANTIATE_TEST_SUITE_P(
    Table, DeliverAddressTest,
    ::testing::Values(AddressCase{"::1", 10051,
                                  "dial tcp: address ::1:10051: too many colons in address"},
                      AddressCase{"127.0.0.1", -1, "dial tcp: address -1: invalid port"},
                      AddressCase{"127.0.0.1", 70000, "dial tcp: address 70000: invalid port"}));

}  // namespace
}  // namespace kestrin::sender
