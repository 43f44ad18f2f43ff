#include "spool/store.h"

#include <gtest/gtest.h>

#include "spool/ledger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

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

TEST_F(SpoolStore, ATrimThatListsRemovesOnlyStaleTemporaryFiles) {
  keep(1, "a");
  fs::remove(fs::path(dir) / ".count");  // counts lost: the trim lists the spool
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
  EXPECT_NE(listed.error().Message().find("writable by its group or by others"), std::string::npos)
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

// Entries a run must never open as a request, each set aside the first time a
// run meets it, so that its ERROR entry is written once and no run blocks on
// it. An open of the FIFO that waited for a writer would end the test binary
// by SIGALRM.
TEST_F(SpoolStore, EntriesThatAreNoRegularFileAreSetAsideWithoutBlocking) {
  const std::string good = keep(1, "a");
  const fs::path d(dir);
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
  };
  const Case cases[] = {
      {"fifo.req", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"socket.req",
       [](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         ::close(fd);
         return bound;
       }},
      {"link.req",
       [&](const fs::path& p) {
         fs::create_symlink(d / good, p);
         return true;
       }},
      {"directory.req", [](const fs::path& p) { return fs::create_directory(p); }},
      {"device.req",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
  };
  ::alarm(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make(d / c.name)) continue;  // a device needs root
    auto taken = Take(dir, c.name);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().Is(Error::Kind::BadInput));
    EXPECT_EQ(taken.error().Message(),
              dir + "/" + c.name + ": not a regular file, set aside as " + dir + "/.bad-" + c.name);
    EXPECT_TRUE(fs::exists(fs::symlink_status(d / (std::string(".bad-") + c.name))));
    EXPECT_EQ(list(), std::vector<std::string>{good});
  }
  ::alarm(0);
  auto held = Take(dir, good);
  ASSERT_TRUE(held && *held) << "the link's target is untouched";
  EXPECT_EQ((*held)->Items()[0].Value, "a");
}

// One rule for keeping and for re-sending: a directory that anyone but its
// owner may write into, or that another user owns, is refused by both, with
// the same words.
TEST_F(SpoolStore, KeepingAndResendingRefuseTheSameDirectories) {
  struct Case {
    const char* name;
    fs::perms mode;
    std::optional<uid_t> owner;
    std::string refused;  // the end of the error, or empty when the spool is used
  };
  const Case cases[] = {
      {"OwnerOnly", fs::perms::owner_all, std::nullopt, ""},
      {"ReadableByAll", static_cast<fs::perms>(0755), std::nullopt, ""},
      {"GroupWritable", static_cast<fs::perms>(02770), std::nullopt,
       ": writable by its group or by others, not used"},
      {"WorldWritableSticky", static_cast<fs::perms>(01777), std::nullopt,
       ": writable by its group or by others, not used"},
      {"AnotherUsers", fs::perms::owner_all, 65534,
       ": owned by another user (uid 65534), not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && ::geteuid() != 0) continue;  // only root may give it away
    fs::remove_all(dir);
    fs::create_directory(dir);
    fs::permissions(dir, c.mode);
    if (c.owner) {
      ASSERT_EQ(::chown(dir.c_str(), *c.owner, 65534), 0);
    }
    const auto listed = List(dir);
    const auto kept = Keep(dir, values(1, "a"));
    if (c.refused.empty()) {
      EXPECT_TRUE(listed) << listed.error().Message();
      EXPECT_TRUE(kept) << kept.error().Message();
      continue;
    }
    const std::string want = dir + c.refused;
    ASSERT_FALSE(listed);
    ASSERT_FALSE(kept);
    EXPECT_EQ(listed.error().Message(), want);
    EXPECT_EQ(kept.error().Message(), want);
    EXPECT_TRUE(kept.error().Is(Error::Kind::Refused));
    EXPECT_TRUE(fs::is_empty(dir)) << "nothing was written there";
  }
}

// A file no run of this user may send: another user's (as root), or one this
// user may not read (as anyone else). Re-sending sets it aside once; the bound
// drops it unread rather than giving up.
void makeForeign(const fs::path& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  } else {
    fs::permissions(path, fs::perms::none);
  }
}

TEST_F(SpoolStore, AnotherUsersRequestIsSetAsideAndNeverSent) {
  const std::string foreign = keep(1, "a");
  const std::string own = keep(1, "b");
  makeForeign(fs::path(dir) / foreign);
  auto taken = Take(dir, foreign);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(Error::Kind::BadInput));
  EXPECT_NE(taken.error().Message().find(", set aside as " + dir + "/.bad-" + foreign),
            std::string::npos)
      << taken.error().Message();
  EXPECT_EQ(list(), std::vector<std::string>{own});
}

TEST_F(SpoolStore, TheBoundHoldsWhateverOneFilesOwnerOrMode) {
  const std::string foreign = keep(7, "a");
  const std::string own = keep(1, "b");
  std::ofstream(fs::path(dir) / ".bad-00000000000000000001-1-0.req") << std::string(300, 'x');
  const std::string newest = keep(1, "c");
  makeForeign(fs::path(dir) / foreign);
  const auto bytes = [&] {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // Not the spool's own bookkeeping, its counts and order.
      const std::string name = entry.path().filename().string();
      if (name != ".count" && name != ".order") total += entry.file_size();
    }
    return total;
  };
  const std::uintmax_t limit = fs::file_size(fs::path(dir) / own) * 2;
  auto dropped = Trim(dir, limit);
  ASSERT_TRUE(dropped) << dropped.error().Message();
  EXPECT_LE(bytes(), limit);
  // The file set aside and the foreign one go, read or not; the two newest stay.
  EXPECT_EQ(dropped->Requests, 2u);
  EXPECT_EQ(list(), (std::vector<std::string>{own, newest}));
}

TEST_F(SpoolStore, AProbeCountsWhatRunsWouldSendAndChangesNothing) {
  auto absent = Probe(dir);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_TRUE(absent->Absent);
  EXPECT_EQ(absent->Requests, 0u);
  const auto unmakable = Probe((root / "missing" / "spool").string());
  ASSERT_FALSE(unmakable);
  EXPECT_EQ(unmakable.error().Message(),
            "mkdir " + (root / "missing" / "spool").string() + ": no such file or directory");

  const std::string old = keep(1, "a");
  keep(7, "b");
  const fs::path d(dir);
  // A second more than three hours: the probe's time() reads the coarse
  // clock, which may still show the second before the one the fine clock
  // has just turned to.
  fs::last_write_time(
      d / old, fs::file_time_type::clock::now() - std::chrono::hours(3) - std::chrono::seconds(1));
  std::ofstream(d / ".bad-x.req") << "12345";
  std::ofstream(d / ".tmp-1-1-0") << "half";
  ASSERT_EQ(::mkfifo((d / "fifo.req").c_str(), 0600), 0);
  std::ofstream(d / "cut.req") << "kestrin-spool 1 1\n";
  const auto before = list();
  ::alarm(10);
  auto survey = Probe(dir);
  ::alarm(0);
  ASSERT_TRUE(survey) << survey.error().Message();
  EXPECT_FALSE(survey->Absent);
  EXPECT_EQ(survey->Requests, 2u);
  EXPECT_EQ(survey->Values, 8u);
  EXPECT_EQ(survey->SetAside, 1u);
  EXPECT_EQ(survey->Odd, 2u) << "the FIFO and the cut request";
  ASSERT_TRUE(survey->OldestAge);
  EXPECT_GE(*survey->OldestAge, 3 * 3600);
  EXPECT_LT(*survey->OldestAge, 3 * 3600 + 60);
  EXPECT_EQ(list(), before);

  fs::permissions(dir, fs::perms::group_write, fs::perm_options::add);
  const auto refused = Probe(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), List(dir).error().Message());
}

// What kept lists: every whole request with its marks, even one a run
// holds at that moment, then the files set aside; nothing waits for a lock
// and nothing changes.
TEST_F(SpoolStore, ReadKeptShowsRequestsWithTheirMarksAndChangesNothing) {
  const auto absent = ReadKept(dir);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_TRUE(absent->Requests.empty());

  const std::string plain = keep(2, "a");
  const auto marked = Keep(dir, values(1, "b"), {3, 1700000900});
  ASSERT_TRUE(marked);
  const fs::path d(dir);
  std::ofstream(d / ".bad-x.req") << "12345";
  std::ofstream(d / ".tmp-1-1-0") << "half";
  std::ofstream(d / "cut.req") << "kestrin-spool 1 1\n";
  ASSERT_EQ(::mkfifo((d / "fifo.req").c_str(), 0600), 0);
  auto held = Take(dir, plain);
  ASSERT_TRUE(held && *held);
  const auto before = list();

  ::alarm(10);
  const auto kept = ReadKept(dir);
  ::alarm(0);
  ASSERT_TRUE(kept) << kept.error().Message();
  ASSERT_EQ(kept->Requests.size(), 2u) << "the cut request and the FIFO are no requests";
  EXPECT_EQ(kept->Requests[0].Name, plain);
  EXPECT_EQ(kept->Requests[0].Items.size(), 2u);
  EXPECT_TRUE(kept->Requests[0].Marked.Empty());
  EXPECT_EQ(kept->Requests[1].Name, fs::path(*marked).filename().string());
  EXPECT_EQ(kept->Requests[1].Marked, (Marks{3, 1700000900}));
  EXPECT_EQ(kept->Requests[1].Items[0].Value, "b");
  EXPECT_GT(kept->Requests[1].Changed, 0);
  ASSERT_EQ(kept->SetAside.size(), 1u);
  EXPECT_EQ(kept->SetAside[0].Name, ".bad-x.req");
  EXPECT_EQ(kept->SetAside[0].Bytes, 5u);
  EXPECT_EQ(list(), before);

  fs::permissions(dir, fs::perms::group_write, fs::perm_options::add);
  const auto refused = ReadKept(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), List(dir).error().Message());
}

// What a listing of the spool gives: the bytes and files the bound counts.
Counts listed(const std::string& dir) {
  Counts out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    const bool request = !name.starts_with(".") && name.ends_with(".req");
    if (!request && !name.starts_with(".bad-")) continue;
    out.Bytes += entry.file_size();
    ++out.Files;
  }
  return out;
}

// Counts that are lost, torn, altered or not to be trusted never let the
// bound lapse: a trim that cannot rely on them lists the spool and counts
// anew. An entry in their place that is no regular file of this user is
// neither followed nor blocked on.
TEST_F(SpoolStore, TheBoundHoldsAcrossKeepsWhateverBecomesOfTheCounts) {
  const fs::path elsewhere = root / "elsewhere";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"Lost", [](const fs::path& p) { fs::remove(p); }},
      {"Corrupt", [](const fs::path& p) { std::ofstream(p) << "kestrin-spool-count 1 x\n"; }},
      {"Torn", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"Altered",
       [](const fs::path& p) {
         // A digit of the bytes changed: the check value no longer matches.
         std::string text;
         std::getline(std::ifstream(p), text);
         char& digit = text[std::string_view("kestrin-spool-count 1 ").size() + 17];
         digit = digit == '0' ? '1' : '0';
         std::ofstream(p) << text << "\n";
       }},
      {"GroupWritable",
       [](const fs::path& p) {
         fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
       }},
      {"Link",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(elsewhere, p);
       }},
      {"Fifo",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  ::alarm(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    std::ofstream(elsewhere) << "untouched";
    const std::uint64_t limit = 8 * fs::file_size(fs::path(dir) / keep(1, "v"));
    for (int i = 0; i < 30; ++i) {
      if (i == 12) c.spoil(fs::path(dir) / ".count");
      keep(1, "v");
      const auto trimmed = Trim(dir, limit);
      ASSERT_TRUE(trimmed) << trimmed.error().Message();
      ASSERT_LE(listed(dir).Bytes, limit) << "after keep " << i;
    }
    EXPECT_EQ(list().size(), 8u);
    const auto counts = PeekCounts(dir);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->Bytes, listed(dir).Bytes);
    EXPECT_EQ(counts->Files, 8u);
    std::string text;
    std::getline(std::ifstream(elsewhere), text);
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fs::path(dir) / ".count")));
  }
  ::alarm(0);
}

// Runs of several processes keeping, re-sending and trimming one spool at
// once leave counts that match the directory, with the bound held.
TEST_F(SpoolStore, ConcurrentKeepersKeepTheCountsRight) {
  const std::uint64_t limit = 40 * fs::file_size(fs::path(dir) / keep(3, "v"));
  constexpr int kProcesses = 4;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < 60; ++i) {
        auto kept = Keep(dir, values(1 + (i % 5), "v"));
        if (!kept) ++failures;
        // Every third request reaches the server at once and goes.
        if (kept && i % 3 == 0) {
          auto held = Take(dir, fs::path(*kept).filename().string());
          if (held && *held && (*held)->Remove()) ++failures;
        }
        if (!Trim(dir, limit)) ++failures;
      }
      std::_Exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Counts onDisk = listed(dir);
  EXPECT_LE(onDisk.Bytes, limit);
  EXPECT_GT(onDisk.Files, 10u) << "the bound, not the re-sending, emptied it";
  const auto counts = PeekCounts(dir);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Bytes, onDisk.Bytes);
  EXPECT_EQ(counts->Files, onDisk.Files);
  const auto survey = Probe(dir);
  ASSERT_TRUE(survey) << survey.error().Message();
  EXPECT_EQ(survey->Bytes, onDisk.Bytes);
  EXPECT_EQ(survey->CountedBytes, onDisk.Bytes);
}

// A run killed while it changed the spool, before it counted the change,
// leaves its mark on the counts: the next run knows them unknown, and its
// trim lists the spool and drops nothing that the bound keeps. A request in
// place but never counted (written by hand, or by a build without counts)
// is counted within kRecountFloor changes.
TEST_F(SpoolStore, CountsThatACrashOrAnOutsiderLeftWrongHeal) {
  const struct {
    const char* name;
    bool renamed;  // killed after its rename, or before it
  } cases[] = {{"BeforeTheRename", false}, {"AfterTheRename", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    const std::string first = keep(2, "a");
    const std::uint64_t size = fs::file_size(fs::path(dir) / first);
    keep(2, "b");
    const std::uint64_t limit = 3 * size;
    ASSERT_TRUE(Trim(dir, limit)) << "a new spool's first trim counts it";
    ASSERT_EQ(PeekCounts(dir)->Bytes, 2 * size);
    {
      // What a keeping run killed on the way leaves.
      auto ledger = Ledger::Open(dir);
      ASSERT_TRUE(ledger) << ledger.error().Message();
      ASSERT_FALSE(ledger->Begin());
      const fs::path temp = fs::path(dir) / ".tmp-00000000000000000009-1-0";
      std::ofstream(temp) << std::string(size, 'x');
      if (c.renamed) fs::rename(temp, fs::path(dir) / "00000000000000000009-1-0.req");
    }
    EXPECT_FALSE(PeekCounts(dir)) << "marked: not to be relied on";
    keep(2, "c");
    auto dropped = Trim(dir, limit);
    ASSERT_TRUE(dropped) << dropped.error().Message();
    const std::uint64_t held = (c.renamed ? 4 : 3) * size;
    EXPECT_EQ(dropped->Requests, c.renamed ? 1u : 0u);
    ASSERT_TRUE(PeekCounts(dir));
    EXPECT_EQ(PeekCounts(dir)->Bytes, std::min(held, limit));
    EXPECT_EQ(listed(dir).Bytes, std::min(held, limit));
  }

  // A request copied in by hand, uncounted, with the changes since the last
  // listing two short of a recount.
  const std::string newest = list().back();
  const std::uint64_t size = fs::file_size(fs::path(dir) / newest);
  fs::copy_file(fs::path(dir) / newest, fs::path(dir) / "00000000000000000001-1-0.req");
  {
    auto ledger = Ledger::Open(dir);
    ASSERT_TRUE(ledger);
    auto counts = ledger->Read();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->Bytes, 3 * size) << "not counted yet";
    counts->Changes = kRecountFloor - 2;
    ASSERT_FALSE(ledger->Write(*counts));
  }
  keep(2, "d");
  auto dropped = Trim(dir, 1 << 20);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(PeekCounts(dir)->Bytes, 4 * size) << "one change short: the copy not counted yet";
  keep(2, "e");
  dropped = Trim(dir, 5 * size);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->Requests, 1u) << "the copy, counted and, as the oldest, dropped";
  EXPECT_FALSE(fs::exists(fs::path(dir) / "00000000000000000001-1-0.req"));
  EXPECT_EQ(PeekCounts(dir)->Bytes, 5 * size);
  EXPECT_EQ(PeekCounts(dir)->Changes, 0u);
  EXPECT_EQ(listed(dir).Bytes, 5 * size);
}

// A spool held at its bound drops its oldest request for each one kept, in
// the order its last listing left, without listing it again (a stale file
// being written, which a listing removes, stays): past requests sent since
// and those another run holds.
TEST_F(SpoolStore, AtTheBoundEachKeepDropsTheOldestWithoutAListing) {
  std::vector<std::string> names;
  for (int i = 0; i < 11; ++i) names.push_back(keep(1, "v"));
  const std::uint64_t limit = 10 * fs::file_size(fs::path(dir) / names[0]);
  const auto first = Trim(dir, limit);
  ASSERT_TRUE(first && first->Requests == 1) << "listed, at the bound";
  const fs::path stale = fs::path(dir) / ".tmp-1-1-0";
  std::ofstream(stale) << "half";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  {
    auto sent = Take(dir, names[3]);
    ASSERT_TRUE(sent && *sent);
    ASSERT_FALSE((*sent)->Remove());
  }
  auto sending = Take(dir, names[4]);
  ASSERT_TRUE(sending && *sending);
  std::size_t values = 0;
  for (int i = 0; i < 5; ++i) {
    names.push_back(keep(1, "v"));
    const auto dropped = Trim(dir, limit);
    ASSERT_TRUE(dropped) << dropped.error().Message();
    values += dropped->Values;
    ASSERT_LE(listed(dir).Bytes, limit);
  }
  EXPECT_EQ(values, 4u);
  std::vector<std::string> left = {names[4]};
  left.insert(left.end(), names.begin() + 7, names.end());
  EXPECT_EQ(list(), left);
  EXPECT_TRUE(fs::exists(stale));
  ASSERT_TRUE(PeekCounts(dir));
  EXPECT_EQ(PeekCounts(dir)->Bytes, listed(dir).Bytes);
  EXPECT_EQ(PeekCounts(dir)->Files, 10u);
}

// A batch the server took goes as one change to the counts, each file's
// size as it was read or last marked; one that another run removed
// meanwhile is neither an error nor counted twice.
TEST_F(SpoolStore, ABatchIsRemovedWholeAndItsSizesLeaveTheCounts) {
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back(keep(static_cast<std::size_t>(i) + 1, "v"));
  std::vector<Held> batch;
  for (int i = 0; i < 4; ++i) {
    auto held = Take(dir, names[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(held && *held);
    batch.push_back(std::move(**held));
  }
  ASSERT_FALSE(batch[1].Mark({.Tries = 3, .NotBefore = 1700000000})) << "grows the file";
  fs::remove(fs::path(dir) / names[2]);  // gone behind the holder's back
  fs::remove(fs::path(dir) / ".count");  // so that the trim counts the spool as it is
  ASSERT_TRUE(Trim(dir, 1 << 20));
  ASSERT_TRUE(PeekCounts(dir));
  const Counts before = *PeekCounts(dir);

  EXPECT_EQ(RemoveAll(batch), std::nullopt);
  EXPECT_EQ(list(), std::vector<std::string>{names[4]});
  const auto after = PeekCounts(dir);
  ASSERT_TRUE(after) << "known, and no mark left";
  EXPECT_EQ(after->Bytes, listed(dir).Bytes);
  EXPECT_EQ(after->Files, 1u);
  EXPECT_EQ(after->Changes, before.Changes + 1) << "one change for the batch";
  EXPECT_EQ(RemoveAll(std::span<Held>()), std::nullopt);
}

TEST(SpoolBound, BelowZeroKeepsNothingAsZeroDoes) {
  EXPECT_EQ(Bound(-5), 0u);
  EXPECT_EQ(Bound(0), 0u);
  EXPECT_EQ(Bound(480), 480u);
}

}  // namespace
}  // namespace kestrin::spool
