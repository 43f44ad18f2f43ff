// The server's answer to a "sender data" request.
//
// A reply is framed like a request ("ZBXD", flags, lengths, body) and its body
// is a JSON object such as
//   {"response":"success","info":"processed: 1; failed: 0; total: 1; seconds spent: 0.000042"}
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace kestrin::sender {

// True when `reply` holds a whole frame: a header and as many body bytes as it
// announces.
bool ReplyComplete(std::string_view reply);

// True once reading the reply can stop: `reply` holds a whole frame, or
// begins with bytes that no frame begins with, so that more bytes would not
// make it a good reply. Zabbix's own sender stops at the end of the frame too:
// a server may keep the connection open after answering.
bool ReplyReadDone(std::string_view reply);

// Nothing when `reply` says that every value was taken. An error when it is
// empty or is not a Zabbix reply (header, length, JSON): BadInput; when it
// answers other than "success": Other, with its "info", or the redirect it
// carries, or that it has no "info"; when it reports "failed: N" with N
// above 0 in its "info", so that the server took the request and refused
// values that it would refuse again: Rejected. The
// server's texts in the error have their control characters escaped
// (EscapeControls), so that a log entry holding them stays one line.
std::optional<Error> CheckReply(std::string_view reply);

// True when `reply` is a trapper's answer other than "success" that speaks
// of the trapper, not of the request: a Zabbix 7.0 server whose data
// collection is paused (its values-per-second limit reached; nothing of
// the request is taken), or a server or proxy shutting down (it answers so
// after it has processed the values, which it may or may not store). The
// same request is taken once it runs again: an outage, not a try of it.
bool OutOfService(std::string_view reply);

// The counts in the "info" of a reply ("processed: 1; failed: 2; total: 3"),
// each nothing when the info does not give it or `reply` is no Zabbix reply.
struct InfoCounts {
  std::optional<std::uint64_t> Processed;
  std::optional<std::uint64_t> Failed;
  std::optional<std::uint64_t> Total;
};
InfoCounts ReplyCounts(std::string_view reply);

// Nothing when `reply` is what a Zabbix trapper (a server's or a proxy's)
// answers a "sender data" request: a Zabbix reply whose "response" is
// "success". Otherwise what the peer did instead, in plain words for the
// operator, its bytes quoted and cut short: Unreachable when it closed
// without a byte; Rejected for a Zabbix reply that did not take the request;
// BadInput for bytes that are no trapper's reply, a Zabbix agent's
// ("ZBX_NOTSUPPORTED", what an agent answers what is no item key to it) named as
// such:
//   it answered as a Zabbix agent does ("ZBX_NOTSUPPORTED\x00Invalid item key format."): ...
std::optional<Error> NotTrapperReply(std::string_view reply);

}  // namespace kestrin::sender
