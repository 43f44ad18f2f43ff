/*
 * Builds the run's settings in steps that fall back instead of failing: find the executable, then
 * app.ini beside it, then parse and map section "app". Each error goes to standard error and into
 * Source, and the record keeps its defaults.
 */
#include "setting/setting.h"

#include "logging/stderr_log.h"
#include "setting/locate.h"
#include "setting/map.h"

namespace kestrin::setting {

Loaded Load(const char* executable) {
  Loaded loaded;
  Source& source = loaded.From;
  if (auto path = ExecutablePath(executable)) {
    source.Executable = std::move(*path);
  } else {
    stderrlog::Error(path.error().Message());
    source.Locate = std::move(path.error());
  }
  // With no executable path this becomes "./app.ini", so the working directory is still tried.
  source.Path = SettingsPath(source.Executable);
  auto document = ini::Load(source.Path);
  if (!document) {
    stderrlog::Error("Fail to parse 'app.ini': " + document.error().Message());
    source.Load = std::move(document.error());
    return loaded;
  }
  source.Document = std::move(*document);
  // Mapping text and whole-number fields reports no error, so nothing is
  // written here.
  MapSection(*source.Document, "app", loaded.Settings);
  return loaded;
}

}  // namespace kestrin::setting
