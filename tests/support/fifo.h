// A FIFO and a socket file for black-box tests of runs that must not wait on
// one.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace kestrin::testing {

// Makes a FIFO at `path`. If a run still waits on it after `grace`, the
// other end is opened, drained for a moment and closed, so that a run that
// blocks on it ends at last and the test can fail on the time it took rather
// than hang.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path, std::chrono::seconds grace = std::chrono::seconds(15));
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // Time a run may take on it, with a generous margin, and well under the grace.
  static constexpr std::chrono::seconds kPrompt{5};

 private:
  std::filesystem::path path_;
  std::jthread relief_;
};

// A socket file at `path`: bound, never listening, closed when destroyed.
// Like a FIFO, it is no file a run may open and write to.
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path);
  ~BoundSocket();
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_;
};

}  // namespace kestrin::testing
