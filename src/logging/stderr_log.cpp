/*
 * Writes the run's error entries to standard error in one of two forms, chosen by whether standard
 * error is a terminal. The plain form is a line of key=value fields: the local time in RFC 3339
 * form, level=error, and the message, quoted when needed. The terminal form is a marked tag, the
 * whole seconds since the process started, and the message padded to a fixed width. Error makes
 * the choice once per run. WriteLine delivers either form with SIGPIPE held off, and when that
 * write fails it tries one more line saying so.
 */
#include "logging/stderr_log.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>

#include "logging/time_text.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/quote.h"
#include "util/sigpipe.h"
#include "util/utf8.h"

namespace kestrin::stderrlog {
namespace {

constexpr std::size_t MessageWidth = 44;

// True when every byte lies in the listed set; an empty value is bare, so it is written as "key="
// with nothing after.
bool bare(std::string_view value) {
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                    c == '+';
    if (!ok) return false;
  }
  return true;
}

// Puts a blank before every field but the first.
void appendField(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key).push_back('=');
  AppendFieldValue(out, value);
}

}  // namespace

// Offset 0 gives "Z"; 19800 seconds gives 330 minutes, "+05:30"; -12600 gives "-03:30".
std::string Rfc3339(const std::tm& local) {
  std::string out;
  AppendDateTime(out, local, '-', 'T');
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  // Seconds of an offset are dropped; the sign follows the whole minutes.
  long minutes = offset / 60;
  // Division truncates toward zero, so an offset of -30 seconds gives 0 minutes and "+00:00", not
  // "Z".
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
  return out;
}

void AppendFieldValue(std::string& out, std::string_view value) {
  if (bare(value)) {
    out.append(value);
  } else {
    out.append(Quote(value));
  }
}

// An empty message leaves out the msg field entirely.
std::string TextLine(std::string_view message, const std::tm& local) {
  std::string out;
  appendField(out, "time", Rfc3339(local));
  appendField(out, "level", "error");
  if (!message.empty()) appendField(out, "msg", message);
  out.push_back('\n');
  return out;
}

std::string TerminalLine(std::string_view message, std::int64_t seconds) {
  // A single trailing line feed is dropped so the padding and the closing blank stay on the
  // entry's line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string out = "\x1b[31mERRO\x1b[0m[";
  AppendDigits(out, seconds, 4);
  out.append("] ");
  out.append(message);
  // Pads with blanks until utf8::RuneCount reaches 44; a longer message gets no padding.
  for (std::size_t n = utf8::RuneCount(message); n < MessageWidth; ++n) out.push_back(' ');
  out.append(" \n");
  return out;
}

bool IsTerminal(int fd) {
  termios attributes;
  // The TCGETS request succeeds only on a terminal; any failure counts as not a terminal.
  return ::ioctl(fd, TCGETS, &attributes) == 0;
}

std::int64_t SecondsSinceStart() {
  // Field 22 of /proc/self/stat is the start in clock ticks since boot. The
  // command name in field 2 may hold blanks and parentheses, so counting
  // starts after its last ')'.
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  // Every failure along the way gives 0 seconds.
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view stat(buffer, static_cast<std::size_t>(n));
  std::size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return 0;
  ++at;
  // `at` starts at the blank before field 3; each pass moves it to the blank before the next
  // field, so after field 21 it sits just before field 22.
  for (int field = 3; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string_view::npos) return 0;
  }
  const unsigned long long ticks = std::strtoull(buffer + at + 1, nullptr, 10);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  timespec now;
  if (per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  const long double started = static_cast<long double>(ticks) / per_second;
  const long double elapsed = now.tv_sec + now.tv_nsec / 1e9L - started;
  // The boot-time clock minus the start time, cut to whole seconds; a negative result becomes 0.
  return elapsed > 0 ? static_cast<std::int64_t>(elapsed) : 0;
}

void WriteLine(int fd, std::string_view line) {
  // A reader that has gone away must not end the run.
  const NoSigpipe guard;
  // When the write fails, one complaint naming /dev/stderr and the errno goes to standard error
  // whatever `fd` was, and its own failure is ignored.
  if (const auto err = WriteAll(fd, line)) {
    const std::string complaint =
        "Failed to write to log, " + PathError("write", "/dev/stderr", *err).Message() + "\n";
    (void)WriteAll(STDERR_FILENO, complaint);
  }
}

void Error(std::string_view message) {
  // Decided at the first entry and kept for the rest of the run.
  static const bool terminal = IsTerminal(STDERR_FILENO);
  if (terminal) {
    WriteLine(STDERR_FILENO, TerminalLine(message, SecondsSinceStart()));
    return;
  }
  WriteLine(STDERR_FILENO, TextLine(message, LocalNow()));
}

}  // namespace kestrin::stderrlog
