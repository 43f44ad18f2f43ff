/*
 * NoSigpipe records whether SIGPIPE was already pending, then blocks it; the destructor drains
 * only SIGPIPEs raised under the guard and then restores the saved mask.
 */
#include "util/sigpipe.h"

#include <pthread.h>
#include <cerrno>
#include <ctime>

namespace kestrin {
namespace {

sigset_t pipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  return pipe;
}

}  // namespace

NoSigpipe::NoSigpipe() {
  const sigset_t pipe = pipeSignal();
  sigset_t pending;
  wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

NoSigpipe::~NoSigpipe() {
  if (!wasPending_) {
    const sigset_t pipe = pipeSignal();
    const timespec now{0, 0};
    for (;;) {
      // A zero timeout polls: each pending SIGPIPE is taken, EINTR retries, and anything else ends
      // the loop.
      const int taken = sigtimedwait(&pipe, nullptr, &now);
      if (taken != SIGPIPE && !(taken < 0 && errno == EINTR)) break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace kestrin
