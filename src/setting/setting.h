// The settings of a run, read once from "app.ini" beside the executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "setting/ini.h"
#include "tls/config.h"
#include "util/error.h"

namespace kestrin::setting {

// The settings record. Every field keeps its default unless section "app" of
// app.ini sets the key of the same name.
struct App {
  std::string Debug;        // loaded, consulted by nothing
  std::string TrapFile;     // path of the trap file alarm records are appended to
  std::string Host;         // the Zabbix server, or the ";"-separated nodes of one HA cluster
  std::int64_t Port = 0;    // trapper port of the Zabbix server
  std::string LogSavePath;  // directory of the daily log file
  std::string SpoolPath;    // directory of undelivered requests; nothing is kept when empty
  // The spool's files hold at most this many bytes; the oldest make room.
  std::int64_t SpoolMaxBytes = 16 * 1024 * 1024;
  // A kept request the server answers other than "success" this many times,
  // or this many seconds after its event, is set aside; 0: no limit.
  std::int64_t SpoolMaxTries = 10;
  std::int64_t SpoolMaxAge = 24 * 60 * 60;
  // Seconds a request that the server refused whole is kept before it is
  // sent once more (a host or item the server has not loaded yet); 0: not kept.
  std::int64_t SpoolRefusedWait = 120;

  // Low-level discovery of the monitor's names: 1 sends each name's values
  // under keys that carry it as a parameter, after the discovery value that
  // tells the server of it; 0 (or anything else) sends today's keys. It
  // needs SpoolPath, beside which the registry of names is kept.
  std::int64_t Discovery = 0;
  std::int64_t DiscoveryForget = 604800;  // seconds an unseen name stays in its list
  std::int64_t DiscoveryRefresh = 3600;   // seconds between whole-list re-sends
  std::int64_t DiscoveryWait = 120;  // seconds after a list went out that its items may be missing
  // Seconds after a list went out that its new names' values are first sent
  // again, the gap doubling after each refusal until DiscoveryWait; 0: they
  // wait DiscoveryWait whole.
  std::int64_t DiscoveryRetry = 0;

  // Encryption of the connection to the server, keys TLSConnect to
  // TLSServerCertSubject as in Zabbix's agent configuration; all empty
  // (unencrypted) unless set. Handed to the sender whole.
  tls::Settings Tls;

  bool operator==(const App&) const = default;
};

// Where the settings came from, for the check mode's report: what Load
// computes anyway (moved, not copied), so other runs pay nothing.
struct Source {
  std::string Executable;       // the running executable, links resolved; empty if unknown
  std::optional<Error> Locate;  // why the executable's path could not be had
  std::string Path;             // the app.ini that was tried
  std::optional<Error> Load;    // why it could not be read; then Document is empty
  std::optional<ini::File> Document;
};

// The settings of a run, loaded once, and where they came from.
struct Loaded {
  App Settings;
  Source From;
};

// Finds app.ini beside the executable that the symbolic link `executable`
// names (/proc/self/exe for the running one), reads it and maps its section
// "app" onto the defaults. Problems go to standard error as error entries;
// Load always gives settings, the defaults where app.ini says nothing usable.
Loaded Load(const char* executable = "/proc/self/exe");

}  // namespace kestrin::setting
