#include "tls/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "tls/api.h"

namespace kestrin::tls {
namespace {

using Clock = std::chrono::steady_clock;

// The cipher lists of Zabbix's own OpenSSL clients: TLS 1.2 at least, AES-128
// suites for TLS 1.2 and, for a pre-shared key under TLS 1.3, the suites with
// SHA-256, the only hash such a key may be used with.
constexpr const char* kPskCiphers = "kECDHEPSK+AES128:kPSK+AES128";
constexpr const char* kPskSuites13 = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
constexpr const char* kCertCiphers = "EECDH+aRSA+AES128:RSA+aRSA+AES128";

std::unexpected<Failure> fail(Fault kind, std::string text) {
  return std::unexpected(Failure{kind, Error(std::move(text))});
}

// Gives 1 when `fd` is ready for `events`, 0 once `deadline` has passed,
// -1 with errno set when polling fails.
int waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? 1 : n;
  }
}

// OpenSSL writes to the socket with write(2): a server that has gone away
// would end the process with SIGPIPE. While a guard lives, the signal is
// held back on this thread, and one raised meanwhile is taken and dropped.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigpipe() {
    if (!wasPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_{};
  bool wasPending_ = false;
};

// Fails with the system's description when `path` cannot be opened for
// reading, so that a wrong path reads as plainly as it does elsewhere.
std::expected<void, Failure> readable(std::string_view key, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Fault::Setting, std::string(key) + ": " + PathError("open", path, errno).Message());
  }
  ::close(fd);
  return {};
}

}  // namespace

struct Session::State {
  const Api* api = nullptr;
  Mode mode = Mode::Unencrypted;
  std::string identity;
  Secret psk;
  std::string issuer;   // TLSServerCertIssuer
  std::string subject;  // TLSServerCertSubject
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  std::string peer;
  std::string alert;         // the last alert the server sent, for messages
  bool keyGiven = false;     // the pre-shared key went to OpenSSL for the server
  bool serverHello = false;  // the server has answered our hello
  bool replied = false;      // the server has sent data after the handshake

  ~State() {
    if (ssl != nullptr) api->SSL_free(ssl);
    if (ctx != nullptr) api->SSL_CTX_free(ctx);
  }

  // OpenSSL's queued errors as one text, the queue emptied.
  std::string queuedErrors() const {
    std::string text;
    char buffer[256];
    while (const unsigned long code = api->ERR_get_error()) {
      api->ERR_error_string_n(code, buffer, sizeof buffer);
      if (!text.empty()) text.append("; ");
      text.append(buffer);
    }
    return text.empty() ? "unknown error" : text;
  }

  std::unexpected<Failure> settingFailure(std::string_view key, std::string_view what) const {
    return fail(Fault::Setting,
                std::string(key) + ": " + std::string(what) + ": " + queuedErrors());
  }

  std::expected<void, Failure> configure(const Settings& s);
  std::expected<void, Failure> checkNames();
  std::unexpected<Failure> handshakeFailure(int result);

  // True when a step failed because the connection ended under it: closed
  // or reset by the server, with nothing from OpenSSL to say beyond that.
  bool closedEarly(int error, int savedErrno) const {
    // With SSL_OP_IGNORE_UNEXPECTED_EOF a plain close reads as the end of
    // the session.
    if (error == SSL_ERROR_ZERO_RETURN) return true;
    if (error == SSL_ERROR_SYSCALL) {
      return api->ERR_peek_last_error() == 0 &&
             (savedErrno == 0 || savedErrno == ECONNRESET || savedErrno == EPIPE);
    }
    return error == SSL_ERROR_SSL &&
           ERR_GET_REASON(api->ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  }

  // The end of the session before any reply: a Zabbix server that does not
  // take our certificate (not from its CA, or not the host's issuer and
  // subject) completes the handshake and then closes without a word.
  std::expected<std::size_t, Failure> endOfSession() const {
    if (replied) return 0;
    if (mode == Mode::Cert) {
      return fail(Fault::Rejected, "tls read from " + peer +
                                       ": the server closed the session without a reply; it "
                                       "did not accept our certificate (TLSCertFile)");
    }
    return fail(Fault::Outage,
                "tls read from " + peer + ": the server closed the session without a reply");
  }
  std::string nameText(const X509_NAME* name) const;

  // OpenSSL's callbacks find the State as the session's application data.
  static State* of(const SSL* ssl) {
    const Api* api = *LoadApi();
    return static_cast<State*>(api->SSL_get_ex_data(ssl, 0));
  }

  // Hands the identity and the key to OpenSSL; the handshake drops the key
  // once it has ended.
  static unsigned int giveKey(SSL* ssl, const char* /*hint*/, char* identity,
                              unsigned int maxIdentity, unsigned char* psk, unsigned int maxPsk) {
    State* self = of(ssl);
    if (self == nullptr || self->psk.Bytes().empty()) return 0;
    const std::string_view key = self->psk.Bytes();
    if (self->identity.size() > maxIdentity || key.size() > maxPsk) return 0;
    std::memcpy(identity, self->identity.data(), self->identity.size());
    identity[self->identity.size()] = '\0';
    std::memcpy(psk, key.data(), key.size());
    self->keyGiven = true;
    return static_cast<unsigned int>(key.size());
  }

  // Follows the handshake: whether the server has answered our hello, and
  // the text of an alert it sent, which names the cause of a refusal better
  // than the error that follows it.
  static void noteProgress(const SSL* ssl, int where, int value) {
    State* self = of(ssl);
    if (self == nullptr) return;
    if ((where & SSL_CB_LOOP) != 0 && self->api->SSL_get_state(ssl) == TLS_ST_CR_SRVR_HELLO) {
      self->serverHello = true;
    }
    if ((where & SSL_CB_ALERT) != 0 && (where & SSL_CB_READ) != 0) {
      self->alert = self->api->SSL_alert_desc_string_long(value);
    }
  }
};

std::expected<void, Failure> Session::State::configure(const Settings& s) {
  ctx = api->SSL_CTX_new(api->TLS_client_method());
  if (ctx == nullptr) return fail(Fault::Library, "cannot make a TLS context: " + queuedErrors());
  api->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // A reply is framed with its length, so a server that closes without
  // saying goodbye cannot cut it short unnoticed.
  api->SSL_CTX_set_options(
      ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  if (mode == Mode::Psk) {
    if (api->SSL_CTX_set_cipher_list(ctx, kPskCiphers) != 1 ||
        api->SSL_CTX_set_ciphersuites(ctx, kPskSuites13) != 1) {
      return fail(Fault::Library, "no pre-shared key cipher suites: " + queuedErrors());
    }
    api->SSL_CTX_set_psk_client_callback(ctx, giveKey);
    return {};
  }
  if (api->SSL_CTX_set_cipher_list(ctx, kCertCiphers) != 1) {
    return fail(Fault::Library, "no certificate cipher suites: " + queuedErrors());
  }
  if (auto ok = readable("TLSCAFile", s.TLSCAFile); !ok) return ok;
  if (api->SSL_CTX_load_verify_locations(ctx, s.TLSCAFile.c_str(), nullptr) != 1) {
    return settingFailure("TLSCAFile", "no CA certificate in " + s.TLSCAFile);
  }
  if (!s.TLSCRLFile.empty()) {
    if (auto ok = readable("TLSCRLFile", s.TLSCRLFile); !ok) return ok;
    X509_STORE* store = api->SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* lookup = api->X509_STORE_add_lookup(store, api->X509_LOOKUP_file());
    if (lookup == nullptr ||
        api->X509_load_crl_file(lookup, s.TLSCRLFile.c_str(), X509_FILETYPE_PEM) <= 0) {
      return settingFailure("TLSCRLFile", "no revocation list in " + s.TLSCRLFile);
    }
    api->X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  if (auto ok = readable("TLSCertFile", s.TLSCertFile); !ok) return ok;
  if (api->SSL_CTX_use_certificate_chain_file(ctx, s.TLSCertFile.c_str()) != 1) {
    return settingFailure("TLSCertFile", "no certificate in " + s.TLSCertFile);
  }
  if (auto ok = CheckKeyFile(s.TLSKeyFile); !ok) {
    return std::unexpected(Failure{Fault::Setting, ok.error()});
  }
  if (api->SSL_CTX_use_PrivateKey_file(ctx, s.TLSKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(api->ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
      return settingFailure("TLSKeyFile", "no private key in " + s.TLSKeyFile);
    }
    api->ERR_clear_error();
    return fail(Fault::Setting, "TLSKeyFile: the key does not belong to TLSCertFile");
  }
  if (api->SSL_CTX_check_private_key(ctx) != 1) {
    return settingFailure("TLSKeyFile", "the key does not belong to TLSCertFile");
  }
  api->SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::string Session::State::nameText(const X509_NAME* name) const {
  BIO* bio = api->BIO_new(api->BIO_s_mem());
  if (bio == nullptr) return {};
  std::string text;
  // Zabbix's own rendering: RFC 2253 (now RFC 4514), UTF-8 left as it is.
  if (api->X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* data = nullptr;
    const long length = api->BIO_ctrl(bio, BIO_CTRL_INFO, 0, static_cast<void*>(&data));
    if (length > 0 && data != nullptr) text.assign(data, static_cast<std::size_t>(length));
  }
  api->BIO_free(bio);
  return text;
}

std::expected<void, Failure> Session::State::checkNames() {
  if (issuer.empty() && subject.empty()) return {};
  X509* cert = api->SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) {
    return fail(Fault::Rejected, "tls handshake with " + peer + ": the server sent no certificate");
  }
  const std::string theirIssuer = nameText(api->X509_get_issuer_name(cert));
  const std::string theirSubject = nameText(api->X509_get_subject_name(cert));
  api->X509_free(cert);
  // Compared as texts, as Zabbix does.
  if (!issuer.empty() && theirIssuer != issuer) {
    return fail(Fault::Rejected, "tls handshake with " + peer +
                                     ": the server's certificate issuer \"" + theirIssuer +
                                     "\" does not match TLSServerCertIssuer \"" + issuer + "\"");
  }
  if (!subject.empty() && theirSubject != subject) {
    return fail(Fault::Rejected, "tls handshake with " + peer +
                                     ": the server's certificate subject \"" + theirSubject +
                                     "\" does not match TLSServerCertSubject \"" + subject + "\"");
  }
  return {};
}

std::unexpected<Failure> Session::State::handshakeFailure(int result) {
  const std::string head = "tls handshake with " + peer + ": ";
  const int error = api->SSL_get_error(ssl, result);
  const int savedErrno = errno;
  if (mode == Mode::Cert) {
    const long verdict = api->SSL_get_verify_result(ssl);
    if (verdict == X509_V_ERR_CERT_REVOKED) {
      api->ERR_clear_error();
      return fail(Fault::Rejected, head + "the server's certificate is revoked (TLSCRLFile)");
    }
    if (verdict != X509_V_OK) {
      api->ERR_clear_error();
      return fail(Fault::Rejected, head + "the server's certificate is not trusted by TLSCAFile: " +
                                       api->X509_verify_cert_error_string(verdict));
    }
  }
  if (!alert.empty()) {
    api->ERR_clear_error();
    if (mode == Mode::Psk) {
      return fail(Fault::Rejected, head +
                                       "the server refused the pre-shared key (TLSPSKIdentity, "
                                       "TLSPSKFile): alert \"" +
                                       alert + "\"");
    }
    return fail(Fault::Rejected,
                head + "the server refused our certificate (TLSCertFile): alert \"" + alert + "\"");
  }
  if (closedEarly(error, savedErrno)) {
    api->ERR_clear_error();
    // A Zabbix server that does not take the key (an unknown identity, or
    // another key for it) ends the connection without an alert as soon as
    // it has our key exchange.
    if (mode == Mode::Psk && keyGiven && serverHello) {
      return fail(Fault::Rejected, head +
                                       "the server refused the pre-shared key (TLSPSKIdentity, "
                                       "TLSPSKFile): it closed the connection once it had the key");
    }
    if (savedErrno != 0) return fail(Fault::Outage, head + ErrnoText(savedErrno));
    return fail(Fault::Outage, head + "the server closed the connection");
  }
  return fail(Fault::Rejected, head + queuedErrors());
}

}  // namespace kestrin::tls

namespace kestrin::tls {

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, Failure> Session::Prepare(const Settings& settings) {
  const auto mode = CheckSettings(settings);
  if (!mode) return std::unexpected(Failure{Fault::Setting, mode.error()});
  if (*mode == Mode::Unencrypted) {
    return fail(Fault::Setting, "TLSConnect: unencrypted needs no TLS session");
  }
  auto state = std::make_unique<State>();
  state->mode = *mode;
  if (*mode == Mode::Psk) {
    auto key = ReadPskFile(settings.TLSPSKFile);
    if (!key) return std::unexpected(Failure{Fault::Setting, key.error()});
    state->psk = std::move(*key);
    state->identity = settings.TLSPSKIdentity;
  } else {
    state->issuer = settings.TLSServerCertIssuer;
    state->subject = settings.TLSServerCertSubject;
  }
  const auto api = LoadApi();
  if (!api) return std::unexpected(Failure{Fault::Library, api.error()});
  state->api = *api;
  state->api->ERR_clear_error();
  // Making a context costs OpenSSL more than the handshake does (it fetches
  // every algorithm it knows), so a run's later requests with the same
  // settings take the first one's. It holds no pre-shared key.
  static struct {
    Settings settings;
    SSL_CTX* ctx = nullptr;
  } cached;
  if (cached.ctx != nullptr && cached.settings == settings) {
    state->api->SSL_CTX_up_ref(cached.ctx);
    state->ctx = cached.ctx;
    return Session(std::move(state));
  }
  if (auto ok = state->configure(settings); !ok) return std::unexpected(ok.error());
  if (cached.ctx != nullptr) state->api->SSL_CTX_free(cached.ctx);
  state->api->SSL_CTX_up_ref(state->ctx);
  cached.settings = settings;
  cached.ctx = state->ctx;
  return Session(std::move(state));
}

std::expected<void, Failure> Session::Handshake(int fd, std::string_view peer, Deadline deadline) {
  State& s = *state_;
  const Api& api = *s.api;
  s.peer = peer;
  s.fd = fd;
  s.ssl = api.SSL_new(s.ctx);
  if (s.ssl == nullptr || api.SSL_set_fd(s.ssl, fd) != 1 ||
      api.SSL_set_ex_data(s.ssl, 0, &s) != 1) {
    return fail(Fault::Library, "tls handshake with " + s.peer + ": " + s.queuedErrors());
  }
  api.SSL_set_info_callback(s.ssl, &State::noteProgress);
  const NoSigpipe guard;
  for (;;) {
    errno = 0;
    const int result = api.SSL_connect(s.ssl);
    if (result == 1) break;
    const int error = api.SSL_get_error(s.ssl, result);
    const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                         : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
    if (events == 0) {
      s.psk.Wipe();
      return s.handshakeFailure(result);
    }
    const int ready = waitFor(fd, events, deadline);
    if (ready <= 0) {
      s.psk.Wipe();
      api.ERR_clear_error();
      if (ready < 0)
        return fail(Fault::Outage, "tls handshake with " + s.peer + ": poll: " + ErrnoText(errno));
      return fail(Fault::Timeout,
                  "tls handshake with " + s.peer + ": no answer before the deadline");
    }
  }
  s.psk.Wipe();
  return s.checkNames();
}

std::expected<void, Failure> Session::Write(std::string_view data, Deadline deadline) {
  State& s = *state_;
  const Api& api = *s.api;
  const NoSigpipe guard;
  while (!data.empty()) {
    errno = 0;
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    const int n = api.SSL_write(s.ssl, data.data(), chunk);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = api.SSL_get_error(s.ssl, n);
    const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                         : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
    if (events == 0) {
      const int savedErrno = errno;
      if (error == SSL_ERROR_SYSCALL && api.ERR_peek_last_error() == 0) {
        return fail(Fault::Outage, "tls write to " + s.peer + ": " +
                                       (savedErrno != 0 ? ErrnoText(savedErrno)
                                                        : std::string("connection closed")));
      }
      return fail(Fault::Outage, "tls write to " + s.peer + ": " + s.queuedErrors());
    }
    const int ready = waitFor(s.fd, events, deadline);
    if (ready < 0)
      return fail(Fault::Outage, "tls write to " + s.peer + ": poll: " + ErrnoText(errno));
    if (ready == 0)
      return fail(Fault::Timeout, "tls write to " + s.peer + ": no progress before the deadline");
  }
  return {};
}

std::expected<std::size_t, Failure> Session::Read(std::span<char> buffer, Deadline deadline) {
  State& s = *state_;
  const Api& api = *s.api;
  const NoSigpipe guard;  // a read may answer the server, and so write
  for (;;) {
    errno = 0;
    const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
    const int n = api.SSL_read(s.ssl, buffer.data(), want);
    if (n > 0) {
      s.replied = true;
      return static_cast<std::size_t>(n);
    }
    const int error = api.SSL_get_error(s.ssl, n);
    const int savedErrno = errno;
    if (error == SSL_ERROR_ZERO_RETURN || s.closedEarly(error, savedErrno)) {
      api.ERR_clear_error();
      return s.endOfSession();
    }
    const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                         : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
    if (events == 0) {
      if (error == SSL_ERROR_SYSCALL && api.ERR_peek_last_error() == 0) {
        return fail(Fault::Outage, "tls read from " + s.peer + ": " + ErrnoText(savedErrno));
      }
      return fail(Fault::Outage, "tls read from " + s.peer + ": " + s.queuedErrors());
    }
    const int ready = waitFor(s.fd, events, deadline);
    if (ready < 0)
      return fail(Fault::Outage, "tls read from " + s.peer + ": poll: " + ErrnoText(errno));
    if (ready == 0)
      return fail(Fault::Timeout, "tls read from " + s.peer + ": no progress before the deadline");
  }
}

void Session::Close() {
  State& s = *state_;
  if (s.ssl == nullptr) return;
  const NoSigpipe guard;
  // One try: the close_notify is a courtesy, the reply is already in.
  s.api->SSL_shutdown(s.ssl);
  s.api->ERR_clear_error();
}

}  // namespace kestrin::tls
