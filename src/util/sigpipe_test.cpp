#include "util/sigpipe.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>

#include <gtest/gtest.h>

#include "util/fd.h"

namespace kestrin {
namespace {

bool pipePending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

bool pipeBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// A pipe whose reader has gone: writing to it raises SIGPIPE.
struct Broken {
  Broken() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    writer.Reset(fds[1]);
  }
  Fd writer;
};

TEST(NoSigpipe, AWriteToAClosedPipeFailsWithEpipeAndTheRunGoesOn) {
  const Broken pipe;
  ASSERT_FALSE(pipeBlocked());
  {
    const NoSigpipe guard;
    EXPECT_TRUE(pipeBlocked());
    EXPECT_EQ(WriteAll(pipe.writer.Get(), "lost"), EPIPE);
    EXPECT_TRUE(pipePending());
  }
  // Reaching this line means the signal never struck.
  EXPECT_FALSE(pipePending());
  EXPECT_FALSE(pipeBlocked());
}

TEST(NoSigpipe, LeavesASignalThatWasPendingBeforeIt) {
  const Broken pipe;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &set, &saved);
  ASSERT_EQ(::raise(SIGPIPE), 0);
  {
    const NoSigpipe guard;
    EXPECT_EQ(WriteAll(pipe.writer.Get(), "lost"), EPIPE);
  }
  EXPECT_TRUE(pipePending());
  EXPECT_TRUE(pipeBlocked());  // the mask is as the guard found it
  const timespec now{0, 0};
  EXPECT_EQ(sigtimedwait(&set, nullptr, &now), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
}  // namespace kestrin
