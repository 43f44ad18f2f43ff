// A kept request read back from the spool, whatever the file holds: one
// written by hand, torn by a crash, or planted. A record that decodes holds
// no more than its bytes, carries no mark below zero, and is written again
// (Encode) as a record that decodes to the same values and marks.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "spool/record.h"

namespace {

bool same(const kestrin::spool::Record& a, const kestrin::spool::Record& b) {
  if (!(a.Marked == b.Marked) || a.Items.size() != b.Items.size()) return false;
  for (std::size_t i = 0; i < a.Items.size(); ++i) {
    const auto& x = a.Items[i];
    const auto& y = b.Items[i];
    if (x.Host != y.Host || x.Key != y.Key || x.Value != y.Value || x.Clock != y.Clock ||
        x.Ns != y.Ns) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = kestrin::spool::DecodeRecord(text);
  if (!record) {
    FUZZ_CHECK(record.error().Message().starts_with("kept request: "));
    return 0;
  }
  FUZZ_CHECK(record->Marked.Tries >= 0 && record->Marked.NotBefore >= 0);
  std::size_t bytes = 0;
  for (const auto& item : record->Items)
    bytes += item.Host.size() + item.Key.size() + item.Value.size();
  FUZZ_CHECK(bytes <= size);
  const auto again =
      kestrin::spool::DecodeRecord(kestrin::spool::Encode(record->Items, record->Marked));
  FUZZ_CHECK(again && same(*again, *record));
  return 0;
}
