// A stand-in for the Zabbix server's trapper port, for tests: listens on
// 127.0.0.1 (or ::1) on a port of the system's choosing and records every byte
// that each connection brings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrin::testing {

// A reply framed as the server frames it: "ZBXD", 0x01, the body's length as
// 32-bit little-endian, four zero bytes, the body.
std::string ZabbixReply(std::string_view body);

// The reply of a server that took every value of a one-item request.
std::string SuccessReply();

// A port on 127.0.0.1 on which nothing listens: one the system just gave a
// socket that was closed again without listening.
std::uint16_t ClosedPort();

class Receiver {
 public:
  enum class Mode {
    kReply,      // reads a whole request, sends the reply, closes
    kReplyOpen,  // as kReply, but leaves the connection open until the client closes it
    kSilent,     // accepts and reads, never replies, closes when the client does
    kNoAccept,   // never accepts, with its backlog full, so new connects hang
    kNoRead,     // accepts and never reads, so that a long request fills the buffers
    kDrip,       // reads a whole request, then sends the reply a byte at a time, one
                 // every `drip`, and closes once it is all sent
    kReset,      // reads a whole request, then resets the connection without a reply
  };

  explicit Receiver(Mode mode = Mode::kReply, std::string reply = SuccessReply(), bool ipv6 = false,
                    std::chrono::milliseconds drip = std::chrono::milliseconds(1000));

  // Replies to each whole request (its bytes, frame included) with what
  // `respond` makes of it, then closes; called on the receiver's thread.
  explicit Receiver(std::function<std::string(const std::string&)> respond);

  // Whether a socket can listen on ::1 here.
  static bool IPv6Available();
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::uint16_t Port() const { return port_; }

  // Stops listening after taking the connections already made, and gives the
  // bytes each of them brought, in the order they were accepted.
  std::vector<std::string> Finish();

 private:
  void start();
  void serve();
  void handle(int fd);

  void drip(int fd);

  Mode mode_;
  bool ipv6_;
  std::chrono::milliseconds drip_;
  std::string reply_;
  std::function<std::string(const std::string&)> respond_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;  // kNoAccept: the connections that fill the backlog
  std::mutex mutex_;
  std::vector<std::string> connections_;
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace kestrin::testing
