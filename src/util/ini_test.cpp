// Loading settings files from disk; what a text reads as is covered with the
// settings themselves.
#include "util/ini.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace kestrin::ini {
namespace {

// Writes each text to app.ini in a directory named by the process id and loads it from there; the
// directory is removed after every test.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrin-ini-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    const std::string path = (dir_ / "app.ini").string();
    // Truncated, so each case's bytes replace the last case's whole.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  // The value of Host in section "app", or the load error.
  std::string host(const std::string& text) {
    const auto file = Load(write(text));
    if (!file) return "error: " + file.error().Message();
    const Section* app = file->Find("app");
    const Key* key = app != nullptr ? app->Find("Host") : nullptr;
    return key != nullptr ? key->value : "<none>";
  }

  std::filesystem::path dir_;
};

TEST_F(LoadTest, ByteOrderMarks) {
  // A mark is stripped only when whole and at the first byte. A partial mark, a second mark or one
  // after a newline stays in the line, which then has no delimiter and fails. A file of only the
  // mark has no sections.
  const std::pair<std::string, std::string> cases[] = {
      {"[app]\nHost = h\n", "h"},
      {"\xEF\xBB\xBF[app]\nHost = h\n", "h"},
      {"\xFE\xFF[app]\nHost = h\n", "h"},
      {"\xFF\xFE[app]\nHost = h\n", "h"},
      // Only a whole mark at the very start is one.
      {"\xEF\xBB[app]\n", "error: key-value delimiter not found: \xEF\xBB[app]\n"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF[app]\n",
       "error: key-value delimiter not found: \xEF\xBB\xBF[app]\n"},
      {"\n\xEF\xBB\xBF[app]\n", "error: key-value delimiter not found: \xEF\xBB\xBF[app]\n"},
      {"\xEF\xBB\xBF", "<none>"},
      {"\xEF", "error: key-value delimiter not found: \xEF"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(host(text), want) << text;
  }
}

TEST_F(LoadTest, FailuresNameThePath) {
  const std::string missing = (dir_ / "none.ini").string();
  auto file = Load(missing);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Message(), "open " + missing + ": no such file or directory");

  const std::string dir = dir_.string();
  file = Load(dir);
  ASSERT_FALSE(file.has_value());
  // A directory opens but fails on the read, so its error carries the "BOM: read" prefix rather
  // than "open".
  EXPECT_EQ(file.error().Message(), "BOM: read " + dir + ": is a directory");
}

TEST_F(LoadTest, ReadsFilesLargerThanOneRead) {
  std::string text = "[app]\n";
  // Some 19 KB of lines, with the key checked at the very end.
  for (int i = 0; i < 2000; ++i) text += "k" + std::to_string(i) + " = v\n";
  text += "Host = last\n";
  EXPECT_EQ(host(text), "last");
}

TEST(Expand, StopsBeforeTheValueGrowsTooLarge) {
  // Two keys that each name the other twice double the value at every step.
  const auto file = Parse("[app]\nA = %(B)s%(B)s\nB = %(A)s%(A)s\nHost = %(A)s\n");
  ASSERT_TRUE(file.has_value());
  const Section* app = file->Find("app");
  const std::string value = Expand(*file, *app, *app->Find("Host"));
  // Each step doubles the value, so it ending between 256 KiB and 1 MiB shows that expansion
  // stopped rather than running on.
  EXPECT_LE(value.size(), std::size_t{1} << 20);
  EXPECT_GT(value.size(), std::size_t{1} << 18);
  // Every character belongs to the reference syntax: what was not expanded stays as the references
  // themselves.
  EXPECT_EQ(value.find_first_not_of("%(AB)s"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::ini
