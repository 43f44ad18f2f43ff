// Replacing a file whole, with a writer killed at each of its steps.
#include "util/replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

namespace fs = std::filesystem;

class Replace : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrin-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    std::ofstream(root_ / "file") << kOld;
  }
  void TearDown() override { fs::remove_all(root_); }

  OwnDir dir() const {
    auto opened = OwnDir::Open(root_.string());
    EXPECT_TRUE(opened && *opened);
    return std::move(**opened);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static constexpr const char* kOld = "old\n";
  // Many pages long, so that a part of it would show.
  const std::string new_ = std::string(64 << 10, 'n') + "\n";
  fs::path root_;
};

// The steps of a replacement that goes well, in the order they come.
std::vector<ReplaceStep> stepsOf(const OwnDir& dir, const Replacement& how,
                                 const std::string& text) {
  std::vector<ReplaceStep> seen;
  const auto done = ReplaceFile(dir, how, text, [&](ReplaceStep step) { seen.push_back(step); });
  EXPECT_TRUE(done) << done.error().Message();
  EXPECT_FALSE(done && done->NotSynced);
  return seen;
}

TEST_F(Replace, SyncsTheFileBeforeItTakesTheNameAndTheDirectoryAfter) {
  using S = ReplaceStep;
  EXPECT_EQ(
      stepsOf(dir(), {.Temp = ".tmp-file", .Name = "file", .Synced = Sync::Durable}, new_),
      (std::vector<S>{S::Created, S::Written, S::Synced, S::Renaming, S::Renamed, S::DirSynced}));
  EXPECT_EQ(read("file"), new_);
  EXPECT_EQ(stepsOf(dir(), {.Temp = ".tmp-file", .Name = "file", .Synced = Sync::None}, kOld),
            (std::vector<S>{S::Created, S::Written, S::Renaming, S::Renamed}));
  EXPECT_EQ(read("file"), kOld);
  EXPECT_EQ(fs::status(root_ / "file").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(root_ / ".tmp-file"));
}

// A writer killed at each step leaves the old file or the new one whole,
// never a part of either: the old one until the rename, the new one from
// it on. A temporary file it leaves is replaced by the next writer.
TEST_F(Replace, AWriterKilledAtAnyStepLeavesTheOldFileOrTheNewWhole) {
  using S = ReplaceStep;
  const struct {
    S at;
    bool renamed;
  } steps[] = {{S::Created, false},  {S::Written, false}, {S::Synced, false},
               {S::Renaming, false}, {S::Renamed, true},  {S::DirSynced, true}};
  for (const Sync sync : {Sync::Durable, Sync::None}) {
    for (const bool lock : {false, true}) {
      for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << "sync " << static_cast<int>(sync) << " lock " << lock
                                          << " step " << static_cast<int>(step.at));
        std::ofstream(root_ / "file", std::ios::trunc) << kOld;
        const Replacement how{.Temp = ".tmp-file", .Name = "file", .Synced = sync, .Lock = lock};
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
          const OwnDir d = dir();
          const auto done = ReplaceFile(d, how, new_, [&step](ReplaceStep s) {
            if (s == step.at) ::raise(SIGKILL);
          });
          std::_Exit(done ? 0 : 1);  // the step never came: None syncs nothing
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        const bool killed = WIFSIGNALED(status);
        const bool comes =
            sync == Sync::Durable || (step.at != S::Synced && step.at != S::DirSynced);
        EXPECT_EQ(killed, comes);
        if (!killed) {
          EXPECT_EQ(WEXITSTATUS(status), 0) << "the replacement failed";
        }
        EXPECT_EQ(read("file"), killed && !step.renamed ? kOld : new_);
        // What a killed writer left is no obstacle to the next one.
        const auto again = ReplaceFile(dir(), how, kOld);
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_EQ(read("file"), kOld);
        EXPECT_FALSE(fs::exists(root_ / ".tmp-file"));
      }
    }
  }
}

// Locked, the new file is never free for another run to take: not while
// it takes the name, nor after, until its descriptor goes.
TEST_F(Replace, ALockedFileIsHeldFromBeforeItsNameOn) {
  const OwnDir d = dir();
  int tries = 0;
  auto done =
      ReplaceFile(d, {.Temp = ".tmp-file", .Name = "file", .Synced = Sync::None, .Lock = true},
                  new_, [&](ReplaceStep step) {
                    if (step != ReplaceStep::Renaming) return;
                    const Fd other(::open((root_ / ".tmp-file").c_str(), O_RDONLY | O_CLOEXEC));
                    EXPECT_NE(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
                    ++tries;
                  });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(tries, 1);
  const Fd other(::open((root_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  done->File.Reset();
  EXPECT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(Replace, AFailedRenameLeavesTheOldAndNoTemporaryFile) {
  fs::create_directories(root_ / "busy" / "inside");
  std::vector<ReplaceStep> seen;
  const auto done = ReplaceFile(dir(), {.Temp = ".tmp-busy", .Name = "busy"}, new_,
                                [&](ReplaceStep step) { seen.push_back(step); });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(Error::Kind::LocalIo));
  EXPECT_EQ(done.error().Message(),
            "rename " + (root_ / ".tmp-busy").string() + ": is a directory");
  EXPECT_EQ(seen.back(), ReplaceStep::NotRenamed);
  EXPECT_FALSE(fs::exists(root_ / ".tmp-busy"));
  EXPECT_TRUE(fs::exists(root_ / "busy" / "inside"));
}

}  // namespace
}  // namespace kestrin
