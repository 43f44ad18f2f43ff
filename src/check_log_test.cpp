// Counting what the day's log says of the deliveries.
#include "check_log.h"

#include "logging/labels.h"
#include "monitor_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrin {
namespace {

constexpr const char* kData =
    "[DEBUG][monitor.cpp:27]2026/12/17 03:00:00 [zabbix sender data: [{node-a fusioncube.a 42 "
    "1}, {node-a fusioncube.b 7 1}]]\n";
constexpr const char* kRefused =
    "[ERROR][monitor.cpp:31]2026/12/17 03:00:00 [发送失败: zabbix reply: items failed: "
    "processed: 0; failed: 2; total: 2; seconds spent: 0.000031]\n";

TEST(DayLog, CountsFailuresRefusalsAndKeptRequests) {
  const std::string text =
      std::string("[INFO][kestrin.cpp:118]2026/12/17 03:00:00 [monitor]\n") + kData + kRefused +
      // A refusal whose request the log does not show just before it.
      "[ERROR][delivery.cpp:90]2026/12/17 03:00:01 [发送失败: zabbix reply: items failed: "
      "processed: 2; failed: 1; total: 3]\n"
      // One that names its keys, wherever its request's values are.
      "[ERROR][delivery.cpp:90]2026/12/17 03:00:01 [发送失败: zabbix reply: items failed: "
      "processed: 0; failed: 1; total: 1; keys sent: \"fusioncube.b\" \"with \\\"quote\\\"\" "
      "(the server does not say which it refused; usually no such host or item)]\n"
      "[ERROR][delivery.cpp:54]2026/12/17 03:00:02 [发送失败: dial tcp 127.0.0.1:1: connect: "
      "connection refused kept: /s/r-1]\n"
      "[ERROR][delivery.cpp:51]2026/12/17 03:00:03 [发送失败: dial tcp 127.0.0.1:1: connect: "
      "connection refused not kept: mkdir /s: permission denied]\n"
      "[ERROR][delivery.cpp:89]2026/12/17 03:00:04 [重发失败: dial tcp 127.0.0.1:1: connect: "
      "connection refused kept: /s/r-1]\n"
      // Not failures: an INFO that quotes the words, another ERROR.
      "[INFO][monitor.cpp:41]2026/12/17 03:00:05 [参数2： [发送失败: x kept: y]\n"
      "[ERROR][alarm.cpp:71]2026/12/17 03:00:06 [文件打开失败 open /t: permission denied]\n";
  const DayDeliveries day = CountDeliveries(text);
  EXPECT_EQ(day.Failed, 6);
  EXPECT_EQ(day.Refused, 4);
  EXPECT_EQ(day.RefusedKeys,
            (std::vector<std::string>{"fusioncube.a", "fusioncube.b", "with \"quote\""}));
  EXPECT_EQ(day.Kept, 1);
  EXPECT_FALSE(day.Partial);
}

// Refusals of static keys and of discovered names apart, waiting or dropped,
// and the lists the server did not take.
TEST(DayLog, TellsDiscoveredNamesFromStaticKeys) {
  const std::string text =
      "[INFO][delivery.cpp:310]2026/12/17 03:00:00 [kept until 2026/12/17 03:02:00, as the "
      "server may not have loaded these items yet: zabbix reply: items failed: processed: 0; "
      "failed: 1; total: 1; keys sent: \"fusioncube.StoragePool01\" (the server does not say "
      "which it refused) kept: /s/a.req]\n"
      "[ERROR][delivery.cpp:320]2026/12/17 03:02:01 [发送失败: zabbix reply: items failed: "
      "processed: 0; failed: 1; total: 1; keys sent: \"fusioncube.StoragePool01\" (the server "
      "does not say which it refused) values dropped: 1, refused again after its wait: the "
      "server has no such item for the host]\n"
      "[INFO][monitor_discovery.cpp:90]2026/12/17 03:00:00 [discovery: the server did not take "
      "the node list of host \"fc\" (zabbix reply: items failed: processed: 0; failed: 1): its "
      "names stay untold]\n"
      "[INFO][delivery.cpp:330]2026/12/17 03:00:00 [kept until 2026/12/17 03:02:00, not sent, "
      "as the server did not take the node list of host \"fc\"; keys: "
      "\"fusioncube.node.cpu[n0]\" \"fusioncube.node.memory[n0]\" kept: /s/b.req]\n"
      "[INFO][delivery.cpp:310]2026/12/17 03:01:00 [kept until 2026/12/17 03:03:00, as the "
      "server has not yet made these items: zabbix reply: items failed: processed: 0; failed: 7; "
      "total: 7; keys sent: \"fusioncube.node.cpu[n1]\" (...) kept: /s/c.req]\n"
      "[ERROR][delivery.cpp:264]2026/12/17 03:04:00 [发送失败: not sent, the server refuses the "
      "node list of host \"fc\" itself: link the discovery template to the host; keys: "
      "\"fusioncube.node.cpu[n0]\" \"fusioncube.node.memory[n0]\" values dropped: 2]\n"
      "[ERROR][monitor_discovery.cpp:60]2026/12/17 03:05:00 [discovery registry: /s/.discovery: "
      "another run held the lock for 2000 ms]\n";
  const DayDeliveries day = CountDeliveries(text);
  EXPECT_EQ(day.Static.Values, 1u + 1u);
  EXPECT_EQ(day.Static.Waiting, 1u);
  EXPECT_EQ(day.Static.Dropped, 1u);
  EXPECT_EQ(day.Static.Keys, (std::vector<std::string>{"fusioncube.StoragePool01"}));
  EXPECT_EQ(day.Discovered.Values, 7u + 2u);
  EXPECT_EQ(day.Discovered.Waiting, 7u);
  EXPECT_EQ(day.Discovered.Dropped, 2u);
  EXPECT_EQ(day.Discovered.Keys,
            (std::vector<std::string>{"fusioncube.node.cpu[n0]", "fusioncube.node.memory[n0]",
                                      "fusioncube.node.cpu[n1]"}));
  EXPECT_EQ(day.ListsRefused, 1u);
  EXPECT_EQ(day.HeldUnsent, 2u);
  EXPECT_EQ(day.Kept, 3u);
  EXPECT_EQ(day.Failed, 2u);
  EXPECT_EQ(day.RegistryProblems, 1u);
  EXPECT_EQ(day.LastRegistryProblem, "/s/.discovery: another run held the lock for 2000 ms");
}

// The entries of one delivery each, as runs write them.
std::string sent(std::string_view host, std::string_view key) {
  return "[DEBUG][monitor.cpp:39]2026/12/17 03:00:00 [zabbix sender data: [{" + std::string(host) +
         " " + std::string(key) + " 1 1797476400}]]\n";
}
std::string refused(std::string_view key) {
  return "[ERROR][delivery.cpp:366]2026/12/17 03:00:00 [发送失败: zabbix reply: items failed: "
         "processed: 0; failed: 1; total: 1; keys sent: \"" +
         std::string(key) + "\" (the server does not say which it refused)]\n";
}
std::string keptToWait(std::string_view key) {
  return "[INFO][delivery.cpp:385]2026/12/17 03:00:00 [kept until 2026/12/17 03:02:00, as the "
         "server may not have loaded these items yet: zabbix reply: items failed: processed: 0; "
         "failed: 1; total: 1; keys sent: \"" +
         std::string(key) + "\" (the server does not say which it refused) kept: /s/a.req]\n";
}
std::string droppedAfterWait(std::string_view key) {
  return "[ERROR][delivery.cpp:301]2026/12/17 03:02:01 [发送失败: zabbix reply: items failed: "
         "processed: 0; failed: 1; total: 1; keys sent: \"" +
         std::string(key) +
         "\" (the server does not say which it refused) values dropped: 1, refused again after "
         "its wait: the server has no such item for the host]\n";
}
const std::string kUnreached =
    "[ERROR][delivery.cpp:375]2026/12/17 03:00:00 [发送失败: dial tcp 127.0.0.1:1: connect: "
    "connection refused]\n";

// A refusal is history once a later delivery that the server took carried
// its key for its host; anything less leaves it standing.
TEST(DayLog, ARefusalMendedByALaterDeliveryOfItsHostAndKeyNoLongerStands) {
  const struct {
    const char* name;
    std::string text;
    std::uint64_t standing;
    std::uint64_t mended;
  } cases[] = {
      {"taken later",
       sent("a", "fusioncube.k") + refused("fusioncube.k") + sent("a", "fusioncube.k"), 0, 1},
      {"refused again",
       sent("a", "fusioncube.k") + refused("fusioncube.k") + sent("a", "fusioncube.k") +
           refused("fusioncube.k"),
       2, 0},
      {"another host taken",
       sent("a", "fusioncube.k") + refused("fusioncube.k") + sent("b", "fusioncube.k"), 1, 0},
      {"another key taken",
       sent("a", "fusioncube.k") + refused("fusioncube.k") + sent("a", "fusioncube.j"), 1, 0},
      {"taken only before",
       sent("a", "fusioncube.k") + sent("a", "fusioncube.k") + refused("fusioncube.k"), 1, 0},
      {"later one unreached",
       sent("a", "fusioncube.k") + refused("fusioncube.k") + sent("a", "fusioncube.k") + kUnreached,
       1, 0},
      {"kept, dropped, then taken",
       sent("a", "fusioncube.k") + keptToWait("fusioncube.k") + droppedAfterWait("fusioncube.k") +
           sent("a", "fusioncube.k"),
       0, 2},
      {"kept, dropped, nothing since",
       sent("a", "fusioncube.k") + keptToWait("fusioncube.k") + droppedAfterWait("fusioncube.k"), 2,
       0},
      {"host unknown", refused("fusioncube.k") + sent("a", "fusioncube.k"), 1, 0},
  };
  for (const auto& c : cases) {
    const DayDeliveries day = CountDeliveries(c.text);
    EXPECT_EQ(day.Static.Values, c.standing) << c.name;
    EXPECT_EQ(day.Mended, c.mended) << c.name;
    EXPECT_EQ(day.Refused, c.standing + c.mended - (c.text.find("kept until") != std::string::npos))
        << c.name << ": the day's refusals all the same";
  }
  const DayDeliveries mended = CountDeliveries(cases[0].text);
  EXPECT_EQ(mended.MendedKeys, (std::vector<std::string>{"fusioncube.k"}));
  EXPECT_TRUE(mended.Static.Keys.empty());
}

// The WARN entries of monitor runs that fired no rule, as the monitor
// writes them: counted, with the first few different ones named.
TEST(DayLog, CountsRunsThatFiredNoRuleAndNamesAFew) {
  std::string text;
  std::vector<std::string> had;
  for (const char* pool : {"pool-ssd-02", "pool-ssd-02", "archive", "cold", "spare"}) {
    const Args args = {"kestrin", "monitor", "fc", "1", pool, "x", "cluster-b"};
    const std::string message = monitor::NoRuleFired(args);
    text += "[WARN][monitor.cpp:99]2026/12/17 03:00:00 [" + message + "]\n";
    const std::string after = std::string(logging::label::kNoRuleFired) + " ";
    if (std::find(had.begin(), had.end(), message.substr(after.size())) == had.end()) {
      had.push_back(message.substr(after.size()));
    }
  }
  // Not such an entry: an argument that quotes the words.
  text +=
      "[INFO][monitor.cpp:41]2026/12/17 03:00:05 [参数4： [monitor: no rule fired, nothing "
      "sent: x]\n";
  const DayDeliveries day = CountDeliveries(text);
  EXPECT_EQ(day.NoRule, 5u);
  had.resize(3);
  EXPECT_EQ(day.NoRuleSamples, had);
  EXPECT_EQ(day.Failed, 0u);
}

TEST(DayLog, ALongFileIsReadFromItsEndWithoutTheCutLine) {
  const std::string path = ::testing::TempDir() + "kestrin-day-log-test.log";
  std::string text;
  for (int i = 0; i < 100; ++i) text += kRefused;
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const std::size_t line = std::string(kRefused).size();
  const auto day = ReadDayDeliveries(path, 10 * line + line / 2);
  ASSERT_TRUE(day.has_value());
  EXPECT_TRUE(day->Partial);
  EXPECT_EQ(day->Failed, 10);
  EXPECT_EQ(day->Refused, 20);
  const auto whole = ReadDayDeliveries(path, text.size());
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->Partial);
  EXPECT_EQ(whole->Failed, 100);
  std::remove(path.c_str());
  EXPECT_FALSE(ReadDayDeliveries(path, 100).has_value());
}

}  // namespace
}  // namespace kestrin
