// Delivery of the commands' requests to the server (or HA cluster) that the
// settings name, with the spool behind it when SpoolPath is set: a request
// that could not be delivered is kept, and kept requests are re-sent by later
// runs. Without SpoolPath nothing is kept and nothing is re-sent.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "sender/request.h"
#include "sender/sender.h"
#include "util/error.h"

namespace kestrin {

// Whether a request that failed with `failure` is worth keeping for a later
// run: not when the server took it and refused values (Rejected), nor when
// one side refused the other (Refused), since a later try would meet the
// same; an outage and every other failure are.
bool WorthKeeping(const Error& failure);

// The server as the settings name it: Host, Port and the TLS keys.
sender::ZabbixSender Server();

// Delivers `request` to Host (each node of a cluster in turn) and Port.
// Nothing when the server took it whole.
std::optional<Error> Deliver(const sender::SenderRequest& request,
                             const sender::Limits& limits = {});

// With a spool, keeps the items of a request that did not reach the server,
// writes the ERROR entry of `failure` saying so (or why it could not be
// kept), and trims the spool to SpoolMaxBytes, and gives true. Without one it
// does nothing and gives false.
bool KeepUndelivered(const Error& failure, const std::vector<sender::ItemValue>& items);

// Re-sends the kept requests, oldest first, each with its own item clocks and
// a request clock of now, until the spool is empty, a request is not
// delivered, or `bound` has passed. With `always`, the INFO entry with the
// number of values re-sent is written even when it is 0.
void Resend(std::chrono::milliseconds bound, bool always);

}  // namespace kestrin
