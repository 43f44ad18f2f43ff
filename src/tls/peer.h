// The server's certificate as a session that has shaken hands received it:
// its issuer and subject checked against TLSServerCertIssuer and
// TLSServerCertSubject (names.h for how they are written and compared).
#pragma once

#include <optional>
#include <string>

#include "tls/api.h"
#include "tls/config.h"

namespace kestrin::tls {

// Why the server's certificate fails the name checks of `settings`, as the
// text after the handshake's head; nothing when it passes or no check is
// set. A server that sent no certificate, or one whose names hold
// characters that cannot be compared, fails.
std::optional<std::string> PeerNameProblem(const Api& api, gnutls_session_t session,
                                           const Settings& settings);

}  // namespace kestrin::tls
