// The alarm mode: one event becomes one line of the trap file that the Zabbix
// server's SNMP trap reader watches:
//
//   2024/01/05 10:11:12 ZBXTRAP 10.0.0.7 [host][message][detail]
#include "alarm.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "commands.h"
#include "logging/log.h"
#include "setting/setting.h"
#include "util/clock_text.h"
#include "util/hex.h"
#include "util/io.h"
#include "util/open_file.h"

namespace kestrin {
namespace {

// The trap reader starts a new record wherever this marker stands.
constexpr std::string_view kMarker = "ZBXTRAP";

// The trap reader takes a NUL byte for the end of what it has read: the rest
// of the record, and the records read with it, would be lost. Each NUL is
// written as U+2400 SYMBOL FOR NULL instead.
constexpr std::string_view kNulStandIn = "\xE2\x90\x80";

// The server's trap reader holds at most this much of the file at once (a
// 64 KiB buffer less its terminating NUL); a longer record is stored cut.
constexpr std::size_t kReaderHolds = 65535;

// Writes each NUL byte of `text` as kNulStandIn; true when there was one.
bool replaceNul(std::string& text) {
  if (text.find('\0') == std::string::npos) return false;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') {
      out.append(kNulStandIn);
    } else {
      out.push_back(c);
    }
  }
  text = std::move(out);
  return true;
}

// How long an alarm waits for a trap file that is missing. Rotation (rename,
// then create) leaves the path empty for a moment; a file that stays away
// longer than this is not being rotated.
constexpr auto kMissingWait = std::chrono::milliseconds(1000);

// How long an alarm waits for the lock that overlapping runs take around
// their writes; a record is held for microseconds, so this is ample.
constexpr auto kWriteLockWait = std::chrono::milliseconds(200);

// Opens the trap file for appending. While it is missing, tries again after
// short sleeps, up to kMissingWait in all; any other failure is final at once.
std::expected<int, OpenError> openTrapFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kMissingWait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    // Read access is only wanted for a look at the last byte: a caller that
    // may append without reading still appends.
    auto fd = OpenThroughOwnLinks(path, O_RDWR | O_APPEND | O_NOCTTY);
    if (!fd && fd.error().errnum == EACCES) {
      fd = OpenThroughOwnLinks(path, O_WRONLY | O_APPEND | O_NOCTTY);
    }
    if (fd || fd.error().errnum != ENOENT) return fd;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return fd;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Appends `record` to the trap file in a single write, so that the records of
// runs that overlap never interleave. The file must exist already. It is
// reached through a symbolic link only when root or this user owns the link,
// and it must be a regular file or a character device: a FIFO or a socket is
// refused rather than waited on.
void appendRecord(const std::string& path, std::string_view record) {
  const auto fd = openTrapFile(path);
  if (!fd) {
    logging::Error("文件打开失败", fd.error().For(path));
    return;
  }
  // A write cut short (a full device) leaves part of a record without its
  // line feed. The trap reader would glue this record to it and lose both,
  // so it starts on a line of its own. The lock keeps the look at the last
  // byte from meeting another run's record half written.
  std::optional<int> err;
  {
    const WriteLock lock(*fd, kWriteLockWait);
    std::string torn;
    if (EndsInsideALine(*fd)) {
      torn.reserve(record.size() + 1);
      torn.push_back('\n');
      torn.append(record);
      record = torn;
    }
    err = WriteAll(*fd, record);
  }
  if (err) logging::Error("文件写入失败", PathError("write", path, *err));
  if (::close(*fd) != 0) {
    logging::Error("文件关闭失败", PathError("close", path, errno));
  }
}

}  // namespace

HexText HexToStr(std::string_view text) {
  std::string hex;
  hex.reserve(text.size());
  for (char c : text) {
    if (c != ' ') hex.push_back(c);
  }
  auto decoded = DecodeHex(hex);
  if (decoded) return {std::move(*decoded), std::nullopt};
  logging::Debug("string is:", text);
  logging::Error("解码错误:", decoded.error());
  return {std::string(text), std::move(decoded.error())};
}

void Alarm(const Args& args) {
  if (args.size() > 2) logging::Info(args[2]);
  static constexpr std::string_view kNames[] = {"ADDRESS", "HOSTHEX", "MESSAGEHEX", "DETAILHEX"};
  if (args.size() < 6) {
    std::vector<std::string_view> missing;
    for (std::size_t i = args.size() < 2 ? 0 : args.size() - 2; i < 4; ++i) {
      missing.push_back(kNames[i]);
    }
    logging::Error("missing alarm arguments:", missing);
    return;
  }
  std::string address(args[2]);
  HexText host = HexToStr(args[3]);
  HexText message = HexToStr(args[4]);
  HexText detail = HexToStr(args[5]);
  std::string longtime;
  AppendDateTime(longtime, LocalNow());

  std::vector<std::string_view> withNul;
  // A marker inside a field would make the reader split the record and
  // attribute the rest to whatever address follows it: refuse the trap.
  std::vector<std::string_view> forged;
  const std::pair<std::string_view, std::string*> fields[] = {{"address", &address},
                                                              {"host", &host.text},
                                                              {"message", &message.text},
                                                              {"detail", &detail.text}};
  for (const auto& [name, value] : fields) {
    if (replaceNul(*value)) withNul.push_back(name);
    if (value->find(kMarker) != std::string::npos) forged.push_back(name);
  }
  if (!forged.empty()) {
    logging::Error("trap refused, ZBXTRAP in:", forged);
    return;
  }

  std::string record;
  record.reserve(longtime.size() + address.size() + host.text.size() + message.text.size() +
                 detail.text.size() + 24);
  record.append(longtime).append(" ZBXTRAP ").append(address);
  record.append(" [").append(host.text);
  record.append("][").append(message.text);
  record.append("][").append(detail.text);
  record.append("]\n");

  // Written all the same, but the server may not store these as they are.
  if (!withNul.empty()) logging::Warn("NUL written as U+2400 in:", withNul);
  if (address.empty()) {
    logging::Warn("empty address: the server takes the text for the address and matches no host");
  }
  if (record.size() > kReaderHolds) {
    logging::Warn("record of", record.size(), "bytes, over the", kReaderHolds,
                  "the server reads whole: it may store it cut");
  }
  appendRecord(setting::AppSetting.TrapFile, record);
}

}  // namespace kestrin
