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
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrin::discovery {

// The characters a Zabbix 6.0 item key may hold.
inline constexpr std::size_t kMaxKeyCharacters = 2048;

// The characters of `text`, or nothing when it is not valid UTF-8.
std::optional<std::size_t> CharactersOf(std::string_view text);

// `name` as the server writes it in place of a bare macro parameter; an
// error of kind BadInput, saying why, when it cannot be one.
std::expected<std::string, Error> KeyParameter(std::string_view name);

// A name made ready for the keys of one rule: checked and quoted once.
struct Parameter {
  std::string Text;        // as KeyParameter writes it
  std::size_t Characters;  // in Text
};

// `name` as a parameter; an error of kind BadInput, saying why, when it is
// not valid UTF-8 or cannot be a parameter.
std::expected<Parameter, Error> ParameterOf(std::string_view name);

// `stem` followed by "[", the parameter and "]"; an error of kind BadInput
// when that is longer than kMaxKeyCharacters.
std::expected<std::string, Error> ItemKey(std::string_view stem, const Parameter& parameter);

// ItemKey of ParameterOf(name).
std::expected<std::string, Error> ItemKey(std::string_view stem, std::string_view name);

// The name that `key` carries when it has the form ItemKey gives for a key
// beginning with `stem`, a '[' or a '.' and more of the key's words, then
// the parameter ("fusioncube.node.cpu[\"CNA,10\"]" gives CNA,10 for the
// stem "fusioncube.node"); nothing for any other key.
std::optional<std::string> NameInKey(std::string_view key, std::string_view stem);

}  // namespace kestrin::discovery
