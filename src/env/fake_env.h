// An environment for tests: a clock that moves only when the test or the
// network moves it, and the sender's scripted network
// (sender/fake_transport.h) in place of every transport. The caller's rights
// on files are the system's, as Env gives them.
#pragma once

#include <cerrno>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "sender/fake_transport.h"
#include "sender/frame.h"
#include "util/fake_clock.h"

namespace kestrin::testing {

// The bodies of the requests in `written`, every byte a node was sent, in
// order; a frame cut short ends them.
inline std::vector<std::string> RequestBodies(std::string_view written) {
  std::vector<std::string> bodies;
  while (!written.empty()) {
    const sender::Framed framed = sender::Unframe(written);
    if (framed.Problem) break;
    bodies.emplace_back(framed.Body);
    written.remove_prefix(static_cast<std::size_t>(framed.Body.data() - written.data()) +
                          framed.Body.size());
  }
  return bodies;
}

// The text of each `member` ("key", "value") of the values of each request
// in `written`, in order.
inline std::vector<std::vector<std::string>> MembersWritten(std::string_view written,
                                                            const std::string& member) {
  const std::regex text("\"" + member + R"re(":"([^"]*)")re");
  std::vector<std::vector<std::string>> out;
  for (const std::string& body : RequestBodies(written)) {
    std::vector<std::string>& texts = out.emplace_back();
    for (auto it = std::sregex_iterator(body.begin(), body.end(), text);
         it != std::sregex_iterator(); ++it) {
      texts.push_back((*it)[1].str());
    }
  }
  return out;
}

class FakeEnv final : public env::Env {
 public:
  explicit FakeEnv(std::int64_t seconds = 1'700'000'000) : clock_(seconds) {}

  const Clock& Time() const override { return clock_; }

  // Moves the clock on.
  void Advance(Clock::Steady::duration by) { clock_.Advance(by); }
  // The time that has passed on the clock.
  Clock::Steady::duration Passed() const { return clock_.Passed(); }

  sender::testing::FakeTransport& Network() { return network_; }
  // The node at `address` ("host:port") of the network.
  sender::testing::FakeNode& Node(const std::string& address) { return network_.Node(address); }

  // Each connection to `address` takes `time` of the clock.
  void Takes(const std::string& address, Clock::Steady::duration time) { takes_[address] = time; }

  // `address` never takes a connection: dialling it waits out the deadline
  // it is handed, as a node whose backlog is full does, and fails as the
  // TCP transport does then. For one node: the shares of an HA cluster's
  // nodes are cut by the system's steady clock.
  void Stalls(const std::string& address) { stalled_.insert(address); }

  // `address` takes the connection and the request, and never answers:
  // reading the reply waits out the deadline, and fails as the TCP
  // transport does then.
  void Silent(const std::string& address) { silent_.insert(address); }

  // The deadline handed to each dial, in order.
  const std::vector<Deadline>& Deadlines() const { return deadlines_; }

  std::expected<std::unique_ptr<sender::Transport>, Error> MakeTransport(
      const tls::Settings& /*settings*/) override {
    return std::make_unique<Through>(*this);
  }
  bool NeedsLoading(const tls::Settings& /*settings*/) const override { return false; }

 private:
  class Through final : public sender::Transport {
   public:
    explicit Through(FakeEnv& env) : env_(env) {}
    std::expected<std::unique_ptr<sender::Stream>, Error> Dial(std::string_view address,
                                                               const Deadline& deadline) override {
      return env_.dial(address, deadline);
    }

   private:
    FakeEnv& env_;
  };

  std::expected<std::unique_ptr<sender::Stream>, Error> dial(std::string_view address,
                                                             const Deadline& deadline) {
    const std::string name(address);
    deadlines_.push_back(deadline);
    if (stalled_.contains(name)) {
      if (deadline.At > clock_.Now()) clock_.Advance(deadline.At - clock_.Now());
      network_.Node(name).Dialled++;
      return std::unexpected(Error("dial tcp " + name + ": " + deadline.RanOut("connecting"),
                                   Error::Kind::Unreachable, ETIMEDOUT));
    }
    if (const auto it = takes_.find(name); it != takes_.end()) clock_.Advance(it->second);
    if (silent_.contains(name)) {
      network_.Node(name).Dialled++;
      return std::make_unique<SilentStream>(*this, name);
    }
    return network_.Dial(address, deadline);
  }

  class SilentStream final : public sender::Stream {
   public:
    SilentStream(FakeEnv& env, std::string peer) : env_(env), peer_(std::move(peer)) {}
    const std::string& Peer() const override { return peer_; }
    std::expected<void, Error> Start(const Deadline& /*deadline*/) override { return {}; }
    std::expected<void, Error> Write(std::string_view data, const Deadline& /*deadline*/) override {
      env_.network_.Node(peer_).Written.append(data);
      return {};
    }
    std::expected<std::size_t, Error> Read(std::span<char> /*buffer*/,
                                           const Deadline& deadline) override {
      if (deadline.At > env_.clock_.Now()) env_.clock_.Advance(deadline.At - env_.clock_.Now());
      return std::unexpected(Error(
          "read tcp " + peer_ + ": " + deadline.RanOut("reading the reply") + " (0 bytes received)",
          Error::Kind::Unreachable, ETIMEDOUT));
    }
    bool ReplyDone(std::string_view got) const override { return sender::ReplyReadDone(got); }
    void Close() override { env_.network_.Node(peer_).Closed = true; }

   private:
    FakeEnv& env_;
    std::string peer_;
  };

  FakeClock clock_;
  sender::testing::FakeTransport network_;
  std::map<std::string, Clock::Steady::duration> takes_;
  std::set<std::string> stalled_;
  std::set<std::string> silent_;
  std::vector<Deadline> deadlines_;
};

}  // namespace kestrin::testing
