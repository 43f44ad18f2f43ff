// The settings of a run, read from "app.ini" beside the executable.
#pragma once

#include <cstdint>
#include <string>

namespace kestrin::setting {

// The settings record. Every field keeps its default unless section "app" of
// app.ini sets the key of the same name.
struct App {
  std::string Debug;        // loaded, consulted by nothing
  std::string TrapFile;     // path of the trap file alarm records are appended to
  std::string Host;         // address of the Zabbix server
  std::int64_t Port = 0;    // trapper port of the Zabbix server
  std::string LogSavePath;  // directory of the daily log file
};

// The one settings record of the process; filled by Setup, read-only afterwards.
extern App AppSetting;

// Finds app.ini next to the running executable, reads it and fills AppSetting.
// Problems go to standard error as error entries; Setup always returns.
void Setup();

}  // namespace kestrin::setting
