#include "discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrin::discovery {
namespace {

namespace fs = std::filesystem;

const Settings kSettings{"", 1000, 100, 120};

std::vector<std::string> namesOf(const List& list) {
  std::vector<std::string> out;
  for (const Name& name : list.Names) out.push_back(name.Text);
  return out;
}

TEST(DiscoveryValue, IsTheWholeListAsLowLevelDiscoveryData) {
  const std::vector<Name> names = {{"CNA02"}, {"node07"}};
  EXPECT_EQ(DiscoveryValue(Rule::kNode, names), R"([{"{#NODE}":"CNA02"},{"{#NODE}":"node07"}])");
  const std::vector<Name> odd = {{"a\"b\\c"}};
  EXPECT_EQ(DiscoveryValue(Rule::kPool, odd), R"([{"{#POOL}":"a\"b\\c"}])");
  EXPECT_EQ(DiscoveryValue(Rule::kCluster, {}), "[]");
  EXPECT_EQ(DiscoveryKeyOf(Rule::kCluster), "fusioncube.cluster.discovery");
}

TEST(Update, ANewNameSendsTheWholeListAndAKnownOneNothing) {
  Registry registry;
  bool changed = false;
  const std::vector<Seen> first = {{Rule::kNode, "CNA02"}};
  auto steps = Update(registry, first, 1000, kSettings, changed);
  EXPECT_TRUE(changed);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Discovery, R"([{"{#NODE}":"CNA02"}])");
  EXPECT_EQ(steps[0].NotBefore, 1120);

  const std::vector<Seen> second = {{Rule::kNode, "node07"}, {Rule::kPool, "StoragePool01"}};
  steps = Update(registry, second, 1010, kSettings, changed);
  EXPECT_EQ(steps[0].Discovery, R"([{"{#NODE}":"CNA02"},{"{#NODE}":"node07"}])");
  EXPECT_EQ(steps[0].NotBefore, 1130);
  EXPECT_EQ(steps[1].Discovery, R"([{"{#POOL}":"StoragePool01"}])");

  // Known names within the refresh period: nothing to send, nothing to write.
  steps = Update(registry, first, 1050, kSettings, changed);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(steps[0].Discovery);
  EXPECT_EQ(steps[0].NotBefore, 1130);  // its list went out at 1010
  steps = Update(registry, first, 1130, Settings{"", 1000, 500, 120}, changed);
  EXPECT_FALSE(steps[0].Discovery);
  EXPECT_FALSE(steps[0].NotBefore);
}

TEST(Update, SendsTheListAgainAfterTheRefreshPeriod) {
  Registry registry;
  bool changed = false;
  const std::vector<Seen> seen = {{Rule::kCluster, "ManagementCluster1"}};
  Update(registry, seen, 1000, kSettings, changed);
  EXPECT_FALSE(Update(registry, seen, 1099, kSettings, changed)[0].Discovery);
  const auto steps = Update(registry, seen, 1100, kSettings, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(steps[0].Discovery, R"([{"{#CLUSTER}":"ManagementCluster1"}])");
  EXPECT_EQ(registry.Of(Rule::kCluster).Sent, 1100);
}

TEST(Update, ForgetsANameUnseenForTheForgettingTime) {
  Registry registry;
  bool changed = false;
  Update(registry, std::vector<Seen>{{Rule::kNode, "old"}}, 1000, kSettings, changed);
  // Seen again now and then: its last-seen time moves on, in steps of a
  // sixteenth of the forgetting time, and it stays.
  for (std::int64_t now = 1050; now <= 3000; now += 50) {
    Update(registry, std::vector<Seen>{{Rule::kNode, "old"}}, now, kSettings, changed);
  }
  Update(registry, std::vector<Seen>{{Rule::kNode, "new"}}, 3500, kSettings, changed);
  EXPECT_THAT(namesOf(registry.Of(Rule::kNode)), ::testing::ElementsAre("old", "new"));
  // Unseen since 3000: gone once 1000 s have passed, and the next list omits it.
  auto steps = Update(registry, std::vector<Seen>{{Rule::kNode, "new"}}, 4000, kSettings, changed);
  EXPECT_THAT(namesOf(registry.Of(Rule::kNode)), ::testing::ElementsAre("old", "new"));
  steps = Update(registry, std::vector<Seen>{{Rule::kNode, "new"}}, 4051, kSettings, changed);
  EXPECT_TRUE(changed);
  EXPECT_THAT(namesOf(registry.Of(Rule::kNode)), ::testing::ElementsAre("new"));
  steps = Update(registry, std::vector<Seen>{{Rule::kNode, "new"}}, 5000, kSettings, changed);
  EXPECT_EQ(steps[0].Discovery, R"([{"{#NODE}":"new"}])");
}

TEST(Update, RefusesANewNameWhenItsListIsFull) {
  Registry registry;
  for (std::size_t i = 0; i < kMaxNames; ++i) {
    registry.Of(Rule::kPool).Names.push_back({"p" + std::to_string(i), 1000, 1000, true});
  }
  registry.Of(Rule::kPool).Sent = 1000;
  bool changed = false;
  const auto steps =
      Update(registry, std::vector<Seen>{{Rule::kPool, "p-new"}, {Rule::kPool, "p7"}}, 1001,
             kSettings, changed);
  ASSERT_TRUE(steps[0].Refused);
  EXPECT_THAT(steps[0].Refused->Message(), ::testing::HasSubstr("holds 256 names"));
  EXPECT_FALSE(steps[0].Discovery);
  EXPECT_FALSE(steps[1].Refused);  // a known name of the full list is as before
  EXPECT_EQ(registry.Of(Rule::kPool).Names.size(), kMaxNames);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kestrin-discovery-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root = templ;
    settings = {(root / "spool" / ".discovery").string(), 1000, 100, 120};
  }
  void TearDown() override { fs::remove_all(root); }

  Noted note(const std::string& host, Rule rule, const std::string& name, std::int64_t now) {
    const std::vector<Seen> seen = {{rule, name}};
    return Note(settings, host, seen, now);
  }

  fs::path file(const std::string& host) const { return fs::path(settings.Dir) / FileNameOf(host); }

  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root;
  Settings settings;
};

TEST_F(Files, KeepsTheListsOfEachHostInItsOwnFile) {
  Noted noted = note("fc-01", Rule::kNode, "CNA02", 1000);
  EXPECT_TRUE(noted.Problems.empty());
  EXPECT_TRUE(noted.Steps[0].Discovery);
  EXPECT_EQ(fs::status(settings.Dir).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(note("fc-02", Rule::kNode, "CNA02", 1000).Steps[0].Discovery);
  noted = note("fc-01", Rule::kNode, "CNA02", 1001);
  EXPECT_TRUE(noted.Problems.empty());
  EXPECT_FALSE(noted.Steps[0].Discovery);
  const auto registry = Parse(read(file("fc-01")), "fc-01");
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  EXPECT_THAT(namesOf(registry->Of(Rule::kNode)), ::testing::ElementsAre("CNA02"));
}

TEST_F(Files, AKnownNameLeavesTheFileAsItWas) {
  note("fc-01", Rule::kNode, "CNA02", 1000);
  struct stat before;
  ASSERT_EQ(::stat(file("fc-01").c_str(), &before), 0);
  note("fc-01", Rule::kNode, "CNA02", 1010);
  struct stat after;
  ASSERT_EQ(::stat(file("fc-01").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
}

TEST_F(Files, RebuildsAFileThatIsNoRegistry) {
  note("fc-01", Rule::kNode, "CNA02", 1000);
  for (const std::string& junk : {std::string("kestrin-discovery 1\nhost 00\nend\n"),
                                  std::string("\x7f"
                                              "ELF\x02\x01"),
                                  std::string()}) {
    std::ofstream(file("fc-01"), std::ios::binary | std::ios::trunc) << junk;
    const Noted noted = note("fc-01", Rule::kNode, "node07", 1001);
    ASSERT_EQ(noted.Problems.size(), 1u);
    EXPECT_THAT(noted.Problems[0].Message(),
                ::testing::StartsWith("rebuilt: " + file("fc-01").string()));
    // The list starts anew from what this run saw.
    EXPECT_EQ(noted.Steps[0].Discovery, R"([{"{#NODE}":"node07"}])");
    EXPECT_TRUE(Parse(read(file("fc-01")), "fc-01").has_value());
    fs::remove(file("fc-01"));
  }
}

TEST_F(Files, NeverOpensANamedPipeOrFollowsALink) {
  note("fc-01", Rule::kNode, "CNA02", 1000);
  fs::remove(file("fc-01"));
  ASSERT_EQ(::mkfifo(file("fc-01").c_str(), 0600), 0);  // would block a reader
  Noted noted = note("fc-01", Rule::kNode, "CNA02", 1001);
  ASSERT_EQ(noted.Problems.size(), 1u);
  EXPECT_THAT(noted.Problems[0].Message(), ::testing::HasSubstr("not a regular file"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file("fc-01"))));

  const fs::path outside = root / "outside";
  std::ofstream(outside) << "kept";
  fs::remove(file("fc-01"));
  fs::create_symlink(outside, file("fc-01"));
  noted = note("fc-01", Rule::kNode, "CNA02", 1002);
  ASSERT_EQ(noted.Problems.size(), 1u);
  EXPECT_EQ(read(outside), "kept");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file("fc-01"))));
}

TEST_F(Files, RefusesADirectoryOthersMayWriteInto) {
  note("fc-01", Rule::kNode, "CNA02", 1000);
  fs::permissions(settings.Dir, fs::perms::group_write, fs::perm_options::add);
  const Noted noted = note("fc-01", Rule::kNode, "node07", 1001);
  ASSERT_EQ(noted.Problems.size(), 1u);
  EXPECT_THAT(noted.Problems[0].Message(), ::testing::HasSubstr("writable by its group"));
  EXPECT_FALSE(noted.Steps[0].Discovery);
  EXPECT_FALSE(Probe(settings.Dir).has_value());
}

TEST_F(Files, ProbeCountsTheHostsAndMakesNothing) {
  auto survey = Probe(settings.Dir);
  ASSERT_TRUE(survey.has_value()) << survey.error().Message();
  EXPECT_TRUE(survey->Absent);
  EXPECT_FALSE(fs::exists(root / "spool"));
  note("fc-01", Rule::kNode, "CNA02", 1000);
  note("fc-02", Rule::kPool, "StoragePool01", 1000);
  survey = Probe(settings.Dir);
  ASSERT_TRUE(survey.has_value());
  EXPECT_EQ(survey->Hosts, 2u);
}

// Runs at once, each with a name of its own for one host: every name ends
// up in the list, and every run's discovery value holds its own name.
TEST_F(Files, RunsAtOnceLoseNoName) {
  constexpr int kRuns = 24;
  std::vector<pid_t> children;
  int pipes[kRuns][2];
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string name = "node" + std::to_string(i);
      const Noted noted = note("fc-01", Rule::kNode, name, 1000);
      const bool ok = noted.Problems.empty() && noted.Steps[0].Discovery &&
                      noted.Steps[0].Discovery->find("\"" + name + "\"") != std::string::npos;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto registry = Parse(read(file("fc-01")), "fc-01");
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  auto names = namesOf(registry->Of(Rule::kNode));
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kRuns; ++i) expected.push_back("node" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace kestrin::discovery
