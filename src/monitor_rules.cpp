#include "monitor_rules.h"

namespace kestrin::monitor {
namespace {

constexpr std::string_view kPrefix = "fusioncube.";

std::string lastGiven(const Args& args) { return std::to_string(args.size() - 1); }

std::string itemOf(std::string_view argument) {
  std::string item(kPrefix);
  item.append(argument);
  return item;
}

}  // namespace

std::expected<std::vector<Fired>, Error> Rules(const Args& args) {
  if (args.size() < 7) {
    return std::unexpected(
        Error("monitor needs positions 2 to 6, the last given is " + lastGiven(args),
              Error::Kind::BadInput));
  }
  const std::string_view host = args[2];
  std::vector<Fired> fired;

  if (args[4].find("StoragePool0") != std::string_view::npos) {
    std::string item = itemOf(args[4]);
    std::vector<Value> values = {{item, args[3]}};
    fired.push_back({host, std::move(item), args[3], std::move(values)});
  }

  if (args[6].find("ManagementCluster") != std::string_view::npos) {
    std::string item = itemOf(args[6]);
    std::vector<Value> values = {{item + ".memory", args[3]}};
    fired.push_back({host, std::move(item), args[3], std::move(values)});
  }

  if (args[5].find('0') != std::string_view::npos) {
    std::string item = itemOf(args[5]);
    // Position 10 is carried by the caller but read by no rule.
    if (args.size() < 12) {
      fired.push_back({host, std::move(item), args[3],
                       std::unexpected(Error("rule 3 needs positions 7, 8, 9 and 11, the last "
                                             "given is " +
                                                 lastGiven(args),
                                             Error::Kind::BadInput))});
      return fired;
    }
    const struct {
      std::string_view suffix;
      std::size_t position;
    } layout[] = {{".cpu", 6},     {".memory", 3},   {".net.in", 4},     {".net.out", 8},
                  {".disk.in", 9}, {".disk.out", 7}, {".disk.perct", 11}};
    std::vector<Value> values;
    for (const auto& [suffix, position] : layout) {
      values.push_back({item + std::string(suffix), args[position]});
    }
    fired.push_back({host, std::move(item), args[3], std::move(values)});
  }
  return fired;
}

}  // namespace kestrin::monitor
