#include "tls/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls/api.h"
#include "util/fd.h"

namespace kestrin::tls {
namespace {

// Every failure of the module is made here, so that its type can change in
// one place.
std::unexpected<Error> fail(Error::Kind kind, std::string text) {
  return std::unexpected(Error(std::move(text), kind));
}

std::unexpected<Error> fail(Error::Kind kind, const Error& why) {
  return std::unexpected(Error(why.Message(), kind, why.Errno()));
}

// A step that the deadline cut short: unreachable, as a silent server is,
// with ETIMEDOUT for callers that say so in their own words.
std::unexpected<Error> timedOut(std::string text) {
  return std::unexpected(Error(std::move(text), Error::Kind::Unreachable, ETIMEDOUT));
}

// The content of a file that a key names (OpenKeyFile); fails with the
// system's description, so that a wrong path reads as plainly as it does
// elsewhere.
std::expected<std::string, Error> readFile(std::string_view key, const std::string& path,
                                           bool secret = false) {
  const auto fd = OpenKeyFile(key, path, secret);
  if (!fd) return fail(Error::Kind::Refused, fd.error());
  std::string text;
  if (const auto error = ReadAll(fd->Get(), text)) {
    return fail(Error::Kind::Refused,
                std::string(key) + ": " + PathError("read", path, *error).Message());
  }
  return text;
}

// Overwrites a string that held a private key before it is dropped.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

gnutls_datum_t datum(std::string_view text) {
  // GnuTLS only reads through the pointer.
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned int>(text.size())};
}

// What the run's sessions with the same settings share: the priorities and,
// for certificates, the CA, the revocation list and our certificate and key.
// Made once, kept until the process ends (never torn down: exit frees it).
// It holds no pre-shared key.
// What the handshakes of a run share. Contexts live until the process ends
// (no work at exit), each reachable from the list of those made.
struct Context {
  Settings settings;
  gnutls_priority_t priority = nullptr;
  gnutls_certificate_credentials_t cert = nullptr;
  Context* older = nullptr;  // the one made before, when the settings changed
};

// A context that could not be completed, freed again.
void dropContext(const Api& api, Context* context) {
  if (context->priority != nullptr) api.gnutls_priority_deinit(context->priority);
  if (context->cert != nullptr) api.gnutls_certificate_free_credentials(context->cert);
  delete context;
}

std::string keyFailureText(const Api& api, std::string_view key, std::string_view what, int code) {
  std::string text(key);
  text.append(": ").append(what);
  if (code < 0) text.append(": ").append(api.gnutls_strerror(code));
  return text;
}

std::expected<void, Error> loadCertificates(const Api& api, const Settings& s,
                                            gnutls_certificate_credentials_t cred) {
  auto ca = readFile("TLSCAFile", s.TLSCAFile);
  if (!ca) return std::unexpected(ca.error());
  gnutls_datum_t data = datum(*ca);
  int n = api.gnutls_certificate_set_x509_trust_mem(cred, &data, GNUTLS_X509_FMT_PEM);
  if (n <= 0) {
    return fail(Error::Kind::Refused,
                keyFailureText(api, "TLSCAFile", "no CA certificate in " + s.TLSCAFile, n));
  }
  if (!s.TLSCRLFile.empty()) {
    auto crl = readFile("TLSCRLFile", s.TLSCRLFile);
    if (!crl) return std::unexpected(crl.error());
    data = datum(*crl);
    n = api.gnutls_certificate_set_x509_crl_mem(cred, &data, GNUTLS_X509_FMT_PEM);
    if (n <= 0) {
      return fail(Error::Kind::Refused,
                  keyFailureText(api, "TLSCRLFile", "no revocation list in " + s.TLSCRLFile, n));
    }
  }
  auto chain = readFile("TLSCertFile", s.TLSCertFile);
  if (!chain) return std::unexpected(chain.error());
  auto keyText = readFile("TLSKeyFile", s.TLSKeyFile, true);
  if (!keyText) return std::unexpected(keyText.error());

  gnutls_x509_crt_t* certs = nullptr;
  unsigned int count = 0;
  data = datum(*chain);
  n = api.gnutls_x509_crt_list_import2(&certs, &count, &data, GNUTLS_X509_FMT_PEM, 0);
  if (n < 0 || count == 0) {
    wipe(*keyText);
    return fail(Error::Kind::Refused,
                keyFailureText(api, "TLSCertFile", "no certificate in " + s.TLSCertFile, n));
  }
  gnutls_x509_privkey_t key = nullptr;
  api.gnutls_x509_privkey_init(&key);
  data = datum(*keyText);
  n = api.gnutls_x509_privkey_import2(key, &data, GNUTLS_X509_FMT_PEM, nullptr, 0);
  wipe(*keyText);
  std::expected<void, Error> result;
  if (n < 0) {
    result = fail(Error::Kind::Refused,
                  keyFailureText(api, "TLSKeyFile", "no private key in " + s.TLSKeyFile, n));
  } else {
    // The key belongs to the certificate when their public keys are the
    // same: comparing their digests costs nothing, where GnuTLS's own check
    // signs and verifies with the key.
    unsigned char certId[64];
    unsigned char keyId[64];
    std::size_t certIdSize = sizeof certId;
    std::size_t keyIdSize = sizeof keyId;
    if (api.gnutls_x509_crt_get_key_id(certs[0], 0, certId, &certIdSize) < 0 ||
        api.gnutls_x509_privkey_get_key_id(key, 0, keyId, &keyIdSize) < 0 ||
        certIdSize != keyIdSize || std::memcmp(certId, keyId, keyIdSize) != 0) {
      result = fail(Error::Kind::Refused, "TLSKeyFile: the key does not belong to TLSCertFile");
    } else {
      api.gnutls_certificate_set_flags(cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
      n = api.gnutls_certificate_set_x509_key(cred, certs, count, key);
      if (n < 0) {
        result = fail(Error::Kind::Refused,
                      keyFailureText(api, "TLSKeyFile", "cannot use " + s.TLSKeyFile, n));
      }
    }
  }
  api.gnutls_x509_privkey_deinit(key);
  for (unsigned int i = 0; i < count; ++i) api.gnutls_x509_crt_deinit(certs[i]);
  (*api.free)(static_cast<void*>(certs));
  return result;
}

std::expected<Context*, Error> makeContext(const Api& api, const Settings& s, Mode mode) {
  // Freed again on every way out but the last.
  struct Draft {
    const Api& api;
    Context* context;
    ~Draft() {
      if (context != nullptr) dropContext(api, context);
    }
  } draft{api, new Context};
  Context* const context = draft.context;
  context->settings = s;
  const Priority priority = PriorityOf(s, mode);
  const char* at = nullptr;
  const int n = api.gnutls_priority_init2(&context->priority, priority.Text.c_str(), &at, 0);
  if (n < 0) {
    std::string text = priority.From == "the default" ? "TLS priority" : priority.From;
    text.append(": GnuTLS cannot use \"").append(priority.Text).append("\"");
    if (at != nullptr && n == GNUTLS_E_INVALID_REQUEST) {
      text.append(" from \"").append(at).append("\"");
    }
    text.append(": ").append(api.gnutls_strerror(n));
    return fail(priority.From == "the default" ? Error::Kind::Other : Error::Kind::Refused, text);
  }
  if (mode == Mode::Cert) {
    if (const int made = api.gnutls_certificate_allocate_credentials(&context->cert); made < 0) {
      return fail(Error::Kind::Other,
                  std::string("cannot make TLS credentials: ") + api.gnutls_strerror(made));
    }
    if (auto ok = loadCertificates(api, s, context->cert); !ok) return std::unexpected(ok.error());
  }
  // The run's later requests with the same settings take this one; one that
  // failed is freed.
  draft.context = nullptr;
  return context;
}

// The run's context for `s`: the last one made, when its settings are the same.
std::expected<Context*, Error> contextFor(const Api& api, const Settings& s, Mode mode) {
  static Context* last = nullptr;
  if (last != nullptr && last->settings == s) return last;
  auto made = makeContext(api, s, mode);
  if (made) {
    // A session may still use the one before: it stays, reachable.
    (*made)->older = last;
    last = *made;
  }
  return made;
}

// Why GnuTLS refuses the server's certificate, from the flags of its verdict.
std::string verdictText(unsigned int status) {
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

// The text of one attribute value as Zabbix writes it: UTF-8 as it is; the
// characters RFC 4514 reserves escaped with a backslash ('"', '+', ',', ';',
// '<', '>', '\' anywhere, '#' and space first, space last). A value that
// holds a control character or is not UTF-8 fails, as it does in Zabbix.
std::optional<std::string> valueText(const gnutls_datum_t& value) {
  std::string text;
  const auto* p = value.data;
  const auto* end = value.data + value.size;
  while (p < end) {
    const unsigned char c = *p;
    std::size_t length = 1;
    if ((c & 0x80) == 0) {
      if (c < 0x20 || c == 0x7f) return std::nullopt;
      const bool first = p == value.data;
      const bool last = p + 1 == end;
      if (std::strchr("\"+,;<>\\", c) != nullptr || (c == ' ' && (first || last)) ||
          (c == '#' && first)) {
        text.push_back('\\');
      }
    } else if ((c & 0xe0) == 0xc0) {
      length = 2;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
    } else {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(end - p) < length) return std::nullopt;
    text.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return text;
}

// What a fatal alert from the server says of us, read from GnuTLS's alert
// codes. It is a refusal only when it names our key or certificate, or,
// while we shake hands, what our settings offer: a later try would meet
// the same. Every other alert (unexpected_message, record_overflow,
// decode_error, internal_error, user_canceled, ...) comes
// from a peer that is not the TLS server we expect, or from one in trouble,
// and counts as an outage, as a reset does.
enum class Blame { Nothing, OurKey, OurOffer };

// Why the server did not take a certificate that GnuTLS did not offer.
constexpr const char* kNotFromItsCa =
    ": it comes from none of the CAs that the server trusts, so it was not offered";

Blame blameOf(int alert, bool handshaking, Mode mode) {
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
    default:
      return Blame::Nothing;
  }
}

}  // namespace

struct Session::State {
  const Api* api = nullptr;
  Context* context = nullptr;
  Mode mode = Mode::Unencrypted;
  std::string identity;
  Secret psk;
  gnutls_psk_client_credentials_t pskCredentials = nullptr;
  gnutls_session_t session = nullptr;
  int fd = -1;
  Deadline deadline{};
  std::string peer;
  int lastErrno = 0;           // of the last send or receive that failed
  bool keyGiven = false;       // the server has had our pre-shared key
  bool serverHello = false;    // the server has answered our hello
  bool noCertificate = false;  // we sent no certificate, as the server asked for none of ours
  bool replied = false;        // the server has sent data after the handshake

  ~State() {
    dropKey();
    if (session != nullptr) api->gnutls_deinit(session);
  }
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // GnuTLS wipes its copy of the key as it frees the credentials.
  void dropKey() {
    psk.Wipe();
    if (pskCredentials == nullptr) return;
    if (session != nullptr) api->gnutls_credentials_clear(session);
    api->gnutls_psk_free_client_credentials(pskCredentials);
    pskCredentials = nullptr;
  }

  std::expected<void, Error> start(int socket);
  std::expected<void, Error> checkNames();
  std::optional<std::string> nameText(gnutls_x509_dn_t dn) const;
  std::unexpected<Error> handshakeFailure(int code);

  // The refusal that the server's alert `alert` states, headed by `head`;
  // nothing when the alert blames nothing of ours (blameOf).
  std::optional<Error> refusalByAlert(const std::string& head, int alert, bool handshaking) const {
    const char* name = api->gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    const std::string text =
        "alert \"" + (name != nullptr ? std::string(name) : "alert " + std::to_string(alert)) +
        "\"";
    switch (blameOf(alert, handshaking, mode)) {
      case Blame::Nothing:
        return std::nullopt;
      case Blame::OurOffer:
        return Error(head + "the server accepts none of the TLS versions and ciphers offered (" +
                         PriorityOf(context->settings, mode).From + "): " + text,
                     Error::Kind::Refused);
      case Blame::OurKey:
        break;
    }
    if (mode == Mode::Psk) {
      return Error(
          head + "the server refused the pre-shared key (TLSPSKIdentity, TLSPSKFile): " + text,
          Error::Kind::Refused);
    }
    return Error(head + "the server refused our certificate (TLSCertFile): " + text +
                     (noCertificate ? kNotFromItsCa : ""),
                 Error::Kind::Refused);
  }

  // The refusal that a server stated in an alert before it closed, when our
  // request met the closed connection: under TLS 1.3 the server judges our
  // certificate once our side of the handshake has ended, while the
  // request is on its way. The alert is still to be read (a reset leaves
  // what had arrived readable); nothing when there is none, or it blames
  // nothing of ours.
  std::optional<Error> alertBeforeTheClose(const std::string& head) {
    char ignored[256];
    const ssize_t n = api->gnutls_record_recv(session, ignored, sizeof ignored);
    if (n != GNUTLS_E_FATAL_ALERT_RECEIVED) return std::nullopt;
    return refusalByAlert(head, static_cast<int>(api->gnutls_alert_get(session)), false);
  }

  // The alert that a server sent before it closed, when our write met the
  // closed connection before GnuTLS could read it: a server that refuses
  // our certificate says why and closes while our last records are on
  // their way. Before the server's Finished an alert is not encrypted.
  std::optional<int> alertLeft() const {
    unsigned char record[7];
    const ssize_t n = ::recv(fd, record, sizeof record, MSG_DONTWAIT | MSG_PEEK);
    if (n != static_cast<ssize_t>(sizeof record) || record[0] != 21 || record[1] != 3 ||
        record[3] != 0 || record[4] != 2 || record[5] != 2) {
      return std::nullopt;
    }
    return record[6];
  }

  // True when `code` says that the connection ended under a step: closed or
  // reset by the server, with nothing from TLS to say beyond that.
  bool closedEarly(int code) const {
    if (code == GNUTLS_E_PREMATURE_TERMINATION) return true;
    return (code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_PUSH_ERROR) &&
           (lastErrno == 0 || lastErrno == ECONNRESET || lastErrno == EPIPE);
  }

  // The end of the session before any reply: the server went away (it was
  // stopped, say) or took the request and reset, which is an outage, as it
  // is in the clear. Only a certificate that GnuTLS did not offer, since
  // the server's CAs are not its own, makes the close a refusal.
  std::expected<std::size_t, Error> endOfSession() const {
    if (replied) return 0;
    if (mode == Mode::Cert && noCertificate) {
      return fail(Error::Kind::Refused,
                  "tls read from " + peer +
                      ": the server closed the session without a reply; it did not accept our "
                      "certificate (TLSCertFile)" +
                      kNotFromItsCa);
    }
    return fail(Error::Kind::Unreachable,
                "tls read from " + peer +
                    (lastErrno == ECONNRESET ? ": the server reset the connection without a reply"
                                             : ": the server closed the session without a reply"));
  }

  // The socket under GnuTLS: never a signal for a server that has gone, and
  // the records of one flight in one send, so that the handshake's last
  // records do not wait for the server's acknowledgement of the first.
  static ssize_t push(gnutls_transport_ptr_t self, const giovec_t* parts, int count) {
    auto* s = static_cast<State*>(self);
    msghdr message{};
    // sendmsg only reads the parts; giovec_t is struct iovec.
    message.msg_iov = const_cast<giovec_t*>(parts);
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(s->fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) s->lastErrno = errno;
    return n;
  }
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
    auto* s = static_cast<State*>(self);
    const ssize_t n = ::recv(s->fd, data, size, 0);
    if (n < 0 && errno != EAGAIN && errno != EINTR) s->lastErrno = errno;
    return n;
  }
  static int pullTimeout(gnutls_transport_ptr_t self, unsigned int ms) {
    auto* s = static_cast<State*>(self);
    Deadline until = s->deadline;
    if (ms != GNUTLS_INDEFINITE_TIMEOUT) {
      until.At = std::min(until.At, Deadline::Clock::now() + std::chrono::milliseconds(ms));
    }
    return WaitReady(s->fd, POLLIN, until);
  }

  // Follows the handshake: whether the server has answered our hello, and
  // whether it has had our key.
  static int follow(gnutls_session_t session, unsigned int type, unsigned /*when*/,
                    unsigned int incoming, const gnutls_datum_t* message) {
    const Api* api = *LoadApi();
    auto* s = static_cast<State*>(api->gnutls_session_get_ptr(session));
    // Under TLS 1.3 a server hello that came has taken our key already (a
    // key it does not take ends the handshake with an alert), so only TLS
    // 1.2's key exchange leaves the key to be judged by a close.
    if (incoming != 0 && type == GNUTLS_HANDSHAKE_SERVER_HELLO) s->serverHello = true;
    if (incoming == 0 && type == GNUTLS_HANDSHAKE_CLIENT_KEY_EXCHANGE) s->keyGiven = true;
    // GnuTLS offers our certificate only to a server that names its CA
    // among those it trusts; else it sends an empty list (3 bytes, and 4
    // under TLS 1.3), which a Zabbix server refuses.
    if (incoming == 0 && type == GNUTLS_HANDSHAKE_CERTIFICATE_PKT && message != nullptr &&
        message->size <= 4) {
      s->noCertificate = true;
    }
    return 0;
  }
};

std::expected<void, Error> Session::State::start(int socket) {
  fd = socket;
  const Api& a = *api;
  // No session tickets: Zabbix's server gives none, and a run's requests
  // share the context instead.
  int n = a.gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_TICKETS);
  if (n < 0) {
    session = nullptr;
    return fail(Error::Kind::Other,
                "tls handshake with " + peer + ": cannot start: " + a.gnutls_strerror(n));
  }
  a.gnutls_session_set_ptr(session, this);
  a.gnutls_transport_set_ptr(session, this);
  a.gnutls_transport_set_vec_push_function(session, &State::push);
  a.gnutls_transport_set_pull_function(session, &State::pull);
  a.gnutls_transport_set_pull_timeout_function(session, &State::pullTimeout);
  a.gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST,
                                       &State::follow);
  n = a.gnutls_priority_set(session, context->priority);
  if (n >= 0 && mode == Mode::Psk) {
    n = a.gnutls_psk_allocate_client_credentials(&pskCredentials);
    if (n >= 0) {
      const gnutls_datum_t key = datum(psk.Bytes());
      n = a.gnutls_psk_set_client_credentials(pskCredentials, identity.c_str(), &key,
                                              GNUTLS_PSK_KEY_RAW);
    }
    psk.Wipe();
    if (n >= 0) n = a.gnutls_credentials_set(session, GNUTLS_CRD_PSK, pskCredentials);
  } else if (n >= 0) {
    n = a.gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, context->cert);
    // The chain is checked against TLSCAFile (and TLSCRLFile) within the
    // handshake; as in Zabbix, the server's host name is not compared.
    if (n >= 0) a.gnutls_session_set_verify_cert(session, nullptr, 0);
  }
  if (n < 0) {
    dropKey();
    return fail(Error::Kind::Other,
                "tls handshake with " + peer + ": cannot start: " + a.gnutls_strerror(n));
  }
  return {};
}

std::optional<std::string> Session::State::nameText(gnutls_x509_dn_t dn) const {
  // Zabbix's own rendering: RFC 4514, most specific part first, the first
  // value of each part (as Zabbix, which does not write multi-valued parts).
  std::vector<gnutls_x509_ava_st> parts;
  for (int i = 0;; ++i) {
    gnutls_x509_ava_st ava{};
    const int n = api->gnutls_x509_dn_get_rdn_ava(dn, i, 0, &ava);
    if (n == GNUTLS_E_ASN1_ELEMENT_NOT_FOUND) break;
    if (n < 0) return std::nullopt;
    parts.push_back(ava);
  }
  std::string text;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!text.empty()) text.push_back(',');
    const std::string oid(reinterpret_cast<const char*>(part->oid.data), part->oid.size);
    text.append(api->gnutls_x509_dn_oid_name(oid.c_str(), GNUTLS_X509_DN_OID_RETURN_OID));
    text.push_back('=');
    const auto value = valueText(part->value);
    if (!value) return std::nullopt;
    text.append(*value);
  }
  return text;
}

std::expected<void, Error> Session::State::checkNames() {
  if (context->settings.TLSServerCertIssuer.empty() &&
      context->settings.TLSServerCertSubject.empty()) {
    return {};
  }
  const std::string head = "tls handshake with " + peer + ": ";
  unsigned int count = 0;
  const gnutls_datum_t* chain = api->gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) {
    return fail(Error::Kind::Refused, head + "the server sent no certificate");
  }
  gnutls_x509_crt_t cert = nullptr;
  api->gnutls_x509_crt_init(&cert);
  std::optional<std::string> theirIssuer;
  std::optional<std::string> theirSubject;
  if (api->gnutls_x509_crt_import(cert, &chain[0], GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_x509_dn_t dn = nullptr;
    if (api->gnutls_x509_crt_get_issuer(cert, &dn) >= 0) theirIssuer = nameText(dn);
    if (api->gnutls_x509_crt_get_subject(cert, &dn) >= 0) theirSubject = nameText(dn);
  }
  api->gnutls_x509_crt_deinit(cert);
  if (!theirIssuer || !theirSubject) {
    return fail(Error::Kind::Refused,
                head +
                    "the server's certificate names its issuer or subject with "
                    "characters that cannot be compared");
  }
  // Compared as texts, as Zabbix does.
  const std::string& issuer = context->settings.TLSServerCertIssuer;
  const std::string& subject = context->settings.TLSServerCertSubject;
  if (!issuer.empty() && *theirIssuer != issuer) {
    return fail(Error::Kind::Refused, head + "the server's certificate issuer \"" + *theirIssuer +
                                          "\" does not match TLSServerCertIssuer \"" + issuer +
                                          "\"");
  }
  if (!subject.empty() && *theirSubject != subject) {
    return fail(Error::Kind::Refused, head + "the server's certificate subject \"" + *theirSubject +
                                          "\" does not match TLSServerCertSubject \"" + subject +
                                          "\"");
  }
  return {};
}

std::unexpected<Error> Session::State::handshakeFailure(int code) {
  const std::string head = "tls handshake with " + peer + ": ";
  if (mode == Mode::Cert && code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    const unsigned int status = api->gnutls_session_get_verify_cert_status(session);
    if ((status & GNUTLS_CERT_REVOKED) != 0) {
      return fail(Error::Kind::Refused, head + "the server's certificate is revoked (TLSCRLFile)");
    }
    return fail(
        Error::Kind::Refused,
        head + "the server's certificate is not trusted by TLSCAFile: " + verdictText(status));
  }
  std::optional<int> alertCode;
  if (code == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    alertCode = static_cast<int>(api->gnutls_alert_get(session));
  } else if (closedEarly(code)) {
    alertCode = alertLeft();
  }
  if (alertCode) {
    if (auto refusal = refusalByAlert(head, *alertCode, true)) return std::unexpected(*refusal);
    const char* name =
        api->gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(*alertCode));
    return fail(Error::Kind::Unreachable,
                head + "the server ended the handshake with alert \"" +
                    (name != nullptr ? std::string(name) : std::to_string(*alertCode)) + "\"");
  }
  if (mode == Mode::Cert && noCertificate && closedEarly(code)) {
    return fail(Error::Kind::Refused,
                head +
                    "the server closed the connection; it did not accept our certificate "
                    "(TLSCertFile)" +
                    kNotFromItsCa);
  }
  if (closedEarly(code) || code == GNUTLS_E_PUSH_ERROR || code == GNUTLS_E_PULL_ERROR) {
    // A Zabbix server that does not take the key (an unknown identity, or
    // another key for it) ends a TLS 1.2 handshake without an alert as soon
    // as it has our key exchange.
    if (mode == Mode::Psk && keyGiven && serverHello && closedEarly(code)) {
      return fail(Error::Kind::Refused,
                  head +
                      "the server refused the pre-shared key (TLSPSKIdentity, "
                      "TLSPSKFile): it closed the connection once it had the key");
    }
    if (lastErrno != 0) return fail(Error::Kind::Unreachable, head + ErrnoText(lastErrno));
    return fail(Error::Kind::Unreachable, head + "the server closed the connection");
  }
  // What our own keys cannot do for this server.
  if (code == GNUTLS_E_INSUFFICIENT_CREDENTIALS || code == GNUTLS_E_PK_SIGN_FAILED) {
    return fail(Error::Kind::Refused, head + api->gnutls_strerror(code));
  }
  // Bytes that are no TLS we can go on with ("wrong version number", an
  // unexpected packet, a reply in the clear): a peer that is not a TLS
  // server, or not the server meant. Nothing was sent to it but our hello.
  return fail(Error::Kind::Unreachable,
              head + api->gnutls_strerror(code) + " (the peer does not answer as a TLS server)");
}

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, Error> Session::Prepare(const Settings& settings) {
  const auto mode = CheckSettings(settings);
  if (!mode) return fail(Error::Kind::Refused, mode.error());
  if (*mode == Mode::Unencrypted) {
    return fail(Error::Kind::Refused, "TLSConnect: unencrypted needs no TLS session");
  }
  auto state = std::make_unique<State>();
  state->mode = *mode;
  if (*mode == Mode::Psk) {
    auto key = ReadPskFile(settings.TLSPSKFile);
    if (!key) return fail(Error::Kind::Refused, key.error());
    state->psk = std::move(*key);
    state->identity = settings.TLSPSKIdentity;
  }
  const auto api = LoadApi();
  if (!api) return fail(Error::Kind::Other, api.error());
  state->api = *api;
  auto context = contextFor(**api, settings, *mode);
  if (!context) return std::unexpected(context.error());
  state->context = *context;
  return Session(std::move(state));
}

std::expected<void, Error> Session::Handshake(int fd, std::string_view peer,
                                              const Deadline& deadline) {
  State& s = *state_;
  const Api& api = *s.api;
  s.peer = peer;
  s.deadline = deadline;
  if (auto ok = s.start(fd); !ok) return ok;
  for (;;) {
    const int n = api.gnutls_handshake(s.session);
    if (n == GNUTLS_E_SUCCESS) break;
    if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) {
      // A warning alert, say, lets the handshake go on, within the bound.
      if (api.gnutls_error_is_fatal(n) == 0 && !deadline.Passed()) continue;
      s.dropKey();
      if (api.gnutls_error_is_fatal(n) == 0) {
        return timedOut("tls handshake with " + s.peer + ": no answer before the deadline");
      }
      return s.handshakeFailure(n);
    }
    const short events = api.gnutls_record_get_direction(s.session) == 1 ? POLLOUT : POLLIN;
    const int ready = WaitReady(fd, events, deadline);
    if (ready <= 0) {
      s.dropKey();
      if (ready < 0)
        return fail(Error::Kind::Unreachable,
                    "tls handshake with " + s.peer + ": poll: " + ErrnoText(errno));
      return timedOut("tls handshake with " + s.peer + ": no answer before the deadline");
    }
  }
  s.dropKey();
  return s.checkNames();
}

std::expected<void, Error> Session::Write(std::string_view data, const Deadline& deadline) {
  State& s = *state_;
  const Api& api = *s.api;
  s.deadline = deadline;
  while (!data.empty()) {
    const ssize_t n = api.gnutls_record_send(s.session, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) {
      const int code = static_cast<int>(n);
      if (code == GNUTLS_E_PUSH_ERROR || code == GNUTLS_E_PULL_ERROR ||
          code == GNUTLS_E_PREMATURE_TERMINATION) {
        if (auto refusal = s.alertBeforeTheClose("tls write to " + s.peer + ": ")) {
          return std::unexpected(*refusal);
        }
        return fail(
            Error::Kind::Unreachable,
            "tls write to " + s.peer + ": " +
                (s.lastErrno != 0 ? ErrnoText(s.lastErrno) : std::string("connection closed")));
      }
      return fail(Error::Kind::Unreachable,
                  "tls write to " + s.peer + ": " + api.gnutls_strerror(code));
    }
    const short events = api.gnutls_record_get_direction(s.session) == 1 ? POLLOUT : POLLIN;
    const int ready = WaitReady(s.fd, events, deadline);
    if (ready < 0)
      return fail(Error::Kind::Unreachable,
                  "tls write to " + s.peer + ": poll: " + ErrnoText(errno));
    if (ready == 0) return timedOut("tls write to " + s.peer + ": no progress before the deadline");
  }
  return {};
}

std::expected<std::size_t, Error> Session::Read(std::span<char> buffer, const Deadline& deadline) {
  State& s = *state_;
  const Api& api = *s.api;
  s.deadline = deadline;
  for (;;) {
    const ssize_t n = api.gnutls_record_recv(s.session, buffer.data(), buffer.size());
    if (n > 0) {
      s.replied = true;
      return static_cast<std::size_t>(n);
    }
    const int code = static_cast<int>(n);
    if (code == 0 || s.closedEarly(code)) return s.endOfSession();
    if (code != GNUTLS_E_AGAIN && code != GNUTLS_E_INTERRUPTED) {
      // A warning alert or a request to shake hands again: read on.
      if (api.gnutls_error_is_fatal(code) == 0) continue;
      if (code == GNUTLS_E_PULL_ERROR) {
        return fail(Error::Kind::Unreachable,
                    "tls read from " + s.peer + ": " + ErrnoText(s.lastErrno));
      }
      std::string text = "tls read from " + s.peer + ": " + api.gnutls_strerror(code);
      if (code == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        // Under TLS 1.3 the server judges our certificate after our side of
        // the handshake has ended: its verdict comes here.
        const int alert = static_cast<int>(api.gnutls_alert_get(s.session));
        if (auto refusal = s.refusalByAlert("tls read from " + s.peer + ": ", alert, false)) {
          return std::unexpected(*refusal);
        }
        const char* name =
            api.gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        text.append(": alert \"")
            .append(name != nullptr ? name : std::to_string(alert))
            .append("\"");
      }
      return fail(Error::Kind::Unreachable, text);
    }
    const short events = api.gnutls_record_get_direction(s.session) == 1 ? POLLOUT : POLLIN;
    const int ready = WaitReady(s.fd, events, deadline);
    if (ready < 0)
      return fail(Error::Kind::Unreachable,
                  "tls read from " + s.peer + ": poll: " + ErrnoText(errno));
    if (ready == 0)
      return timedOut("tls read from " + s.peer + ": no progress before the deadline");
  }
}

void Session::Close() {
  State& s = *state_;
  if (s.session == nullptr) return;
  // One try: the close_notify is a courtesy, the reply is already in.
  s.api->gnutls_bye(s.session, GNUTLS_SHUT_WR);
}

}  // namespace kestrin::tls
