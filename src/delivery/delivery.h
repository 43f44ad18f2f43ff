// Forwarding the commands' requests to the Zabbix server (or HA cluster),
// with the spool behind it when a spool directory is named: a request that
// the server did not take is kept, kept requests are re-sent by later runs,
// oldest first, many in one request and within a bound, and the spool is
// trimmed to its limit. Nothing leaves the spool that the server has not
// taken, unless the server took it and refused values in it, or it was set
// aside after the server kept answering it other than "success".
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
#include "sender/transport.h"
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
  // A kept request that the server answers other than "success" this many
  // times (0: no limit), or that is this many seconds old when it does (0:
  // no limit), is set aside: kept on disk as ".bad-NAME", never sent again.
  std::int64_t SpoolMaxTries = 0;
  std::int64_t SpoolMaxAge = 0;
  // The transport in place of the one the TLS settings ask for (tests); not owned.
  sender::Transport* Through = nullptr;
};

// Whether a request that failed with `failure` is worth keeping for a later
// run: not when the server took it and refused values (Rejected), since a
// later try would meet the same. A refusal of our settings, keys or
// certificate (Refused) is: an operator who mends them gets every value.
bool WorthKeeping(const Error& failure);

// How long a request the server refuses whole may wait for the server to
// know its items (a configuration sync away, for items just made).
struct Patience {
  std::int64_t NotBefore = 0;  // wall-clock seconds; 0: none
};

// Delivers `request` to the route's server, each node of a cluster in turn.
// Nothing when the server took it whole; otherwise the failure, of the
// transport's kinds (sender/transport.h) or of the reply's (CheckReply).
std::optional<Error> Deliver(const Route& route, const sender::SenderRequest& request,
                             const sender::Limits& limits = {});

// Delivers `request`; when it fails, keeps it in the spool if it is worth
// keeping and the route has a spool, with the ERROR entry "发送失败:" that
// says it was kept (or why it could not be), and trims the spool to
// SpoolMaxBytes; otherwise writes the ERROR entry of the failure alone.
//
// With patience.NotBefore in the future, a request that the server refuses
// whole ("failed: N" of N values) is kept too, marked so that re-sending
// leaves it alone until then, with an INFO entry that says until when and
// names its keys; refused in part, it is not kept. Gives true when the
// server answered and took the request (refusing values in it or not).
bool Forward(const Route& route, const sender::SenderRequest& request,
             const Patience& patience = {});

// Re-sends the kept requests, oldest first, each value with its own clock
// and ns, many requests in one "sender data" request (a batch, up to
// kBatchValues values), until the spool is empty, the server could not be
// reached or refused our side, or `bound` has passed. A kept request leaves
// the spool only once the server's reply says it took it; a batch it takes
// in part is sent again one request at a time. Requests marked not before a
// later time wait, without holding back the others. A spool that this user
// cannot remove files from is not re-sent from at all (one ERROR entry).
// With `always`, the INFO entry with the number of values the server took is
// written even when it is 0. Without a spool it does nothing.
void Resend(const Route& route, std::chrono::milliseconds bound, bool always);

// The most values, and kept requests, one re-sent batch holds.
inline constexpr std::size_t kBatchValues = 1000;
inline constexpr std::size_t kBatchRequests = 500;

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

// Connects to `node`, one of Nodes(route), within limits.Request and, when
// the TLS settings ask for it, runs the handshake, so that our keys and the
// server's certificate are checked too; then closes without sending
// anything. Gives the address connected to ("127.0.0.1:10051"), or why the
// node could not be reached.
std::expected<std::string, Error> Probe(const Route& route, std::string_view node,
                                        const sender::Limits& limits = {});

}  // namespace kestrin::delivery
