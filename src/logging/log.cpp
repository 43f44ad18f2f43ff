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

// Appends the local date and time `now` to the second, a blank and `text`,
// then a line feed unless the line ends in one.
void appendRest(std::string& line, const std::tm& now, std::string_view text) {
  AppendDateTime(line, now);
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
}

// Writes the whole `line` to `fd`; with `afterTornLine`, a line feed before
// it when the file ends inside a line. The line is handed over in one write,
// so that the lines of runs appending to the same file never interleave. A
// failed write loses the line and nothing else; gives the errno of the
// failed write.
std::optional<int> writeLine(int fd, std::string& line, bool afterTornLine) {
  const WriteLock lock(fd, kWriteLockWait);
  // An entry whose write was cut short left the file inside a line; the
  // first entry of this run must not be glued to it. Under the lock, another
  // run's line half written is never taken for such a one.
  if (afterTornLine && EndsInsideALine(fd)) line.insert(0, 1, '\n');
  return WriteAll(fd, line);
}

// Writes one line to `fd`: `prefix`, then as appendRest, in one write.
std::optional<int> output(int fd, const std::tm& now, std::string_view prefix,
                          std::string_view text, bool afterTornLine) {
  std::string line;
  line.reserve(prefix.size() + 20 + text.size() + 2);
  line.append(prefix);
  appendRest(line, now, text);
  return writeLine(fd, line, afterTornLine);
}

// The base name of the source file of `where`.
std::string_view baseName(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return file;
}

// Appends "[LEVEL][base:line]" for the statement at `where`, or "[LEVEL]"
// when the position is unknown.
void appendPrefix(std::string& out, Level level, const std::source_location& where) {
  const std::string_view file = baseName(where);
  out.push_back('[');
  out.append(levelFlags[level]);
  out.push_back(']');
  if (!file.empty() && where.line() != 0) {
    out.push_back('[');
    out.append(file);
    out.push_back(':');
    AppendDigits(out, static_cast<int>(where.line()), 1);
    out.push_back(']');
  }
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
  path_.reserve(dir.size() + 1 + name.size());
  path_.assign(dir).append("/").append(name);
  unchecked_ = true;
  return std::nullopt;
}

bool Log::Setup(std::string_view dir) {
  const auto failed = Open(dir);
  if (!failed) return true;
  (void)output(STDERR_FILENO, localNow(), "", "logging.Setup err: " + failed->Message(), false);
  return false;
}

void Log::Write(Level level, const std::source_location& where, std::string_view message) {
  if (!fd_.Valid()) return;
  // The entry is built in one string, its room reserved once: the level, the
  // file's name and the line's digits, the date and time, the message.
  std::string line;
  line.reserve(baseName(where).size() + 20 + 20 + message.size() + 2);
  appendPrefix(line, level, where);
  const std::size_t prefixSize = line.size();
  const std::tm& now = localNow();
  appendRest(line, now, message);
  const std::optional<int> failed = writeLine(fd_.Get(), line, std::exchange(unchecked_, false));
  // An error that reaches no one is a loss nobody hears of: a full disk
  // would otherwise swallow the very entry that says a value was lost.
  if (failed && level == ERROR) {
    std::string text = "logging: an ERROR entry could not be written to " + path_ + " (" +
                       ErrnoText(*failed) + "): ";
    // A line feed put before the line for a torn one is no part of the entry.
    const std::size_t start = line.front() == '\n' ? 1 : 0;
    text.append(line, start, prefixSize).append(message);
    (void)output(STDERR_FILENO, now, "", EscapeControls(text), false);
  }
}

}  // namespace kestrin::logging
