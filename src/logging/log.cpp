#include "logging/log.h"

#include <unistd.h>
#include <chrono>
#include <ctime>
#include <utility>

#include "logging/file.h"
#include "logging/time_text.h"
#include "util/append.h"
#include "util/escape.h"

namespace kestrin::logging {
namespace {

// How long a line waits for the lock that overlapping runs take around their
// writes; a line is held for microseconds, so this is ample.
constexpr auto kWriteLockWait = std::chrono::milliseconds(200);

// Writes one line to `fd`: `prefix`, the local date and time `now` to the
// second, a blank and `text`, then a line feed unless `text` ends in one;
// with `afterTornLine`, a line feed before it when the file ends inside a
// line. The whole line is built in memory and handed over in one write, so
// that the lines of runs appending to the same file never interleave. A
// failed write loses the line and nothing else; gives the errno of the
// failed write.
std::optional<int> output(int fd, const std::tm& now, std::string_view prefix,
                          std::string_view text, bool afterTornLine) {
  std::string line;
  line.reserve(prefix.size() + 20 + text.size() + 2);
  line.append(prefix);
  AppendDateTime(line, now);
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  const WriteLock lock(fd, kWriteLockWait);
  // An entry whose write was cut short left the file inside a line; the
  // first entry of this run must not be glued to it. Under the lock, another
  // run's line half written is never taken for such a one.
  if (afterTornLine && EndsInsideALine(fd)) line.insert(0, 1, '\n');
  return WriteAll(fd, line);
}

// "[LEVEL][base:line]" for the statement at `where`, or "[LEVEL]" when the
// position is unknown.
std::string prefixOf(Level level, const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string prefix;
  prefix.push_back('[');
  prefix.append(levelFlags[level]);
  prefix.push_back(']');
  if (!file.empty() && where.line() != 0) {
    prefix.push_back('[');
    prefix.append(file);
    prefix.push_back(':');
    AppendDigits(prefix, static_cast<int>(where.line()), 1);
    prefix.push_back(']');
  }
  return prefix;
}

}  // namespace

std::string FileName(const Clock& clock) { return FileNameOf(LocalTime(clock.Seconds())); }

std::string FileNameOf(const std::tm& local) {
  std::string name = "kestrin_";
  AppendDigits(name, local.tm_year + 1900, 4);
  AppendDigits(name, local.tm_mon + 1, 2);
  AppendDigits(name, local.tm_mday, 2);
  name.append(".log");
  return name;
}

std::string DayFilePath(std::string_view dir, const Clock& clock) {
  std::string path(dir);
  path.push_back('/');
  return path.append(FileName(clock));
}

const std::tm& Log::localNow() {
  const std::int64_t second = clock_->Seconds();
  if (!hasStamp_ || second != stampedSecond_) {
    stamped_ = LocalTime(second);
    stampedSecond_ = second;
    hasStamp_ = true;
  }
  return stamped_;
}

std::optional<kestrin::Error> Log::Open(std::string_view dir) {
  // The name once: the path of the line that says an entry was lost is the
  // file's own, even past midnight, and the clock is read once.
  const std::string name = FileNameOf(localNow());
  auto file = MustOpen(name, dir);
  if (!file) return std::move(file.error());
  fd_.Reset(*file);
  path_.assign(dir).append("/").append(name);
  unchecked_ = true;
  return std::nullopt;
}

bool Log::Setup(std::string_view dir) {
  const auto failed = Open(dir);
  if (!failed) return true;
  (void)output(STDERR_FILENO, localNow(), "",
               "logging.Setup err: " + failed->Message(), false);
  return false;
}

void Log::Write(Level level, const std::source_location& where, std::string_view message) {
  if (!fd_.Valid()) return;
  const std::string prefix = prefixOf(level, where);
  const std::tm now = localNow();
  const std::optional<int> failed =
      output(fd_.Get(), now, prefix, message, std::exchange(unchecked_, false));
  // An error that reaches no one is a loss nobody hears of: a full disk
  // would otherwise swallow the very entry that says a value was lost.
  if (failed && level == ERROR) {
    std::string text = "logging: an ERROR entry could not be written to " + path_ + " (" +
                       ErrnoText(*failed) + "): ";
    text.append(prefix).append(message);
    (void)output(STDERR_FILENO, now, "", EscapeControls(text), false);
  }
}

}  // namespace kestrin::logging
