// The plain TCP steps of an exchange with the server: connect, write the
// request, read the reply. Each waits no later than the request's deadline.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sender/address.h"
#include "util/deadline.h"
#include "util/error.h"

namespace kestrin::sender {

// A socket descriptor, closed when the Socket goes.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A non-blocking TCP connection to `to`. `peer` names it in errors
// ("dial tcp 192.0.2.1:10051: connect: connection refused"). When the
// deadline passes first the attempt is abandoned: its socket is closed and a
// late connection is never used.
std::expected<Socket, Error> Connect(const Endpoint& to, std::string_view peer,
                                     const Deadline& deadline);

// Writes every byte of `data` on the connected `fd`, in order. A peer that
// closes early gives an error, never SIGPIPE.
std::expected<void, Error> WriteAll(int fd, std::string_view data, std::string_view peer,
                                    const Deadline& deadline);

// Reads the server's reply from `fd` until a whole frame has arrived (the
// server may keep the connection open after it, as the server does), the
// bytes can begin no frame, the server closes the connection, or `cap` bytes
// have come. Gives what arrived; whether it is a good reply is for
// CheckReply to say.
std::expected<std::string, Error> ReadReply(int fd, std::string_view peer, const Deadline& deadline,
                                            std::size_t cap);

}  // namespace kestrin::sender
