#include "commands.h"
#include "redirect/memory.h"

namespace kestrin {
namespace {

// The server and the spool as the settings name them, for delivery.
delivery::Route routeOf(const setting::App& s) {
  delivery::Route route{s.Host,          s.Port,          s.Tls,         s.SpoolPath,
                        s.SpoolMaxBytes, s.SpoolMaxTries, s.SpoolMaxAge, s.SpoolRefusedWait};
  if (!s.SpoolPath.empty()) route.RedirectDir = s.SpoolPath + "/" + std::string(redirect::kDirName);
  return route;
}

}  // namespace

delivery::Courier CourierOf(const Context& context, delivery::Gate* hold) {
  delivery::Route route = routeOf(context.Settings);
  route.Hold = hold;
  return delivery::Courier(std::move(route), context.Env, context.Log, context.Limits);
}

}  // namespace kestrin
