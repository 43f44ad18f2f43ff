// The remembered redirects on disk: what is kept, what is refused and how a
// file that cannot be trusted is set aside.
#include "redirect/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sandbox.h"

namespace kestrin::redirect {
namespace {

using ::testing::HasSubstr;

// A fixed clock for every Recall and List here, so the stale and future cases are exact offsets
// from it rather than from the real time.
constexpr std::int64_t kNow = 1'800'000'000;

// Saved a minute before kNow, well inside kMaxAge, so a Recall at kNow must give back exactly this
// entry.
const Entry kEntry{"kestrin-grouped-1", {"127.0.0.1:25062", 3, false}, kNow - 60};

class MemoryTest : public ::testing::Test {
 protected:
  kestrin::testing::Sandbox box_;
  // A path inside the sandbox that does not exist yet, so the first Remember has to create the
  // directory itself.
  std::string dir_ = box_.Path("spool/.redirects").string();
  // The path Remember writes for kEntry's host, which the link test swaps for a symbolic link.
  std::string file_ = dir_ + "/" + FileNameOf(kEntry.Host);
};

TEST_F(MemoryTest, RemembersRecallsAndForgets) {
  EXPECT_FALSE(Recall(dir_, kEntry.Host, kNow).Known);  // nothing yet, no directory
  ASSERT_EQ(Remember(dir_, kEntry), std::nullopt);
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // Only the permission bits are compared: the directory Remember made must be open to its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const Recalled got = Recall(dir_, kEntry.Host, kNow);
  ASSERT_TRUE(got.Known) << (got.Problem ? got.Problem->Message() : "");
  // Entry's equality compares Host, Where.Address, Where.Revision and Saved, so this checks that
  // each of them survives the round trip through the file.
  EXPECT_EQ(*got.Known, kEntry);
  EXPECT_FALSE(Recall(dir_, "other-host", kNow).Known);
  // A newer revision replaces it.
  Entry moved = kEntry;
  // Another address under the same host, so the second Remember must overwrite the first file
  // rather than add one.
  moved.Where = {"[::1]:25063", 4, false};
  ASSERT_EQ(Remember(dir_, moved), std::nullopt);
  EXPECT_EQ(Recall(dir_, kEntry.Host, kNow).Known->Where.Address, "[::1]:25063");
  ASSERT_EQ(Forget(dir_, kEntry.Host), std::nullopt);
  EXPECT_FALSE(Recall(dir_, kEntry.Host, kNow).Known);
  // Forget on a file that is already gone still reports no error.
  EXPECT_EQ(Forget(dir_, kEntry.Host), std::nullopt);  // twice is no failure
}

struct HostileCase {
  const char* name;
  std::string text;
  std::string problem;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileTest : public MemoryTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTest, IsReportedAndIgnored) {
  // Remember first makes the directory with the right mode and an owned file, so the written text
  // is the only thing wrong in each case.
  ASSERT_EQ(Remember(dir_, kEntry), std::nullopt);
  box_.WriteFile("spool/.redirects/" + FileNameOf(kEntry.Host), GetParam().text);
  const Recalled got = Recall(dir_, kEntry.Host, kNow);
  EXPECT_FALSE(got.Known);
  ASSERT_TRUE(got.Problem);
  EXPECT_THAT(got.Problem->Message(), HasSubstr(GetParam().problem));
}

// kEntry with another address or save time; the rendered text then carries it for Parse to judge.
Entry with(std::string address, std::int64_t saved = kEntry.Saved) {
  Entry e = kEntry;
  e.Where.Address = std::move(address);
  e.Saved = saved;
  return e;
}

// Each case is the file's text and a piece of the expected message. Stale is saved kMaxAge + 1
// seconds before kNow, one second past the limit; SavedInTheFuture lies an hour ahead.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileTest,
    ::testing::Values(
        HostileCase{"Garbage", "#!/bin/sh\nrm -rf /\n", "not a redirect file"},
        HostileCase{"AddressWithPath", Render(with("evil:1/x")), "is no host:port"},
        HostileCase{"AddressWithoutPort", Render(with("evil")), "is no host:port"},
        HostileCase{"AnotherHostsFile",
                    [] {
                      Entry e = kEntry;
                      e.Host = "other";
                      return Render(e);
                    }(),
                    "not the file of"},
        HostileCase{"ExtraLine", Render(kEntry) + "run /bin/sh\n", "a line out of form"},
        HostileCase{"NoFinalLine", Render(kEntry).substr(0, Render(kEntry).size() - 1),
                    "a line out of form"},
        HostileCase{"TooLarge", std::string(kMaxFileBytes + 1, 'x'), "larger than 1024 bytes"},
        HostileCase{"Stale", Render(with("127.0.0.1:25062", kNow - kMaxAge - 1)), "stale"},
        HostileCase{"SavedInTheFuture", Render(with("127.0.0.1:25062", kNow + 3600)), "stale"}));

// Both files hold valid text: first the file is a link to it, then a real file inside a directory
// opened to everyone, and each must still be refused.
TEST_F(MemoryTest, ALinkOrADirectoryWriteableByOthersIsRefused) {
  ASSERT_EQ(Remember(dir_, kEntry), std::nullopt);
  const std::string elsewhere = box_.Path("elsewhere").string();
  std::filesystem::rename(file_, elsewhere);
  std::filesystem::create_symlink(elsewhere, file_);
  Recalled got = Recall(dir_, kEntry.Host, kNow);
  EXPECT_FALSE(got.Known);
  ASSERT_TRUE(got.Problem);
  std::filesystem::remove(file_);
  // The real file goes back before the chmod, so the directory's mode is the only fault in the
  // second Recall.
  std::filesystem::rename(elsewhere, file_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  got = Recall(dir_, kEntry.Host, kNow);
  EXPECT_FALSE(got.Known);
  ASSERT_TRUE(got.Problem);
  EXPECT_THAT(got.Problem->Message(), HasSubstr("writable by its group or by others"));
}

TEST_F(MemoryTest, ListsEveryHostOldestFirstWithTheFilesIgnored) {
  // Saved 10 seconds before kNow against kEntry's 60, so kEntry lists first although it is
  // remembered second.
  Entry second = with("127.0.0.1:25063", kNow - 10);
  second.Host = "kestrin-grouped-2";
  ASSERT_EQ(Remember(dir_, second), std::nullopt);
  ASSERT_EQ(Remember(dir_, kEntry), std::nullopt);
  // "zz" holds no hex digit, so it cannot be any host's file name and shows up as a problem rather
  // than an entry.
  box_.WriteFile("spool/.redirects/zz", "x");
  const auto listing = List(dir_, kNow);
  ASSERT_TRUE(listing) << listing.error().Message();
  ASSERT_EQ(listing->Entries.size(), 2u);
  EXPECT_EQ(listing->Entries[0], kEntry);
  EXPECT_EQ(listing->Entries[1], second);
  ASSERT_EQ(listing->Problems.size(), 1u);
  EXPECT_THAT(listing->Problems[0].Message(), HasSubstr("zz: not a redirect file's name"));
}

TEST(FileNameTest, IsTheHostInHexAndNoneForTooLongANAme) {
  // Each byte becomes two hex digits, so a host holding "/" or ".." still names one plain file
  // inside the directory.
  EXPECT_EQ(FileNameOf("a/../b"), "612f2e2e2f62");
  EXPECT_EQ(FileNameOf(std::string(kMaxHostBytes + 1, 'a')), "");
  // An empty host gets no file name, just like one longer than kMaxHostBytes.
  EXPECT_EQ(FileNameOf(""), "");
}

}  // namespace
}  // namespace kestrin::redirect
