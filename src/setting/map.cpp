#include "setting/map.h"

#include "util/parse_int.h"

namespace kestrin::setting {
namespace {

void setText(const ini::File& file, const ini::Section& section, std::string_view name,
             std::string& field) {
  if (const ini::Key* key = section.Find(name)) {
    std::string value = ini::Expand(file, section, *key);
    if (!value.empty()) field = std::move(value);
  }
}

}  // namespace

void MapSection(const ini::File& file, std::string_view name, App& app) {
  const ini::Section* section = file.Find(name);
  if (section == nullptr) return;
  setText(file, *section, "Debug", app.Debug);
  setText(file, *section, "TrapFile", app.TrapFile);
  setText(file, *section, "Host", app.Host);
  if (const ini::Key* key = section->Find("Port")) {
    if (const auto port = ParseInt(ini::Expand(file, *section, *key))) app.Port = *port;
  }
  setText(file, *section, "LogSavePath", app.LogSavePath);
}

}  // namespace kestrin::setting
