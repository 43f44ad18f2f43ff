// The shipped app.ini, from which the package makes /etc/kestrin/app.ini: it
// sets the keys every site must look at, and lists each optional key that
// the program reads, once, commented out with its default, so that taking
// away the ";" of any such line as it stands changes no setting.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "setting/ini.h"
#include "setting/map.h"
#include "setting/setting.h"

namespace kestrin::setting {
namespace {

std::string shipped() {
  std::ifstream file(KESTRIN_SHIPPED_APP_INI, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The document with every commented-out key line ";Key = value" made a key
// line; the names of the keys so uncommented, in order.
std::string uncommented(const std::string& text, std::vector<std::string>& names) {
  static const std::regex kKeyLine("^;([A-Za-z][A-Za-z0-9]*) =( .*)?$");
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kKeyLine)) {
      names.push_back(match[1]);
      line.erase(0, 1);
    }
    out.append(line).append("\n");
  }
  return out;
}

std::vector<std::string> keyNames(const ini::File& file) {
  std::vector<std::string> names;
  if (const ini::Section* app = file.Find("app")) {
    for (const ini::Key& key : app->keys) names.push_back(key.name);
  }
  return names;
}

TEST(ShippedAppIni, SetsTheSiteKeysAndReadsNoCommentedOne) {
  const auto file = ini::Parse(shipped());
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ(keyNames(*file),
            (std::vector<std::string>{"TrapFile", "Host", "Port", "LogSavePath", "Debug"}));
}

TEST(ShippedAppIni, ListsEveryOptionalKeyOnceWithItsDefault) {
  std::vector<std::string> commented;
  const auto file = ini::Parse(uncommented(shipped(), commented));
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  const auto as_shipped = ini::Parse(shipped());
  ASSERT_TRUE(as_shipped.has_value());

  // Every key the program reads is there once, set or commented out.
  std::map<std::string, int> seen;
  for (const std::string& name : keyNames(*as_shipped)) ++seen[name];
  for (const std::string& name : commented) ++seen[name];
  for (const Field& field : Fields()) {
    EXPECT_EQ(seen[std::string(field.Name)], 1) << field.Name;
    seen.erase(std::string(field.Name));
  }
  EXPECT_TRUE(seen.empty()) << "not keys kestrin reads: " << seen.begin()->first;

  // Each commented line holds the default.
  App shipped_settings;
  App uncommented_settings;
  MapSection(*as_shipped, "app", shipped_settings);
  MapSection(*file, "app", uncommented_settings);
  EXPECT_EQ(uncommented_settings, shipped_settings)
      << "a line commented out holds another value than its key's default";
}

}  // namespace
}  // namespace kestrin::setting
