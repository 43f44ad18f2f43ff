// What a run relies on, in a temporary tree: which directories and files it
// takes for its own, and the words it refuses the others with.
#include "util/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh mkdtemp directory, removed with everything in it afterwards.
class Trust : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrin-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }

  // "ok" once opened, "absent", or the error's kind and message.
  static std::string open(const std::string& path, const OwnDir::Rules& rules = OwnDir::Rules{}) {
    // The three outcomes become one string, so each case compares a single expected text; the
    // Refused kind alone tells "refused: " from "failed: ".
    auto dir = OwnDir::Open(path, rules);
    if (!dir) {
      return std::string(dir.error().Is(Error::Kind::Refused) ? "refused: " : "failed: ") +
             dir.error().Message();
    }
    return *dir ? "ok" : "absent";
  }

  fs::path root_;
};

// A fix text comes only for OthersMayWrite, so the AFile case shows that an empty text adds
// nothing.
std::string fix(DirFault fault, const std::string& dir) {
  return fault == DirFault::OthersMayWrite ? "chmod 0700 " + dir : "";
}

TEST_F(Trust, OnlyADirectoryItsOwnerAloneMayWriteIsUsed) {
  const fs::path dir = root_ / "d";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    OwnDir::Rules rules;
    std::string want;  // with "D" for the directory's path
  } cases[] = {
      {"OwnerOnly", [](const fs::path& p) { fs::create_directory(p); }, {}, "ok"},
      {"ReadableByAll",
       [](const fs::path& p) {
         fs::create_directory(p);
         // 0755 lets others read and search, not write, so it is accepted.
         fs::permissions(p, static_cast<fs::perms>(0755));
       },
       {},
       "ok"},
      {"GroupWritable",
       [](const fs::path& p) {
         fs::create_directory(p);
         // 02770 is setgid with group write; group write alone is enough to refuse.
         fs::permissions(p, static_cast<fs::perms>(02770));
       },
       {},
       "refused: D: writable by its group or by others, not used"},
      {"WorldWritableSticky",
       [](const fs::path& p) {
         fs::create_directory(p);
         // 01777 is world-writable with the sticky bit, as /tmp is; the sticky bit does not save
         // it.
         fs::permissions(p, static_cast<fs::perms>(01777));
       },
       {.Fix = fix},
       "refused: D: writable by its group or by others, not used; chmod 0700 D"},
      {"AFile",
       [](const fs::path& p) { std::ofstream(p) << "x"; },
       {.Fix = fix},
       "refused: D: not a directory, not used"},  // a fix that says nothing adds nothing
      {"ALinkFollowed",
       [](const fs::path& p) {
         fs::create_directory(p.string() + "-target");
         // The target is an own directory, so only the treatment of the last link decides the
         // outcome.
         fs::create_symlink(p.string() + "-target", p);
       },
       {},
       "ok"},
      {"ALinkRefused",
       [](const fs::path& p) {
         // With Refuse, O_NOFOLLOW fails on the link, and the link itself is then found to be no
         // directory.
         fs::create_directory(p.string() + "-target");
         fs::create_symlink(p.string() + "-target", p);
       },
       {.LastLink = OwnDir::Links::Refuse},
       "refused: D: not a directory, not used"},
      {"Absent", [](const fs::path&) {}, {}, "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty root, so nothing one case made reaches the next.
    fs::remove_all(root_);
    fs::create_directory(root_);
    c.make(dir);
    // Each 'D' placeholder becomes the path; for a path such as /xD/d, the search resumes after
    // the inserted text, so a 'D' inside the path is not replaced again.
    std::string want = c.want;
    // From past each replacement: the path itself may hold a 'D'.
    for (std::size_t at = 0; (at = want.find('D', at)) != std::string::npos;
         at += dir.string().size()) {
      want.replace(at, 1, dir.string());
    }
    EXPECT_EQ(open(dir.string(), c.rules), want);
  }
}

TEST_F(Trust, AnotherUsersDirectoryIsRefusedAndRootsIsNot) {
  // Giving the directory to another uid needs root; 65534 is used only as an owner that is neither
  // this user nor root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const fs::path dir = root_ / "d";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open(dir.string()),
            "refused: " + dir.string() + ": owned by another user (uid 65534), not used");
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  EXPECT_EQ(open(dir.string()), "ok");
}

TEST_F(Trust, MakesWhatIsMissingOwnerOnlyAndNamesWhatFailed) {
  // Make::Last does not make the parent, so mkdir of d fails with ENOENT and nothing is left
  // behind.
  const fs::path dir = root_ / "parent" / "d";
  EXPECT_EQ(open(dir.string(), {.Making = OwnDir::Make::Last}),
            "failed: mkdir " + dir.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "parent"));
  // With no mask, a mode wider than 0700 passed to mkdir would show in the checks below.
  const mode_t mask = ::umask(0);  // made 0700 whatever the caller's mask
  EXPECT_EQ(open(dir.string(), {.Making = OwnDir::Make::WithParent}), "ok");
  ::umask(mask);
  EXPECT_EQ(fs::status(root_ / "parent").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

  std::ofstream(root_ / "file") << "x";
  // The fstatat of a path through a file fails as well, so Open gives the system's ENOTDIR as a
  // failure, not a refusal.
  EXPECT_EQ(open((root_ / "file" / "d").string()),
            "failed: open " + (root_ / "file" / "d").string() + ": not a directory")
      << "a path through a file is the system's error";
}

TEST_F(Trust, ListsEveryNameEachTimeItIsAsked) {
  auto dir = OwnDir::Open(root_.string());
  ASSERT_TRUE(dir && *dir);
  // Asked first on the empty directory, so the later passes also cover calls made after the offset
  // has moved.
  EXPECT_EQ((*dir)->Names(), std::vector<std::string>{});
  std::vector<std::string> made;
  for (int i = 0; i < 600; ++i) {  // more than one read of the directory holds
    made.push_back("entry-with-a-longer-name-" + std::to_string(i));
    std::ofstream(root_ / made.back()) << "";
  }
  // Sorted on both sides because Names keeps the system's order.
  std::sort(made.begin(), made.end());
  for (int pass = 0; pass < 2; ++pass) {
    auto names = (*dir)->Names();
    ASSERT_TRUE(names) << names.error().Message();
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, made) << "pass " << pass;
  }
  EXPECT_EQ((*dir)->PathOf("x"), root_.string() + "/x");
  // An empty optional means the fsync succeeded.
  EXPECT_FALSE((*dir)->Sync());
}

TEST_F(Trust, OpensOnlyOwnFilesAndNothingElseAtAll) {
  const fs::path own = root_ / "own";
  std::ofstream(own) << "counts";
  // Mode 0600, so the mode check after each successful open holds for this file too.
  fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    int flags;
    int errnum;  // 0: opened
  } cases[] = {
      {"Own", [](const fs::path&) {}, O_RDONLY, 0},
      {"Made", [](const fs::path&) {}, O_RDWR | O_CREAT, 0},
      {"Missing", [](const fs::path&) {}, O_RDONLY, ENOENT},
      {"GroupWritable",
       [&](const fs::path& p) {
         fs::copy_file(own, p);
         // The copy fails only the writability check, even with O_CREAT asked.
         fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
       },
       O_RDWR | O_CREAT, EPERM},
      {"Link", [&](const fs::path& p) { fs::create_symlink(own, p); }, O_RDONLY, EPERM},
      {"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, O_RDONLY, EPERM},
      {"Directory", [](const fs::path& p) { fs::create_directory(p); }, O_RDWR | O_CREAT, EPERM},
  };
  ::alarm(10);  // an open that blocked on the FIFO would end the test here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Own reuses the prepared file; every other case gets a fresh path named after it.
    const fs::path path = std::string(c.name) == "Own" ? own : root_ / c.name;
    c.make(path);
    const auto fd = OpenOwnFile(AT_FDCWD, path.c_str(), c.flags);
    if (c.errnum == 0) {
      ASSERT_TRUE(fd) << std::strerror(fd.error());
      struct stat st;
      ASSERT_EQ(::fstat(fd->Get(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_NE(::fcntl(fd->Get(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error(), c.errnum);
    }
  }
  ::alarm(0);
  // The refusal came before any open, so the link is untouched.
  EXPECT_EQ(fs::read_symlink(root_ / "Link"), own) << "the link is left as it was";

  // Only root can give the file away, which exercises the owner check of IsOwnFile.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    const auto theirs = OpenOwnFile(AT_FDCWD, own.c_str(), O_RDONLY);
    ASSERT_FALSE(theirs) << "another user's file";
    EXPECT_EQ(theirs.error(), EPERM);
  }
}

}  // namespace
}  // namespace kestrin
