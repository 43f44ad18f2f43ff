// Deliveries to receivers on 127.0.0.1, and keeping and re-sending with a
// spool over a fake environment (its clock and network); the verdicts
// themselves are verdict_test.cpp's table. What needs processes and other
// users is tested by running the program (tests/spool_test.cpp).
#include "delivery/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "env/fake_env.h"
#include "logging/log.h"
#include "receiver.h"
#include "redirect/memory.h"
#include "sender/frame.h"
#include "spool/record.h"
#include "spool/store.h"

namespace kestrin::delivery {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::Receiver;
using ::testing::StartsWith;

const sender::SenderRequest kRequest{
    "sender data", {{"node-a", "fusioncube.StoragePool01", "42", 100, 5}}, 101};

// The system's environment, and a log that goes nowhere.
env::SystemEnv systemEnv;
logging::Log nowhere(systemEnv.Time());

Route routeTo(std::uint16_t port, tls::Settings tls = {}) {
  return Route{"127.0.0.1", port, std::move(tls), "", 0};
}

std::optional<Error> Deliver(const Route& route, const sender::SenderRequest& request) {
  return Courier(route, systemEnv, nowhere).Deliver(request, {});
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
  const Courier courier(route, systemEnv, nowhere);
  const auto first = courier.Probe(nodes[0]);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), HasSubstr("connection refused"));
  const auto second = courier.Probe(nodes[1]);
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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeping and re-sending over a fake environment: what each exchange
// carried, and what the spool holds after. The clock starts at the
// system's time, since the spool stamps what it keeps with it.
class Resending : public ::testing::Test {
 protected:
  Resending() {
    char name[] = "/tmp/kestrin-delivery-XXXXXX";
    base_ = ::mkdtemp(name);
    spool_ = base_ + "/spool";
    EXPECT_FALSE(log_.Open(base_).has_value());
    route_ = Route{"server", 10051, {}, spool_, 1 << 20, 10, 86400, 120};
  }

  Courier courier(sender::Limits limits = {}) const { return Courier(route_, env_, log_, limits); }
  Result Forward(const sender::SenderRequest& request, const Patience& patience = {}) const {
    return courier().Forward(request, patience);
  }
  void Resend(std::chrono::milliseconds bound, bool always) const {
    courier().Resend(bound, always);
  }
  std::int64_t now() const { return env_.Time().Seconds(); }
  ~Resending() override { std::filesystem::remove_all(base_); }
  Resending(const Resending&) = delete;
  Resending& operator=(const Resending&) = delete;

  sender::testing::FakeNode& server() { return env_.Node("server:10051"); }

  // Keeps a request of `values` values of host `host`, each with its own clock and ns.
  std::string keep(const std::string& host, std::size_t values, spool::Marks marks = {},
                   std::int64_t clock = 0) {
    std::vector<sender::ItemValue> items;
    for (std::size_t i = 0; i < values; ++i) {
      items.push_back({host, "k" + std::to_string(i), std::to_string(next_),
                       clock != 0 ? clock : now(), next_});
      ++next_;
    }
    const auto path = spool::Keep(spool_, items, marks);
    EXPECT_TRUE(path) << path.error().Message();
    return path.value_or("");
  }

  // The names in the spool, sorted: requests and files set aside (not the
  // spool's own bookkeeping files).
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(spool_)) return out;
    for (const auto& e : std::filesystem::directory_iterator(spool_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".") && !name.starts_with(".bad-")) continue;
      out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> requests() const {
    auto out = files();
    std::erase_if(out, [](const std::string& n) { return n.starts_with("."); });
    return out;
  }

  // The "value" members of each request the server was sent, in order.
  std::vector<std::vector<std::string>> sent() {
    return testing::MembersWritten(server().Written, "value");
  }

  void replies(std::initializer_list<std::string> infos) {
    for (const std::string& info : infos) server().Reads.emplace_back(sender::FrameBody(info));
  }

  std::vector<std::string> log() const {
    std::ifstream in(log_.Path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string base_;
  std::string spool_;
  mutable testing::FakeEnv env_{static_cast<std::int64_t>(std::time(nullptr))};
  mutable logging::Log log_{env_.Time()};
  Route route_;
  std::int64_t next_ = 1;
};

const std::string kTaken = R"({"response":"success","info":"processed: 3; failed: 0; total: 3"})";
const std::string kBusy = R"({"response":"failed","info":"busy"})";

std::string info(int processed, int failed) {
  return R"({"response":"success","info":"processed: )" + std::to_string(processed) +
         "; failed: " + std::to_string(failed) + "; total: " + std::to_string(processed + failed) +
         R"("})";
}

using Values = std::vector<std::string>;

TEST_F(Resending, ABatchTakenWholeRemovesEveryRequestInIt) {
  keep("node-a", 1);
  keep("node-b", 2);
  replies({kTaken});
  Resend(std::chrono::seconds(5), true);
  // One request, the values of both hosts oldest first, each with its own ns.
  EXPECT_THAT(sent(), ElementsAre(Values{"1", "2", "3"}));
  EXPECT_THAT(server().Written, HasSubstr(R"("host":"node-b","key":"k1","value":"3")"));
  EXPECT_THAT(server().Written, HasSubstr(R"("value":"3","clock":)"));
  EXPECT_THAT(server().Written, HasSubstr(R"(,"ns":3})"));
  EXPECT_THAT(requests(), ElementsAre());
  EXPECT_THAT(log(), Contains(HasSubstr("[spool re-sent values: 3]")));
}

// A batch holds at most kBatchValues values and kBatchRequests requests:
// the request that would pass either starts the next batch, and a request
// is never split.
TEST_F(Resending, BatchesStopAtEitherCap) {
  const struct {
    const char* name;
    std::size_t requests;
    std::size_t values;                // of each request
    std::vector<std::size_t> batches;  // the values of each batch sent
  } cases[] = {
      {"the values' cap", 3, kBatchValues / 2, {kBatchValues, kBatchValues / 2}},
      {"the requests' cap", kBatchRequests + 1, 1, {kBatchRequests, 1}},
      {"both caps reached at once", kBatchRequests, kBatchValues / kBatchRequests, {kBatchValues}},
      {"a request over the values' cap goes alone",
       2,
       kBatchValues + 1,
       {kBatchValues + 1, kBatchValues + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.requests; ++i) keep("node-a", c.values);
    server().Written.clear();
    for (const std::size_t values : c.batches) replies({info(static_cast<int>(values), 0)});
    Resend(std::chrono::seconds(5), false);
    std::vector<std::size_t> got;
    for (const auto& batch : sent()) got.push_back(batch.size());
    EXPECT_EQ(got, c.batches);
    EXPECT_THAT(requests(), ElementsAre());
  }
}

// The re-send's bound runs by the run's clock: each exchange has what is
// left of it (and no more than the request's own bound), and once it has
// passed between two batches, the rest stays as it was kept.
TEST_F(Resending, TheBoundRunsOutBetweenBatches) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    milliseconds takes;  // each exchange
    std::vector<milliseconds> bounds;
    std::size_t left;  // requests still kept
  } cases[] = {
      {"the second batch has what is left",
       milliseconds(3000),
       {milliseconds(5000), milliseconds(2000)},
       0},
      {"none is left for the second batch", milliseconds(6000), {milliseconds(5000)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeEnv env(now());
    env.Takes("server:10051", c.takes);
    for (int i = 0; i < 2; ++i) {
      env.Node("server:10051").Reads.emplace_back(sender::FrameBody(info(kBatchValues, 0)));
    }
    for (std::size_t i = 0; i < 4; ++i) keep("node-a", kBatchValues / 2);
    const auto kept = requests();
    Courier(route_, env, log_).Resend(milliseconds(5000), true);
    std::vector<milliseconds> bounds;
    for (const Deadline& deadline : env.Deadlines()) bounds.push_back(deadline.Limit);
    EXPECT_EQ(bounds, c.bounds);
    const auto left = requests();
    ASSERT_EQ(left.size(), c.left);
    EXPECT_TRUE(std::equal(left.begin(), left.end(), kept.end() - static_cast<long>(c.left)))
        << "the newest wait, the oldest went";
    for (const std::string& name : left) {
      EXPECT_EQ(spool::DecodeRecord(readFile(spool_ + "/" + name))->Marked, spool::Marks{});
    }
    for (const std::string& name : left) ::unlink((spool_ + "/" + name).c_str());
  }
}

// One request's exchange ends at the run's bound (10 s, or what the run
// sets) by the run's clock: a server that never takes the connection holds
// the run that long, once, and the request is kept.
TEST_F(Resending, ARequestWaitsNoLongerThanTheRunsBound) {
  using std::chrono::milliseconds;
  env_.Stalls("server:10051");
  const struct {
    milliseconds bound;
    std::string says;
  } cases[] = {
      {sender::Limits{}.Request, "request timed out after 10s while connecting kept: "},
      {milliseconds(250), "request timed out after 250ms while connecting kept: "},
  };
  for (const auto& c : cases) {
    const auto before = env_.Passed();
    sender::Limits limits;
    limits.Request = c.bound;
    EXPECT_EQ(courier(limits).Forward(sender::MakeRequest({{"h", "k", "v", 1, 1}})),
              Result::kNotTaken);
    EXPECT_EQ(env_.Passed() - before, c.bound);
    EXPECT_THAT(log().back(), HasSubstr("[发送失败: dial tcp server:10051: " + c.says + spool_));
  }
  EXPECT_EQ(server().Dialled, 2);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Resending, ABatchRefusedInPartGoesAgainOneByOne) {
  for (int i = 0; i < 3; ++i) keep("node-a", 2);
  // The batch loses three values of six; sent alone, the second request is
  // refused in part, the third whole.
  replies({info(3, 3), info(2, 0), info(1, 1), info(0, 2)});
  Resend(std::chrono::seconds(5), true);
  EXPECT_THAT(sent(), ElementsAre(Values{"1", "2", "3", "4", "5", "6"}, Values{"1", "2"},
                                  Values{"3", "4"}, Values{"5", "6"}));
  // What was refused in part would be refused again; refused whole, a
  // request waits once for items the server may not have loaded yet.
  const auto left = requests();
  ASSERT_EQ(left.size(), 1u);
  const auto record = spool::DecodeRecord(readFile(spool_ + "/" + left[0]));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Items[0].Value, "5");
  EXPECT_EQ(record->Marked.Tries, 1);
  EXPECT_THAT(log(), Contains(HasSubstr("[spool re-sent values: 3]")));
}

// A request the server refuses whole waits RefusedWait, kept, and goes once
// more; refused again, it is dropped with the keys and the reason. It holds
// back none behind it, and nothing goes more than once.
TEST_F(Resending, ARequestRefusedWholeIsSentOnceMoreAfterItsWait) {
  replies({info(0, 1)});
  const std::int64_t before = now();
  EXPECT_EQ(Forward(sender::MakeRequest({{"node-a", "fusioncube.StoragePool01", "7", 1, 1}})),
            Result::kRefusedWhole);
  const auto waiting = requests();
  ASSERT_EQ(waiting.size(), 1u);
  const std::string path = spool_ + "/" + waiting[0];
  auto record = spool::DecodeRecord(readFile(path));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Marked.Tries, 1);
  EXPECT_EQ(record->Marked.NotBefore, before + 120);
  EXPECT_THAT(log(), Contains(AllOf(HasSubstr("[INFO]"), HasSubstr("kept until "),
                                    HasSubstr("as the server may not have loaded these items "
                                              "yet: zabbix reply: items failed: processed: 0; "
                                              "failed: 1"),
                                    HasSubstr(R"(keys sent: "fusioncube.StoragePool01")"))));
  keep("node-b", 1);
  replies({info(1, 0)});
  Resend(std::chrono::seconds(5), true);
  EXPECT_EQ(sent().back(), Values{std::to_string(next_ - 1)}) << "the one behind it went";
  EXPECT_EQ(requests(), waiting);

  // Its time come: sent once more, refused again, dropped.
  {
    auto taken = spool::Take(spool_, waiting[0]);
    ASSERT_TRUE(taken && *taken);
    ASSERT_FALSE((*taken)->Mark({1, now() - 1}).has_value());
  }
  replies({info(0, 1)});
  Resend(std::chrono::seconds(5), true);
  EXPECT_EQ(sent().back(), Values{"7"});
  EXPECT_THAT(requests(), ElementsAre());
  EXPECT_THAT(log(), Contains(AllOf(HasSubstr("发送失败:"),
                                    HasSubstr(R"(keys sent: "fusioncube.StoragePool01")"),
                                    HasSubstr("values dropped: 1, refused again after its wait: "
                                              "the server has no such item for the host"))));

  // With RefusedWait 0, a request refused whole is not kept, as before.
  route_.RefusedWait = 0;
  replies({info(0, 1)});
  EXPECT_EQ(Forward(sender::MakeRequest({{"h", "c", "z", 1, 1}})), Result::kRefusedWhole);
  EXPECT_THAT(requests(), ElementsAre());
}

// The route's gate decides for each kept request whose marks let it go.
class ScriptedGate final : public Gate {
 public:
  Admission Admit(const std::vector<sender::ItemValue>& items, const spool::Marks& marks,
                  const sender::Limits& /*limits*/) override {
    asked.push_back(items.front().Value);
    seen.push_back(marks);
    const auto it = verdicts.find(items.front().Value);
    return it == verdicts.end() ? Admission{} : it->second;
  }
  Refusal Refused(const std::vector<sender::ItemValue>& /*items*/) override { return refusal; }

  std::map<std::string, Admission> verdicts;  // by the first value
  Refusal refusal{60, "the gate's reason"};
  std::vector<std::string> asked;
  std::vector<spool::Marks> seen;
};

TEST_F(Resending, TheGateHoldsDropsOrStopsKeptRequests) {
  ScriptedGate gate;
  route_.Hold = &gate;
  const std::string waits = keep("node-a", 1);   // "1"
  const std::string marked = keep("node-a", 1);  // "2"
  keep("node-a", 1);                             // "3"
  keep("node-a", 1);                             // "4"
  const std::int64_t later = now() + 600;
  gate.verdicts["1"] = {Gate::Verdict::kWait, 0, false, {}};
  gate.verdicts["2"] = {Gate::Verdict::kWait, later, true, {}};
  gate.verdicts["3"] = {Gate::Verdict::kDrop, 0, false, "the gate drops it"};
  replies({info(1, 0)});
  Resend(std::chrono::seconds(5), true);
  EXPECT_THAT(sent(), ElementsAre(Values{"4"}));
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(spool::DecodeRecord(readFile(waits))->Marked, spool::Marks{});
  EXPECT_EQ(spool::DecodeRecord(readFile(marked))->Marked, (spool::Marks{1, later}))
      << "its one wait";
  EXPECT_THAT(log(), Contains(AllOf(HasSubstr("[发送失败: not sent, the gate drops it; keys: "
                                              "\"k0\" values dropped: 1]"))));

  // Refused whole, a request waits the gate's wait, and is dropped for its reason after.
  gate.verdicts["1"] = {};
  replies({info(0, 1)});
  Resend(std::chrono::seconds(5), true);
  auto record = spool::DecodeRecord(readFile(waits));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Marked.Tries, 1);
  EXPECT_EQ(record->Marked.NotBefore, now() + 60);

  // Stopped: nothing goes.
  gate.verdicts["1"] = {Gate::Verdict::kStop, 0, false, {}};
  keep("node-a", 1);  // "5", behind the one that stops
  const int dialled = server().Dialled;
  {
    auto taken = spool::Take(spool_, waits.substr(waits.rfind('/') + 1));
    ASSERT_TRUE(taken && *taken);
    ASSERT_FALSE((*taken)->Mark({1, now() - 1}).has_value());
  }
  Resend(std::chrono::seconds(5), true);
  EXPECT_EQ(server().Dialled, dialled);
  EXPECT_EQ(requests().size(), 3u);
  gate.verdicts["1"] = {};
  replies({info(0, 2), info(0, 1), info(1, 0)});  // the batch, then each alone
  Resend(std::chrono::seconds(5), true);
  EXPECT_THAT(log(), Contains(HasSubstr("values dropped: 1, the gate's reason")));
  EXPECT_EQ(requests().size(), 1u) << "the one marked for later";
}

TEST_F(Resending, ARefusalOfOurSideKeepsEverythingAndStops) {
  keep("node-a", 1);
  server().StartFails = Error("the server did not accept our key", Error::Kind::Refused);
  EXPECT_EQ(Forward(sender::MakeRequest({{"node-a", "k", "new", 1, 1}})), Result::kNotTaken);
  ASSERT_EQ(requests().size(), 2u) << "the new request is kept too";
  Resend(std::chrono::seconds(5), true);
  EXPECT_EQ(server().Dialled, 2) << "one try for the new request, one for the batch";
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_THAT(log(), Contains(HasSubstr("[spool re-sent values: 0]")));
  // Mended: every value goes.
  server().StartFails.reset();
  replies({info(2, 0)});
  Resend(std::chrono::seconds(5), true);
  EXPECT_THAT(sent(), ElementsAre(Values{"1", "new"}));
  EXPECT_THAT(requests(), ElementsAre());
}

TEST_F(Resending, ARequestAnsweredOtherThanSuccessIsSetAsideAfterItsTries) {
  route_.SpoolMaxTries = 3;
  const std::string stuck = keep("node-a", 1);
  keep("node-a", 1);
  const std::string name = stuck.substr(stuck.rfind('/') + 1);
  for (int run = 1; run <= 2; ++run) {
    // The batch, then the first request alone; the second waits behind it.
    replies({kBusy, kBusy});
    Resend(std::chrono::seconds(5), false);
    const auto record = spool::DecodeRecord(readFile(stuck));
    ASSERT_TRUE(record) << record.error().Message();
    EXPECT_EQ(record->Marked.Tries, run);
    EXPECT_EQ(requests().size(), 2u);
  }
  // An outage is no try.
  server().DialFails = Error("connection refused", Error::Kind::Unreachable);
  Resend(std::chrono::seconds(5), false);
  server().DialFails.reset();
  EXPECT_EQ(spool::DecodeRecord(readFile(stuck))->Marked.Tries, 2);
  // The third answer sets it aside, and the run goes on with the next.
  replies({kBusy, kBusy, info(1, 0)});
  Resend(std::chrono::seconds(5), false);
  EXPECT_THAT(files(), ElementsAre(".bad-" + name));
  EXPECT_THAT(log(), Contains(AllOf(HasSubstr("重发失败:"),
                                    HasSubstr("set aside after tries: 3 values: 1 as: " + spool_ +
                                              "/.bad-" + name))));
  EXPECT_EQ(sent().back(), Values{"2"});
}

// A Zabbix 7.0 trapper whose data collection is paused, or one shutting
// down, says nothing of the request: kept as in an outage, never counted
// towards setting it aside, and sent once the trapper takes values again.
TEST_F(Resending, ATrapperOutOfServiceIsAnOutageNotATry) {
  route_.SpoolMaxTries = 2;
  for (const std::string said :
       {"data collection has been paused", "Zabbix server shutdown in progress"}) {
    SCOPED_TRACE(said);
    const std::string answer = R"({"response":"failed","info":")" + said + R"("})";
    replies({answer});
    EXPECT_EQ(Forward(sender::MakeRequest({{"node-a", "k", said, now(), 1}})), Result::kNotTaken);
    ASSERT_EQ(requests().size(), 1u);
    const std::string kept = spool_ + "/" + requests()[0];
    for (int run = 0; run < 3; ++run) {
      replies({answer});
      Resend(std::chrono::seconds(5), false);
      ASSERT_EQ(requests().size(), 1u) << "run " << run;
      EXPECT_EQ(spool::DecodeRecord(readFile(kept))->Marked.Tries, 0);
    }
    replies({info(1, 0)});
    Resend(std::chrono::seconds(5), false);
    EXPECT_THAT(files(), ElementsAre());
    EXPECT_EQ(sent().back(), Values{said});
  }
}

TEST_F(Resending, ARequestTooOldWhenAnsweredOtherThanSuccessIsSetAside) {
  const std::int64_t twoDaysAgo = now() - 2 * 86400;
  keep("node-a", 1, {}, twoDaysAgo);
  // Old as it is, an outage keeps it.
  server().DialFails = Error("connection refused", Error::Kind::Unreachable);
  Resend(std::chrono::seconds(5), false);
  EXPECT_EQ(requests().size(), 1u);
  server().DialFails.reset();
  server().Reads.emplace_back(std::string("HTTP/1.0 400 Bad Request\r\n\r\n"));
  Resend(std::chrono::seconds(5), false);
  EXPECT_THAT(requests(), ElementsAre());
  ASSERT_EQ(files().size(), 1u);
  EXPECT_THAT(files()[0], StartsWith(".bad-"));
}

TEST_F(Resending, PatienceKeepsARequestRefusedWholeUntilItsTime) {
  const std::int64_t later = now() + 3600;
  replies({info(0, 2)});
  EXPECT_EQ(Forward(sender::MakeRequest({{"node-a", "fusioncube.node.cpu[CNA02]", "7", 1, 1},
                                         {"node-a", "fusioncube.node.memory[CNA02]", "8", 1, 2}}),
                    Patience{later, "as the list is new", 0}),
            Result::kRefusedWhole);
  const auto waiting = requests();
  ASSERT_EQ(waiting.size(), 1u);
  const auto record = spool::DecodeRecord(readFile(spool_ + "/" + waiting[0]));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Marked.NotBefore, later);
  EXPECT_THAT(log(), Contains(AllOf(HasSubstr("[INFO]"), HasSubstr("kept until "),
                                    HasSubstr(", as the list is new: zabbix reply: "),
                                    HasSubstr(R"(keys sent: "fusioncube.node.cpu[CNA02]" )"
                                              R"("fusioncube.node.memory[CNA02]")"))));
  // Refused in part, it is not kept.
  replies({info(1, 1)});
  EXPECT_EQ(Forward(sender::MakeRequest({{"h", "a", "x", 1, 1}, {"h", "b", "y", 1, 2}}),
                    Patience{later, {}, 0}),
            Result::kRefused);
  EXPECT_EQ(requests(), waiting);
  // Kept in an outage, it waits for its time too.
  server().DialFails = Error("connection refused", Error::Kind::Unreachable);
  Forward(sender::MakeRequest({{"h", "d", "w", 1, 1}}), Patience{later, {}, 0});
  server().DialFails.reset();
  const auto both = requests();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(spool::DecodeRecord(readFile(spool_ + "/" + both[1]))->Marked,
            (spool::Marks{0, later}));
  ASSERT_EQ(::unlink((spool_ + "/" + both[1]).c_str()), 0);
  // A time already past when the refusal comes (a slow exchange): it
  // waits once all the same, its own wait from then.
  replies({info(0, 1)});
  const std::int64_t before = now();
  Forward(sender::MakeRequest({{"h", "e", "v", 1, 1}}), Patience{before - 1, {}, 600});
  const auto three = requests();
  ASSERT_EQ(three.size(), 2u);
  const auto late = std::find_if(three.begin(), three.end(),
                                 [&](const std::string& name) { return name != waiting[0]; });
  const auto marks = spool::DecodeRecord(readFile(spool_ + "/" + *late))->Marked;
  EXPECT_EQ(marks.NotBefore, before + 600);
  EXPECT_EQ(marks.Tries, 1);
  ASSERT_EQ(::unlink((spool_ + "/" + *late).c_str()), 0);
  // Re-sending leaves it alone and sends what is behind it.
  keep("node-b", 1);
  replies({info(1, 0)});
  Resend(std::chrono::seconds(5), true);
  EXPECT_EQ(sent().back(), Values{std::to_string(next_ - 1)});
  EXPECT_EQ(requests(), waiting);
}

TEST_F(Resending, PastItsTimeARefusedRequestIsDroppedAndCounted) {
  keep("node-a", 2, {1, now() - 1});
  replies({info(0, 2)});
  Resend(std::chrono::seconds(5), true);
  EXPECT_THAT(requests(), ElementsAre());
  EXPECT_THAT(log(), Contains(AllOf(HasSubstr("发送失败:"), HasSubstr(R"(keys sent: "k0" "k1")"),
                                    HasSubstr("values dropped: 2"))));
  EXPECT_THAT(log(), Contains(HasSubstr("[spool re-sent values: 0]")));
}

// A request kept through an outage meets the server only after its time,
// together with the list that makes its items: refused whole, it waits once
// more, as long again from now; refused after that, it is dropped.
TEST_F(Resending, KeptThroughAnOutageARequestPastItsTimeWaitsOnceMore) {
  const std::int64_t at = now();
  keep("node-a", 2, {0, at - 10}, at - 130);
  replies({info(0, 2)});
  Resend(std::chrono::seconds(5), true);
  const auto waiting = requests();
  ASSERT_EQ(waiting.size(), 1u) << ::testing::PrintToString(log());
  const auto record = spool::DecodeRecord(readFile(spool_ + "/" + waiting[0]));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Marked.Tries, 1);
  EXPECT_EQ(record->Marked.NotBefore, at + 120);
  EXPECT_THAT(log(), Contains(AllOf(HasSubstr("[INFO]"), HasSubstr("kept until "),
                                    HasSubstr(R"(keys sent: "k0" "k1")"))));
  EXPECT_THAT(log(), Not(Contains(HasSubstr("values dropped"))));
  // Before its new time it is left alone.
  Resend(std::chrono::seconds(5), true);
  EXPECT_EQ(requests(), waiting);
  EXPECT_EQ(sent().size(), 1u);
}

// Behind a proxy group: the redirects a run meets are remembered beside the
// spool and decide where the next requests go.
class Redirected : public Resending {
 protected:
  Redirected() { route_.RedirectDir = spool_ + "/.redirects"; }

  static std::string redirectTo(const std::string& address, int revision) {
    return sender::FrameBody(R"({"redirect":{"revision":)" + std::to_string(revision) +
                             R"(,"address":")" + address + R"("},"response":"failed"})");
  }
  sender::testing::FakeNode& node(const std::string& address) { return env_.Node(address); }
  // Where the next request of "grouped" goes first.
  std::string remembered() const {
    const redirect::Recalled got = redirect::Recall(route_.RedirectDir, "grouped", now());
    return got.Known ? got.Known->Where.Address : "";
  }

  const sender::SenderRequest grouped_{
      "sender data", {{"grouped", "fusioncube.StoragePool01", "42", 100, 5}}, 101};
};

TEST_F(Redirected, ARedirectFollowedIsRememberedAndTheNextRunGoesStraightThere) {
  server().Reads = {redirectTo("p:1", 2)};
  node("p:1").Reads = {sender::FrameBody(info(1, 0)), sender::FrameBody(info(1, 0))};
  EXPECT_EQ(Forward(grouped_), Result::kTaken);
  EXPECT_EQ(remembered(), "p:1");
  EXPECT_EQ(Forward(grouped_), Result::kTaken);
  EXPECT_THAT(env_.Network().Dialled(), ElementsAre("server:10051", "p:1", "p:1"));
  EXPECT_THAT(log(),
              Contains(HasSubstr("redirect remembered: host \"grouped\" to p:1 (revision 2)")));
}

TEST_F(Redirected, AProxyGoneIsForgottenAndTheServerNamesTheNewOne) {
  ASSERT_EQ(redirect::Remember(route_.RedirectDir, {"grouped", {"p:1", 2, false}, now()}),
            std::nullopt);
  node("p:1").DialFails = Error("dial tcp p:1: connection refused", Error::Kind::Unreachable);
  server().Reads = {redirectTo("q:1", 3)};
  node("q:1").Reads = {sender::FrameBody(info(1, 0))};
  EXPECT_EQ(Forward(grouped_), Result::kTaken);
  EXPECT_THAT(env_.Network().Dialled(), ElementsAre("p:1", "server:10051", "q:1"));
  EXPECT_EQ(remembered(), "q:1");
}

TEST_F(Redirected, WhileTheServerNamesAStoppedProxyValuesAreKeptAsInAnOutage) {
  node("p:1").DialFails = Error("dial tcp p:1: connection refused", Error::Kind::Unreachable);
  server().Reads = {redirectTo("p:1", 2), redirectTo("p:1", 2)};
  EXPECT_EQ(Forward(grouped_), Result::kNotTaken);
  ASSERT_EQ(requests().size(), 1u);
  Resend(std::chrono::seconds(5), false);
  ASSERT_EQ(requests().size(), 1u);
  const auto record = spool::DecodeRecord(readFile(spool_ + "/" + requests()[0]));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Marked.Tries, 0) << "an outage is no try";
  EXPECT_THAT(log(), Contains(HasSubstr("redirected to p:1: dial tcp p:1: connection refused")));
  EXPECT_EQ(remembered(), "");
}

TEST_F(Redirected, KeptRequestsGoInBatchesByWhereTheirHostGoes) {
  ASSERT_EQ(redirect::Remember(route_.RedirectDir, {"grouped", {"p:1", 2, false}, now()}),
            std::nullopt);
  keep("grouped", 1);
  keep("node-a", 1);
  keep("grouped", 1);
  // The server is down: the proxy's batch goes all the same.
  server().DialFails = Error("dial tcp server: connection refused", Error::Kind::Unreachable);
  node("p:1").Reads = {sender::FrameBody(info(2, 0))};
  Resend(std::chrono::seconds(5), true);
  const sender::Framed framed = sender::Unframe(node("p:1").Written);
  ASSERT_FALSE(framed.Problem);
  EXPECT_THAT(std::string(framed.Body),
              AllOf(HasSubstr(R"("value":"1")"), HasSubstr(R"("value":"3")")));
  EXPECT_THAT(std::string(framed.Body), Not(HasSubstr("node-a")));
  ASSERT_EQ(requests().size(), 1u);  // node-a's, kept
  EXPECT_EQ(spool::DecodeRecord(readFile(spool_ + "/" + requests()[0]))->Items[0].Host, "node-a");
  EXPECT_THAT(log(), Contains(HasSubstr("[spool re-sent values: 2]")));
}

TEST_F(Resending, ABatchCarriesAValueKeptTwiceOnce) {
  const std::vector<sender::ItemValue> twice{{"node-a", "k", "7", 100, 5}};
  ASSERT_TRUE(spool::Keep(spool_, twice, {}));
  keep("node-b", 1);
  ASSERT_TRUE(spool::Keep(spool_, twice, {}));
  replies({info(2, 0)});
  Resend(std::chrono::seconds(5), true);
  EXPECT_THAT(sent(), ElementsAre(Values{"7", "1"}));
  EXPECT_THAT(requests(), ElementsAre());
  EXPECT_THAT(log(), Contains(HasSubstr("[spool re-sent values: 2]")));
}

}  // namespace
}  // namespace kestrin::delivery
