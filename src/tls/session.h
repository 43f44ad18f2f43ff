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
// caller's: the session never closes it. GnuTLS is reached only here.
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

// What kind of failure a step met, for callers that treat them apart.
enum class Fault {
  Setting,   // a key of the settings cannot work (file missing, malformed, unsafe)
  Library,   // GnuTLS cannot be loaded, or cannot do what is asked
  Timeout,   // the deadline passed first
  Outage,    // the connection failed or was closed without a word from the server
  Rejected,  // one side refused the other: key, certificate, issuer or subject
};

struct Failure {
  Fault Kind;
  Error Why;
};

class Session {
 public:
  // Checks the settings (mode psk or cert), reads what they name and loads
  // GnuTLS. Nothing is sent. The pre-shared key is held only until the
  // handshake has used it.
  static std::expected<Session, Failure> Prepare(const Settings& settings);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Runs the handshake on `fd`, a connected non-blocking socket, and in
  // mode cert checks the server's certificate against TLSCAFile (and
  // TLSCRLFile), then its issuer and subject against TLSServerCertIssuer and
  // TLSServerCertSubject when they are set, compared as Zabbix does: as
  // texts in the RFC 4514 form ("CN=server,O=Example"). `peer` names the
  // server in messages.
  std::expected<void, Failure> Handshake(int fd, std::string_view peer, const Deadline& deadline);

  // Writes all of `data`.
  std::expected<void, Failure> Write(std::string_view data, const Deadline& deadline);

  // Reads what has arrived, at most buffer.size() bytes, waiting for some if
  // none has; 0 once the server has closed the session or the connection.
  std::expected<std::size_t, Failure> Read(std::span<char> buffer, const Deadline& deadline);

  // Tells the server the session ends, without waiting for its answer.
  void Close();

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrin::tls
