// The day's log counted for the check mode, whatever the file holds: lines
// of other builds, cut lines, bytes that are no text. Each count is a count
// of lines (so that the counts of two parts of the log, split at a line
// feed, add up), a kept request is a failed one, and the refused keys are
// each named once.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "check_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto day = kestrin::CountDeliveries(text);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  FUZZ_CHECK(day.Failed <= lines);
  FUZZ_CHECK(day.Kept <= day.Failed);
  FUZZ_CHECK(!day.Partial);
  for (std::size_t i = 0; i < day.RefusedKeys.size(); ++i) {
    FUZZ_CHECK(!day.RefusedKeys[i].empty());
    for (std::size_t j = i + 1; j < day.RefusedKeys.size(); ++j) {
      FUZZ_CHECK(day.RefusedKeys[i] != day.RefusedKeys[j]);
    }
  }
  if (const std::size_t feed = text.find('\n'); feed != std::string_view::npos) {
    const auto head = kestrin::CountDeliveries(text.substr(0, feed + 1));
    const auto rest = kestrin::CountDeliveries(text.substr(feed + 1));
    FUZZ_CHECK(day.Failed == head.Failed + rest.Failed);
    FUZZ_CHECK(day.Kept == head.Kept + rest.Kept);
    FUZZ_CHECK(day.Refused == head.Refused + rest.Refused);
  }
  return 0;
}
