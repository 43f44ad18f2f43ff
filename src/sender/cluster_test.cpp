// Delivery to the nodes of an HA cluster, against receivers on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>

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

TEST(ClusterDelivery, ARefusingNodePassesTheRequestToTheNext) {
  Receiver active;
  const auto reply = ExchangeOver(node(ClosedPort()) + ";" + node(active.Port()), 1, kRequest);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(active.Finish(), std::vector<std::string>{Frame(kRequest)});
}

TEST(ClusterDelivery, ANodeThatDoesNotAnswerPassesItOnWithinTheBound) {
  Receiver hung(Receiver::Mode::kNoAccept);
  Receiver active;
  const auto start = std::chrono::steady_clock::now();
  const auto reply = ExchangeOver(node(hung.Port()) + ";" + node(active.Port()), 1, kRequest,
                                  Limits{milliseconds(2000)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(active.Finish().size(), 1u);
  // The hung node had half of the bound; the whole stays within it.
  EXPECT_LT(took, milliseconds(2000 + 1000));
}

TEST(ClusterDelivery, ANodeThatTookTheConnectionKeepsTheRequest) {
  Receiver silent(Receiver::Mode::kSilent);
  Receiver other;
  const auto reply = ExchangeOver(node(silent.Port()) + ";" + node(other.Port()), 1, kRequest,
                                  Limits{milliseconds(500)});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(other.Finish().empty()) << "a request the first node may have stored";
}

TEST(ClusterDelivery, ANodeThatTakesTheRequestAndResetsPassesItOn) {
  Receiver resetting(Receiver::Mode::kReset);
  Receiver active;
  const auto reply = ExchangeOver(node(resetting.Port()) + ";" + node(active.Port()), 1, kRequest);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(resetting.Finish(), std::vector<std::string>{Frame(kRequest)});
  EXPECT_EQ(active.Finish(), std::vector<std::string>{Frame(kRequest)});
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
