// An environment for tests: a clock that moves only when the test or the
// network moves it, the sender's scripted network (sender/fake_transport.h)
// in place of every transport, and the caller's rights on files as the
// system gives them, but for the paths the test refuses.
#pragma once

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/env.h"
#include "sender/fake_transport.h"
#include "util/fake_clock.h"

namespace kestrin::testing {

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

  // MakeTransport fails with `failure` (settings that cannot work).
  void RefuseTransports(Error failure) { refused_ = std::move(failure); }

  // Access gives `error` for `path`.
  void Deny(const std::string& path, int error) { denied_[path] = error; }

  int TransportsMade() const { return made_; }

  // The deadline handed to each dial, in order.
  const std::vector<Deadline>& Deadlines() const { return deadlines_; }

  std::expected<std::unique_ptr<sender::Transport>, Error> MakeTransport(
      const tls::Settings& /*settings*/) override {
    if (refused_) return std::unexpected(*refused_);
    ++made_;
    return std::make_unique<Through>(*this);
  }
  bool NeedsLoading(const tls::Settings& /*settings*/) const override { return false; }

  std::optional<int> Access(const std::string& path, int mode) const override {
    if (const auto it = denied_.find(path); it != denied_.end()) return it->second;
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return std::nullopt;
    return errno;
  }
  bool Missing(const std::string& path) const override {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  }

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
    return network_.Dial(address, deadline);
  }

  FakeClock clock_;
  sender::testing::FakeTransport network_;
  std::map<std::string, Clock::Steady::duration> takes_;
  std::set<std::string> stalled_;
  std::optional<Error> refused_;
  std::map<std::string, int> denied_;
  std::vector<Deadline> deadlines_;
  int made_ = 0;
};

}  // namespace kestrin::testing
