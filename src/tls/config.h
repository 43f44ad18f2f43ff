// The encryption settings of a connection to the Zabbix server, named and
// meant as in Zabbix's own agent configuration, and their checks.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace kestrin::tls {

enum class Mode { Unencrypted, Psk, Cert };

// The keys as written in app.ini; an empty text is a key that is not set.
struct Settings {
  std::string TLSConnect{};  // unencrypted (also when empty), psk or cert
  std::string TLSPSKIdentity{};
  std::string TLSPSKFile{};
  std::string TLSCAFile{};
  std::string TLSCRLFile{};
  std::string TLSCertFile{};
  std::string TLSKeyFile{};
  std::string TLSServerCertIssuer{};
  std::string TLSServerCertSubject{};
  // GnuTLS priority strings (see Priority), as in Zabbix's GnuTLS builds.
  std::string TLSCipherCert13{};
  std::string TLSCipherCert{};
  std::string TLSCipherPSK13{};
  std::string TLSCipherPSK{};
  std::string TLSCipherAll13{};
  std::string TLSCipherAll{};

  // True when TLSConnect names the unencrypted mode in so many words; an
  // unset TLSConnect means it too, but names no choice of the operator's.
  bool SaysUnencrypted() const { return TLSConnect == "unencrypted"; }

  bool operator==(const Settings&) const = default;
};

// The mode the settings ask for, when they can work together. Fails with a
// message that begins with the key at fault and says why: an unknown
// TLSConnect, a key that the mode needs and that is missing, or a key that
// is set for a mode other than the one chosen (as Zabbix refuses it, since
// such a file would silently go unused).
std::expected<Mode, Error> CheckSettings(const Settings& settings);

// The GnuTLS priority string of a run in `mode` (psk or cert) and the keys
// it comes from. TLSCipherPSK (TLSCipherCert) is the whole string for its
// mode, else TLSCipherAll, else the default: only what the mode needs, TLS
// 1.3 and 1.2, with a pre-shared key only ECDHE-PSK (forward secrecy).
// TLSCipherPSK13 (TLSCipherCert13), else TLSCipherAll13, is appended to it,
// to tune what TLS 1.3 offers ("-VERS-TLS1.3", "+CHACHA20-POLY1305").
struct Priority {
  std::string Text;
  std::string From;  // "the default", or the keys, as "TLSCipherPSK and TLSCipherPSK13"
};
Priority PriorityOf(const Settings& settings, Mode mode);

// Bytes that are wiped when they are dropped, for the pre-shared key.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size) : bytes_(size, '\0') {}
  // A moved vector hands over its buffer, so no copy of the bytes is left.
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Wipe(); }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }

  std::string_view Bytes() const { return {bytes_.data(), bytes_.size()}; }
  char* Data() { return bytes_.data(); }
  void Wipe();

 private:
  std::vector<char> bytes_;
};

// Reads the pre-shared key from `path` as Zabbix does: its first line, line
// end dropped, is 32 to 512 hexadecimal digits (an even number). A file that
// everyone may read is refused, as is a missing, empty or malformed one; the
// message begins with "TLSPSKFile" and never shows the file's content.
std::expected<Secret, Error> ReadPskFile(const std::string& path);

// Opens the file that the setting `key` names, for reading: a regular file
// only, so that a named pipe, a socket or a device in its place is refused
// at once instead of holding the run at the open (the open itself never
// waits). A symbolic link is followed, as operators link keys and
// certificates into place. With `secret`, a file that everyone may read is
// refused too. The message begins with the key and names the path
// ("TLSKeyFile: /etc/kestrin/k.key is not a regular file").
std::expected<Fd, Error> OpenKeyFile(std::string_view key, const std::string& path, bool secret);

}  // namespace kestrin::tls
