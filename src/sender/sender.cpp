#include "sender/sender.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "sender/address.h"
#include "sender/reply.h"

namespace kestrin::sender {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the socket whichever way the exchange ends.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

Error opError(std::string_view op, std::string_view peer, std::string_view why) {
  std::string text(op);
  text.append(" tcp ").append(peer).append(": ").append(why);
  return Error(std::move(text));
}

// Waits until `fd` is ready for `events` or `limit` has passed since `start`.
// Gives 1 when ready, 0 on timeout, -1 with errno set on failure.
int waitFor(int fd, short events, Clock::time_point start, std::chrono::milliseconds limit) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? 1 : n;
  }
}

std::expected<void, Error> connectWithin(int fd, const Endpoint& to, std::string_view peer,
                                         std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.Addr), to.Length) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) {
    return std::unexpected(opError("dial", peer, "connect: " + ErrnoText(errno)));
  }
  const int ready = waitFor(fd, POLLOUT, start, limit);
  if (ready < 0) return std::unexpected(opError("dial", peer, "poll: " + ErrnoText(errno)));
  if (ready == 0) {
    // Closing the socket abandons the attempt: a late connection is never used.
    return std::unexpected(opError("dial", peer, "no connection within " + limitText(limit)));
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return std::unexpected(opError("dial", peer, "connect: " + ErrnoText(error)));
  return {};
}

std::expected<void, Error> writeAll(int fd, std::string_view data, std::string_view peer,
                                    std::chrono::milliseconds idle) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a server that closes early must give an error, not SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(opError("write", peer, ErrnoText(errno)));
    }
    const int ready = waitFor(fd, POLLOUT, Clock::now(), idle);
    if (ready < 0) return std::unexpected(opError("write", peer, "poll: " + ErrnoText(errno)));
    if (ready == 0) {
      return std::unexpected(opError("write", peer, "no progress for " + limitText(idle)));
    }
  }
  return {};
}

std::expected<std::string, Error> readToEnd(int fd, std::string_view peer, const Limits& limits) {
  std::string reply;
  char buffer[16 * 1024];
  while (reply.size() < limits.ReplyCap) {
    const std::size_t want = std::min(sizeof buffer, limits.ReplyCap - reply.size());
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(opError("read", peer, ErrnoText(errno)));
    }
    const int ready = waitFor(fd, POLLIN, Clock::now(), limits.Idle);
    if (ready < 0) return std::unexpected(opError("read", peer, "poll: " + ErrnoText(errno)));
    if (ready == 0) {
      // A server that has answered in full but keeps the connection open has
      // still answered.
      if (ReplyComplete(reply)) break;
      return std::unexpected(opError("read", peer, "no progress for " + limitText(limits.Idle)));
    }
  }
  return reply;
}

}  // namespace

std::expected<std::string, Error> ZabbixSender::Deliver(const SenderRequest& request,
                                                        const Limits& limits) const {
  const std::string address = Host + ":" + std::to_string(Port);
  const auto endpoint = Resolve(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string peer = EndpointText(*endpoint);

  const Socket socket(
      ::socket(endpoint->Addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.Fd() < 0) {
    return std::unexpected(opError("dial", peer, "socket: " + ErrnoText(errno)));
  }
  if (auto connected = connectWithin(socket.Fd(), *endpoint, peer, limits.Connect); !connected) {
    return std::unexpected(connected.error());
  }
  if (auto written = writeAll(socket.Fd(), Frame(request), peer, limits.Idle); !written) {
    return std::unexpected(written.error());
  }
  return readToEnd(socket.Fd(), peer, limits);
}

std::expected<std::string, Error> ZabbixSender::Reach(const Limits& limits) const {
  const auto endpoint = Resolve(Host + ":" + std::to_string(Port));
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string peer = EndpointText(*endpoint);
  const Socket socket(
      ::socket(endpoint->Addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.Fd() < 0) {
    return std::unexpected(opError("dial", peer, "socket: " + ErrnoText(errno)));
  }
  if (auto connected = connectWithin(socket.Fd(), *endpoint, peer, limits.Connect); !connected) {
    return std::unexpected(connected.error());
  }
  return peer;
}

}  // namespace kestrin::sender
