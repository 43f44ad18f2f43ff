/*
 * Builds item keys that carry one discovered name as their parameter, and reads the name back from
 * such keys. ParameterOf checks that the name is UTF-8 through CharactersOf and quotes it through
 * KeyParameter. It counts the characters of the result once, so ItemKey only adds the stem and
 * brackets and checks the total against kMaxKeyCharacters. NameInKey goes the other way: it strips
 * the stem, any lower-case words and the brackets, then unquotes. It refuses any spelling that
 * ItemKey would not have written for that name.
 */
#include "discovery/key.h"

#include <optional>

#include "util/utf8.h"

namespace kestrin::discovery {
namespace {

// True when the first byte is a blank, '"' or '[', or when ',' or ']' occurs anywhere. An empty
// name stays bare, and so does "in[side", but "a,b" needs quotes.
bool needsQuotes(std::string_view name) {
  if (!name.empty() && (name.front() == ' ' || name.front() == '"' || name.front() == '[')) {
    return true;
  }
  return name.find_first_of(",]") != std::string_view::npos;
}

}  // namespace

std::optional<std::size_t> CharactersOf(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    std::size_t width = 1;
    // A byte below 0x80 is one character and needs no decoding, so only the other bytes reach
    // DecodeRune.
    if (byte >= 0x80) {
      const utf8::Rune rune = utf8::DecodeRune(text);
      // A RuneError of width 1 is taken as a byte that decodes to nothing, and the whole text is
      // refused.
      if (rune.value == utf8::RuneError && rune.width == 1) return std::nullopt;
      width = rune.width;
    }
    text.remove_prefix(width);
    ++count;
  }
  return count;
}

std::expected<std::string, Error> KeyParameter(std::string_view name) {
  if (!needsQuotes(name)) return std::string(name);
  // This is checked only when quotes are needed: "tail\\" is written bare, while "x,y\\" is
  // refused.
  if (name.ends_with('\\')) {
    return std::unexpected(
        Error("it needs double quotes in an item key (it begins with a blank, '\"' or '[', or "
              "holds ',' or ']') and ends with a backslash, which would escape the closing quote",
              Error::Kind::BadInput));
  }
  std::string quoted = "\"";
  for (const char c : name) {
    // Only '"' gets a backslash; other backslashes are copied as they are, so "x\\y,z" becomes
    // "\"x\\y,z\"".
    if (c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::expected<Parameter, Error> ParameterOf(std::string_view name) {
  const auto count = CharactersOf(name);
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
  // The 2 is for the brackets. With the stem "fusioncube.pool" (15), a name of 2031 characters
  // gives exactly 2048 and passes, and one of 2032 is refused.
  const std::size_t length = utf8::RuneCount(stem) + parameter.Characters + 2;
  if (length > kMaxKeyCharacters) {
    return std::unexpected(Error("its item key " + std::string(stem) + "[...] would be " +
                                     std::to_string(length) + " characters long, more than " +
                                     std::to_string(kMaxKeyCharacters) + " that a key may hold",
                                 Error::Kind::BadInput));
  }
  std::string key;
  // This reserves bytes, while the limit above counts characters.
  key.reserve(stem.size() + parameter.Text.size() + 2);
  key.append(stem).append("[").append(parameter.Text).append("]");
  return key;
}

std::expected<std::string, Error> ItemKey(std::string_view stem, std::string_view name) {
  auto parameter = ParameterOf(name);
  if (!parameter) return std::unexpected(std::move(parameter.error()));
  return ItemKey(stem, *parameter);
}

std::optional<std::string> NameInKey(std::string_view key, std::string_view stem) {
  // rest is what lies between the stem and the final ']'.
  if (!key.starts_with(stem) || !key.ends_with(']')) return std::nullopt;
  std::string_view rest = key.substr(stem.size(), key.size() - stem.size() - 1);
  if (rest.starts_with('.')) {
    // The words between the stem and the parameter: ".cpu", ".disk.perct".
    const std::size_t open = rest.find('[');
    // The words may hold only '.' and lower-case ASCII letters, so "fusioncube.node.CPU[x]" gives
    // nothing.
    if (open == std::string_view::npos ||
        rest.substr(0, open).find_first_not_of(".abcdefghijklmnopqrstuvwxyz") !=
            std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(open);
  }
  if (!rest.starts_with('[')) return std::nullopt;
  rest.remove_prefix(1);
  if (!rest.starts_with('"')) {
    // A bare parameter must be one that ItemKey writes bare, so an unquoted "a,b" gives nothing.
    if (needsQuotes(rest)) return std::nullopt;
    return std::string(rest);
  }
  // The size check keeps a lone '"' from serving as both the opening and the closing quote.
  if (rest.size() < 2 || !rest.ends_with('"')) return std::nullopt;
  rest = rest.substr(1, rest.size() - 2);
  std::string name;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '"') return std::nullopt;  // only \" stands for a quote
    // A backslash that is not followed by '"' is kept as an ordinary character.
    if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '"') ++i;
    name.push_back(rest[i]);
  }
  // "\"bare\"" gives nothing, because that name would never have been quoted.
  if (!needsQuotes(name)) return std::nullopt;  // ItemKey writes it bare
  return name;
}

}  // namespace kestrin::discovery
