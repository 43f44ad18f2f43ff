#include "delivery/delivery.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

#include "logging/labels.h"
#include "logging/log.h"
#include "logging/time_text.h"
#include "sender/nodes.h"
#include "sender/reply.h"
#include "spool/store.h"
#include "util/quote.h"

namespace kestrin::delivery {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t wallNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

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
void trim(const Route& route) {
  const auto dropped = spool::Trim(route.SpoolPath, spool::Bound(route.SpoolMaxBytes));
  if (!dropped) {
    logging::Error("spool:", dropped.error());
  } else if (dropped->Requests > 0) {
    logging::Error("spool over SpoolMaxBytes, oldest values dropped:", dropped->Values);
  }
}

// With a spool, keeps the items of a request that did not reach the server,
// writes the ERROR entry of `failure` saying so (or why it could not be
// kept), trims the spool to SpoolMaxBytes, and gives true. Without one it
// does nothing and gives false.
bool keepUndelivered(const Route& route, const Error& failure,
                     const std::vector<sender::ItemValue>& items, const spool::Marks& marks) {
  const std::string& dir = route.SpoolPath;
  if (dir.empty()) return false;
  const auto kept = spool::Keep(dir, items, marks);
  if (!kept) {
    logging::Error(logging::label::kSendFailed, failure, logging::label::kNotKept, kept.error());
    return true;
  }
  logging::Error(logging::label::kSendFailed, failure, logging::label::kKept, *kept);
  trim(route);
  return true;
}

// The start of the entry of a request kept to wait: "kept until <time>, "
// (or "kept, " with no time to wait for) and why.
std::string keptUntil(std::int64_t notBefore, std::string_view why) {
  std::string text = notBefore > 0 ? "kept until " + LocalDateTime(notBefore) + ", " : "kept, ";
  return text.append(why);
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
         "not in the item's Allowed hosts, or an item the server has not loaded yet)";
}

// What one exchange came to.
struct Outcome {
  std::optional<Error> Failure;  // nothing when the server took the request whole
  bool Answered = false;         // some reply came, a Zabbix reply or not
  sender::InfoCounts Counts;     // of a Zabbix reply
};

Outcome attempt(const Route& route, const sender::SenderRequest& request,
                const sender::Limits& limits) {
  // The bound covers the TLS settings' checks and the keys' reading too.
  const Deadline deadline = Deadline::After(limits.Request);
  std::unique_ptr<sender::Transport> made;
  sender::Transport* transport = route.Through;
  if (transport == nullptr) {
    auto chosen = sender::MakeTransport(route.Tls);
    if (!chosen) return Outcome{std::move(chosen.error()), false, {}};
    made = std::move(*chosen);
    transport = made.get();
  }
  const auto reply =
      sender::Exchange(*transport, route.Host, route.Port, request, deadline, limits.ReplyCap);
  if (!reply) return Outcome{reply.error(), false, {}};
  Outcome outcome{sender::CheckReply(*reply), !reply->empty(), sender::ReplyCounts(*reply)};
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

// The server took the request and refused every value of it.
bool refusedWhole(const Outcome& outcome, std::size_t values) {
  return outcome.Failure && outcome.Failure->Is(Error::Kind::Rejected) &&
         outcome.Counts.Processed == 0u && outcome.Counts.Failed == values;
}

// The server answered, but other than "success" or not as Zabbix does: a
// try that counts towards setting the request aside. An outage never does.
bool countsAsTry(const Outcome& outcome) {
  return outcome.Failure && outcome.Answered && !outcome.Failure->Is(Error::Kind::Rejected);
}

// The values the server took of a request it answered with `outcome`.
std::size_t takenOf(const Outcome& outcome, std::size_t values) {
  if (!outcome.Failure) return values;
  if (!outcome.Failure->Is(Error::Kind::Rejected)) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(outcome.Counts.Processed.value_or(0), values));
}

// The clock of the oldest value of `items`, which are not empty.
std::int64_t oldestClock(const std::vector<sender::ItemValue>& items) {
  std::int64_t oldest = items.front().Clock;
  for (const sender::ItemValue& item : items) oldest = std::min(oldest, item.Clock);
  return oldest;
}

// One re-sending run: kept requests taken in order, gathered into batches.
class Resender {
 public:
  Resender(const Route& route, Clock::time_point end) : route_(route), end_(end) {}

  // Takes kept request `name` into the batch, sending the batch first when
  // it would grow too large. False once re-sending must stop.
  bool Add(const std::string& name) {
    auto held = spool::Take(route_.SpoolPath, name);
    if (!held) {
      logging::Error("spool:", held.error());
      return true;
    }
    if (!*held) return true;  // another run is sending it, or has sent it
    if (!checked_) {
      checked_ = true;
      if (auto err = (*held)->Removable()) {
        logging::Error("spool:", *err, "not re-sent");
        return false;
      }
    }
    // Before its time it waits, and holds back nothing.
    if ((*held)->Marked().NotBefore > wallNow()) return true;
    if (route_.Hold != nullptr) {
      const auto admitted = admit(**held);
      if (!admitted) return false;
      if (!*admitted) return true;
    }
    const std::size_t size = (*held)->Items().size();
    if (!batch_.empty() && (values_ + size > kBatchValues || batch_.size() >= kBatchRequests)) {
      if (!Send()) return false;
    }
    values_ += size;
    batch_.push_back(std::move(**held));
    return true;
  }

  // Sends what the batch holds; false once re-sending must stop.
  bool Send() {
    std::vector<spool::Held> batch = std::move(batch_);
    batch_.clear();
    values_ = 0;
    if (batch.empty()) return true;
    if (batch.size() == 1) return sendOne(batch.front());
    std::vector<sender::ItemValue> items;
    for (const spool::Held& held : batch) {
      items.insert(items.end(), held.Items().begin(), held.Items().end());
    }
    const sender::SenderRequest request = sender::MakeRequest(std::move(items));
    const auto limits = limitsLeft();
    if (!limits) return false;
    const Outcome outcome = attempt(route_, request, *limits);
    if (!outcome.Failure) {
      taken_ += request.Data.size();
      for (spool::Held& held : batch) {
        if (!remove(held)) return false;
      }
      return true;
    }
    if (!outcome.Answered) {
      logging::Error(logging::label::kResendFailed, *outcome.Failure,
                     "kept requests:", batch.size());
      return false;
    }
    // Refused in part, or answered other than "success": one at a time, so
    // that what the server takes leaves and the rest meets its own rules.
    for (spool::Held& held : batch) {
      if (!sendOne(held)) return false;
    }
    return true;
  }

  std::size_t Taken() const { return taken_; }

 private:
  // The exchange's limits within what is left of the bound; nothing once
  // it has passed.
  std::optional<sender::Limits> limitsLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    sender::Limits limits;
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
          if (auto err = held.Mark(marks)) logging::Error("spool:", *err);
        }
        return false;
      case Gate::Verdict::kDrop:
        logging::Error("发送失败: not sent, " + admission.Why + "; keys: " + keysOf(held.Items()),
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
      logging::Error("spool:", *err, "not re-sent further");
      return false;
    }
    return true;
  }

  bool sendOne(spool::Held& held) {
    const auto limits = limitsLeft();
    if (!limits) return false;
    const sender::SenderRequest request = sender::MakeRequest(held.Items());
    const std::size_t values = request.Data.size();
    const Outcome outcome = attempt(route_, request, *limits);
    taken_ += takenOf(outcome, values);
    if (!outcome.Failure) return remove(held);
    const Error& failure = *outcome.Failure;
    const spool::Marks marks = held.Marked();
    if (failure.Is(Error::Kind::Rejected)) {
      if (!refusedWhole(outcome, values)) {
        logging::Error(logging::label::kSendFailed, failure);
        return remove(held);
      }
      // Refused whole: most likely items the server has not loaded yet (a
      // host or a list it learnt a moment ago). It waits once, and is sent
      // once more after that; refused again, it is dropped.
      const Gate::Refusal refusal =
          route_.Hold != nullptr ? route_.Hold->Refused(held.Items())
                                 : Gate::Refusal{route_.RefusedWait, std::string(kNoSuchItem)};
      if (!HadItsWait(marks) && refusal.Wait > 0) {
        const spool::Marks again{marks.Tries + 1, wallNow() + refusal.Wait};
        if (auto err = held.Mark(again)) {
          logging::Error("spool:", *err);
          return false;
        }
        logging::Info(keptUntil(again.NotBefore, kNotLoadedYet) + ": " + failure.Message(),
                      logging::label::kKept, held.Path());
        return true;
      }
      logging::Error(logging::label::kSendFailed, failure,
                     "values dropped: " + std::to_string(values) + ",", refusal.Why);
      return remove(held);
    }
    if (!countsAsTry(outcome)) {
      // An outage, or our side refused: kept as it is, and so is the rest.
      logging::Error(logging::label::kResendFailed, failure, logging::label::kKept, held.Path());
      return false;
    }
    const spool::Marks next{marks.Tries + 1, marks.NotBefore};
    if (tooOften(next, held.Items())) {
      const auto aside = held.SetAside();
      if (!aside) {
        logging::Error(logging::label::kResendFailed, failure, "not set aside:", aside.error());
        return false;
      }
      logging::Error(logging::label::kResendFailed, failure, logging::label::kSetAside, next.Tries,
                     "values:", values, logging::label::kSetAsideAs, *aside);
      return true;
    }
    if (auto err = held.Mark(next)) logging::Error("spool:", *err);
    logging::Error(logging::label::kResendFailed, failure, logging::label::kKept, held.Path(),
                   "tries:", next.Tries);
    return false;
  }

  // Whether a request with `marks` is past the route's limits of tries or age.
  bool tooOften(const spool::Marks& marks, const std::vector<sender::ItemValue>& items) const {
    if (route_.SpoolMaxTries > 0 && marks.Tries >= route_.SpoolMaxTries) return true;
    if (route_.SpoolMaxAge <= 0 || items.empty()) return false;
    return wallNow() - oldestClock(items) >= route_.SpoolMaxAge;
  }

  const Route& route_;
  Clock::time_point end_;
  std::vector<spool::Held> batch_;
  std::size_t values_ = 0;  // in batch_
  std::size_t taken_ = 0;
  bool checked_ = false;  // whether the spool's files may be removed
};

}  // namespace

bool WorthKeeping(const Error& failure) { return !failure.Is(Error::Kind::Rejected); }

bool HadItsWait(const spool::Marks& marks) { return marks.NotBefore > 0 && marks.Tries > 0; }

std::optional<Error> Deliver(const Route& route, const sender::SenderRequest& request,
                             const sender::Limits& limits) {
  return attempt(route, request, limits).Failure;
}

Result Forward(const Route& route, const sender::SenderRequest& request, const Patience& patience) {
  const Outcome outcome = attempt(route, request, {});
  if (!outcome.Failure) return Result::kTaken;
  const Error& failure = *outcome.Failure;
  const std::int64_t now = wallNow();
  if (!failure.Is(Error::Kind::Rejected)) {
    // Kept in an outage, it waits for its time all the same: sent before,
    // it would be refused and dropped.
    const spool::Marks marks{countsAsTry(outcome) ? 1 : 0,
                             patience.NotBefore > now ? patience.NotBefore : 0};
    if (!keepUndelivered(route, failure, request.Data, marks))
      logging::Error(logging::label::kSendFailed, failure);
    return Result::kNotTaken;
  }
  if (!refusedWhole(outcome, request.Data.size())) {
    logging::Error(logging::label::kSendFailed, failure);
    return Result::kRefused;
  }
  // Its first refusal: it waits once, whatever the time the exchange took.
  const std::int64_t wait = patience.Wait > 0 ? patience.Wait : route.RefusedWait;
  const std::int64_t until = patience.NotBefore > now ? patience.NotBefore
                             : wait > 0               ? now + wait
                                                      : 0;
  if (until <= now || route.SpoolPath.empty()) {
    logging::Error(logging::label::kSendFailed, failure);
    return Result::kRefusedWhole;
  }
  // One answer already: refused again after its time, it is dropped.
  const auto kept = spool::Keep(route.SpoolPath, request.Data, {1, until});
  if (!kept) {
    logging::Error(logging::label::kSendFailed, failure, logging::label::kNotKept, kept.error());
    return Result::kRefusedWhole;
  }
  const std::string why = patience.Why.empty() ? std::string(kNotLoadedYet) : patience.Why;
  logging::Info(keptUntil(until, why) + ": " + failure.Message(), logging::label::kKept, *kept);
  trim(route);
  return Result::kRefusedWhole;
}

bool KeepUnsent(const Route& route, const sender::SenderRequest& request,
                const Patience& patience) {
  const std::string what = "not sent, " + patience.Why + "; keys: " + keysOf(request.Data);
  if (route.SpoolPath.empty()) {
    logging::Error("发送失败: " + what, "not kept: SpoolPath is not set");
    return false;
  }
  const auto kept = spool::Keep(route.SpoolPath, request.Data, {0, patience.NotBefore});
  if (!kept) {
    logging::Error("发送失败: " + what, logging::label::kNotKept, kept.error());
    return false;
  }
  logging::Info(keptUntil(patience.NotBefore, what), logging::label::kKept, *kept);
  trim(route);
  return true;
}

bool Interim::Wanted(const Route& route) {
  return !route.SpoolPath.empty() && route.Through == nullptr && sender::NeedsLoading(route.Tls);
}

Interim::Interim(const Route& route, std::span<const sender::ItemValue> items) {
  if (items.empty() || !Wanted(route)) return;
  // Should it fail, the run goes on as it would have: a request that does
  // not arrive is kept as ever.
  if (auto kept = spool::KeepInterim(route.SpoolPath, items)) kept_.emplace(std::move(*kept));
}

void Resend(const Route& route, std::chrono::milliseconds bound, bool always) {
  const std::string& dir = route.SpoolPath;
  if (dir.empty()) return;
  const auto names = spool::List(dir);
  if (!names) {
    logging::Error("spool:", names.error());
    return;
  }
  const auto end = Clock::now() + bound;
  Resender resender(route, end);
  bool going = true;
  for (const std::string& name : *names) {
    if (Clock::now() >= end || !resender.Add(name)) {
      going = false;
      break;
    }
  }
  if (going) resender.Send();
  const std::size_t values = resender.Taken();
  if (values > 0 || always) logging::Info("spool re-sent values:", values);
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

std::expected<sender::TrapperAnswer, Error> Probe(const Route& route, std::string_view node,
                                                  const sender::Limits& limits) {
  return sender::AskTrapper(node, limits, route.Tls);
}

}  // namespace kestrin::delivery
