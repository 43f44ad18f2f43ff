#include "commands.h"
#include "redirect/memory.h"
#include "setting/setting.h"

namespace kestrin {

delivery::Route SettingsRoute() {
  const setting::App& s = setting::AppSetting;
  delivery::Route route{s.Host,          s.Port,        s.Tls,   s.SpoolPath,       s.SpoolMaxBytes,
                        s.SpoolMaxTries, s.SpoolMaxAge, nullptr, s.SpoolRefusedWait};
  if (!s.SpoolPath.empty()) route.RedirectDir = s.SpoolPath + "/" + std::string(redirect::kDirName);
  return route;
}

}  // namespace kestrin
