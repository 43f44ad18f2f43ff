#include "tls/peer.h"

#include <vector>

#include "tls/names.h"

namespace kestrin::tls {
namespace {

// The text of a name as Zabbix renders it: the first value of each part, as
// Zabbix, which does not write multi-valued parts.
std::optional<std::string> nameText(const Api& api, gnutls_x509_dn_t dn) {
  // The values stay in the certificate's memory; the types are copied,
  // since GnuTLS gives back the OID passed in when it has no name for it.
  std::vector<std::string> types;
  std::vector<std::string_view> values;
  for (int i = 0;; ++i) {
    gnutls_x509_ava_st ava{};
    const int n = api.gnutls_x509_dn_get_rdn_ava(dn, i, 0, &ava);
    if (n == GNUTLS_E_ASN1_ELEMENT_NOT_FOUND) break;
    if (n < 0) return std::nullopt;
    const std::string oid(reinterpret_cast<const char*>(ava.oid.data), ava.oid.size);
    types.emplace_back(api.gnutls_x509_dn_oid_name(oid.c_str(), GNUTLS_X509_DN_OID_RETURN_OID));
    values.emplace_back(reinterpret_cast<const char*>(ava.value.data), ava.value.size);
  }
  std::vector<Attribute> parts;
  parts.reserve(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) parts.push_back({types[i], values[i]});
  return NameText(parts);
}

}  // namespace

std::optional<std::string> PeerNameProblem(const Api& api, gnutls_session_t session,
                                           const Settings& settings) {
  if (settings.TLSServerCertIssuer.empty() && settings.TLSServerCertSubject.empty()) {
    return std::nullopt;
  }
  unsigned int count = 0;
  const gnutls_datum_t* chain = api.gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) return "the server sent no certificate";
  gnutls_x509_crt_t cert = nullptr;
  api.gnutls_x509_crt_init(&cert);
  std::optional<std::string> issuer;
  std::optional<std::string> subject;
  if (api.gnutls_x509_crt_import(cert, &chain[0], GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_x509_dn_t dn = nullptr;
    if (api.gnutls_x509_crt_get_issuer(cert, &dn) >= 0) issuer = nameText(api, dn);
    if (api.gnutls_x509_crt_get_subject(cert, &dn) >= 0) subject = nameText(api, dn);
  }
  api.gnutls_x509_crt_deinit(cert);
  if (!issuer || !subject) {
    return "the server's certificate names its issuer or subject with characters that cannot be "
           "compared";
  }
  return NameMismatch(*issuer, *subject, settings.TLSServerCertIssuer,
                      settings.TLSServerCertSubject);
}

}  // namespace kestrin::tls
