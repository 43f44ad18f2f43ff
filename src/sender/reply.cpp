#include "sender/reply.h"

#include <cstdint>
#include <string>

#include "util/escape.h"
#include "util/utf8.h"

namespace kestrin::sender {
namespace {

constexpr unsigned char kFlagProtocol = 0x01;
constexpr unsigned char kFlagCompressed = 0x02;
constexpr unsigned char kFlagLarge = 0x04;

std::uint64_t littleEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

struct Framed {
  std::string_view Body;
  std::optional<std::string> Problem;
  bool MoreCouldMend = false;  // the problem is only that bytes are missing
};

// Splits off the header. Large frames carry 8-byte lengths in place of 4-byte ones.
Framed unframe(std::string_view reply) {
  constexpr std::string_view kHeader = "ZBXD";
  if (reply.empty()) return {{}, "empty", true};
  if (reply.size() < 5 || reply.substr(0, 4) != kHeader) {
    return {{}, "no ZBXD header", reply.size() < 5 && kHeader.starts_with(reply.substr(0, 4))};
  }
  const auto flags = static_cast<unsigned char>(reply[4]);
  if ((flags & kFlagProtocol) == 0) return {{}, "unknown header flags"};
  if ((flags & kFlagCompressed) != 0) return {{}, "compressed, which is not supported"};
  const std::size_t width = (flags & kFlagLarge) != 0 ? 8 : 4;
  const std::size_t header = 5 + 2 * width;
  if (reply.size() < header) return {{}, "truncated header", true};
  const std::uint64_t length = littleEndian(reply.substr(5, width));
  if (length > reply.size() - header) return {{}, "truncated body", true};
  return {reply.substr(header, static_cast<std::size_t>(length)), std::nullopt};
}

// Just enough of a JSON reader to take the string members of the reply's
// top-level object; other values are checked and skipped.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool ReadTopObject(std::optional<std::string>& response, std::optional<std::string>& info) {
    skipBlanks();
    if (!consume('{')) return false;
    skipBlanks();
    if (consume('}')) return atEnd();
    for (;;) {
      std::string name;
      skipBlanks();
      if (!readString(name)) return false;
      skipBlanks();
      if (!consume(':')) return false;
      skipBlanks();
      if (peek() == '"' && (name == "response" || name == "info")) {
        std::string value;
        if (!readString(value)) return false;
        (name == "response" ? response : info) = std::move(value);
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
  static constexpr int kMaxDepth = 64;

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

  bool readHex4(unsigned& value) {
    if (text_.size() - pos_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool readString(std::string& out) {
    if (!consume('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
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

// The N of "failed: N" in the info text, or nothing when it holds none.
std::optional<std::uint64_t> failedCount(std::string_view info) {
  constexpr std::string_view kMarker = "failed: ";
  const std::size_t at = info.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kMarker.size();
  if (i >= info.size() || info[i] < '0' || info[i] > '9') return std::nullopt;
  std::uint64_t count = 0;
  for (; i < info.size() && info[i] >= '0' && info[i] <= '9'; ++i) {
    // Past this bound the count is known to be above zero; stop growing it.
    if (count < 1'000'000'000'000) count = count * 10 + static_cast<unsigned>(info[i] - '0');
  }
  return count;
}

// A reply that is no Zabbix reply at all is BadInput; one that answers other
// than "success" did not take the request (Other: the server does not say
// whether a later try would fare better); a "success" that counts failed
// values took the request and refused those values (Rejected).
Error replyError(std::string_view why, Error::Kind kind = Error::Kind::BadInput) {
  return Error("zabbix reply: " + std::string(why), kind);
}

}  // namespace

bool ReplyComplete(std::string_view reply) { return !unframe(reply).Problem; }

bool ReplyReadDone(std::string_view reply) {
  const Framed framed = unframe(reply);
  return !framed.Problem || !framed.MoreCouldMend;
}

std::optional<Error> CheckReply(std::string_view reply) {
  const Framed framed = unframe(reply);
  if (framed.Problem) return replyError(*framed.Problem);
  std::optional<std::string> response;
  std::optional<std::string> info;
  if (!Reader(framed.Body).ReadTopObject(response, info))
    return replyError("body is not a JSON object");
  if (!response) return replyError("no \"response\" in the body");
  // The server's texts go into log entries: escaped, they cannot forge a line.
  const std::string infoText = info.value_or("");
  if (*response != "success") {
    return replyError("response \"" + EscapeControls(*response) + "\": " + EscapeControls(infoText),
                      Error::Kind::Other);
  }
  if (const auto failed = failedCount(infoText); failed && *failed > 0) {
    return replyError("items failed: " + EscapeControls(infoText), Error::Kind::Rejected);
  }
  return std::nullopt;
}

bool ReplyTaken(std::string_view reply) {
  const Framed framed = unframe(reply);
  if (framed.Problem) return false;
  std::optional<std::string> response;
  std::optional<std::string> info;
  return Reader(framed.Body).ReadTopObject(response, info) && response == "success";
}

}  // namespace kestrin::sender
