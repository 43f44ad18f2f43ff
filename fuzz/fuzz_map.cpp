// MapSection over a parsed document: each section is copied onto a record
// whose fields start out known, so that what changed can be checked.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "setting/ini.h"
#include "setting/map.h"
#include "util/parse_int.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = kestrin::ini::Parse(text);
  if (!file) return 0;
  for (const auto& section : file->sections) {
    kestrin::setting::App app;
    app.Host = "unchanged";
    app.Port = -7;
    kestrin::setting::MapSection(*file, section.name, app);
    FUZZ_CHECK(!app.Host.empty() && app.Host.size() <= (std::size_t{1} << 20) + size);
    const auto* port = section.Find("Port");
    if (port == nullptr) {
      FUZZ_CHECK(app.Port == -7);
    } else if (app.Port != -7) {
      FUZZ_CHECK(kestrin::ParseInt(kestrin::ini::Expand(*file, section, *port)) == app.Port);
    }
    if (section.Find("Host") == nullptr) FUZZ_CHECK(app.Host == "unchanged");
  }
  return 0;
}
