// Log entries over values of every kind the program logs (texts of any
// bytes, line feeds included; whole numbers; errors; lists; records), one to
// four of them. Whatever the values, an entry reaches the file in one write
// that is the prefix with this file's name and the asking line, the local
// date and time, the values as one bracketed list, and exactly one line feed.
//
// The log file's descriptor is replaced by a sequenced-packet socket, which
// keeps the bounds of every write, so that a second write shows as a second
// packet.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.h"
#include "logging/log.h"
#include "sender/request.h"
#include "util/clock.h"

namespace {

// The one log of the process, as a run has.
const kestrin::SystemClock clock;
kestrin::logging::Log entries(clock);

// One value of an entry, of one of the kinds the program logs.
struct Value {
  std::variant<std::string, std::int64_t, kestrin::Error, std::vector<std::string>,
               kestrin::sender::ItemValue>
      v;
};

void AppendValue(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& x) {
        using kestrin::logging::AppendValue;
        AppendValue(out, x);
      },
      value.v);
}

// What the value must show as, worked out apart from the renderer.
std::string expected(const Value& value) {
  switch (value.v.index()) {
    case 0:
      return std::get<0>(value.v);
    case 1:
      return std::to_string(std::get<1>(value.v));
    case 2:
      return std::get<2>(value.v).Message();
    case 3: {
      const auto& list = std::get<3>(value.v);
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) out += (i > 0 ? " " : "") + list[i];
      return out + "]";
    }
    default: {
      const auto& item = std::get<4>(value.v);
      return "{" + item.Host + " " + item.Key + " " + item.Value + " " +
             std::to_string(item.Clock) + "}";
    }
  }
}

Value makeValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return {in.ConsumeRandomLengthString(512)};
    case 1:
      return {in.ConsumeIntegral<std::int64_t>()};
    case 2:
      return {kestrin::Error(in.ConsumeRandomLengthString(512))};
    case 3: {
      std::vector<std::string> list(in.ConsumeIntegralInRange(0, 3));
      for (std::string& text : list) text = in.ConsumeRandomLengthString(128);
      return {list};
    }
    default: {
      kestrin::sender::ItemValue item;
      item.Host = in.ConsumeRandomLengthString(128);
      item.Key = in.ConsumeRandomLengthString(128);
      item.Value = in.ConsumeRandomLengthString(128);
      item.Clock = in.ConsumeIntegral<std::int64_t>();
      return {item};
    }
  }
}

int reader = -1;  // the other end of the log's socket

// The descriptor that refers to a file under `dir`.
int descriptorUnder(const std::string& dir) {
  DIR* fds = ::opendir("/proc/self/fd");
  FUZZ_CHECK(fds != nullptr);
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(dir + "/")) {
      found = std::atoi(entry->d_name);
    }
  }
  ::closedir(fds);
  return found;
}

bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Checks "[LEVEL][fuzz_log.cpp:LINE]YYYY/MM/DD HH:MM:SS MESSAGE\n".
void checkEntry(std::string_view entry, std::string_view level, int line,
                const std::string& message) {
  const std::string prefix =
      "[" + std::string(level) + "][fuzz_log.cpp:" + std::to_string(line) + "]";
  FUZZ_CHECK(entry.starts_with(prefix));
  entry.remove_prefix(prefix.size());
  FUZZ_CHECK(entry.size() >= 20);
  const std::string_view stamp = entry.substr(0, 20);
  FUZZ_CHECK(isDigits(stamp.substr(0, 4)) && stamp[4] == '/' && isDigits(stamp.substr(5, 2)) &&
             stamp[7] == '/' && isDigits(stamp.substr(8, 2)) && stamp[10] == ' ' &&
             isDigits(stamp.substr(11, 2)) && stamp[13] == ':' && isDigits(stamp.substr(14, 2)) &&
             stamp[16] == ':' && isDigits(stamp.substr(17, 2)) && stamp[19] == ' ');
  entry.remove_prefix(20);
  FUZZ_CHECK(entry == message + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The day's file is opened in a directory of its own, then its descriptor
  // is made to refer to the socket; the file and directory are removed again.
  char templ[] = "/tmp/fuzz-log-XXXXXX";
  FUZZ_CHECK(::mkdtemp(templ) != nullptr);
  const std::string dir = templ;
  FUZZ_CHECK(entries.Setup(dir));
  const int log = descriptorUnder(dir);
  FUZZ_CHECK(log >= 0);
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0);
  const int size = 1 << 20;
  FUZZ_CHECK(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0);
  FUZZ_CHECK(::dup2(pair[0], log) == log);
  ::close(pair[0]);
  reader = pair[1];
  if (DIR* files = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(files)) {
      if (entry->d_name[0] != '.') ::unlink((dir + "/" + entry->d_name).c_str());
    }
    ::closedir(files);
  }
  ::rmdir(dir.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  FuzzedDataProvider in(data, size);
  const int count = in.ConsumeIntegralInRange(0, 4);
  std::vector<Value> values;
  for (int i = 0; i < count; ++i) values.push_back(makeValue(in));

  std::string message = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
    message += (i > 0 ? " " : "") + expected(values[i]);
  message += "]";

  std::string_view level;
  int line = 0;
  // Each call stands on the line it records.
  // clang-format off
  switch (count) {
    case 0: level = "INFO"; line = __LINE__; entries.Info(); break;
    case 1: level = "DEBUG"; line = __LINE__; entries.Debug(values[0]); break;
    case 2: level = "ERROR"; line = __LINE__; entries.Error(values[0], values[1]); break;
    case 3: level = "INFO"; line = __LINE__; entries.Info(values[0], values[1], values[2]); break;
    default: level = "ERROR"; line = __LINE__; entries.Error(values[0], values[1], values[2], values[3]); break;
  }
  // clang-format on

  static std::vector<char> buffer(1 << 20);
  const ssize_t n = ::recv(reader, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  FUZZ_CHECK(n > 0 && static_cast<std::size_t>(n) <= buffer.size());
  checkEntry(std::string_view(buffer.data(), static_cast<std::size_t>(n)), level, line, message);
  // One entry, one write: nothing more is waiting.
  FUZZ_CHECK(::recv(reader, buffer.data(), buffer.size(), MSG_DONTWAIT) < 0 && errno == EAGAIN);
  return 0;
}
