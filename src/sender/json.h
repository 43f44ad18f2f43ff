// JSON for the sender: the text of its requests, and the reading of the
// server's replies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::sender {

// Appends `text` as a JSON string, quotes included. Quote and backslash get a
// backslash, tab, line feed and carriage return their letters, other control
// bytes \u00XX in lower-case hex, & < > their \u escapes (the server side may
// embed values in HTML), U+2028 and U+2029 their \u escapes, and every byte
// that is not part of a valid UTF-8 sequence \ufffd. Everything else, 0x7F
// and valid non-ASCII included, is copied unchanged.
void AppendJsonString(std::string& out, std::string_view text);

// Appends `number` as a JSON integer in decimal.
void AppendJsonInt(std::string& out, std::int64_t number);

// Reads `text` as one JSON object (blanks around it allowed) and sets
// values[i] to the member named names[i] when that member's value is a
// string, unescaped ("\\u" escapes as UTF-8, a lone surrogate as U+FFFD);
// the last of a repeated name wins, other members are checked and skipped.
// False when `text` is not one valid JSON object (nesting deeper than 64
// levels counts as invalid); `values` may then be partly set.
bool ReadObjectStrings(std::string_view text, std::span<const std::string_view> names,
                       std::span<std::optional<std::string>> values);

// As ReadObjectStrings, but values[i] is the text of member names[i] as it
// stands in `text`, whatever its type ("{\"a\":1}", "12", "true", "\"x\"").
bool ReadObjectMembers(std::string_view text, std::span<const std::string_view> names,
                       std::span<std::optional<std::string>> values);

}  // namespace kestrin::sender
