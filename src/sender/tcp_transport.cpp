/*
 * Builds TcpStream, the Stream over a plain non-blocking socket, and TcpTransport, whose Dial
 * resolves the address, connects, and returns the stream as a Stream. Read returns what a single
 * recv gave and counts the bytes, so a timeout can say how much came; callers loop and ask
 * ReplyDone when to stop. Every failure here is of kind Unreachable and carries its errno, with
 * ETIMEDOUT for a deadline cut.
 */
#include "sender/tcp_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

#include "sender/reply.h"

namespace kestrin::sender {
namespace {

// The errno is kept alongside the text, so callers such as the tests can check for ETIMEDOUT
// without parsing the message.
Error opError(std::string_view op, std::string_view peer, std::string_view why, int errnum = 0) {
  std::string text(op);
  text.append(" tcp ").append(peer).append(": ").append(why);
  return Error(std::move(text), Error::Kind::Unreachable, errnum);
}

}  // namespace

std::expected<std::unique_ptr<TcpStream>, Error> TcpStream::Connect(const Endpoint& to,
                                                                    std::string peer,
                                                                    const Deadline& deadline) {
  const int fd = ::socket(to.Addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // errno is saved before the message is built, because building it could overwrite errno.
    const int error = errno;
    return std::unexpected(opError("dial", peer, "socket: " + ErrnoText(error), error));
  }
  // The stream takes the descriptor before connecting, so each failure return below gives it up
  // along with the stream.
  std::unique_ptr<TcpStream> stream(new TcpStream(fd, std::move(peer)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.Addr), to.Length) == 0) return stream;
  if (errno != EINPROGRESS && errno != EINTR) {
    const int error = errno;
    // peer_ is used here because `peer` was moved into the stream.
    return std::unexpected(opError("dial", stream->peer_, "connect: " + ErrnoText(error), error));
  }
  const int ready = WaitReady(fd, POLLOUT, deadline);
  if (ready < 0) {
    const int error = errno;
    return std::unexpected(opError("dial", stream->peer_, "poll: " + ErrnoText(error), error));
  }
  if (ready == 0) {
    // ETIMEDOUT is attached even though no system call failed, so a deadline cut reads the same as
    // a kernel timeout.
    return std::unexpected(
        opError("dial", stream->peer_, deadline.RanOut("connecting"), ETIMEDOUT));
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    return std::unexpected(opError("dial", stream->peer_, "connect: " + ErrnoText(error), error));
  }
  return stream;
}

// Plain TCP has no handshake, so Start succeeds at once and ignores the deadline.
std::expected<void, Error> TcpStream::Start(const Deadline& /*deadline*/) { return {}; }

std::expected<void, Error> TcpStream::Write(std::string_view data, const Deadline& deadline) {
  const std::size_t total = data.size();
  while (!data.empty()) {
    const ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int error = errno;
      return std::unexpected(opError("write", peer_, ErrnoText(error), error));
    }
    const int ready = WaitReady(fd_.Get(), POLLOUT, deadline);
    if (ready < 0) {
      const int error = errno;
      return std::unexpected(opError("write", peer_, "poll: " + ErrnoText(error), error));
    }
    if (ready == 0) {
      return std::unexpected(opError("write", peer_,
                                     deadline.RanOut("writing the request") + " (" +
                                         std::to_string(total - data.size()) + " of " +
                                         std::to_string(total) + " bytes written)",
                                     ETIMEDOUT));
    }
  }
  return {};
}

std::expected<std::size_t, Error> TcpStream::Read(std::span<char> buffer,
                                                  const Deadline& deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buffer.data(), buffer.size(), 0);
    // A return of 0 is passed on as it is, and the caller must take it as the server closing the
    // connection.
    if (n >= 0) {
      // received_ adds up across calls, so a timeout message counts the whole reply so far and not
      // just the last call.
      received_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int error = errno;
      return std::unexpected(opError("read", peer_, ErrnoText(error), error));
    }
    const int ready = WaitReady(fd_.Get(), POLLIN, deadline);
    if (ready < 0) {
      const int error = errno;
      return std::unexpected(opError("read", peer_, "poll: " + ErrnoText(error), error));
    }
    if (ready == 0) {
      return std::unexpected(opError("read", peer_,
                                     deadline.RanOut("reading the reply") + " (" +
                                         std::to_string(received_) + " bytes received)",
                                     ETIMEDOUT));
    }
  }
}

// The same completeness test is used as in tcp.cpp's ReadReply: a whole frame, or bytes that can
// begin no frame.
bool TcpStream::ReplyDone(std::string_view got) const { return ReplyReadDone(got); }

std::expected<std::unique_ptr<TcpStream>, Error> DialTcp(std::string_view address,
                                                         const Deadline& deadline) {
  // Resolution is bounded by the same deadline as the connect, and its failure is returned
  // unchanged.
  auto endpoint = Resolve(address, deadline);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return TcpStream::Connect(*endpoint, EndpointText(*endpoint), deadline);
}

std::expected<std::unique_ptr<Stream>, Error> TcpTransport::Dial(std::string_view address,
                                                                 const Deadline& deadline) {
  auto stream = DialTcp(address, deadline);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The stream is converted to the base type here, because the Transport interface hands back a
  // plain Stream.
  return std::unique_ptr<Stream>(std::move(*stream));
}

}  // namespace kestrin::sender
