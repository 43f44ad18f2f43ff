// The check mode through the built binary: its report, its exit status, its
// log entries, and that it sends nothing and appends nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <string>

#include "fifo.h"
#include "receiver.h"
#include "sandbox.h"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The bytes of a "sender data" request that carries no value: what check
// sends a server, which stores nothing of it.
::testing::Matcher<std::string> NoValues() {
  return ::testing::AllOf(
      ::testing::StartsWith(std::string("ZBXD\x01", 5)),
      ::testing::ResultOf(
          [](const std::string& bytes) {
            return bytes.size() < 13 ? std::string() : bytes.substr(13);
          },
          ::testing::MatchesRegex(R"(\{"request":"sender data","data":\[\],"clock":[0-9]+\})")));
}

class Check : public ::testing::Test {
 protected:
  Check() { box.WriteFile("traps", ""); }

  // Settings that are all well, with `ini` lines added to section [app].
  std::string settings(const std::string& extra = "") const {
    return "[app]\nTrapFile = " + box.Path("traps").string() +
           "\nHost = 127.0.0.1\nPort = " + std::to_string(receiver.Port()) +
           "\nLogSavePath = " + box.Path("log").string() + "\n" + extra;
  }

  Sandbox box;
  Receiver receiver;
};

TEST_F(Check, AllWellConnectsSendsNothingAndEndsWithZero) {
  box.WriteIni(settings());
  const RunResult run = box.Run({"check"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  const std::string ini = box.Path("bin/app.ini").string();
  EXPECT_THAT(run.out, HasSubstr("settings  " + ini + ", beside the executable " +
                                 box.Binary().string() + "\n"));
  EXPECT_THAT(run.out, HasSubstr("  [app] Port = \"" + std::to_string(receiver.Port()) + "\"\n"));
  EXPECT_THAT(run.out, HasSubstr("ok        trap file " + box.Path("traps").string() +
                                 " exists, is a regular file and is writable by user "));
  EXPECT_THAT(run.out, HasSubstr("ok        log file " + box.Path("log").string() + "/"));
  EXPECT_THAT(run.out, HasSubstr(") answered as a Zabbix trapper within 10 seconds; no value was "
                                 "sent\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("problem")));
  EXPECT_TRUE(run.out.ends_with("\nall is well\n")) << run.out;
  EXPECT_EQ(box.ReadFile("traps"), "");
  EXPECT_THAT(receiver.Finish(), ElementsAre(NoValues()));  // one connection, one request
  EXPECT_THAT(Entries(box.LogLines()), ElementsAre("INFO [check]", "INFO [check: all is well]"));
}

TEST_F(Check, MistakesAreNamedAndEndWithOne) {
  const struct {
    std::string extra;  // added to settings that are otherwise well
    std::string want;   // a line of the report
    std::string count = "1 problem found";
  } cases[] = {
      {"port = 10051\n",
       "problem   [app] \"port\" is not a key kestrin reads; did you mean Port? Key names are "
       "case-sensitive\n"},
      {"Port = 10051x\n",
       "problem   [app] Port = \"10051x\" is not a whole number, so Port stays 0\n",
       // and then port 0 refuses the connection
       "2 problems found"},
      {"Hots = h\n", "problem   [app] \"Hots\" is not a key kestrin reads; did you mean Host?\n"},
      {"TrapFile = " + box.Path("missing").string() + "\n",
       "problem   trap file " + box.Path("missing").string() +
           ": no such file or directory; kestrin never creates it, the server's SNMPTrapperFile "
           "must\n"},
      {"TrapFile = " + box.Path("log").string() + "\n",
       "problem   trap file " + box.Path("log").string() + " is a directory, not a regular file\n"},
      {"Port = " + std::to_string(ClosedPort()) + "\n", "connect: connection refused\n"},
  };
  for (const auto& c : cases) {
    box.WriteIni(settings(c.extra));
    const RunResult run = box.Run({"check"});
    EXPECT_EQ(run.status, 1) << c.extra;
    EXPECT_THAT(run.out, HasSubstr(c.want)) << c.extra;
    EXPECT_TRUE(run.out.ends_with("\n" + c.count + "\n")) << run.out;
  }
}

// Check takes the trap file by the rules an alarm appends by: a character
// device is as good as a regular file, and what an alarm refuses at once
// check refuses at once.
TEST_F(Check, AgreesWithTheAlarmOnTheTrapFile) {
  box.WriteIni(settings("TrapFile = /dev/null\n"));
  RunResult run = box.Run({"check"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("ok        trap file /dev/null exists, is a character device and "
                                 "is writable by user "));
  EXPECT_TRUE(run.out.ends_with("\nall is well\n")) << run.out;

  const Fifo fifo(box.Path("fifo"));
  box.WriteIni(settings("TrapFile = " + box.Path("fifo").string() + "\n"));
  const auto start = std::chrono::steady_clock::now();
  run = box.Run({"check"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, Fifo::kPrompt);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("problem   trap file " + box.Path("fifo").string() +
                                 " is a named pipe, not a regular file\n"));
}

TEST_F(Check, SectionInTheWrongCase) {
  box.WriteIni("[App]\nPort = 1\n");
  // Without LogSavePath the log would go to the root directory; an
  // unprivileged run cannot put it there and must say so.
  RunOptions options;
  if (RunningAsRoot()) options.uid = 65534;
  const RunResult run = box.Run({"check"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("  [App] Port = \"1\"\n"));
  EXPECT_THAT(run.out, HasSubstr("problem   there is no section [app], so every setting keeps its "
                                 "default; did you mean [app] for [App]?"));
  EXPECT_THAT(run.out, HasSubstr("problem   TrapFile is not set, so alarms have nowhere to go\n"));
  EXPECT_THAT(run.out,
              HasSubstr("problem   LogSavePath is not set, so the log goes to the root "
                        "directory\nproblem   log file /" +
                        Sandbox::LogFileName() + " cannot be opened: Fail to OpenFile :open /"));
}

// An app.ini that cannot be read, and a log that cannot be opened, are
// findings like the others: the report still comes whole.
TEST_F(Check, UnreadableSettingsAndLog) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run as another user";
  fs::create_directories(box.Path("log"));
  ::chmod(box.Path("log").c_str(), 0755);
  box.WriteIni(settings());
  const RunResult unwritable = box.Run({"check"}, {.uid = 65534});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_THAT(unwritable.out, HasSubstr("problem   log file " + box.Path("log").string() + "/" +
                                        Sandbox::LogFileName() +
                                        " cannot be opened: Fail to "
                                        "OpenFile :open "));
  EXPECT_THAT(unwritable.out, HasSubstr("problem   trap file " + box.Path("traps").string() +
                                        " cannot be opened for appending by user nobody "
                                        "(uid 65534): permission denied\n"));
  EXPECT_THAT(unwritable.out, HasSubstr(" answered as a Zabbix trapper within "));
  EXPECT_TRUE(unwritable.out.ends_with("\n2 problems found\n")) << unwritable.out;

  fs::remove(box.Path("bin/app.ini"));
  const RunResult missing = box.Run({"check"}, {.uid = 65534});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("problem   app.ini could not be read (open " +
                                     box.Path("bin/app.ini").string() +
                                     ": no such file or directory), so every setting keeps its "
                                     "default\n"));
  // The settings' own entry on standard error is as in every mode.
  EXPECT_THAT(missing.err, HasSubstr("Fail to parse 'app.ini'"));
  EXPECT_THAT(missing.out, Not(HasSubstr("logging.Setup")));
}

// Of an HA cluster only the active node takes connections: one that does
// is enough, the others are noted.
TEST_F(Check, AClusterIsReachableThroughOneNode) {
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  const std::string open = "127.0.0.1:" + std::to_string(receiver.Port());
  // ";" starts a comment unless the value is in backticks.
  box.WriteIni(settings("Host = `" + closed + "; " + open + "`\n"));
  RunResult run = box.Run({"check"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("ok        server " + open + " (" + open +
                                 ") answered as a Zabbix trapper within 10 seconds; no value was "
                                 "sent\n"));
  EXPECT_THAT(run.out, HasSubstr("note      server " + closed + ": dial tcp " + closed +
                                 ": connect: connection refused (another node answered)\n"));

  box.WriteIni(settings("Host = `" + closed + ";" + closed + "`\n"));
  run = box.Run({"check"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n2 problems found\n")) << run.out;
}

// A port that takes the connection but is not a Zabbix trapper (the agent's
// port, a web server, a peer that closes or stays silent) would lose every
// value: check says so, with the trapper's port as the remedy.
TEST_F(Check, APeerThatIsNotATrapperIsAProblemWithTheRemedy) {
  const struct {
    const char* name;
    Receiver::Mode mode;
    std::string reply;
    std::string says;  // after "did not answer as a Zabbix trapper: "
  } cases[] = {
      {"agent", Receiver::Mode::kReply,
       ZabbixReply(std::string("ZBX_NOTSUPPORTED\0Invalid item key format.", 41)),
       R"(it answered as a Zabbix agent does ("ZBX_NOTSUPPORTED\x00Invalid item key format."), not )"
       "as a trapper\n"},
      {"http", Receiver::Mode::kReply, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n",
       R"(its answer is no Zabbix reply (no ZBXD header): "HTTP/1.1 400 Bad Request\r\nConnection)"
       R"(: close\r\n\r\n")"
       "\n"},
      {"close", Receiver::Mode::kReply, "", "it closed the connection without answering\n"},
  };
  for (const auto& c : cases) {
    Receiver peer(c.mode, c.reply);
    const std::string node = "127.0.0.1:" + std::to_string(peer.Port());
    box.WriteIni(settings("Port = " + std::to_string(peer.Port()) + "\n"));
    const RunResult run = box.Run({"check"});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_THAT(run.out, HasSubstr("problem   server " + node + " (" + node +
                                   ") accepted a connection but did not answer as a Zabbix "
                                   "trapper: "))
        << c.name;
    EXPECT_THAT(run.out, HasSubstr(c.says)) << c.name << "\n" << run.out;
    EXPECT_THAT(run.out, HasSubstr("fix       point Port (or the node's own :port in Host) at the "
                                   "trapper of the Zabbix server or proxy: ListenPort in "
                                   "zabbix_server.conf (zabbix_proxy.conf for a proxy), 10051 by "
                                   "default; 10050 is the Zabbix agent's port\n"))
        << c.name;
    EXPECT_TRUE(run.out.ends_with("\n1 problem found\n")) << c.name << "\n" << run.out;
    EXPECT_THAT(peer.Finish(), ElementsAre(NoValues())) << c.name;
  }
}

// Check is the mode's whole name: other spellings stay unknown modes.
// The cipher keys are keys kestrin reads; check names the priority string a
// handshake would offer, and refuses one that GnuTLS cannot read before any
// connection is made.
TEST_F(Check, AKeyFileThatIsANamedPipeIsAProblemAtOnce) {
  const Fifo fifo(box.Path("k.psk"));
  box.WriteIni(settings("TLSConnect = psk\nTLSPSKIdentity = node\nTLSPSKFile = " +
                        box.Path("k.psk").string() + "\n"));
  const auto start = std::chrono::steady_clock::now();
  const RunResult run = box.Run({"check"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, Fifo::kPrompt);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("problem   server 127.0.0.1:" + std::to_string(receiver.Port()) +
                                 ": TLSPSKFile: " + box.Path("k.psk").string() +
                                 " is not a regular file\n"));
  EXPECT_THAT(receiver.Finish(), ElementsAre());  // nothing connected
}

TEST_F(Check, CipherKeysAreNamedAndAStringGnuTlsCannotReadIsAProblem) {
  box.WriteFile("k.psk", "8f1c2a9e4b7d6f0312a5c8e9b0d4f6a1\n");
  ::chmod(box.Path("k.psk").c_str(), 0600);
  box.WriteIni(settings(
      "TLSConnect = psk\nTLSPSKIdentity = node\nTLSPSKFile = " + box.Path("k.psk").string() +
      "\nTLSCipherPSK = NONE:+NO-SUCH\nTLSCipherPSK13 = -VERS-TLS1.3\n"));
  const RunResult run = box.Run({"check"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("is not a key kestrin reads")));
  EXPECT_THAT(run.out, HasSubstr("note      TLSConnect psk: GnuTLS priority "
                                 "\"NONE:+NO-SUCH:-VERS-TLS1.3\" (TLSCipherPSK and "
                                 "TLSCipherPSK13)\n"));
  EXPECT_THAT(run.out, HasSubstr("problem   server 127.0.0.1:" + std::to_string(receiver.Port()) +
                                 ": TLSCipherPSK and TLSCipherPSK13: GnuTLS cannot use "
                                 "\"NONE:+NO-SUCH:-VERS-TLS1.3\" from \"+NO-SUCH"));
  EXPECT_THAT(receiver.Finish(), ElementsAre());  // nothing connected
}

TEST_F(Check, OtherSpellingsAreUnknownModes) {
  box.WriteIni(settings());
  for (const char* mode : {"Check", "check ", "CHECK"}) {
    const RunResult run = box.Run({mode});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_THAT(receiver.Finish(), ElementsAre());
}

// A ";" or "#" glued to a value starts a comment all the same: check names
// what it cut and how to keep it, for any key; a comment after a blank is
// taken for what it looks like.
TEST_F(Check, AValueCutByAnInlineCommentIsNamedWithTheFix) {
  const struct {
    std::string extra;
    std::string want;  // a line of the report, or "" for none
  } cases[] = {
      {"Host = 127.0.0.1;zbx-b\n",
       "problem   [app] Host = \"127.0.0.1\": \";zbx-b\" was cut off as a comment (\";\" starts "
       "one, even inside a word); if it belongs to the value, write the value in backticks: "
       "Host = `127.0.0.1;zbx-b`\n"},
      {"Debug = on#off\n",
       "problem   [app] Debug = \"on\": \"#off\" was cut off as a comment (\"#\" starts one, "
       "even inside a word); if it belongs to the value, write the value in backticks: "
       "Debug = `on#off`\n"},
      {"Debug = on ; a comment\n", ""},
      {"Host = `127.0.0.1;127.0.0.1`\n", ""},
  };
  for (const auto& c : cases) {
    box.WriteIni(settings(c.extra));
    const RunResult run = box.Run({"check"});
    if (c.want.empty()) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_THAT(run.out, Not(HasSubstr("cut off")));
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.want));
    EXPECT_TRUE(run.out.ends_with("\n1 problem found\n")) << run.out;
  }
}

// The number check reports for a mistyped SpoolMaxBytes is the one runs use.
TEST_F(Check, AMistypedSpoolBoundNamesTheBoundRunsUse) {
  box.WriteIni(settings("SpoolPath = " + box.Path("spool").string() + "\nSpoolMaxBytes = 100x\n"));
  const RunResult run = box.Run({"check"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("problem   [app] SpoolMaxBytes = \"100x\" is not a whole number, "
                                 "so SpoolMaxBytes stays 16777216\n"));
  EXPECT_THAT(run.out, HasSubstr(", bounded at 16777216 bytes (SpoolMaxBytes)"));
}

// What stops a caller's runs is said in plain words with what to do; the
// runs' own texts stay as they are.
TEST_F(Check, WhatStopsACallerIsSaidWithWhatToDo) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run as another user";
  const RunOptions nobody{.uid = 65534};
  fs::create_directories(box.Path("log"));
  ::chmod(box.Path("log").c_str(), 0777);
  fs::create_directories(box.Path("shut"));
  ::chmod(box.Path("shut").c_str(), 0700);
  box.WriteFile("shut/traps", "");
  fs::create_directories(box.Path("root-only"));
  ::chmod(box.Path("root-only").c_str(), 0755);

  // A log directory that is missing and cannot be made.
  const std::string logDir = box.Path("root-only/log").string();
  box.WriteIni(settings("LogSavePath = " + logDir + "\n"));
  RunResult run = box.Run({"check"}, nobody);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("problem   log directory " + logDir +
                                 " does not exist, and user nobody (uid 65534) may not make it "
                                 "in " +
                                 box.Path("root-only").string() +
                                 " (permission denied)\nfix       make it as the package makes "
                                 "/var/log/kestrin: install -d -m 2775 -g kestrin " +
                                 logDir +
                                 "; and add user nobody to group kestrin (adduser nobody "
                                 "kestrin, then restart the caller)\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("IsNotExistMkDir")));
  const RunResult alarm = box.Run({"alarm"}, nobody);
  EXPECT_EQ(alarm.status, 1);
  EXPECT_THAT(alarm.err, HasSubstr("logging.Setup err: file.IsNotExistMkDir src: " + logDir +
                                   "/, err: mkdir " + logDir + "/: permission denied\n"));

  // A trap file in a directory the caller may not search.
  const std::string shut = box.Path("shut").string();
  box.WriteIni(settings("TrapFile = " + shut + "/traps\n"));
  run = box.Run({"check"}, nobody);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("problem   trap file " + shut +
                                 "/traps cannot be reached by user nobody (uid 65534): it may "
                                 "not search the directory " +
                                 shut + " on the way to it\nfix       give " + shut +
                                 " mode 0711, as the operators' guide does (chmod 0711 " + shut +
                                 "): everyone may then reach the file by its name, not list the "
                                 "directory\n"));

  // A trap file the caller may not write.
  const std::string traps = box.Path("traps").string();
  box.WriteIni(settings());
  run = box.Run({"check"}, nobody);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("problem   trap file " + traps +
                                 " cannot be opened for appending by user nobody (uid 65534): "
                                 "permission denied\nfix       add user nobody to group kestrin "
                                 "(adduser nobody kestrin, then restart the caller), and give "
                                 "the trap file the group kestrin and mode 0620, as the "
                                 "operators' guide does (chgrp kestrin " +
                                 traps + "; chmod 0620 " + traps + ")\n"));
}

// The day's failed deliveries, refused values and kept requests, as the runs
// logged them, are in the report.
TEST_F(Check, TodaysLogSaysWhatDidNotArrive) {
  const std::string spool = "SpoolPath = " + box.Path("spool").string() + "\n";
  box.WriteIni(settings(spool));
  RunResult run = box.Run({"check"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("ok        today's log so far: no failed delivery\n"));

  // Refused whole, a request is kept to go once more: not lost yet.
  Receiver refusing(Receiver::Mode::kReply,
                    ZabbixReply(R"({"response":"success","info":"processed: 0; failed: 1; )"
                                R"(total: 1; seconds spent: 0.000031"})"));
  const std::string port = "Port = " + std::to_string(refusing.Port()) + "\n";
  box.WriteIni(settings(spool + port));
  EXPECT_EQ(box.Run({"monitor", "node-a", "42", "StoragePool01", "abc", "xyz"}).status, 0);
  box.WriteIni(settings(spool + "Port = " + std::to_string(ClosedPort()) + "\n"));
  EXPECT_EQ(box.Run({"monitor", "node-a", "43", "StoragePool02", "abc", "xyz"}).status, 0);

  box.WriteIni(settings(spool));
  run = box.Run({"check"});
  EXPECT_THAT(run.out, HasSubstr("note      today's log so far: 1 failed delivery, 2 requests "
                                 "kept in the spool for a later run\n"));
  EXPECT_THAT(run.out, HasSubstr("note      today's log so far: the server refused 1 value of "
                                 "the keys fusioncube.StoragePool01; kestrin keeps each such "
                                 "request and sends it once more after 120 s (SpoolRefusedWait)"));

  // Not kept, it is lost, and so is the request kept in the outage, which
  // this run re-sends: a problem, with what to look at.
  box.WriteIni(settings(spool + port + "SpoolRefusedWait = 0\n"));
  EXPECT_EQ(box.Run({"monitor", "node-a", "44", "StoragePool03", "abc", "xyz"}).status, 0);
  box.WriteIni(settings(spool));
  run = box.Run({"check"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(run.out,
              HasSubstr("problem   today's log so far: the server refused 3 values of the keys "
                        "fusioncube.StoragePool01 fusioncube.StoragePool03 "
                        "fusioncube.StoragePool02\nfix       the server takes a value only for an "
                        "item of type Zabbix trapper"));
  EXPECT_TRUE(run.out.ends_with("\n1 problem found\n")) << run.out;

  // The cause mended, the server takes values of the same host and keys:
  // the refusals are history, and check is green again.
  Receiver taking(Receiver::Mode::kReply, SuccessReply());
  box.WriteIni(settings(spool + "Port = " + std::to_string(taking.Port()) + "\n"));
  for (const char* pool : {"StoragePool01", "StoragePool02", "StoragePool03"}) {
    EXPECT_EQ(box.Run({"monitor", "node-a", "45", pool, "abc", "xyz"}).status, 0);
  }
  box.WriteIni(settings(spool));
  run = box.Run({"check"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("problem ")));
  EXPECT_THAT(run.out,
              HasSubstr("note      today's log so far: the server refused 3 values of the keys "
                        "fusioncube.StoragePool01 fusioncube.StoragePool03 "
                        "fusioncube.StoragePool02 earlier, and took later values of the same "
                        "host and key: history, nothing stands\n"));
  EXPECT_TRUE(run.out.ends_with("\nall is well\n")) << run.out;
}

}  // namespace
}  // namespace kestrin::testing
