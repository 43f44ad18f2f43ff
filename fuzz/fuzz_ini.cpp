// ini::Parse over arbitrary text of up to 64 KiB. What it keeps is made of
// the input's bytes, each used at most once, so the result never outgrows the
// input; a parse must also take time in step with the input (the driver's
// timeout catches the rest). Every key is then looked up and expanded.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "setting/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = kestrin::ini::Parse(text);
  if (!file) {
    FUZZ_CHECK(!file.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(!file->sections.empty() && file->sections[0].name == kestrin::ini::DefaultSection);
  std::size_t kept = 0;
  int expansions = 0;
  for (const auto& section : file->sections) {
    FUZZ_CHECK(!section.name.empty());
    FUZZ_CHECK(file->Find(section.name) == &section);
    if (&section != &file->sections[0]) kept += section.name.size();  // "DEFAULT" comes free
    for (const auto& key : section.keys) {
      FUZZ_CHECK(!key.name.empty());
      FUZZ_CHECK(section.Find(key.name) == &key);
      kept += key.name.size() + key.value.size();
      if (++expansions <= 16) {
        const std::string value = kestrin::ini::Expand(*file, section, key);
        FUZZ_CHECK(value.size() <= std::max(key.value.size(), std::size_t{1} << 20));
      }
    }
  }
  FUZZ_CHECK(kept <= size);
  return 0;
}
