/*
 * Makes a FIFO and a bound, never-listening Unix socket for tests. Fifo's constructor creates the
 * FIFO and starts a stoppable thread that waits out the grace; unless stopped first, it opens both
 * ends non-blocking and drains them for about a second, releasing a run blocked on the FIFO. The
 * destructor stops and joins that thread.
 */
#include "fifo.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kestrin::testing {

Fifo::Fifo(std::filesystem::path path, std::chrono::seconds grace) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
  relief_ = std::jthread([this, grace](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is never true, so the wait ends only on timeout or a stop request; either way
    // stop_requested alone decides whether to go on.
    if (woken.wait_for(lock, stop, grace, [] { return false; }), stop.stop_requested()) return;
    // Both ends at once: a run waiting to open either side gets going.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    // 20 rounds of 50 ms give about one second of draining.
    for (int i = 0; i < 20 && !stop.stop_requested(); ++i) {
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::usleep(50 * 1000);
    }
    ::close(fd);
  });
}

Fifo::~Fifo() {
  relief_.request_stop();
  relief_.join();
}

BoundSocket::BoundSocket(const std::filesystem::path& path)
    : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    ::close(fd_);
    throw std::runtime_error("socket path too long");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind failed");
  }
}

BoundSocket::~BoundSocket() { ::close(fd_); }

}  // namespace kestrin::testing
