#include "setting/setting.h"

#include <optional>

#include "setting/locate.h"
#include "setting/map.h"
#include "util/ini.h"
#include "util/stderr_log.h"

namespace kestrin::setting {

App AppSetting;

namespace {

// The loaded settings document; absent when loading failed.
std::optional<ini::File> cfg;

// Fills `record` from section `section` of the loaded document. Mapping text
// and whole-number fields reports no error, so nothing is written here.
void mapTo(std::string_view section, App& record) {
  if (cfg) MapSection(*cfg, section, record);
}

}  // namespace

void Setup() {
  std::string exe;
  if (auto path = ExecutablePath("/proc/self/exe")) {
    exe = std::move(*path);
  } else {
    stderrlog::Error(path.error().Message());
  }
  auto loaded = ini::Load(SettingsPath(exe));
  if (!loaded) {
    stderrlog::Error("Fail to parse 'app.ini': " + loaded.error().Message());
    return;
  }
  cfg = std::move(*loaded);
  mapTo("app", AppSetting);
}

}  // namespace kestrin::setting
