/*
 * Writes JSON strings and integers for requests and reads the members of one JSON object from a
 * reply. AppendJsonString copies runs of bytes marked in kPlain straight through. It escapes the
 * rest byte by byte, or, above ASCII, by decoded UTF-8 sequence. Both object readers build a
 * throwaway Reader over the text, whose one position advances through recursive skipping and
 * string unescaping. Any false return ends the whole read, possibly after some values were already
 * set.
 */
#include "sender/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "util/hex.h"
#include "util/utf8.h"

namespace kestrin::sender {
namespace {

// Just enough of a JSON reader to take the members of one object: the
// strings unescaped, or any value as its text; other values are checked and
// skipped.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The whole text, after blanks, must be a single object. Each member name is unescaped and
  // looked up in `names`, and a later duplicate overwrites the earlier slot. With stringsOnly, a
  // wanted member whose value is not a string falls through to plain skipping and leaves its slot
  // unset.
  bool ReadObject(std::span<const std::string_view> names,
                  std::span<std::optional<std::string>> values, bool stringsOnly) {
    skipBlanks();
    if (!consume('{')) return false;
    skipBlanks();
    // An empty object sets nothing, but it must still be the last thing in the text.
    if (consume('}')) return atEnd();
    for (;;) {
      std::string name;
      skipBlanks();
      if (!readString(name)) return false;
      skipBlanks();
      if (!consume(':')) return false;
      skipBlanks();
      const auto wanted = std::find(names.begin(), names.end(), name);
      if (peek() == '"' && wanted != names.end() && stringsOnly) {
        std::string value;
        if (!readString(value)) return false;
        values[static_cast<std::size_t>(wanted - names.begin())] = std::move(value);
      } else if (wanted != names.end() && !stringsOnly) {
        // Blanks before the value were skipped above, so the captured text starts at the value's
        // first character and ends where skipping stopped, with no blanks on either side.
        const std::size_t start = pos_;
        if (!skipValue(0)) return false;
        values[static_cast<std::size_t>(wanted - names.begin())] =
            std::string(text_.substr(start, pos_ - start));
      } else if (!skipValue(0)) {
        return false;
      }
      skipBlanks();
      if (consume(',')) continue;
      if (consume('}')) return atEnd();
      return false;
    }
  }

 private:
  // A member's value is skipped at depth 0 and each bracket inside adds one, so a value of 65
  // nested brackets still reads and the 66th bracket fails.
  static constexpr int kMaxDepth = 64;

  // '\0' stands for the end, which no case in skipValue's switch takes, so running out of text
  // falls to skipNumber and fails there.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool consume(char c) {
    if (peek() != c || pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }
  bool atEnd() {
    skipBlanks();
    return pos_ == text_.size();
  }
  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Advances pos_ past each digit even when it then fails; the surrogate pairing below restores
  // the position itself.
  bool readHex4(unsigned& value) {
    if (text_.size() - pos_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(text_[pos_++]);
      if (digit < 0) return false;
      value = (value << 4) | static_cast<unsigned>(digit);
    }
    return true;
  }

  bool readString(std::string& out) {
    if (!consume('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Raw control bytes may not appear inside a string; only their escapes may.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = 0;
          if (!readHex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            unsigned low = 0;
            if (readHex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;
            }
          }
          // Any surrogate still unpaired here, high or low, becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          utf8::AppendRune(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool skipLiteral(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Takes an optional minus, then a run of digits, '.', 'e', 'E', '+' and '-'. It counts as a
  // number when something was taken and the last character is a digit, so in "01x" the object
  // reader fails only at the 'x' that follows.
  bool skipNumber() {
    const std::size_t start = pos_;
    consume('-');
    while (pos_ < text_.size() &&
           ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '.' ||
            text_[pos_] == 'e' || text_[pos_] == 'E' || text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    return pos_ > start && text_[pos_ - 1] >= '0' && text_[pos_ - 1] <= '9';
  }

  bool skipValue(int depth) {
    if (depth > kMaxDepth) return false;
    skipBlanks();
    std::string ignored;
    switch (peek()) {
      case '"':
        return readString(ignored);
      case 't':
        return skipLiteral("true");
      case 'f':
        return skipLiteral("false");
      case 'n':
        return skipLiteral("null");
      case '[':
      case '{': {
        const char close = peek() == '[' ? ']' : '}';
        const bool object = close == '}';
        ++pos_;
        skipBlanks();
        if (consume(close)) return true;
        for (;;) {
          skipBlanks();
          if (object) {
            if (!readString(ignored)) return false;
            skipBlanks();
            if (!consume(':')) return false;
          }
          if (!skipValue(depth + 1)) return false;
          skipBlanks();
          if (consume(',')) continue;
          // After an element only a comma or the closing bracket may follow. A trailing comma
          // fails, because the closing bracket then reaches readString or skipNumber.
          return consume(close);
        }
      }
      default:
        return skipNumber();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The bytes that stand for themselves in a JSON string as written here:
// printable ASCII but the quote, the backslash and the HTML-significant
// three, which are escaped as Zabbix's own writer does.
constexpr std::array<bool, 256> kPlain = [] {
  // 0x7F counts as plain, so delete is copied unchanged.
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const unsigned char c : {'"', '\\', '&', '<', '>'}) plain[c] = false;
  return plain;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && kPlain[static_cast<unsigned char>(text[first])]) ++first;
  if (first == text.size()) {
    // Most texts, with nothing to escape: quoted in one write. The size
    // given to the operation is not relied on: libstdc++ 12 passes the
    // capacity it grew to.
    const std::size_t at = out.size();
    const std::size_t size = at + text.size() + 2;
    // The bytes before `at` are the old contents, already in place; the lambda writes only the two
    // quotes and the text after them.
    out.resize_and_overwrite(size, [at, size, &text](char* p, std::size_t) {
      p[at] = '"';
      if (!text.empty()) std::memcpy(p + at + 1, text.data(), text.size());
      p[size - 1] = '"';
      return size;
    });
    return;
  }
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes, most of a value, go in one append.
    std::size_t plain = i;
    while (plain < text.size() && kPlain[static_cast<unsigned char>(text[plain])]) ++plain;
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      if (i == text.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '&':
        case '<':
        case '>':
          out.append("\\u00");
          AppendHex(out, c, 2);
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            AppendHex(out, c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const utf8::Rune rune = utf8::DecodeRune(text.substr(i));
    const std::size_t length = rune.width;
    if (rune.value == utf8::RuneError && length == 1) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (rune.value == 0x2028 || rune.value == 0x2029) {
      out.append(rune.value == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

void AppendJsonInt(std::string& out, std::int64_t number) {
  char digits[24];
  // 24 bytes hold the longest value, INT64_MIN, which takes 20 characters with its sign.
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

bool ReadObjectStrings(std::string_view text, std::span<const std::string_view> names,
                       std::span<std::optional<std::string>> values) {
  // Each call parses with a fresh Reader, so no position survives from one call to the next.
  return Reader(text).ReadObject(names, values, true);
}

bool ReadObjectMembers(std::string_view text, std::span<const std::string_view> names,
                       std::span<std::optional<std::string>> values) {
  return Reader(text).ReadObject(names, values, false);
}

}  // namespace kestrin::sender
