/*
 * Carries out the plain TCP steps on a non-blocking socket: connecting, writing all of the
 * request, and reading a capped reply. Each step loops over its system call and, when the socket
 * would block, waits with WaitReady until the shared Deadline. Errors read "op tcp peer: reason",
 * so they name both the step and the node, and a timeout also reports how far the step had got.
 */
#include "sender/tcp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "sender/reply.h"

namespace kestrin::sender {
namespace {

Error opError(std::string_view op, std::string_view peer, std::string_view why) {
  std::string text(op);
  text.append(" tcp ").append(peer).append(": ").append(why);
  return Error(std::move(text));
}

}  // namespace

std::expected<Socket, Error> Connect(const Endpoint& to, std::string_view peer,
                                     const Deadline& deadline) {
  Socket socket(::socket(to.Addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) {
    return std::unexpected(opError("dial", peer, "socket: " + ErrnoText(errno)));
  }
  // A non-blocking connect usually returns -1 with EINPROGRESS; a return of 0 means the connection
  // was made at once, which can happen on loopback.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&to.Addr), to.Length) == 0) {
    return socket;
  }
  // After EINTR the connection still proceeds in the background, so it is awaited just like
  // EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) {
    return std::unexpected(opError("dial", peer, "connect: " + ErrnoText(errno)));
  }
  // Writability means the attempt has finished, whether it succeeded or not; SO_ERROR below says
  // which.
  const int ready = WaitReady(socket.Get(), POLLOUT, deadline);
  if (ready < 0) return std::unexpected(opError("dial", peer, "poll: " + ErrnoText(errno)));
  if (ready == 0) return std::unexpected(opError("dial", peer, deadline.RanOut("connecting")));
  int error = 0;
  socklen_t length = sizeof error;
  // If getsockopt itself fails, its errno is reported as the connect failure.
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return std::unexpected(opError("dial", peer, "connect: " + ErrnoText(error)));
  return socket;
}

std::expected<void, Error> SendAll(int fd, std::string_view data, std::string_view peer,
                                   const Deadline& deadline) {
  const std::size_t total = data.size();
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a signal. A partial send drops only
    // the bytes that were sent, and the loop sends the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(opError("write", peer, ErrnoText(errno)));
    }
    const int ready = WaitReady(fd, POLLOUT, deadline);
    if (ready < 0) return std::unexpected(opError("write", peer, "poll: " + ErrnoText(errno)));
    // With a total of 100 bytes and 40 still unsent, the message ends "(60 of 100 bytes written)".
    if (ready == 0) {
      return std::unexpected(opError("write", peer,
                                     deadline.RanOut("writing the request") + " (" +
                                         std::to_string(total - data.size()) + " of " +
                                         std::to_string(total) + " bytes written)"));
    }
  }
  return {};
}

std::expected<std::string, Error> ReadReply(int fd, std::string_view peer, const Deadline& deadline,
                                            std::size_t cap) {
  std::string reply;
  char buffer[16 * 1024];
  // The cap and ReplyReadDone are checked before each recv, so a whole frame on a connection the
  // server keeps open ends the loop without another wait.
  while (reply.size() < cap && !ReplyReadDone(reply)) {
    // This never asks for more than the cap leaves: with a cap of 65536 and 60000 bytes held, at
    // most 5536 more are read.
    const std::size_t want = std::min(sizeof buffer, cap - reply.size());
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // An orderly close ends the reading with whatever came, even if nothing did.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(opError("read", peer, ErrnoText(errno)));
    }
    const int ready = WaitReady(fd, POLLIN, deadline);
    if (ready < 0) return std::unexpected(opError("read", peer, "poll: " + ErrnoText(errno)));
    if (ready == 0) {
      return std::unexpected(opError("read", peer,
                                     deadline.RanOut("reading the reply") + " (" +
                                         std::to_string(reply.size()) + " bytes received)"));
    }
  }
  return reply;
}

}  // namespace kestrin::sender
