// The TLS transport, and the one choice between it and plain TCP.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <optional>
#include <utility>

#include "sender/reply.h"
#include "sender/tcp_transport.h"
#include "sender/transport.h"
#include "tls/library.h"
#include "tls/session.h"

namespace kestrin::sender {
namespace {

// A TLS session over a TCP connection of its own.
class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<TcpStream> tcp, tls::Session session)
      : tcp_(std::move(tcp)), session_(std::move(session)) {}

  const std::string& Peer() const override { return tcp_->Peer(); }

  // The session's failures are whole as they come, headed by the step.
  std::expected<void, Error> Start(const Deadline& deadline) override {
    return session_.Handshake(tcp_->Fd(), Peer(), deadline);
  }

  std::expected<void, Error> Write(std::string_view data, const Deadline& deadline) override {
    return session_.Write(data, deadline);
  }

  std::expected<std::size_t, Error> Read(std::span<char> buffer,
                                         const Deadline& deadline) override {
    return session_.Read(buffer, deadline);
  }

  // Inside TLS the reply is read until its frame is whole or the session
  // ends.
  bool ReplyDone(std::string_view got) const override { return ReplyComplete(got); }

  void Close() override { session_.Close(); }

 private:
  std::unique_ptr<TcpStream> tcp_;
  tls::Session session_;
};

// The session for the first connection is prepared with the transport, so
// that the settings and keys are checked before anything is connected; a
// later connection of the same run prepares its own.
class TlsTransport final : public Transport {
 public:
  TlsTransport(tls::Settings settings, tls::Session first)
      : settings_(std::move(settings)), next_(std::move(first)) {}

  std::expected<std::unique_ptr<Stream>, Error> Dial(std::string_view address,
                                                     const Deadline& deadline) override {
    if (!next_) {
      auto session = tls::Session::Prepare(settings_);
      if (!session) return std::unexpected(std::move(session.error()));
      next_.emplace(std::move(*session));
    }
    auto tcp = DialTcp(address, deadline);
    if (!tcp) return std::unexpected(std::move(tcp.error()));
    // TLS writes a request as records of at most 16 KiB, one send each: the
    // last must not wait for the acknowledgement of those before it (Nagle's
    // rule against the peer's delayed acknowledgement, some 40 ms a request).
    const int on = 1;
    ::setsockopt((*tcp)->Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto stream = std::make_unique<TlsStream>(std::move(*tcp), std::move(*next_));
    next_.reset();
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  tls::Settings settings_;
  std::optional<tls::Session> next_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, Error> MakeTransport(const tls::Settings& settings) {
  const auto mode = tls::CheckSettings(settings);
  if (!mode) {
    return std::unexpected(
        Error(mode.error().Message(), Error::Kind::Refused, mode.error().Errno()));
  }
  if (*mode == tls::Mode::Unencrypted) return std::make_unique<TcpTransport>();
  auto session = tls::Session::Prepare(settings);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::make_unique<TlsTransport>(settings, std::move(*session));
}

bool NeedsLoading(const tls::Settings& settings) {
  if (tls::Loaded()) return false;
  const auto mode = tls::CheckSettings(settings);
  return mode && *mode != tls::Mode::Unencrypted;
}

}  // namespace kestrin::sender
