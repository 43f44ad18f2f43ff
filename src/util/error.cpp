#include "util/error.h"

#include <cctype>
#include <cstring>

namespace kestrin {

std::string ErrnoText(int errnum) {
  std::string text = strerrordesc_np(errnum) ? strerrordesc_np(errnum) : "";
  if (text.empty()) {
    text = "errno " + std::to_string(errnum);
  }
  // glibc capitalises its descriptions; the system's messages here read in lower case.
  // Keep acronyms such as "RPC" or "I/O" as they are.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string message;
  message.reserve(op.size() + path.size() + 32);
  message.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(message), Error::Kind::LocalIo, errnum);
}

}  // namespace kestrin
