// The settings a file text gives: read by the INI reader, then mapped onto App.
#include <gtest/gtest.h>

#include <string>

#include "setting/ini.h"
#include "setting/map.h"

namespace kestrin::setting {
namespace {

// Only the first five fields are compared, so FileTexts cases can write App as a brace list of
// those five, the later fields keeping their defaults.
std::string show(const App& app) {
  return "Debug=[" + app.Debug + "] TrapFile=[" + app.TrapFile + "] Host=[" + app.Host +
         "] Port=[" + std::to_string(app.Port) + "] LogSavePath=[" + app.LogSavePath + "]";
}

// A text the reader rejects fails the test and gives a default App.
App read(const std::string& text) {
  auto file = ini::Parse(text);
  EXPECT_TRUE(file.has_value()) << text << "\n -> " << file.error().Message();
  App app;
  if (file) MapSection(*file, "app", app);
  return app;
}

App host(std::string value) {
  App app;
  app.Host = std::move(value);
  return app;
}

struct ReadCase {
  const char* text;
  App want;
};

TEST(Settings, FileTexts) {
  // Each case is a text and the App it must give; "[other]", "[App]", "[ app ]", keys before any
  // section and wrongly cased names all leave the defaults, since section and key names match byte
  // for byte.
  const ReadCase cases[] = {
      {"", {}},
      {"[app]\nDebug = yes\nTrapFile = /var/traps\nHost = zbx.example\nPort = 10051\n"
       "LogSavePath = logs\n",
       {"yes", "/var/traps", "zbx.example", 10051, "logs"}},
      // Only section "app", byte for byte, and only the fields' own spellings.
      {"[other]\nHost = h\n", {}},
      {"[App]\nHost = h\n", {}},
      {"[ app ]\nHost = h\n", {}},
      {"Host = h\n[app]\n", {}},
      {"[app]\nhost = h\nPORT = 5\nlogsavepath = x\n", {}},
      {"[app]\nNotAField = 1\nHost = h\n", host("h")},
      {"[app] trailing text\nHost = h\n", host("h")},
      // Delimiters: the first "=" or ":" ends the name.
      {"[app]\nHost: h\n", host("h")},
      {"[app]\nHost = a=b:c\n", host("a=b:c")},
      {"[app]\nHost: a = b\n", host("a = b")},
      {"[app]\nHo=st: x\nHost=\n", {}},
      // Repeats: the last value wins; a section may come back.
      {"[app]\nHost = a\nHost = b\n", host("b")},
      {"[app]\nHost = a\n[other]\nHost = c\n[app]\nPort = 1\n", {"", "", "a", 1, ""}},
      {"[app]\nHost = a\nHost =\n", {}},
      // Comments and white space.
      {"# one\n; two\n[app]\n  # three\n\t; four\nHost = h # note\nPort = 5 ; note\n",
       {"", "", "h", 5, ""}},
      {"[app]\n\xC2\xA0\t Host \t=\t h \xE3\x80\x80\n", host("h")},
      {"[app]\r\nHost = h\r\nPort = 7\r\n", {"", "", "h", 7, ""}},
      {"[app]\nHost = h", host("h")},
      // Surrounding quotes go when they are the only ones; they do not protect # or ;.
      {"[app]\nHost = \"h\"\n", host("h")},
      {"[app]\nHost = 'h'\n", host("h")},
      {"[app]\nHost = \"a\"b\"\n", host("\"a\"b\"")},
      {"[app]\nHost = \"h'\n", host("\"h'")},
      {"[app]\nHost = \"a#b\"\n", host("\"a")},
      {"[app]\nHost = \"h\" ; note\n", host("h")},
      {"[app]\nHost = \"\"\n", {}},
      {"[app]\nHost = \"\n", host("\"")},
      // Three double quotes and backticks keep everything up to the last closing quote.
      {"[app]\nHost = \"\"\"a # b ; c\"\"\" ignored\n", host("a # b ; c")},
      {"[app]\nHost = ` a ` ; ` b\n", host(" a ` ; ")},
      {"[app]\nHost = \"\"\"one\n  two ;\nthree\"\"\" x\nPort = 2\n",
       {"", "", "one\n  two ;\nthree", 2, ""}},
      {"[app]\nHost = `one\r\ntwo`\n", host("one\r\ntwo")},
      {"[app]\nHost = \"\"\"", host("\"\"\"")},
      {"[app]\nHost = \\\"\"\"x\"\"\"\n", host("\\\"\"\"x\"\"\"")},
      // Backslash continuation joins trimmed lines and keeps what they hold.
      {"[app]\nHost = a\\\n   b\\  \n c \nPort = 3\n", {"", "", "abc", 3, ""}},
      {"[app]\nHost = a #\\\n\"b;c\"\n", host("a #\"b;c\"")},
      {"[app]\nHost = a\\\n\nPort = 4\n", {"", "", "a", 4, ""}},
      {"[app]\nHost = a\\", host("a")},
      {"[app]\nHost = a\\\r\nb\r\n", host("ab")},
      // Quoted key names.
      {"[app]\n\"Host\" = h\n", host("h")},
      {"[app]\n`Host`: h\n", host("h")},
      {"[app]\n\"\"\"Host\"\"\" = h\n", host("h")},
      {"[app]\n\" Host \" junk = h\n", host("h")},
      {"[app]\n\"a=b:c\" = x\nHost = %(a=b:c)s\n", host("x")},
      // References.
      {"[app]\nLogSavePath = /var/log\nTrapFile = %(LogSavePath)s/traps\n",
       {"", "/var/log/traps", "", 0, "/var/log"}},
      {"base = /d\n[app]\nTrapFile = %(base)s/t\n", {"", "/d/t", "", 0, ""}},
      {"[DEFAULT]\nbase = /d\n[app]\nbase = /a\nTrapFile = %(base)s/t\n", {"", "/a/t", "", 0, ""}},
      {"Host = outer\n[app]\nHost = x%(Host)s\n", host("xouter")},
      {"[app]\nHost = %(Host)s\n", host("%(Host)s")},
      {"[app]\nTrapFile = %(nope)s/t\n", {"", "%(nope)s/t", "", 0, ""}},
      {"[app]\nv = 1\nHost = %(nope)s%(v)s\n", host("%(nope)s%(v)s")},
      {"[app]\nv = 1\nHost = %(v)s-%(v)s-%(v)\n", host("1-1-%(v)")},
      {"[app]\nv = 1\nHost = %()s%(v)s\n", host("%()s1")},
      {"[app]\nv = 1\nHost = %(x)%(v)s\n", host("%(x)1")},
      {"[app]\nv = 1\nHost = %(%(x)y%(v)s\n", host("%(%(x)y1")},
      {"[app]\nv = 1\nHost = %(%(v)s%(v)s\n", host("%(%(v)s%(v)s")},
      {"[app]\na = %(b)s\nb = %(c)s\nc = end\nHost = <%(a)s>\n", host("<end>")},
      {"[other]\nx = 1\n[app]\nHost = %(x)s\n", host("%(x)s")},
      {"[app]\nHost = 100%\n", host("100%")},
      {"[app]\np = 0x10\nPort = %(p)s\n", {"", "", "", 16, ""}},
      // Port: whole numbers only, anything else leaves it alone.
      {"[app]\nPort = 010\n", {"", "", "", 8, ""}},
      {"[app]\nPort = +5\n", {"", "", "", 5, ""}},
      {"[app]\nPort = -5\n", {"", "", "", -5, ""}},
      {"[app]\nPort = 1_5 # note\n", {"", "", "", 15, ""}},
      {"[app]\nPort = 08\n", {}},
      {"[app]\nPort = ten\n", {}},
      {"[app]\nPort = 1 0\n", {}},
      {"[app]\nPort =\n", {}},
  };
  // A section that comes back adds to the first, so Host a and Port 1 both hold; a key of [app]
  // hides the same name in [DEFAULT] (base gives /a, not /d); a key that names itself stays as
  // written unless the keys before the first section define it ("x%(Host)s" becomes "xouter"); and
  // the mapping stores -5 for Port as given, the 1 to 65535 check being the check mode's.
  for (const ReadCase& c : cases) {
    EXPECT_EQ(show(read(c.text)), show(c.want)) << c.text;
  }
}

// A key that refers to itself without end still gives a value: the limit leaves a string of 99 + 8
// + 99 = 206 characters instead of failing the parse or the mapping.
TEST(Settings, ReferencesStopAfter99Steps) {
  // Each step wraps the value once more; the 100th reference is left as written.
  const App app = read("[DEFAULT]\nloop = <%(loop)s>\n[app]\nHost = %(loop)s\n");
  EXPECT_EQ(app.Host, std::string(99, '<') + "%(loop)s" + std::string(99, '>'));
}

// Starts from set values, not defaults, to show that an unusable number ("x") and an empty text
// keep what was there while only Host changes; mapping a section the file lacks then changes
// nothing.
TEST(Settings, MappingKeepsWhatIsNotSet) {
  App app{"d", "t", "h", 9, "l"};
  auto file = ini::Parse("[app]\nHost = new\nPort = x\nTrapFile =\n");
  ASSERT_TRUE(file.has_value());
  MapSection(*file, "app", app);
  EXPECT_EQ(show(app), show(App{"d", "t", "new", 9, "l"}));
  MapSection(*file, "missing", app);
  EXPECT_EQ(show(app), show(App{"d", "t", "new", 9, "l"}));
}

// 0x100000 is read as 1048576, that is 1024 * 1024; with no SpoolPath key it stays empty.
TEST(Settings, SpoolKeys) {
  const App unset = read("[app]\nHost = h\n");
  EXPECT_EQ(unset.SpoolPath, "");
  EXPECT_EQ(unset.SpoolMaxBytes, 16 * 1024 * 1024);
  const App set = read("[app]\nSpoolPath = /var/spool/kestrin\nSpoolMaxBytes = 0x100000\n");
  EXPECT_EQ(set.SpoolPath, "/var/spool/kestrin");
  EXPECT_EQ(set.SpoolMaxBytes, 1024 * 1024);
  // A limit that is no whole number leaves the default.
  EXPECT_EQ(read("[app]\nSpoolMaxBytes = big\n").SpoolMaxBytes, 16 * 1024 * 1024);
}

// The last line, lower-case tlsconnect, does not override TLSConnect, as names match only with
// their case, and values such as "CN=Root CA,O=Example" keep their "=" because the first one ends
// the name; the nine TLS fields are then blanked and must give a default App, so no TLS key
// touched another field.
TEST(Settings, EncryptionKeys) {
  const App app = read(
      "[app]\nTLSConnect = cert\nTLSPSKIdentity = node 1\nTLSPSKFile = /etc/k.psk\n"
      "TLSCAFile = ca.crt\nTLSCRLFile = ca.crl\nTLSCertFile = c.crt\nTLSKeyFile = c.key\n"
      "TLSServerCertIssuer = CN=Root CA,O=Example\n"
      "TLSServerCertSubject = CN=server,O=Example\ntlsconnect = psk\n");
  EXPECT_EQ(app.Tls.TLSConnect, "cert");
  EXPECT_EQ(app.Tls.TLSPSKIdentity, "node 1");
  EXPECT_EQ(app.Tls.TLSPSKFile, "/etc/k.psk");
  EXPECT_EQ(app.Tls.TLSCAFile, "ca.crt");
  EXPECT_EQ(app.Tls.TLSCRLFile, "ca.crl");
  EXPECT_EQ(app.Tls.TLSCertFile, "c.crt");
  EXPECT_EQ(app.Tls.TLSKeyFile, "c.key");
  EXPECT_EQ(app.Tls.TLSServerCertIssuer, "CN=Root CA,O=Example");
  EXPECT_EQ(app.Tls.TLSServerCertSubject, "CN=server,O=Example");
  App others = app;
  others.Tls.TLSConnect = others.Tls.TLSPSKIdentity = others.Tls.TLSPSKFile = others.Tls.TLSCAFile =
      "";
  others.Tls.TLSCRLFile = others.Tls.TLSCertFile = others.Tls.TLSKeyFile = "";
  others.Tls.TLSServerCertIssuer = others.Tls.TLSServerCertSubject = "";
  EXPECT_EQ(others, App{}) << "the other fields stay as they were";
}

struct FailCase {
  const char* text;
  const char* error;
};

// Each case pins the exact message of the first error the reader meets; a bad line is quoted with
// its line ending, an empty name in quotes fails when the key is made with another message than an
// unquoted one, and an unclosed multi-line value is quoted, escaped, from its first line to the
// last text read.
TEST(Settings, BadFileTexts) {
  const FailCase cases[] = {
      {"[app]\nHost = h\nno delimiter\n", "key-value delimiter not found: no delimiter\n"},
      {"[other]\n  bad line\r\n[app]\nHost = h\n", "key-value delimiter not found: bad line\r\n"},
      {"last", "key-value delimiter not found: last"},
      {"[app]\n`Host` h\n", "key-value delimiter not found: `Host` h\n"},
      {"[app\nHost = h\n", "unclosed section: [app\n"},
      {"  [app\r\n", "unclosed section: [app\r\n"},
      {"[]\n", "empty section name"},
      {"[app]\n= x\n", "empty key name: = x\n"},
      {"\t: x", "empty key name: : x"},
      {"\"Host = x\n", "missing closing key quote: \"Host = x\n"},
      {"`Host = x", "missing closing key quote: `Host = x"},
      {"\"\"\"Host\" = x\n", "missing closing key quote: \"\"\"Host\" = x\n"},
      {"\"\" = x\n", "error creating new key: empty key name"},
      {"` \t` = x\n", "error creating new key: empty key name"},
      {"\"\"\"=1\n", "error creating new key: empty key name"},
      {"[app]\nHost = \"\"\"abc\nmore\n",
       "missing closing key quote from \"\\\"\\\"\\\"abc\\n\" to \"\""},
      {"[app]\nHost = `a\tb\nmore", "missing closing key quote from \"`a\\tb\\n\" to \"more\""},
      {"Host = \"\"\"\n", "missing closing key quote from \"\\\"\\\"\\\"\\n\" to \"\""},
      // A value is read before its key is made, so its error comes first.
      {"\"\" = `open\n", "missing closing key quote from \"`open\\n\" to \"\""},
  };
  for (const FailCase& c : cases) {
    auto file = ini::Parse(c.text);
    ASSERT_FALSE(file.has_value()) << c.text;
    EXPECT_EQ(file.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kestrin::setting
