// Appending whole lines to a file that other processes append to as well:
// one write per line, a look at whether the file ends inside a line (what a
// write cut short leaves), and a short advisory lock around each write.
#pragma once

#include <chrono>

#include "util/fd.h"  // WriteAll, for the line itself

namespace kestrin {

// True when `fd` is a regular file, open for reading, whose last byte is not a
// line feed and stays so: what a write cut short leaves. A file that looks so
// is watched for some 20 ms; one that grows meanwhile is being written by
// another process and is not taken as torn. False for an empty file, for any
// other kind of file and when the byte cannot be read.
bool EndsInsideALine(int fd);

// An exclusive advisory lock (flock) on an open file, held until destroyed.
// Runs that append to one file take it around each write, so that a run that
// looks at the file's last byte never takes another's write in progress for a
// torn line. It is waited for at most `wait`; when it cannot be had by then
// (another program holds it, or locks are not supported) the caller goes on
// without it, since each line is still appended whole in one write.
class WriteLock {
 public:
  WriteLock(int fd, std::chrono::milliseconds wait);
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;  // the locked descriptor, -1 when not held
};

}  // namespace kestrin
