/*
 * Delivers requests to the server named by the global settings and, when a spool directory is set,
 * stores what failed and re-sends it later. Deliver builds a fresh sender from setting::AppSetting
 * on each call and turns the reply into an optional error. KeepUndelivered writes failed items to
 * the spool and then trims it. Resend walks the spool's listing within a time bound, using Deliver
 * for each request and WorthKeeping to decide whether a failed one stays.
 */
#include "delivery.h"

#include <algorithm>
#include <string>

#include "logging/log.h"
#include "sender/reply.h"
#include "setting/setting.h"
#include "spool/store.h"

namespace kestrin {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

sender::ZabbixSender Server() {
  const setting::App& s = setting::AppSetting;
  return sender::ZabbixSender{
      s.Host,
      s.Port,
      {s.TLSConnect, s.TLSPSKIdentity, s.TLSPSKFile, s.TLSCAFile, s.TLSCRLFile, s.TLSCertFile,
       s.TLSKeyFile, s.TLSServerCertIssuer, s.TLSServerCertSubject, s.TLSCipherCert13,
       s.TLSCipherCert, s.TLSCipherPSK13, s.TLSCipherPSK, s.TLSCipherAll13, s.TLSCipherAll},
  };
}

// Rejected or Refused would fail the same way again; every other kind, an outage among them, gives
// true.
bool WorthKeeping(const Error& failure) {
  return !failure.Is(Error::Kind::Rejected) && !failure.Is(Error::Kind::Refused);
}

std::optional<Error> Deliver(const sender::SenderRequest& request, const sender::Limits& limits) {
  const auto reply = Server().Deliver(request, limits);
  if (!reply) return reply.error();
  auto rejected = sender::CheckReply(*reply);
  // The note is added only to a rejection sent in the clear; the error kind is kept.
  if (rejected && setting::AppSetting.TLSConnect == "unencrypted") {
    // The server does not say why; a host that accepts only encrypted
    // connections refuses every value sent in the clear.
    rejected = Error(rejected->Message() +
                         "; TLSConnect is unencrypted: a host that accepts only encrypted "
                         "connections refuses values sent in the clear",
                     rejected->GetKind());
  }
  return rejected;
}

bool KeepUndelivered(const Error& failure, const std::vector<sender::ItemValue>& items) {
  const std::string& dir = setting::AppSetting.SpoolPath;
  if (dir.empty()) return false;
  const auto kept = spool::Keep(dir, items);
  // Still gives true: the failure was logged, with the reason it could not be kept.
  if (!kept) {
    logging::Error("发送失败:", failure, "not kept:", kept.error());
    return true;
  }
  logging::Error("发送失败:", failure, "kept:", *kept);
  const auto dropped = spool::Trim(dir, spool::Bound(setting::AppSetting.SpoolMaxBytes));
  if (!dropped) {
    logging::Error("spool:", dropped.error());
  } else if (dropped->Requests > 0) {
    logging::Error("spool over SpoolMaxBytes, oldest values dropped:", dropped->Values);
  }
  return true;
}

void Resend(std::chrono::milliseconds bound, bool always) {
  const std::string& dir = setting::AppSetting.SpoolPath;
  if (dir.empty()) return;
  const auto names = spool::List(dir);
  if (!names) {
    logging::Error("spool:", names.error());
    return;
  }
  // For example, with a bound of 30 s and 25 s gone, left is 5 s, so this exchange's 10 s default
  // is cut to 5 s.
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
    const std::optional<Error> failure = Deliver(request, limits);
    // A retryable failure leaves the request in the spool and ends the run; a rejected or refused
    // one is logged and removed, since re-sending would meet the same answer.
    if (failure && WorthKeeping(*failure)) {
      logging::Error("重发失败:", *failure, "kept:", (*held)->Path());
      break;
    }
    if (failure) logging::Error("发送失败:", *failure);
    if (auto err = (*held)->Remove()) logging::Error("spool:", *err);
    // Values of refused requests are counted here too.
    values += request.Data.size();
  }
  if (values > 0 || always) logging::Info("spool re-sent values:", values);
}

}  // namespace kestrin
