#include "tls/verdicts.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>

namespace kestrin::tls {
namespace {

// Why the server did not take a certificate that GnuTLS did not offer.
constexpr std::string_view kNotFromItsCa =
    ": it comes from none of the CAs that the server trusts, so it was not offered";

Verdict refused(std::string reason) { return {Error::Kind::Refused, std::move(reason)}; }
Verdict outage(std::string reason) { return {Error::Kind::Unreachable, std::move(reason)}; }

// Why GnuTLS refuses the server's certificate, from the flags of its verdict.
std::string untrustedText(unsigned int status) {
  static constexpr struct {
    unsigned int flag;
    const char* text;
  } kReasons[] = {
      {GNUTLS_CERT_SIGNER_NOT_FOUND, "its issuer is unknown"},
      {GNUTLS_CERT_SIGNER_NOT_CA, "its issuer is not a CA"},
      {GNUTLS_CERT_SIGNATURE_FAILURE, "its signature does not verify"},
      {GNUTLS_CERT_INSECURE_ALGORITHM, "it is signed with an insecure algorithm"},
      {GNUTLS_CERT_NOT_ACTIVATED, "it is not valid yet"},
      {GNUTLS_CERT_EXPIRED, "it has expired"},
      {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "its issuer's constraints forbid it"},
      {GNUTLS_CERT_PURPOSE_MISMATCH, "it is not meant for a TLS server"},
      {GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED, "the revocation list (TLSCRLFile) is out of date"},
      {GNUTLS_CERT_REVOCATION_DATA_ISSUED_IN_FUTURE,
       "the revocation list (TLSCRLFile) is not valid yet"},
      {GNUTLS_CERT_INVALID_OCSP_STATUS, "its OCSP status is invalid"},
  };
  std::string text;
  for (const auto& reason : kReasons) {
    if ((status & reason.flag) == 0) continue;
    if (!text.empty()) text.append("; ");
    text.append(reason.text);
  }
  return text.empty() ? "it is not trusted" : text;
}

// The refusal that the server's alert states; nothing when it blames
// nothing of ours.
std::optional<Verdict> alertRefusal(Mode mode, const Trace& trace, int alert, const char* name,
                                    bool handshaking, std::string_view offer) {
  const std::string text =
      "alert \"" + (name != nullptr ? std::string(name) : "alert " + std::to_string(alert)) + "\"";
  switch (BlameOf(alert, handshaking, mode)) {
    case Blame::Nothing:
      return std::nullopt;
    case Blame::OurOffer:
      return refused("the server accepts none of the TLS versions and ciphers offered (" +
                     std::string(offer) + "): " + text);
    case Blame::OurKey:
      break;
  }
  if (mode == Mode::Psk) {
    return refused("the server refused the pre-shared key (TLSPSKIdentity, TLSPSKFile): " + text);
  }
  return refused("the server refused our certificate (TLSCertFile): " + text +
                 (trace.NoCertificate ? std::string(kNotFromItsCa) : ""));
}

// An alert's name as a failure shows it, its number when GnuTLS has none.
std::string alertName(const Said& said) {
  return said.AlertName != nullptr ? std::string(said.AlertName) : std::to_string(*said.Alert);
}

}  // namespace

Blame BlameOf(int alert, bool handshaking, Mode mode) {
  switch (alert) {
    // The certificate or key we gave: not sent, not taken, not trusted.
    case GNUTLS_A_SSL3_NO_CERTIFICATE:
    case GNUTLS_A_BAD_CERTIFICATE:
    case GNUTLS_A_UNSUPPORTED_CERTIFICATE:
    case GNUTLS_A_CERTIFICATE_REVOKED:
    case GNUTLS_A_CERTIFICATE_EXPIRED:
    case GNUTLS_A_CERTIFICATE_UNKNOWN:
    case GNUTLS_A_UNKNOWN_CA:
    case GNUTLS_A_ACCESS_DENIED:
    case GNUTLS_A_DECRYPT_ERROR:  // our signature, or the proof of our key, does not verify
    case GNUTLS_A_CERTIFICATE_UNOBTAINABLE:
    case GNUTLS_A_UNKNOWN_PSK_IDENTITY:
    case GNUTLS_A_CERTIFICATE_REQUIRED:
      return Blame::OurKey;
    // Nothing we offer will do: under TLS 1.3 also an identity the server
    // does not know, under TLS 1.2 a certificate it asked for and did not get.
    case GNUTLS_A_HANDSHAKE_FAILURE:
      return handshaking ? Blame::OurKey : Blame::Nothing;
    // Another pre-shared key than ours: under TLS 1.2 the server cannot
    // read our Finished; under TLS 1.3 OpenSSL's servers answer a binder
    // that does not verify with illegal_parameter.
    case GNUTLS_A_BAD_RECORD_MAC:
    case GNUTLS_A_DECRYPTION_FAILED:
    case GNUTLS_A_ILLEGAL_PARAMETER:
      return handshaking && mode == Mode::Psk ? Blame::OurKey : Blame::Nothing;
    // The versions or ciphers of the TLSCipher keys (or the default).
    case GNUTLS_A_PROTOCOL_VERSION:
    case GNUTLS_A_INSUFFICIENT_SECURITY:
      return handshaking ? Blame::OurOffer : Blame::Nothing;
    // Every other alert (unexpected_message, record_overflow, decode_error,
    // internal_error, user_canceled, ...) comes from a peer that is not the
    // TLS server we expect, or from one in trouble.
    default:
      return Blame::Nothing;
  }
}

bool ClosedEarly(int code, int lastErrno) {
  if (code == GNUTLS_E_PREMATURE_TERMINATION) return true;
  return (code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_PUSH_ERROR) &&
         (lastErrno == 0 || lastErrno == ECONNRESET || lastErrno == EPIPE);
}

bool WriteMetTheClose(int code) {
  return code == GNUTLS_E_PUSH_ERROR || code == GNUTLS_E_PULL_ERROR ||
         code == GNUTLS_E_PREMATURE_TERMINATION;
}

Verdict HandshakeVerdict(Mode mode, const Trace& trace, const Said& said, std::string_view offer) {
  const int code = said.Code;
  if (mode == Mode::Cert && code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    if ((said.VerifyStatus & GNUTLS_CERT_REVOKED) != 0) {
      return refused("the server's certificate is revoked (TLSCRLFile)");
    }
    return refused("the server's certificate is not trusted by TLSCAFile: " +
                   untrustedText(said.VerifyStatus));
  }
  const bool closed = ClosedEarly(code, trace.LastErrno);
  if (said.Alert && (code == GNUTLS_E_FATAL_ALERT_RECEIVED || closed)) {
    if (auto refusal = alertRefusal(mode, trace, *said.Alert, said.AlertName, true, offer)) {
      return *refusal;
    }
    return outage("the server ended the handshake with alert \"" + alertName(said) + "\"");
  }
  if (mode == Mode::Cert && trace.NoCertificate && closed) {
    return refused(
        "the server closed the connection; it did not accept our certificate (TLSCertFile)" +
        std::string(kNotFromItsCa));
  }
  if (closed || code == GNUTLS_E_PUSH_ERROR || code == GNUTLS_E_PULL_ERROR) {
    // A Zabbix server that does not take the key (an unknown identity, or
    // another key for it) ends a TLS 1.2 handshake without an alert as soon
    // as it has our key exchange. Under TLS 1.3 a server hello that came
    // has taken our key already: a key it does not take ends the handshake
    // with an alert.
    if (mode == Mode::Psk && trace.KeyGiven && trace.ServerHello && closed) {
      return refused(
          "the server refused the pre-shared key (TLSPSKIdentity, TLSPSKFile): it closed the "
          "connection once it had the key");
    }
    if (trace.LastErrno != 0) return outage(ErrnoText(trace.LastErrno));
    return outage("the server closed the connection");
  }
  // What our own keys cannot do for this server.
  if (code == GNUTLS_E_INSUFFICIENT_CREDENTIALS || code == GNUTLS_E_PK_SIGN_FAILED) {
    return refused(std::string(said.CodeText));
  }
  // Bytes that are no TLS we can go on with ("wrong version number", an
  // unexpected packet, a reply in the clear): a peer that is not a TLS
  // server, or not the server meant. Nothing was sent to it but our hello.
  return outage(std::string(said.CodeText) + " (the peer does not answer as a TLS server)");
}

Verdict WriteVerdict(Mode mode, const Trace& trace, const Said& said, std::string_view offer) {
  if (!WriteMetTheClose(said.Code)) return outage(std::string(said.CodeText));
  // Under TLS 1.3 the server judges our certificate once our side of the
  // handshake has ended, and says so while the request is on its way.
  if (said.Alert) {
    if (auto refusal = alertRefusal(mode, trace, *said.Alert, said.AlertName, false, offer)) {
      return *refusal;
    }
  }
  return outage(trace.LastErrno != 0 ? ErrnoText(trace.LastErrno) : "connection closed");
}

Verdict ReadVerdict(Mode mode, const Trace& trace, const Said& said, std::string_view offer) {
  if (said.Code == GNUTLS_E_PULL_ERROR) return outage(ErrnoText(trace.LastErrno));
  std::string text(said.CodeText);
  if (said.Code == GNUTLS_E_FATAL_ALERT_RECEIVED && said.Alert) {
    // Under TLS 1.3 the server judges our certificate after our side of
    // the handshake has ended: its verdict comes here.
    if (auto refusal = alertRefusal(mode, trace, *said.Alert, said.AlertName, false, offer)) {
      return *refusal;
    }
    text.append(": alert \"").append(alertName(said)).append("\"");
  }
  return outage(std::move(text));
}

std::optional<Verdict> EndVerdict(Mode mode, const Trace& trace) {
  if (trace.Replied) return std::nullopt;
  // Only a certificate that GnuTLS did not offer, since the server's CAs
  // are not its own, makes the close a refusal; else the server went away
  // (it was stopped, say) or took the request and reset.
  if (mode == Mode::Cert && trace.NoCertificate) {
    return refused(
        "the server closed the session without a reply; it did not accept our certificate "
        "(TLSCertFile)" +
        std::string(kNotFromItsCa));
  }
  return outage(trace.LastErrno == ECONNRESET ? "the server reset the connection without a reply"
                                              : "the server closed the session without a reply");
}

}  // namespace kestrin::tls
