// The monitor mode with discovery on, through the built binary: the
// requests a local receiver gets, and the registry they leave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include "receiver.h"
#include "sandbox.h"

namespace kestrin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Item = std::pair<std::string, std::string>;  // key, value as it is written in JSON
using Request = std::vector<Item>;

std::string bodyOf(const std::string& host, const Request& items) {
  std::string body = R"({"request":"sender data","data":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ",";
    body += R"({"host":")" + host + R"(","key":")" + items[i].first + R"(","value":")" +
            items[i].second + R"(","clock":C,"ns":N})";
  }
  return body + R"(],"clock":C})";
}

// The JSON of one connection's bytes, clocks as "C" and nanoseconds as "N".
std::string masked(const std::string& bytes) {
  if (bytes.size() < 13) return bytes;
  static const std::regex clock(R"("clock":-?[0-9]+)");
  static const std::regex ns(R"("ns":[0-9]+)");
  return std::regex_replace(std::regex_replace(bytes.substr(13), clock, R"("clock":C)"), ns,
                            R"("ns":N)");
}

std::vector<std::string> bodies(const std::vector<std::string>& connections) {
  std::vector<std::string> out;
  for (const std::string& bytes : connections) out.push_back(masked(bytes));
  return out;
}

std::vector<std::string> errors(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [](const std::string& e) { return e.starts_with("ERROR "); });
  return out;
}

// Positions 2 to 11: every rule fires; the node's name needs quotes in a key.
const std::vector<std::string> kAll = {
    "fc-01", "42", "StoragePool01", "CNA,10", "ManagementCluster1", "7", "8", "9", "10", "11"};

const Request kNodeValues = {{R"(fusioncube.node.cpu[\"CNA,10\"])", "ManagementCluster1"},
                             {R"(fusioncube.node.memory[\"CNA,10\"])", "42"},
                             {R"(fusioncube.node.net.in[\"CNA,10\"])", "StoragePool01"},
                             {R"(fusioncube.node.net.out[\"CNA,10\"])", "8"},
                             {R"(fusioncube.node.disk.in[\"CNA,10\"])", "9"},
                             {R"(fusioncube.node.disk.out[\"CNA,10\"])", "7"},
                             {R"(fusioncube.node.disk.perct[\"CNA,10\"])", "11"}};

class Discovery : public ::testing::Test {
 protected:
  void serve(std::map<std::string, std::string> keys) {
    receiver.emplace();
    keys.try_emplace("Host", "127.0.0.1");
    keys.try_emplace("Port", std::to_string(receiver->Port()));
    box.WriteSettings(keys);
  }
  std::map<std::string, std::string> on() const {
    return {{"Discovery", "1"}, {"SpoolPath", box.Path("spool").string()}};
  }
  RunResult run(std::vector<std::string> args) {
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    args.insert(args.begin(), "monitor");
    return box.Run(args);
  }

  Sandbox box;
  std::optional<Receiver> receiver;
};

TEST_F(Discovery, AFirstRunTellsTheServerOfEachNameBeforeItsValuesAndTheNextDoesNot) {
  serve(on());
  RunResult result = run(kAll);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(
      bodies(receiver->Finish()),
      ElementsAre(
          bodyOf("fc-01", {{"fusioncube.pool.discovery", R"([{\"{#POOL}\":\"StoragePool01\"}])"}}),
          bodyOf("fc-01", {{"fusioncube.pool[StoragePool01]", "42"}}),
          bodyOf("fc-01", {{"fusioncube.cluster.discovery",
                            R"([{\"{#CLUSTER}\":\"ManagementCluster1\"}])"}}),
          bodyOf("fc-01", {{"fusioncube.cluster.memory[ManagementCluster1]", "42"}}),
          bodyOf("fc-01", {{"fusioncube.node.discovery", R"([{\"{#NODE}\":\"CNA,10\"}])"}}),
          bodyOf("fc-01", kNodeValues)));
  EXPECT_THAT(errors(Entries(box.LogLines())), ElementsAre());

  // Known names: their values alone.
  serve(on());
  result = run(kAll);
  EXPECT_THAT(
      bodies(receiver->Finish()),
      ElementsAre(bodyOf("fc-01", {{"fusioncube.pool[StoragePool01]", "42"}}),
                  bodyOf("fc-01", {{"fusioncube.cluster.memory[ManagementCluster1]", "42"}}),
                  bodyOf("fc-01", kNodeValues)));

  // A new node: the whole node list goes out, the other rules' lists do not.
  serve(on());
  std::vector<std::string> other = kAll;
  other[3] = "node07";
  result = run(other);
  const std::vector<std::string> sent = bodies(receiver->Finish());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], bodyOf("fc-01", {{"fusioncube.node.discovery",
                                       R"([{\"{#NODE}\":\"CNA,10\"},{\"{#NODE}\":\"node07\"}])"}}));
  EXPECT_THAT(sent[3], HasSubstr(R"("key":"fusioncube.node.cpu[node07]")"));
  EXPECT_TRUE(box.Exists("spool/.discovery"));
}

TEST_F(Discovery, ANameNoKeyCanHoldIsRefusedAndTheOtherRulesGoOn) {
  serve(on());
  std::vector<std::string> args = kAll;
  args[3] = "x,0\\";  // would need quotes, and ends with a backslash
  EXPECT_EQ(run(args).status, 0);
  const std::vector<std::string> sent = bodies(receiver->Finish());
  ASSERT_EQ(sent.size(), 4u);  // pool and cluster, each with its discovery value
  EXPECT_THAT(sent[3], HasSubstr("fusioncube.cluster.memory"));
  const std::vector<std::string> found = errors(Entries(box.LogLines()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0], HasSubstr(R"(node name "x,0\\" refused, it needs double quotes)"));
  EXPECT_THAT(found[0], HasSubstr("its values are not sent"));
}

TEST_F(Discovery, WithoutSpoolPathTodaysKeysGoWithAnError) {
  serve({{"Discovery", "1"}});
  EXPECT_EQ(run(kAll).status, 0);
  const std::vector<std::string> sent = bodies(receiver->Finish());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], bodyOf("fc-01", {{"fusioncube.StoragePool01", "42"}}));
  const std::vector<std::string> found = errors(Entries(box.LogLines()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0], HasSubstr("Discovery = 1 needs SpoolPath"));
}

// Discovery off, whatever the other discovery keys say: the requests and the
// log are those of a run without any of the keys, and no registry is made.
TEST_F(Discovery, OffIsTodaysRunByteForByte) {
  const auto runWith = [&](std::map<std::string, std::string> keys) {
    keys.try_emplace("SpoolPath", box.Path("spool").string());
    serve(keys);
    run(kAll);
    // The DEBUG entries show the values' clocks.
    static const std::regex clock(R"(\b[0-9]{10}\})");
    std::vector<std::string> lines;
    for (const std::string& line : box.LogLines()) {
      lines.push_back(std::regex_replace(MaskTime(line), clock, "C}"));
    }
    return std::make_pair(bodies(receiver->Finish()), lines);
  };
  const auto today = runWith({});
  ASSERT_EQ(today.first.size(), 3u);
  EXPECT_EQ(today.first[0], bodyOf("fc-01", {{"fusioncube.StoragePool01", "42"}}));
  for (const std::string off : {"0", "2", "yes"}) {
    EXPECT_EQ(runWith({{"Discovery", off},
                       {"DiscoveryForget", "1"},
                       {"DiscoveryRefresh", "1"},
                       {"DiscoveryWait", "1"}}),
              today)
        << off;
  }
  EXPECT_FALSE(box.Exists("spool/.discovery"));
}

TEST_F(Discovery, CheckSaysWhetherTheRegistryCanBeUsed) {
  serve({{"Discovery", "1"}});
  RunResult result = box.Run({"check"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("problem   Discovery = 1 needs SpoolPath"));

  serve(on());
  result = box.Run({"check"});
  EXPECT_THAT(result.out, HasSubstr("/.discovery is usable by user "));
  EXPECT_THAT(result.out, HasSubstr("it does not exist yet, the first monitor run makes it"));
  run(kAll);
  std::filesystem::permissions(box.Path("spool/.discovery"), std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  result = box.Run({"check"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("/.discovery: writable by its group or by others, not used"));

  // Off, check says nothing of it.
  serve({{"Discovery", "0"}, {"SpoolPath", box.Path("spool").string()}});
  EXPECT_THAT(box.Run({"check"}).out, ::testing::Not(HasSubstr("discovery")));
}

}  // namespace
}  // namespace kestrin::testing
