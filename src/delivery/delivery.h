// Forwarding the commands' requests to the Zabbix server (or HA cluster),
// with the spool behind it when a spool directory is named: a request that
// the server did not take is kept, kept requests are re-sent by later runs,
// oldest first, many in one request and within a bound, and the spool is
// trimmed to its limit. Nothing leaves the spool that the server has not
// taken, unless the server took it and refused values in it, or it was set
// aside after the server kept answering it other than "success".
// This is the one place where the sender and the spool meet. Everything it
// needs comes in a Route and from the run (its environment, its log and the
// bound of one exchange); it reads no settings of its own. What becomes of
// a request after an answer is decided in delivery/verdict.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/verdict.h"
#include "env/env.h"
#include "logging/log.h"
#include "sender/request.h"
#include "sender/sender.h"
#include "sender/transport.h"
#include "spool/record.h"
#include "spool/store.h"
#include "tls/config.h"
#include "util/error.h"

namespace kestrin::delivery {

// What re-sending asks about kept requests that their marks do not answer:
// a command that knows more of what the server can take (discovery's
// lists of names) says whether a request may go yet, how long one that the
// server refused whole may wait, and why it is dropped when it may not.
class Gate {
 public:
  Gate() = default;
  virtual ~Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  Gate(Gate&&) = delete;
  Gate& operator=(Gate&&) = delete;

  enum class Verdict {
    kSend,  // it goes now
    kWait,  // it stays, unsent, and holds back nothing
    kDrop,  // it is dropped unsent, with an ERROR entry that says Why
    kStop,  // the server could not be reached: re-sending stops
  };
  struct Admission {
    Verdict Then = Verdict::kSend;
    std::int64_t Until = 0;  // kWait: wall-clock seconds it waits at least; 0: no new mark
    bool Waited = false;     // kWait with Until: this is its one wait (HadItsWait after)
    std::string Why;         // kDrop: why the server would not take it
  };
  // Before a kept request whose marks let it go is sent; what the gate
  // sends of its own fits in `limits`.
  virtual Admission Admit(const std::vector<sender::ItemValue>& items, const spool::Marks& marks,
                          const sender::Limits& limits) = 0;

  struct Refusal {
    std::int64_t Wait = 0;  // seconds a request that has not waited yet waits; 0: none
    std::string Why;        // why the server refuses it, for the ERROR entry that drops it
    // Wall-clock seconds when it is next worth sending, while the server may
    // still be loading its items (Terms::RetryAt); 0: none.
    std::int64_t RetryAt = 0;
  };
  // After the server refused a kept request whole.
  virtual Refusal Refused(const std::vector<sender::ItemValue>& items) = 0;
};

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
  // Seconds a request that the server refuses whole is kept before it is
  // sent once more: the server refuses values for a host or item it has not
  // loaded yet (it loads them at its next configuration sync). 0: not kept.
  std::int64_t RefusedWait = 0;
  // What re-sending asks of kept requests (not owned); none: each goes when
  // its marks let it, and waits RefusedWait once when refused whole.
  Gate* Hold = nullptr;
  // Where the redirects of a proxy group are remembered per host
  // (redirect/memory.h), so that a request goes straight to its host's
  // proxy; none remembered when empty.
  std::string RedirectDir = {};
};

// How long a request the server refuses whole may wait for the server to
// know its items (a configuration sync away, for items just made), and why.
struct Patience {
  std::int64_t NotBefore = 0;  // wall-clock seconds; 0: Wait from the refusal
  std::string Why;             // for the entry of a request kept so; empty: the default
  // Seconds from the refusal that it waits when NotBefore has passed by
  // then (a slow exchange); 0: the route's RefusedWait.
  std::int64_t Wait = 0;
};

// What became of a request handed to Forward.
enum class Result {
  kTaken,         // the server took it whole
  kRefused,       // the server took it and refused some of its values
  kRefusedWhole,  // the server refused every value of it
  kNotTaken,      // the server was not reached, or our side was refused
};

// Delivery as one run makes it: over its route, through the transports of
// the run's environment, by its clock, with its entries in the run's log,
// and each exchange within limits.Request (10 s unless the run says less).
class Courier {
 public:
  Courier(Route route, env::Env& env, logging::Log& log, const sender::Limits& limits = {})
      : route_(std::move(route)), env_(&env), log_(&log), limits_(limits) {}

  const Route& Where() const { return route_; }
  const sender::Limits& Limits() const { return limits_; }

  // Delivers `request` to the route's server, each node of a cluster in
  // turn, within `limits`. Nothing when the server took it whole; otherwise
  // the failure, of the transport's kinds (sender/transport.h) or of the
  // reply's (CheckReply).
  std::optional<Error> Deliver(const sender::SenderRequest& request,
                               const sender::Limits& limits) const;

  // Delivers `request`; when it fails, keeps it in the spool if a later try
  // could change the answer and the route has a spool, with the ERROR
  // entry "发送失败:" that says it was kept (or why it could not be), and
  // trims the spool to SpoolMaxBytes; otherwise writes the ERROR entry of
  // the failure alone. What the server took and refused values of is not
  // kept: a later try would meet the same. A refusal of our settings, keys
  // or certificate is: an operator who mends them gets every value.
  //
  // A request that the server refuses whole ("failed: N" of N values) is
  // kept too, when the route has a spool, marked so that re-sending leaves
  // it alone until patience.NotBefore (or, once that has passed,
  // patience.Wait or RefusedWait from the refusal), and sends it once more
  // then; with an INFO entry that says until when and why, and names its
  // keys. Refused in part, it is not kept. Kept for another reason (an
  // outage), it carries the mark of patience.NotBefore.
  Result Forward(const sender::SenderRequest& request, const Patience& patience = {}) const;

  // Keeps `request` without sending it, when the route has a spool, marked
  // not to be sent before patience.NotBefore (none when 0), with an INFO
  // entry that says why (patience.Why) and names its keys; an ERROR entry
  // when it cannot be kept. Gives whether it was kept.
  bool KeepUnsent(const sender::SenderRequest& request, const Patience& patience) const;

  // Re-sends the kept requests, oldest first, each value with its own clock
  // and ns, many requests in one "sender data" request (a batch, up to
  // kBatchValues values and kBatchRequests requests), until the spool is
  // empty, the server could not be reached or refused our side, or `bound`
  // has passed by the run's clock. A kept request leaves the spool only
  // once the server's reply says it took it; a batch it takes in part is
  // sent again one request at a time. Requests marked not before a later
  // time wait, without holding back the others, and so do those the
  // route's gate holds. A request the server refuses whole waits once (the
  // gate's wait, or RefusedWait), unless it has waited already: then it is
  // dropped with an ERROR entry that names its keys and says why. A spool
  // that this user cannot remove files from is not re-sent from at all
  // (one ERROR entry). With `always`, the INFO entry with the number of
  // values the server took is written even when it is 0. Without a spool
  // it does nothing.
  void Resend(std::chrono::milliseconds bound, bool always) const;

  // Asks `node`, one of Nodes(route), within limits.Request and through the
  // transport the route's TLS settings ask for, whether it is a Zabbix
  // trapper, with a "sender data" request that carries no value
  // (sender::AskTrapper): nothing is stored. Gives the address connected to
  // and what the node made of the request, or why the node could not be
  // reached.
  std::expected<sender::TrapperAnswer, Error> Probe(std::string_view node) const;

  // Whether a run over this courier keeps its values in an Interim before
  // it sends them.
  bool InterimWanted() const;

  env::Env& Env() const { return *env_; }
  logging::Log& Log() const { return *log_; }

 private:
  Route route_;
  env::Env* env_;
  logging::Log* log_;
  sender::Limits limits_;
};

// Keeps `items` while this run loads a library their delivery needs
// (NeedsLoading: GnuTLS, on a run's first encrypted exchange), so that a
// crash in the system's loader, which ends the run at once with the
// system's own exit status, loses none of them: a later run sends them.
// It is made only when courier.InterimWanted(): a library is due and the
// route has a spool; the constructor does not ask again. Kept
// in the kernel alone (spool::Interim: a crash of the process keeps what
// the kernel holds), at the cost of a write and a rename, and removed when
// the object goes, once the run's own deliveries are done.
class Interim {
 public:
  // Keeps `items`; nothing when there are none.
  Interim(const Courier& courier, std::span<const sender::ItemValue> items);

 private:
  std::optional<spool::Interim> kept_;
};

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

}  // namespace kestrin::delivery
