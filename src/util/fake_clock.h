// A clock for tests whose time moves only when the test moves it: the wall
// clock and the steady clock together, from a start the test chooses.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/clock.h"

namespace kestrin::testing {

class FakeClock final : public Clock {
 public:
  // 2023-11-14 22:13:20 UTC unless told otherwise.
  explicit FakeClock(std::int64_t seconds = 1'700'000'000) : start_(seconds) {}

  std::int64_t Seconds() const override {
    return start_ + std::chrono::duration_cast<std::chrono::seconds>(passed_).count();
  }
  Steady::time_point Now() const override {
    return Steady::time_point(std::chrono::seconds(start_)) + passed_;
  }

  void Advance(Steady::duration by) { passed_ += by; }

  // The time that has passed since the clock was made.
  Steady::duration Passed() const { return passed_; }

 private:
  std::int64_t start_;
  Steady::duration passed_{0};
};

}  // namespace kestrin::testing
