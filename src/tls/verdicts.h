// Whose fault a failed TLS step is, and what it says, decided from what the
// session saw and what GnuTLS reported: pure tables over GnuTLS's codes,
// with no call into GnuTLS, so that every row can be checked without a
// handshake.
//
// A failure is a refusal (Refused) when it names our key, our certificate
// or what our settings offer, so that a later try would meet the same, and
// when the server's certificate does not pass our checks. Everything else
// (a close, a reset, bytes that are no TLS, an alert that blames nothing of
// ours) comes from a peer that is not the TLS server we expect or one in
// trouble, and is an outage (Unreachable), as a reset is in the clear.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tls/config.h"
#include "util/error.h"

namespace kestrin::tls {

// What the session has seen of the connection so far.
struct Trace {
  int LastErrno = 0;           // of the last send or receive that failed
  bool KeyGiven = false;       // the server has had our pre-shared key (TLS 1.2's key exchange)
  bool ServerHello = false;    // the server has answered our hello
  bool NoCertificate = false;  // we sent no certificate, as the server asked for none of ours
  bool Replied = false;        // the server has sent data after the handshake
};

// What GnuTLS said of a step that failed.
struct Said {
  int Code = 0;                     // the step's error code
  std::string_view CodeText;        // GnuTLS's text of it (gnutls_strerror)
  std::optional<int> Alert;         // the server's alert, when one came or was left to read
  const char* AlertName = nullptr;  // GnuTLS's name of the alert; null when it has none
  unsigned int VerifyStatus = 0;    // GnuTLS's verdict on the server's certificate
};

// The kind of a failure, and the text that follows the step's head ("tls
// handshake with 192.0.2.1:10051: ").
struct Verdict {
  Error::Kind Kind = Error::Kind::Unreachable;
  std::string Reason;
};

// What a fatal alert from the server blames: our key or certificate, or,
// while we shake hands, what our settings offer; or nothing of ours.
enum class Blame { Nothing, OurKey, OurOffer };
Blame BlameOf(int alert, bool handshaking, Mode mode);

// True when `code` says that the connection ended under a step: closed or
// reset by the server, with nothing from TLS to say beyond that.
bool ClosedEarly(int code, int lastErrno);

// True when a write failed on a connection the server has closed, which
// may have said why in an alert still to be read.
bool WriteMetTheClose(int code);

// The failure of the handshake. `offer` names where the versions and
// ciphers offered come from (Priority::From). The session asks GnuTLS for
// Said::VerifyStatus on a certificate that did not verify, and for
// Said::Alert when the server sent one (GNUTLS_E_FATAL_ALERT_RECEIVED) or,
// on a close (ClosedEarly), left one unread in the socket.
Verdict HandshakeVerdict(Mode mode, const Trace& trace, const Said& said, std::string_view offer);

// The failure of a write. Said::Alert is the alert read after the close
// (WriteMetTheClose), if any.
Verdict WriteVerdict(Mode mode, const Trace& trace, const Said& said, std::string_view offer);

// The failure of a read that ended with a fatal error, not a close.
Verdict ReadVerdict(Mode mode, const Trace& trace, const Said& said, std::string_view offer);

// The end of the session under a read: nothing once the server has
// replied (the reply is whole); else the failure of a server that went
// without one.
std::optional<Verdict> EndVerdict(Mode mode, const Trace& trace);

}  // namespace kestrin::tls
