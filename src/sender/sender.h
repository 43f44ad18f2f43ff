// The Zabbix sender client: one request over one connection of its own, to
// one server or to the first node of an HA cluster that takes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sender/redirect.h"
#include "sender/request.h"
#include "sender/transport.h"
#include "tls/config.h"
#include "util/deadline.h"
#include "util/error.h"

namespace kestrin::sender {

// Reading stops once this much of a reply has arrived.
inline constexpr std::size_t kReplyCap = 64 * 1024;

// How long an exchange may take: resolution, connection, writing the request
// and reading the reply together, so that neither a silent name server nor a
// server that answers a byte at a time can hold a run for longer.
struct Limits {
  std::chrono::milliseconds Request{10000};
  std::size_t ReplyCap = kReplyCap;
};

// The most redirects one exchange follows, a reset included.
inline constexpr int kMaxRedirects = 3;

// What ExchangeVia came to.
struct Exchanged {
  std::expected<std::string, Error> Reply;
  // The redirect whose address gave Reply; nothing when the nodes of the
  // host did.
  std::optional<Redirect> Landed;
  // `start` was given, and could not be reached or sent the request back to
  // the nodes (a reset or another redirect): it no longer holds.
  bool StartLost = false;
};

// Sends the frame of `request` over `transport` to the first node of `host` (NodeAddresses
// with `port`) that takes the connection, and reads the reply until it is
// whole, the server closes the connection, or `replyCap` bytes have come;
// all before `deadline`. Its Reply is the reply's bytes, or the failure of
// the first step that failed (see transport.h for its kinds).
//
// A node that cannot be resolved, refuses, or does not answer within an
// equal share of the time left passes the request on to the next; so does
// one that takes the connection and then closes or resets it before any
// byte of a reply (in the TLS handshake, or after the request). The nodes of
// one cluster share one database, which keeps a value stored twice with the
// same clock and ns once. A node that sent part of a reply, refused our keys,
// or ran out of time keeps the request: it may have stored the values, or
// the next node would do the same; its failure is the exchange's. When no
// node takes the request, the failure names each node's, in order, separated
// by "; ", and is of kind Unreachable. A single server's reply, even an
// empty one, is given as it came.
//
// A reply that redirects (redirect.h) sends the same request on, over the
// same transport and so with the same TLS settings, to the address it names,
// and a reset back to the nodes of `host`, all before `deadline`. A redirect
// to an address already met, or more than kMaxRedirects redirects, end the
// exchange with an Unreachable failure that names the chain; a redirect whose
// address is no "host:port" is given as the reply it is (CheckReply names it).
//
// With `start` (a redirect met before), the request goes first to its
// address, within half of the time left; when that address cannot be
// reached (it takes no connection, or closes before any byte of a reply) or
// answers with a reset, the nodes of `host` are asked as above, within the
// rest.
Exchanged ExchangeVia(Transport& transport, std::string_view host, std::int64_t port,
                      const SenderRequest& request, const Deadline& deadline,
                      std::size_t replyCap = kReplyCap,
                      const std::optional<Redirect>& start = std::nullopt);

// What a node made of a "sender data" request that carries no value.
struct TrapperAnswer {
  std::string Peer;  // the address connected to ("127.0.0.1:10051")
  // Nothing when the node answered as a Zabbix trapper does; otherwise what
  // it did instead (NotTrapperReply), or the step of the exchange that
  // failed once it had the connection: it is not the trapper the settings
  // mean to name.
  std::optional<Error> NotTrapper;
};

// Resolves `address` ("host:port") and connects through `transport` (the
// one that the TLS settings ask for, the handshake included, so that our
// keys and the server's certificate are checked too) before `deadline`;
// then sends a "sender data" request whose data is empty, which a Zabbix
// server or proxy answers "processed: 0; failed: 0; total: 0" without
// storing anything, and reads at most `replyCap` bytes of the reply. Gives
// what the node made of it, or the failure of the step that kept the
// request from going: resolving, connecting, the handshake.
std::expected<TrapperAnswer, Error> AskTrapper(Transport& transport, std::string_view address,
                                               const Deadline& deadline,
                                               std::size_t replyCap = kReplyCap);

}  // namespace kestrin::sender
