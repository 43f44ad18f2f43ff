/*
 * Carries a request's frame inside a TLS session and turns TLS faults into delivery failures.
 * PrepareTls checks the settings before anything is connected and gives no session for
 * unencrypted; ExchangeTls then shakes hands on the caller's socket, writes, and reads until the
 * reply is whole; HandshakeOnly stops after the handshake. Timeouts are reworded to name the peer
 * and the step.
 */
#include "sender/secure.h"

#include <algorithm>

#include "sender/reply.h"

namespace kestrin::sender {
namespace {

// Keeps the TLS text; Refused only for Rejected and Setting faults, so any other fault counts as
// the server not being reached.
Failure failure(tls::Failure f) {
  const bool refused = f.Kind == tls::Fault::Rejected || f.Kind == tls::Fault::Setting;
  return Failure{std::move(f.Why), refused};
}

// A step that ran out of time says so as the plain steps do: "tls handshake
// with 192.0.2.1:10051: request timed out after 10s while shaking hands".
Failure failure(tls::Failure f, std::string_view what, std::string_view peer,
                const Deadline& deadline, std::string_view step) {
  // Only a timeout is reworded; every other fault keeps its own text.
  if (f.Kind != tls::Fault::Timeout) return failure(std::move(f));
  std::string text(what);
  text.append(" ").append(peer).append(": ").append(deadline.RanOut(step));
  return Failure{Error(std::move(text)), false};
}

}  // namespace

std::expected<std::optional<tls::Session>, Failure> PrepareTls(const tls::Settings& settings) {
  const auto mode = tls::CheckSettings(settings);
  // A setting CheckSettings rejects is refused, since a later try with it would fail the same way.
  if (!mode) return std::unexpected(Failure{mode.error(), true});
  if (*mode == tls::Mode::Unencrypted) return std::optional<tls::Session>();
  auto session = tls::Session::Prepare(settings);
  if (!session) return std::unexpected(failure(std::move(session.error())));
  return std::optional<tls::Session>(std::move(*session));
}

std::expected<std::string, Failure> ExchangeTls(tls::Session& session, int fd,
                                                std::string_view frame, std::string_view peer,
                                                const Deadline& deadline, std::size_t cap) {
  if (auto shaken = session.Handshake(fd, peer, deadline); !shaken) {
    return std::unexpected(
        failure(std::move(shaken.error()), "tls handshake with", peer, deadline, "shaking hands"));
  }
  if (auto written = session.Write(frame, deadline); !written) {
    return std::unexpected(
        failure(std::move(written.error()), "tls write to", peer, deadline, "writing the request"));
  }
  std::string reply;
  char buffer[16 * 1024];
  while (reply.size() < cap) {
    const std::size_t want = std::min(sizeof buffer, cap - reply.size());
    const auto n = session.Read(std::span<char>(buffer, want), deadline);
    if (!n) {
      // A server that has answered in full but keeps the session open has
      // still answered.
      if (n.error().Kind == tls::Fault::Timeout && ReplyComplete(reply)) break;
      return std::unexpected(
          failure(n.error(), "tls read from", peer, deadline, "reading the reply"));
    }
    // Zero bytes is the server's close: what has come so far is the reply.
    if (*n == 0) break;
    reply.append(buffer, *n);
    // Stops once the announced body is all here, without waiting for the server to close.
    if (ReplyComplete(reply)) break;
  }
  session.Close();
  return reply;
}

std::expected<void, Failure> HandshakeOnly(tls::Session& session, int fd, std::string_view peer,
                                           const Deadline& deadline) {
  if (auto shaken = session.Handshake(fd, peer, deadline); !shaken) {
    return std::unexpected(
        failure(std::move(shaken.error()), "tls handshake with", peer, deadline, "shaking hands"));
  }
  session.Close();
  return {};
}

}  // namespace kestrin::sender
