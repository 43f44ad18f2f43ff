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

// What became of one request: no failure when the server took it whole;
// Reached when the server answered that it took the request, even if it
// refused some of its values ("failed: N"), which would be refused again.
struct Outcome {
  std::optional<Error> Failure;
  bool Reached = false;
};

// The server as the settings name it: Host, Port and the TLS keys.
sender::ZabbixSender Server();

// Delivers `request` to Host (each node of a cluster in turn) and Port.
Outcome Deliver(const sender::SenderRequest& request, const sender::Limits& limits = {});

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
