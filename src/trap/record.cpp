#include "trap/record.h"

#include <utility>

#include "logging/time_text.h"

namespace kestrin::trap {
namespace {

// The trap reader starts a new record wherever this marker stands.
constexpr std::string_view kMarker = "ZBXTRAP";
constexpr std::string_view kSpacedMarker = " ZBXTRAP ";

// What stands for each NUL byte: U+2400 SYMBOL FOR NULL in UTF-8.
constexpr std::string_view kNulStandIn = "\xE2\x90\x80";

// Writes each NUL byte of `text` as kNulStandIn; true when there was one.
bool replaceNul(std::string& text) {
  if (text.find('\0') == std::string::npos) return false;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') {
      out.append(kNulStandIn);
    } else {
      out.push_back(c);
    }
  }
  text = std::move(out);
  return true;
}

// "[a b]", as a list of names reads in a log entry.
std::string listOf(const std::vector<std::string_view>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(names[i]);
  }
  text.push_back(']');
  return text;
}

}  // namespace

std::expected<Record, Error> MakeRecord(Fields fields, const std::tm& local) {
  Record record;
  std::vector<std::string_view> forged;
  const std::pair<std::string_view, std::string*> named[] = {{"address", &fields.Address},
                                                             {"host", &fields.Host},
                                                             {"message", &fields.Message},
                                                             {"detail", &fields.Detail}};
  for (const auto& [name, value] : named) {
    if (replaceNul(*value)) record.Nul.push_back(name);
    if (value->find(kMarker) != std::string::npos) forged.push_back(name);
  }
  if (!forged.empty()) {
    return std::unexpected(Error("ZBXTRAP in: " + listOf(forged), Error::Kind::BadInput));
  }

  std::string& line = record.Line;
  line.reserve(19 + fields.Address.size() + fields.Host.size() + fields.Message.size() +
               fields.Detail.size() + 24);
  AppendDateTime(line, local);
  line.append(kSpacedMarker).append(fields.Address);
  line.append(" [").append(fields.Host);
  line.append("][").append(fields.Message);
  line.append("][").append(fields.Detail);
  line.append("]\n");
  record.EmptyAddress = fields.Address.empty();
  record.OverReaderHolds = line.size() > kReaderHolds;
  return record;
}

}  // namespace kestrin::trap
