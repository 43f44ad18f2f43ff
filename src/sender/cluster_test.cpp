// Delivery to the nodes of an HA cluster, against receivers on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <optional>

#include "receiver.h"
#include "sender/real_transport.h"

namespace kestrin::sender {
namespace {

using std::chrono::milliseconds;
using testing::ClosedPort;
using ::testing::HasSubstr;
using testing::Receiver;

const SenderRequest kRequest{
    "sender data", {{"node-a", "fusioncube.StoragePool01", "42", 100, 5}}, 101};

std::string node(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// What the first node of two does with the request over real sockets
// decides whether the second gets it: one that took no connection, or took
// the request and reset it before any reply, stored nothing; one that took
// the connection and stayed silent may have stored it. The rules
// themselves are ExchangeTest's, over a fake transport.
TEST(ClusterDelivery, TheFirstNodePassesTheRequestOnOnlyWhenItStoredNothing) {
  const struct {
    const char* name;
    std::optional<Receiver::Mode> first;  // none: a closed port
    milliseconds bound;
    bool passesOn;
    std::size_t firstGot;  // requests the first node read
  } cases[] = {
      {"refuses the connection", std::nullopt, Limits{}.Request, true, 0},
      // It has half of the bound; the whole stays within it.
      {"never accepts", Receiver::Mode::kNoAccept, milliseconds(2000), true, 0},
      {"takes the request and resets", Receiver::Mode::kReset, Limits{}.Request, true, 1},
      {"takes the connection and stays silent", Receiver::Mode::kSilent, milliseconds(500), false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Receiver> first;
    if (c.first) first.emplace(*c.first);
    Receiver second;
    const std::uint16_t port = first ? first->Port() : ClosedPort();
    const auto start = std::chrono::steady_clock::now();
    const auto reply =
        ExchangeOver(node(port) + ";" + node(second.Port()), 1, kRequest, Limits{c.bound});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.has_value(), c.passesOn) << (reply ? "" : reply.error().Message());
    EXPECT_EQ(second.Finish(),
              c.passesOn ? std::vector<std::string>{Frame(kRequest)} : std::vector<std::string>{})
        << "a request the first node may have stored goes no further";
    if (first) {
      EXPECT_EQ(first->Finish().size(), c.firstGot);
    }
    EXPECT_LT(took, c.bound + milliseconds(1000));
  }
}

TEST(ClusterDelivery, WhenEveryNodeResetsItIsAnOutageNamingEach) {
  Receiver a(Receiver::Mode::kReset);
  Receiver b(Receiver::Mode::kReset);
  const auto reply = ExchangeOver(node(a.Port()) + ";" + node(b.Port()), 1, kRequest);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(Error::Kind::Unreachable));
  EXPECT_EQ(reply.error().Message(), "read tcp " + node(a.Port()) +
                                         ": connection reset by peer; read tcp " + node(b.Port()) +
                                         ": connection reset by peer");
}

TEST(ClusterDelivery, WhenNoNodeTakesItEachFailureIsNamedInOrder) {
  const std::uint16_t a = ClosedPort();
  const std::uint16_t b = ClosedPort();
  const auto reply = ExchangeOver(node(a) + ";no-such-host.invalid;" + node(b), 1, kRequest,
                                  Limits{milliseconds(3000)});
  ASSERT_FALSE(reply);
  const std::string& text = reply.error().Message();
  EXPECT_THAT(text, HasSubstr("dial tcp " + node(a) + ": connect: connection refused; "));
  EXPECT_THAT(text, HasSubstr("no-such-host.invalid"));
  EXPECT_THAT(text, HasSubstr("; dial tcp " + node(b) + ": connect: connection refused"));
}

}  // namespace
}  // namespace kestrin::sender
