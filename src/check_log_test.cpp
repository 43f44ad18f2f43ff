// Counting what the day's log says of the deliveries.
#include "check_log.h"

#include <gtest/gtest.h>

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
