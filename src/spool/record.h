// The bytes of one kept request: its item values, each with its own clock, so
// that a re-sent value is stored under the time of the event that carried it.
//
//   kestrin-spool 1 <count>\n
//   <clock> <ns> <host length> <key length> <value length>\n<host><key><value>\n   (count times)
//   end\n
//
// A request that carries marks (how often the server answered it other than
// "success", the time before which it is not worth sending) begins instead
// with
//
//   kestrin-spool 2 <count> <tries> <not before>\n
//
// and goes on as above. A request without marks is always written in the
// first form, so that what older builds kept and what they read stays the
// same; they refuse the second form as a record with no header.
//
// Texts are carried byte for byte, whatever they hold; the closing "end" line
// tells a whole record from a cut one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sender/request.h"
#include "util/error.h"

namespace kestrin::spool {

// What a kept request carries beside its values.
struct Marks {
  std::int64_t Tries = 0;      // answers by the server that did not take it
  std::int64_t NotBefore = 0;  // wall-clock seconds before which it is not sent; 0: none

  bool Empty() const { return Tries == 0 && NotBefore == 0; }
  bool operator==(const Marks&) const = default;
};

struct Record {
  std::vector<sender::ItemValue> Items;
  Marks Marked;
};

std::string Encode(std::span<const sender::ItemValue> items, const Marks& marks = {});

// The item values and marks of a record made by Encode, of either form.
// Fails on anything else, a record cut short or with bytes after its end
// included, and on marks below zero.
std::expected<Record, Error> DecodeRecord(std::string_view record);

// The item values alone of a record made by Encode.
std::expected<std::vector<sender::ItemValue>, Error> Decode(std::string_view record);

}  // namespace kestrin::spool
