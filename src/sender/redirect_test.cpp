// Redirects of a proxy group: what a reply that redirects is read as, and
// where the exchange takes the request then, over a fake transport.
#include "sender/redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "fake_transport.h"
#include "sender/frame.h"
#include "sender/sender.h"

namespace kestrin::sender {
namespace {

using ::testing::ElementsAre;
using testing::FakeTransport;
using ::testing::HasSubstr;

// Builds a framed redirect reply. The address is pasted into the JSON unescaped, so it must hold
// no quote or backslash. The default revision 1 is the one that shows up as "(revision 1)" in the
// TooManyHops message.
std::string redirectTo(std::string_view address, int revision = 1) {
  return FrameBody(R"({"redirect":{"revision":)" + std::to_string(revision) + R"(,"address":")" +
                   std::string(address) + R"("},"response":"failed"})");
}
// A reset reply with no address and no revision, which ReadRedirect takes as a reset.
const std::string kReset = FrameBody(R"({"redirect":{"reset":true},"response":"failed"})");
// A success whose info counts no failed values, the reply every followed chain is expected to end
// with.
const std::string kSuccess =
    FrameBody(R"({"response":"success","info":"processed: 1; failed: 0; total: 1"})");

struct ReadCase {
  const char* name;
  std::string body;
  // With bad false, an empty address means the case expects a reset; ReadRedirectTest checks Reset
  // against exactly that.
  std::string address;  // empty: a reset, or (with bad) refused
  bool bad = false;
};
// GoogleTest calls this to print a case, so a failure names the row instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadRedirectTest : public ::testing::TestWithParam<ReadCase> {};

// Every row carries a "redirect" member, so ReadRedirect must give a value for each one; a refusal
// must be BadInput with the "redirect " prefix.
TEST_P(ReadRedirectTest, TakesOnlyAStrictHostAndPort) {
  const ReadCase& c = GetParam();
  const auto got = ReadRedirect(FrameBody(c.body));
  ASSERT_TRUE(got.has_value());
  if (c.bad) {
    ASSERT_FALSE(*got);
    EXPECT_TRUE(got->error().Is(Error::Kind::BadInput));
    EXPECT_THAT(got->error().Message(), ::testing::StartsWith("redirect "));
    return;
  }
  ASSERT_TRUE(*got) << got->error().Message();
  EXPECT_EQ((*got)->Address, c.address);
  EXPECT_EQ((*got)->Reset, c.address.empty());
}

// Reset succeeds without a revision because the reset check comes first. TextRevision fails
// because a quoted number is not digits. NotAnObject is an error, not nothing, because the member
// exists but its value is no object.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRedirectTest,
    ::testing::Values(
        ReadCase{"IPv4", R"({"redirect":{"revision":7,"address":"127.0.0.1:25062"}})",
                 "127.0.0.1:25062"},
        ReadCase{"Name", R"({"redirect":{"revision":7,"address":"proxy-b.example:10051"}})",
                 "proxy-b.example:10051"},
        ReadCase{"IPv6", R"({"redirect":{"revision":7,"address":"[::1]:25062"}})", "[::1]:25062"},
        ReadCase{"Reset", R"({"redirect":{"reset":true}})", ""},
        ReadCase{"NoPort", R"({"redirect":{"revision":7,"address":"127.0.0.1"}})", "", true},
        ReadCase{"PortZero", R"({"redirect":{"revision":7,"address":"a:0"}})", "", true},
        ReadCase{"PortTooLarge", R"({"redirect":{"revision":7,"address":"a:65536"}})", "", true},
        ReadCase{"SignedPort", R"({"redirect":{"revision":7,"address":"a:+1"}})", "", true},
        ReadCase{"EmptyHost", R"({"redirect":{"revision":7,"address":":10051"}})", "", true},
        ReadCase{"Scheme", R"({"redirect":{"revision":7,"address":"tcp://a:10051"}})", "", true},
        ReadCase{"Path", R"({"redirect":{"revision":7,"address":"a:10051/x"}})", "", true},
        ReadCase{"Blank", R"({"redirect":{"revision":7,"address":"a b:10051"}})", "", true},
        ReadCase{"Option", R"({"redirect":{"revision":7,"address":"-a:10051"}})", "", true},
        ReadCase{"UnbracketedIPv6", R"({"redirect":{"revision":7,"address":"::1:10051"}})", "",
                 true},
        ReadCase{"BracketedName", R"({"redirect":{"revision":7,"address":"[a]:10051"}})", "", true},
        ReadCase{"NoRevision", R"({"redirect":{"address":"a:10051"}})", "", true},
        ReadCase{"TextRevision", R"({"redirect":{"revision":"7","address":"a:10051"}})", "", true},
        ReadCase{"NumberAddress", R"({"redirect":{"revision":7,"address":10051}})", "", true},
        ReadCase{"NotAnObject", R"({"redirect":"a:10051"})", "", true}));

// A success reply, a failure without a redirect, and bytes that are no frame all give nothing. A
// valid redirect yields its revision, here 12.
TEST(ReadRedirectTest, AnswersWithoutARedirectAreNone) {
  EXPECT_FALSE(ReadRedirect(kSuccess).has_value());
  EXPECT_FALSE(ReadRedirect(FrameBody(R"({"response":"failed","info":"x"})")).has_value());
  EXPECT_FALSE(ReadRedirect("not a frame").has_value());
  const auto got = ReadRedirect(redirectTo("127.0.0.1:25062", 12));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Revision, 12);
}

// One request shared by the follow tests; comparing a node's Written with Frame(kRequest) shows
// that these very bytes reached that node.
const SenderRequest kRequest{
    "sender data", {{"grouped", "fusioncube.StoragePool01", "42", 100, 5}}, 101};

// The port is fixed at 10051, so the host "server" is dialled as "server:10051". `start` passes a
// remembered redirect to be tried first.
Exchanged exchange(FakeTransport& transport, std::string_view host,
                   const std::optional<Redirect>& start = std::nullopt) {
  return ExchangeVia(transport, host, 10051, kRequest, Deadline::After(std::chrono::seconds(5)),
                     kReplyCap, start);
}

// The proxy must get the unchanged request after its handshake ran once. Landed records where the
// request ended: the proxy's address and the revision 4 from the redirect.
TEST(FollowTest, TheSameRequestGoesToTheProxyNamedOverTheSameTransport) {
  FakeTransport transport;
  transport.Node("server:10051").Reads = {redirectTo("127.0.0.1:25062", 4)};
  auto& proxy = transport.Node("127.0.0.1:25062");
  proxy.Reads = {kSuccess};
  const Exchanged got = exchange(transport, "server");
  ASSERT_TRUE(got.Reply) << got.Reply.error().Message();
  EXPECT_EQ(*got.Reply, kSuccess);
  EXPECT_THAT(transport.Dialled(), ElementsAre("server:10051", "127.0.0.1:25062"));
  EXPECT_EQ(proxy.Written, Frame(kRequest));
  // Its handshake ran before the request went: TLS is kept where it is asked.
  EXPECT_EQ(proxy.Started, 1);
  ASSERT_TRUE(got.Landed);
  EXPECT_EQ(got.Landed->Address, "127.0.0.1:25062");
  EXPECT_EQ(got.Landed->Revision, 4);
}

// The proxy's Refused kind passes through, with "redirected to p:1: " put before its message.
// Nothing is written to p:1, since the handshake failed before the request.
TEST(FollowTest, AHandshakeRefusedAtTheProxyIsTheExchangesFailure) {
  FakeTransport transport;
  transport.Node("server:10051").Reads = {redirectTo("p:1")};
  transport.Node("p:1").StartFails = Error("tls: bad certificate", Error::Kind::Refused);
  const Exchanged got = exchange(transport, "server");
  ASSERT_FALSE(got.Reply);
  EXPECT_TRUE(got.Reply.error().Is(Error::Kind::Refused));
  EXPECT_EQ(got.Reply.error().Message(), "redirected to p:1: tls: bad certificate");
  EXPECT_EQ(transport.Node("p:1").Written, "");
}

struct ChainCase {
  const char* name;
  // What each address answers, in order of the chain.
  std::vector<std::pair<std::string, std::string>> replies;
  // The addresses expected to be dialled, in order.
  std::vector<std::string> dialled;
  std::string failure;  // a part of the failure; empty: kSuccess comes back
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChainTest : public ::testing::TestWithParam<ChainCase> {};

// A failed chain must be Unreachable and must say that the request was kept for the configured
// nodes, besides the chain-specific text.
TEST_P(ChainTest, EndsAtAReplyOrSaysWhy) {
  const ChainCase& c = GetParam();
  FakeTransport transport;
  for (const auto& [address, reply] : c.replies) transport.Node(address).Reads.push_back(reply);
  const Exchanged got = exchange(transport, "server");
  EXPECT_EQ(transport.Dialled(), c.dialled);
  if (c.failure.empty()) {
    ASSERT_TRUE(got.Reply) << got.Reply.error().Message();
    EXPECT_EQ(*got.Reply, kSuccess);
    return;
  }
  ASSERT_FALSE(got.Reply);
  EXPECT_TRUE(got.Reply.error().Is(Error::Kind::Unreachable));
  EXPECT_THAT(got.Reply.error().Message(), HasSubstr(c.failure));
  EXPECT_THAT(got.Reply.error().Message(), HasSubstr("kept for the configured nodes"));
}

// In Loop, b:1 names a:1, which was already dialled; it is refused without a fourth dial. In
// TooManyHops, three redirects are followed and the fourth, to d:1, is refused undialled, its
// RedirectText ending the message.
INSTANTIATE_TEST_SUITE_P(
    Table, ChainTest,
    ::testing::Values(
        ChainCase{
            "TwoHops",
            {{"server:10051", redirectTo("a:1")}, {"a:1", redirectTo("b:1", 2)}, {"b:1", kSuccess}},
            {"server:10051", "a:1", "b:1"},
            ""},
        ChainCase{
            "ResetGoesBackToTheNodes",
            {{"server:10051", redirectTo("a:1")}, {"a:1", kReset}, {"server:10051", kSuccess}},
            {"server:10051", "a:1", "server:10051"},
            ""},
        ChainCase{"Loop",
                  {{"server:10051", redirectTo("a:1")},
                   {"a:1", redirectTo("b:1")},
                   {"b:1", redirectTo("a:1")}},
                  {"server:10051", "a:1", "b:1"},
                  "zabbix redirect loop (server -> a:1 -> b:1 -> a:1)"},
        ChainCase{"TooManyHops",
                  {{"server:10051", redirectTo("a:1")},
                   {"a:1", redirectTo("b:1")},
                   {"b:1", redirectTo("c:1")},
                   {"c:1", redirectTo("d:1")}},
                  {"server:10051", "a:1", "b:1", "c:1"},
                  "more than 3 redirects (server -> a:1 -> b:1 -> c:1 -> d:1 (revision 1))"}));

// A redirect whose address ReadRedirect refuses (a path here) is not followed. Its reply comes
// back unchanged and only the server is dialled.
TEST(FollowTest, ARedirectToABadAddressIsGivenAsTheReplyItIs) {
  FakeTransport transport;
  const std::string bad = redirectTo("evil.example:10051/x");
  transport.Node("server:10051").Reads = {bad};
  const Exchanged got = exchange(transport, "server");
  ASSERT_TRUE(got.Reply);
  EXPECT_EQ(*got.Reply, bad);
  EXPECT_THAT(transport.Dialled(), ElementsAre("server:10051"));
}

// Three runs that start from a remembered proxy. StartLost tells whether that proxy failed to take
// the request; Landed tells where it went.
TEST(FollowTest, ARememberedProxyIsAskedFirstAndTheNodesWhenItIsGone) {
  const Redirect remembered{"p:1", 3, false};
  {
    FakeTransport transport;
    transport.Node("p:1").Reads = {kSuccess};
    const Exchanged got = exchange(transport, "server", remembered);
    ASSERT_TRUE(got.Reply);
    EXPECT_THAT(transport.Dialled(), ElementsAre("p:1"));
    EXPECT_FALSE(got.StartLost);
    ASSERT_TRUE(got.Landed);
    EXPECT_EQ(got.Landed->Address, "p:1");
  }
  {
    // Stopped: the server names the proxy that has the host now.
    FakeTransport transport;
    // The remembered proxy cannot be dialled, so the exchange falls back to the server, which
    // redirects anew.
    transport.Node("p:1").DialFails = Error("dial tcp p:1: refused", Error::Kind::Unreachable);
    transport.Node("server:10051").Reads = {redirectTo("q:1", 4)};
    transport.Node("q:1").Reads = {kSuccess};
    const Exchanged got = exchange(transport, "server", remembered);
    ASSERT_TRUE(got.Reply) << got.Reply.error().Message();
    EXPECT_THAT(transport.Dialled(), ElementsAre("p:1", "server:10051", "q:1"));
    EXPECT_TRUE(got.StartLost);
    ASSERT_TRUE(got.Landed);
    // Landed now holds the new redirect's revision 4, not the remembered 3.
    EXPECT_EQ(got.Landed->Revision, 4);
  }
  {
    // A reset from it: the host went back to the server.
    FakeTransport transport;
    // A reset from the remembered proxy sends the request to the configured nodes. Landed is empty
    // because the server answered without a redirect.
    transport.Node("p:1").Reads = {kReset};
    transport.Node("server:10051").Reads = {kSuccess};
    const Exchanged got = exchange(transport, "server", remembered);
    ASSERT_TRUE(got.Reply);
    EXPECT_THAT(transport.Dialled(), ElementsAre("p:1", "server:10051"));
    EXPECT_TRUE(got.StartLost);
    EXPECT_FALSE(got.Landed);
  }
}

// A dial failure at the redirected proxy keeps its Unreachable kind. The message gains the
// "redirected to p:1: " prefix, as a handshake refusal does.
TEST(FollowTest, AProxyRedirectedToThatCannotBeReachedIsAnOutage) {
  FakeTransport transport;
  transport.Node("server:10051").Reads = {redirectTo("p:1")};
  transport.Node("p:1").DialFails =
      Error("dial tcp p:1: connection refused", Error::Kind::Unreachable, ECONNREFUSED);
  const Exchanged got = exchange(transport, "server");
  ASSERT_FALSE(got.Reply);
  EXPECT_TRUE(got.Reply.error().Is(Error::Kind::Unreachable));
  EXPECT_EQ(got.Reply.error().Message(), "redirected to p:1: dial tcp p:1: connection refused");
}

}  // namespace
}  // namespace kestrin::sender
