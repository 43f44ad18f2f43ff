#include "commands.h"

namespace kestrin {

delivery::Route RouteOf(const setting::App& s) {
  return delivery::Route{s.Host,          s.Port,          s.Tls,         s.SpoolPath,
                         s.SpoolMaxBytes, s.SpoolMaxTries, s.SpoolMaxAge, s.SpoolRefusedWait};
}

delivery::Courier CourierOf(const Context& context, delivery::Gate* hold) {
  delivery::Route route = RouteOf(context.Settings);
  route.Hold = hold;
  return delivery::Courier(std::move(route), context.Env, context.Log, context.Limits);
}

}  // namespace kestrin
