/*
 * Tests the three path helpers: CleanPath through a table of inputs, SettingsPath on executable
 * paths, and ExecutablePath against real symbolic links. The fixture makes a fresh temporary
 * directory before each test and removes it after. It names its links link0, link1 and so on, so
 * one test may make several without a clash.
 */
#include "setting/locate.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

namespace kestrin::setting {
namespace {

// Leading ".." of a relative path stay and are never taken back by a later "..", so "../a/.."
// gives ".." and "../../a/../.." gives "../../..", while a rooted path stops at "/".
TEST(Locate, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"./a/./b/", "a/b"},
      {"/opt//x/./bin/", "/opt/x/bin"},
      {"a/..", "."},
      {"/a/b/../../..", "/"},
      {"../a/../b", "../b"},
      {"../a/..", ".."},
      {"../../a/../..", "../../.."},
      {"a//b/../../c/", "c"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(CleanPath(path), want) << path;
  }
}

// The directory part keeps its trailing slash before cleaning, so "/kestrin" cleans to "/", and
// the appended "/app.ini" gives "//app.ini"; an empty directory cleans to ".".
TEST(Locate, SettingsPathIsBesideTheExecutable) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/x/bin/kestrin", "/opt/x/bin/app.ini"},
      {"/a//b/../c/kestrin", "/a/c/app.ini"},
      {"rel/dir/kestrin", "rel/dir/app.ini"},
      {"../kestrin", "../app.ini"},
      {"kestrin", "./app.ini"},
      {"", "./app.ini"},
      {"/kestrin", "//app.ini"},
  };
  for (const auto& [exe, want] : cases) {
    EXPECT_EQ(SettingsPath(exe), want) << exe;
  }
}

class ExecutablePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at once from sharing a directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("kestrin-locate-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string link(const std::string& target) {
    const std::string path = (dir_ / ("link" + std::to_string(links_++))).string();
    std::filesystem::create_symlink(target, path);
    return path;
  }

  std::filesystem::path dir_;
  int links_ = 0;
};

TEST_F(ExecutablePathTest, GivesTheLinkTarget) {
  const std::string long_target = "/" + std::string(300, 'd') + "/" + std::string(200, 'e');
  // Only a trailing " (deleted)" with its space is removed; the words without the space, or in the
  // middle of the path, stay.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/x/bin/kestrin", "/opt/x/bin/kestrin"},
      {"/opt/x/bin/kestrin (deleted)", "/opt/x/bin/kestrin"},
      {"/opt/x/bin/kestrin(deleted)", "/opt/x/bin/kestrin(deleted)"},
      {"/opt/x (deleted)/kestrin", "/opt/x (deleted)/kestrin"},
      {long_target, long_target},
  };
  for (const auto& [target, want] : cases) {
    const auto got = ExecutablePath(link(target).c_str());
    ASSERT_TRUE(got.has_value()) << target;
    EXPECT_EQ(*got, want);
  }
}

// A missing path fails with ENOENT and a directory, which is no link, with EINVAL; the message is
// "readlink", the path, then the error's text.
TEST_F(ExecutablePathTest, FailsWithTheReadlinkError) {
  const std::string missing = (dir_ / "missing").string();
  auto got = ExecutablePath(missing.c_str());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "readlink " + missing + ": no such file or directory");

  const std::string dir = dir_.string();
  got = ExecutablePath(dir.c_str());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "readlink " + dir + ": invalid argument");
}

}  // namespace
}  // namespace kestrin::setting
