#include "commands.h"
#include "setting/setting.h"

namespace kestrin {

delivery::Route SettingsRoute() {
  const setting::App& s = setting::AppSetting;
  return delivery::Route{s.Host,        s.Port,          s.Tls,
                         s.SpoolPath,   s.SpoolMaxBytes, s.SpoolMaxTries,
                         s.SpoolMaxAge, nullptr,         s.SpoolRefusedWait};
}

}  // namespace kestrin
