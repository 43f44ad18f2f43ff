// The server's address: splitting the address text, resolving it and picking
// the one address a request is sent to.
#pragma once

#include <sys/socket.h>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/deadline.h"
#include "util/error.h"

namespace kestrin::sender {

struct HostPort {
  std::string Host;
  std::string Port;
};

// Splits "host:port" at its last colon. A host that holds colons (an IPv6
// literal) must be enclosed in brackets, which are removed: "[::1]:10051".
// The host may be empty. Fails with "missing port in address", "too many
// colons in address", "missing ']' in address", "unexpected '[' in address"
// or "unexpected ']' in address".
std::expected<HostPort, Error> SplitHostPort(std::string_view address);

// A socket address of either family.
struct Endpoint {
  sockaddr_storage Addr{};
  socklen_t Length = 0;
};

// True for an IPv4 address, an IPv4-mapped IPv6 address included.
bool IsIPv4(const Endpoint& endpoint);

// The index of the address to use among `candidates` (not empty): the first
// IPv4 one, or when `preferNotIPv4` the first that is not IPv4; the first of
// all when none is of the preferred kind.
std::size_t PickAddress(std::span<const Endpoint> candidates, bool preferNotIPv4);

// Resolves "host:port" for TCP to the one address to connect to. An address
// text holding "[" prefers an address that is not IPv4, any other an IPv4
// one. An empty host names the local machine. A numeric host is taken at
// once; a name is looked up in the resolver's own thread, and when the
// deadline passes first the lookup is given up ("dial tcp: lookup NAME:
// request timed out after 10s while resolving the name").
std::expected<Endpoint, Error> Resolve(std::string_view address, const Deadline& deadline);

// The address as "192.0.2.1:10051" or "[2001:db8::1]:10051".
std::string EndpointText(const Endpoint& endpoint);

}  // namespace kestrin::sender
