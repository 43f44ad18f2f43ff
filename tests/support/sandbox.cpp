/*
 * Builds a throwaway directory holding a copy of the kestrin binary, writes and reads files in it,
 * and runs the copy in a forked child with a fixed environment, collecting its output and exit
 * status. The constructor finishes the copy before any Run, whose default program is that copy.
 * LogFileName derives the day's log name in a given zone, and LogLines, SplitLines, MaskTime and
 * Entries read and normalise the log's lines through one shared entry pattern.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrin::testing {
namespace {

// Reads fds until both reach end of file, collecting their bytes.
void drain(int out_fd, std::string& out, int err_fd, std::string& err) {
  // A descriptor set to -1 is skipped by poll, which is how a stream that reached its end drops
  // out while the other is still read.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A pseudo-terminal's master reports EIO once the child has gone.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Copies the binary with descriptors that a fork in another thread cannot
// inherit: a child holding the copy open for writing would make its exec fail
// with ETXTBSY (fs::copy_file's descriptors are not close-on-exec).
void copyExecutable(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + from.string());
  struct stat st;
  ::fstat(in, &st);
  // O_EXCL refuses an existing destination, and the source's permission bits carry over so the
  // copy stays executable.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    throw std::runtime_error("cannot create " + to.string());
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // A failing close can report a write that never reached the file, so its result counts as well.
  if (::close(out) != 0 || !ok) throw std::runtime_error("cannot copy to " + to.string());
}

}  // namespace

Sandbox::Sandbox() {
  std::string templ = (fs::temp_directory_path() / "kestrin-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place, which is why the string's own data is
  // passed.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  // Searchable by everyone, so that runs as an unprivileged user reach it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir_ / "bin");
  copyExecutable(KESTRIN_BINARY, Binary());
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Restore bits that tests took away so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The iterator enters a directory only after this visit, so restoring owner bits here lets it
    // descend into directories a test made unreadable; symlinks are skipped so that no target
    // outside the tree is changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(dir_, ec);
}

void Sandbox::WriteIni(const std::string& text) const { WriteFile("bin/app.ini", text); }

void Sandbox::WriteSettings(const std::map<std::string, std::string>& keys) const {
  std::map<std::string, std::string> all = keys;
  // try_emplace leaves a caller's own LogSavePath alone; the map also writes the keys in sorted
  // order.
  all.try_emplace("LogSavePath", (dir_ / "log").string());
  std::string text = "[app]\n";
  for (const auto& [key, value] : all) text += key + " = " + value + "\n";
  WriteIni(text);
}

void Sandbox::WriteFile(const std::string& relative, const std::string& text) const {
  fs::path path = dir_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string Sandbox::ReadFile(const std::string& relative) const {
  std::ifstream file(dir_ / relative, std::ios::binary);
  // A missing or unreadable file reads as empty text.
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool Sandbox::Exists(const std::string& relative) const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink still counts as existing.
  return fs::exists(fs::symlink_status(dir_ / relative, ec));
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const RunOptions& options) const {
  const std::string program = options.program.value_or(Binary()).string();
  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.value_or(program));
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // All argv and envp pointers are built before the fork, into strings that live until execve, so
  // the child needs no allocation.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child sees only this environment, not the test's; entries from options.env are appended
  // after these.
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "TZ=" + options.tz};
  // The sanitizers' options of the tests, unless the run sets its own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  if (asan && !options.env.contains("ASAN_OPTIONS"))
    env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS"))
    env_text.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  for (const auto& [key, value] : options.env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string cwd = options.cwd.value_or(dir_).string();

  int out_pipe[2];
  int err_pipe[2];
  int pty_slave = -1;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.stderr_on_pty) {
    // The master side is read as standard error and the slave becomes the child's descriptor 2.
    if (::openpty(&err_pipe[0], &pty_slave, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    err_pipe[1] = pty_slave;
  } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A new session detaches the child from the test's controlling terminal.
    if (options.stderr_on_pty) ::setsid();
    // Standard input is /dev/null, so a run never waits on input.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (options.uid) {
      // The group is dropped first: once the user is no longer privileged it could not change the
      // group.
      if (::setgid(65534) != 0 || ::setuid(*options.uid) != 0) ::_exit(126);
    }
    // Set-up failures end with 126, a false in_child with 125 and a failed exec with 127, so the
    // status tells which step failed.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (options.in_child && !options.in_child()) ::_exit(125);
    ::execve(program.c_str(), argv.data(), envp.data());
    // A child forked by another thread while that thread was copying its
    // own binary holds the copy open for writing until it execs itself;
    // meanwhile the copy cannot be executed. That passes in moments.
    for (int i = 0; i < 200 && errno == ETXTBSY; ++i) {
      ::usleep(10 * 1000);
      ::execve(program.c_str(), argv.data(), envp.data());
    }
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // With the parent's write ends closed, drain sees end of file once the child and anything it
  // started have closed theirs; reading before waitpid keeps a child from blocking on a full pipe.
  RunResult result;
  drain(out_pipe[0], result.out, err_pipe[0], result.err);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A run killed by signal 9, for instance, reports 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

std::string Sandbox::LogFileName(const std::string& tz) {
  // Compute the date in `tz` without disturbing this process's own zone for long.
  const char* old = std::getenv("TZ");
  // The old value is copied because setenv may invalidate the pointer getenv gave.
  std::string saved = old ? old : "";
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  // The tzset just before makes localtime_r see the new TZ; the process's zone is put back right
  // after.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  char name[32];
  // A date of 5 January 2024 gives kestrin_20240105.log, 20 characters, well within the buffer.
  std::strftime(name, sizeof name, "kestrin_%Y%m%d.log", &tm);
  return name;
}

std::vector<std::string> Sandbox::LogLines(const std::string& tz,
                                           const std::string& log_dir) const {
  fs::path dir = log_dir.empty() ? dir_ / "log" : fs::path(log_dir);
  std::ifstream file(dir / LogFileName(tz), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return SplitLines(text.str());
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For "a\n\nb\n" this gives "a", "" and "b"; empty text gives no lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {
const std::regex& entryPattern() {
  // Group 1 is the level, optional group 2 the bracketed source position, group 3 everything after
  // the date, time and one blank, line breaks included; the static compiles it once.
  static const std::regex pattern(
      R"(^\[([A-Z]+)\](\[[^\]]*:[0-9]+\])?[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ([\s\S]*)$)");
  return pattern;
}
}  // namespace

std::string MaskTime(const std::string& line) {
  std::smatch match;
  if (!std::regex_match(line, match, entryPattern())) return line;
  // An absent source position matches as an empty group, leaving nothing between level and <time>.
  return "[" + match[1].str() + "]" + match[2].str() + "<time>" + match[3].str();
}

std::string UnknownMode(const std::string& mode) {
  return "unknown mode \"" + mode +
         "\"; kestrin knows the modes alarm, monitor, check, flush and kept";
}

std::string UnknownModeEntry(const std::string& mode) {
  return "ERROR [" + UnknownMode(mode) + "]";
}

std::vector<std::string> Entries(const std::vector<std::string>& lines) {
  std::vector<std::string> entries;
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, entryPattern())) {
      // Level and message joined by a blank; position and time are dropped.
      entries.push_back(match[1].str() + " " + match[3].str());
    } else {
      entries.push_back(line);
    }
  }
  return entries;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace kestrin::testing
