// A discovery registry file read back, whatever it holds: one written by an
// older build, torn, or planted. A file that parses keeps the bound on its
// lists, and is written again (Render) as a file that parses to the same
// registry.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "discovery/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The seeds are node-a's files.
  const auto registry = kestrin::discovery::Parse(text, "node-a");
  if (!registry) return 0;
  for (const auto& list : registry->Lists) {
    FUZZ_CHECK(list.Names.size() <= kestrin::discovery::kMaxNames);
  }
  const auto again = kestrin::discovery::Parse(kestrin::discovery::Render(*registry), "node-a");
  FUZZ_CHECK(again && *again == *registry);
  return 0;
}
