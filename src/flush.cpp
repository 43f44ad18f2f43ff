// The flush mode: re-sends what the spool holds without a new event, for a
// timer or an operator after an outage.
#include <chrono>

#include "commands.h"
#include "monitor_discovery.h"

namespace kestrin {

void Flush(const Context& context, const Args&) {
  // Kept values of discovered names wait for their lists, which it sends.
  DiscoveryLists lists(context);
  // Longer than a monitor run's share: nothing else waits for this run.
  CourierOf(context, lists.On() ? &lists : nullptr).Resend(std::chrono::seconds(60), true);
}

}  // namespace kestrin
