// The Zabbix sender client: one request over one TCP connection of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "sender/request.h"
#include "util/error.h"

namespace kestrin::sender {

// How long an exchange may take. The connect limit covers the connection
// attempt alone; the idle limit ends a write or a read that makes no progress
// for that long, so a server that accepts and never answers cannot hang the run.
struct Limits {
  std::chrono::milliseconds Connect{5000};
  std::chrono::milliseconds Idle{5000};
  std::size_t ReplyCap = 64 * 1024;  // reading stops once this much has arrived
};

struct ZabbixSender {
  std::string Host;
  std::int64_t Port = 0;

  // Resolves "Host:Port" anew, connects, writes the whole frame of `request`,
  // reads the reply until the server closes the connection, and closes it.
  // Gives every byte of the reply (at most limits.ReplyCap), or the failure of
  // the first step that failed.
  std::expected<std::string, Error> Deliver(const SenderRequest& request,
                                            const Limits& limits = {}) const;

  // Resolves "Host:Port" and connects within limits.Connect, then closes the
  // connection without sending anything. Gives the address connected to
  // ("127.0.0.1:10051"), or the failure of the step that failed.
  std::expected<std::string, Error> Reach(const Limits& limits = {}) const;
};

}  // namespace kestrin::sender
