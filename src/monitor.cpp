#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "delivery.h"
#include "logging/log.h"
#include "sender/request.h"

namespace kestrin {
namespace {

constexpr std::string_view kPrefix = "fusioncube.";
constexpr std::chrono::milliseconds kResendBound{5000};

// Labels of the argument entries, for positions 2 to 6.
constexpr std::string_view kArgumentLabels[] = {"参数2：", "参数3：", "参数4：", "参数5：",
                                                "参数6："};

// Sends one fired rule's values. The settings are read here, just before the
// delivery, and a delivery that fails or that the server rejects leaves one
// ERROR entry: a value that never arrived must not pass for one that did.
// With a spool, a request that did not reach the server is kept for a later run.
void send(std::vector<sender::ItemValue> metrics) {
  const sender::SenderRequest packet = sender::MakeRequest(std::move(metrics));
  logging::Debug("zabbix sender data:", packet.Data);
  const Outcome outcome = Deliver(packet);
  if (!outcome.Failure) return;
  if (!outcome.Reached && KeepUndelivered(*outcome.Failure, packet.Data)) return;
  logging::Error("发送失败:", *outcome.Failure);
}

std::string lastGiven(const Args& args) { return std::to_string(args.size() - 1); }

}  // namespace

void Monitor(const Args& args) {
  // What earlier runs could not deliver goes first, within a bound of its own
  // so that a backlog cannot hold up this event for long.
  Resend(kResendBound, false);
  for (std::size_t position = 2; position <= 6 && position < args.size(); ++position) {
    logging::Info(kArgumentLabels[position - 2], args[position]);
  }
  if (args.size() < 7) {
    logging::Error("参数缺失:",
                   "monitor needs positions 2 to 6, the last given is " + lastGiven(args));
    return;
  }
  const std::string_view hostname = args[2];

  if (args[4].find("StoragePool0") != std::string_view::npos) {
    const std::string item = std::string(kPrefix) + std::string(args[4]);
    logging::Debug(hostname, item, args[3]);
    std::vector<sender::ItemValue> metrics;
    metrics.push_back(sender::MakeItemValue(hostname, item, args[3]));
    send(std::move(metrics));
  }

  if (args[6].find("ManagementCluster") != std::string_view::npos) {
    const std::string item = std::string(kPrefix) + std::string(args[6]);
    logging::Debug(hostname, item, args[3]);
    std::vector<sender::ItemValue> metrics;
    metrics.push_back(sender::MakeItemValue(hostname, item + ".memory", args[3]));
    send(std::move(metrics));
  }

  if (args[5].find('0') != std::string_view::npos) {
    const std::string item = std::string(kPrefix) + std::string(args[5]);
    logging::Debug(hostname, item, args[3]);
    // Position 10 is carried by the caller but read by no rule.
    if (args.size() < 12) {
      logging::Error("参数缺失:",
                     "rule 3 needs positions 7, 8, 9 and 11, the last given is " + lastGiven(args));
      return;
    }
    const struct {
      std::string_view suffix;
      std::size_t position;
    } values[] = {{".cpu", 6},     {".memory", 3},   {".net.in", 4},     {".net.out", 8},
                  {".disk.in", 9}, {".disk.out", 7}, {".disk.perct", 11}};
    std::vector<sender::ItemValue> metrics;
    for (const auto& [suffix, position] : values) {
      metrics.push_back(
          sender::MakeItemValue(hostname, item + std::string(suffix), args[position]));
    }
    send(std::move(metrics));
  }
}

}  // namespace kestrin
