// Item keys that carry a discovered name as their one parameter, written
// byte for byte as the Zabbix server's low-level discovery writes them when
// it expands a prototype whose parameter is the bare macro
// (fusioncube.node.cpu[{#NODE}]): the server finds a value's item by its key
// text alone, so any other spelling of the same parameter is refused.
//
// The server puts an expanded parameter in double quotes, with a backslash
// before each '"', only when it begins with a blank (the ASCII space alone),
// '"' or '[', or holds ',' or ']' anywhere; a parameter that would need the
// quotes and ends with a backslash cannot be written at all (the closing
// quote would read as escaped), and its item is never made. A key must be
// valid UTF-8 and at most 2048 characters long, or the item is not made.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrin::discovery {

// The characters a Zabbix 6.0 item key may hold.
inline constexpr std::size_t kMaxKeyCharacters = 2048;

// `name` as the server writes it in place of a bare macro parameter; an
// error of kind BadInput, saying why, when it cannot be one.
std::expected<std::string, Error> KeyParameter(std::string_view name);

// `stem` followed by "[", `name` as KeyParameter writes it, and "]"; an
// error of kind BadInput, saying why, when the name cannot be a parameter,
// is not valid UTF-8, or makes the key longer than kMaxKeyCharacters.
std::expected<std::string, Error> ItemKey(std::string_view stem, std::string_view name);

}  // namespace kestrin::discovery
