// The modes. Each takes the run's context and the whole argument vector:
// position 0 is the program path, 1 the mode, 2 and on the mode's own
// arguments.
#pragma once

#include <string_view>
#include <vector>

#include "context.h"
#include "delivery/delivery.h"

namespace kestrin {

using Args = std::vector<std::string_view>;

// Delivery to the server, with the spool, that the settings name, in the
// run's environment and log, within its bound, with `hold` as the route's
// gate.
delivery::Courier CourierOf(const Context& context, delivery::Gate* hold = nullptr);

// Appends one "ZBXTRAP" record for the alarm in args[2..5] to the trap file.
void Alarm(const Context& context, const Args& args);

// Sends the values of the rules that args[2...] fire to the Zabbix server.
void Monitor(const Context& context, const Args& args);

// Reports on standard output what the settings say and whether the trap file,
// the log directory and the server can be used; sends nothing. Opens the log
// itself, after the settings report, so that a log that cannot be opened is
// one of its findings. Gives the exit status: 0 when all is well, 1 otherwise.
int Check(const Context& context, const Args& args);

// Re-sends the requests kept in the spool; without SpoolPath it does nothing.
void Flush(const Context& context, const Args& args);

// Lists on standard output what the spool keeps, one line per value, plain
// or with args[2] "--json" one JSON object a line; changes nothing and takes
// no lock. Gives the exit status: 0, 1 when the spool cannot be read, 2 for
// arguments it does not know.
int Kept(const Context& context, const Args& args);

}  // namespace kestrin
