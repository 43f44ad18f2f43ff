// Reading back, from the day's log, why each request was kept.
#include "kept/failures.h"

#include <gtest/gtest.h>

namespace kestrin::kept {
namespace {

// Request 1 has two entries, and only the later one's reason stands. The text from " kept: "
// onwards (the path and the tries count) is cut off, and the file is keyed by the last element of
// its path alone.
TEST(KeptFailures, TheLastEntryOfEachRequestGivesItsReason) {
  // The second line says "not kept" and names no file, so it adds nothing. The INFO entry keeps
  // its whole bracketed message as the reason, while the ERROR entries lose the words before their
  // first colon.
  const std::string text =
      "[ERROR][delivery.cpp:59]2026/12/17 03:00:02 [发送失败: dial tcp 127.0.0.1:1: connect: "
      "connection refused kept: /s/00000000000000000001-1-0.req]\n"
      "[ERROR][delivery.cpp:51]2026/12/17 03:00:03 [发送失败: dial tcp 127.0.0.1:1: connect: "
      "connection refused not kept: mkdir /s: permission denied]\n"
      "[INFO][delivery.cpp:385]2026/12/17 03:00:04 [kept until 2026/12/17 03:05:04, as the server "
      "may not have loaded these items yet: zabbix reply: items failed: processed: 0; failed: 1; "
      "total: 1 kept: /s/00000000000000000002-1-0.req]\n"
      "[ERROR][delivery.cpp:322]2026/12/17 03:01:00 [重发失败: zabbix reply: items failed: "
      "processed: 0; failed: 2; total: 2 kept: /s/00000000000000000001-1-0.req tries: 2]\n"
      "[ERROR][delivery.cpp:317]2026/12/17 03:02:00 [重发失败: zabbix reply: items failed: "
      "processed: 0; failed: 2; total: 2 set aside after tries: 5 values: 2 as: "
      "/s/.bad-00000000000000000003-1-0.req]\n"
      // Not the entry of a kept request: an argument that quotes the words.
      "[INFO][monitor.cpp:41]2026/12/17 03:03:00 [参数2： x]\n"
      "a line torn by a crash kept: /s/torn.req";
  // The set-aside entry ends with " set aside after tries: 5 values: 2 as: " and the path. Its
  // reason stops before " set aside", and its key is the .bad- name. The torn last line, with no
  // level or brackets, gives nothing.
  Failures failures;
  ReadFailures(text, failures);
  const Failures expected = {
      {"00000000000000000001-1-0.req",
       "zabbix reply: items failed: processed: 0; failed: 2; total: 2"},
      {"00000000000000000002-1-0.req",
       "kept until 2026/12/17 03:05:04, as the server may not have loaded these items yet: "
       "zabbix reply: items failed: processed: 0; failed: 1; total: 1"},
      {".bad-00000000000000000003-1-0.req",
       "zabbix reply: items failed: processed: 0; failed: 2; total: 2"},
  };
  EXPECT_EQ(failures, expected);
}

// ReadFailures adds to the map without clearing it. Reading the earlier day first and the later
// day second therefore leaves the later reason for r.req.
TEST(KeptFailures, ALaterDayReplacesAnEarlierOne) {
  Failures failures;
  ReadFailures("[ERROR][d.cpp:1]2026/12/16 23:59:00 [发送失败: timeout kept: /s/r.req]\n",
               failures);
  ReadFailures("[ERROR][d.cpp:1]2026/12/17 00:01:00 [重发失败: refused kept: /s/r.req tries: 1]\n",
               failures);
  EXPECT_EQ(failures, (Failures{{"r.req", "refused"}}));
}

}  // namespace
}  // namespace kestrin::kept
