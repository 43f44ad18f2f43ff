#include "tls/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "tls/api.h"
#include "tls/credentials.h"
#include "tls/peer.h"
#include "tls/verdicts.h"

namespace kestrin::tls {
namespace {

// The steps of a session, and how their failures name them: "tls handshake
// with 192.0.2.1:10051: ...", and when the deadline passed, "... request
// timed out after 10s while shaking hands".
enum class Step { Handshake, Write, Read };

struct StepWords {
  std::string_view head;
  std::string_view doing;
};
constexpr StepWords kStepWords[] = {
    {"tls handshake with ", "shaking hands"},
    {"tls write to ", "writing the request"},
    {"tls read from ", "reading the reply"},
};

const StepWords& wordsOf(Step step) { return kStepWords[static_cast<std::size_t>(step)]; }

}  // namespace

struct Session::State {
  const Api* api = nullptr;
  const Credentials* credentials = nullptr;
  Mode mode = Mode::Unencrypted;
  std::string identity;
  Secret psk;
  gnutls_psk_client_credentials_t pskCredentials = nullptr;
  gnutls_session_t session = nullptr;
  int fd = -1;
  Deadline deadline{};
  std::string peer;
  Trace trace;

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

  // Every failure of a step is made here, headed by the step and the peer.
  std::unexpected<Error> failure(Step step, Error::Kind kind, std::string_view reason,
                                 int errnum = 0) const {
    std::string text(wordsOf(step).head);
    text.append(peer).append(": ").append(reason);
    return std::unexpected(Error(std::move(text), kind, errnum));
  }
  std::unexpected<Error> failure(Step step, const Verdict& verdict) const {
    return failure(step, verdict.Kind, verdict.Reason);
  }
  // A step that the deadline cut short: unreachable, as a silent server is.
  std::unexpected<Error> timedOut(Step step) const {
    return failure(step, Error::Kind::Unreachable, deadline.RanOut(wordsOf(step).doing), ETIMEDOUT);
  }

  // Runs `op`, a GnuTLS call on the session, until it gives anything but
  // "again", waiting by the deadline for the socket to be ready in the
  // direction GnuTLS last went.
  template <class Op>
  std::expected<long, Error> pump(Step step, Op op) {
    for (;;) {
      const long n = static_cast<long>(op());
      if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) return n;
      const short events = api->gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN;
      const int ready = WaitReady(fd, events, deadline);
      if (ready < 0) {
        return failure(step, Error::Kind::Unreachable, "poll: " + ErrnoText(errno));
      }
      if (ready == 0) return timedOut(step);
    }
  }

  // Where the versions and ciphers offered come from, for a failure's words.
  std::string offer() const { return PriorityOf(credentials->Of, mode).From; }

  // What GnuTLS says of a step that failed with `code`.
  Said said(int code) const {
    Said s;
    s.Code = code;
    s.CodeText = api->gnutls_strerror(code);
    return s;
  }
  void withAlert(Said& s, int alert) const {
    s.Alert = alert;
    s.AlertName = api->gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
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

  std::expected<void, Error> start(int socket);
  std::unexpected<Error> handshakeFailure(int code) const;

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
    if (n < 0 && errno != EAGAIN && errno != EINTR) s->trace.LastErrno = errno;
    return n;
  }
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
    auto* s = static_cast<State*>(self);
    const ssize_t n = ::recv(s->fd, data, size, 0);
    if (n < 0 && errno != EAGAIN && errno != EINTR) s->trace.LastErrno = errno;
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
    if (incoming != 0 && type == GNUTLS_HANDSHAKE_SERVER_HELLO) s->trace.ServerHello = true;
    if (incoming == 0 && type == GNUTLS_HANDSHAKE_CLIENT_KEY_EXCHANGE) s->trace.KeyGiven = true;
    // GnuTLS offers our certificate only to a server that names its CA
    // among those it trusts; else it sends an empty list (3 bytes, and 4
    // under TLS 1.3), which a Zabbix server refuses.
    if (incoming == 0 && type == GNUTLS_HANDSHAKE_CERTIFICATE_PKT && message != nullptr &&
        message->size <= 4) {
      s->trace.NoCertificate = true;
    }
    return 0;
  }
};

std::expected<void, Error> Session::State::start(int socket) {
  fd = socket;
  const Api& a = *api;
  // No session tickets: Zabbix's server gives none, and a run's requests
  // share the credentials instead. One key share, of the priorities' first
  // group: a server that answers in TLS 1.2 (Zabbix 6.0's does with a
  // pre-shared key) leaves the hello's keys unused, and a TLS 1.3 server
  // without that group asks for another share, at one round trip more.
  int n = a.gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_KEY_SHARE_TOP);
  if (n < 0) {
    session = nullptr;
    return failure(Step::Handshake, Error::Kind::Other,
                   std::string("cannot start: ") + a.gnutls_strerror(n));
  }
  a.gnutls_session_set_ptr(session, this);
  a.gnutls_transport_set_ptr(session, this);
  a.gnutls_transport_set_vec_push_function(session, &State::push);
  a.gnutls_transport_set_pull_function(session, &State::pull);
  a.gnutls_transport_set_pull_timeout_function(session, &State::pullTimeout);
  a.gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST,
                                       &State::follow);
  n = a.gnutls_priority_set(session, credentials->Priority);
  if (n >= 0 && mode == Mode::Psk) {
    auto made = PskCredentials(a, identity, psk);
    if (made) {
      pskCredentials = *made;
      n = a.gnutls_credentials_set(session, GNUTLS_CRD_PSK, pskCredentials);
    } else {
      n = made.error();
    }
  } else if (n >= 0) {
    n = a.gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->Certificate);
    // The chain is checked against TLSCAFile (and TLSCRLFile) within the
    // handshake; as in Zabbix, the server's host name is not compared.
    if (n >= 0) a.gnutls_session_set_verify_cert(session, nullptr, 0);
  }
  if (n < 0) {
    dropKey();
    return failure(Step::Handshake, Error::Kind::Other,
                   std::string("cannot start: ") + a.gnutls_strerror(n));
  }
  return {};
}

std::unexpected<Error> Session::State::handshakeFailure(int code) const {
  Said s = said(code);
  if (mode == Mode::Cert && code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    s.VerifyStatus = api->gnutls_session_get_verify_cert_status(session);
  }
  if (code == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    withAlert(s, static_cast<int>(api->gnutls_alert_get(session)));
  } else if (ClosedEarly(code, trace.LastErrno)) {
    if (const auto alert = alertLeft()) withAlert(s, *alert);
  }
  return failure(Step::Handshake, HandshakeVerdict(mode, trace, s, offer()));
}

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, Error> Session::Prepare(const Settings& settings) {
  const auto refused = [](const Error& why) {
    return std::unexpected(Error(why.Message(), Error::Kind::Refused, why.Errno()));
  };
  const auto mode = CheckSettings(settings);
  if (!mode) return refused(mode.error());
  if (*mode == Mode::Unencrypted) {
    return refused(Error("TLSConnect: unencrypted needs no TLS session"));
  }
  auto state = std::make_unique<State>();
  state->mode = *mode;
  if (*mode == Mode::Psk) {
    auto key = ReadPskFile(settings.TLSPSKFile);
    if (!key) return refused(key.error());
    state->psk = std::move(*key);
    state->identity = settings.TLSPSKIdentity;
  }
  const auto api = LoadApi();
  if (!api) {
    return std::unexpected(Error(api.error().Message(), Error::Kind::Other, api.error().Errno()));
  }
  state->api = *api;
  auto credentials = CredentialsFor(**api, settings, *mode);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  state->credentials = *credentials;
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
    const auto n = s.pump(Step::Handshake, [&] { return api.gnutls_handshake(s.session); });
    if (!n) {
      s.dropKey();
      return std::unexpected(n.error());
    }
    if (*n == GNUTLS_E_SUCCESS) break;
    const int code = static_cast<int>(*n);
    // A warning alert, say, lets the handshake go on, within the bound.
    if (api.gnutls_error_is_fatal(code) == 0 && !deadline.Passed()) continue;
    s.dropKey();
    if (api.gnutls_error_is_fatal(code) == 0) return s.timedOut(Step::Handshake);
    return s.handshakeFailure(code);
  }
  s.dropKey();
  if (auto problem = PeerNameProblem(api, s.session, s.credentials->Of)) {
    return s.failure(Step::Handshake, Error::Kind::Refused, *problem);
  }
  return {};
}

std::expected<void, Error> Session::Write(std::string_view data, const Deadline& deadline) {
  State& s = *state_;
  const Api& api = *s.api;
  s.deadline = deadline;
  while (!data.empty()) {
    const auto n = s.pump(
        Step::Write, [&] { return api.gnutls_record_send(s.session, data.data(), data.size()); });
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      data.remove_prefix(static_cast<std::size_t>(*n));
      continue;
    }
    Said said = s.said(static_cast<int>(*n));
    if (WriteMetTheClose(said.Code)) {
      // The alert, if the server sent one, is still to be read: a reset
      // leaves what had arrived readable.
      char ignored[256];
      if (api.gnutls_record_recv(s.session, ignored, sizeof ignored) ==
          GNUTLS_E_FATAL_ALERT_RECEIVED) {
        s.withAlert(said, static_cast<int>(api.gnutls_alert_get(s.session)));
      }
    }
    return s.failure(Step::Write, WriteVerdict(s.mode, s.trace, said, s.offer()));
  }
  return {};
}

std::expected<std::size_t, Error> Session::Read(std::span<char> buffer, const Deadline& deadline) {
  State& s = *state_;
  const Api& api = *s.api;
  s.deadline = deadline;
  for (;;) {
    const auto n = s.pump(Step::Read, [&] {
      return api.gnutls_record_recv(s.session, buffer.data(), buffer.size());
    });
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      s.trace.Replied = true;
      return static_cast<std::size_t>(*n);
    }
    const int code = static_cast<int>(*n);
    if (code == 0 || ClosedEarly(code, s.trace.LastErrno)) {
      if (const auto end = EndVerdict(s.mode, s.trace)) return s.failure(Step::Read, *end);
      return 0;
    }
    // A warning alert or a request to shake hands again: read on.
    if (api.gnutls_error_is_fatal(code) == 0) continue;
    Said said = s.said(code);
    if (code == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      s.withAlert(said, static_cast<int>(api.gnutls_alert_get(s.session)));
    }
    return s.failure(Step::Read, ReadVerdict(s.mode, s.trace, said, s.offer()));
  }
}

void Session::Close() {
  State& s = *state_;
  if (s.session == nullptr) return;
  // One try: the close_notify is a courtesy, the reply is already in.
  s.api->gnutls_bye(s.session, GNUTLS_SHUT_WR);
}

}  // namespace kestrin::tls
