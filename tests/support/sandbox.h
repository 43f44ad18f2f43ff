// Black-box test support: a temporary directory holding a copy of the built
// kestrin binary, its own app.ini, and a way to run it as a caller would.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::testing {

struct RunOptions {
  std::string tz = "UTC";                        // TZ of the run
  std::optional<std::filesystem::path> cwd;      // working directory; the sandbox by default
  std::optional<std::string> argv0;              // position 0; the copy's path by default
  std::optional<std::filesystem::path> program;  // what to execute; the copy by default
  std::optional<unsigned> uid;                   // run as this user (and its group 65534)
  bool stderr_on_pty = false;                    // standard error on a pseudo-terminal
  std::map<std::string, std::string> env;        // further environment variables
  // Run in the child just before it executes the program, as the last step of
  // its set-up; it may make only system calls. When it gives false the child
  // ends with status 125 instead.
  std::function<bool()> in_child;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error (or what the pseudo-terminal showed)
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Binary() const { return dir_ / "bin" / "kestrin"; }
  std::filesystem::path Path(const std::string& relative) const { return dir_ / relative; }

  // Writes app.ini beside the binary copy.
  void WriteIni(const std::string& text) const;
  // An app.ini with section "app" holding the given keys, LogSavePath
  // defaulting to <sandbox>/log.
  void WriteSettings(const std::map<std::string, std::string>& keys) const;

  void WriteFile(const std::string& relative, const std::string& text) const;
  std::string ReadFile(const std::string& relative) const;
  bool Exists(const std::string& relative) const;

  // Runs the binary copy with `args` after position 0.
  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) const;

  // The lines of today's log file (local date in `tz`) in `log_dir`
  // (<sandbox>/log by default), without their line feeds.
  std::vector<std::string> LogLines(const std::string& tz = "UTC",
                                    const std::string& log_dir = "") const;

  // Today's log file name in `tz`: kestrin_YYYYMMDD.log.
  static std::string LogFileName(const std::string& tz = "UTC");

 private:
  std::filesystem::path dir_;
};

// Splits text into lines at line feeds; a final line feed ends the last line.
std::vector<std::string> SplitLines(const std::string& text);

// A log entry line with its date and time replaced by "<time>", so that
// "[INFO][kestrin.cpp:55]2024/01/05 10:11:12 [alarm]" reads
// "[INFO][kestrin.cpp:55]<time>[alarm]" (the blank after the time goes too). Lines of another form
// stay as they are.
std::string MaskTime(const std::string& line);

// Entry lines as "LEVEL message", without source position and time: "INFO [alarm]".
// Lines of another form (the rest of a multi-line entry) stay as they are.
std::vector<std::string> Entries(const std::vector<std::string>& lines);

// What a run with the unknown mode `mode` (a plain text, needing no escapes)
// says on standard error and, at level ERROR, in the log: the modes there are.
std::string UnknownMode(const std::string& mode);

// UnknownMode(mode) as Entries shows it: "ERROR [unknown mode ...]".
std::string UnknownModeEntry(const std::string& mode);

bool RunningAsRoot();

}  // namespace kestrin::testing
