// What a mode works with, made once by the run and handed down: the
// settings as loaded, where they came from, the day's log, the
// environment (clocks, transports, the caller's rights on files) and the
// bound of one exchange with the server. A test makes one over fakes.
#pragma once

#include "env/env.h"
#include "logging/log.h"
#include "sender/sender.h"
#include "setting/setting.h"

namespace kestrin {

struct Context {
  const setting::App& Settings;
  const setting::Source& From;
  logging::Log& Log;
  env::Env& Env;
  // Each exchange with the server ends within Limits.Request, 10 s.
  sender::Limits Limits{};
};

}  // namespace kestrin
