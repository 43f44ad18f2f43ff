// Writing to a peer that may have gone away without the SIGPIPE that would
// end the process.
#pragma once

#include <signal.h>

namespace kestrin {

// While a NoSigpipe lives, SIGPIPE is held back on this thread; when it goes,
// a SIGPIPE raised meanwhile is taken and dropped (one that was pending before
// is left alone) and the thread's signal mask is as it was. A write that would
// have raised it fails with EPIPE instead.
class NoSigpipe {
 public:
  NoSigpipe();
  ~NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_{};
  bool wasPending_ = false;
};

}  // namespace kestrin
