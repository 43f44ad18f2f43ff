// What a run takes from the system, behind one seam: its clocks, the
// transport that the TLS settings ask for, and the questions about the
// caller's rights on files that the check mode asks. The files that runs
// write have modules of their own (the trap file, the day's log, the spool,
// the discovery registry), which keep their own file code.
//
// A run makes one SystemEnv and hands it to what needs it. Tests hand in
// FakeEnv (env/fake_env.h): a clock that moves only when told and a scripted
// network. The rights on files are the system's in both.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sender/transport.h"
#include "tls/config.h"
#include "util/clock.h"
#include "util/error.h"

namespace kestrin::env {

class Env {
 public:
  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  Env(Env&&) = delete;
  Env& operator=(Env&&) = delete;

  virtual const Clock& Time() const = 0;

  // The transport that `settings` ask for, as sender::MakeTransport gives it.
  virtual std::expected<std::unique_ptr<sender::Transport>, Error> MakeTransport(
      const tls::Settings& settings) = 0;

  // Whether the first exchange through MakeTransport(settings) loads a
  // library this run has not loaded yet, as sender::NeedsLoading says.
  virtual bool NeedsLoading(const tls::Settings& settings) const = 0;

  // Nothing when this process's effective user may use `path` as `mode`
  // asks (R_OK, W_OK, X_OK, F_OK, as access(2)); otherwise the errno.
  std::optional<int> Access(const std::string& path, int mode) const;

  // Whether nothing is at `path` (stat(2) fails with ENOENT).
  bool Missing(const std::string& path) const;
};

// The system's.
class SystemEnv final : public Env {
 public:
  const Clock& Time() const override { return clock_; }
  std::expected<std::unique_ptr<sender::Transport>, Error> MakeTransport(
      const tls::Settings& settings) override;
  bool NeedsLoading(const tls::Settings& settings) const override;

 private:
  SystemClock clock_;
};

}  // namespace kestrin::env
