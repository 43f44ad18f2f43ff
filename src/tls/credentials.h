// What our side of a TLS session shows the server, made from the settings:
// the priorities (versions, ciphers, groups), the certificates and key of
// mode cert, and the pre-shared key's client credentials of mode psk.
// Failures name the key at fault ("TLSCAFile: no CA certificate in ...").
#pragma once

#include <expected>
#include <string>

#include "tls/api.h"
#include "tls/config.h"
#include "util/error.h"

namespace kestrin::tls {

// What the handshakes of a run with the same settings share: the
// priorities and, in mode cert, the CA, the revocation list and our
// certificate and key. It holds no pre-shared key.
struct Credentials {
  Settings Of;
  gnutls_priority_t Priority = nullptr;
  gnutls_certificate_credentials_t Certificate = nullptr;  // mode cert only
};

// The run's credentials for `settings` in `mode` (psk or cert): made on the
// first call and again only when the settings differ from the last call's.
// Every one made lives until the process ends, so that a session made
// earlier may go on using its own; exit frees them. Fails with Refused for
// settings and files that cannot work, Other for what GnuTLS cannot do.
std::expected<const Credentials*, Error> CredentialsFor(const Api& api, const Settings& settings,
                                                        Mode mode);

// The pre-shared key `key` under `identity` as GnuTLS's client credentials,
// for one session; `key` is wiped either way (GnuTLS keeps its own copy,
// and wipes it when the credentials are freed). Gives GnuTLS's error code
// on failure.
std::expected<gnutls_psk_client_credentials_t, int> PskCredentials(const Api& api,
                                                                   const std::string& identity,
                                                                   Secret& key);

}  // namespace kestrin::tls
