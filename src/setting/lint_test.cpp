// What the check mode finds wrong in a settings text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setting/lint.h"
#include "setting/map.h"

namespace kestrin::setting {
namespace {

// Findings as "problem: ..." or "note: ...".
std::vector<std::string> lint(const std::string& text) {
  // Each case's text must parse; when it does not, the failure is recorded and an empty list comes
  // back, so the case's own comparison still runs and shows what was wanted.
  auto file = ini::Parse(text);
  EXPECT_TRUE(file.has_value()) << text;
  std::vector<std::string> out;
  if (!file) return out;
  // The prefix turns Problem into words, so one string per finding fixes both its weight and its
  // sentence, in the order Lint gives them.
  for (const Finding& finding : Lint(*file)) {
    out.push_back((finding.Problem ? "problem: " : "note: ") + finding.Text);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(Lint, Documents) {
  // An empty want means the text must draw nothing, remarks included; the first case sets Debug,
  // TrapFile, Host, Port and LogSavePath and must stay silent, and each later case breaks one
  // rule, so each sentence and the default it names (Port stays 0, DiscoveryWait stays 120) are
  // pinned down one at a time.
  const struct {
    const char* text;
    Lines want;
  } cases[] = {
      {"[app]\nDebug = false\nTrapFile = /t\nHost = h\nPort = 10051\nLogSavePath = /l\n", {}},
      {"[app]\nPort = 0x2733 ; comment\n", {}},
      {"[app]\nPort = 10051x\n",
       {R"(problem: [app] Port = "10051x" is not a whole number, so Port stays 0)"}},
      {"[app]\nPort =\n", {R"(problem: [app] Port = "" is not a whole number, so Port stays 0)"}},
      {"[app]\nPort = 70000\n",
       {R"(problem: [app] Port = "70000" is not a TCP port (1 to 65535))"}},
      {"[app]\nPort = 0\n", {R"(problem: [app] Port = "0" is not a TCP port (1 to 65535))"}},
      {"[app]\nDiscovery = 1\nDiscoveryForget = 0\nDiscoveryWait = 0\n", {}},
      {"[app]\nDiscovery = 2\n",
       {R"(problem: [app] Discovery = "2" is neither 0 nor 1, so discovery is off)"}},
      {"[app]\nDiscovery = on\n",
       {R"(problem: [app] Discovery = "on" is not a whole number, so Discovery stays 0)"}},
      {"[app]\nDiscoveryRefresh = -1\n",
       {R"(problem: [app] DiscoveryRefresh = "-1" is below 0 seconds)"}},
      {"[app]\nSpoolRefusedWait = -5\n",
       {R"(problem: [app] SpoolRefusedWait = "-5" is below 0 seconds)"}},
      {"[app]\nDiscoveryRetry = 10\n", {}},
      {"[app]\nDiscoveryRetry = -1\n",
       {R"(problem: [app] DiscoveryRetry = "-1" is below 0 seconds)"}},
      {"[app]\nDiscoveryRetry = 60\nDiscoveryWait = 60\n",
       {R"(note: [app] DiscoveryRetry = "60" is not below DiscoveryWait (60), so new names' values wait DiscoveryWait, as without it)"}},
      {"[app]\nDiscoveryRetry = 200\n",
       {R"(note: [app] DiscoveryRetry = "200" is not below DiscoveryWait (120), so new names' values wait DiscoveryWait, as without it)"}},
      {"[app]\nDiscoveryWait = 2m\n",
       {R"(problem: [app] DiscoveryWait = "2m" is not a whole number, so DiscoveryWait stays 120)"}},
      {"[app]\nport = 10051\n",
       {R"(problem: [app] "port" is not a key kestrin reads; did you mean Port? Key names are case-sensitive)"}},
      {"[app]\nLOGSAVEPATH = /l\n",
       {R"(problem: [app] "LOGSAVEPATH" is not a key kestrin reads; did you mean LogSavePath? Key names are case-sensitive)"}},
      {"[app]\nTrapFiles = /t\n",
       {R"(problem: [app] "TrapFiles" is not a key kestrin reads; did you mean TrapFile?)"}},
      {"[app]\nServer = h\n", {R"(problem: [app] "Server" is not a key kestrin reads)"}},
      {"[App]\nPort = 1\n",
       {"problem: there is no section [app], so every setting keeps its default; did you mean "
        "[app] for [App]? Section names are case-sensitive",
        "note: section [App] is not read: kestrin reads [app] only"}},
      {"[ app ]\n",
       {"problem: there is no section [app], so every setting keeps its default; did you mean "
        "[app] for [ app ]? Section names are case-sensitive"}},
      {"", {"problem: there is no section [app], so every setting keeps its default"}},
      {"[app]\nHost =\n", {R"(note: [app] Host = "" is empty, so Host keeps its default)"}},
      // References resolve before the value is judged.
      {"dir = /srv\n[app]\nLogSavePath = %(dir)s/log\nPort = %(dir)s\n",
       {"note: the keys before the first section header are read only through %(name)s references",
        R"(problem: [app] Port = "/srv" is not a whole number, so Port stays 0)"}},
      {"[app]\nTrapFile = %(nowhere)s/t\n",
       {R"(note: [app] TrapFile = "%(nowhere)s/t" holds a %(name)s reference that names no key of [app] or of the keys before the first section)"}},
  };
  // DiscoveryRetry is compared with DiscoveryWait as set or, when unset, its default: 60 against a
  // set 60 and 200 against the default 120 are not below it and draw a note, not a problem, while
  // 10 against 120 draws nothing.
  for (const auto& c : cases) EXPECT_EQ(lint(c.text), c.want) << c.text;
}

// What an inline comment glued to a value cut is named, with the value as
// the runs read it left alone; a whole-number key that is no number names
// the default the runs keep.
TEST(Lint, CutValuesAndDefaults) {
  // A ";" or "#" starts a comment even inside a word, and the finding quotes the kept part, the
  // cut part and the backtick form; a tab before "#", backticks and a continued value keep the
  // value whole and draw nothing.
  const struct {
    const char* text;
    Lines want;
  } cases[] = {
      {"[app]\nHost = a;b ; c\n",
       {R"(problem: [app] Host = "a": ";b ; c" was cut off as a comment (";" starts one, even inside a word); if it belongs to the value, write the value in backticks: Host = `a;b ; c`)"}},
      {"[app]\nPort = 10051#x\n",
       {R"(problem: [app] Port = "10051": "#x" was cut off as a comment ("#" starts one, even inside a word); if it belongs to the value, write the value in backticks: Port = `10051#x`)"}},
      // The last of a repeated key is the one read.
      {"[app]\nHost = a;b\nHost = a\n", {}},
      {"[app]\nHost = a\t# comment\n", {}},
      {"[app]\nHost = `a;b`\n", {}},
      {"[app]\nHost = a;b \\\n c\n", {}},  // a continued value keeps its ";"
      {"[app]\nSpoolMaxBytes = 100x\n",
       {R"(problem: [app] SpoolMaxBytes = "100x" is not a whole number, so SpoolMaxBytes stays 16777216)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lint(c.text), c.want) << c.text;
  // The runs' reading of a cut value is checked on the reader itself: the key keeps only the text
  // before the ";".
  const auto file = ini::Parse("[app]\nHost = zbx-a;zbx-b\n");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Find("app")->Find("Host")->value, "zbx-a");
}

// Traced against the four names: "host" is Host in another case, "Hots" is two edits from Host,
// "Pot" and "LogSavePth" are one insertion from Port and LogSavePath, and "trap_file" gives
// TrapFile though it differs in case and by one extra character; "LogPath" is four insertions
// short of LogSavePath, so it gives nothing, as do "Debug" and "x".
TEST(Lint, NearestNames) {
  const std::vector<std::string_view> known = {"Host", "Port", "TrapFile", "LogSavePath"};
  const std::pair<const char*, const char*> cases[] = {
      {"host", "Host"}, {"Hots", "Host"},          {"LogPath", ""}, {"LogSavePth", "LogSavePath"},
      {"Pot", "Port"},  {"trap_file", "TrapFile"}, {"Debug", ""},   {"x", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Nearest(name, known), want) << name;
}

// Every key the check mode calls known must be one the mapping reads.
TEST(Lint, EveryKnownKeyIsMapped) {
  // Each field is set alone to a value its kind accepts, and 7 is the default of no whole-number
  // field, so MapSection must move App off its defaults; a listed key that MapSection passes over
  // would leave App equal to App{}.
  for (const Field& field : Fields()) {
    const std::string value = field.Kind == FieldKind::kInteger ? "7" : "x";
    auto file = ini::Parse("[app]\n" + std::string(field.Name) + " = " + value + "\n");
    ASSERT_TRUE(file.has_value());
    App app;
    MapSection(*file, "app", app);
    EXPECT_NE(app, App{}) << field.Name;
  }
}

}  // namespace
}  // namespace kestrin::setting
