// The exchange as a run makes it, for the sender's tests that talk to
// receivers on 127.0.0.1: the transport that the TLS settings ask for
// (MakeTransport), then ExchangeVia under one bound.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sender/sender.h"

namespace kestrin::sender {

inline std::expected<std::string, Error> ExchangeOver(std::string_view host, std::int64_t port,
                                                      const SenderRequest& request,
                                                      const Deadline& deadline,
                                                      const tls::Settings& tls = {},
                                                      std::size_t replyCap = kReplyCap) {
  auto transport = MakeTransport(tls);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return ExchangeVia(**transport, host, port, request, deadline, replyCap).Reply;
}

inline std::expected<std::string, Error> ExchangeOver(std::string_view host, std::int64_t port,
                                                      const SenderRequest& request,
                                                      const Limits& limits = {},
                                                      const tls::Settings& tls = {}) {
  return ExchangeOver(host, port, request, Deadline::After(limits.Request), tls, limits.ReplyCap);
}

}  // namespace kestrin::sender
