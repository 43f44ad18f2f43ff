// The forwarding policy's verdicts on failures, and deliveries to receivers
// on 127.0.0.1; keeping and re-sending with a spool are tested by running
// the program (tests/spool_test.cpp).
#include "delivery/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver.h"

namespace kestrin::delivery {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Receiver;

const sender::SenderRequest kRequest{
    "sender data", {{"node-a", "fusioncube.StoragePool01", "42", 100, 5}}, 101};

TEST(WorthKeepingTest, OnlyWhatALaterTryCouldChange) {
  const struct {
    Error::Kind kind;
    bool keep;
  } cases[] = {
      {Error::Kind::Unreachable, true}, {Error::Kind::Other, true},
      {Error::Kind::BadInput, true},    {Error::Kind::LocalIo, true},
      {Error::Kind::Refused, false},    {Error::Kind::Rejected, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorthKeeping(Error("x", c.kind)), c.keep) << static_cast<int>(c.kind);
  }
}

Route routeTo(std::uint16_t port, tls::Settings tls = {}) {
  return Route{"127.0.0.1", port, std::move(tls), "", 0};
}

TEST(DeliverTest, TakenWholeIsNoFailure) {
  Receiver receiver;
  EXPECT_FALSE(Deliver(routeTo(receiver.Port()), kRequest).has_value());
  EXPECT_EQ(receiver.Finish(), std::vector<std::string>{sender::Frame(kRequest)});
}

TEST(DeliverTest, FailuresCarryTheKindThatDecidesKeeping) {
  Receiver failed(
      Receiver::Mode::kReply,
      testing::ZabbixReply(R"({"response":"success","info":"processed: 0; failed: 1"})"));
  const auto rejected = Deliver(routeTo(failed.Port()), kRequest);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_TRUE(rejected->Is(Error::Kind::Rejected)) << rejected->Message();

  const auto unreachable = Deliver(routeTo(testing::ClosedPort()), kRequest);
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_TRUE(unreachable->Is(Error::Kind::Unreachable)) << unreachable->Message();

  Receiver untouched;
  const auto refused = Deliver(routeTo(untouched.Port(), {.TLSConnect = "tls"}), kRequest);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->Is(Error::Kind::Refused)) << refused->Message();
  EXPECT_TRUE(untouched.Finish().empty()) << "nothing may be connected";
}

TEST(DeliverTest, ARefusalNamesEachKeyOfTheRequestOnce) {
  const sender::SenderRequest request{"sender data",
                                      {{"node-a", "fusioncube.node01.cpu", "1", 100, 1},
                                       {"node-a", "key with \"quotes\"", "2", 100, 2},
                                       {"node-b", "fusioncube.node01.cpu", "3", 100, 3}},
                                      101};
  const std::string failed =
      testing::ZabbixReply(R"({"response":"success","info":"processed: 1; failed: 2"})");
  Receiver rejecting(Receiver::Mode::kReply, failed);
  const auto rejected = Deliver(routeTo(rejecting.Port()), request);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_THAT(rejected->Message(),
              HasSubstr(R"(processed: 1; failed: 2; keys sent: "fusioncube.node01.cpu" )"
                        R"("key with \"quotes\"" (the server does not say which it refused;)"));
  EXPECT_THAT(rejected->Message(), HasSubstr("Allowed hosts"));

  // A reply that is not Zabbix's names no keys: nothing was refused.
  Receiver other(Receiver::Mode::kReply, testing::ZabbixReply(R"({"response":"failed"})"));
  const auto failure = Deliver(routeTo(other.Port()), request);
  ASSERT_TRUE(failure.has_value());
  EXPECT_THAT(failure->Message(), ::testing::Not(HasSubstr("keys sent")));
}

TEST(DeliverTest, ARefusalInTheClearSaysTheClearWasChosen) {
  const std::string reply =
      testing::ZabbixReply(R"({"response":"success","info":"processed: 0; failed: 1"})");
  for (const char* mode : {"unencrypted", ""}) {
    Receiver receiver(Receiver::Mode::kReply, reply);
    const auto failure = Deliver(routeTo(receiver.Port(), {.TLSConnect = mode}), kRequest);
    ASSERT_TRUE(failure.has_value()) << mode;
    const bool says = failure->Message().find("TLSConnect is unencrypted") != std::string::npos;
    EXPECT_EQ(says, std::string_view(mode) == "unencrypted") << failure->Message();
    EXPECT_TRUE(failure->Is(Error::Kind::Rejected)) << mode;
  }
}

TEST(ProbeTest, AsksEachNodeWithARequestOfNoValues) {
  Receiver receiver;
  const std::uint16_t closed = testing::ClosedPort();
  const Route route{
      "127.0.0.1:" + std::to_string(closed) + ";127.0.0.1", receiver.Port(), {}, "", 0};
  const auto nodes = Nodes(route);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(EncryptionOf(route).Mode, "");
  const auto first = Probe(route, nodes[0]);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), HasSubstr("connection refused"));
  const auto second = Probe(route, nodes[1]);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Peer, "127.0.0.1:" + std::to_string(receiver.Port()));
  EXPECT_FALSE(second->NotTrapper) << second->NotTrapper->Message();
  const auto got = receiver.Finish();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_GT(got[0].size(), 13u);
  EXPECT_EQ(got[0].substr(0, 5), "ZBXD\x01");
  EXPECT_THAT(got[0].substr(13),
              MatchesRegex(R"(\{"request":"sender data","data":\[\],"clock":[0-9]+\})"));
}

}  // namespace
}  // namespace kestrin::delivery
