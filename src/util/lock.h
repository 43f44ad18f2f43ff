// Exclusive advisory locks (flock) on open files, with a bound on how long a
// run waits for another holder. A lock lasts until it is given up or its
// descriptor (every descriptor of that open file) is closed, so a run that
// is killed never leaves one behind.
#pragma once

#include <chrono>
#include <expected>

namespace kestrin {

// Waits that LockExclusive knows apart: none (try once) and no bound.
inline constexpr std::chrono::milliseconds kNoWait{0};
inline constexpr std::chrono::milliseconds kWaitAsLongAsItTakes = std::chrono::milliseconds::max();

// Takes an exclusive flock on `fd`, waiting at most `wait` for another
// holder; kWaitAsLongAsItTakes sleeps in the kernel until it is had. Gives
// true once it is held, false when another held it for the whole wait, and
// the errno of any other failure (locks not supported, a bad descriptor).
std::expected<bool, int> LockExclusive(int fd, std::chrono::milliseconds wait);

}  // namespace kestrin
