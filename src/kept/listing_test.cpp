// The lines of `kestrin kept`, over records as the spool gives them.
#include "kept/listing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kestrin::kept {
namespace {

// Times of day show in the local zone: UTC here, so that they read the same
// on every machine.
class KeptListing : public ::testing::Test {
 protected:
  // Saves any TZ so that TearDown can restore it, then sets UTC and calls tzset, so the local
  // times in the expected strings are UTC.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Restores TZ as it was, unsetting it when there was none, and calls tzset again so that later
  // tests in the process see the usual zone.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // 2026/12/17 03:00:00 UTC.
  static constexpr std::int64_t kNow = 1797476400;

  // As the expected output shows, each record is name, items, marks (tries, not before), change
  // time and bytes, and each item is host, key, value, clock and ns.
  static spool::Contents contents() {
    spool::Contents c;
    // The first request holds two values, one under a key with a blank and one whose value has
    // quotes and a line feed. It waits until 90 seconds past kNow.
    c.Requests.push_back({"00000000000000000001-7-0.req",
                          {{"fc-br-03", "fusioncube.StoragePool0", "17003.5", kNow - 600, 0},
                           {"fc-br-03", "fusioncube.Mem[node 2]", "say \"hi\"\n", kNow - 600, 5}},
                          {2, kNow + 90},
                          kNow - 60,
                          400});
    // Empty marks give NotBefore 0, so the line reads "sent by the next run". There is no failure
    // for this request, so its change time shows instead.
    c.Requests.push_back({"00000000000000000002-7-0.req",
                          {{"fc-br-04", "fusioncube.ManagementCluster", "1", kNow - 30, 0}},
                          {},
                          kNow - 30,
                          100});
    // A NotBefore ten seconds before kNow makes this request "due since".
    c.Requests.push_back({"00000000000000000003-7-0.req",
                          {{"fc-br-05", "fusioncube.node[CNA01]", "3", kNow - 20, 0}},
                          {1, kNow - 10},
                          kNow - 20,
                          100});
    // A set-aside file with one item lists like a value, but reads "never sent".
    c.SetAside.push_back({".bad-00000000000000000000-7-0.req",
                          {{"fc-br-06", "fusioncube.StoragePool0", "9", kNow - 7200, 0}},
                          {5, 0},
                          kNow - 3600,
                          90});
    // A set-aside file with no items and 5 bytes: the text form prints its size, and the JSON form
    // prints a bytes member.
    c.SetAside.push_back({".bad-junk.req", {}, {}, kNow - 86400, 5});
    return c;
  }

  // Keyed by file name, as ReadFailures gives them; the second request has no entry.
  static Failures failures() {
    return {{"00000000000000000001-7-0.req", "zabbix reply: items failed: failed: 2"},
            {"00000000000000000003-7-0.req", "dial tcp 10.0.0.1:10051: connect: timed out"},
            {".bad-00000000000000000000-7-0.req", "refused again"}};
  }

 private:
  // Stays empty when TZ was unset before the test.
  std::optional<std::string> saved_;
};

// The last line counts 4 values, those of the 3 kept requests only; the set-aside item is not
// among them, and 2 files are counted as set aside.
TEST_F(KeptListing, APersonReadsEachValueWithItsTriesWaitAndLastFailure) {
  EXPECT_EQ(Lines(contents(), failures(), kNow, Form::kText),
            "fc-br-03 fusioncube.StoragePool0 \"17003.5\" at 2026/12/17 02:50:00; tries 2; waits "
            "until 2026/12/17 03:01:30 (90 seconds); last failure: zabbix reply: items failed: "
            "failed: 2; request 00000000000000000001-7-0.req\n"
            "fc-br-03 \"fusioncube.Mem[node 2]\" \"say \\\"hi\\\"\\n\" at 2026/12/17 02:50:00; "
            "tries 2; waits until 2026/12/17 03:01:30 (90 seconds); last failure: zabbix reply: "
            "items failed: failed: 2; request 00000000000000000001-7-0.req\n"
            "fc-br-04 fusioncube.ManagementCluster \"1\" at 2026/12/17 02:59:30; tries 0; sent by "
            "the next run; last failure: not in the log of 2026/12/17 02:59:30; request "
            "00000000000000000002-7-0.req\n"
            "fc-br-05 fusioncube.node[CNA01] \"3\" at 2026/12/17 02:59:40; tries 1; due since "
            "2026/12/17 02:59:50; last failure: dial tcp 10.0.0.1:10051: connect: timed out; "
            "request 00000000000000000003-7-0.req\n"
            "set aside .bad-00000000000000000000-7-0.req: fc-br-06 fusioncube.StoragePool0 \"9\" "
            "at 2026/12/17 01:00:00; tries 5; never sent; last failure: refused again\n"
            "set aside .bad-junk.req: 5 bytes since 2026/12/16 03:00:00, no whole request, never "
            "sent\n"
            "4 values kept in 3 requests, 2 files set aside (.bad-*), never sent\n");
}

// Six lines are expected: four kept values, one set-aside value and one object for the itemless
// file. Each object must end in a line feed, or the assertion stops the loop.
TEST_F(KeptListing, AScriptReadsOneJsonObjectPerValue) {
  const std::string json = Lines(contents(), failures(), kNow, Form::kJson);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < json.size();) {
    const std::size_t nl = json.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "every object ends its line";
    lines.push_back(json.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << json;
  // lines[1] is the second value of the first request. not_before is kNow + 90 and changed is kNow
  // - 60, both as raw seconds, beside the time text.
  EXPECT_EQ(lines[1],
            "{\"host\":\"fc-br-03\",\"key\":\"fusioncube.Mem[node 2]\",\"value\":\"say "
            "\\\"hi\\\"\\n\",\"clock\":1797475800,\"ns\":5,\"time\":\"2026/12/17 "
            "02:50:00\",\"tries\":2,\"not_before\":1797476490,\"request\":\"00000000000000000001-"
            "7-0.req\",\"set_aside\":false,\"changed\":1797476340,\"failure\":\"zabbix reply: "
            "items failed: failed: 2\"}");
  // lines[4] is the single item of the first set-aside file.
  EXPECT_NE(lines[4].find("\"set_aside\":true"), std::string::npos);
  // The itemless file carries no host, key or tries. Its failure is an empty string, since the map
  // has no entry for it.
  EXPECT_EQ(lines[5],
            "{\"request\":\".bad-junk.req\",\"set_aside\":true,\"bytes\":5,\"changed\":1797390000,"
            "\"failure\":\"\"}");
}

TEST_F(KeptListing, AnEmptySpoolSaysSoToAPersonAndNothingToAScript) {
  // With empty contents and failures, text gives only the fixed line and JSON gives nothing.
  EXPECT_EQ(Lines({}, {}, kNow, Form::kText), "nothing kept\n");
  EXPECT_EQ(Lines({}, {}, kNow, Form::kJson), "");
}

}  // namespace
}  // namespace kestrin::kept
