// The Zabbix sender client: one request over one TCP connection of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "sender/request.h"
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

struct ZabbixSender {
  std::string Host;
  std::int64_t Port = 0;
  tls::Settings Tls{};  // TLSConnect psk or cert: the exchange runs inside TLS

  // Resolves "Host:Port" anew, connects, writes the whole frame of `request`,
  // reads the reply until it is whole or the server closes the connection,
  // and closes it, all within limits.Request. Gives the reply's bytes (at
  // most limits.ReplyCap), or the failure of the first step that failed; one
  // that ran out of time says which step was under way. With TLS (Tls), the
  // settings are checked and the keys read before anything is connected, and
  // the handshake, the request and the reply run in one TLS session under
  // the same bound. `refused`, when given, is set when the failure is a
  // refusal that a later try would meet again (see Failure in secure.h).
  //
  // When Host lists the nodes of an HA cluster ("a;b:10052", NodeAddresses),
  // the request goes to the first node that takes the connection: one that
  // cannot be resolved, refuses, or does not answer within an equal share of
  // the time left passes it on to the next. Once a node has the connection
  // the request stays with it. When no node takes it, the failure names each
  // node's, in order, separated by "; ".
  std::expected<std::string, Error> Deliver(const SenderRequest& request, const Limits& limits = {},
                                            bool* refused = nullptr) const;

  // The same with a deadline of the caller's, which may span more than this
  // one exchange.
  std::expected<std::string, Error> Deliver(const SenderRequest& request, const Deadline& deadline,
                                            std::size_t replyCap = kReplyCap,
                                            bool* refused = nullptr) const;
};

// Resolves `address` ("host:port") and connects within limits.Request, then
// closes the connection without sending anything; with TLS settings that ask
// for it, after the handshake, so that our keys and the server's certificate
// are checked too. Gives the address connected to ("127.0.0.1:10051"), or
// the failure of the step that failed.
std::expected<std::string, Error> Reach(std::string_view address, const Limits& limits = {},
                                        const tls::Settings& tls = {});

}  // namespace kestrin::sender
