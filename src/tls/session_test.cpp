#include "tls/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kestrin::tls {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kIdentity = "kestrin-test";
// The key of key.psk.
constexpr const char* kKeyHex = "8f1c2a9e4b7d6f0312a5c8e9b0d4f6a1";

// The keys and certificates that the build made for these tests
// (make_test_pki.sh): a CA, a server and a client certificate from it, and
// a server certificate from another CA, among others. Tests only read them.
class Pki {
 public:
  static const Pki& Get() {
    static const Pki pki;
    return pki;
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_ = KESTRIN_TEST_PKI;
};

unsigned int serverPsk(SSL*, const char* identity, unsigned char* psk, unsigned int max) {
  if (std::strcmp(identity, kIdentity) != 0 || max < 16) return 0;
  for (int i = 0; i < 16; ++i) {
    psk[i] = static_cast<unsigned char>(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
  }
  return 16;
}

// Closes the connection under the server's feet, so that no alert goes out.
unsigned int hangUp(SSL* ssl, const char*, unsigned char*, unsigned int) {
  ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
  return 0;
}

int acceptAny(int, X509_STORE_CTX*) { return 1; }

// A TLS server on 127.0.0.1 for one connection, in the manner of Zabbix's:
// TLS 1.2 only; with certificates it asks for the client's and checks it
// against the CA. It reads one request and answers with `reply`.
class Server {
 public:
  enum class Kind {
    Psk,
    Cert,
    Silent,
    Hangup,
    // As Zabbix's own server (GnuTLS) does: a key it does not take ends the
    // connection without an alert; a client certificate it does not take
    // ends the session after the handshake, without a reply.
    PskHangup,
    CertHangup,
    // Completes the handshake, reads the request and resets the connection
    // without a reply.
    Reset,
    // Answers our hello in the clear, as a server without TLS does.
    Plain,
    // Sends the first bytes of a handshake record one at a time, slowly,
    // for ever.
    Drip,
    // Names the CA it trusts in its request for our certificate, as
    // Zabbix's server does.
    CertNamingItsCa,
  };

  // `groups`, when given, are the only key exchange groups the server takes
  // (OpenSSL's names: "P-256").
  explicit Server(Kind kind, const std::string& serverCert = "server", bool tls13 = false,
                  const char* groups = nullptr)
      : kind_(kind) {
    // The server writes to clients that may have gone; the client's own
    // guard is what the tests check, not the server's.
    ::signal(SIGPIPE, SIG_IGN);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "bind";
    ::listen(listener_, 4);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    if (groups != nullptr) SSL_CTX_set1_groups_list(ctx_, groups);
    SSL_CTX_set_client_hello_cb(ctx_, &Server::notedHello, this);
    const Pki& pki = Pki::Get();
    if (kind == Kind::Psk || kind == Kind::PskHangup ||
        (kind == Kind::Reset && serverCert == "psk")) {
      SSL_CTX_set_cipher_list(ctx_, "PSK-AES128-GCM-SHA256:ECDHE-PSK-AES128-CBC-SHA256");
      SSL_CTX_set_psk_server_callback(ctx_, kind == Kind::PskHangup ? hangUp : serverPsk);
    } else {
      SSL_CTX_use_certificate_file(ctx_, pki.Path(serverCert + ".crt").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, pki.Path(serverCert + ".key").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_load_verify_locations(ctx_, pki.Path("ca.crt").c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         kind == Kind::CertHangup ? acceptAny : nullptr);
      if (kind == Kind::CertNamingItsCa) {
        SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(pki.Path("ca.crt").c_str()));
      }
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t Port() const { return port_; }
  // What the server read, once it has finished.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // The protocol and cipher suite of the session, once it has finished.
  std::string Version() {
    if (thread_.joinable()) thread_.join();
    return version_;
  }
  // The key shares of the client's first hello, and how many hellos it
  // sent (two after the server asked for another share), once it has
  // finished.
  int KeyShares() {
    if (thread_.joinable()) thread_.join();
    return keyShares_;
  }
  int Hellos() {
    if (thread_.joinable()) thread_.join();
    return hellos_;
  }
  std::string Cipher() {
    if (thread_.joinable()) thread_.join();
    return cipher_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (kind_ == Kind::Hangup) {
      ::close(fd);
      return;
    }
    if (kind_ == Kind::Drip) {
      const char hello[] = "\x16\x03\x03\x40\x00\x02\x00\x3f\xfc\x03\x03";
      for (std::size_t i = 0;; i = (i + 1) % (sizeof hello - 1)) {
        if (::send(fd, hello + i, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(milliseconds(50));
      }
      ::close(fd);
      return;
    }
    if (kind_ == Kind::Plain) {
      char buffer[512];
      ::recv(fd, buffer, sizeof buffer, 0);
      const char reply[] = "ZBXD\x01\x0e\x00\x00\x00\x00\x00\x00\x00{\"response\":1}";
      ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::close(fd);
      return;
    }
    if (kind_ == Kind::Silent) {
      char buffer[512];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }  // until the client gives up
      ::close(fd);
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    const bool shaken = SSL_accept(ssl) == 1;
    if (shaken) {
      version_ = SSL_get_version(ssl);
      cipher_ = SSL_get_cipher_name(ssl);
    }
    if (shaken && kind_ == Kind::CertHangup) {
      char buffer[4096];
      SSL_read(ssl, buffer, sizeof buffer);
    } else if (shaken && kind_ == Kind::Reset) {
      char buffer[4096];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) received_.assign(buffer, static_cast<std::size_t>(n));
      // A zero linger: the close sends a reset, not a FIN.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (shaken) {
      char buffer[4096];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) received_.assign(buffer, static_cast<std::size_t>(n));
      SSL_write(ssl, "reply", 5);
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }

  Kind kind_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::string received_;
  std::string version_;
  std::string cipher_;
  int keyShares_ = 0;
  int hellos_ = 0;

  static int notedHello(SSL* ssl, int* /*alert*/, void* arg) {
    auto* self = static_cast<Server*>(arg);
    if (self->hellos_++ > 0) return SSL_CLIENT_HELLO_SUCCESS;
    const unsigned char* ext = nullptr;
    std::size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &ext, &length) != 1) {
      return SSL_CLIENT_HELLO_SUCCESS;
    }
    // A list of its length in two bytes, then entries: the group in two
    // bytes, the key's length in two, the key.
    for (std::size_t at = 2; at + 4 <= length; ++self->keyShares_) {
      at += 4 + ((std::size_t{ext[at + 2]} << 8) | ext[at + 3]);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }
};

// A connected non-blocking socket to 127.0.0.1:port.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

Settings pskSettings(const char* file = "key.psk") {
  Settings s;
  s.TLSConnect = "psk";
  s.TLSPSKIdentity = kIdentity;
  s.TLSPSKFile = Pki::Get().Path(file).string();
  return s;
}

// `s` with one key set to `value`.
Settings with(Settings s, std::string Settings::* key, std::string value) {
  s.*key = std::move(value);
  return s;
}

Settings certSettings() {
  const Pki& pki = Pki::Get();
  Settings s;
  s.TLSConnect = "cert";
  s.TLSCAFile = pki.Path("ca.crt").string();
  s.TLSCertFile = pki.Path("client.crt").string();
  s.TLSKeyFile = pki.Path("client.key").string();
  return s;
}

struct Outcome {
  std::optional<Error> failure;
  std::string reply;
};

// Prepares, connects, shakes hands, sends "request" and reads to the end.
Outcome exchange(const Settings& settings, std::uint16_t port,
                 milliseconds limit = milliseconds(5000)) {
  auto session = Session::Prepare(settings);
  if (!session) return {session.error(), {}};
  const int fd = connectTo(port);
  const Deadline deadline = Deadline::After(limit);
  Outcome out;
  auto step = [&]() -> std::expected<void, Error> {
    if (auto ok = session->Handshake(fd, "127.0.0.1:" + std::to_string(port), deadline); !ok) {
      return ok;
    }
    if (auto ok = session->Write("request", deadline); !ok) return ok;
    char buffer[64];
    for (;;) {
      const auto n = session->Read(buffer, deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      out.reply.append(buffer, *n);
    }
    session->Close();
    return {};
  }();
  ::close(fd);
  if (!step) out.failure = step.error();
  return out;
}

TEST(SessionTest, PreSharedKey) {
  Server server(Server::Kind::Psk);
  const Outcome out = exchange(pskSettings(), server.Port());
  ASSERT_FALSE(out.failure) << out.failure->Message();
  EXPECT_EQ(out.reply, "reply");
  EXPECT_EQ(server.Received(), "request");
}

// The hello offers TLS 1.3 with one key share, the first group of the
// priorities: a server that answers in TLS 1.2, as Zabbix 6.0's does with a
// pre-shared key, wastes one key, not two. A TLS 1.3 server without that
// group asks for another share and the handshake goes on.
TEST(SessionTest, OneKeyShareOffered) {
  const struct {
    const char* name;
    bool psk;
    bool tls13;
    const char* groups;
    const char* version;
    int hellos;
  } cases[] = {
      {"psk, TLS 1.2", true, false, nullptr, "TLSv1.2", 1},
      {"psk, TLS 1.3", true, true, nullptr, "TLSv1.3", 1},
      {"cert, TLS 1.3", false, true, nullptr, "TLSv1.3", 1},
      {"psk, TLS 1.3 without X25519", true, true, "P-256", "TLSv1.3", 2},
      {"cert, TLS 1.3 without X25519", false, true, "P-256", "TLSv1.3", 2},
  };
  for (const auto& c : cases) {
    Server server(c.psk ? Server::Kind::Psk : Server::Kind::Cert, "server", c.tls13, c.groups);
    const Outcome out = exchange(c.psk ? pskSettings() : certSettings(), server.Port());
    ASSERT_FALSE(out.failure) << c.name << ": " << out.failure->Message();
    EXPECT_EQ(out.reply, "reply") << c.name;
    EXPECT_EQ(server.Version(), c.version) << c.name;
    EXPECT_EQ(server.KeyShares(), 1) << c.name;
    EXPECT_EQ(server.Hellos(), c.hellos) << c.name;
  }
}

TEST(SessionTest, KeyTheServerDropsIsARefusal) {
  Server server(Server::Kind::PskHangup);
  const Outcome out = exchange(pskSettings("wrong.psk"), server.Port());
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->GetKind(), Error::Kind::Refused) << out.failure->Message();
  EXPECT_NE(out.failure->Message().find(
                "the server refused the pre-shared key (TLSPSKIdentity, TLSPSKFile): it closed "
                "the connection once it had the key"),
            std::string::npos)
      << out.failure->Message();
}

TEST(SessionTest, Certificates) {
  Server server(Server::Kind::Cert);
  Settings s = certSettings();
  s.TLSServerCertIssuer = "CN=Test-CA";
  s.TLSServerCertSubject = "CN=server,O=Example";
  const Outcome out = exchange(s, server.Port());
  ASSERT_FALSE(out.failure) << out.failure->Message();
  EXPECT_EQ(out.reply, "reply");
  EXPECT_EQ(server.Received(), "request");
}

TEST(SessionTest, ServerCertificateChecks) {
  const struct {
    const char* name;
    const char* serverCert;
    const char* issuer;
    const char* subject;
    const char* says;
  } cases[] = {
      {"other CA", "stranger", "", "", "the server's certificate is not trusted by TLSCAFile"},
      {"subject", "server", "", "CN=server",
       "the server's certificate subject \"CN=server,O=Example\" does not match "
       "TLSServerCertSubject \"CN=server\""},
      {"issuer", "server", "CN=Other-CA", "",
       "the server's certificate issuer \"CN=Test-CA\" does not match TLSServerCertIssuer"},
  };
  for (const auto& c : cases) {
    Server server(Server::Kind::Cert, c.serverCert);
    Settings s = certSettings();
    s.TLSServerCertIssuer = c.issuer;
    s.TLSServerCertSubject = c.subject;
    const Outcome out = exchange(s, server.Port());
    ASSERT_TRUE(out.failure) << c.name;
    EXPECT_EQ(out.failure->GetKind(), Error::Kind::Refused) << c.name;
    EXPECT_NE(out.failure->Message().find(c.says), std::string::npos)
        << c.name << ": " << out.failure->Message();
    EXPECT_EQ(server.Received(), "") << c.name << ": nothing may be sent to that server";
  }
}

TEST(SessionTest, RevocationList) {
  {
    Server server(Server::Kind::Cert);
    Settings s = certSettings();
    s.TLSCRLFile = Pki::Get().Path("none.crl").string();
    const Outcome out = exchange(s, server.Port());
    ASSERT_FALSE(out.failure) << out.failure->Message();
    EXPECT_EQ(out.reply, "reply");
  }
  Server server(Server::Kind::Cert);
  Settings s = certSettings();
  s.TLSCRLFile = Pki::Get().Path("revoked.crl").string();
  const Outcome out = exchange(s, server.Port());
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->GetKind(), Error::Kind::Refused);
  EXPECT_NE(out.failure->Message().find("the server's certificate is revoked (TLSCRLFile)"),
            std::string::npos)
      << out.failure->Message();
  EXPECT_EQ(server.Received(), "");
}

// The server's refusal of our key or certificate: under TLS 1.2 its alert
// ends our handshake; under TLS 1.3 it comes after our side of it has
// ended, in place of the reply. Nothing is sent to it.
TEST(SessionTest, TheServersRefusalOfOurKeyUnderEitherVersion) {
  const Pki& pki = Pki::Get();
  const struct {
    const char* name;
    Server::Kind kind;
    Settings settings;
    const char* says;
  } cases[] = {
      {"another pre-shared key", Server::Kind::Psk, pskSettings("wrong.psk"),
       "the server refused the pre-shared key"},
      {"a client certificate from another CA", Server::Kind::Cert,
       with(with(certSettings(), &Settings::TLSCertFile, pki.Path("stranger.crt").string()),
            &Settings::TLSKeyFile, pki.Path("stranger.key").string()),
       "the server refused our certificate (TLSCertFile)"},
  };
  for (const auto& c : cases) {
    for (const bool tls13 : {false, true}) {
      Server server(c.kind, "server", tls13);
      const Outcome out = exchange(c.settings, server.Port());
      ASSERT_TRUE(out.failure) << c.name << ", TLS 1.3: " << tls13;
      EXPECT_EQ(out.failure->GetKind(), Error::Kind::Refused) << out.failure->Message();
      EXPECT_NE(out.failure->Message().find(c.says), std::string::npos) << out.failure->Message();
      EXPECT_EQ(server.Received(), "") << c.name << ", TLS 1.3: " << tls13;
    }
  }
}

// GnuTLS offers our certificate only to a server that names its CA among
// those it trusts: a certificate from another CA is not sent at all.
TEST(SessionTest, CertificateFromACaTheServerDoesNotNameIsARefusal) {
  {
    Server server(Server::Kind::CertNamingItsCa);
    const Outcome out = exchange(certSettings(), server.Port());
    ASSERT_FALSE(out.failure) << out.failure->Message();
    EXPECT_EQ(server.Received(), "request");
  }
  Server server(Server::Kind::CertNamingItsCa);
  Settings s = certSettings();
  const Pki& pki = Pki::Get();
  s.TLSCertFile = pki.Path("stranger.crt").string();
  s.TLSKeyFile = pki.Path("stranger.key").string();
  const Outcome out = exchange(s, server.Port());
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->GetKind(), Error::Kind::Refused) << out.failure->Message();
  EXPECT_NE(out.failure->Message().find("our certificate (TLSCertFile)"), std::string::npos)
      << out.failure->Message();
  EXPECT_NE(out.failure->Message().find("it comes from none of the CAs that the server trusts"),
            std::string::npos)
      << out.failure->Message();
  EXPECT_EQ(server.Received(), "");
}

// A server that completes the handshake, so that it has taken our key or
// certificate, and then goes without a word has gone away: a stopped
// server does just that. The request is to be tried again, as in the
// clear.
TEST(SessionTest, CloseOrResetWithoutReplyAfterTheHandshakeIsAnOutage) {
  const struct {
    const char* name;
    Server::Kind kind;
    bool psk;
    bool tls13;
    const char* says;
  } cases[] = {
      {"cert, close", Server::Kind::CertHangup, false, false,
       "the server closed the session without a reply"},
      {"cert, reset", Server::Kind::Reset, false, false,
       "the server reset the connection without a reply"},
      {"cert under TLS 1.3, reset", Server::Kind::Reset, false, true,
       "the server reset the connection without a reply"},
      {"psk, reset", Server::Kind::Reset, true, false,
       "the server reset the connection without a reply"},
  };
  for (const auto& c : cases) {
    Server server(c.kind, c.psk ? "psk" : "server", c.tls13);
    const Outcome out = exchange(c.psk ? pskSettings() : certSettings(), server.Port());
    ASSERT_TRUE(out.failure) << c.name;
    EXPECT_EQ(out.failure->GetKind(), Error::Kind::Unreachable)
        << c.name << ": " << out.failure->Message();
    EXPECT_NE(out.failure->Message().find(c.says), std::string::npos)
        << c.name << ": " << out.failure->Message();
    EXPECT_EQ(out.failure->Message().find("certificate"), std::string::npos)
        << c.name << ": " << out.failure->Message();
    if (c.kind == Server::Kind::Reset) {
      EXPECT_EQ(server.Received(), "request") << c.name;
    }
  }
}

// A peer that answers our hello in the clear is no TLS server: the
// handshake fails as an outage, and nothing but the hello went to it.
TEST(SessionTest, PeerThatIsNotTlsIsAnOutage) {
  for (const bool psk : {true, false}) {
    Server server(Server::Kind::Plain);
    const Outcome out = exchange(psk ? pskSettings() : certSettings(), server.Port());
    ASSERT_TRUE(out.failure) << psk;
    EXPECT_EQ(out.failure->GetKind(), Error::Kind::Unreachable) << out.failure->Message();
    EXPECT_EQ(out.failure->Message().rfind("tls handshake with 127.0.0.1:", 0), 0u)
        << out.failure->Message();
    EXPECT_NE(out.failure->Message().find("the peer does not answer as a TLS server"),
              std::string::npos)
        << out.failure->Message();
  }
}

TEST(SessionTest, SilentServerEndsAtTheDeadline) {
  Server server(Server::Kind::Silent);
  const auto start = Clock::now();
  const Outcome out = exchange(pskSettings(), server.Port(), milliseconds(300));
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->GetKind(), Error::Kind::Unreachable) << out.failure->Message();
  EXPECT_EQ(out.failure->Errno(), ETIMEDOUT) << out.failure->Message();
  // Whole as it comes, in the words of the plain steps.
  EXPECT_EQ(out.failure->Message(),
            "tls handshake with 127.0.0.1:" + std::to_string(server.Port()) +
                ": request timed out after 300ms while shaking hands");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(SessionTest, ServerThatHangsUpIsAnOutage) {
  Server server(Server::Kind::Hangup);
  const Outcome out = exchange(pskSettings(), server.Port());
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->GetKind(), Error::Kind::Unreachable) << out.failure->Message();
  EXPECT_NE(out.failure->Message().find("tls handshake with 127.0.0.1:"), std::string::npos)
      << out.failure->Message();
}

TEST(SessionTest, ForwardSecrecyByDefaultPlainKeyWhenAsked) {
  {
    Server server(Server::Kind::Psk);
    const Outcome out = exchange(pskSettings(), server.Port());
    ASSERT_FALSE(out.failure) << out.failure->Message();
    EXPECT_EQ(server.Version(), "TLSv1.2");
    EXPECT_EQ(server.Cipher(), "ECDHE-PSK-AES128-CBC-SHA256");
  }
  Server server(Server::Kind::Psk);
  Settings s = pskSettings();
  s.TLSCipherPSK = "NONE:+VERS-TLS1.2:+PSK:+AES-128-GCM:+AEAD:+COMP-NULL:+SIGN-ALL";
  const Outcome out = exchange(s, server.Port());
  ASSERT_FALSE(out.failure) << out.failure->Message();
  EXPECT_EQ(server.Cipher(), "PSK-AES128-GCM-SHA256");
  EXPECT_EQ(out.reply, "reply");
}

TEST(SessionTest, Tls13WhereTheServerOffersIt) {
  const struct {
    const char* name;
    Settings settings;
    const char* version;
  } cases[] = {
      {"psk", pskSettings(), "TLSv1.3"},
      {"cert", with(certSettings(), &Settings::TLSServerCertSubject, "CN=server,O=Example"),
       "TLSv1.3"},
      {"psk, TLS 1.3 turned off", with(pskSettings(), &Settings::TLSCipherPSK13, "-VERS-TLS1.3"),
       "TLSv1.2"},
      {"cert, TLS 1.3 turned off for both",
       with(certSettings(), &Settings::TLSCipherAll13, "-VERS-TLS1.3"), "TLSv1.2"},
  };
  for (const auto& c : cases) {
    const bool psk = c.settings.TLSConnect == "psk";
    Server server(psk ? Server::Kind::Psk : Server::Kind::Cert, "server", true);
    const Outcome out = exchange(c.settings, server.Port());
    ASSERT_FALSE(out.failure) << c.name << ": " << out.failure->Message();
    EXPECT_EQ(out.reply, "reply") << c.name;
    EXPECT_EQ(server.Received(), "request") << c.name;
    EXPECT_EQ(server.Version(), c.version) << c.name;
  }
}

TEST(SessionTest, NamesWithEscapedCharactersReadAsZabbixWritesThem) {
  const struct {
    const char* cert;
    const char* subject;
  } cases[] = {
      {"odd", R"(CN=\#server\ ,OU=a\+b\;c \<d\> \"e\",O=Example\, Inc.)"},
      {"chinese", "CN=服务器,O=示例"},
      // Zabbix's GnuTLS builds name the attribute as GnuTLS does, where
      // OpenSSL writes "emailAddress".
      {"mail", "EMAIL=ops@example.com,CN=server,C=CN"},
  };
  for (const auto& c : cases) {
    {
      Server server(Server::Kind::Cert, c.cert);
      Settings s = certSettings();
      s.TLSServerCertSubject = c.subject;
      const Outcome out = exchange(s, server.Port());
      EXPECT_FALSE(out.failure) << c.cert << ": " << out.failure->Message();
      EXPECT_EQ(server.Received(), "request") << c.cert;
    }
    Server server(Server::Kind::Cert, c.cert);
    Settings s = certSettings();
    s.TLSServerCertSubject = "CN=server";
    const Outcome out = exchange(s, server.Port());
    ASSERT_TRUE(out.failure) << c.cert;
    EXPECT_NE(out.failure->Message().find(std::string("subject \"") + c.subject + "\""),
              std::string::npos)
        << out.failure->Message();
  }
}

TEST(SessionTest, DrippedHandshakeEndsAtTheDeadline) {
  Server server(Server::Kind::Drip);
  const auto start = Clock::now();
  const Outcome out = exchange(pskSettings(), server.Port(), milliseconds(700));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->GetKind(), Error::Kind::Unreachable) << out.failure->Message();
  EXPECT_EQ(out.failure->Errno(), ETIMEDOUT) << out.failure->Message();
  EXPECT_GE(took, milliseconds(650));
  EXPECT_LT(took, milliseconds(1500));
}

// Settings that cannot work fail as the session is prepared, before
// anything is connected, with the key at fault first.
TEST(SessionTest, SettingsThatCannotWorkNameTheirKey) {
  const Pki& pki = Pki::Get();
  // A copy of the client's key that everyone may read, in a directory of
  // this test's own.
  const fs::path open = fs::path(::testing::TempDir()) / "kestrin-session-test-open.key";
  fs::copy_file(pki.Path("client.key"), open, fs::copy_options::overwrite_existing);
  ::chmod(open.c_str(), 0644);
  const struct {
    const char* name;
    Settings settings;
    std::string says;
  } cases[] = {
      {"malformed cipher key",
       with(pskSettings(), &Settings::TLSCipherPSK, "NONE:+VERS-TLS1.2:+NO-SUCH-THING"),
       "TLSCipherPSK: GnuTLS cannot use \"NONE:+VERS-TLS1.2:+NO-SUCH-THING\" from "
       "\"+NO-SUCH-THING\""},
      {"an OpenSSL cipher list",
       with(certSettings(), &Settings::TLSCipherCert13, "TLS_AES_128_GCM_SHA256"),
       "TLSCipherCert13: GnuTLS cannot use"},
      {"the other mode's cipher key", with(pskSettings(), &Settings::TLSCipherCert, "NORMAL"),
       "TLSCipherCert: set, but TLSConnect is not cert"},
      {"no CA file", with(certSettings(), &Settings::TLSCAFile, "/nonexistent/ca.crt"),
       "TLSCAFile: open /nonexistent/ca.crt: no such file or directory"},
      {"CA file without certificate",
       with(certSettings(), &Settings::TLSCAFile, pki.Path("key.psk").string()),
       "TLSCAFile: no CA certificate in"},
      {"key of another certificate",
       with(certSettings(), &Settings::TLSCertFile, pki.Path("server.crt").string()),
       "TLSKeyFile: the key does not belong to TLSCertFile"},
      {"no CRL file", with(certSettings(), &Settings::TLSCRLFile, "/nonexistent/ca.crl"),
       "TLSCRLFile: open /nonexistent/ca.crl"},
      {"no PSK file", with(pskSettings(), &Settings::TLSPSKFile, "/nonexistent"),
       "TLSPSKFile: open /nonexistent"},
      {"key readable by everyone", with(certSettings(), &Settings::TLSKeyFile, open.string()),
       "TLSKeyFile: " + open.string() + " is readable by everyone"},
  };
  for (const auto& c : cases) {
    const auto session = Session::Prepare(c.settings);
    ASSERT_FALSE(session.has_value()) << c.name;
    EXPECT_EQ(session.error().GetKind(), Error::Kind::Refused) << c.name;
    EXPECT_EQ(session.error().Message().rfind(c.says, 0), 0u)
        << c.name << ": " << session.error().Message();
  }
  fs::remove(open);
}

TEST(SessionTest, NamedPipeInPlaceOfAnyFileIsRefusedAtOnce) {
  const std::string fifo = Pki::Get().Path("fifo").string();
  const struct {
    const char* key;
    std::string Settings::* field;
    bool psk;
  } cases[] = {
      {"TLSPSKFile", &Settings::TLSPSKFile, true},  {"TLSCAFile", &Settings::TLSCAFile, false},
      {"TLSCRLFile", &Settings::TLSCRLFile, false}, {"TLSCertFile", &Settings::TLSCertFile, false},
      {"TLSKeyFile", &Settings::TLSKeyFile, false},
  };
  for (const auto& c : cases) {
    Settings s = c.psk ? pskSettings() : certSettings();
    s.*c.field = fifo;
    const auto session = Session::Prepare(s);
    ASSERT_FALSE(session.has_value()) << c.key;
    EXPECT_EQ(session.error().GetKind(), Error::Kind::Refused) << c.key;
    EXPECT_EQ(session.error().Message(),
              std::string(c.key) + ": " + fifo + " is not a regular file")
        << session.error().Message();
  }
}

}  // namespace
}  // namespace kestrin::tls
