// Error values: what an operation that can fail gives back beside its result.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kestrin {

// An error is its message; callers log it and, as a rule, go on.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// The system's description of `errnum`, beginning with a lower-case letter
// ("no such file or directory", "permission denied").
std::string ErrnoText(int errnum);

// An error of an operation on a path, in the form "open /some/path: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace kestrin
