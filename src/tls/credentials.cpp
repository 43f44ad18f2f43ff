/*
 * Turns checked settings into the GnuTLS objects that sessions use. CredentialsFor caches
 * credentials by Settings: make parses the priority string and, in cert mode, loads the CA, an
 * optional CRL, the certificate chain and the private key through loadCertificates. Each
 * successful result stays allocated, linked to the one made before it. PskCredentials builds PSK
 * client credentials separately from a Secret and wipes that Secret in every case. Failures caused
 * by the operator's files or keys come back as Error::Kind::Refused.
 */
#include "tls/credentials.h"

#include <cstring>
#include <string_view>

namespace kestrin::tls {
namespace {

std::unexpected<Error> refused(std::string text) {
  return std::unexpected(Error(std::move(text), Error::Kind::Refused));
}

// The content of a file that a key names (OpenKeyFile); fails with the
// system's description, so that a wrong path reads as plainly as it does
// elsewhere.
std::expected<std::string, Error> readFile(std::string_view key, const std::string& path,
                                           bool secret = false) {
  // OpenKeyFile's error is made again as Refused, with the same message.
  const auto fd = OpenKeyFile(key, path, secret);
  if (!fd) return refused(fd.error().Message());
  std::string text;
  // A present result from ReadAll is taken as the error number passed to PathError.
  if (const auto error = ReadAll(fd->Get(), text)) {
    return refused(std::string(key) + ": " + PathError("read", path, *error).Message());
  }
  return text;
}

// Overwrites a string that held a private key before it is dropped.
void wipe(std::string& text) {
  // Volatile stores keep the zeroing from being removed as writes to memory about to be released.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// The datum borrows the string's buffer, so the string must outlive every use of it; the size is
// narrowed to unsigned int.
gnutls_datum_t datum(std::string_view text) {
  // GnuTLS only reads through the pointer.
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned int>(text.size())};
}

std::string keyFailureText(const Api& api, std::string_view key, std::string_view what, int code) {
  std::string text(key);
  text.append(": ").append(what);
  // Only a negative code is a GnuTLS error with a description; zero, from an import that found
  // nothing, adds none.
  if (code < 0) text.append(": ").append(api.gnutls_strerror(code));
  return text;
}

std::expected<void, Error> loadCertificates(const Api& api, const Settings& s,
                                            gnutls_certificate_credentials_t cred) {
  auto ca = readFile("TLSCAFile", s.TLSCAFile);
  if (!ca) return std::unexpected(ca.error());
  gnutls_datum_t data = datum(*ca);
  // The trust call returns how many certificates it took, so zero fails just like a negative code.
  int n = api.gnutls_certificate_set_x509_trust_mem(cred, &data, GNUTLS_X509_FMT_PEM);
  if (n <= 0) {
    return refused(keyFailureText(api, "TLSCAFile", "no CA certificate in " + s.TLSCAFile, n));
  }
  if (!s.TLSCRLFile.empty()) {
    auto crl = readFile("TLSCRLFile", s.TLSCRLFile);
    if (!crl) return std::unexpected(crl.error());
    data = datum(*crl);
    n = api.gnutls_certificate_set_x509_crl_mem(cred, &data, GNUTLS_X509_FMT_PEM);
    if (n <= 0) {
      return refused(keyFailureText(api, "TLSCRLFile", "no revocation list in " + s.TLSCRLFile, n));
    }
  }
  auto chain = readFile("TLSCertFile", s.TLSCertFile);
  if (!chain) return std::unexpected(chain.error());
  // Only the key file is read with secret set, so a world-readable key is refused while
  // world-readable certificates are not.
  auto keyText = readFile("TLSKeyFile", s.TLSKeyFile, true);
  if (!keyText) return std::unexpected(keyText.error());

  gnutls_x509_crt_t* certs = nullptr;
  unsigned int count = 0;
  data = datum(*chain);
  n = api.gnutls_x509_crt_list_import2(&certs, &count, &data, GNUTLS_X509_FMT_PEM, 0);
  // A chain with no certificate is refused too; the key text, already read, is wiped on this early
  // return.
  if (n < 0 || count == 0) {
    wipe(*keyText);
    return refused(keyFailureText(api, "TLSCertFile", "no certificate in " + s.TLSCertFile, n));
  }
  gnutls_x509_privkey_t key = nullptr;
  api.gnutls_x509_privkey_init(&key);
  data = datum(*keyText);
  n = api.gnutls_x509_privkey_import2(key, &data, GNUTLS_X509_FMT_PEM, nullptr, 0);
  // The key text is wiped right after the import, whatever its outcome.
  wipe(*keyText);
  std::expected<void, Error> result;
  if (n < 0) {
    result = refused(keyFailureText(api, "TLSKeyFile", "no private key in " + s.TLSKeyFile, n));
  } else {
    // The key belongs to the certificate when their public keys are the
    // same: comparing their digests costs nothing, where GnuTLS's own check
    // signs and verifies with the key.
    unsigned char certId[64];
    unsigned char keyId[64];
    std::size_t certIdSize = sizeof certId;
    std::size_t keyIdSize = sizeof keyId;
    // Only the first certificate, the client's own, is compared with the key; a failure to compute
    // either ID counts as a mismatch, as does a difference in size.
    if (api.gnutls_x509_crt_get_key_id(certs[0], 0, certId, &certIdSize) < 0 ||
        api.gnutls_x509_privkey_get_key_id(key, 0, keyId, &keyIdSize) < 0 ||
        certIdSize != keyIdSize || std::memcmp(certId, keyId, keyIdSize) != 0) {
      result = refused("TLSKeyFile: the key does not belong to TLSCertFile");
    } else {
      // The match was just established here, so GnuTLS is told to skip its own check.
      api.gnutls_certificate_set_flags(cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
      n = api.gnutls_certificate_set_x509_key(cred, certs, count, key);
      if (n < 0) {
        result = refused(keyFailureText(api, "TLSKeyFile", "cannot use " + s.TLSKeyFile, n));
      }
    }
  }
  // The local key, the certificates and the list array are released on every path past the import;
  // the result chosen above is returned afterwards.
  api.gnutls_x509_privkey_deinit(key);
  for (unsigned int i = 0; i < count; ++i) api.gnutls_x509_crt_deinit(certs[i]);
  (*api.free)(static_cast<void*>(certs));
  return result;
}

// Credentials of the cache below, with the one made before them, which a
// session may still use.
struct Made {
  Credentials credentials;
  // Linking to the previous entry keeps credentials alive that a running session may still point
  // at when a newer entry replaces them.
  Made* older = nullptr;
};

// Credentials that could not be completed, freed again.
void drop(const Api& api, Made* made) {
  // Frees only what exists, since make can fail before the priority or certificate objects are
  // created.
  Credentials& c = made->credentials;
  if (c.Priority != nullptr) api.gnutls_priority_deinit(c.Priority);
  if (c.Certificate != nullptr) api.gnutls_certificate_free_credentials(c.Certificate);
  delete made;
}

std::expected<Made*, Error> make(const Api& api, const Settings& s, Mode mode) {
  // Freed again on every way out but the last.
  struct Draft {
    const Api& api;
    Made* made;
    // Drops the unfinished entry on each early return; nulling made at the end hands ownership to
    // the caller.
    ~Draft() {
      if (made != nullptr) drop(api, made);
    }
  } draft{api, new Made};
  Credentials& c = draft.made->credentials;
  c.Of = s;
  const Priority priority = PriorityOf(s, mode);
  const char* at = nullptr;
  // On a parse failure, at points at where GnuTLS stopped; it is quoted only for
  // GNUTLS_E_INVALID_REQUEST.
  const int n = api.gnutls_priority_init2(&c.Priority, priority.Text.c_str(), &at, 0);
  if (n < 0) {
    // A faulty default is a program error, reported as Other under "TLS priority"; a faulty
    // operator string is Refused and named by its keys, e.g. "TLSCipherPSK: GnuTLS cannot use
    // ...".
    const bool fromDefault = priority.From == "the default";
    std::string text = fromDefault ? "TLS priority" : priority.From;
    text.append(": GnuTLS cannot use \"").append(priority.Text).append("\"");
    if (at != nullptr && n == GNUTLS_E_INVALID_REQUEST) {
      text.append(" from \"").append(at).append("\"");
    }
    text.append(": ").append(api.gnutls_strerror(n));
    return std::unexpected(Error(text, fromDefault ? Error::Kind::Other : Error::Kind::Refused));
  }
  // In psk mode no certificate credentials are made here; the key comes through PskCredentials.
  if (mode == Mode::Cert) {
    if (const int made = api.gnutls_certificate_allocate_credentials(&c.Certificate); made < 0) {
      return std::unexpected(
          Error(std::string("cannot make TLS credentials: ") + api.gnutls_strerror(made)));
    }
    if (auto ok = loadCertificates(api, s, c.Certificate); !ok) return std::unexpected(ok.error());
  }
  Made* const done = draft.made;
  draft.made = nullptr;
  return done;
}

}  // namespace

std::expected<const Credentials*, Error> CredentialsFor(const Api& api, const Settings& settings,
                                                        Mode mode) {
  // The run's later requests with the same settings take the last one made;
  // one that failed is freed and the last one stays.
  static Made* last = nullptr;
  // A cache hit compares the whole Settings, paths included, so a file changed under the same path
  // is not read again.
  if (last != nullptr && last->credentials.Of == settings) return &last->credentials;
  auto made = make(api, settings, mode);
  if (!made) return std::unexpected(std::move(made.error()));
  (*made)->older = last;
  last = *made;
  return &last->credentials;
}

std::expected<gnutls_psk_client_credentials_t, int> PskCredentials(const Api& api,
                                                                   const std::string& identity,
                                                                   Secret& key) {
  gnutls_psk_client_credentials_t credentials = nullptr;
  int n = api.gnutls_psk_allocate_client_credentials(&credentials);
  if (n >= 0) {
    const gnutls_datum_t bytes = datum(key.Bytes());
    n = api.gnutls_psk_set_client_credentials(credentials, identity.c_str(), &bytes,
                                              GNUTLS_PSK_KEY_RAW);
  }
  // The key is wiped whether or not allocation and setting succeeded, so the caller's Secret is
  // empty afterwards.
  key.Wipe();
  if (n < 0) {
    // Credentials that were allocated are freed, and the GnuTLS code is returned as the error.
    if (credentials != nullptr) api.gnutls_psk_free_client_credentials(credentials);
    return std::unexpected(n);
  }
  return credentials;
}

}  // namespace kestrin::tls
