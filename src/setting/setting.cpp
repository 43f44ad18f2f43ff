#include "setting/setting.h"

#include "logging/stderr_log.h"
#include "setting/locate.h"
#include "setting/map.h"
#include "util/constinit.h"

namespace kestrin::setting {

App AppSetting;

namespace {

// What Setup found; `cfg`, the loaded settings document, is its Document,
// absent when loading failed.
KESTRIN_CONSTINIT Source source;
std::optional<ini::File>& cfg = source.Document;

// Fills `record` from section `section` of the loaded document. Mapping text
// and whole-number fields reports no error, so nothing is written here.
void mapTo(std::string_view section, App& record) {
  if (cfg) MapSection(*cfg, section, record);
}

}  // namespace

void Setup() {
  if (auto path = ExecutablePath("/proc/self/exe")) {
    source.Executable = std::move(*path);
  } else {
    stderrlog::Error(path.error().Message());
    source.Locate = std::move(path.error());
  }
  source.Path = SettingsPath(source.Executable);
  auto loaded = ini::Load(source.Path);
  if (!loaded) {
    stderrlog::Error("Fail to parse 'app.ini': " + loaded.error().Message());
    source.Load = std::move(loaded.error());
    return;
  }
  cfg = std::move(*loaded);
  mapTo("app", AppSetting);
}

const Source& Read() { return source; }

}  // namespace kestrin::setting
