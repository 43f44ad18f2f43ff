// One TLS session with the Zabbix server over a connection made by the
// caller, with a pre-shared key or certificates as the settings say.
//
//   auto session = tls::Session::Prepare(settings);       // reads keys, loads GnuTLS
//   ... connect a non-blocking socket ...
//   session->Handshake(fd, "192.0.2.1:10051", deadline);  // checks the server
//   session->Write(frame, deadline);
//   session->Read(buffer, deadline);                      // 0 once the server has closed
//
// Every step ends by the deadline it is given. The socket stays the
// caller's: the session never closes it. A step's failure is whole as it
// comes: headed by the step and the peer ("tls read from 192.0.2.1:10051:
// ..."), and, when the deadline passed, saying so as the plain steps do
// ("... request timed out after 10s while reading the reply").
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "tls/config.h"
#include "util/deadline.h"
#include "util/error.h"

namespace kestrin::tls {

// Every step fails with an Error of one of these kinds:
//   Refused      a key of the settings cannot work (file missing, malformed,
//                unsafe), or one side refused the other: key, certificate,
//                issuer or subject
//   Unreachable  the connection failed or was closed without a word from the
//                server, or the deadline passed first (then with ETIMEDOUT)
//   Other        GnuTLS cannot be loaded, or cannot do what is asked
// (verdicts.h holds the rules of the first two).
class Session {
 public:
  // Checks the settings (mode psk or cert), reads what they name and loads
  // GnuTLS. Nothing is sent. The pre-shared key is held only until the
  // handshake has used it.
  static std::expected<Session, Error> Prepare(const Settings& settings);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Runs the handshake on `fd`, a connected non-blocking socket, and in
  // mode cert checks the server's certificate against TLSCAFile (and
  // TLSCRLFile), then its issuer and subject against TLSServerCertIssuer and
  // TLSServerCertSubject when they are set, compared as Zabbix does: as
  // texts in the RFC 4514 form ("CN=server,O=Example"). `peer` names the
  // server in messages.
  std::expected<void, Error> Handshake(int fd, std::string_view peer, const Deadline& deadline);

  // Writes all of `data`.
  std::expected<void, Error> Write(std::string_view data, const Deadline& deadline);

  // Reads what has arrived, at most buffer.size() bytes, waiting for some if
  // none has; 0 once the server has closed the session or the connection.
  std::expected<std::size_t, Error> Read(std::span<char> buffer, const Deadline& deadline);

  // Tells the server the session ends, without waiting for its answer.
  void Close();

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrin::tls
