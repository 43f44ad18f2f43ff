// Forwarding the commands' requests to the Zabbix server (or HA cluster),
// with the spool behind it when a spool directory is named: a request that
// did not reach the server is kept, kept requests are re-sent by later runs,
// oldest first and within a bound, and the spool is trimmed to its limit.
// This is the one place where the sender and the spool meet. Everything it
// needs comes in a Route; it reads no settings of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sender/request.h"
#include "sender/sender.h"
#include "tls/config.h"
#include "util/error.h"

namespace kestrin::delivery {

// Where requests go, and where those that do not arrive are kept.
struct Route {
  std::string Host;                // one server, or the ";"-separated nodes of an HA cluster
  std::int64_t Port = 0;           // the port of a node that names none
  tls::Settings Tls;               // TLSConnect psk or cert: every exchange runs inside TLS
  std::string SpoolPath;           // the spool directory; nothing is kept or re-sent when empty
  std::int64_t SpoolMaxBytes = 0;  // the spool's files hold at most this many bytes
};

// Whether a request that failed with `failure` is worth keeping for a later
// run: not when the server took it and refused values (Rejected), nor when
// one side refused the other (Refused), since a later try would meet the
// same; an outage and every other failure are.
bool WorthKeeping(const Error& failure);

// Delivers `request` to the route's server, each node of a cluster in turn.
// Nothing when the server took it whole; otherwise the failure, of the
// transport's kinds (sender/transport.h) or of the reply's (CheckReply).
std::optional<Error> Deliver(const Route& route, const sender::SenderRequest& request,
                             const sender::Limits& limits = {});

// Delivers `request`; when it fails, keeps it in the spool if it is worth
// keeping and the route has a spool, with the ERROR entry "发送失败:" that
// says it was kept (or why it could not be), and trims the spool to
// SpoolMaxBytes; otherwise writes the ERROR entry of the failure alone.
void Forward(const Route& route, const sender::SenderRequest& request);

// Re-sends the kept requests, oldest first, each with its own item clocks and
// a request clock of now, until the spool is empty, a request is not
// delivered and is worth keeping, or `bound` has passed. With `always`, the
// INFO entry with the number of values re-sent is written even when it is 0.
// Without a spool it does nothing.
void Resend(const Route& route, std::chrono::milliseconds bound, bool always);

// The node addresses ("host:port") of the route's server, in order: one for
// a single server, one per node of an HA cluster.
std::vector<std::string> Nodes(const Route& route);

// How the route's exchanges are encrypted.
struct Encryption {
  std::string Mode;          // "psk" or "cert"; empty in the clear (or settings that cannot work)
  std::string Priority;      // the GnuTLS priority string the handshake offers
  std::string PriorityFrom;  // "the default", or the keys it comes from
};
Encryption EncryptionOf(const Route& route);

// Asks `node`, one of Nodes(route), within limits.Request and through the
// route's transport (TLS included), whether it is a Zabbix trapper, with a
// "sender data" request that carries no value (sender::AskTrapper): nothing
// is stored. Gives the address connected to and what the node made of the
// request, or why the node could not be reached.
std::expected<sender::TrapperAnswer, Error> Probe(const Route& route, std::string_view node,
                                                  const sender::Limits& limits = {});

}  // namespace kestrin::delivery
