// Whole numbers written the way Go source writes integer literals.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrin {

// Reads `text` as a signed 64-bit integer: an optional sign, then "0x"/"0X"
// for base 16, "0o"/"0O" or a leading "0" for base 8, "0b"/"0B" for base 2,
// base 10 otherwise, with underscores allowed only between digits or after
// a base prefix. Nothing for any other text or a value out of range.
std::optional<std::int64_t> ParseInt(std::string_view text);

}  // namespace kestrin
