// The flush mode: re-sends what the spool holds without a new event, for a
// timer or an operator after an outage.
#include <chrono>

#include "commands.h"

namespace kestrin {

void Flush(const Args&) {
  // Longer than a monitor run's share: nothing else waits for this run.
  delivery::Resend(SettingsRoute(), std::chrono::seconds(60), true);
}

}  // namespace kestrin
