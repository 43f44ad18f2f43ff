#include "receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sender/request.h"

namespace kestrin::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// However a client misbehaves, no connection holds the receiver longer.
constexpr int kConnectionLimitMs = 15000;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

Address loopback(bool ipv6, std::uint16_t port) {
  Address addr;
  if (ipv6) {
    auto& in6 = *reinterpret_cast<sockaddr_in6*>(&addr.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
    addr.length = sizeof in6;
  } else {
    auto& in = *reinterpret_cast<sockaddr_in*>(&addr.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.length = sizeof in;
  }
  return addr;
}

// The frame length announced by a request header, or 0 while the header is
// incomplete or not a Zabbix one.
std::size_t frameLength(const std::string& bytes) {
  if (bytes.size() < 13 || bytes.compare(0, 4, "ZBXD") != 0) return 0;
  std::uint64_t length = 0;
  for (int i = 12; i >= 5; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  return 13 + static_cast<std::size_t>(length);
}

}  // namespace

std::string ZabbixReply(std::string_view body) { return sender::FrameBody(body); }

std::uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string SuccessReply() {
  return ZabbixReply(
      R"({"response":"success","info":"processed: 1; failed: 0; total: 1; seconds spent: 0.000042"})");
}

bool Receiver::IPv6Available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Address addr = loopback(true, 0);
  const bool bound = ::bind(fd, addr.get(), addr.length) == 0;
  ::close(fd);
  return bound;
}

Receiver::Receiver(Mode mode, std::string reply, bool ipv6, std::chrono::milliseconds drip)
    : mode_(mode), ipv6_(ipv6), drip_(drip), reply_(std::move(reply)) {
  start();
}

Receiver::Receiver(std::function<std::string(const std::string&)> respond)
    : mode_(Mode::kReply),
      ipv6_(false),
      drip_(std::chrono::milliseconds(1000)),
      respond_(std::move(respond)) {
  start();
}

void Receiver::start() {
  const int family = ipv6_ ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  Address addr = loopback(ipv6_, 0);
  if (::bind(listen_fd_, addr.get(), addr.length) != 0) throw std::runtime_error("bind failed");
  if (::listen(listen_fd_, mode_ == Mode::kNoAccept ? 0 : 16) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t length = sizeof addr.storage;
  ::getsockname(listen_fd_, addr.get(), &length);
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&addr.storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr.storage)->sin_port);

  if (mode_ == Mode::kNoAccept) {
    // Fill the accept queue: once it is full the kernel drops further SYNs, so
    // a connect waits for a SYN-ACK that never comes. A connect that does not
    // complete at once shows the queue is full; it stays open, pending, too.
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      Address to = loopback(ipv6_, port_);
      if (::connect(fd, to.get(), to.length) == 0) continue;
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 300) == 0) return;
    }
    throw std::runtime_error("the accept queue did not fill");
  }

  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

Receiver::~Receiver() {
  Finish();
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

std::vector<std::string> Receiver::Finish() {
  if (!finished_) {
    finished_ = true;
    if (thread_.joinable()) {
      const char stop = 's';
      (void)::write(wake_[1], &stop, 1);
      thread_.join();
    }
  }
  std::lock_guard lock(mutex_);
  return connections_;
}

void Receiver::serve() {
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Once asked to stop, take what is queued already and no more.
    const int n = ::poll(fds, 2, stopping ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (fds[0].revents != 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) handle(fd);
      continue;
    }
    if (fds[1].revents != 0) {
      stopping = true;
      char ignored;
      (void)::read(wake_[0], &ignored, 1);
    }
  }
}

// Sends the reply a byte at a time, waiting `drip_` before each, until it is
// all sent or the client has gone.
void Receiver::drip(int fd) {
  for (const char byte : reply_) {
    // POLLRDHUP alone: the client's request bytes do not wake the wait, its close does.
    pollfd pfd{fd, POLLRDHUP, 0};
    if (::poll(&pfd, 1, static_cast<int>(drip_.count())) != 0) return;
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
  }
}

void Receiver::handle(int fd) {
  if (mode_ == Mode::kNoRead) {
    // Wait, reading nothing, for the client to give up or the test to finish:
    // a client that closes with its request unsent may never get its close through.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, kConnectionLimitMs) < 0 && errno == EINTR) {
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    connections_.emplace_back();
    return;
  }
  std::string bytes;
  bool replied = false;
  const auto start = SteadyClock::now();
  char buffer[65536];
  for (;;) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    if (waited >= kConnectionLimitMs) break;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(kConnectionLimitMs - waited));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    const std::size_t want = frameLength(bytes);
    if (mode_ == Mode::kDrip && want != 0 && bytes.size() >= want) {
      drip(fd);
      break;
    }
    if (mode_ == Mode::kReset && want != 0 && bytes.size() >= want) {
      // A zero linger: the close sends a reset, not a FIN.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    const bool replying = mode_ == Mode::kReply || mode_ == Mode::kReplyOpen;
    if (replying && !replied && want != 0 && bytes.size() >= want) {
      // Answer, then keep recording until the client closes: bytes after the
      // frame would be a fault of the client.
      const std::string reply = respond_ ? respond_(bytes) : reply_;
      std::size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t put = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      if (mode_ == Mode::kReply) ::shutdown(fd, SHUT_WR);
      replied = true;
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  connections_.push_back(std::move(bytes));
}

}  // namespace kestrin::testing
