#include "delivery/delivery.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "logging/labels.h"
#include "logging/time_text.h"
#include "redirect/memory.h"
#include "sender/nodes.h"
#include "sender/reply.h"
#include "spool/store.h"
#include "util/quote.h"

namespace kestrin::delivery {
namespace {

using Steady = Clock::Steady;

// The keys of `items`, each once, quoted, separated by blanks.
std::string keysOf(const std::vector<sender::ItemValue>& items) {
  std::vector<std::string_view> keys;
  for (const sender::ItemValue& item : items) {
    if (std::find(keys.begin(), keys.end(), item.Key) == keys.end()) keys.push_back(item.Key);
  }
  std::string text;
  for (std::string_view key : keys) {
    if (!text.empty()) text.push_back(' ');
    text.append(Quote(key));
  }
  return text;
}

// Trims the spool to SpoolMaxBytes after a request was kept.
void trim(const Courier& courier) {
  const Route& route = courier.Where();
  const auto dropped = spool::Trim(route.SpoolPath, spool::Bound(route.SpoolMaxBytes));
  if (!dropped) {
    courier.Log().Error("spool:", dropped.error());
  } else if (dropped->Requests > 0) {
    courier.Log().Error("spool over SpoolMaxBytes, oldest values dropped:", dropped->Values);
  }
}

// With a spool, keeps the items of a request that did not reach the server,
// writes the ERROR entry of `failure` saying so (or why it could not be
// kept), trims the spool to SpoolMaxBytes, and gives true. Without one it
// does nothing and gives false.
bool keepUndelivered(const Courier& courier, const Error& failure,
                     const std::vector<sender::ItemValue>& items, const spool::Marks& marks) {
  const std::string& dir = courier.Where().SpoolPath;
  if (dir.empty()) return false;
  const auto kept = spool::Keep(dir, items, marks);
  if (!kept) {
    courier.Log().Error(logging::label::kSendFailed, failure, logging::label::kNotKept,
                        kept.error());
    return true;
  }
  courier.Log().Error(logging::label::kSendFailed, failure, logging::label::kKept, *kept);
  trim(courier);
  return true;
}

// The start of the entry of a request kept to wait: "kept until <time>, "
// (or "kept, " with no time to wait for) and why.
std::string keptUntil(std::int64_t notBefore, std::string_view why) {
  std::string text = notBefore > 0
                         ? std::string(logging::label::kKeptUntil) + LocalDateTime(notBefore) + ", "
                         : std::string(logging::label::kKeptNoTime);
  return text.append(why);
}

// What an entry says of a request that was never sent: "not sent, <why>;
// keys: <keys>".
std::string notSent(std::string_view why, const std::vector<sender::ItemValue>& items) {
  std::string text(logging::label::kNotSent);
  return text.append(why).append("; keys: ").append(keysOf(items));
}

constexpr std::string_view kNotLoadedYet = "as the server may not have loaded these items yet";
constexpr std::string_view kNoSuchItem =
    "refused again after its wait: the server has no such item for the host";

// What an entry adds to the server's "failed: N": the keys of the request,
// each once, since the server does not say which of them it refused, and the
// usual causes.
std::string namingKeys(const std::vector<sender::ItemValue>& items) {
  return "; keys sent: " + keysOf(items) +
         " (the server does not say which it refused; usually no such host or item, a sender "
         "not in the item's Allowed hosts, an item the server has not loaded yet, or the host is "
         "monitored by a proxy: set Host to that proxy)";
}

// What one exchange came to.
struct Outcome {
  std::optional<Error> Failure;  // nothing when the server took the request whole
  // Some reply came that tells of the request, a Zabbix reply or not: not
  // one of a trapper out of service, which is an outage.
  bool Answered = false;
  sender::InfoCounts Counts;  // of a Zabbix reply

  Answer Said(std::size_t values) const { return AnswerOf(Failure, Answered, Counts, values); }
};

// Where the route's memory sends a request of `host` first; nothing when
// it knows no redirect of it (or cannot be trusted: reported).
std::optional<redirect::Entry> recalled(const Courier& courier, const std::string& host) {
  const Route& route = courier.Where();
  if (route.RedirectDir.empty() || host.empty()) return std::nullopt;
  redirect::Recalled got =
      redirect::Recall(route.RedirectDir, host, courier.Env().Time().Seconds());
  if (got.Problem) {
    if (got.Problem->Is(Error::Kind::Other)) {
      courier.Log().Info("redirect memory:", *got.Problem);
    } else {
      courier.Log().Error("redirect memory:", *got.Problem, "(ignored)");
    }
  }
  return std::move(got.Known);
}

// Keeps the memory of `host`'s redirect up with what the exchange met: the
// proxy that answered, or none once the one remembered is gone.
void remember(const Courier& courier, const std::string& host,
              const std::optional<redirect::Entry>& known, const sender::Exchanged& exchanged) {
  const Route& route = courier.Where();
  if (route.RedirectDir.empty() || host.empty()) return;
  const std::int64_t now = courier.Env().Time().Seconds();
  if (exchanged.Landed && exchanged.Reply) {
    const sender::Redirect& where = *exchanged.Landed;
    const bool same = known && known->Where.Address == where.Address &&
                      known->Where.Revision == where.Revision &&
                      now - known->Saved < redirect::kMaxAge / 2;
    if (same) return;
    if (auto err = redirect::Remember(route.RedirectDir, redirect::Entry{host, where, now})) {
      courier.Log().Error("redirect memory:", *err);
    } else if (!known || known->Where.Address != where.Address) {
      courier.Log().Info("redirect remembered: host " + Quote(host) + " to " +
                         sender::RedirectText(where));
    }
    return;
  }
  if (known && exchanged.StartLost) {
    if (auto err = redirect::Forget(route.RedirectDir, host)) {
      courier.Log().Error("redirect memory:", *err);
    } else {
      courier.Log().Info("redirect forgotten: host " + Quote(host) + " to " +
                         sender::RedirectText(known->Where) +
                         ", which did not take the request; asked the configured nodes");
    }
  }
}

Outcome attempt(const Courier& courier, const sender::SenderRequest& request,
                const sender::Limits& limits) {
  const Route& route = courier.Where();
  // The bound covers the TLS settings' checks and the keys' reading too.
  const Deadline deadline{courier.Env().Time().Now() + limits.Request, limits.Request};
  auto transport = courier.Env().MakeTransport(route.Tls);
  if (!transport) return Outcome{std::move(transport.error()), false, {}};
  // A proxy group redirects by the request's first host.
  const std::string host = request.Data.empty() ? std::string() : request.Data.front().Host;
  const std::optional<redirect::Entry> known = recalled(courier, host);
  const sender::Exchanged exchanged =
      sender::ExchangeVia(**transport, route.Host, route.Port, request, deadline, limits.ReplyCap,
                          known ? std::optional<sender::Redirect>(known->Where) : std::nullopt);
  remember(courier, host, known, exchanged);
  const auto& reply = exchanged.Reply;
  if (!reply) return Outcome{reply.error(), false, {}};
  Outcome outcome{sender::CheckReply(*reply), !reply->empty() && !sender::OutOfService(*reply),
                  sender::ReplyCounts(*reply)};
  std::optional<Error>& rejected = outcome.Failure;
  if (rejected && rejected->Is(Error::Kind::Rejected)) {
    rejected = Error(rejected->Message() + namingKeys(request.Data), rejected->GetKind());
  }
  if (rejected && route.Tls.SaysUnencrypted()) {
    // The server does not say why; a host that accepts only encrypted
    // connections refuses every value sent in the clear.
    rejected = Error(rejected->Message() +
                         "; TLSConnect is unencrypted: a host that accepts only encrypted "
                         "connections refuses values sent in the clear",
                     rejected->GetKind());
  }
  return outcome;
}

// The values the server took of a request it answered with `outcome`.
std::size_t takenOf(const Outcome& outcome, std::size_t values) {
  if (!outcome.Failure) return values;
  if (!outcome.Failure->Is(Error::Kind::Rejected)) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(outcome.Counts.Processed.value_or(0), values));
}

// The clock of the oldest value of `items`; `otherwise` for none.
std::int64_t oldestClock(const std::vector<sender::ItemValue>& items, std::int64_t otherwise) {
  if (items.empty()) return otherwise;
  std::int64_t oldest = items.front().Clock;
  for (const sender::ItemValue& item : items) oldest = std::min(oldest, item.Clock);
  return oldest;
}

// One re-sending run: kept requests taken in order, gathered into batches.
class Resender {
 public:
  Resender(const Courier& courier, Steady::time_point end)
      : courier_(courier), route_(courier.Where()), log_(courier.Log()), end_(end) {}

  // Takes kept request `name` into the batch of its route, sending that
  // batch first when it would grow too large. False once re-sending must stop.
  bool Add(const std::string& name) {
    auto held = spool::Take(route_.SpoolPath, name);
    if (!held) {
      log_.Error("spool:", held.error());
      return true;
    }
    if (!*held) return true;  // another run is sending it, or has sent it
    if (!checked_) {
      checked_ = true;
      if (auto err = (*held)->Removable()) {
        log_.Error("spool:", *err, "not re-sent");
        return false;
      }
    }
    // Before its time it waits, and holds back nothing.
    if ((*held)->Marked().NotBefore > now()) return true;
    const std::string key = routeOf((*held)->Items());
    // Its route could not be reached this run: it stays, the others go on.
    if (down_.contains(key)) return true;
    if (route_.Hold != nullptr) {
      const auto admitted = admit(**held);
      if (!admitted) return false;
      if (!*admitted) return true;
    }
    const std::size_t size = (*held)->Items().size();
    if (const Batch& batch = batches_[key];
        !batch.Held.empty() &&
        (batch.Values + size > kBatchValues || batch.Held.size() >= kBatchRequests)) {
      if (!sendBatch(key)) return false;
    }
    Batch& batch = batches_[key];
    if (batch.Held.empty()) batch.Held.reserve(kBatchRequests);
    batch.Values += size;
    batch.Held.push_back(std::move(**held));
    return true;
  }

  // Sends what the batches hold; false once re-sending must stop.
  bool Send() {
    for (auto& [key, batch] : batches_) {
      if (!batch.Held.empty() && !sendBatch(key)) return false;
    }
    return true;
  }

  std::size_t Taken() const { return taken_; }

 private:
  std::int64_t now() const { return courier_.Env().Time().Seconds(); }

  // The route of a kept request whose first host (by which a proxy group
  // redirects) is that of `items`: the proxy remembered for it; without one,
  // once redirects have been met, the host itself, since it may be behind a
  // group, and a batch redirected whole would carry other hosts' values to
  // its proxy; "" (the configured nodes) where no redirect was ever met.
  std::string routeOf(const std::vector<sender::ItemValue>& items) {
    if (route_.RedirectDir.empty() || items.empty()) return "";
    if (!met_) met_ = redirect::Met(route_.RedirectDir);
    if (!*met_) return "";
    const std::string& host = items.front().Host;
    if (const auto found = hosts_.find(host); found != hosts_.end()) return found->second;
    const redirect::Recalled known = redirect::Recall(route_.RedirectDir, host, now());
    std::string key = known.Known ? "proxy " + known.Known->Where.Address : "host " + host;
    hosts_.emplace(host, key);
    return key;
  }

  // Sends the batch of route `key`; false once re-sending must stop.
  bool sendBatch(const std::string& key) {
    std::vector<spool::Held> batch = std::move(batches_[key].Held);
    batches_[key] = Batch{};
    return sendHeld(key, batch);
  }

  // After a verdict that keeps a request as it is: true when only its own
  // route stops (it is marked down), false when re-sending stops.
  bool routeDown(const std::string& key, const Verdict& verdict) {
    if (verdict.Stops) return false;
    down_.insert(key);
    return true;
  }

  // A hash of what makes a value the same as another, cheap rather than
  // even: equal hashes are only looked at closer.
  static std::uint64_t roughHash(const sender::ItemValue& item) {
    const auto mix = [](std::uint64_t hash, std::uint64_t word) {
      return (hash ^ word) * 0x100000001b3ULL;
    };
    const auto text = [&mix](std::uint64_t hash, std::string_view bytes) {
      hash = mix(hash, bytes.size());
      while (bytes.size() >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data(), 8);
        hash = mix(hash, word);
        bytes.remove_prefix(8);
      }
      std::uint64_t last = 0;
      if (!bytes.empty()) std::memcpy(&last, bytes.data(), bytes.size());
      return mix(hash, last);
    };
    std::uint64_t hash = text(text(0xcbf29ce484222325ULL, item.Host), item.Key);
    hash = mix(hash, static_cast<std::uint64_t>(item.Clock));
    return mix(hash, static_cast<std::uint64_t>(item.Ns)) ^ (hash >> 29);
  }

  // Where each value of a batch's request came from, to go back there.
  struct Source {
    spool::Held* From;
    std::size_t Index;
  };

  // What the kept requests of `batch` carry, each value once, moved out of
  // them (`sources` says from where): a request kept twice (its reply lost
  // after the server stored it) would otherwise put the same host, key,
  // clock and ns twice into one request, which Zabbix 7.0 stores twice.
  static std::vector<sender::ItemValue> distinctItems(std::vector<spool::Held>& batch,
                                                      std::vector<Source>& sources) {
    std::size_t total = 0;
    for (const spool::Held& held : batch) total += held.Items().size();
    // Mostly there are none twice: a sorted list of hashes shows that with
    // no allocation per value; only equal hashes look closer.
    std::vector<std::uint64_t> hashes;
    hashes.reserve(total);
    for (const spool::Held& held : batch) {
      for (const sender::ItemValue& item : held.Items()) {
        hashes.push_back(roughHash(item));
      }
    }
    std::sort(hashes.begin(), hashes.end());
    std::vector<bool> twice;
    if (std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end()) {
      twice.reserve(total);
      std::set<std::tuple<std::string_view, std::string_view, std::int64_t, std::int64_t>> seen;
      for (const spool::Held& held : batch) {
        for (const sender::ItemValue& item : held.Items()) {
          twice.push_back(!seen.emplace(item.Host, item.Key, item.Clock, item.Ns).second);
        }
      }
    }
    std::vector<sender::ItemValue> items;
    items.reserve(total);
    sources.reserve(total);
    std::size_t at = 0;
    for (spool::Held& held : batch) {
      std::vector<sender::ItemValue>& lent = held.LentItems();
      for (std::size_t i = 0; i < lent.size(); ++i, ++at) {
        if (!twice.empty() && twice[at]) continue;
        items.push_back(std::move(lent[i]));
        sources.push_back({&held, i});
      }
    }
    return items;
  }

  // Gives the values of `items` back to the kept requests they came from.
  static void giveBack(std::vector<sender::ItemValue>& items, const std::vector<Source>& sources) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      sources[i].From->LentItems()[sources[i].Index] = std::move(items[i]);
    }
  }

  // Sends `batch`, kept requests of route `key`; false once re-sending
  // must stop, and this route alone when it could not be reached (down_).
  bool sendHeld(const std::string& key, std::vector<spool::Held>& batch) {
    if (batch.empty()) return true;
    if (batch.size() == 1) return sendOne(key, batch.front());
    const auto limits = limitsLeft();
    if (!limits) return false;
    std::vector<Source> sources;
    sender::SenderRequest request = sender::MakeRequest(distinctItems(batch, sources));
    const Outcome outcome = attempt(courier_, request, *limits);
    const Verdict verdict = Decide(
        {outcome.Said(request.Data.size()), Standing::kBatch, {}, 0, !key.empty()}, now(), {});
    // What the server did not take stays with its kept requests.
    if (verdict.Do != Act::kRemove) giveBack(request.Data, sources);
    switch (verdict.Do) {
      case Act::kRemove:
        taken_ += request.Data.size();
        if (auto err = spool::RemoveAll(batch)) {
          log_.Error("spool:", *err, "not re-sent further");
          return false;
        }
        return true;
      case Act::kSplit:
        for (spool::Held& held : batch) {
          if (!sendOne(key, held)) return false;
        }
        return true;
      default:
        log_.Error(logging::label::kResendFailed, *outcome.Failure, "kept requests:", batch.size());
        return routeDown(key, verdict);
    }
  }

  // The exchange's limits within what is left of the bound; nothing once
  // it has passed.
  std::optional<sender::Limits> limitsLeft() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - courier_.Env().Time().Now());
    if (left.count() <= 0) return std::nullopt;
    sender::Limits limits = courier_.Limits();
    limits.Request = std::min(limits.Request, left);
    return limits;
  }

  // What the gate says of `held` before it goes: true to send it, false
  // when it waits or was dropped; nothing once re-sending must stop.
  std::optional<bool> admit(spool::Held& held) {
    const auto limits = limitsLeft();
    if (!limits) return std::nullopt;
    const Gate::Admission admission = route_.Hold->Admit(held.Items(), held.Marked(), *limits);
    switch (admission.Then) {
      case Gate::Verdict::kSend:
        return true;
      case Gate::Verdict::kWait:
        if (admission.Until > held.Marked().NotBefore) {
          const spool::Marks marks{held.Marked().Tries + (admission.Waited ? 1 : 0),
                                   admission.Until};
          if (auto err = held.Mark(marks)) log_.Error("spool:", *err);
        }
        return false;
      case Gate::Verdict::kDrop:
        log_.Error(logging::label::kSendFailed, notSent(admission.Why, held.Items()),
                   "values dropped:", held.Items().size());
        if (!remove(held)) return std::nullopt;
        return false;
      case Gate::Verdict::kStop:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Removes a request the server has taken. A request that stays would be
  // sent again by every later run: re-sending stops.
  bool remove(spool::Held& held) {
    if (auto err = held.Remove()) {
      log_.Error("spool:", *err, "not re-sent further");
      return false;
    }
    return true;
  }

  bool sendOne(const std::string& key, spool::Held& held) {
    const auto limits = limitsLeft();
    if (!limits) return false;
    const sender::SenderRequest request = sender::MakeRequest(held.Items());
    const std::size_t values = request.Data.size();
    const Outcome outcome = attempt(courier_, request, *limits);
    taken_ += takenOf(outcome, values);
    const Answer said = outcome.Said(values);
    const std::int64_t at = now();
    Terms terms{route_.SpoolMaxTries, route_.SpoolMaxAge, 0, 0, 0};
    Gate::Refusal refusal;
    if (said == Answer::kRefusedWhole) {
      // Asked only of a refusal: the gate may learn from it (a list the
      // server has lost).
      refusal = route_.Hold != nullptr
                    ? route_.Hold->Refused(held.Items())
                    : Gate::Refusal{route_.RefusedWait, std::string(kNoSuchItem)};
      terms.Wait = refusal.Wait;
      terms.RetryAt = refusal.RetryAt;
    }
    const Verdict verdict =
        Decide({said, Standing::kKept, held.Marked(), oldestClock(held.Items(), at), !key.empty()},
               at, terms);
    if (verdict.Do == Act::kRemove) return remove(held);
    const Error& failure = *outcome.Failure;
    switch (verdict.Do) {
      case Act::kDrop:
        if (verdict.Why == Because::kRefusedInPart) {
          log_.Error(logging::label::kSendFailed, failure);
        } else {
          log_.Error(logging::label::kSendFailed, failure,
                     "values dropped: " + std::to_string(values) + ",", refusal.Why);
        }
        return remove(held);
      case Act::kMark:
        if (verdict.Why == Because::kNotLoadedYet) {
          if (auto err = held.Mark(verdict.Marks)) {
            log_.Error("spool:", *err);
            return false;
          }
          log_.Info(keptUntil(verdict.Marks.NotBefore, kNotLoadedYet) + ": " + failure.Message(),
                    logging::label::kKept, held.Path());
          return true;
        }
        if (auto err = held.Mark(verdict.Marks)) log_.Error("spool:", *err);
        log_.Error(logging::label::kResendFailed, failure, logging::label::kKept, held.Path(),
                   "tries:", verdict.Marks.Tries);
        return !verdict.Stops;
      case Act::kSetAside: {
        const auto aside = held.SetAside();
        if (!aside) {
          log_.Error(logging::label::kResendFailed, failure, "not set aside:", aside.error());
          return false;
        }
        log_.Error(logging::label::kResendFailed, failure, logging::label::kSetAside,
                   verdict.Marks.Tries, "values:", values, logging::label::kSetAsideAs, *aside);
        return true;
      }
      default:
        log_.Error(logging::label::kResendFailed, failure, logging::label::kKept, held.Path());
        return routeDown(key, verdict);
    }
  }

  const Courier& courier_;
  const Route& route_;
  logging::Log& log_;
  Steady::time_point end_;
  struct Batch {
    std::vector<spool::Held> Held;
    std::size_t Values = 0;
  };
  // By route: "" for the configured nodes, or where a host is known to go
  // (routeOf).
  std::map<std::string, Batch> batches_;
  std::set<std::string> down_;                // routes not reached this run
  std::map<std::string, std::string> hosts_;  // routeOf, by first host
  std::optional<bool> met_;                   // whether redirects were ever remembered
  std::size_t taken_ = 0;
  bool checked_ = false;  // whether the spool's files may be removed
};

}  // namespace

std::optional<Error> Courier::Deliver(const sender::SenderRequest& request,
                                      const sender::Limits& limits) const {
  return attempt(*this, request, limits).Failure;
}

Result Courier::Forward(const sender::SenderRequest& request, const Patience& patience) const {
  const Outcome outcome = attempt(*this, request, limits_);
  const Answer said = outcome.Said(request.Data.size());
  const std::int64_t now = env_->Time().Seconds();
  const Terms terms{route_.SpoolMaxTries, route_.SpoolMaxAge,
                    patience.Wait > 0 ? patience.Wait : route_.RefusedWait, patience.NotBefore, 0};
  const Verdict verdict =
      Decide({said, Standing::kNew, {}, oldestClock(request.Data, now)}, now, terms);
  if (verdict.Do == Act::kRemove) return Result::kTaken;
  const Error& failure = *outcome.Failure;
  if (said != Answer::kRefusedInPart && said != Answer::kRefusedWhole) {
    if (!keepUndelivered(*this, failure, request.Data, verdict.Marks)) {
      log_->Error(logging::label::kSendFailed, failure);
    }
    return Result::kNotTaken;
  }
  const Result result = said == Answer::kRefusedWhole ? Result::kRefusedWhole : Result::kRefused;
  if (verdict.Do != Act::kKeep || route_.SpoolPath.empty()) {
    log_->Error(logging::label::kSendFailed, failure);
    return result;
  }
  const auto kept = spool::Keep(route_.SpoolPath, request.Data, verdict.Marks);
  if (!kept) {
    log_->Error(logging::label::kSendFailed, failure, logging::label::kNotKept, kept.error());
    return result;
  }
  const std::string why = patience.Why.empty() ? std::string(kNotLoadedYet) : patience.Why;
  log_->Info(keptUntil(verdict.Marks.NotBefore, why) + ": " + failure.Message(),
             logging::label::kKept, *kept);
  trim(*this);
  return result;
}

bool Courier::KeepUnsent(const sender::SenderRequest& request, const Patience& patience) const {
  const std::string what = notSent(patience.Why, request.Data);
  if (route_.SpoolPath.empty()) {
    log_->Error(logging::label::kSendFailed, what, logging::label::kNotKept,
                "SpoolPath is not set");
    return false;
  }
  const auto kept = spool::Keep(route_.SpoolPath, request.Data, {0, patience.NotBefore});
  if (!kept) {
    log_->Error(logging::label::kSendFailed, what, logging::label::kNotKept, kept.error());
    return false;
  }
  log_->Info(keptUntil(patience.NotBefore, what), logging::label::kKept, *kept);
  trim(*this);
  return true;
}

void Courier::Resend(std::chrono::milliseconds bound, bool always) const {
  const std::string& dir = route_.SpoolPath;
  if (dir.empty()) return;
  const auto names = spool::List(dir);
  if (!names) {
    log_->Error("spool:", names.error());
    return;
  }
  const Clock& clock = env_->Time();
  const auto end = clock.Now() + bound;
  Resender resender(*this, end);
  bool going = true;
  for (const std::string& name : *names) {
    if (clock.Now() >= end || !resender.Add(name)) {
      going = false;
      break;
    }
  }
  if (going) resender.Send();
  const std::size_t values = resender.Taken();
  if (values > 0 || always) log_->Info("spool re-sent values:", values);
}

std::expected<sender::TrapperAnswer, Error> Courier::Probe(std::string_view node) const {
  auto transport = env_->MakeTransport(route_.Tls);
  if (!transport) return std::unexpected(std::move(transport.error()));
  const Deadline deadline{env_->Time().Now() + limits_.Request, limits_.Request};
  return sender::AskTrapper(**transport, node, deadline, limits_.ReplyCap);
}

bool Courier::InterimWanted() const {
  return !route_.SpoolPath.empty() && env_->NeedsLoading(route_.Tls);
}

Interim::Interim(const Courier& courier, std::span<const sender::ItemValue> items) {
  if (items.empty()) return;
  // Should it fail, the run goes on as it would have: a request that does
  // not arrive is kept as ever.
  if (auto kept = spool::KeepInterim(courier.Where().SpoolPath, items)) {
    kept_.emplace(std::move(*kept));
  }
}

std::vector<std::string> Nodes(const Route& route) {
  return sender::NodeAddresses(route.Host, route.Port);
}

Encryption EncryptionOf(const Route& route) {
  const tls::Mode mode = tls::CheckSettings(route.Tls).value_or(tls::Mode::Unencrypted);
  if (mode == tls::Mode::Unencrypted) return {};
  tls::Priority priority = tls::PriorityOf(route.Tls, mode);
  return Encryption{mode == tls::Mode::Psk ? "psk" : "cert", std::move(priority.Text),
                    std::move(priority.From)};
}

}  // namespace kestrin::delivery
