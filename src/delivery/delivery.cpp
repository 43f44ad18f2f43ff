#include "delivery/delivery.h"

#include <algorithm>
#include <string>

#include "logging/log.h"
#include "sender/nodes.h"
#include "sender/reply.h"
#include "spool/store.h"
#include "util/quote.h"

namespace kestrin::delivery {
namespace {

using Clock = std::chrono::steady_clock;

// With a spool, keeps the items of a request that did not reach the server,
// writes the ERROR entry of `failure` saying so (or why it could not be
// kept), trims the spool to SpoolMaxBytes, and gives true. Without one it
// does nothing and gives false.
bool keepUndelivered(const Route& route, const Error& failure,
                     const std::vector<sender::ItemValue>& items) {
  const std::string& dir = route.SpoolPath;
  if (dir.empty()) return false;
  const auto kept = spool::Keep(dir, items);
  if (!kept) {
    logging::Error("发送失败:", failure, "not kept:", kept.error());
    return true;
  }
  logging::Error("发送失败:", failure, "kept:", *kept);
  const auto dropped = spool::Trim(dir, spool::Bound(route.SpoolMaxBytes));
  if (!dropped) {
    logging::Error("spool:", dropped.error());
  } else if (dropped->Requests > 0) {
    logging::Error("spool over SpoolMaxBytes, oldest values dropped:", dropped->Values);
  }
  return true;
}

// What an entry adds to the server's "failed: N": the keys of the request,
// each once, since the server does not say which of them it refused, and the
// usual causes.
std::string namingKeys(const std::vector<sender::ItemValue>& items) {
  std::vector<std::string_view> keys;
  for (const sender::ItemValue& item : items) {
    if (std::find(keys.begin(), keys.end(), item.Key) == keys.end()) keys.push_back(item.Key);
  }
  std::string text = "; keys sent:";
  for (std::string_view key : keys) text.append(" ").append(Quote(key));
  text.append(
      " (the server does not say which it refused; usually no such host or item, a sender "
      "not in the item's Allowed hosts, or an item the server has not loaded yet)");
  return text;
}

}  // namespace

bool WorthKeeping(const Error& failure) {
  return !failure.Is(Error::Kind::Rejected) && !failure.Is(Error::Kind::Refused);
}

std::optional<Error> Deliver(const Route& route, const sender::SenderRequest& request,
                             const sender::Limits& limits) {
  // The bound covers the TLS settings' checks and the keys' reading too.
  const Deadline deadline = Deadline::After(limits.Request);
  auto transport = sender::MakeTransport(route.Tls);
  if (!transport) return std::move(transport.error());
  const auto reply =
      sender::Exchange(**transport, route.Host, route.Port, request, deadline, limits.ReplyCap);
  if (!reply) return reply.error();
  auto rejected = sender::CheckReply(*reply);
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
  return rejected;
}

void Forward(const Route& route, const sender::SenderRequest& request) {
  const std::optional<Error> failure = Deliver(route, request);
  if (!failure) return;
  if (WorthKeeping(*failure) && keepUndelivered(route, *failure, request.Data)) return;
  logging::Error("发送失败:", *failure);
}

void Resend(const Route& route, std::chrono::milliseconds bound, bool always) {
  const std::string& dir = route.SpoolPath;
  if (dir.empty()) return;
  const auto names = spool::List(dir);
  if (!names) {
    logging::Error("spool:", names.error());
    return;
  }
  const auto start = Clock::now();
  std::size_t values = 0;
  for (const std::string& name : *names) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + bound - Clock::now());
    if (left.count() <= 0) break;
    auto held = spool::Take(dir, name);
    if (!held) {
      logging::Error("spool:", held.error());
      continue;
    }
    if (!*held) continue;  // another run is sending it, or has sent it
    const sender::SenderRequest request = sender::MakeRequest((*held)->Items());
    sender::Limits limits;
    limits.Request = std::min(limits.Request, left);
    const std::optional<Error> failure = Deliver(route, request, limits);
    if (failure && WorthKeeping(*failure)) {
      logging::Error("重发失败:", *failure, "kept:", (*held)->Path());
      break;
    }
    if (failure) logging::Error("发送失败:", *failure);
    if (auto err = (*held)->Remove()) logging::Error("spool:", *err);
    values += request.Data.size();
  }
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
