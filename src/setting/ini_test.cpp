// Loading settings files from disk; what a text reads as is covered with the
// settings themselves.
#include "setting/ini.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace kestrin::ini {
namespace {

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrin-ini-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    const std::string path = (dir_ / "app.ini").string();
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
  EXPECT_EQ(file.error().Message(), "BOM: read " + dir + ": is a directory");
}

TEST_F(LoadTest, ReadsFilesLargerThanOneRead) {
  std::string text = "[app]\n";
  for (int i = 0; i < 2000; ++i) text += "k" + std::to_string(i) + " = v\n";
  text += "Host = last\n";
  EXPECT_EQ(host(text), "last");
}

// A document of many keys and sections, each named once, then some again.
std::string manyNames(int keys, int sections) {
  std::string text;
  for (int i = 0; i < keys; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  for (int i = 0; i < sections; ++i) {
    text += "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
  }
  return text + "[DEFAULT]\nk0 = again\n[s7]\nk = again\n";
}

TEST(Parse, ManyNamesTakeTimeInStepWithTheDocument) {
  // Some 1.5 MB: a fraction of a second when each name is found in constant
  // time, half a minute when it is looked for among all the earlier ones.
  const std::string text = manyNames(100000, 5000);
  const auto start = std::chrono::steady_clock::now();
  const auto file = Parse(text);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), 15.0);

  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->sections.size(), 5001u);
  EXPECT_EQ(file->sections[0].keys.size(), 100000u);
  EXPECT_EQ(file->sections[0].keys[0].value, "again");
  EXPECT_EQ(file->sections[0].keys[99999].value, "99999");
  EXPECT_EQ(file->sections[8].name, "s7");
  ASSERT_EQ(file->sections[8].keys.size(), 1u);
  EXPECT_EQ(file->sections[8].keys[0].value, "again");
  EXPECT_EQ(file->Find("s4999")->Find("k")->value, "4999");
}

TEST(Parse, RepeatedNamesAroundTheTableBoundKeepTheirPlaces) {
  // A list is looked along while it is short and indexed once it is long; a
  // name met again must find its first place on either side of that switch.
  for (const int count : {1, 31, 32, 33, 34, 70}) {
    std::string text = "[a]\n";
    for (int i = 0; i < count; ++i) text += "k" + std::to_string(i) + " = first\n";
    for (int i = 0; i <= count; ++i)
      text += "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
    text += "[a]\n";
    for (int i = count - 1; i >= 0; --i)
      text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    text += "[s0]\nk = again\n[s" + std::to_string(count) + "]\nk = again\n";
    const auto file = Parse(text);
    ASSERT_TRUE(file.has_value()) << count;
    ASSERT_EQ(file->sections.size(), static_cast<std::size_t>(count) + 3) << count;
    const Section& a = file->sections[1];
    ASSERT_EQ(a.name, "a");
    ASSERT_EQ(a.keys.size(), static_cast<std::size_t>(count)) << count;
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(a.keys[i].name, "k" + std::to_string(i)) << count;
      EXPECT_EQ(a.keys[i].value, std::to_string(i)) << count;
    }
    for (int i = 0; i <= count; ++i) {
      const Section& s = file->sections[static_cast<std::size_t>(i) + 2];
      EXPECT_EQ(s.name, "s" + std::to_string(i)) << count;
      ASSERT_EQ(s.keys.size(), 1u) << count;
      EXPECT_EQ(s.keys[0].value, i == 0 || i == count ? "again" : std::to_string(i)) << count;
    }
  }
}

TEST(Expand, StopsBeforeTheValueGrowsTooLarge) {
  // Two keys that each name the other twice double the value at every step.
  const auto file = Parse("[app]\nA = %(B)s%(B)s\nB = %(A)s%(A)s\nHost = %(A)s\n");
  ASSERT_TRUE(file.has_value());
  const Section* app = file->Find("app");
  const std::string value = Expand(*file, *app, *app->Find("Host"));
  EXPECT_LE(value.size(), std::size_t{1} << 20);
  EXPECT_GT(value.size(), std::size_t{1} << 18);
  EXPECT_EQ(value.find_first_not_of("%(AB)s"), std::string::npos);
}

TEST(Expand, SearchesAValueFullOfOpeningsInOnePass) {
  // 160000 "%(" before the one ')', then 97 references: each step must find the
  // next one without starting over at every "%(" (tens of seconds if it does,
  // many more under the sanitizers; the bound leaves them room).
  std::string text = "p = ";
  for (int i = 0; i < 8000; ++i) text += "%(";
  text += "\nq = ";
  for (int i = 0; i < 20; ++i) text += "%(p)s";
  text += ")\n[app]\nHost = %(q)s";
  for (int i = 0; i < 97; ++i) text += "%(c" + std::to_string(i) + ")s";
  text += "\n";
  for (int i = 0; i < 97; ++i) text += "c" + std::to_string(i) + " =\n";
  const auto file = Parse(text);
  ASSERT_TRUE(file.has_value());
  const Section* app = file->Find("app");

  const auto start = std::chrono::steady_clock::now();
  const std::string value = Expand(*file, *app, *app->Find("Host"));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), 15.0);
  EXPECT_EQ(value, [] {
    std::string all;
    for (int i = 0; i < 160000; ++i) all += "%(";
    return all + ")";
  }());
}

}  // namespace
}  // namespace kestrin::ini
