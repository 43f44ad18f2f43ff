/*
 * Tests the settings checks, the choice of priority string, the pre-shared key reader and Secret.
 * Settings cases start from psk() and cert(), each a minimal accepted configuration, and change
 * one key with with(), so each case isolates one fault. PskFileTest writes each key file with
 * chosen content and permission bits into a fresh temporary directory, and the file cases assert
 * the message's prefix, its reason and that it never echoes the key.
 */
#include "tls/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestrin::tls {
namespace {

namespace fs = std::filesystem;

// Identity and file are the only keys psk needs; the path need not exist, because CheckSettings
// never opens it.
Settings psk() {
  Settings s;
  s.TLSConnect = "psk";
  s.TLSPSKIdentity = "kestrin";
  s.TLSPSKFile = "/etc/kestrin.psk";
  return s;
}

// `s` with one key set to `value`.
Settings with(Settings s, std::string Settings::* key, std::string value) {
  // The pointer to member picks the field replaced, e.g. with(psk(), &Settings::TLSPSKFile, "")
  // leaves everything else as psk() made it.
  s.*key = std::move(value);
  return s;
}

// These are the three keys cert needs; the CRL and the server-name keys are optional.
Settings cert() {
  Settings s;
  s.TLSConnect = "cert";
  s.TLSCAFile = "ca.crt";
  s.TLSCertFile = "client.crt";
  s.TLSKeyFile = "client.key";
  return s;
}

TEST(CheckSettingsTest, Modes) {
  // A default-constructed Settings has an empty TLSConnect, which counts as unencrypted.
  EXPECT_EQ(CheckSettings({}), Mode::Unencrypted);
  Settings plain;
  plain.TLSConnect = "unencrypted";
  EXPECT_EQ(CheckSettings(plain), Mode::Unencrypted);
  EXPECT_EQ(CheckSettings(psk()), Mode::Psk);
  EXPECT_EQ(CheckSettings(cert()), Mode::Cert);
  Settings full = cert();
  full.TLSCRLFile = "ca.crl";
  full.TLSServerCertIssuer = "CN=ca";
  full.TLSServerCertSubject = "CN=server";
  EXPECT_EQ(CheckSettings(full), Mode::Cert);
  // TLSCipherAll13 serves either mode.
  Settings tuned = psk();
  // The shared 13 key passes under psk because it is in neither mode's list of keys it owns.
  tuned.TLSCipherAll13 = "-VERS-TLS1.3";
  EXPECT_EQ(CheckSettings(tuned), Mode::Psk);
}

// Which key a run's priority string comes from: the mode's own, else
// TLSCipherAll, else the default; the "13" keys are appended to it.
TEST(PriorityTest, TheModesKeyThenTheSharedOneThenTheDefault) {
  // An empty text makes a case check only From; the default strings are checked by substring after
  // the loop.
  const struct {
    const char* name;
    Settings settings;
    Mode mode;
    const char* text;  // empty: the mode's default
    const char* from;
  } cases[] = {
      {"psk default", psk(), Mode::Psk, "", "the default"},
      {"cert default", cert(), Mode::Cert, "", "the default"},
      {"psk's own",
       [] {
         Settings s = psk();
         s.TLSCipherPSK = "NONE:+VERS-TLS1.2:+PSK";
         // TLSCipherAll is set as well, to show the mode's own key wins whole over the shared one.
         s.TLSCipherAll = "NORMAL";
         return s;
       }(),
       Mode::Psk, "NONE:+VERS-TLS1.2:+PSK", "TLSCipherPSK"},
      {"shared, for cert",
       [] {
         Settings s = cert();
         s.TLSCipherAll = "NORMAL";
         return s;
       }(),
       Mode::Cert, "NORMAL", "TLSCipherAll"},
      {"own 13 before the shared 13",
       [] {
         Settings s = cert();
         s.TLSCipherCert = "NORMAL";
         s.TLSCipherCert13 = "-VERS-TLS1.3";
         // TLSCipherAll13 loses to TLSCipherCert13, since only one 13 key is appended, so the
         // expected text holds no "+CHACHA20-POLY1305".
         s.TLSCipherAll13 = "+CHACHA20-POLY1305";
         return s;
       }(),
       Mode::Cert, "NORMAL:-VERS-TLS1.3", "TLSCipherCert and TLSCipherCert13"},
  };
  for (const auto& c : cases) {
    // Each case must first pass CheckSettings, so the table holds only settings that would be
    // accepted.
    ASSERT_TRUE(CheckSettings(c.settings))
        << c.name << ": " << CheckSettings(c.settings).error().Message();
    const Priority p = PriorityOf(c.settings, c.mode);
    EXPECT_EQ(p.From, c.from) << c.name;
    // Dereferencing the pointer tests for an empty text without building a string.
    if (*c.text != '\0') {
      EXPECT_EQ(p.Text, c.text) << c.name;
    }
  }
  // The defaults: both versions, nothing the mode cannot use, and with a
  // pre-shared key only ECDHE-PSK.
  const std::string pskDefault = PriorityOf(psk(), Mode::Psk).Text;
  const std::string certDefault = PriorityOf(cert(), Mode::Cert).Text;
  for (const std::string& text : {pskDefault, certDefault}) {
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(text.rfind("NONE:+VERS-TLS1.3:+VERS-TLS1.2:", 0), 0u) << text;
  }
  EXPECT_NE(pskDefault.find("+ECDHE-PSK:"), std::string::npos);
  // "+PSK:" with its plus sign and colon matches a plain PSK key exchange but not "+ECDHE-PSK:",
  // where "-" precedes PSK.
  EXPECT_EQ(pskDefault.find("+PSK:"), std::string::npos);
  EXPECT_EQ(pskDefault.find("RSA"), std::string::npos);
  // No "PSK" at all in the cert default, which also excludes ECDHE-PSK.
  EXPECT_EQ(certDefault.find("PSK"), std::string::npos);
}

TEST(CheckSettingsTest, SettingsThatCannotWorkNameTheKey) {
  Settings plain;
  plain.TLSConnect = "unencrypted";
  // Messages are compared whole, so the wording built by keyError and CheckSettings is under test;
  // "psk file without psk" starts from empty settings, which count as unencrypted.
  const struct {
    const char* name;
    Settings settings;
    const char* message;
  } cases[] = {
      {"unknown mode", with({}, &Settings::TLSConnect, "PSK"),
       "TLSConnect: invalid value \"PSK\": use unencrypted, psk or cert"},
      {"psk without identity", with(psk(), &Settings::TLSPSKIdentity, ""),
       "TLSPSKIdentity: not set, but TLSConnect is psk"},
      {"psk without file", with(psk(), &Settings::TLSPSKFile, ""),
       "TLSPSKFile: not set, but TLSConnect is psk"},
      {"identity too long", with(psk(), &Settings::TLSPSKIdentity, std::string(129, 'i')),
       "TLSPSKIdentity: longer than 128 bytes"},
      {"cert without CA", with(cert(), &Settings::TLSCAFile, ""),
       "TLSCAFile: not set, but TLSConnect is cert"},
      {"cert without key", with(cert(), &Settings::TLSKeyFile, ""),
       "TLSKeyFile: not set, but TLSConnect is cert"},
      {"psk file without psk", with({}, &Settings::TLSPSKFile, "k"),
       "TLSPSKFile: set, but TLSConnect is not psk"},
      {"certificate under psk", with(psk(), &Settings::TLSCertFile, "c"),
       "TLSCertFile: set, but TLSConnect is not cert"},
      {"subject without cert", with(plain, &Settings::TLSServerCertSubject, "CN=x"),
       "TLSServerCertSubject: set, but TLSConnect is not cert"},
      {"identity under cert", with(cert(), &Settings::TLSPSKIdentity, "i"),
       "TLSPSKIdentity: set, but TLSConnect is not psk"},
      {"cipher key without encryption", with({}, &Settings::TLSCipherAll, "NORMAL"),
       "TLSCipherAll: set, but TLSConnect is unencrypted"},
      {"the other mode's cipher key", with(cert(), &Settings::TLSCipherPSK13, "-VERS-TLS1.3"),
       "TLSCipherPSK13: set, but TLSConnect is not psk"},
  };
  for (const auto& c : cases) {
    const auto mode = CheckSettings(c.settings);
    ASSERT_FALSE(mode.has_value()) << c.name;
    EXPECT_EQ(mode.error().Message(), c.message) << c.name;
  }
}

class PskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char templ[] = "/tmp/kestrin-psk-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call truncates the same path, so a case reads only its own content; chmod after writing
  // sets the mode even when the file already existed with other bits.
  std::string write(const std::string& content, mode_t mode = 0600) {
    const std::string path = (dir_ / "key.psk").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path dir_;
};

TEST_F(PskFileTest, FirstLineDecodedFromHex) {
  const std::string hex = "00112233445566778899aabbccddeeff";
  // All four contents share the first line: bare, LF, CRLF followed by a second line, and LF with
  // a blank second line must each give the same 16 bytes.
  for (const std::string& content : {hex, hex + "\n", hex + "\r\nsecond line", hex + "\n\n"}) {
    const auto key = ReadPskFile(write(content));
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(key->Bytes(), std::string_view("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb"
                                             "\xcc\xdd\xee\xff",
                                             16));
  }
  // 44 upper-case digits decode to 22 bytes, so upper case is accepted.
  const auto upper = ReadPskFile(write("AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"));
  ASSERT_TRUE(upper.has_value()) << upper.error().Message();
  EXPECT_EQ(upper->Bytes().size(), 22u);
  // 512 digits, the limit, decode to 256 bytes; with its line end the file is 513 bytes, inside
  // the 515-byte read.
  const auto longest = ReadPskFile(write(std::string(512, 'a') + "\n"));
  ASSERT_TRUE(longest.has_value()) << longest.error().Message();
  EXPECT_EQ(longest->Bytes().size(), 256u);
}

TEST_F(PskFileTest, UnusableFilesAreRefusedWithoutShowingTheKey) {
  const std::string secret = "0123456789abcdef0123456789abcde";  // 31 digits
  // Each content passes every check before the one it targets: "not hex" has 32 characters and
  // "blank inside" 34, both even and in range, so only decoding refuses them; "readable by
  // everyone" holds a valid key and is refused at the open. All share "0123456789", which the last
  // check looks for in the message.
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
    const char* says;
  } cases[] = {
      {"empty", "", 0600, "holds no key"},
      {"empty first line", "\n" + secret + "0", 0600, "holds no key"},
      {"31 digits", secret, 0600, "too short: at least 32 hexadecimal digits"},
      {"514 digits", std::string(514, 'a'), 0600, "too long: at most 512 hexadecimal digits"},
      {"odd", secret + "01", 0600, "odd number of hexadecimal digits"},
      {"not hex", secret + "g", 0600, "is not hexadecimal"},
      {"blank inside", "0123456789abcdef 0123456789abcdef0", 0600, "is not hexadecimal"},
      {"readable by everyone", secret + "0", 0644, "readable by everyone"},
  };
  for (const auto& c : cases) {
    const auto key = ReadPskFile(write(c.content, c.mode));
    ASSERT_FALSE(key.has_value()) << c.name;
    const std::string& message = key.error().Message();
    EXPECT_EQ(message.rfind("TLSPSKFile: ", 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find("0123456789"), std::string::npos) << c.name << ": " << message;
  }
  // A missing file fails at the open, and the message gives the setting, the operation, the path
  // and the system's description of the error.
  const auto missing = ReadPskFile((dir_ / "none.psk").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "TLSPSKFile: open " + (dir_ / "none.psk").string() + ": no such file or directory");
}

TEST_F(PskFileTest, GroupMayReadIt) {
  // 0640 lets the group read but not others, which OpenKeyFile accepts even for a secret.
  EXPECT_TRUE(ReadPskFile(write("0123456789abcdef0123456789abcdef", 0640)).has_value());
}

TEST(SecretTest, WipeEmptiesAndMoveLeavesNoCopy) {
  Secret a(4);
  a.Data()[0] = 'k';
  Secret b(std::move(a));
  // The move constructor wipes its source, so a moved-from Secret is empty.
  EXPECT_TRUE(a.Bytes().empty());  // NOLINT(bugprone-use-after-move): what a move leaves
  EXPECT_EQ(b.Bytes().size(), 4u);
  EXPECT_EQ(b.Bytes()[0], 'k');
  b.Wipe();
  EXPECT_TRUE(b.Bytes().empty());
}

}  // namespace
}  // namespace kestrin::tls
