// The alarm mode: one event becomes one line of the trap file that the Zabbix
// server's SNMP trap reader watches. The record and the file are the trap
// module's; this mode decodes the arguments and logs what those report.
#include "alarm.h"

#include <string>
#include <vector>

#include "commands.h"
#include "logging/log.h"
#include "trap/file.h"
#include "trap/record.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/open_file.h"

namespace kestrin {
namespace {

// The warnings of a record that is written all the same, but that the server
// may not store as it is.
void warnAbout(logging::Log& log, const trap::Record& record) {
  if (!record.Nul.empty()) log.Warn("NUL written as U+2400 in:", record.Nul);
  if (record.EmptyAddress) {
    log.Warn("empty address: the server takes the text for the address and matches no host");
  }
  if (record.OverReaderHolds) {
    log.Warn("record of", record.Line.size(), "bytes, over the", trap::kReaderHolds,
             "the server reads whole: it may store it cut");
  }
}

}  // namespace

HexText HexToStr(logging::Log& log, std::string_view text) {
  std::string hex;
  hex.reserve(text.size());
  for (char c : text) {
    if (c != ' ') hex.push_back(c);
  }
  auto decoded = DecodeHex(hex);
  if (decoded) return {std::move(*decoded), std::nullopt};
  log.Debug("string is:", text);
  log.Error("解码错误:", decoded.error());
  return {std::string(text), std::move(decoded.error())};
}

void Alarm(const Context& context, const Args& args) {
  logging::Log& log = context.Log;
  if (args.size() > 2) log.Info(args[2]);
  static constexpr std::string_view kNames[] = {"ADDRESS", "HOSTHEX", "MESSAGEHEX", "DETAILHEX"};
  if (args.size() < 6) {
    std::vector<std::string_view> missing;
    for (std::size_t i = args.size() < 2 ? 0 : args.size() - 2; i < 4; ++i) {
      missing.push_back(kNames[i]);
    }
    log.Error("missing alarm arguments:", missing);
    return;
  }
  trap::Fields fields{std::string(args[2]), HexToStr(log, args[3]).text,
                      HexToStr(log, args[4]).text, HexToStr(log, args[5]).text};
  const auto record = trap::MakeRecord(std::move(fields), LocalTime(context.Env.Time().Seconds()));
  if (!record) {
    log.Error("trap refused,", record.error());
    return;
  }
  warnAbout(log, *record);

  const std::string& path = context.Settings.TrapFile;
  const trap::AppendResult appended = trap::Append(path, record->Line);
  if (appended.Open) {
    log.Error("文件打开失败", OpenFailed(path, *appended.Open));
    return;
  }
  if (appended.Write) log.Error("文件写入失败", *appended.Write);
  if (appended.Close) log.Error("文件关闭失败", *appended.Close);
}

}  // namespace kestrin
