/*
 * Turns a certificate's distinguished name parts into one RFC 4514 text and compares whole texts
 * with the two name settings. NameText joins the parts from last to first, escaping each value
 * through valueText, and NameMismatch words any difference through mismatch.
 */
#include "tls/names.h"

#include <cstring>

namespace kestrin::tls {
namespace {

std::optional<std::string> valueText(std::string_view value) {
  std::string text;
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const auto* const begin = p;
  const auto* const end = p + value.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t length = 1;
    if ((c & 0x80) == 0) {
      if (c < 0x20 || c == 0x7f) return std::nullopt;
      const bool first = p == begin;
      const bool last = p + 1 == end;
      // strchr would also find the terminating NUL, which the test above
      // has already refused.
      if (std::strchr("\"+,;<>\\", c) != nullptr || (c == ' ' && (first || last)) ||
          (c == '#' && first)) {
        text.push_back('\\');
      }
    } else if ((c & 0xe0) == 0xc0) {
      length = 2;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
    } else {
      return std::nullopt;
    }
    // A sequence that runs past the end fails: a three-byte lead with only two bytes left gives
    // nothing.
    if (static_cast<std::size_t>(end - p) < length) return std::nullopt;
    text.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return text;
}

std::string mismatch(std::string_view what, std::string_view theirs, std::string_view key,
                     std::string_view wanted) {
  std::string text = "the server's certificate ";
  text.append(what).append(" \"").append(theirs).append("\" does not match ");
  return text.append(key).append(" \"").append(wanted).append("\"");
}

}  // namespace

std::optional<std::string> NameText(std::span<const Attribute> parts) {
  std::string text;
  // Walking last to first, {O=Example},{CN=server} gives "CN=server,O=Example", and no parts give
  // an empty text.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!text.empty()) text.push_back(',');
    const auto value = valueText(part->Value);
    if (!value) return std::nullopt;
    text.append(part->Type).append("=").append(*value);
  }
  return text;
}

std::optional<std::string> NameMismatch(std::string_view issuer, std::string_view subject,
                                        std::string_view wantIssuer, std::string_view wantSubject) {
  // The issuer is checked first, so it alone is named when both differ, and texts compare byte for
  // byte.
  if (!wantIssuer.empty() && issuer != wantIssuer) {
    return mismatch("issuer", issuer, "TLSServerCertIssuer", wantIssuer);
  }
  if (!wantSubject.empty() && subject != wantSubject) {
    return mismatch("subject", subject, "TLSServerCertSubject", wantSubject);
  }
  return std::nullopt;
}

}  // namespace kestrin::tls
