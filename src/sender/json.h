// JSON text for the sender's requests.
#pragma once

#include <cstdint>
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

}  // namespace kestrin::sender
