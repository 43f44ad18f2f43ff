// The clocks a run reads, behind one seam, and writing numbers as the fields
// of a date.
//
// A run reads the system's clocks through SystemClock. A test hands the
// parts it tests a FakeClock (util/fake_clock.h) and moves its time itself,
// so that a rule about time ("give up after 10 s", "wait two minutes") is
// proved in microseconds, without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace kestrin {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;

  Clock() = default;
  virtual ~Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  Clock(Clock&&) = delete;
  Clock& operator=(Clock&&) = delete;

  // Whole seconds since the epoch by the real-time clock, as time(2) gives
  // them: the time of log entries and trap records, of the marks of kept
  // requests and of the discovery registry.
  virtual std::int64_t Seconds() const = 0;

  // The steady clock, which bounds waits (util/deadline.h).
  virtual Steady::time_point Now() const = 0;
};

// The system's clocks: the real-time clock's seconds as time(2) reads them
// (CLOCK_REALTIME_COARSE) and std::chrono::steady_clock.
class SystemClock final : public Clock {
 public:
  std::int64_t Seconds() const override;
  Steady::time_point Now() const override;
};

// `seconds` since the epoch in the local time zone of the process (TZ).
std::tm LocalTime(std::int64_t seconds);

// The current local time, to the second, in the zone of the process (TZ).
std::tm LocalNow();

// Appends `value` in decimal, zero-filled to at least `width` digits; a
// negative value gets its minus sign before the zeros ("-007" for -7, 3).
void AppendDigits(std::string& out, long long value, int width);

}  // namespace kestrin
