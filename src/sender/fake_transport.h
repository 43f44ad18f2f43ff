// A transport for the sender's tests that runs no network at all: each node
// address is given a script of what dialling it, its start, its writes and
// its reads give, and what the sender did is recorded.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sender/reply.h"
#include "sender/transport.h"

namespace kestrin::sender::testing {

struct FakeNode {
  std::optional<Error> DialFails;   // the node takes no connection
  std::optional<Error> StartFails;  // the handshake fails
  std::optional<Error> WriteFails;
  // What the reads give, in order: bytes, or an error; once they are used up
  // the peer has closed.
  std::deque<std::expected<std::string, Error>> Reads;

  // What the sender did on the node's connection.
  std::string Written;
  int Dialled = 0;
  int Started = 0;  // handshakes begun (the TLS transport's Start)
  int ReadCalls = 0;
  bool Closed = false;
};

class FakeTransport final : public Transport {
 public:
  // The node at `address` ("host:port"); made when first named.
  FakeNode& Node(const std::string& address) { return nodes_[address]; }

  std::vector<std::string> Dialled() const { return dialled_; }

  std::expected<std::unique_ptr<Stream>, Error> Dial(std::string_view address,
                                                     const Deadline& /*deadline*/) override {
    dialled_.emplace_back(address);
    FakeNode& node = nodes_[std::string(address)];
    ++node.Dialled;
    if (node.DialFails) return std::unexpected(*node.DialFails);
    return std::make_unique<FakeStream>(std::string(address), node);
  }

 private:
  class FakeStream final : public Stream {
   public:
    FakeStream(std::string peer, FakeNode& node) : peer_(std::move(peer)), node_(node) {}
    const std::string& Peer() const override { return peer_; }
    std::expected<void, Error> Start(const Deadline& /*deadline*/) override {
      ++node_.Started;
      if (node_.StartFails) return std::unexpected(*node_.StartFails);
      return {};
    }
    std::expected<void, Error> Write(std::string_view data, const Deadline& /*deadline*/) override {
      if (node_.WriteFails) return std::unexpected(*node_.WriteFails);
      node_.Written.append(data);
      return {};
    }
    std::expected<std::size_t, Error> Read(std::span<char> buffer,
                                           const Deadline& /*deadline*/) override {
      ++node_.ReadCalls;
      if (node_.Reads.empty()) return 0;
      auto& next = node_.Reads.front();
      if (!next) {
        Error why = next.error();
        node_.Reads.pop_front();
        return std::unexpected(std::move(why));
      }
      const std::size_t n = std::min(buffer.size(), next->size());
      std::copy_n(next->data(), n, buffer.data());
      next->erase(0, n);
      if (next->empty()) node_.Reads.pop_front();
      return n;
    }
    bool ReplyDone(std::string_view got) const override { return ReplyReadDone(got); }
    void Close() override { node_.Closed = true; }

   private:
    std::string peer_;
    FakeNode& node_;
  };

  std::map<std::string, FakeNode> nodes_;
  std::vector<std::string> dialled_;
};

}  // namespace kestrin::sender::testing
