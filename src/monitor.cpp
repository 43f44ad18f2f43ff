#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "logging/log.h"
#include "monitor_discovery.h"
#include "monitor_rules.h"
#include "sender/request.h"

namespace kestrin {
namespace {

constexpr std::chrono::milliseconds kResendBound{5000};

// Labels of the argument entries, for positions 2 to 6.
constexpr std::string_view kArgumentLabels[] = {"参数2：", "参数3：", "参数4：", "参数5：",
                                                "参数6："};

// Sends one fired rule's values. A delivery that fails or that the server
// rejects leaves one ERROR entry: a value that never arrived must not pass
// for one that did. With a spool, a request that did not reach the server is
// kept for a later run.
void send(const delivery::Route& route, std::vector<sender::ItemValue> metrics) {
  const sender::SenderRequest packet = sender::MakeRequest(std::move(metrics));
  logging::Debug("zabbix sender data:", packet.Data);
  delivery::Forward(route, packet);
}

}  // namespace

void Monitor(const Args& args) {
  // What earlier runs could not deliver goes first, within a bound of its own
  // so that a backlog cannot hold up this event for long.
  const delivery::Route route = SettingsRoute();
  delivery::Resend(route, kResendBound, false);
  for (std::size_t position = 2; position <= 6 && position < args.size(); ++position) {
    logging::Info(kArgumentLabels[position - 2], args[position]);
  }
  const auto rules = monitor::Rules(args);
  if (!rules) {
    logging::Error("参数缺失:", rules.error());
    return;
  }
  const MonitorDiscovery discovery(*rules);
  for (const monitor::Fired& rule : *rules) {
    logging::Debug(rule.Host, rule.Item, rule.Shown);
    if (!rule.Values) {
      logging::Error("参数缺失:", rule.Values.error());
      return;
    }
    if (discovery.On()) {
      discovery.Send(route, rule);
      continue;
    }
    std::vector<sender::ItemValue> metrics;
    metrics.reserve(rule.Values->size());
    for (const monitor::Value& value : *rule.Values) {
      metrics.push_back(sender::MakeItemValue(rule.Host, value.Key, value.Text));
    }
    send(route, std::move(metrics));
  }
}

}  // namespace kestrin
