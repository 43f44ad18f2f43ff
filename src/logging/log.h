// The daily log file and its levelled entries.
//
// An entry is one line: "[LEVEL][file:line]YYYY/MM/DD HH:MM:SS [values]", where
// file:line is the source position of the statement that asked for it. Each
// entry reaches the file in a single write on a file opened for appending, so
// entries of runs that overlap follow one another whole. Nothing is buffered.
//
// A run makes one Log and hands it to what writes entries:
//
//   log.Info("mode", mode);
//   log.Error("open failed", error);
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/render.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/fd.h"

namespace kestrin::logging {

using Level = std::int64_t;
inline constexpr Level DEBUG = 0;
inline constexpr Level INFO = 1;
inline constexpr Level WARNING = 2;
inline constexpr Level ERROR = 3;
inline constexpr Level FATAL = 4;

// The text an entry shows for each level, indexed by Level.
inline constexpr std::string_view levelFlags[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// The name of the day's log file, kestrin_YYYYMMDD.log, for the local date
// by `clock`.
std::string FileName(const Clock& clock);

// The name of the log file of the local date `local`: where the entries of
// that day are.
std::string FileNameOf(const std::tm& local);

// The path that Log::Open opens in `dir`: `dir`, a "/" (always added, so ""
// gives the root and "dir/" gives "dir//") and FileName(clock).
std::string DayFilePath(std::string_view dir, const Clock& clock);

// The first value of an entry, already rendered, together with the source
// position of the statement that asked for the entry.
class First {
 public:
  template <class T>
  First(const T& value, std::source_location where = std::source_location::current())
      : where_(where) {
    AppendValue(text_, value);
  }

  const std::string& Text() const { return text_; }
  const std::source_location& Where() const { return where_; }

 private:
  std::string text_;
  std::source_location where_;
};

// Renders an entry whose first value is already rendered.
template <class... T>
std::string RenderEntry(const First& first, const T&... rest) {
  std::string out;
  out.push_back('[');
  out.append(first.Text());
  ((out.push_back(' '), AppendValue(out, rest)), ...);
  out.push_back(']');
  return out;
}

// One run's log: the day's file once it is open, the clock its entries are
// stamped with. Before Open has succeeded, entries go nowhere.
class Log {
 public:
  explicit Log(const Clock& clock) : clock_(&clock) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  Log(Log&&) = delete;
  Log& operator=(Log&&) = delete;
  ~Log() = default;

  // Opens the day's log file in the directory `dir`, making the directory
  // when it is missing; or gives why it could not (logging/file.h). The
  // file is named once: the run keeps it even past midnight.
  std::optional<kestrin::Error> Open(std::string_view dir);

  // Open, and when the file cannot be opened, one line on standard error,
  // "<time> logging.Setup err: <why>", and false: the run ends with status 1.
  bool Setup(std::string_view dir);

  // The day's file as opened; empty before.
  const std::string& Path() const { return path_; }

  // Writes one entry whose message is `message`, already rendered, in a
  // single write; a failed write loses the entry and nothing else, but an
  // ERROR entry that is lost so (a full filesystem, a device error) is told
  // on standard error in one line, with the day file, the reason and the
  // entry's prefix and message, control characters escaped:
  //   2024/01/05 10:11:12 logging: an ERROR entry could not be written to
  //   /var/log/kestrin/kestrin_20240105.log (no space left on device): [ERROR][x.cpp:9][...]
  // The prefix shows the base name and line of `where`, or only the level
  // when `where` has no line.
  void Write(Level level, const std::source_location& where, std::string_view message);

  // Debug(v...), Info(v...), Warn(v...) and Error(v...) each write one entry
  // of their level whose message is the values as one bracketed list.
  // Failures are ignored.
  template <class... T>
  void Debug(const First& first, const T&... rest) {
    Write(DEBUG, first.Where(), RenderEntry(first, rest...));
  }
  void Debug(std::source_location where = std::source_location::current()) {
    Write(DEBUG, where, "[]");
  }

  template <class... T>
  void Info(const First& first, const T&... rest) {
    Write(INFO, first.Where(), RenderEntry(first, rest...));
  }
  void Info(std::source_location where = std::source_location::current()) {
    Write(INFO, where, "[]");
  }

  // Warn(v...) writes an entry of level WARNING, shown as "WARN": the work
  // went on as asked, but its result may not serve as the caller expects.
  template <class... T>
  void Warn(const First& first, const T&... rest) {
    Write(WARNING, first.Where(), RenderEntry(first, rest...));
  }

  template <class... T>
  void Error(const First& first, const T&... rest) {
    Write(ERROR, first.Where(), RenderEntry(first, rest...));
  }
  void Error(std::source_location where = std::source_location::current()) {
    Write(ERROR, where, "[]");
  }

 private:
  const Clock* clock_;
  Fd fd_;
  std::string path_;
  // The file's end has yet to be looked at, at the run's first entry.
  bool unchecked_ = false;
  // The local time of the last second an entry or the file's name was
  // stamped with: a run's entries mostly share one second, converted once.
  std::int64_t stampedSecond_ = 0;
  std::tm stamped_{};
  bool hasStamp_ = false;

  // The local time now by the clock.
  const std::tm& localNow();
};

}  // namespace kestrin::logging
