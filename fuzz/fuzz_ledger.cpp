// The spool's counts read back from their file, whatever it holds. Counts
// that parse are exactly the text written for them, so that a torn or
// altered line is never taken for counts; and any counts, written, parse
// back the same.
#include <fuzzer/FuzzedDataProvider.h>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "spool/ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrin::spool::Counts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto counts = kestrin::spool::ParseCounts(text)) {
    const auto written = kestrin::spool::CountsText(*counts);
    FUZZ_CHECK(text == std::string_view(written.data(), written.size()));
  }
  FuzzedDataProvider in(data, size);
  Counts counts;
  counts.Bytes = in.ConsumeIntegral<std::uint64_t>();
  counts.Files = in.ConsumeIntegral<std::uint64_t>();
  counts.Changes = in.ConsumeIntegral<std::uint64_t>();
  counts.OrderAt = in.ConsumeIntegral<std::uint64_t>();
  counts.Pending = in.ConsumeBool();
  const auto written = kestrin::spool::CountsText(counts);
  const std::string_view line(written.data(), written.size());
  FUZZ_CHECK(line.back() == '\n' && line.find('\n') == line.size() - 1);
  FUZZ_CHECK(kestrin::spool::ParseCounts(line) == counts);
  // One byte changed is never the same counts: the check value or the
  // layout gives it away.
  if (const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, line.size() - 1);
      in.remaining_bytes() > 0) {
    auto altered = written;
    const char by = static_cast<char>(in.ConsumeIntegralInRange<int>(1, 255));
    altered[at] = static_cast<char>(altered[at] ^ by);
    const auto parsed =
        kestrin::spool::ParseCounts(std::string_view(altered.data(), altered.size()));
    FUZZ_CHECK(!parsed || !(*parsed == counts));
  }
  return 0;
}
