#include "discovery/template_yaml.h"

#include <cstdint>
#include <optional>

#include "util/utf8.h"

namespace kestrin::discovery {
namespace {

Error bad(std::size_t line, std::string_view why) {
  return Error("line " + std::to_string(line) + ": " + std::string(why), Error::Kind::BadInput);
}

std::size_t indentOf(std::string_view line) {
  const std::size_t at = line.find_first_not_of(' ');
  return at == std::string_view::npos ? line.size() : at;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool blankOrComment(std::string_view line) {
  const std::string_view text = trimmed(line);
  return text.empty() || text.front() == '#';
}

// A plain scalar ends where a comment begins: a '#' after a blank.
std::string_view plainScalar(std::string_view value) {
  const std::size_t comment = value.find(" #");
  return trimmed(value.substr(0, comment));
}

// The lines of the file, read one after another.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // The next line without its line feed (and carriage return); false at the end.
  bool Next(std::string_view& line) {
    if (text_.empty()) return false;
    const std::size_t feed = text_.find('\n');
    line = text_.substr(0, feed);
    text_.remove_prefix(feed == std::string_view::npos ? text_.size() : feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number_;
    return true;
  }

  std::size_t Number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t number_ = 0;
};

// One escape of a double-quoted scalar, `text` just past its backslash;
// how many bytes of `text` it took, or nothing when it is none YAML knows.
std::optional<std::size_t> unescape(std::string_view text, std::string& out) {
  if (text.empty()) return std::nullopt;
  const auto hex = [&](std::size_t digits) -> std::optional<std::size_t> {
    if (text.size() < 1 + digits) return std::nullopt;
    std::uint32_t code = 0;
    for (std::size_t i = 1; i <= digits; ++i) {
      const char c = text[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      code = code * 16 + static_cast<std::uint32_t>(d);
    }
    if (code > 0x10ffff) return std::nullopt;
    utf8::AppendRune(out, code);
    return 1 + digits;
  };
  switch (text.front()) {
    case '\\':
    case '"':
    case '/':
    case ' ':
      out.push_back(text.front());
      return 1;
    case 'n':
      out.push_back('\n');
      return 1;
    case 't':
      out.push_back('\t');
      return 1;
    case 'r':
      out.push_back('\r');
      return 1;
    case '0':
      out.push_back('\0');
      return 1;
    case 'x':
      return hex(2);
    case 'u':
      return hex(4);
    case 'U':
      return hex(8);
    default:
      return std::nullopt;
  }
}

// The quoted scalar that `value` begins with (at its quote), read on over
// the next lines until its closing quote: a line break folds to a blank, or
// to a line feed for each empty line after it, as YAML folds them; an
// escaped one (a double-quoted line ending in a backslash) to nothing. What
// follows the closing quote on its line goes to `after`.
std::expected<std::string, Error> quoted(std::string_view value, Lines& lines,
                                         std::string_view& after) {
  const char quote = value.front();
  std::string out;
  std::string_view rest = value.substr(1);
  for (;;) {
    bool escapedBreak = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote == '\'' && c == '\'') {
        if (i + 1 < rest.size() && rest[i + 1] == '\'') {
          out.push_back('\'');
          ++i;
          continue;
        }
        after = rest.substr(i + 1);
        return out;
      }
      if (quote == '"' && c == '"') {
        after = rest.substr(i + 1);
        return out;
      }
      if (quote == '"' && c == '\\') {
        if (i + 1 == rest.size()) {
          escapedBreak = true;
          break;
        }
        const auto took = unescape(rest.substr(i + 1), out);
        if (!took) return std::unexpected(bad(lines.Number(), "an escape YAML does not know"));
        i += *took;
        continue;
      }
      out.push_back(c);
    }
    if (!escapedBreak) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    }
    std::size_t empties = 0;
    for (;;) {
      if (!lines.Next(rest)) return std::unexpected(bad(lines.Number(), "a quote never closed"));
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      if (!rest.empty()) break;
      ++empties;
    }
    if (empties > 0) {
      out.append(empties, '\n');
    } else if (!escapedBreak) {
      out.push_back(' ');
    }
  }
}

// A mapping under way: where its keys begin, and its name and key so far.
struct Frame {
  std::size_t Indent = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Key;
  bool Taken = false;
};

}  // namespace

std::expected<std::vector<PrototypeText>, Error> ReadPrototypes(std::string_view yaml) {
  std::vector<PrototypeText> out;
  std::vector<Frame> frames;
  Lines lines(yaml);
  // Lines indented deeper than this belong to the value of the key before
  // (a block scalar, a plain scalar over several lines): passed over.
  std::optional<std::size_t> within;
  std::string_view line;
  while (lines.Next(line)) {
    const std::size_t indent = indentOf(line);
    if (within) {
      if (trimmed(line).empty() || indent > *within) continue;
      within.reset();
    }
    if (blankOrComment(line)) continue;
    std::string_view rest = line.substr(indent);
    std::size_t column = indent;
    std::optional<std::size_t> item;  // the column of a "- " that begins a sequence item
    while (rest == "-" || rest.starts_with("- ")) {
      if (!item) item = column;
      const std::size_t skip = rest == "-" ? 1 : 1 + rest.substr(1).find_first_not_of(' ');
      column += std::min(skip, rest.size());
      rest.remove_prefix(std::min(skip, rest.size()));
    }
    while (!frames.empty() && frames.back().Indent > (item ? *item : column)) frames.pop_back();
    if (rest.empty()) continue;
    std::size_t colon = rest.find(": ");
    if (rest.ends_with(':')) colon = std::min(colon, rest.size() - 1);
    if (colon == std::string_view::npos || rest.front() == '\'' || rest.front() == '"') {
      // A scalar in a sequence, or text that is no key: read a quoted one
      // whole so that its lines are not taken for keys.
      if (rest.front() == '\'' || rest.front() == '"') {
        std::string_view after;
        if (auto text = quoted(rest, lines, after); !text) return std::unexpected(text.error());
      }
      within = column;
      continue;
    }
    const std::string_view key = trimmed(rest.substr(0, colon));
    const std::string_view value = trimmed(rest.substr(colon + 1));
    if (frames.empty() || frames.back().Indent != column || item)
      frames.push_back(Frame{column, std::nullopt, std::nullopt, false});
    Frame& frame = frames.back();
    if (value.empty()) continue;  // a mapping or sequence follows, deeper
    within = column;
    if (value.front() == '|' || value.front() == '>') continue;
    std::string scalar;
    if (value.front() == '\'' || value.front() == '"') {
      std::string_view after;
      auto text = quoted(value, lines, after);
      if (!text) return std::unexpected(text.error());
      if (!blankOrComment(after)) {
        return std::unexpected(bad(lines.Number(), "text after a quoted scalar"));
      }
      scalar = std::move(*text);
    } else {
      scalar = std::string(plainScalar(value));
    }
    if (key == "name") {
      frame.Name = std::move(scalar);
    } else if (key == "key") {
      frame.Key = std::move(scalar);
    }
    if (!frame.Taken && frame.Name && frame.Key && frame.Key->find("{#") != std::string::npos) {
      frame.Taken = true;
      out.push_back({*frame.Key, *frame.Name});
    }
  }
  return out;
}

}  // namespace kestrin::discovery
