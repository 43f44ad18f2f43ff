#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "logging/labels.h"
#include "monitor_discovery.h"
#include "monitor_rules.h"
#include "sender/request.h"

namespace kestrin {
namespace {

constexpr std::chrono::milliseconds kResendBound{5000};

// Labels of the argument entries, for positions 2 to 6.
constexpr std::string_view kArgumentLabels[] = {"参数2：", "参数3：", "参数4：", "参数5：",
                                                "参数6："};

// The values of one fired rule under today's keys.
std::vector<sender::ItemValue> valuesOf(const monitor::Fired& rule) {
  std::vector<sender::ItemValue> metrics;
  metrics.reserve(rule.Values->size());
  for (const monitor::Value& value : *rule.Values) {
    metrics.push_back(sender::MakeItemValue(rule.Host, value.Key, value.Text));
  }
  return metrics;
}

// Sends one fired rule's values. A delivery that fails or that the server
// rejects leaves one ERROR entry: a value that never arrived must not pass
// for one that did. With a spool, a request that did not reach the server is
// kept for a later run. Gives whether the server took it.
bool send(const delivery::Courier& courier, std::vector<sender::ItemValue> metrics) {
  const sender::SenderRequest packet = sender::MakeRequest(std::move(metrics));
  courier.Log().Debug(logging::label::kSenderData, packet.Data);
  return courier.Forward(packet) != delivery::Result::kNotTaken;
}

// Sends the fired rules in order, until one lacks its values (an ERROR
// entry). Gives whether the server took every request sent.
bool sendAll(const delivery::Courier& courier, const std::vector<monitor::Fired>& rules,
             MonitorDiscovery& discovery) {
  logging::Log& log = courier.Log();
  const auto valuesFor = [&](const monitor::Fired& rule) {
    return discovery.On() ? discovery.Values(rule) : valuesOf(rule);
  };
  // A crash while a library the deliveries need is loaded loses nothing:
  // every value of the run is kept, as it will be sent, until its own
  // deliveries are done.
  std::vector<std::vector<sender::ItemValue>> made;
  std::optional<delivery::Interim> interim;
  if (courier.InterimWanted()) {
    std::vector<sender::ItemValue> all;
    for (const monitor::Fired& rule : rules) {
      if (!rule.Values) break;
      made.push_back(valuesFor(rule));
      all.insert(all.end(), made.back().begin(), made.back().end());
    }
    interim.emplace(courier, all);
  }
  bool reached = true;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const monitor::Fired& rule = rules[i];
    log.Debug(rule.Host, rule.Item, rule.Shown);
    if (!rule.Values) {
      log.Error("参数缺失:", rule.Values.error());
      break;
    }
    std::vector<sender::ItemValue> values = i < made.size() ? std::move(made[i]) : valuesFor(rule);
    if (discovery.On()) {
      reached = discovery.Send(courier, rule, std::move(values)) && reached;
      continue;
    }
    reached = send(courier, std::move(values)) && reached;
  }
  return reached;
}

}  // namespace

void Monitor(const Context& context, const Args& args) {
  // This event goes first, whatever the spool holds; then, only when the
  // server took it, what earlier runs could not deliver, within a bound of
  // its own. Each value keeps its own clock, so the order in which they
  // reach the server changes nothing in its history. A run in an outage
  // keeps its own request and leaves the spool alone.
  for (std::size_t position = 2; position <= 6 && position < args.size(); ++position) {
    context.Log.Info(kArgumentLabels[position - 2], args[position]);
  }
  // Kept values of discovered names wait for their lists when re-sent.
  DiscoveryLists lists(context);
  const delivery::Courier courier = CourierOf(context, lists.On() ? &lists : nullptr);
  const auto rules = monitor::Rules(args);
  if (!rules) {
    context.Log.Error("参数缺失:", rules.error());
    courier.Resend(kResendBound, false);
    return;
  }
  // The rules stay as callers and stored items know them; a run whose
  // arguments fire none says so, or its values vanish without a word.
  if (rules->empty()) context.Log.Warn(monitor::NoRuleFired(args));
  MonitorDiscovery discovery(context, lists, *rules);
  if (sendAll(courier, *rules, discovery)) courier.Resend(kResendBound, false);
}

}  // namespace kestrin
