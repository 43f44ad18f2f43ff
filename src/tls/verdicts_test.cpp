/*
 * Checks the verdict tables row by row with no handshake. Each row builds the session's Trace and
 * GnuTLS's Said by hand, passes them to one of the judging functions, and compares the Kind and
 * Reason it returns with those expected. The helpers code, alert and unverified each build on the
 * one before, and the fixed Traces name the points a connection may have reached. EndVerdict is
 * checked on its own, since it takes no Said and may return nothing.
 */
#include "tls/verdicts.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace kestrin::tls {
namespace {

using Kind = Error::Kind;
using Judge = Verdict (*)(Mode, const Trace&, const Said&, std::string_view);

// A Said with only an error code. CodeText is fixed, so rows whose reason quotes GnuTLS's text can
// expect the literal "GnuTLS's text".
Said code(int c) {
  Said said;
  said.Code = c;
  said.CodeText = "GnuTLS's text";
  return said;
}
// Adds the server's alert to code(c). A null name is an alert GnuTLS cannot name, and rows in the
// handshake and read groups expect its number in the reason instead.
Said alert(int c, int alertCode, const char* name) {
  Said said = code(c);
  said.Alert = alertCode;
  said.AlertName = name;
  return said;
}
// A server certificate that failed verification: the code is always
// GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR, and status is GnuTLS's bit set. Every row sets
// GNUTLS_CERT_INVALID alongside any more specific bits.
Said unverified(unsigned int status) {
  Said said = code(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR);
  said.VerifyStatus = status;
  return said;
}

// kFresh has seen nothing. kKeyTaken is a TLS 1.2 exchange in which the server already holds our
// key. kHelloOnly is a hello answered with no key given. kNoCertificate means we sent no
// certificate because the server asked for none of ours.
constexpr Trace kFresh{};
constexpr Trace kKeyTaken{.KeyGiven = true, .ServerHello = true};
constexpr Trace kHelloOnly{.ServerHello = true};
constexpr Trace kNoCertificate{.NoCertificate = true};
// The two reset traces differ only in KeyGiven and ServerHello. The rows that use them show the
// same ECONNRESET judged as a refusal of our key once the key was given, and as an outage
// ("connection reset by peer") before that.
constexpr Trace kReset{.LastErrno = ECONNRESET, .KeyGiven = true, .ServerHello = true};
constexpr Trace kResetEarly{.LastErrno = ECONNRESET};
// In the rows that use these traces, the errno alone gives the reason: ETIMEDOUT reads "connection
// timed out" and is not taken for a close, and EPIPE reads "broken pipe".
constexpr Trace kTimedOut{.LastErrno = ETIMEDOUT};
constexpr Trace kBrokenPipe{.LastErrno = EPIPE};

// Reason heads shared by rows whose expected text adds the alert or the close after them.
// kNotOffered ends any reason in Cert mode that the NoCertificate trace adds to.
constexpr const char* kPskRefused =
    "the server refused the pre-shared key (TLSPSKIdentity, TLSPSKFile): ";
constexpr const char* kCertRefused = "the server refused our certificate (TLSCertFile): ";
constexpr const char* kNotOffered =
    ": it comes from none of the CAs that the server trusts, so it was not offered";

// What each failure is taken for, and what it says after the step's head.
TEST(VerdictTest, EachFailureHasItsKindAndWords) {
  // One row per failure: the function judged, the mode, what the session saw, what GnuTLS said,
  // and the kind and reason expected. The revoked row also sets GNUTLS_CERT_EXPIRED yet expects
  // only the revocation. The several-reasons row expects each reason joined by "; " in the table's
  // order, so "not valid yet" comes before "expired". The same illegal-parameter alert is a
  // refusal in Psk mode and an outage in Cert mode.
  const struct {
    const char* name;
    Judge judge;
    Mode mode;
    Trace trace;
    Said said;
    Kind kind;
    std::string reason;
  } cases[] = {
      // The server's certificate, judged by GnuTLS in the handshake.
      {"revoked", HandshakeVerdict, Mode::Cert, kFresh,
       unverified(GNUTLS_CERT_INVALID | GNUTLS_CERT_REVOKED | GNUTLS_CERT_EXPIRED), Kind::Refused,
       "the server's certificate is revoked (TLSCRLFile)"},
      {"unknown issuer", HandshakeVerdict, Mode::Cert, kFresh,
       unverified(GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND), Kind::Refused,
       "the server's certificate is not trusted by TLSCAFile: its issuer is unknown"},
      {"several reasons, in the table's order", HandshakeVerdict, Mode::Cert, kFresh,
       unverified(GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED),
       Kind::Refused,
       "the server's certificate is not trusted by TLSCAFile: it is not valid yet; it has expired"},
      {"no reason given", HandshakeVerdict, Mode::Cert, kFresh, unverified(GNUTLS_CERT_INVALID),
       Kind::Refused, "the server's certificate is not trusted by TLSCAFile: it is not trusted"},
      // Alerts in the handshake: what they blame.
      {"unknown identity", HandshakeVerdict, Mode::Psk, kFresh,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_UNKNOWN_PSK_IDENTITY, "Unknown PSK identity"),
       Kind::Refused, std::string(kPskRefused) + "alert \"Unknown PSK identity\""},
      {"a binder that does not verify (TLS 1.3)", HandshakeVerdict, Mode::Psk, kHelloOnly,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_ILLEGAL_PARAMETER, "Illegal parameter"),
       Kind::Refused, std::string(kPskRefused) + "alert \"Illegal parameter\""},
      {"illegal parameter blames no certificate", HandshakeVerdict, Mode::Cert, kHelloOnly,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_ILLEGAL_PARAMETER, "Illegal parameter"),
       Kind::Unreachable, "the server ended the handshake with alert \"Illegal parameter\""},
      {"our certificate not taken", HandshakeVerdict, Mode::Cert, kHelloOnly,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_UNKNOWN_CA, "Unknown CA"), Kind::Refused,
       std::string(kCertRefused) + "alert \"Unknown CA\""},
      {"a certificate GnuTLS did not offer", HandshakeVerdict, Mode::Cert, kNoCertificate,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_HANDSHAKE_FAILURE, "Handshake failed"),
       Kind::Refused, std::string(kCertRefused) + "alert \"Handshake failed\"" + kNotOffered},
      {"versions or ciphers", HandshakeVerdict, Mode::Cert, kFresh,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_PROTOCOL_VERSION, "Protocol version"),
       Kind::Refused,
       "the server accepts none of the TLS versions and ciphers offered (TLSCipherCert): alert "
       "\"Protocol version\""},
      {"an alert GnuTLS has no name for", HandshakeVerdict, Mode::Psk, kHelloOnly,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, 200, nullptr), Kind::Unreachable,
       "the server ended the handshake with alert \"200\""},
      {"an unnamed alert that blames our key", HandshakeVerdict, Mode::Psk, kHelloOnly,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_ACCESS_DENIED, nullptr), Kind::Refused,
       std::string(kPskRefused) + "alert \"alert 49\""},
      {"an alert left unread under a reset", HandshakeVerdict, Mode::Cert, kResetEarly,
       alert(GNUTLS_E_PULL_ERROR, GNUTLS_A_BAD_CERTIFICATE, "Certificate is bad"), Kind::Refused,
       std::string(kCertRefused) + "alert \"Certificate is bad\""},
      // Closes in the handshake.
      {"closed once it had our key (TLS 1.2)", HandshakeVerdict, Mode::Psk, kKeyTaken,
       code(GNUTLS_E_PREMATURE_TERMINATION), Kind::Refused,
       std::string(kPskRefused) + "it closed the connection once it had the key"},
      {"reset once it had our key", HandshakeVerdict, Mode::Psk, kReset, code(GNUTLS_E_PUSH_ERROR),
       Kind::Refused, std::string(kPskRefused) + "it closed the connection once it had the key"},
      {"closed before our key", HandshakeVerdict, Mode::Psk, kHelloOnly,
       code(GNUTLS_E_PREMATURE_TERMINATION), Kind::Unreachable, "the server closed the connection"},
      {"reset before our key", HandshakeVerdict, Mode::Psk, kResetEarly, code(GNUTLS_E_PULL_ERROR),
       Kind::Unreachable, "connection reset by peer"},
      {"closed on a certificate GnuTLS did not offer", HandshakeVerdict, Mode::Cert, kNoCertificate,
       code(GNUTLS_E_PREMATURE_TERMINATION), Kind::Refused,
       std::string("the server closed the connection; it did not accept our certificate "
                   "(TLSCertFile)") +
           kNotOffered},
      {"a receive that timed out is no close", HandshakeVerdict, Mode::Psk, kTimedOut,
       code(GNUTLS_E_PULL_ERROR), Kind::Unreachable, "connection timed out"},
      // What our own keys cannot do, and bytes that are no TLS.
      {"insufficient credentials", HandshakeVerdict, Mode::Cert, kHelloOnly,
       code(GNUTLS_E_INSUFFICIENT_CREDENTIALS), Kind::Refused, "GnuTLS's text"},
      {"no TLS server", HandshakeVerdict, Mode::Psk, kFresh,
       code(GNUTLS_E_UNEXPECTED_PACKET_LENGTH), Kind::Unreachable,
       "GnuTLS's text (the peer does not answer as a TLS server)"},
      // Writes.
      {"write to a closed connection", WriteVerdict, Mode::Psk, kFresh,
       code(GNUTLS_E_PREMATURE_TERMINATION), Kind::Unreachable, "connection closed"},
      {"write to a broken pipe", WriteVerdict, Mode::Psk, kBrokenPipe, code(GNUTLS_E_PUSH_ERROR),
       Kind::Unreachable, "broken pipe"},
      {"our certificate refused under TLS 1.3, seen by the write", WriteVerdict, Mode::Cert,
       kBrokenPipe,
       alert(GNUTLS_E_PUSH_ERROR, GNUTLS_A_CERTIFICATE_REQUIRED, "Certificate is required"),
       Kind::Refused, std::string(kCertRefused) + "alert \"Certificate is required\""},
      {"after the handshake a handshake failure blames nothing", WriteVerdict, Mode::Cert,
       kBrokenPipe, alert(GNUTLS_E_PUSH_ERROR, GNUTLS_A_HANDSHAKE_FAILURE, "Handshake failed"),
       Kind::Unreachable, "broken pipe"},
      {"any other write failure", WriteVerdict, Mode::Psk, kFresh, code(GNUTLS_E_INVALID_SESSION),
       Kind::Unreachable, "GnuTLS's text"},
      // Reads.
      {"a receive that failed", ReadVerdict, Mode::Psk, kTimedOut, code(GNUTLS_E_PULL_ERROR),
       Kind::Unreachable, "connection timed out"},
      {"our certificate refused under TLS 1.3, seen by the read", ReadVerdict, Mode::Cert, kFresh,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_BAD_CERTIFICATE, "Certificate is bad"),
       Kind::Refused, std::string(kCertRefused) + "alert \"Certificate is bad\""},
      {"an alert that blames nothing of ours", ReadVerdict, Mode::Cert, kFresh,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_INTERNAL_ERROR, "Internal error"),
       Kind::Unreachable, "GnuTLS's text: alert \"Internal error\""},
      {"a bad record after the handshake", ReadVerdict, Mode::Psk, kFresh,
       alert(GNUTLS_E_FATAL_ALERT_RECEIVED, GNUTLS_A_BAD_RECORD_MAC, nullptr), Kind::Unreachable,
       "GnuTLS's text: alert \"20\""},
  };
  // Every judge gets the same offer, "TLSCipherCert", which is why the versions-and-ciphers row
  // names exactly that setting in its expected reason.
  for (const auto& c : cases) {
    const Verdict verdict = c.judge(c.mode, c.trace, c.said, "TLSCipherCert");
    // The reason is printed beside a wrong kind, so a failing row shows the text it did produce as
    // well as its name.
    EXPECT_EQ(verdict.Kind, c.kind) << c.name << ": " << verdict.Reason;
    EXPECT_EQ(verdict.Reason, c.reason) << c.name;
  }
}

// EndVerdict returns nothing only once the server has replied. Replied outweighs NoCertificate
// even in Cert mode, where NoCertificate without a reply is a refusal, as the third row below
// shows.
TEST(VerdictTest, EndOfSessionIsCleanOnlyAfterAReply) {
  EXPECT_FALSE(EndVerdict(Mode::Cert, {.NoCertificate = true, .Replied = true}));
  // None of these traces has Replied set, so each must yield a verdict. ECONNRESET changes
  // "closed" to "reset", and NoCertificate counts only in Cert mode, since a pre-shared key is
  // never asked for a certificate.
  const struct {
    const char* name;
    Mode mode;
    Trace trace;
    Kind kind;
    std::string reason;
  } cases[] = {
      {"closed", Mode::Psk, kKeyTaken, Kind::Unreachable,
       "the server closed the session without a reply"},
      {"reset", Mode::Cert, kResetEarly, Kind::Unreachable,
       "the server reset the connection without a reply"},
      {"a certificate GnuTLS did not offer", Mode::Cert, kNoCertificate, Kind::Refused,
       std::string("the server closed the session without a reply; it did not accept our "
                   "certificate (TLSCertFile)") +
           kNotOffered},
      {"no certificate is asked of a pre-shared key", Mode::Psk, kNoCertificate, Kind::Unreachable,
       "the server closed the session without a reply"},
  };
  for (const auto& c : cases) {
    const auto verdict = EndVerdict(c.mode, c.trace);
    // ASSERT rather than EXPECT, because the next lines dereference the optional, and an empty one
    // would be undefined to read.
    ASSERT_TRUE(verdict) << c.name;
    EXPECT_EQ(verdict->Kind, c.kind) << c.name;
    EXPECT_EQ(verdict->Reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::tls
