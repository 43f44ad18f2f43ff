/*
 * Tests the discovery lists in two layers. The first tests drive Update, StepOf, MarkTold,
 * MarkUntold and the timing helpers on an in-memory Registry with made-up clocks, tracing when a
 * list goes out and how long values are held. The Files fixture then runs Note, Told, Untell and
 * Probe against a fresh directory per test. These cases include files planted in place of a
 * registry, a lock held by a forked process, and two dozen forked runs noting names at once.
 */
#include "discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrin::discovery {
namespace {

namespace fs = std::filesystem;

// Forget 1000, Refresh 100 and Wait 120 with no Retry, and no directory since only in-memory tests
// use it; so a seen name's time is rewritten once it is 62 s old.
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

// The value of the one announcement of `plan`, or "" when there is none.
std::string announced(const Plan& plan) {
  // Two or more announcements also give "", so a test expecting several reads Announcements
  // itself.
  return plan.Announcements.size() == 1 ? plan.Announcements[0].Value : "";
}

TEST(Update, ANameCountsAsToldOnlyOnceTheServerTookItsList) {
  Registry registry;
  bool changed = false;
  const std::vector<Seen> first = {{Rule::kNode, "CNA02"}};
  // At 1000 the new name changes the registry and is untold, so its list goes out; it has no
  // NotBefore, which only told names get.
  Plan plan = Update(registry, first, 1000, kSettings, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(announced(plan), R"([{"{#NODE}":"CNA02"}])");
  EXPECT_TRUE(plan.Steps[0].Untold);
  EXPECT_FALSE(plan.Steps[0].NotBefore);

  // Refused, or never delivered: the next run offers the list again, with a
  // name met since.
  const std::vector<Seen> second = {{Rule::kNode, "node07"}, {Rule::kPool, "StoragePool01"}};
  // At 1010 nothing was marked told, so the node list goes again, now with node07 beside CNA02,
  // and the pool list follows it in the order of the Seen.
  plan = Update(registry, second, 1010, kSettings, changed);
  ASSERT_EQ(plan.Announcements.size(), 2u);
  EXPECT_EQ(plan.Announcements[0].Value, R"([{"{#NODE}":"CNA02"},{"{#NODE}":"node07"}])");
  EXPECT_EQ(plan.Announcements[0].Names, (std::vector<std::string>{"CNA02", "node07"}));
  EXPECT_EQ(plan.Announcements[1].Value, R"([{"{#POOL}":"StoragePool01"}])");
  // At 1011 the first name alone is still untold, so its list is offered again.
  EXPECT_FALSE(announced(Update(registry, first, 1011, kSettings, changed)).empty());

  // Taken at 1012 without node07: it alone is still untold.
  MarkTold(registry, {Rule::kNode, "", {"CNA02"}}, 1012);
  // At 1020 CNA02 is told and its time is 20 s old, under 62, so nothing is written; NotBefore is
  // Sent 1012 plus Wait 120, which is 1132.
  plan = Update(registry, first, 1020, kSettings, changed);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(plan.Announcements.empty());
  EXPECT_FALSE(plan.Steps[0].Untold);
  EXPECT_EQ(plan.Steps[0].NotBefore, 1132);  // its items may be missing until then
  // node07 stayed untold, so meeting it sends the list again with both names.
  plan = Update(registry, std::vector<Seen>{{Rule::kNode, "node07"}}, 1020, kSettings, changed);
  EXPECT_TRUE(plan.Steps[0].Untold);
  EXPECT_EQ(announced(plan), R"([{"{#NODE}":"CNA02"},{"{#NODE}":"node07"}])");
  // At 1132, which is Sent 1012 plus Wait, the hold is over and NotBefore is empty.
  EXPECT_FALSE(
      Update(registry, first, 1132, Settings{"", 1000, 500, 120}, changed).Steps[0].NotBefore);
}

// Both Seen name the same rule, so one announcement holds a and b and both steps wait on it.
TEST(Update, TwoNamesOfOneListShareOneAnnouncementOfBoth) {
  Registry registry;
  bool changed = false;
  const Plan plan = Update(registry, std::vector<Seen>{{Rule::kNode, "a"}, {Rule::kNode, "b"}},
                           1000, kSettings, changed);
  EXPECT_EQ(announced(plan), R"([{"{#NODE}":"a"},{"{#NODE}":"b"}])");
  EXPECT_TRUE(plan.Steps[0].Untold && plan.Steps[1].Untold);
}

// Told at 1000 with Refresh 100: a run at 1099 sends nothing, and one at 1100 sends the list
// again, yet the told name's step is not Untold.
TEST(Update, SendsTheListAgainAfterTheRefreshPeriodWithoutHoldingItsValues) {
  Registry registry;
  bool changed = false;
  const std::vector<Seen> seen = {{Rule::kCluster, "ManagementCluster1"}};
  const Plan first = Update(registry, seen, 1000, kSettings, changed);
  MarkTold(registry, first.Announcements[0], 1000);
  EXPECT_TRUE(Update(registry, seen, 1099, kSettings, changed).Announcements.empty());
  const Plan plan = Update(registry, seen, 1100, kSettings, changed);
  EXPECT_EQ(announced(plan), R"([{"{#CLUSTER}":"ManagementCluster1"}])");
  EXPECT_FALSE(plan.Steps[0].Untold) << "a told name's values need not wait for a refresh";
}

// With Retry, a new name's values are held back Retry after their list was
// taken, and refused meanwhile they go again at doubling gaps up to Wait,
// after which the one wait of Wait is over; without it, or with one no
// shorter than Wait, they wait Wait whole.
TEST(RetryAt, DoublesTheGapUpToTheWait) {
  // Retry 10 with Wait 120 from sent 1000 gives tries at 1010, 1030 and 1070 and a capped 1120;
  // from 1120 on the wait is over and there is none.
  const Settings retry{"", 1000, 100, 120, 10};
  const struct {
    std::int64_t now;
    std::optional<std::int64_t> at;
  } rows[] = {
      {1000, 1010}, {1009, 1010},         {1010, 1030},         {1029, 1030},
      {1030, 1070}, {1069, 1070},         {1070, 1120},  // 1150 is past the wait: its end
      {1119, 1120}, {1120, std::nullopt}, {5000, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RetryAt(1000, row.now, retry), row.at) << row.now;
  }
  // A Retry of 0, below 0, equal to Wait or beyond it gives no early tries and the whole wait,
  // ending at 1120.
  for (const std::int64_t off : {0, -5, 120, 500}) {
    const Settings settings{"", 1000, 100, 120, off};
    EXPECT_EQ(RetryAt(1000, 1000, settings), std::nullopt) << off;
    EXPECT_EQ(HeldUntil(1000, settings), 1120) << off;
  }
  EXPECT_EQ(HeldUntil(1000, retry), 1010);
}

TEST(Update, WithRetryATaughtNamesValuesAreHeldBackOnlyThatLong) {
  const Settings settings{"", 1000, 500, 120, 10};
  Registry registry;
  bool changed = false;
  const std::vector<Seen> seen = {{Rule::kNode, "CNA02"}};
  MarkTold(registry, Update(registry, seen, 1000, settings, changed).Announcements[0], 1000);
  // With the list told at 1000: at 1005 values wait until 1010 and a refusal goes again then; at
  // 1015 they go, with 1030 as the next try; at 1120 Wait is over and neither is given.
  Step step = Update(registry, seen, 1005, settings, changed).Steps[0];
  EXPECT_EQ(step.NotBefore, 1010);
  EXPECT_EQ(step.RetryAt, 1010);
  step = Update(registry, seen, 1015, settings, changed).Steps[0];
  EXPECT_FALSE(step.NotBefore) << "held back no longer: it goes";
  EXPECT_EQ(step.RetryAt, 1030) << "and refused, it goes again then";
  step = Update(registry, seen, 1120, settings, changed).Steps[0];
  EXPECT_FALSE(step.NotBefore || step.RetryAt) << "a refusal now says the server lost the list";
  EXPECT_FALSE(Update(registry, seen, 1005, kSettings, changed).Steps[0].RetryAt)
      << "no Retry: no early re-tries";
}

// Values refused after their list had time to make their items: the server
// has lost the list, and it goes out again, at most once per Wait.
TEST(MarkUntold, MakesAListToldWaitAgoUntold) {
  // Forget and Refresh are large so that only Wait decides; the list is told at 1000, so it may be
  // made untold from 1120 on.
  const Settings settings{"", 100000, 100000, 120};
  Registry registry;
  bool changed = false;
  const std::vector<Seen> seen = {{Rule::kPool, "StoragePool01"}};
  MarkTold(registry, Update(registry, seen, 1000, settings, changed).Announcements[0], 1000);
  EXPECT_FALSE(MarkUntold(registry, Rule::kPool, 1119, settings)) << "its items may be missing";
  EXPECT_TRUE(Update(registry, seen, 1119, settings, changed).Announcements.empty());
  EXPECT_TRUE(MarkUntold(registry, Rule::kPool, 1120, settings));
  EXPECT_FALSE(MarkUntold(registry, Rule::kPool, 1121, settings)) << "untold already";
  const Plan plan = Update(registry, seen, 1121, settings, changed);
  EXPECT_EQ(announced(plan), R"([{"{#POOL}":"StoragePool01"}])");
  EXPECT_TRUE(plan.Steps[0].Untold);
  MarkTold(registry, plan.Announcements[0], 1122);
  // Told again at 1122, the list cannot be made untold before 1242.
  EXPECT_FALSE(MarkUntold(registry, Rule::kPool, 1200, settings)) << "once per Wait";
}

TEST(Update, ForgetsANameUnseenForTheForgettingTime) {
  Registry registry;
  bool changed = false;
  Update(registry, std::vector<Seen>{{Rule::kNode, "old"}}, 1000, kSettings, changed);
  // Seen again now and then: its last-seen time moves on, in steps of a
  // sixteenth of the forgetting time, and it stays.
  for (std::int64_t now = 1050; now <= 3000; now += 50) {
    // The name is touched at 1100, 1200 and so on, each time 100 s after the last write, since 50
    // s is under the 62 s step; the last write is at 3000.
    Update(registry, std::vector<Seen>{{Rule::kNode, "old"}}, now, kSettings, changed);
  }
  Update(registry, std::vector<Seen>{{Rule::kNode, "new"}}, 3500, kSettings, changed);
  EXPECT_THAT(namesOf(registry.Of(Rule::kNode)), ::testing::ElementsAre("old", "new"));
  // Unseen since 3000: gone once 1000 s have passed, and the next list omits it.
  Update(registry, std::vector<Seen>{{Rule::kNode, "new"}}, 4000, kSettings, changed);
  // At 4000, old has been unseen for exactly 1000 s, not more, so it stays.
  EXPECT_THAT(namesOf(registry.Of(Rule::kNode)), ::testing::ElementsAre("old", "new"));
  // At 4051 it has been unseen for over 1000 s and goes, while new, never told, is announced
  // alone.
  const Plan plan =
      Update(registry, std::vector<Seen>{{Rule::kNode, "new"}}, 4051, kSettings, changed);
  EXPECT_TRUE(changed);
  EXPECT_THAT(namesOf(registry.Of(Rule::kNode)), ::testing::ElementsAre("new"));
  EXPECT_EQ(announced(plan), R"([{"{#NODE}":"new"}])");
}

TEST(Update, RefusesANewNameWhenItsListIsFull) {
  Registry registry;
  // Fills the pool list to kMaxNames told names sent at 1000, so at 1001 p7 needs no announcement
  // and only p-new meets the limit.
  for (std::size_t i = 0; i < kMaxNames; ++i) {
    registry.Of(Rule::kPool).Names.push_back({"p" + std::to_string(i), 1000, 1000, true});
  }
  registry.Of(Rule::kPool).Sent = 1000;
  bool changed = false;
  const Plan plan = Update(registry, std::vector<Seen>{{Rule::kPool, "p-new"}, {Rule::kPool, "p7"}},
                           1001, kSettings, changed);
  ASSERT_TRUE(plan.Steps[0].Refused);
  EXPECT_THAT(plan.Steps[0].Refused->Message(), ::testing::HasSubstr("holds 256 names"));
  EXPECT_TRUE(plan.Announcements.empty());
  EXPECT_FALSE(plan.Steps[1].Refused);  // a known name of the full list is as before
  EXPECT_EQ(registry.Of(Rule::kPool).Names.size(), kMaxNames);
}

class Files : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary root; the registry directory lies two levels below it and
  // does not exist until a run makes it.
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

  // Reads the whole file as bytes for Parse.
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
  ASSERT_EQ(noted.Planned.Announcements.size(), 1u);
  // The directory the first run made is owner-only, mode 0700.
  EXPECT_EQ(fs::status(settings.Dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(Told(settings, "fc-01", noted.Planned.Announcements[0], 1000), std::nullopt);
  // fc-02 has a file of its own, so CNA02 is untold there.
  EXPECT_FALSE(note("fc-02", Rule::kNode, "CNA02", 1000).Planned.Announcements.empty());
  noted = note("fc-01", Rule::kNode, "CNA02", 1001);
  EXPECT_TRUE(noted.Problems.empty());
  EXPECT_TRUE(noted.Planned.Announcements.empty());
  // Told at 1000 with Wait 120, the values are held until 1120.
  EXPECT_EQ(noted.Planned.Steps[0].NotBefore, 1120);
  const auto registry = Parse(read(file("fc-01")), "fc-01");
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  EXPECT_THAT(namesOf(registry->Of(Rule::kNode)), ::testing::ElementsAre("CNA02"));
  EXPECT_TRUE(registry->Of(Rule::kNode).Names[0].Told);
  // What Note returned in Now matches the file as written.
  EXPECT_EQ(noted.Now, registry);

  // Values refused past the wait: the list is untold, and goes out again.
  EXPECT_EQ(Untell(settings, "fc-01", Rule::kNode, 1120), std::nullopt);
  // Made untold at 1120, the list is sent again at 1121.
  noted = note("fc-01", Rule::kNode, "CNA02", 1121);
  EXPECT_FALSE(noted.Planned.Announcements.empty());
  EXPECT_TRUE(noted.Planned.Steps[0].Untold);
}

TEST_F(Files, AKnownNameLeavesTheFileAsItWas) {
  Told(settings, "fc-01", note("fc-01", Rule::kNode, "CNA02", 1000).Planned.Announcements[0], 1000);
  struct stat before;
  ASSERT_EQ(::stat(file("fc-01").c_str(), &before), 0);
  // At 1010 CNA02 is told and its time is only 10 s old, so nothing is written and the inode stays
  // the same.
  note("fc-01", Rule::kNode, "CNA02", 1010);
  struct stat after;
  ASSERT_EQ(::stat(file("fc-01").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
}

TEST_F(Files, RebuildsAFileThatIsNoRegistry) {
  note("fc-01", Rule::kNode, "CNA02", 1000);
  // Well formed but for one name longer than any key holds.
  Registry longName;
  longName.Host = "fc-01";
  // 2 << 20 is 2097152 characters, a name beyond any key's length.
  longName.Of(Rule::kPool).Names.push_back({std::string(2 << 20, 'p'), 1000, 1000, true});
  // Each content is written in place of the file. Each time, Note reports one problem starting
  // with rebuilt and the path; the rebuilt file parses and keeps only this run's node07, not
  // CNA02.
  for (const std::string& junk : {std::string("kestrin-discovery 1\nhost 00\nend\n"),
                                  std::string("\x7f"
                                              "ELF\x02\x01"),
                                  std::string(), Render(longName)}) {
    std::ofstream(file("fc-01"), std::ios::binary | std::ios::trunc) << junk;
    const Noted noted = note("fc-01", Rule::kNode, "node07", 1001);
    ASSERT_EQ(noted.Problems.size(), 1u);
    EXPECT_THAT(noted.Problems[0].Message(),
                ::testing::StartsWith("rebuilt: " + file("fc-01").string()));
    // The list starts anew from what this run saw.
    EXPECT_EQ(announced(noted.Planned), R"([{"{#NODE}":"node07"}])");
    EXPECT_TRUE(Parse(read(file("fc-01")), "fc-01").has_value());
    fs::remove(file("fc-01"));
  }
}

TEST_F(Files, NeverOpensANamedPipeOrFollowsALink) {
  note("fc-01", Rule::kNode, "CNA02", 1000);
  fs::remove(file("fc-01"));
  // A named pipe would block a read, so Note reports it as not a regular file and leaves a regular
  // file in its place.
  ASSERT_EQ(::mkfifo(file("fc-01").c_str(), 0600), 0);  // would block a reader
  Noted noted = note("fc-01", Rule::kNode, "CNA02", 1001);
  ASSERT_EQ(noted.Problems.size(), 1u);
  EXPECT_THAT(noted.Problems[0].Message(), ::testing::HasSubstr("not a regular file"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file("fc-01"))));

  const fs::path outside = root / "outside";
  std::ofstream(outside) << "kept";
  fs::remove(file("fc-01"));
  // A link to a file outside the directory: its target still reads kept, and the link itself is
  // replaced by a regular file.
  fs::create_symlink(outside, file("fc-01"));
  noted = note("fc-01", Rule::kNode, "CNA02", 1002);
  ASSERT_EQ(noted.Problems.size(), 1u);
  EXPECT_EQ(read(outside), "kept");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file("fc-01"))));
}

// What no run can replace is reported with what to do, and no list goes
// out without the names the file may hold: the run's names are Unnoted.
TEST_F(Files, ADirectoryInPlaceOfTheFileSendsNoListThatCouldShrink) {
  note("fc-01", Rule::kNode, "CNA02", 1000);
  fs::remove(file("fc-01"));
  fs::create_directory(file("fc-01"));
  std::ofstream(file("fc-01") / "inside") << "x";
  // A directory with an entry in it stands where the file was. Note gives one problem telling how
  // to remove it and no announcement, node07 is Unnoted, and Probe lists the path.
  const Noted noted = note("fc-01", Rule::kNode, "node07", 1001);
  ASSERT_EQ(noted.Problems.size(), 1u);
  EXPECT_THAT(noted.Problems[0].Message(),
              ::testing::HasSubstr("is a directory, which no registry file can replace; remove "
                                   "it (rm -r " +
                                   file("fc-01").string() + ")"));
  EXPECT_TRUE(noted.Planned.Announcements.empty());
  EXPECT_TRUE(noted.Planned.Steps[0].Unnoted);
  const auto survey = Probe(settings.Dir);
  ASSERT_TRUE(survey.has_value());
  EXPECT_THAT(survey->Unreplaceable, ::testing::ElementsAre(file("fc-01").string()));
}

// A run that cannot have the lock in time notes nothing and sends no list:
// the values of names it cannot vouch for as told wait; a told name's go.
TEST_F(Files, ALockNotHadInTimeLeavesNewNamesUnnoted) {
  Told(settings, "fc-01", note("fc-01", Rule::kNode, "CNA02", 1000).Planned.Announcements[0], 1000);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A child takes an exclusive flock on the registry directory, writes a byte to say it holds it,
  // and keeps it for up to 5 s before being killed.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(settings.Dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::sleep(5);
    ::_exit(0);
  }
  char byte;
  // Waiting for the byte makes sure the lock is held before Note starts.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const std::vector<Seen> seen = {{Rule::kNode, "node07"}, {Rule::kNode, "CNA02"}};
  const Noted noted = Note(settings, "fc-01", seen, 1010);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(noted.Problems.size(), 1u);
  EXPECT_THAT(noted.Problems[0].Message(), ::testing::HasSubstr("another run held the lock"));
  EXPECT_TRUE(noted.Planned.Announcements.empty());
  // node07 is new and Unnoted, while CNA02 was told at 1000, so it is vouched for and held until
  // 1120.
  EXPECT_TRUE(noted.Planned.Steps[0].Unnoted);
  EXPECT_FALSE(noted.Planned.Steps[1].Unnoted);
  EXPECT_EQ(noted.Planned.Steps[1].NotBefore, 1120);
  // The file was not written and still holds CNA02 alone.
  const auto registry = Parse(read(file("fc-01")), "fc-01");
  ASSERT_TRUE(registry.has_value());
  EXPECT_THAT(namesOf(registry->Of(Rule::kNode)), ::testing::ElementsAre("CNA02"));
}

TEST_F(Files, RefusesADirectoryOthersMayWriteInto) {
  note("fc-01", Rule::kNode, "CNA02", 1000);
  // Adding group write makes the directory unusable: one problem with the chmod to run, no list,
  // node07 Unnoted, and Probe fails.
  fs::permissions(settings.Dir, fs::perms::group_write, fs::perm_options::add);
  const Noted noted = note("fc-01", Rule::kNode, "node07", 1001);
  ASSERT_EQ(noted.Problems.size(), 1u);
  EXPECT_THAT(noted.Problems[0].Message(),
              ::testing::HasSubstr("writable by its group or by others, not used; let only its "
                                   "owner write to it (chmod 0700 " +
                                   settings.Dir + ")"));
  EXPECT_TRUE(noted.Planned.Announcements.empty());
  EXPECT_TRUE(noted.Planned.Steps[0].Unnoted);
  EXPECT_FALSE(Probe(settings.Dir).has_value());
}

TEST_F(Files, ProbeCountsTheHostsAndMakesNothing) {
  // Probe on a directory that does not exist reports it Absent and makes neither it nor the spool
  // above it.
  auto survey = Probe(settings.Dir);
  ASSERT_TRUE(survey.has_value()) << survey.error().Message();
  EXPECT_TRUE(survey->Absent);
  EXPECT_FALSE(fs::exists(root / "spool"));
  note("fc-01", Rule::kNode, "CNA02", 1000);
  note("fc-02", Rule::kPool, "StoragePool01", 1000);
  survey = Probe(settings.Dir);
  ASSERT_TRUE(survey.has_value());
  // Two hosts noted give two registry files counted, none of them unreplaceable.
  EXPECT_EQ(survey->Hosts, 2u);
  EXPECT_TRUE(survey->Unreplaceable.empty());
}

// Runs at once, each with a name of its own for one host: every name ends
// up in the list, and every run's discovery value holds its own name.
TEST_F(Files, RunsAtOnceLoseNoName) {
  // Twenty-four forked runs each note their own node name for fc-01 at 1000, all at once.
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
      // A child succeeds only with no problem and one announcement holding its own name in quotes,
      // so no run's list lacked its name.
      const bool ok =
          noted.Problems.empty() && noted.Planned.Announcements.size() == 1 &&
          noted.Planned.Announcements[0].Value.find("\"" + name + "\"") != std::string::npos;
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
  // Both sides are sorted, since the runs' order is not fixed.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kRuns; ++i) expected.push_back("node" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace kestrin::discovery
