/*
 * Checks the encryption settings and turns them into what a connection needs. CheckSettings maps
 * TLSConnect to a Mode, then refuses keys that belong to another mode and keys missing for the
 * chosen one, through the helpers onlyFor and needed. PriorityOf builds the GnuTLS priority string
 * from the cipher keys. ReadPskFile opens the key file through OpenKeyFile and decodes its first
 * line into a Secret, whose bytes are zeroed on wipe, move and destruction. Every error message
 * starts with the name of the setting at fault followed by ": ".
 */
#include "tls/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "util/hex.h"

namespace kestrin::tls {
namespace {

// Zabbix's limits on a pre-shared key and its identity.
constexpr std::size_t kPskMinDigits = 32;
// The digit limits count hexadecimal digits, so a decoded key is 16 to 256 bytes; the identity
// limit counts bytes of the text as written, not characters.
constexpr std::size_t kPskMaxDigits = 512;
constexpr std::size_t kIdentityMaxBytes = 128;

// Builds the "key: why" shape that every message here takes, e.g. keyError("TLSPSKFile", "holds no
// key") gives "TLSPSKFile: holds no key".
Error keyError(std::string_view key, std::string_view why) {
  std::string text(key);
  text.append(": ").append(why);
  return Error(std::move(text));
}

// Holds a reference to a field of the Settings passed to CheckSettings, so a Key must not outlive
// that Settings object.
struct Key {
  std::string_view name;
  const std::string& value;
};

// Keys that only the given mode uses: set under any other mode they would
// be ignored, and a run that ignores an encryption setting is a fault.
std::expected<void, Error> onlyFor(std::string_view mode, Mode chosen, Mode owner,
                                   std::initializer_list<Key> keys) {
  // When the chosen mode owns these keys, any of them may be set; otherwise the first set key in
  // list order is reported, so one message names exactly one key.
  if (chosen == owner) return {};
  for (const Key& key : keys) {
    if (!key.value.empty()) {
      return std::unexpected(
          keyError(key.name, std::string("set, but TLSConnect is not ") + std::string(mode)));
    }
  }
  return {};
}

// Reports the first empty key in list order: with both identity and file missing, the message
// names TLSPSKIdentity.
std::expected<void, Error> needed(std::string_view mode, std::initializer_list<Key> keys) {
  for (const Key& key : keys) {
    if (key.value.empty()) {
      return std::unexpected(
          keyError(key.name, std::string("not set, but TLSConnect is ") + std::string(mode)));
    }
  }
  return {};
}

}  // namespace

std::expected<Mode, Error> CheckSettings(const Settings& s) {
  Mode mode;
  // The match is exact and case-sensitive, so "PSK" falls through to the invalid-value error.
  if (s.TLSConnect.empty() || s.TLSConnect == "unencrypted") {
    mode = Mode::Unencrypted;
  } else if (s.TLSConnect == "psk") {
    mode = Mode::Psk;
  } else if (s.TLSConnect == "cert") {
    mode = Mode::Cert;
  } else {
    return std::unexpected(keyError(
        "TLSConnect", "invalid value \"" + s.TLSConnect + "\": use unencrypted, psk or cert"));
  }
  const Key identity{"TLSPSKIdentity", s.TLSPSKIdentity};
  const Key pskFile{"TLSPSKFile", s.TLSPSKFile};
  const Key ca{"TLSCAFile", s.TLSCAFile};
  const Key crl{"TLSCRLFile", s.TLSCRLFile};
  const Key cert{"TLSCertFile", s.TLSCertFile};
  const Key key{"TLSKeyFile", s.TLSKeyFile};
  const Key issuer{"TLSServerCertIssuer", s.TLSServerCertIssuer};
  const Key subject{"TLSServerCertSubject", s.TLSServerCertSubject};

  // TLSCipherAll13 and TLSCipherAll are in neither mode's onlyFor list below, so both encrypted
  // modes accept them and only the unencrypted check refuses them.
  const Key cipherCert13{"TLSCipherCert13", s.TLSCipherCert13};
  const Key cipherCert{"TLSCipherCert", s.TLSCipherCert};
  const Key cipherPsk13{"TLSCipherPSK13", s.TLSCipherPSK13};
  const Key cipherPsk{"TLSCipherPSK", s.TLSCipherPSK};
  const Key cipherAll13{"TLSCipherAll13", s.TLSCipherAll13};
  const Key cipherAll{"TLSCipherAll", s.TLSCipherAll};

  // Only the two shared cipher keys need this extra check; a mode-specific key set under
  // unencrypted is caught by onlyFor below with its "is not psk" or "is not cert" message.
  if (mode == Mode::Unencrypted) {
    for (const Key& k : {cipherAll13, cipherAll}) {
      if (!k.value.empty()) {
        return std::unexpected(keyError(k.name, "set, but TLSConnect is unencrypted"));
      }
    }
  }
  // The psk list is checked before the cert list, so unencrypted settings with keys of both modes
  // report the PSK key first.
  if (auto ok = onlyFor("psk", mode, Mode::Psk, {identity, pskFile, cipherPsk13, cipherPsk}); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = onlyFor("cert", mode, Mode::Cert,
                        {ca, crl, cert, key, issuer, subject, cipherCert13, cipherCert});
      !ok) {
    return std::unexpected(ok.error());
  }
  // Only identity and file are required here; the PSK cipher keys stay optional.
  if (mode == Mode::Psk) {
    if (auto ok = needed("psk", {identity, pskFile}); !ok) return std::unexpected(ok.error());
    if (s.TLSPSKIdentity.size() > kIdentityMaxBytes) {
      return std::unexpected(keyError("TLSPSKIdentity", "longer than 128 bytes"));
    }
  }
  // TLSCRLFile and the two server-certificate name keys stay optional under cert.
  if (mode == Mode::Cert) {
    if (auto ok = needed("cert", {ca, cert, key}); !ok) return std::unexpected(ok.error());
  }
  return mode;
}

// A mode other than Psk takes the cert keys and the cert default.
Priority PriorityOf(const Settings& s, Mode mode) {
  // Both versions, AES-128 as Zabbix's own builds choose it, X25519 first
  // and P-256 for servers without it, and no algorithm the mode cannot use.
  constexpr const char* kPsk =
      "NONE:+VERS-TLS1.3:+VERS-TLS1.2:+ECDHE-PSK:+AES-128-GCM:+AES-128-CBC:+AEAD:+SHA256:"
      "+SHA1:+GROUP-X25519:+GROUP-SECP256R1:+SIGN-ALL:+COMP-NULL";
  constexpr const char* kCert =
      "NONE:+VERS-TLS1.3:+VERS-TLS1.2:+ECDHE-RSA:+RSA:+AES-128-GCM:+AES-128-CBC:+AEAD:+SHA256:"
      "+SHA1:+GROUP-X25519:+GROUP-SECP256R1:+SIGN-ALL:+CTYPE-X.509:+COMP-NULL";
  const bool psk = mode == Mode::Psk;
  const std::string& own = psk ? s.TLSCipherPSK : s.TLSCipherCert;
  const std::string& own13 = psk ? s.TLSCipherPSK13 : s.TLSCipherCert13;
  Priority p;
  std::string from;
  // The base string is the first non-empty of the mode's own key, TLSCipherAll and the default,
  // taken whole and never merged; From stays empty for the default so it reads "the default" at
  // the end.
  if (!own.empty()) {
    p.Text = own;
    from = psk ? "TLSCipherPSK" : "TLSCipherCert";
  } else if (!s.TLSCipherAll.empty()) {
    p.Text = s.TLSCipherAll;
    from = "TLSCipherAll";
  } else {
    p.Text = psk ? kPsk : kCert;
  }
  // The mode's own 13 key wins over TLSCipherAll13 and is appended after a colon even to the
  // default. Example: TLSCipherCert "NORMAL" with TLSCipherCert13 "-VERS-TLS1.3" gives Text
  // "NORMAL:-VERS-TLS1.3" and From "TLSCipherCert and TLSCipherCert13"; with only TLSCipherAll13
  // set, From is just "TLSCipherAll13".
  const std::string& tail = !own13.empty() ? own13 : s.TLSCipherAll13;
  if (!tail.empty()) {
    p.Text.append(":").append(tail);
    if (!from.empty()) from.append(" and ");
    from.append(!own13.empty() ? (psk ? "TLSCipherPSK13" : "TLSCipherCert13") : "TLSCipherAll13");
  }
  p.From = from.empty() ? "the default" : from;
  return p;
}

// Self-assignment is skipped, since wiping first would destroy the bytes about to be taken;
// otherwise the old bytes are zeroed before they are replaced and the source ends up empty.
Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.Wipe();
  }
  return *this;
}

// clear keeps the capacity, so the zeroed buffer stays allocated until the vector itself is
// destroyed.
void Secret::Wipe() {
  // A volatile pointer, so that the stores are not dropped as dead.
  volatile char* p = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  bytes_.clear();
}

std::expected<Secret, Error> ReadPskFile(const std::string& path) {
  // With secret set, a world-readable file is refused before any byte of it is read.
  const auto fd = OpenKeyFile("TLSPSKFile", path, true);
  if (!fd) return std::unexpected(fd.error());
  // One line of at most 512 digits and its line end; a longer first line is
  // found too long without reading the rest.
  Secret text(kPskMaxDigits + 3);
  // The read buffer is itself a Secret, so the raw hex is wiped on every way out. Its 515 bytes
  // hold 512 digits plus "\r\n" with one byte to spare, so a first line of 513 or more digits is
  // always seen as too long.
  std::size_t got = 0;
  char* buffer = text.Data();
  while (got < text.Bytes().size()) {
    const ssize_t n = ::read(fd->Get(), buffer + got, text.Bytes().size() - got);
    // A read interrupted by a signal is retried; a read of zero is end of file and ends the loop
    // early for short files.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(keyError("TLSPSKFile", PathError("read", path, errno).Message()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view line = text.Bytes().substr(0, got);
  // The line ends at the first CR or LF, so "\n" and "\r\n" both end it and anything after is
  // ignored; a file that starts with a line end gives an empty line and "holds no key".
  line = line.substr(0, line.find_first_of("\r\n"));
  if (line.empty()) return std::unexpected(keyError("TLSPSKFile", path + " holds no key"));
  if (line.size() < kPskMinDigits) {
    return std::unexpected(keyError(
        "TLSPSKFile", "the key in " + path + " is too short: at least 32 hexadecimal digits"));
  }
  if (line.size() > kPskMaxDigits) {
    return std::unexpected(keyError(
        "TLSPSKFile", "the key in " + path + " is too long: at most 512 hexadecimal digits"));
  }
  // Digits pair into bytes, so 33 digits pass both length checks but stop here.
  if (line.size() % 2 != 0) {
    return std::unexpected(
        keyError("TLSPSKFile", "the key in " + path + " has an odd number of hexadecimal digits"));
  }
  // Each pair decodes high digit first, "a7" giving 10*16+7 = 167; a negative HexValue stops the
  // loop, and key, being a Secret, is wiped as it is dropped. No message includes the line.
  Secret key(line.size() / 2);
  char* out = key.Data();
  for (std::size_t i = 0; i < line.size(); i += 2) {
    const int high = HexValue(line[i]);
    const int low = HexValue(line[i + 1]);
    if (high < 0 || low < 0) {
      return std::unexpected(keyError("TLSPSKFile", "the key in " + path + " is not hexadecimal"));
    }
    out[i / 2] = static_cast<char>(high * 16 + low);
  }
  return key;
}

std::expected<Fd, Error> OpenKeyFile(std::string_view key, const std::string& path, bool secret) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; O_CLOEXEC keeps the
  // descriptor out of child processes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    return std::unexpected(keyError(key, PathError("open", path, errno).Message()));
  }
  // fstat on the descriptor checks the very file that was opened, not whatever the path names
  // afterwards.
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) {
    return std::unexpected(keyError(key, PathError("stat", path, errno).Message()));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(keyError(key, path + " is not a regular file"));
  // Only the bit for others is refused: group read (0640) and owner-only modes pass.
  if (secret && (st.st_mode & S_IROTH) != 0) {
    return std::unexpected(
        keyError(key, path + " is readable by everyone; allow only its owner (chmod 600)"));
  }
  return fd;
}

}  // namespace kestrin::tls
