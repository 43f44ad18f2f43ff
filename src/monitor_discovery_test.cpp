// The monitor mode with discovery on, over a fake environment: which
// requests go in which order, and how long the values of a name wait by the
// run's clock, from when the server took the name's list. What needs the
// built binary, other processes or a server that models Zabbix is tested in
// tests/discovery_test.cpp.
#include "monitor_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands.h"
#include "env/fake_env.h"
#include "logging/time_text.h"
#include "sender/frame.h"
#include "spool/record.h"
#include "spool/store.h"

namespace kestrin {
namespace {

using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTaken = R"({"response":"success","info":"processed: 1; failed: 0; total: 1"})";
const std::string kRefused = R"({"response":"success","info":"processed: 0; failed: 1; total: 1"})";
const std::string kRefusedTwo =
    R"({"response":"success","info":"processed: 0; failed: 2; total: 2"})";

constexpr std::string_view kPoolKey = "fusioncube.pool[StoragePool01]";
constexpr std::string_view kPoolList = "fusioncube.pool.discovery";

class MonitorDiscoveryRun : public ::testing::Test {
 protected:
  MonitorDiscoveryRun() {
    char name[] = "/tmp/kestrin-discovery-XXXXXX";
    base_ = ::mkdtemp(name);
    settings_.Host = "server";
    settings_.Port = 10051;
    settings_.LogSavePath = base_;
    settings_.SpoolPath = base_ + "/spool";
    settings_.Discovery = 1;
    EXPECT_FALSE(log_.Open(base_).has_value());
  }
  ~MonitorDiscoveryRun() override { std::filesystem::remove_all(base_); }
  MonitorDiscoveryRun(const MonitorDiscoveryRun&) = delete;
  MonitorDiscoveryRun& operator=(const MonitorDiscoveryRun&) = delete;

  // One monitor run of rule 1 (pool StoragePool01) with value `value`,
  // with `answers` the server's replies, in order; gives the keys of each
  // request it sent.
  std::vector<std::vector<std::string>> run(const std::string& value,
                                            std::initializer_list<std::string> answers) {
    sender::testing::FakeNode& server = env_.Node("server:10051");
    server.Written.clear();
    for (const std::string& answer : answers) server.Reads.emplace_back(sender::FrameBody(answer));
    const Context context{settings_, source_, log_, env_};
    Monitor(context, {"kestrin", "monitor", "fc-01", value, "StoragePool01", "-", "-"});
    EXPECT_TRUE(server.Reads.empty()) << "a reply the run did not ask for";
    return keysSent(server.Written);
  }

  // One flush run, with `answers` as run() takes them.
  std::vector<std::vector<std::string>> flush(std::initializer_list<std::string> answers) {
    sender::testing::FakeNode& server = env_.Node("server:10051");
    server.Written.clear();
    for (const std::string& answer : answers) server.Reads.emplace_back(sender::FrameBody(answer));
    const Context context{settings_, source_, log_, env_};
    Flush(context, {"kestrin", "flush"});
    EXPECT_TRUE(server.Reads.empty()) << "a reply the run did not ask for";
    return keysSent(server.Written);
  }

  static std::vector<std::vector<std::string>> keysSent(std::string_view written) {
    return testing::MembersWritten(written, "key");
  }

  // The marks of each request the spool keeps, oldest first.
  std::vector<spool::Marks> kept() const {
    std::vector<spool::Marks> out;
    const auto names = spool::List(settings_.SpoolPath);
    if (!names) return out;
    for (const std::string& name : *names) {
      std::ifstream in(settings_.SpoolPath + "/" + name);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const auto record = spool::DecodeRecord(bytes);
      EXPECT_TRUE(record) << name;
      if (record) out.push_back(record->Marked);
    }
    return out;
  }

  std::vector<std::string> log() const {
    std::ifstream in(log_.Path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::int64_t now() const { return env_.Time().Seconds(); }

  std::string base_;
  setting::App settings_;
  setting::Source source_;
  testing::FakeEnv env_{static_cast<std::int64_t>(std::time(nullptr))};
  logging::Log log_{env_.Time()};
};

using Keys = std::vector<std::string>;

// Told a moment ago, a name's items may not be made yet: values refused
// then wait until DiscoveryWait after the list was taken, not a wait from
// the refusal. Told longer ago, a refusal says the server lost the list: it
// goes out again before the values, which wait for it.
TEST_F(MonitorDiscoveryRun, ValuesRefusedWaitByWhenTheirListWasTaken) {
  const std::int64_t told = now();
  EXPECT_THAT(run("1", {kTaken, kTaken}),
              ElementsAre(Keys{std::string(kPoolList)}, Keys{std::string(kPoolKey)}));

  env_.Advance(seconds(30));
  EXPECT_THAT(run("2", {kRefused}), ElementsAre(Keys{std::string(kPoolKey)}))
      << "the list is known: the values alone";
  EXPECT_THAT(kept(), ElementsAre(spool::Marks{1, told + 120}));
  EXPECT_THAT(log(), Contains(AllOf(HasSubstr("[INFO]"),
                                    HasSubstr("[kept until " + LocalDateTime(told + 120) +
                                              ", as the server has not yet made these items: "))));

  // Past the wait, the kept request goes behind this run's, which the
  // server refuses: the list went out too long ago, so the server lost it.
  env_.Advance(seconds(200));
  const std::int64_t lost = now();
  EXPECT_THAT(run("3", {kRefused, kTaken}),
              ElementsAre(Keys{std::string(kPoolKey)}, Keys{std::string(kPoolList)}))
      << "the kept request waits for the list sent again";
  EXPECT_THAT(log(), Contains(HasSubstr("[discovery: the server refused values of names in the "
                                        "pool list of host \"fc-01\", which it took at " +
                                        LocalDateTime(told) + ": it has lost the list")));
  EXPECT_THAT(log(), Contains(HasSubstr("[kept until " + LocalDateTime(lost + 120) +
                                        ", as the server has lost the list of these names")));
  EXPECT_THAT(kept(), ElementsAre(spool::Marks{1, told + 120}, spool::Marks{1, lost + 120}));
}

// With DiscoveryRetry, values refused for want of items just made go again
// Retry after their list was taken and then at doubling gaps, none of it a
// try counted, until DiscoveryWait after the list: refused then, they are
// dropped as without it. Meanwhile other requests go as they would.
TEST_F(MonitorDiscoveryRun, WithRetryRefusedValuesGoAgainSoonAndBackOff) {
  settings_.DiscoveryRetry = 10;
  settings_.SpoolMaxTries = 2;
  const std::int64_t told = now();
  EXPECT_THAT(run("1", {kTaken, kRefused}),
              ElementsAre(Keys{std::string(kPoolList)}, Keys{std::string(kPoolKey)}));
  EXPECT_THAT(kept(), ElementsAre(spool::Marks{1, told + 10}));
  EXPECT_THAT(log(), Contains(HasSubstr("[kept until " + LocalDateTime(told + 10) +
                                        ", as the server has not yet made these items: ")));

  // Another host's value, kept in an outage: never behind the waiting one.
  ASSERT_TRUE(spool::Keep(settings_.SpoolPath,
                          std::vector{sender::MakeItemValue("fc-02", "fusioncube.alarm", "1")}));
  env_.Advance(seconds(5));
  EXPECT_THAT(flush({kTaken}), ElementsAre(Keys{"fusioncube.alarm"}));
  EXPECT_THAT(kept(), ElementsAre(spool::Marks{1, told + 10}));

  // A run's value within the gaps waits for the next re-try, as the kept one.
  env_.Advance(seconds(10));
  EXPECT_THAT(run("2", {kRefused, kRefused}),
              ElementsAre(Keys{std::string(kPoolKey)}, Keys{std::string(kPoolKey)}))
      << "the kept request, due, went too";
  EXPECT_THAT(kept(), ElementsAre(spool::Marks{1, told + 30}, spool::Marks{1, told + 30}));

  const std::string key(kPoolKey);
  for (const std::int64_t at : {30, 70}) {
    env_.Advance(seconds(told + at - now()));
    EXPECT_THAT(flush({kRefusedTwo, kRefused, kRefused}),
                ElementsAre(Keys{key, key}, Keys{key}, Keys{key}))
        << "a batch refused whole, then each alone";
    const std::int64_t next = at == 30 ? told + 70 : told + 120;
    EXPECT_THAT(kept(), ElementsAre(spool::Marks{1, next}, spool::Marks{1, next}))
        << "at " << at << " s: no try counted, though SpoolMaxTries is 2";
  }
  EXPECT_THAT(log(), Not(Contains(HasSubstr("[ERROR]"))));

  // DiscoveryWait after the list: refused again, they are dropped; taken,
  // they leave the spool.
  env_.Advance(seconds(told + 120 - now()));
  EXPECT_THAT(flush({kRefusedTwo, kRefused, kTaken}),
              ElementsAre(Keys{key, key}, Keys{key}, Keys{key}));
  EXPECT_THAT(kept(), ElementsAre());
  EXPECT_THAT(log(), Contains(AllOf(HasSubstr("[ERROR]"), HasSubstr("values dropped: 1,"),
                                    HasSubstr("refuses these values still"))));
}

// A list that the server does not take keeps the values unsent for
// DiscoveryWait; one that does not reach it keeps them too, and the run
// counts as one in an outage: it leaves the spool alone.
TEST_F(MonitorDiscoveryRun, ValuesWaitUnsentForAListNotTaken) {
  const struct {
    const char* name;
    std::vector<std::string> answers;  // to the list; none: the server closes unanswered
    const char* says;
  } cases[] = {
      {"refused", {kRefused}, "as the server did not take the pool list of host \"fc-01\""},
      {"not reached", {}, "as the pool list of host \"fc-01\" did not reach the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(settings_.SpoolPath);
    sender::testing::FakeNode& server = env_.Node("server:10051");
    server.Written.clear();
    for (const std::string& answer : c.answers) {
      server.Reads.emplace_back(sender::FrameBody(answer));
    }
    const std::int64_t at = now();
    const Context context{settings_, source_, log_, env_};
    Monitor(context, {"kestrin", "monitor", "fc-01", "1", "StoragePool01", "-", "-"});
    EXPECT_THAT(keysSent(server.Written), ElementsAre(Keys{std::string(kPoolList)}));
    EXPECT_THAT(kept(), ElementsAre(spool::Marks{0, at + 120}));
    EXPECT_THAT(
        log(), Contains(AllOf(HasSubstr("[INFO]"), HasSubstr("not sent, " + std::string(c.says)))));
    env_.Advance(seconds(1));
  }
}

}  // namespace
}  // namespace kestrin
