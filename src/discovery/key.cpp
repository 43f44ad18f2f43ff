#include "discovery/key.h"

#include <optional>

#include "util/utf8.h"

namespace kestrin::discovery {
namespace {

bool needsQuotes(std::string_view name) {
  if (!name.empty() && (name.front() == ' ' || name.front() == '"' || name.front() == '[')) {
    return true;
  }
  return name.find_first_of(",]") != std::string_view::npos;
}

// The characters of `text`, or nothing when it is not valid UTF-8.
std::optional<std::size_t> characters(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    std::size_t width = 1;
    if (byte >= 0x80) {
      const utf8::Rune rune = utf8::DecodeRune(text);
      if (rune.value == utf8::RuneError && rune.width == 1) return std::nullopt;
      width = rune.width;
    }
    text.remove_prefix(width);
    ++count;
  }
  return count;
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

std::expected<Parameter, Error> ParameterOf(std::string_view name) {
  const auto count = characters(name);
  if (!count) {
    return std::unexpected(
        Error("it is not valid UTF-8, which an item key must be", Error::Kind::BadInput));
  }
  auto text = KeyParameter(name);
  if (!text) return std::unexpected(std::move(text.error()));
  // Quoting adds two quotes and a backslash before each '"'.
  const std::size_t added = text->size() - name.size();
  return Parameter{std::move(*text), *count + added};
}

std::expected<std::string, Error> ItemKey(std::string_view stem, const Parameter& parameter) {
  const std::size_t length = utf8::RuneCount(stem) + parameter.Characters + 2;
  if (length > kMaxKeyCharacters) {
    return std::unexpected(Error("its item key " + std::string(stem) + "[...] would be " +
                                     std::to_string(length) + " characters long, more than " +
                                     std::to_string(kMaxKeyCharacters) + " that a key may hold",
                                 Error::Kind::BadInput));
  }
  std::string key;
  key.reserve(stem.size() + parameter.Text.size() + 2);
  key.append(stem).append("[").append(parameter.Text).append("]");
  return key;
}

std::expected<std::string, Error> ItemKey(std::string_view stem, std::string_view name) {
  auto parameter = ParameterOf(name);
  if (!parameter) return std::unexpected(std::move(parameter.error()));
  return ItemKey(stem, *parameter);
}

}  // namespace kestrin::discovery
