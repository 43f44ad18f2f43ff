// The alarm mode's pieces that are worth testing on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/log.h"
#include "util/error.h"

namespace kestrin {

// What HexToStr gives: the decoded text, or on failure the text as passed
// together with the decoder's error.
struct HexText {
  std::string text;
  std::optional<Error> error;
};

// Decodes one hexadecimal argument of an alarm after removing its blanks
// (U+0020 only). A failure writes a DEBUG entry with the argument and an ERROR
// entry with the decoder's error to `log`.
HexText HexToStr(logging::Log& log, std::string_view text);

}  // namespace kestrin
