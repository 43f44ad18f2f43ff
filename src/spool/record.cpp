#include "spool/record.h"

#include <charconv>
#include <cstdint>

namespace kestrin::spool {
namespace {

constexpr std::string_view kMagic = "kestrin-spool 1 ";
constexpr std::string_view kMarkedMagic = "kestrin-spool 2 ";
constexpr std::string_view kEnd = "end\n";

// Reads the record from front to back; every read checks what is left.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  template <class T>
  bool Number(T& out, char delimiter) {
    const char* begin = text_.data();
    const char* end = begin + text_.size();
    const auto [ptr, ec] = std::from_chars(begin, end, out);
    if (ec != std::errc() || ptr == begin || ptr == end || *ptr != delimiter) return false;
    text_.remove_prefix(static_cast<std::size_t>(ptr - begin) + 1);
    return true;
  }

  bool Bytes(std::size_t length, std::string& out) {
    if (length > text_.size()) return false;
    out.assign(text_.substr(0, length));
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
  items.resize(count);
  for (sender::ItemValue& item : items) {
    std::size_t hostLength = 0;
    std::size_t keyLength = 0;
    std::size_t valueLength = 0;
    if (!in.Number(item.Clock, ' ') || !in.Number(item.Ns, ' ') || !in.Number(hostLength, ' ') ||
        !in.Number(keyLength, ' ') || !in.Number(valueLength, '\n') ||
        !in.Bytes(hostLength, item.Host) || !in.Bytes(keyLength, item.Key) ||
        !in.Bytes(valueLength, item.Value) || !in.Literal("\n")) {
      return std::unexpected(bad("item cut short or malformed"));
    }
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
