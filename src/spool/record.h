// The bytes of one kept request: its item values, each with its own clock, so
// that a re-sent value is stored under the time of the event that carried it.
//
//   kestrin-spool 1 <count>\n
//   <clock> <ns> <host length> <key length> <value length>\n<host><key><value>\n   (count times)
//   end\n
//
// Texts are carried byte for byte, whatever they hold; the closing "end" line
// tells a whole record from a cut one.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sender/request.h"
#include "util/error.h"

namespace kestrin::spool {

std::string Encode(std::span<const sender::ItemValue> items);

// The item values of a record made by Encode. Fails on anything else,
// a record cut short or with bytes after its end included.
std::expected<std::vector<sender::ItemValue>, Error> Decode(std::string_view record);

}  // namespace kestrin::spool
