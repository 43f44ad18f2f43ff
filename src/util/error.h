// Error values: what an operation that can fail gives back beside its result,
// carried in std::expected or std::optional. Callers decide on the kind and
// log the message; they never sort errors by their text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kestrin {

class Error {
 public:
  // What a caller may decide on.
  enum class Kind {
    Other,        // nothing a caller treats apart
    Unreachable,  // the peer could not be reached or went away without an answer
    Refused,      // one side refused the other: keys, certificates, a setting that cannot work
    Rejected,     // the peer answered, but did not take what was asked of it
    BadInput,     // what was handed in cannot be read or used
    LocalIo,      // a local file or directory operation failed (Errno says how)
  };

  explicit Error(std::string message, Kind kind = Kind::Other, int errnum = 0)
      : message_(std::move(message)), kind_(kind), errno_(errnum) {}

  const std::string& Message() const { return message_; }
  Kind GetKind() const { return kind_; }
  // The system's error number behind the failure, 0 when there is none.
  int Errno() const { return errno_; }

  bool Is(Kind kind) const { return kind_ == kind; }

  // The same error, its message with `prefix` before it.
  Error Prefixed(std::string_view prefix) const {
    return Error(std::string(prefix) + message_, kind_, errno_);
  }

 private:
  std::string message_;
  Kind kind_;
  int errno_;
};

// The system's description of `errnum`, beginning with a lower-case letter
// ("no such file or directory", "permission denied").
std::string ErrnoText(int errnum);

// An error of an operation on a path, in the form "open /some/path: permission
// denied", of kind LocalIo with `errnum`.
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace kestrin
