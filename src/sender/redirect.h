// The redirect of a Zabbix 7.0 server or proxy whose host is monitored by a
// proxy group: the reply {"redirect":{"revision":N,"address":"host:port"},
// "response":"failed"} names the proxy that takes the request's first host,
// and {"redirect":{"reset":true}} sends the sender back to the server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrin::sender {

struct Redirect {
  std::string Address;        // "host:port", "[v6]:port"; empty for a reset
  std::int64_t Revision = 0;  // the group's revision of its hosts' places
  bool Reset = false;         // back to the configured nodes
};

// Nothing when `reply` (a whole frame) is no redirect. A redirect whose
// address is not strictly "host:port" (an IPv6 literal in brackets, a port
// from 1 to 65535, no blanks, path or scheme), or whose members are not
// of their types, fails with BadInput naming what came.
std::optional<std::expected<Redirect, Error>> ReadRedirect(std::string_view reply);

// `address` when it is strictly "host:port" as above; BadInput otherwise.
std::expected<std::string, Error> RedirectAddress(std::string_view address);

// "127.0.0.1:25062 (revision 3)" or "reset", for messages.
std::string RedirectText(const Redirect& redirect);

}  // namespace kestrin::sender
