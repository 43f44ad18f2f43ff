// The spool through the built binary: requests that could not be delivered
// are kept in SpoolPath and re-sent, with their own clocks, by later runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>

#include "fifo.h"
#include "receiver.h"
#include "sandbox.h"
#include "util/fd.h"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The spool's own files, its counts and the order of its oldest, outside the
// bound.
bool bookkeeping(const fs::path& path) {
  return path.filename() == ".count" || path.filename() == ".order";
}
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fires rules 1 and 3: one request of one value, one of seven.
const std::vector<std::string> kEightValues = {"node-a", "42",   "StoragePool01", "pool0", "cpu",
                                               "dout",   "nout", "din",           "-",     "perct"};
const std::vector<std::string> kNoRule = {"node-a", "1", "x", "y", "z"};

// The "clock" members of a request's bytes, the request's own last.
std::vector<long long> clocksOf(const std::string& bytes) {
  static const std::regex clock(R"("clock":(-?[0-9]+))");
  std::vector<long long> out;
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), clock);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoll((*it)[1].str()));
  }
  return out;
}

std::vector<std::string> matching(const std::vector<std::string>& entries,
                                  const std::string& start) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (e.starts_with(start)) out.push_back(e);
  }
  return out;
}

class Spool : public ::testing::Test {
 protected:
  std::string spoolDir() const { return box.Path("spool").string(); }

  void settings(std::uint16_t port, std::map<std::string, std::string> more = {}) {
    more.try_emplace("SpoolPath", spoolDir());
    more["Host"] = "127.0.0.1";
    more["Port"] = std::to_string(port);
    box.WriteSettings(more);
  }

  // Runs the binary with a fresh log; gives the entries as "LEVEL [message]".
  std::vector<std::string> run(const std::vector<std::string>& args) {
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    const RunResult result = box.Run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return Entries(box.LogLines());
  }

  std::vector<std::string> monitor(std::vector<std::string> args) {
    args.insert(args.begin(), "monitor");
    return run(args);
  }

  std::vector<std::string> kept() const {
    std::vector<std::string> names;
    if (!fs::exists(spoolDir())) return names;
    for (const auto& entry : fs::directory_iterator(spoolDir())) {
      if (bookkeeping(entry.path())) continue;
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  Sandbox box;
};

TEST_F(Spool, AnOutageLosesNothingAndValuesKeepTheirClocks) {
  settings(ClosedPort());
  const std::time_t first = std::time(nullptr);
  const auto down = monitor(kEightValues);
  const auto errors = matching(down, "ERROR ");
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& e : errors) {
    EXPECT_THAT(e, StartsWith("ERROR [发送失败: dial tcp 127.0.0.1:"));
    EXPECT_THAT(e, HasSubstr("connection refused kept: " + spoolDir() + "/"));
  }
  ASSERT_EQ(kept().size(), 2u);
  for (const std::string& name : kept()) EXPECT_THAT(name, ::testing::EndsWith(".req"));

  ::sleep(1);  // so that the request clocks of the re-sent requests are later
  Receiver server;
  settings(server.Port());
  const std::time_t second = std::time(nullptr);
  const auto up = monitor(kNoRule);
  const std::vector<std::string> got = server.Finish();
  ASSERT_EQ(got.size(), 1u) << "both kept requests go in one batch";
  // Oldest first: rule 1's values, then rule 3's, each item with the clock
  // of the run that carried it, the request with the clock of its sending.
  const std::string& bytes = got[0];
  const std::size_t pool = bytes.find(R"("key":"fusioncube.StoragePool01","value":"42")");
  const std::size_t perct = bytes.find(R"("key":"fusioncube.pool0.disk.perct","value":"perct")");
  ASSERT_NE(pool, std::string::npos);
  ASSERT_NE(perct, std::string::npos);
  EXPECT_LT(pool, perct);
  std::vector<long long> clocks = clocksOf(bytes);
  ASSERT_EQ(clocks.size(), 9u);
  EXPECT_GE(clocks.back(), second);
  clocks.pop_back();
  for (long long c : clocks) {
    EXPECT_GE(c, first);
    EXPECT_LT(c, second);
  }
  EXPECT_THAT(matching(up, "ERROR "), ElementsAre());
  EXPECT_THAT(matching(up, "INFO [spool"), ElementsAre("INFO [spool re-sent values: 8]"));
  EXPECT_EQ(up.back(), "INFO [spool re-sent values: 8]") << "re-sent after the run's own work";
  EXPECT_THAT(kept(), ElementsAre());
}

// What the server took is not kept; what it refused in part neither, since
// the server does not say which values it took. A request it refused whole
// is kept to go once more after SpoolRefusedWait: the server may not have
// loaded its host or items yet.
TEST_F(Spool, WhatTheServerAnsweredIsNotKeptAndWhatItRefusedIsKept) {
  struct Case {
    const char* name;
    std::string reply;
    std::size_t kept;
    bool errorsSayKept;
  };
  const Case cases[] = {
      // Whole for the request of one value, in part for the one of seven.
      {"ItemsFailed",
       ZabbixReply(R"({"response":"success","info":"processed: 0; failed: 1; total: 1"})"), 1,
       false},
      {"Taken", SuccessReply(), 0, false},
      {"RequestFailed", ZabbixReply(R"({"response":"failed","info":"busy"})"), 2, true},
      {"NotZabbix", "HTTP/1.0 400 Bad Request\r\n\r\n", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spoolDir());
    Receiver server(Receiver::Mode::kReply, c.reply);
    settings(server.Port());
    const auto entries = monitor(kEightValues);
    EXPECT_EQ(server.Finish().size(), 2u);
    EXPECT_EQ(kept().size(), c.kept);
    for (const std::string& e : matching(entries, "ERROR ")) {
      EXPECT_EQ(e.find(" kept: ") != std::string::npos, c.errorsSayKept) << e;
    }
  }
}

TEST_F(Spool, ARunInAnOutageKeepsItsOwnAndLeavesTheSpoolAlone) {
  settings(ClosedPort());
  monitor(kEightValues);
  ASSERT_EQ(kept().size(), 2u);
  const auto entries = monitor(kEightValues);
  EXPECT_THAT(matching(entries, "ERROR [重发失败:"), ElementsAre());
  EXPECT_EQ(matching(entries, "ERROR [发送失败:").size(), 2u);
  EXPECT_THAT(matching(entries, "INFO [spool"), ElementsAre());
  EXPECT_EQ(kept().size(), 4u);
  // Re-sending stops at the first batch the server does not take, and keeps it.
  const auto flush = run({"flush"});
  EXPECT_THAT(matching(flush, "ERROR [重发失败:"),
              ElementsAre(::testing::EndsWith("connection refused kept requests: 4]")));
  EXPECT_THAT(matching(flush, "INFO [spool"), ElementsAre("INFO [spool re-sent values: 0]"));
  EXPECT_EQ(kept().size(), 4u);
}

TEST_F(Spool, FlushResendsWithoutAnEventAndAlarmsNeverTouchTheNetwork) {
  settings(ClosedPort());
  monitor({"node-a", "42", "StoragePool01", "abc", "xyz"});
  ASSERT_EQ(kept().size(), 1u);

  Receiver server;
  settings(server.Port(), {{"TrapFile", box.Path("traps").string()}});
  box.WriteFile("traps", "");
  const auto alarm = run({"alarm", "10.0.0.7", "41", "42", "43"});
  EXPECT_THAT(matching(alarm, "ERROR "), ElementsAre());
  EXPECT_EQ(kept().size(), 1u);

  const auto flush = run({"flush"});
  EXPECT_THAT(flush, ElementsAre("INFO [flush]", "INFO [spool re-sent values: 1]"));
  EXPECT_THAT(kept(), ElementsAre());
  const auto empty = run({"flush"});
  EXPECT_THAT(empty, ElementsAre("INFO [flush]", "INFO [spool re-sent values: 0]"));
  EXPECT_EQ(server.Finish().size(), 1u) << "the alarm made no connection";
}

TEST_F(Spool, WithoutSpoolPathNothingIsKeptAndFlushDoesNothing) {
  box.WriteSettings({{"Host", "127.0.0.1"}, {"Port", std::to_string(ClosedPort())}});
  const auto entries = monitor(kEightValues);
  for (const std::string& e : matching(entries, "ERROR ")) {
    EXPECT_THAT(e, ::testing::EndsWith(": connect: connection refused]"));
  }
  EXPECT_THAT(run({"flush"}), ElementsAre("INFO [flush]"));
}

TEST_F(Spool, ASpoolThatCannotBeWrittenIsReportedAndTheRunGoesOn) {
  box.WriteFile("file", "x");
  settings(ClosedPort(), {{"SpoolPath", box.Path("file/spool").string()}});
  const auto entries = monitor(kEightValues);
  // The run in an outage does not re-send: its own keeping says what is wrong.
  EXPECT_THAT(matching(entries, "ERROR [spool:"), ElementsAre());
  const auto errors = matching(entries, "ERROR [发送失败:");
  ASSERT_EQ(errors.size(), 2u) << "both rules were tried";
  for (const std::string& e : errors) {
    EXPECT_THAT(e, HasSubstr("connection refused not kept: mkdir " +
                             box.Path("file/spool").string() + ": not a directory]"));
  }
}

TEST_F(Spool, PastItsLimitTheOldestRequestsAreDroppedAndCounted) {
  // Room for about one request of seven values: each new one pushes out the older.
  settings(ClosedPort(), {{"SpoolMaxBytes", "480"}});
  const auto first = monitor(kEightValues);
  EXPECT_THAT(matching(first, "ERROR [spool"),
              ElementsAre("ERROR [spool over SpoolMaxBytes, oldest values dropped: 1]"));
  EXPECT_EQ(kept().size(), 1u);
  const auto second = monitor(kEightValues);
  EXPECT_THAT(matching(second, "ERROR [spool"),
              ElementsAre("ERROR [spool over SpoolMaxBytes, oldest values dropped: 7]",
                          "ERROR [spool over SpoolMaxBytes, oldest values dropped: 1]"));
  EXPECT_EQ(kept().size(), 1u);
}

TEST_F(Spool, AClusterNodeThatRefusesPassesTheRequestsToTheNext) {
  Receiver active;
  // Port serves the node without its own. In app.ini a ";" starts a comment
  // unless the value is in backticks (or three double quotes).
  box.WriteSettings({{"Host", "`127.0.0.1:" + std::to_string(ClosedPort()) + "; 127.0.0.1`"},
                     {"Port", std::to_string(active.Port())},
                     {"SpoolPath", spoolDir()}});
  const auto entries = monitor(kEightValues);
  EXPECT_THAT(matching(entries, "ERROR "), ElementsAre());
  EXPECT_EQ(active.Finish().size(), 2u);
  EXPECT_THAT(kept(), ElementsAre());
}

TEST_F(Spool, AFifoInTheSpoolIsSetAsideOnceAndTheRunGoesOn) {
  fs::create_directory(spoolDir());
  fs::permissions(spoolDir(), fs::perms::owner_all);
  const std::string name = "00000000000000000001-1-0.req";
  const Fifo fifo(fs::path(spoolDir()) / name);
  Receiver server;
  settings(server.Port());
  const auto start = std::chrono::steady_clock::now();
  const auto first = monitor({"node-a", "42", "StoragePool01", "abc", "xyz"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, Fifo::kPrompt);
  EXPECT_THAT(matching(first, "ERROR "), ElementsAre("ERROR [spool: " + spoolDir() + "/" + name +
                                                     ": not a regular file, set aside as " +
                                                     spoolDir() + "/.bad-" + name + "]"));
  const auto second = run({"flush"});
  EXPECT_THAT(second, ElementsAre("INFO [flush]", "INFO [spool re-sent values: 0]"));
  EXPECT_EQ(server.Finish().size(), 1u) << "the run's own event was sent";
  EXPECT_THAT(kept(), ElementsAre(".bad-" + name));
}

// A spool that re-sending would refuse is refused by keeping too: the entry
// says "not kept" and why, and nothing is written there.
TEST_F(Spool, ASpoolOthersMayWriteIntoKeepsNothing) {
  const struct {
    const char* name;
    fs::perms mode;
    std::string why;
  } cases[] = {
      {"Sticky1777", static_cast<fs::perms>(01777),
       ": writable by its group or by others, not used"},
      {"Group2770", static_cast<fs::perms>(02770),
       ": writable by its group or by others, not used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spoolDir());
    fs::create_directory(spoolDir());
    fs::permissions(spoolDir(), c.mode);
    settings(ClosedPort());
    const auto entries = monitor({"node-a", "42", "StoragePool01", "abc", "xyz"});
    const std::string refused = spoolDir() + c.why;
    EXPECT_THAT(matching(entries, "ERROR "),
                ElementsAre(::testing::AllOf(
                    StartsWith("ERROR [发送失败: dial tcp 127.0.0.1:"),
                    ::testing::EndsWith("connection refused not kept: " + refused + "]"))));
    EXPECT_THAT(kept(), ElementsAre());
  }
}

// The callers' spool as root and as the callers' user (nobody here): what a
// root run cannot keep there is not kept, and a root-owned request left there
// earlier neither hangs the callers' runs on an error each time nor lets the
// bound lapse.
TEST_F(Spool, ARootRunAndTheCallersShareTheBound) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run as another user";
  settings(ClosedPort(), {{"SpoolMaxBytes", "480"}});
  monitor({"node-a", "42", "StoragePool01", "abc", "xyz"});  // as root, in root's spool
  ASSERT_EQ(kept().size(), 1u);
  const std::string rootsRequest = kept()[0];
  ASSERT_EQ(::chown(spoolDir().c_str(), 65534, 65534), 0);
  ::chmod(box.Path("log").c_str(), 0777);
  ::chmod(box.Path("log/" + Sandbox::LogFileName()).c_str(), 0666);

  const auto byRoot = monitor({"node-a", "42", "StoragePool01", "abc", "xyz"});
  const std::string refused = spoolDir() + ": owned by another user (uid 65534), not used";
  EXPECT_THAT(matching(byRoot, "ERROR [发送失败:"),
              ElementsAre(::testing::EndsWith("not kept: " + refused + "]")));
  EXPECT_THAT(kept(), ElementsAre(rootsRequest));

  const auto asCaller = [&] {
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    const RunResult result = box.Run({"monitor", "node-a", "42", "StoragePool01", "pool0", "cpu",
                                      "dout", "nout", "din", "-", "perct"},
                                     {.uid = 65534});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return Entries(box.LogLines());
  };
  for (int i = 0; i < 5; ++i) {
    const auto later = asCaller();
    EXPECT_THAT(matching(later, "ERROR [spool: "), ElementsAre())
        << "an outage leaves the spool alone";
  }
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(spoolDir())) {
    EXPECT_EQ(entry.status().type(), fs::file_type::regular);
    if (!bookkeeping(entry.path())) bytes += entry.file_size();
  }
  EXPECT_LE(bytes, 480u);
  EXPECT_FALSE(kept().empty());
  for (const std::string& name : kept()) {
    EXPECT_EQ(fs::status(fs::path(spoolDir()) / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A spool its user may read but not remove files from (here root's
// directory, the caller's request in it) is not re-sent from: every later
// run would deliver the same values again.
TEST_F(Spool, ASpoolThatCannotBeEmptiedIsNotResentFrom) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run as another user";
  settings(ClosedPort());
  monitor({"node-a", "42", "StoragePool01", "abc", "xyz"});
  ASSERT_EQ(kept().size(), 1u);
  const std::string request = kept()[0];
  ASSERT_EQ(::chown((spoolDir() + "/" + request).c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(spoolDir().c_str(), 0755), 0);
  ::chmod(box.Path("log").c_str(), 0777);
  Receiver server(Receiver::Mode::kReply, SuccessReply());
  settings(server.Port());
  for (int i = 0; i < 2; ++i) {
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    ::chmod(box.Path("log/" + Sandbox::LogFileName()).c_str(), 0666);
    const RunResult result =
        box.Run({"monitor", "node-a", "43", "StoragePool01", "abc", "xyz"}, {.uid = 65534});
    EXPECT_EQ(result.status, 0);
    const auto entries = Entries(box.LogLines());
    EXPECT_THAT(matching(entries, "ERROR "),
                ElementsAre("ERROR [spool: " + spoolDir() +
                            ": kept requests cannot be removed after delivery: permission denied "
                            "not re-sent]"));
  }
  const auto got = server.Finish();
  ASSERT_EQ(got.size(), 2u) << "each run's own event, and nothing kept";
  for (const std::string& bytes : got) EXPECT_THAT(bytes, HasSubstr(R"("value":"43")"));
  EXPECT_THAT(kept(), ElementsAre(request));
}

// check reports the spool as runs find it, by the rules they apply.
// kept lists each kept value with why it was kept, beside runs that hold
// the requests' locks, and changes nothing: neither the spool nor the log.
TEST_F(Spool, KeptListsEachValueAndChangesNothing) {
  const std::uint16_t closed = ClosedPort();
  settings(closed);
  monitor(kEightValues);
  const std::vector<std::string> names = kept();
  ASSERT_EQ(names.size(), 2u);
  const fs::path first = fs::path(spoolDir()) / names[0];
  const auto stamp = fs::last_write_time(first);
  const std::string log = box.ReadFile("log/" + Sandbox::LogFileName());
  // A run sending the first request at this moment.
  const Fd held(::open(first.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

  const RunResult text = box.Run({"kept"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> lines = SplitLines(text.out);
  ASSERT_EQ(lines.size(), 9u) << text.out;
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  "node-a fusioncube.StoragePool01 \"42\" at [0-9/]+ [0-9:]+; tries 0; "
                  "sent by the next run; last failure: dial tcp 127.0.0.1:" +
                  std::to_string(closed) + ": connect: connection refused; request " + names[0]));
  EXPECT_THAT(lines[1], StartsWith("node-a fusioncube.pool0.cpu \"cpu\" at "));
  EXPECT_THAT(lines[1], HasSubstr("; request " + names[1]));
  EXPECT_EQ(lines[8], "8 values kept in 2 requests");

  const RunResult json = box.Run({"kept", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const std::vector<std::string> objects = SplitLines(json.out);
  ASSERT_EQ(objects.size(), 8u) << json.out;
  for (const std::string& object : objects) {
    EXPECT_THAT(object, StartsWith("{\"host\":\"node-a\",\"key\":\"fusioncube."));
    EXPECT_THAT(object, HasSubstr(",\"tries\":0,\"not_before\":0,\"request\":\""));
    EXPECT_THAT(object, HasSubstr("\"failure\":\"dial tcp 127.0.0.1:"));
  }

  EXPECT_EQ(kept(), names);
  EXPECT_EQ(fs::last_write_time(first), stamp);
  EXPECT_EQ(box.ReadFile("log/" + Sandbox::LogFileName()), log) << "kept writes no entry";

  const RunResult wrong = box.Run({"kept", "--yaml"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err, "kestrin kept: unexpected --yaml; usage: kestrin kept [--json]\n");
  settings(closed, {{"SpoolPath", ""}});
  const RunResult off = box.Run({"kept"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "SpoolPath is not set, so nothing is kept\n");
}

TEST_F(Spool, CheckReportsTheSpool) {
  Receiver server(Receiver::Mode::kReply, SuccessReply());
  box.WriteFile("traps", "");
  const auto check = [&](std::map<std::string, std::string> more) {
    more.try_emplace("TrapFile", box.Path("traps").string());
    settings(server.Port(), more);
    return box.Run({"check"});
  };
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::string who =
      "user " + std::string(self->pw_name) + " (uid " + std::to_string(::geteuid()) + ")";

  const RunResult none = check({{"SpoolPath", ""}});
  EXPECT_THAT(none.out, HasSubstr("\nnote      SpoolPath is not set, so a request that does not "
                                  "reach the server is lost\n"));
  EXPECT_EQ(none.status, 0) << none.out;

  const RunResult absent = check({{"SpoolMaxBytes", "100x"}});
  EXPECT_THAT(absent.out,
              HasSubstr("\nok        spool " + spoolDir() + " is usable by " + who +
                        ", bounded at 16777216 bytes (SpoolMaxBytes); it does not exist yet, "
                        "the first request kept makes it\n"));

  settings(ClosedPort());
  monitor(kEightValues);
  ASSERT_EQ(kept().size(), 2u);
  const fs::path planted = fs::path(spoolDir()) / "00000000000000000001-1-0.req";
  const Fifo fifo(planted);
  const RunResult holding = check({{"SpoolMaxBytes", "-1"}});
  EXPECT_EQ(holding.status, 0) << holding.out;
  EXPECT_THAT(holding.out, HasSubstr("\nok        spool " + spoolDir() + " is usable by " + who +
                                     ", bounded at 0 bytes (SpoolMaxBytes); it holds 2 requests "
                                     "of 8 values in "));
  EXPECT_THAT(holding.out,
              ::testing::ContainsRegex("bytes, the oldest kept [0-9]+ seconds? ago\n"));
  EXPECT_THAT(holding.out, HasSubstr("\nnote      spool " + spoolDir() +
                                     ": a bound of 0 bytes drops each request as it is kept\n"));
  EXPECT_THAT(holding.out, HasSubstr("\nnote      spool " + spoolDir() +
                                     ": 1 entry named as a request but no whole request file of " +
                                     who + ", set aside by the next run that meets it\n"));
  EXPECT_THAT(holding.out, HasSubstr("\nnote      spool " + spoolDir() +
                                     ": kestrin kept lists each kept value with its tries, its "
                                     "wait and why it was kept (--json for scripts)\n"));
  EXPECT_THAT(absent.out, Not(HasSubstr("kestrin kept lists"))) << "nothing is kept";
  EXPECT_EQ(kept().size(), 3u) << "check changes nothing";

  fs::permissions(spoolDir(), fs::perms::group_write, fs::perm_options::add);
  const RunResult refused = check({});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("\nproblem   spool " + spoolDir() + " cannot be used by " +
                                     who + ": " + spoolDir() +
                                     ": writable by its group or by others, not used; a "
                                     "request that does not reach the server is not kept\n"));
  EXPECT_EQ(server.Finish().size(), 4u) << "one connection per check, nothing else";
}

}  // namespace
}  // namespace kestrin::testing
