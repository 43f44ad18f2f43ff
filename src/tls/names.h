// The issuer and subject of a certificate as texts, written as Zabbix writes
// them, and their comparison with TLSServerCertIssuer and
// TLSServerCertSubject. Nothing here touches GnuTLS.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::tls {

// One part of a distinguished name: its attribute's short name ("CN", "O",
// "EMAIL"), or the dotted OID of one without a name, and its value's bytes.
struct Attribute {
  std::string_view Type;
  std::string_view Value;
};

// The RFC 4514 text of a name whose parts are given in the certificate's
// order (most general first): most specific part first, "TYPE=value" joined
// by ",", in each value the characters RFC 4514 reserves escaped with a
// backslash ('"', '+', ',', ';', '<', '>', '\' anywhere, '#' and space
// first, space last) and UTF-8 kept as it is. Nothing when a value holds a
// control character or is not UTF-8, as Zabbix fails then too.
std::optional<std::string> NameText(std::span<const Attribute> parts);

// Why the server's certificate does not pass the settings' name checks,
// which compare whole texts as Zabbix does; nothing when it passes. An
// empty `wantIssuer` (`wantSubject`) is a check that is not set.
//   the server's certificate issuer "CN=A" does not match TLSServerCertIssuer "CN=B"
std::optional<std::string> NameMismatch(std::string_view issuer, std::string_view subject,
                                        std::string_view wantIssuer, std::string_view wantSubject);

}  // namespace kestrin::tls
