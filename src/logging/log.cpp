#include "logging/log.h"

#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "setting/setting.h"
#include "util/io.h"

// Interim writer so that the commands can be exercised; the full log module
// (directory making, failure texts) replaces it.
namespace kestrin::logging {
namespace {
int F = -1;
}

void Setup() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::string path = setting::AppSetting.LogSavePath + "/kestrin_" + date + ".log";
  F = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0755);
  if (F < 0) ::_exit(1);
}

void WriteEntry(Level level, const std::source_location& where, std::string_view message) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = "[" + std::string(levelFlags[level]) + "][" + std::string(file) + ":" +
                     std::to_string(where.line()) + "]" + stamp + std::string(message) + "\n";
  WriteAll(F, line);
}

}  // namespace kestrin::logging
