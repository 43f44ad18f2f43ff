#include "setting/ini.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include "util/fd.h"
#include "util/open_file.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace kestrin::ini {
namespace {

using utf8::TrimLeftSpace;
using utf8::TrimSpace;

// What stands between a key and its value.
constexpr char kEquals = '=';
constexpr char kColon = ':';

// Where the first `a` or `b` in `text` is, from `from` on; npos when there is
// none. A look at each byte: find_first_of would ask memchr of its set at
// every one.
std::size_t findEither(std::string_view text, char a, char b, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == a || text[i] == b) return i;
  }
  return std::string_view::npos;
}

// Expansion stops once a value would grow past this size: references that
// name each other twice over double the value at every step, and 99 steps of
// that would exhaust memory long before the step limit.
constexpr std::size_t MaxExpanded = std::size_t{1} << 20;

// Hands out the lines of a document, each with its line feed. Like a reader
// that meets the end of its input, it reports the end only once a line
// without a line feed (possibly empty) has been given out.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  std::string_view Next() {
    const std::size_t nl = rest_.find('\n');
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = rest_;
      rest_ = {};
      end_ = true;
    } else {
      line = rest_.substr(0, nl + 1);
      rest_.remove_prefix(nl + 1);
    }
    return line;
  }

  bool End() const { return end_; }

 private:
  std::string_view rest_;
  bool end_ = false;
};

struct KeyName {
  std::string_view name;
  std::size_t value_offset;  // where the value begins in the line
};

std::string withText(std::string_view what, std::string_view line) {
  std::string message(what);
  message.append(line);
  return message;
}

// `line` starts with no white space and is not empty.
std::expected<KeyName, Error> readKeyName(std::string_view line) {
  std::string_view quote;
  if (line[0] == '"') {
    quote = line.size() > 6 && line.starts_with("\"\"\"") ? "\"\"\"" : "\"";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    const std::size_t start = quote.size();
    const std::size_t close = line.find(quote, start);
    if (close == std::string_view::npos) {
      return std::unexpected(Error(withText("missing closing key quote: ", line)));
    }
    const std::size_t delim = findEither(line, kEquals, kColon, close + start);
    if (delim == std::string_view::npos) {
      return std::unexpected(Error(withText("key-value delimiter not found: ", line)));
    }
    return KeyName{TrimSpace(line.substr(start, close - start)), delim + 1};
  }
  const std::size_t delim = findEither(line, kEquals, kColon);
  if (delim == std::string_view::npos) {
    return std::unexpected(Error(withText("key-value delimiter not found: ", line)));
  }
  if (delim == 0) return std::unexpected(Error(withText("empty key name: ", line)));
  return KeyName{TrimSpace(line.substr(0, delim)), delim + 1};
}

bool hasSurroundingQuote(std::string_view text, char quote) {
  return text.size() >= 2 && text.front() == quote && text.back() == quote &&
         text.find(quote, 1) == text.size() - 1;
}

// A value in three double quotes or backticks whose first line holds no
// closing quote: it runs on to the last closing quote of the first line that
// has one. `first` is the value's first line from its opening quote on.
std::expected<std::string, Error> readMultiline(Lines& lines, std::string_view first,
                                                std::string_view quote) {
  std::string value(first.substr(quote.size()));
  for (;;) {
    const std::string_view next = lines.Next();
    if (const std::size_t close = next.rfind(quote); close != std::string_view::npos) {
      value.append(next.substr(0, close));
      return value;
    }
    value.append(next);
    if (lines.End()) {
      return std::unexpected(
          Error("missing closing key quote from " + Quote(first) + " to " + Quote(next)));
    }
  }
}

// Joins the following lines, each trimmed, while the value ends in a
// backslash; a blank line or the end of the document stops it.
std::string readContinuation(Lines& lines, std::string_view head) {
  std::string value(head);
  for (;;) {
    const std::string_view next = TrimSpace(lines.Next());
    if (next.empty()) break;
    value.append(next);
    if (value.back() != '\\') break;
    value.pop_back();
  }
  return value;
}

// A value as read, and what an inline comment glued to it cut off.
struct Value {
  std::string text;
  std::string cut;
};

std::expected<Value, Error> readValue(Lines& lines, std::string_view in) {
  std::string_view line = TrimLeftSpace(in);
  if (line.empty()) return Value{};

  std::string_view quote;
  if (line.size() > 3 && line.starts_with("\"\"\"")) {
    quote = "\"\"\"";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    const std::string_view inner = line.substr(quote.size());
    const std::size_t close = inner.rfind(quote);
    if (close == std::string_view::npos) {
      auto value = readMultiline(lines, line, quote);
      if (!value) return std::unexpected(value.error());
      return Value{std::move(*value), {}};
    }
    return Value{std::string(inner.substr(0, close)), {}};
  }

  line = TrimSpace(line);
  if (line.back() == '\\') {
    return Value{readContinuation(lines, line.substr(0, line.size() - 1)), {}};
  }

  std::string cut;
  if (const std::size_t comment = findEither(line, '#', ';'); comment != std::string_view::npos) {
    if (comment > 0 && !utf8::IsBlank(line[comment - 1])) cut = line.substr(comment);
    line = TrimSpace(line.substr(0, comment));
  }
  if (hasSurroundingQuote(line, '\'') || hasSurroundingQuote(line, '"')) {
    line = line.substr(1, line.size() - 2);
  }
  return Value{std::string(line), std::move(cut)};
}

// Where each section and key of the document being read sits, so that a
// document of many names is read in time in step with its size and not with
// its square. A settings file names a handful of keys, and for so few a look
// along the list beats hashing: a list gets a table only once it grows past
// kLinearNames, so that a short file costs no table at all.
constexpr std::size_t kLinearNames = 32;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

class Names {
 public:
  // Where `name` sits among the `count` names given out so far, `at(i)` the
  // i-th of them; `count` when it is new, which the caller then appends.
  template <class At>
  std::size_t Place(std::string_view name, std::size_t count, At at) {
    if (!index_) {
      for (std::size_t i = 0; i < count; ++i) {
        if (at(i) == name) return i;
      }
      if (count < kLinearNames) return count;
      index_.emplace();
      for (std::size_t i = 0; i < count; ++i) index_->emplace(std::string(at(i)), i);
    }
    if (const auto found = index_->find(name); found != index_->end()) return found->second;
    index_->emplace(std::string(name), count);
    return count;
  }

 private:
  // The table owns its names: those of the document's records move as their
  // lists grow. None at all until it is needed: even an empty table costs
  // its making and its clearing.
  std::optional<std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>> index_;
};

struct Index {
  Names sections;
  std::vector<Names> keys;  // by section
};

std::size_t sectionFor(File& file, Index& index, std::string_view name) {
  const std::size_t count = file.sections.size();
  const std::size_t at = index.sections.Place(
      name, count, [&](std::size_t i) -> std::string_view { return file.sections[i].name; });
  if (at == count) {
    file.sections.push_back(Section{std::string(name), {}});
    index.keys.emplace_back();
  }
  return at;
}

void setKey(File& file, Index& index, std::size_t section, std::string_view name, Value value) {
  std::vector<Key>& keys = file.sections[section].keys;
  const std::size_t count = keys.size();
  if (count == 0) keys.reserve(8);  // a settings section's keys, without regrowing
  const std::size_t at = index.keys[section].Place(
      name, count, [&](std::size_t i) -> std::string_view { return keys[i].name; });
  if (at == count) {
    keys.push_back(Key{std::string(name), std::move(value.text), std::move(value.cut)});
  } else {
    keys[at].value = std::move(value.text);
    keys[at].cut = std::move(value.cut);
  }
}

// The leftmost %(name)s in `text`: its position and length, or npos. Every
// "%(" before the same ')' fails as the first one did, so the search goes on
// after it: a value full of "%(" is searched in one pass, not in as many
// passes as it has "%(".
std::pair<std::size_t, std::size_t> findReference(std::string_view text) {
  for (std::size_t at = text.find("%("); at != std::string_view::npos;) {
    const std::size_t close = text.find(')', at + 2);
    if (close == std::string_view::npos) break;
    if (close > at + 2 && close + 1 < text.size() && text[close + 1] == 's') {
      return {at, close + 2 - at};
    }
    at = text.find("%(", close + 1);
  }
  return {std::string_view::npos, 0};
}

}  // namespace

const Key* Section::Find(std::string_view key_name) const {
  for (const Key& key : keys) {
    if (key.name == key_name) return &key;
  }
  return nullptr;
}

const Section* File::Find(std::string_view name) const {
  for (const Section& section : sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

std::expected<File, Error> Parse(std::string_view text) {
  File file;
  Index index;
  file.sections.reserve(4);
  index.keys.reserve(4);
  // An index, not a reference: adding a section may move the others.
  std::size_t current = sectionFor(file, index, DefaultSection);

  Lines lines(text);
  while (!lines.End()) {
    const std::string_view line = TrimLeftSpace(lines.Next());
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        return std::unexpected(Error(withText("unclosed section: ", line)));
      }
      const std::string_view name = line.substr(1, close - 1);
      if (name.empty()) return std::unexpected(Error("empty section name"));
      current = sectionFor(file, index, name);
      continue;
    }

    auto key = readKeyName(line);
    if (!key) return std::unexpected(key.error());
    auto value = readValue(lines, line.substr(key->value_offset));
    if (!value) return std::unexpected(value.error());
    if (key->name.empty()) return std::unexpected(Error("error creating new key: empty key name"));
    setKey(file, index, current, key->name, std::move(*value));
  }
  return file;
}

std::expected<File, Error> Load(const std::string& path) {
  // A FIFO would hold the run until someone writes to it: refused at once. A
  // directory is let through to fail at its first read, as it always has.
  const auto opened = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY, 0, true);
  if (!opened) return std::unexpected(OpenFailed(path, opened.error()));
  const Fd fd(*opened);

  std::string text;
  if (const auto err = ReadAll(fd.Get(), text)) {
    Error error = PathError("read", path, *err);
    // The byte-order mark is looked for first, so a failure before its bytes
    // are in is reported as the mark's.
    const bool looking_for_mark =
        text.size() < 2 || (text.size() < 3 && text.starts_with("\xEF\xBB"));
    if (looking_for_mark) return std::unexpected(Error("BOM: " + error.Message()));
    return std::unexpected(error);
  }

  std::string_view body = text;
  if (body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);  // UTF-16 marks go, the text after them is not converted
  } else if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
  }
  return Parse(body);
}

std::string Expand(const File& file, const Section& section, const Key& key) {
  std::string value = key.value;
  if (value.find('%') == std::string::npos) return value;
  const Section* defaults = file.Find(DefaultSection);
  for (int step = 0; step < 99; ++step) {
    const auto [at, length] = findReference(value);
    if (at == std::string::npos) break;
    const std::string reference = value.substr(at, length);
    const std::string_view name = std::string_view(reference).substr(2, length - 4);

    const Key* found = section.Find(name);
    if (found == nullptr || found == &key) {
      found = defaults != nullptr ? defaults->Find(name) : nullptr;
      if (found == nullptr) break;
    }

    std::size_t count = 0;
    for (std::size_t p = value.find(reference); p != std::string::npos;
         p = value.find(reference, p + length)) {
      ++count;
    }
    if (value.size() - count * length + count * found->value.size() > MaxExpanded) break;

    std::string next;
    std::size_t from = 0;
    for (std::size_t p = value.find(reference); p != std::string::npos;
         p = value.find(reference, p + length)) {
      next.append(value, from, p - from).append(found->value);
      from = p + length;
    }
    next.append(value, from);
    value = std::move(next);
  }
  return value;
}

}  // namespace kestrin::ini
