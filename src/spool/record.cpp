#include "spool/record.h"

#include <cstdint>
#include <limits>
#include <type_traits>

namespace kestrin::spool {
namespace {

constexpr std::string_view kMagic = "kestrin-spool 1 ";
constexpr std::string_view kMarkedMagic = "kestrin-spool 2 ";
constexpr std::string_view kEnd = "end\n";

// Reads the record from front to back; every read checks what is left.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // A decimal number as std::from_chars reads it (a minus sign only for a
  // signed T, no plus, no blanks, nothing out of T's range) and then
  // `delimiter`. Read here digit by digit: the fields are short, and this is
  // the most of what taking a kept request costs.
  template <class T>
  bool Number(T& out, char delimiter) {
    using Unsigned = std::make_unsigned_t<T>;
    const char* p = text_.data();
    const char* end = p + text_.size();
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
      if (p != end && *p == '-') {
        negative = true;
        ++p;
      }
    }
    static_assert(sizeof(T) >= 8, "18 digits must fit");
    const Unsigned limit = negative ? Unsigned(std::numeric_limits<T>::max()) + 1
                                    : Unsigned(std::numeric_limits<T>::max());
    const char* digits = p;
    Unsigned value = 0;
    // Up to 18 digits fit any T read here; only a longer number is checked
    // against its range digit by digit.
    const char* unchecked = end - p > 18 ? p + 18 : end;
    for (; p != unchecked && *p >= '0' && *p <= '9'; ++p) {
      value = static_cast<Unsigned>(value * 10 + static_cast<Unsigned>(*p - '0'));
    }
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
      const auto digit = static_cast<Unsigned>(*p - '0');
      if (value > (limit - digit) / 10) return false;
      value = static_cast<Unsigned>(value * 10 + digit);
    }
    if (p == digits || p == end || *p != delimiter) return false;
    out = negative ? static_cast<T>(Unsigned(0) - value) : static_cast<T>(value);
    text_.remove_prefix(static_cast<std::size_t>(p - text_.data()) + 1);
    return true;
  }

  bool Bytes(std::size_t length, std::string_view& out) {
    if (length > text_.size()) return false;
    out = text_.substr(0, length);
    text_.remove_prefix(length);
    return true;
  }

  bool Literal(std::string_view literal) {
    if (!text_.starts_with(literal)) return false;
    text_.remove_prefix(literal.size());
    return true;
  }

  bool AtEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

Error bad(std::string_view why) { return Error("kept request: " + std::string(why)); }

}  // namespace

std::string Encode(std::span<const sender::ItemValue> items, const Marks& marks) {
  std::string out;
  if (marks.Empty()) {
    out.append(kMagic).append(std::to_string(items.size())).push_back('\n');
  } else {
    out.append(kMarkedMagic).append(std::to_string(items.size())).push_back(' ');
    out.append(std::to_string(marks.Tries)).push_back(' ');
    out.append(std::to_string(marks.NotBefore)).push_back('\n');
  }
  for (const sender::ItemValue& item : items) {
    out.append(std::to_string(item.Clock)).push_back(' ');
    out.append(std::to_string(item.Ns)).push_back(' ');
    out.append(std::to_string(item.Host.size())).push_back(' ');
    out.append(std::to_string(item.Key.size())).push_back(' ');
    out.append(std::to_string(item.Value.size())).push_back('\n');
    out.append(item.Host).append(item.Key).append(item.Value).push_back('\n');
  }
  out.append(kEnd);
  return out;
}

std::expected<Record, Error> DecodeRecord(std::string_view record) {
  Cursor in(record);
  std::size_t count = 0;
  Record out;
  Marks& marks = out.Marked;
  if (in.Literal(kMagic)) {
    if (!in.Number(count, '\n')) return std::unexpected(bad("no header"));
  } else if (in.Literal(kMarkedMagic)) {
    if (!in.Number(count, ' ') || !in.Number(marks.Tries, ' ') ||
        !in.Number(marks.NotBefore, '\n') || marks.Tries < 0 || marks.NotBefore < 0) {
      return std::unexpected(bad("no header"));
    }
  } else {
    return std::unexpected(bad("no header"));
  }
  // Each item takes at least a dozen bytes: a count beyond that is a lie.
  if (count > record.size() / 12) return std::unexpected(bad("count larger than the record"));
  std::vector<sender::ItemValue>& items = out.Items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t clock = 0;
    std::int64_t ns = 0;
    std::size_t hostLength = 0;
    std::size_t keyLength = 0;
    std::size_t valueLength = 0;
    std::string_view host;
    std::string_view key;
    std::string_view value;
    if (!in.Number(clock, ' ') || !in.Number(ns, ' ') || !in.Number(hostLength, ' ') ||
        !in.Number(keyLength, ' ') || !in.Number(valueLength, '\n') ||
        !in.Bytes(hostLength, host) || !in.Bytes(keyLength, key) || !in.Bytes(valueLength, value) ||
        !in.Literal("\n")) {
      return std::unexpected(bad("item cut short or malformed"));
    }
    // Each text made once at its size, not assigned over an empty one.
    items.push_back({std::string(host), std::string(key), std::string(value), clock, ns});
  }
  if (!in.Literal(kEnd) || !in.AtEnd()) return std::unexpected(bad("no end line"));
  return out;
}

std::expected<std::vector<sender::ItemValue>, Error> Decode(std::string_view record) {
  auto decoded = DecodeRecord(record);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->Items);
}

}  // namespace kestrin::spool
