// The exchange over a transport, with a fake one in place of the network:
// which node gets the request, what is written, when reading stops, and
// which failure comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "fake_transport.h"
#include "sender/sender.h"

namespace kestrin::sender {
namespace {

using ::testing::ElementsAre;
using testing::FakeTransport;

// The one request every case sends; Frame(kRequest) is the exact set of bytes that a node which
// took it should have recorded as written.
const SenderRequest kRequest{
    "sender data", {{"node-a", "fusioncube.StoragePool01", "42", 100, 5}}, 101};

// A whole framed reply, so the exchange can tell from its bytes alone that the reply is complete
// and stop reading.
const std::string kReply =
    FrameBody(R"({"response":"success","info":"processed: 1; failed: 0; total: 1"})");

// An Unreachable failure with no errno; as the cases below show, a node failing this way before
// any reply byte passes the request on.
Error outage(std::string text) { return Error(std::move(text), Error::Kind::Unreachable); }

// Sends kRequest through ExchangeVia to the default port 10051 with five seconds to spare, and
// keeps only the reply. A host that names no port is dialled as host:10051, while one that names a
// port keeps it.
std::expected<std::string, Error> exchange(FakeTransport& transport, std::string_view host,
                                           std::size_t cap = kReplyCap) {
  return ExchangeVia(transport, host, 10051, kRequest, Deadline::After(std::chrono::seconds(5)),
                     cap)
      .Reply;
}

TEST(ExchangeTest, WritesTheFrameReadsTheReplyAndCloses) {
  FakeTransport transport;
  auto& node = transport.Node("a:10051");
  // The reply arrives in pieces, and bytes after its frame are never read.
  node.Reads = {kReply.substr(0, 7), kReply.substr(7), std::string("trailing")};
  const auto reply = exchange(transport, "a");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, kReply);
  EXPECT_EQ(node.Written, Frame(kRequest));
  // The reply comes in two reads, of 7 bytes and then the rest; after the second the frame is
  // whole, so ReadCalls stays at 2 and "trailing" stays queued.
  EXPECT_EQ(node.ReadCalls, 2);
  EXPECT_TRUE(node.Closed);
}

TEST(ExchangeTest, APeerThatClosesGivesWhatArrived) {
  FakeTransport transport;
  auto& node = transport.Node("a:10051");
  node.Reads = {kReply.substr(0, 10)};
  // The script runs out after 10 bytes, so the next read gives 0 for a closed peer. The exchange
  // returns those 10 bytes as a success and leaves judging them to the caller.
  const auto reply = exchange(transport, "a");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, kReply.substr(0, 10));
}

TEST(ExchangeTest, ReadingStopsAtTheCap) {
  FakeTransport transport;
  auto& node = transport.Node("a:10051");
  // A header that announces far more than ever comes.
  node.Reads = {std::string("ZBXD\x01\xff\xff\x00\x00\x00\x00\x00\x00", 13) +
                std::string(100, 'x')};
  // With a cap of 40, the 113 queued bytes are cut to exactly 40, though the header announces
  // more.
  const auto reply = exchange(transport, "a", 40);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->size(), 40u);
}

TEST(ExchangeTest, NodesThatTakeNoConnectionPassTheRequestOn) {
  FakeTransport transport;
  transport.Node("a:10051").DialFails = outage("dial tcp a: connection refused");
  transport.Node("b:10052").DialFails = outage("dial tcp b: timed out");
  auto& c = transport.Node("c:10051");
  c.Reads = {kReply};
  // Hosts are separated by semicolons and tried in order. Each dial failure moves on to the next
  // host, and c, the first to connect, is the one written to.
  const auto reply = exchange(transport, "a;b:10052;c");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_THAT(transport.Dialled(), ElementsAre("a:10051", "b:10052", "c:10051"));
  EXPECT_EQ(c.Written, Frame(kRequest));
}

TEST(ExchangeTest, WhenNoNodeTakesItTheFailureNamesEachAndIsAnOutage) {
  FakeTransport transport;
  transport.Node("a:10051").DialFails = Error("dial tcp a: no", Error::Kind::BadInput);
  transport.Node("b:10051").DialFails = outage("dial tcp b: no");
  const auto reply = exchange(transport, "a;b");
  ASSERT_FALSE(reply);
  // With more than one node, the messages are joined with "; " in dialling order. The kind becomes
  // Unreachable even though a's own kind was BadInput.
  EXPECT_EQ(reply.error().Message(), "dial tcp a: no; dial tcp b: no");
  EXPECT_TRUE(reply.error().Is(Error::Kind::Unreachable));
}

TEST(ExchangeTest, OneNodeGivesItsOwnFailure) {
  FakeTransport transport;
  transport.Node("a:10051").DialFails = Error("dial tcp: address a", Error::Kind::BadInput);
  const auto reply = exchange(transport, "a");
  ASSERT_FALSE(reply);
  // A single node's failure comes back unchanged, message and kind alike, with nothing joined to
  // it.
  EXPECT_EQ(reply.error().Message(), "dial tcp: address a");
  EXPECT_TRUE(reply.error().Is(Error::Kind::BadInput));
}

// Has the same kind as outage but carries ETIMEDOUT. The cases below show that this errno turns a
// pass-on into a kept request: a handshake timeout stops at the first node.
Error timedOut(std::string text) {
  return Error(std::move(text), Error::Kind::Unreachable, ETIMEDOUT);
}

// A node that took the connection and went before any byte of a reply has
// stored nothing the next node would not store the same: the request goes
// on. One that answered in part, refused us, or ran out of time keeps it.
TEST(ExchangeTest, ANodeThatGoesBeforeAnyReplyPassesTheRequestOn) {
  using testing::FakeNode;
  // Each case scripts only the first node; the second always answers with kReply, so a pass-on
  // shows up as a successful reply and as b's written frame.
  const struct {
    const char* name;
    void (*script)(FakeNode&);
    bool passesOn;
    bool written;  // the first node had the request
    Error::Kind kind;
  } cases[] = {
      {"closed in the handshake",
       [](FakeNode& n) {
         n.StartFails = outage("tls handshake: the server closed the connection");
       },
       true,
       false,
       {}},
      {"reset while the request was written",
       [](FakeNode& n) { n.WriteFails = outage("write: connection reset by peer"); },
       true,
       false,
       {}},
      {"reset before the reply",
       [](FakeNode& n) { n.Reads = {std::unexpected(outage("read: connection reset by peer"))}; },
       true,
       true,
       {}},
      {"closed before the reply", [](FakeNode& n) { n.Reads = {}; }, true, true, {}},
      {"refused handshake",
       [](FakeNode& n) { n.StartFails = Error("tls: refused", Error::Kind::Refused); }, false,
       false, Error::Kind::Refused},
      {"handshake out of time", [](FakeNode& n) { n.StartFails = timedOut("tls: no answer"); },
       false, false, Error::Kind::Unreachable},
      {"reply out of time",
       [](FakeNode& n) { n.Reads = {std::unexpected(timedOut("read: late"))}; }, false, true,
       Error::Kind::Unreachable},
      {"part of a reply",
       [](FakeNode& n) { n.Reads = {std::string("ZBXD"), std::unexpected(outage("read: reset"))}; },
       false, true, Error::Kind::Unreachable},
  };
  for (const auto& c : cases) {
    // A new transport for each case, so Written, Dialled and the scripts never carry over from one
    // case to the next.
    FakeTransport transport;
    auto& first = transport.Node("a:10051");
    c.script(first);
    auto& second = transport.Node("b:10051");
    second.Reads = {kReply};
    const auto reply = exchange(transport, "a;b");
    // The closed and reset-before-reply cases pass the request on even though the first node
    // already holds all of it.
    EXPECT_EQ(!first.Written.empty(), c.written) << c.name;
    if (c.passesOn) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
      EXPECT_EQ(*reply, kReply) << c.name;
      EXPECT_EQ(second.Written, Frame(kRequest)) << c.name;
      continue;
    }
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().GetKind(), c.kind) << c.name;
    EXPECT_FALSE(first.Closed) << c.name;
    // When the first node keeps the request, b must not even be dialled.
    EXPECT_EQ(second.Dialled, 0) << c.name << ": the first node has the request";
  }
}

TEST(ExchangeTest, WhenEveryNodeGoesWithoutAReplyTheFailureNamesEachAndIsAnOutage) {
  FakeTransport transport;
  transport.Node("a:10051").Reads = {std::unexpected(outage("read tcp a: connection reset"))};
  transport.Node("b:10051");  // closes without a byte
  const auto reply = exchange(transport, "a;b");
  ASSERT_FALSE(reply);
  // b's empty read becomes a message of its own that names the address, and both failures are
  // joined in order into one Unreachable outage.
  EXPECT_EQ(reply.error().Message(),
            "read tcp a: connection reset; read from b:10051: the server closed the connection "
            "without a reply");
  EXPECT_TRUE(reply.error().Is(Error::Kind::Unreachable));
}

TEST(ExchangeTest, ASingleServerKeepsItsOwnAnswer) {
  FakeTransport transport;
  transport.Node("a:10051").Reads = {std::unexpected(outage("read tcp a: connection reset"))};
  const auto reset = exchange(transport, "a");
  ASSERT_FALSE(reset);
  // With one node, the reset itself is the answer, not wrapped or renamed.
  EXPECT_EQ(reset.error().Message(), "read tcp a: connection reset");
  // An empty reply is for the caller to judge, as it always was.
  FakeTransport closing;
  closing.Node("a:10051");
  const auto empty = exchange(closing, "a");
  ASSERT_TRUE(empty) << empty.error().Message();
  // With one node an immediate close is a success with an empty reply, whereas with two nodes, as
  // above, it counted as a failure and the request passed on.
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace kestrin::sender
