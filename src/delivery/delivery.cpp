#include "delivery/delivery.h"

#include <algorithm>
#include <memory>
#include <string>

#include "logging/labels.h"
#include "logging/time_text.h"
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

  Answer Said(std::size_t values) const { return AnswerOf(Failure, Answered, Counts, values); }
};

Outcome attempt(const Courier& courier, const sender::SenderRequest& request,
                const sender::Limits& limits) {
  const Route& route = courier.Where();
  // The bound covers the TLS settings' checks and the keys' reading too.
  const Deadline deadline{courier.Env().Time().Now() + limits.Request, limits.Request};
  auto transport = courier.Env().MakeTransport(route.Tls);
  if (!transport) return Outcome{std::move(transport.error()), false, {}};
  const auto reply =
      sender::Exchange(**transport, route.Host, route.Port, request, deadline, limits.ReplyCap);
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

  // Takes kept request `name` into the batch, sending the batch first when
  // it would grow too large. False once re-sending must stop.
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
    const Outcome outcome = attempt(courier_, request, *limits);
    const Verdict verdict =
        Decide({outcome.Said(request.Data.size()), Standing::kBatch, {}, 0}, now(), {});
    switch (verdict.Do) {
      case Act::kRemove:
        taken_ += request.Data.size();
        for (spool::Held& held : batch) {
          if (!remove(held)) return false;
        }
        return true;
      case Act::kSplit:
        for (spool::Held& held : batch) {
          if (!sendOne(held)) return false;
        }
        return true;
      default:
        log_.Error(logging::label::kResendFailed, *outcome.Failure, "kept requests:", batch.size());
        return false;
    }
  }

  std::size_t Taken() const { return taken_; }

 private:
  std::int64_t now() const { return courier_.Env().Time().Seconds(); }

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
        log_.Error("发送失败: not sent, " + admission.Why + "; keys: " + keysOf(held.Items()),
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

  bool sendOne(spool::Held& held) {
    const auto limits = limitsLeft();
    if (!limits) return false;
    const sender::SenderRequest request = sender::MakeRequest(held.Items());
    const std::size_t values = request.Data.size();
    const Outcome outcome = attempt(courier_, request, *limits);
    taken_ += takenOf(outcome, values);
    const Answer said = outcome.Said(values);
    const std::int64_t at = now();
    Terms terms{route_.SpoolMaxTries, route_.SpoolMaxAge, 0, 0};
    Gate::Refusal refusal;
    if (said == Answer::kRefusedWhole) {
      // Asked only of a refusal: the gate may learn from it (a list the
      // server has lost).
      refusal = route_.Hold != nullptr
                    ? route_.Hold->Refused(held.Items())
                    : Gate::Refusal{route_.RefusedWait, std::string(kNoSuchItem)};
      terms.Wait = refusal.Wait;
    }
    const Verdict verdict =
        Decide({said, Standing::kKept, held.Marked(), oldestClock(held.Items(), at)}, at, terms);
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
        return false;
    }
  }

  const Courier& courier_;
  const Route& route_;
  logging::Log& log_;
  Steady::time_point end_;
  std::vector<spool::Held> batch_;
  std::size_t values_ = 0;  // in batch_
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
                    patience.Wait > 0 ? patience.Wait : route_.RefusedWait, patience.NotBefore};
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
  const std::string what = "not sent, " + patience.Why + "; keys: " + keysOf(request.Data);
  if (route_.SpoolPath.empty()) {
    log_->Error("发送失败: " + what, "not kept: SpoolPath is not set");
    return false;
  }
  const auto kept = spool::Keep(route_.SpoolPath, request.Data, {0, patience.NotBefore});
  if (!kept) {
    log_->Error("发送失败: " + what, logging::label::kNotKept, kept.error());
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
  if (items.empty() || !courier.InterimWanted()) return;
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
