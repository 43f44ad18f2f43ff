/*
 * Turns an address text such as "host:port" into the one socket address a request is sent to.
 * SplitHostPort cuts the text, parsePort checks the port, and lookUp resolves the host: a numeric
 * host is taken at once, while a name goes through getaddrinfo_a and is polled until it ends or
 * the deadline passes. Resolve then has PickAddress choose an address by family, unmapped turns an
 * IPv4-mapped result into plain IPv4, and setPort writes the port last. Faults in the address text
 * are BadInput errors, lookup failures are Unreachable ones, and both begin with "dial tcp:".
 * EndpointText turns a chosen address back into text.
 */
#include "sender/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace kestrin::sender {
namespace {

// Faults in the text itself carry the kind BadInput.
Error addressError(std::string_view address, std::string_view why) {
  std::string text = "dial tcp: address ";
  text.append(address).append(": ").append(why);
  return Error(std::move(text), Error::Kind::BadInput);
}

// The port number of a decimal port text, or nothing when it is not one
// from 0 to 65535.
std::optional<unsigned> parsePort(std::string_view text) {
  // A sign is allowed, so "+7" gives 7 and "-0" gives 0, but "-1" and a bare "+" fail.
  if (text.empty()) return 0;  // "host:" means port 0
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  unsigned long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    // The check runs after each digit, so "65536" fails on its last digit, and a long run of
    // digits cannot overflow value.
    if (value > 65535) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<unsigned>(value);
}

bool isMappedIPv4(const sockaddr_in6& addr) { return IN6_IS_ADDR_V4MAPPED(&addr.sin6_addr); }

void setPort(Endpoint& endpoint, unsigned port) {
  if (endpoint.Addr.ss_family == AF_INET) {
    // Any family other than AF_INET is written as IPv6.
    reinterpret_cast<sockaddr_in*>(&endpoint.Addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&endpoint.Addr)->sin6_port = htons(static_cast<uint16_t>(port));
  }
}

// An IPv4-mapped IPv6 address is dialled as the IPv4 address it carries, so
// that it reaches servers that listen on IPv4 alone.
Endpoint unmapped(const Endpoint& endpoint) {
  if (endpoint.Addr.ss_family != AF_INET6) return endpoint;
  const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(&endpoint.Addr);
  if (!isMappedIPv4(in6)) return endpoint;
  Endpoint v4;
  auto& in = *reinterpret_cast<sockaddr_in*>(&v4.Addr);
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  // A mapped address keeps its IPv4 address in the last 4 of its 16 bytes.
  std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
  // The length is set to match sockaddr_in, because the result has changed family.
  v4.Length = sizeof in;
  return v4;
}

// The text of a getaddrinfo failure. `systemErrno` is the errno that goes
// with EAI_SYSTEM when the lookup ran on this thread, or 0.
std::string lookupReason(int code, int systemErrno) {
  switch (code) {
    case EAI_NONAME:
    case EAI_NODATA:
      return "no such host";
    case EAI_SYSTEM:
      if (systemErrno != 0) return ErrnoText(systemErrno);
      [[fallthrough]];
    default: {
      // The first letter is lower-cased only when the second is not a capital, so "Temporary
      // failure" becomes "temporary failure" while an all-capital word keeps its case.
      std::string text = gai_strerror(code);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && text.size() > 1 &&
          !(text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
      }
      return text;
    }
  }
}

Error lookupError(std::string_view host, std::string_view why) {
  std::string text = "dial tcp: lookup ";
  text.append(host).append(": ").append(why);
  // Lookup failures carry the kind Unreachable, unlike faults in the address text.
  return Error(std::move(text), Error::Kind::Unreachable);
}

// A lookup handed to the resolver's thread. It must outlive the lookup: when
// the deadline passes while the thread is still at work, it is left to the
// thread, and the run ends before that matters.
struct PendingLookup {
  // Name, Hints and Request share one heap object because Request points at the other two, so all
  // three stay valid for as long as the resolver's thread holds it.
  std::string Name;
  addrinfo Hints{};
  gaicb Request{};
};

// The addresses of `host`: a numeric host at once, a name through
// getaddrinfo_a so that the wait for the name servers ends at the deadline.
std::expected<addrinfo*, Error> lookUp(const std::string& host, const Deadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST stops any name-server query; EAI_NONAME from it only means the host is not
  // numeric.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int numeric = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (numeric == 0) return found;
  // This getaddrinfo ran on this thread, so errno belongs to an EAI_SYSTEM failure.
  if (numeric != EAI_NONAME)
    return std::unexpected(lookupError(host, lookupReason(numeric, errno)));

  auto* lookup = new PendingLookup{host};
  lookup->Hints.ai_family = AF_UNSPEC;
  lookup->Hints.ai_socktype = SOCK_STREAM;
  // No service is given, so the addresses come back with port 0 and Resolve sets the port
  // afterwards.
  lookup->Request.ar_name = lookup->Name.c_str();
  lookup->Request.ar_request = &lookup->Hints;
  gaicb* list[] = {&lookup->Request};
  // GAI_NOWAIT returns at once, and when the lookup never started nothing else holds the object.
  if (const int started = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); started != 0) {
    delete lookup;
    return std::unexpected(lookupError(host, lookupReason(started, errno)));
  }
  int code = ::gai_error(&lookup->Request);
  while (code == EAI_INPROGRESS) {
    if (deadline.Passed()) {
      // EAI_ALLDONE: it ended just now after all, and its result stands.
      const int cancelled = ::gai_cancel(&lookup->Request);
      if (cancelled != EAI_ALLDONE) {
        // Only EAI_CANCELED frees the object here; with any other answer the resolver's thread may
        // still write to it.
        if (cancelled == EAI_CANCELED) delete lookup;
        return std::unexpected(lookupError(host, deadline.RanOut("resolving the name")));
      }
    } else {
      const timespec left = deadline.Left();
      ::gai_suspend(list, 1, &left);  // woken by the end of the lookup, the time, or a signal
    }
    code = ::gai_error(&lookup->Request);
  }
  // The result list is separate from the object, so it outlives the delete and the caller frees
  // it.
  found = lookup->Request.ar_result;
  delete lookup;
  // The lookup ran on another thread, so errno says nothing about it.
  if (code != 0) return std::unexpected(lookupError(host, lookupReason(code, 0)));
  return found;
}

}  // namespace

std::expected<HostPort, Error> SplitHostPort(std::string_view address) {
  // The port is whatever follows the last colon; it is checked later, in Resolve.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(addressError(address, "missing port in address"));
  }
  std::string_view host;
  std::size_t noOpenFrom = 0;   // no "[" may follow this position
  std::size_t noCloseFrom = 0;  // no "]" may follow this position
  if (address[0] == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(addressError(address, "missing ']' in address"));
    }
    if (close + 1 == address.size()) {
      return std::unexpected(addressError(address, "missing port in address"));
    }
    // The ']' must come right before the last colon: in "[::1]:1:2" a colon follows it, which
    // means too many colons, and in "[::1]10051" a digit follows it, which means no port.
    if (close + 1 != colon) {
      return std::unexpected(addressError(address, address[close + 1] == ':'
                                                       ? "too many colons in address"
                                                       : "missing port in address"));
    }
    host = address.substr(1, close - 1);
    // Inside brackets, no second '[' may follow the first one and no ']' may follow the closing
    // one; "[a[b]:1" fails on its second '['.
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    // Without brackets, any colon left in the host fails, and the later finds from position 0
    // refuse any '[' or ']' at all.
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(addressError(address, "too many colons in address"));
    }
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos) {
    return std::unexpected(addressError(address, "unexpected '[' in address"));
  }
  if (address.find(']', noCloseFrom) != std::string_view::npos) {
    return std::unexpected(addressError(address, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

bool IsIPv4(const Endpoint& endpoint) {
  if (endpoint.Addr.ss_family == AF_INET) return true;
  return endpoint.Addr.ss_family == AF_INET6 &&
         isMappedIPv4(*reinterpret_cast<const sockaddr_in6*>(&endpoint.Addr));
}

std::size_t PickAddress(std::span<const Endpoint> candidates, bool preferNotIPv4) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // This takes the first IPv4 address when preferNotIPv4 is false and the first address of
    // another family when it is true.
    if (IsIPv4(candidates[i]) != preferNotIPv4) return i;
  }
  return 0;
}

std::expected<Endpoint, Error> Resolve(std::string_view address, const Deadline& deadline) {
  auto split = SplitHostPort(address);
  if (!split) return std::unexpected(split.error());
  const std::optional<unsigned> port = parsePort(split->Port);
  // The port text is passed as the subject of the error, giving "address 65536: invalid port".
  if (!port) return std::unexpected(addressError(split->Port, "invalid port"));

  if (split->Host.empty()) {
    Endpoint local;
    auto& in = *reinterpret_cast<sockaddr_in*>(&local.Addr);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.Length = sizeof in;
    setPort(local, *port);
    return local;
  }

  const auto found = lookUp(split->Host, deadline);
  if (!found) return std::unexpected(found.error());
  std::vector<Endpoint> candidates;
  for (const addrinfo* ai = *found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // Entries of another family, or longer than the storage, are skipped so the copy stays inside
    // Addr.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint endpoint;
    std::memcpy(&endpoint.Addr, ai->ai_addr, ai->ai_addrlen);
    endpoint.Length = ai->ai_addrlen;
    candidates.push_back(endpoint);
  }
  ::freeaddrinfo(*found);
  if (candidates.empty()) return std::unexpected(lookupError(split->Host, "no suitable address"));
  const bool preferNotIPv4 = address.find('[') != std::string_view::npos;
  Endpoint chosen = unmapped(candidates[PickAddress(candidates, preferNotIPv4)]);
  // The port is set after unmapping, so it lands in the field of the address's final family.
  setPort(chosen, *port);
  return chosen;
}

std::string EndpointText(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  if (endpoint.Addr.ss_family == AF_INET) {
    const auto& in = *reinterpret_cast<const sockaddr_in*>(&endpoint.Addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(&endpoint.Addr);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  port = ntohs(in6.sin6_port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

}  // namespace kestrin::sender
