#include "discovery/key.h"

#include "util/utf8.h"

namespace kestrin::discovery {
namespace {

bool needsQuotes(std::string_view name) {
  if (!name.empty() && (name.front() == ' ' || name.front() == '"' || name.front() == '[')) {
    return true;
  }
  return name.find_first_of(",]") != std::string_view::npos;
}

bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    const utf8::Rune rune = utf8::DecodeRune(text);
    if (rune.value == utf8::RuneError && rune.width == 1) return false;
    text.remove_prefix(rune.width);
  }
  return true;
}

}  // namespace

std::expected<std::string, Error> KeyParameter(std::string_view name) {
  if (!needsQuotes(name)) return std::string(name);
  if (name.ends_with('\\')) {
    return std::unexpected(
        Error("it needs double quotes in an item key (it begins with a blank, '\"' or '[', or "
              "holds ',' or ']') and ends with a backslash, which would escape the closing quote",
              Error::Kind::BadInput));
  }
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::expected<std::string, Error> ItemKey(std::string_view stem, std::string_view name) {
  if (!validUtf8(name)) {
    return std::unexpected(
        Error("it is not valid UTF-8, which an item key must be", Error::Kind::BadInput));
  }
  auto parameter = KeyParameter(name);
  if (!parameter) return std::unexpected(std::move(parameter.error()));
  std::string key(stem);
  key.append("[").append(*parameter).append("]");
  if (const std::size_t characters = utf8::RuneCount(key); characters > kMaxKeyCharacters) {
    return std::unexpected(Error("its item key " + std::string(stem) + "[...] would be " +
                                     std::to_string(characters) + " characters long, more than " +
                                     std::to_string(kMaxKeyCharacters) + " that a key may hold",
                                 Error::Kind::BadInput));
  }
  return key;
}

}  // namespace kestrin::discovery
