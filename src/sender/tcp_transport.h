// The plain TCP transport: a non-blocking connection to the node, the
// request's bytes written and the reply read as they are. The TLS transport
// runs its session over the same connection.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sender/address.h"
#include "sender/transport.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/fd.h"

namespace kestrin::sender {

class TcpStream final : public Stream {
 public:
  // A non-blocking TCP connection to `to`. `peer` names it in errors ("dial
  // tcp 192.0.2.1:10051: connect: connection refused"). When the deadline
  // passes first the attempt is abandoned: its socket is closed and a late
  // connection is never used.
  static std::expected<std::unique_ptr<TcpStream>, Error> Connect(const Endpoint& to,
                                                                  std::string peer,
                                                                  const Deadline& deadline);

  ~TcpStream() override = default;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  TcpStream(TcpStream&&) = delete;
  TcpStream& operator=(TcpStream&&) = delete;

  int Fd() const { return fd_.Get(); }

  const std::string& Peer() const override { return peer_; }
  std::expected<void, Error> Start(const Deadline& deadline) override;
  std::expected<void, Error> Write(std::string_view data, const Deadline& deadline) override;
  std::expected<std::size_t, Error> Read(std::span<char> buffer, const Deadline& deadline) override;
  // A whole frame has arrived (the server may keep the connection open after
  // it), or the bytes can begin no frame.
  bool ReplyDone(std::string_view got) const override;
  void Close() override {}

 private:
  TcpStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

  kestrin::Fd fd_;
  std::string peer_;
  std::size_t received_ = 0;  // bytes read so far, for messages
};

// Resolves the node's address and connects to it.
std::expected<std::unique_ptr<TcpStream>, Error> DialTcp(std::string_view address,
                                                         const Deadline& deadline);

class TcpTransport final : public Transport {
 public:
  std::expected<std::unique_ptr<Stream>, Error> Dial(std::string_view address,
                                                     const Deadline& deadline) override;
};

}  // namespace kestrin::sender
