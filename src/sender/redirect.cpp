/*
 * Reads and checks the redirect that a Zabbix trapper may put in its reply. ReadRedirect unframes
 * the reply and takes the "redirect" member of the body. A reset is returned at once; otherwise
 * the address goes through RedirectAddress and the revision is parsed. RedirectAddress splits the
 * address with SplitHostPort and accepts a strict port with either a plain host or a bracketed
 * IPv6 literal.
 */
#include "sender/redirect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <charconv>

#include "sender/address.h"
#include "sender/frame.h"
#include "sender/json.h"
#include "util/quote.h"

namespace kestrin::sender {
namespace {

// Every refusal made here is BadInput, and its message starts with "redirect ".
Error redirectError(std::string_view why) {
  return Error("redirect " + std::string(why), Error::Kind::BadInput);
}

// A host name or IPv4 literal: letters, digits, '.', '-' and '_', not
// starting with '-' (which a resolver or a tool could take for an option).
bool plainHost(std::string_view host) {
  // 253 is the longest text a DNS name can have.
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ipv6Literal(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

bool strictPort(std::string_view port) {
  // A leading '0' is refused before parsing, so both "0" and "010" fail. The range check refuses
  // "65536". from_chars into an unsigned takes no sign, so "+1" stops at the '+'.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

std::expected<std::string, Error> RedirectAddress(std::string_view address) {
  const auto split = SplitHostPort(address);
  // The brackets decide which host check applies: "[::1]:25062" must hold an IPv6 literal, so
  // "[a]:10051" is refused, and an unbracketed host must be plain.
  const bool bracketed = address.starts_with('[');
  const bool good = split && strictPort(split->Port) &&
                    (bracketed ? ipv6Literal(split->Host) : plainHost(split->Host));
  if (!good)
    return std::unexpected(redirectError("to " + Quote(address) + " refused: no host:port"));
  return std::string(address);
}

std::optional<std::expected<Redirect, Error>> ReadRedirect(std::string_view reply) {
  const Framed framed = Unframe(reply);
  // A reply that is not a whole frame, or whose body has no "redirect" member, is not a redirect
  // at all (nothing), rather than an error.
  if (framed.Problem) return std::nullopt;
  static constexpr std::string_view kTop[] = {"redirect"};
  std::optional<std::string> top[1];
  if (!ReadObjectMembers(framed.Body, kTop, top) || !top[0]) return std::nullopt;
  static constexpr std::string_view kNames[] = {"revision", "address", "reset"};
  std::optional<std::string> raw[3];
  if (!ReadObjectMembers(*top[0], kNames, raw)) {
    return std::unexpected(redirectError("that is no JSON object: " + Quote(*top[0])));
  }
  // A reset is taken as soon as its raw text is true, before address or revision are looked at, so
  // {"reset":true} alone is enough.
  if (raw[2] && *raw[2] == "true") return Redirect{{}, 0, true};
  std::optional<std::string> address[1];
  static constexpr std::string_view kAddress[] = {"address"};
  // raw[1] only shows that the member is present; ReadObjectStrings then requires a JSON string,
  // so "address":10051 is refused.
  if (!raw[1] || !ReadObjectStrings(*top[0], kAddress, address) || !address[0]) {
    return std::unexpected(redirectError("without an address: " + Quote(*top[0])));
  }
  auto checked = RedirectAddress(*address[0]);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The revision is parsed from its raw JSON text: 7 gives 7, while -1 parses but fails the sign
  // check. The address is checked first, so when both are wrong it is the address that gets
  // reported.
  std::int64_t revision = 0;
  const std::string digits = raw[0].value_or("");
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), revision);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || revision < 0) {
    return std::unexpected(redirectError("without a revision: " + Quote(*top[0])));
  }
  return Redirect{std::move(*checked), revision, false};
}

std::string RedirectText(const Redirect& redirect) {
  if (redirect.Reset) return "reset";
  return redirect.Address + " (revision " + std::to_string(redirect.Revision) + ")";
}

}  // namespace kestrin::sender
