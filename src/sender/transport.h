// How a request's bytes travel to one node of the server: over a plain TCP
// connection, or inside a TLS session over one when the settings ask for it
// (TLSConnect psk or cert). The exchange (sender.h) sees only this interface;
// MakeTransport is the one place that chooses, and the sender's tests put a
// fake in its place.
//
// Every step waits no later than the deadline it is handed and fails with an
// Error of kind Unreachable (the node cannot be reached, went away or did not
// answer in time), Refused (a setting, key or certificate that cannot work,
// or that one side refused), BadInput (an address that cannot be used) or
// Other (the TLS library cannot be had). A step that ran out of time says
// which step it was ("request timed out after 10s while connecting").
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tls/config.h"
#include "util/deadline.h"
#include "util/error.h"

namespace kestrin::sender {

// One connection to one node. It is closed when the Stream goes.
class Stream {
 public:
  Stream() = default;
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  Stream(Stream&&) = delete;
  Stream& operator=(Stream&&) = delete;

  // The node's address as connected to ("192.0.2.1:10051", "[::1]:10051").
  virtual const std::string& Peer() const = 0;

  // What the transport needs before the request may go: the TLS handshake
  // and its checks of the server; nothing in the clear.
  virtual std::expected<void, Error> Start(const Deadline& deadline) = 0;

  // Writes every byte of `data`, in order. A peer that closes early gives an
  // error, never SIGPIPE.
  virtual std::expected<void, Error> Write(std::string_view data, const Deadline& deadline) = 0;

  // Reads what has arrived, at most buffer.size() bytes, waiting for some if
  // none has; 0 once the peer has closed.
  virtual std::expected<std::size_t, Error> Read(std::span<char> buffer,
                                                 const Deadline& deadline) = 0;

  // True once reading the reply can stop, `got` being what has arrived.
  virtual bool ReplyDone(std::string_view got) const = 0;

  // Ends the exchange once the reply is in, without waiting for the peer.
  virtual void Close() = 0;
};

class Transport {
 public:
  Transport() = default;
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  Transport(Transport&&) = delete;
  Transport& operator=(Transport&&) = delete;

  // Resolves `address` ("host:port", as NodeAddresses gives it) and connects
  // to it. Nothing is sent. A node that cannot be resolved, refuses or does
  // not answer fails here, so that the request may go to another.
  virtual std::expected<std::unique_ptr<Stream>, Error> Dial(std::string_view address,
                                                             const Deadline& deadline) = 0;
};

// The transport that `settings` ask for: TCP when unencrypted (TLSConnect
// unencrypted or unset), TLS over TCP for psk and cert. The TLS settings are
// checked and the keys read here, before anything is connected: settings
// that cannot work fail with Refused, naming the key at fault.
std::expected<std::unique_ptr<Transport>, Error> MakeTransport(const tls::Settings& settings);

// Whether the first exchange through MakeTransport(settings) loads a
// library this run has not loaded yet: GnuTLS, for psk and cert.
bool NeedsLoading(const tls::Settings& settings);

}  // namespace kestrin::sender
