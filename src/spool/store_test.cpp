#include "spool/store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestrin::spool {
namespace {

namespace fs = std::filesystem;

std::vector<sender::ItemValue> values(std::size_t count, std::string_view tag) {
  std::vector<sender::ItemValue> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"node", "key" + std::to_string(i), std::string(tag), 1700000000 + 1, 7});
  }
  return out;
}

class SpoolStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kestrin-spool-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root = templ;
    dir = (root / "spool").string();
  }
  void TearDown() override { fs::remove_all(root); }

  std::string keep(std::size_t count, std::string_view tag) {
    auto path = Keep(dir, values(count, tag));
    EXPECT_TRUE(path) << path.error().Message();
    return path ? fs::path(*path).filename().string() : "";
  }

  std::vector<std::string> list() {
    auto names = List(dir);
    EXPECT_TRUE(names) << names.error().Message();
    return names ? *names : std::vector<std::string>{};
  }

  fs::path root;
  std::string dir;
};

TEST_F(SpoolStore, AbsentDirectoryHoldsNothing) { EXPECT_TRUE(list().empty()); }

TEST_F(SpoolStore, KeptRequestsListOldestFirstAndComeBackWhole) {
  const std::string first = keep(1, "a");
  const std::string second = keep(7, "b");
  const std::string third = keep(2, "c");
  EXPECT_EQ(list(), (std::vector<std::string>{first, second, third}));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(dir) / first).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto held = Take(dir, second);
  ASSERT_TRUE(held && *held);
  ASSERT_EQ((*held)->Items().size(), 7u);
  EXPECT_EQ((*held)->Items()[3].Key, "key3");
  EXPECT_EQ((*held)->Items()[3].Value, "b");
  EXPECT_EQ((*held)->Items()[3].Ns, 7);
  EXPECT_FALSE((*held)->Remove());
  EXPECT_EQ(list(), (std::vector<std::string>{first, third}));
}

TEST_F(SpoolStore, OnlyOneHolderAtATimeAndRemovedRequestsCannotBeTaken) {
  const std::string name = keep(1, "a");
  auto held = Take(dir, name);
  ASSERT_TRUE(held && *held);
  // A second open file description is refused the lock, as another run would be.
  auto again = Take(dir, name);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  held->reset();
  auto third = Take(dir, name);
  ASSERT_TRUE(third && *third);
  EXPECT_FALSE((*third)->Remove());
  third->reset();
  auto gone = Take(dir, name);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(SpoolStore, ARunKilledWhileHoldingARequestLosesNothing) {
  const std::string name = keep(3, "a");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = Take(dir, name);
    const char ok = held && *held ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    std::_Exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto whileHeld = Take(dir, name);
  ASSERT_TRUE(whileHeld);
  EXPECT_FALSE(*whileHeld);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  auto after = Take(dir, name);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->Items().size(), 3u);
}

TEST_F(SpoolStore, FilesBeingWrittenAndSetAsideAreNoRequests) {
  const std::string name = keep(1, "a");
  std::ofstream(fs::path(dir) / ".tmp-00000000000000000001-1-0") << "half";
  std::ofstream(fs::path(dir) / "notes.txt") << "x";
  EXPECT_EQ(list(), std::vector<std::string>{name});
}

TEST_F(SpoolStore, ABrokenFileIsSetAsideAndReported) {
  const std::string good = keep(1, "a");
  const std::string bad = "00000000000000000001-1-0.req";
  std::ofstream(fs::path(dir) / bad) << "kestrin-spool 1 1\n";
  auto taken = Take(dir, bad);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find("set aside"), std::string::npos)
      << taken.error().Message();
  EXPECT_TRUE(fs::exists(fs::path(dir) / (".bad-" + bad)));
  EXPECT_EQ(list(), std::vector<std::string>{good});
}

TEST_F(SpoolStore, TrimDropsOldestUnheldRequestsAndCountsTheirValues) {
  const std::string a = keep(7, "a");
  keep(1, "b");
  keep(7, "c");
  const std::string d = keep(1, "d");
  const auto size = [&](const std::string& name) { return fs::file_size(fs::path(dir) / name); };
  // a is being sent by another run: it stays, and b and c go in its place.
  auto held = Take(dir, a);
  ASSERT_TRUE(held && *held);
  auto dropped = Trim(dir, size(a) + size(d));
  ASSERT_TRUE(dropped) << dropped.error().Message();
  EXPECT_EQ(dropped->Requests, 2u);
  EXPECT_EQ(dropped->Values, 8u);
  EXPECT_EQ(list(), (std::vector<std::string>{a, d}));

  auto none = Trim(dir, size(a) + size(d));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Requests, 0u);
}

TEST_F(SpoolStore, TrimRemovesOnlyStaleTemporaryFiles) {
  keep(1, "a");
  const fs::path stale = fs::path(dir) / ".tmp-1-1-0";
  const fs::path fresh = fs::path(dir) / ".tmp-2-1-0";
  std::ofstream(stale) << "half";
  std::ofstream(fresh) << "half";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(Trim(dir, 1 << 20));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(SpoolStore, ADirectoryOthersMayWriteIntoIsRefused) {
  keep(1, "a");
  fs::permissions(dir, fs::perms::others_write, fs::perm_options::add);
  const auto listed = List(dir);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().Message().find("writable by others"), std::string::npos)
      << listed.error().Message();
  fs::permissions(dir, fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(SpoolStore, ASpoolThatCannotBeWrittenIsAnError) {
  std::ofstream(root / "file") << "x";
  const auto kept = Keep((root / "file" / "spool").string(), values(1, "a"));
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().Message().find("mkdir"), std::string::npos) << kept.error().Message();
  const auto listed = List((root / "file").string());
  EXPECT_FALSE(listed);
}

}  // namespace
}  // namespace kestrin::spool
