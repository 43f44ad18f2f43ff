#include "logging/log.h"

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "logging/file.h"
#include "setting/setting.h"
#include "util/clock_text.h"
#include "util/constinit.h"
#include "util/io.h"

namespace kestrin::logging {
namespace {

// Writes whole lines to one descriptor: the prefix, the local date and time
// to the second, then the text, in a single write. Everything here is
// constant-initialised, so a run pays nothing for it before Setup.
struct Writer {
  int fd = -1;
  std::string prefix;
  std::mutex lock;         // held while one line is written
  bool unchecked = false;  // the file's end has yet to be looked at, at the first line
};

// How long a line waits for the lock that overlapping runs take around their
// writes; a line is held for microseconds, so this is ample.
constexpr auto kWriteLockWait = std::chrono::milliseconds(200);

constexpr std::string_view DefaultPrefix = "";

// The day's log file; owned here until the process ends, never closed.
int F = -1;
KESTRIN_CONSTINIT Writer logger;
KESTRIN_CONSTINIT std::string logPrefix;

// Builds the whole line in memory and hands it over in one write, so that the
// lines of runs appending to the same file never interleave. A failed write
// loses the line and nothing else.
void output(Writer& writer, std::string_view text) {
  const std::tm now = LocalNow();
  std::lock_guard guard(writer.lock);
  std::string line;
  line.reserve(writer.prefix.size() + 20 + text.size() + 2);
  line.append(writer.prefix);
  AppendDateTime(line, now);
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  const WriteLock lock(writer.fd, kWriteLockWait);
  // An entry whose write was cut short left the file inside a line; the
  // first entry of this run must not be glued to it. Under the lock, another
  // run's line half written is never taken for such a one.
  if (writer.unchecked && EndsInsideALine(writer.fd)) line.insert(0, 1, '\n');
  writer.unchecked = false;
  (void)WriteAll(writer.fd, line);
}

std::string getLogFilePath() { return setting::AppSetting.LogSavePath; }

// Named for the local date at the moment of the call; Setup fixes it for the
// whole run, even one that goes on past midnight.
std::string getLogFileName() {
  const std::tm now = LocalNow();
  std::string name = "kestrin_";
  AppendDigits(name, now.tm_year + 1900, 4);
  AppendDigits(name, now.tm_mon + 1, 2);
  AppendDigits(name, now.tm_mday, 2);
  name.append(".log");
  return name;
}

// "[LEVEL][base:line]" for the statement at `where`, or "[LEVEL]" when the
// position is unknown.
void setPrefix(Level level, const std::source_location& where) {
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
  logPrefix = std::move(prefix);
  std::lock_guard guard(logger.lock);
  logger.prefix = logPrefix;
}

}  // namespace

void Setup() {
  if (auto failed = Open()) {
    Writer stderrWriter{STDERR_FILENO, {}, {}};
    output(stderrWriter, "logging.Setup err: " + failed->Message());
    std::exit(1);
  }
}

std::optional<kestrin::Error> Open() {
  auto file = MustOpen(getLogFileName(), getLogFilePath());
  if (!file) return std::move(file.error());
  F = *file;
  std::lock_guard guard(logger.lock);
  logger.fd = F;
  logger.prefix = DefaultPrefix;
  logger.unchecked = true;
  return std::nullopt;
}

std::string FileName() { return getLogFileName(); }

void WriteEntry(Level level, const std::source_location& where, std::string_view message) {
  setPrefix(level, where);
  output(logger, message);
}

}  // namespace kestrin::logging
