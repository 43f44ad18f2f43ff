// Small wrappers over the system's file-descriptor calls.
#pragma once

#include <optional>
#include <string_view>

#include "util/error.h"

namespace kestrin {

// Writes all of `data` to `fd`, retrying after interruptions and short
// writes. Gives the errno of the failure, or nothing on success.
std::optional<int> WriteAll(int fd, std::string_view data);

}  // namespace kestrin
