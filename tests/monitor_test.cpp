// The monitor mode through the built binary: the requests a local receiver
// gets from it, byte for byte, and the entries it logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>

#include "fifo.h"
#include "receiver.h"
#include "sandbox.h"

namespace kestrin::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using SteadyClock = std::chrono::steady_clock;

using Item = std::pair<std::string, std::string>;  // key, value
using Request = std::vector<Item>;

// The body the server must get for `items` of `host`, with every clock shown as
// "C" and every item's nanoseconds as "N".
std::string bodyOf(const std::string& host, const Request& items) {
  std::string body = R"({"request":"sender data","data":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ",";
    body += R"({"host":")" + host + R"(","key":")" + items[i].first + R"(","value":")" +
            items[i].second + R"(","clock":C,"ns":N})";
  }
  return body + R"(],"clock":C})";
}

class Monitor : public ::testing::Test {
 protected:
  // Points the settings at a new receiver of `mode` and `reply`.
  Receiver& serve(Receiver::Mode mode = Receiver::Mode::kReply,
                  std::string reply = SuccessReply()) {
    receiver.emplace(mode, std::move(reply));
    box.WriteSettings({{"Host", "127.0.0.1"}, {"Port", std::to_string(receiver->Port())}});
    return *receiver;
  }

  // Runs "monitor" with `args`, noting the Unix seconds around the run (from
  // the real-time clock, which the run reads too: time() may lag behind it).
  RunResult run(std::vector<std::string> args) {
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    args.insert(args.begin(), "monitor");
    before = realSeconds();
    RunResult result = box.Run(args);
    after = realSeconds();
    return result;
  }

  static long long realSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  }

  // Checks the header and length of one connection's bytes, checks that its
  // clocks were read during the run, the request's last, that each item's
  // clock is followed by its nanoseconds, and gives the body with every clock
  // shown as "C" and every item's nanoseconds as "N".
  std::string body(const std::string& bytes, std::vector<long long>* clocks = nullptr) {
    EXPECT_GE(bytes.size(), 13u);
    if (bytes.size() < 13) return bytes;
    EXPECT_EQ(bytes.substr(0, 5), std::string("ZBXD\x01", 5));
    std::uint64_t length = 0;
    for (int i = 12; i >= 5; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    EXPECT_EQ(length, bytes.size() - 13) << "length bytes, the upper four zero";
    const std::string json = bytes.substr(13);
    static const std::regex clock(R"("clock":(-?[0-9]+))");
    std::vector<long long> seen;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), clock);
         it != std::sregex_iterator(); ++it) {
      seen.push_back(std::stoll((*it)[1].str()));
    }
    EXPECT_FALSE(seen.empty());
    for (long long c : seen) {
      EXPECT_GE(c, before);
      EXPECT_LE(c, after);
      EXPECT_LE(c, seen.back()) << "the request's clock is read after its items'";
    }
    if (clocks) *clocks = seen;
    static const std::regex ns(R"("clock":C,"ns":([0-9]+)\})");
    std::string masked = std::regex_replace(json, clock, R"("clock":C)");
    for (auto it = std::sregex_iterator(masked.begin(), masked.end(), ns);
         it != std::sregex_iterator(); ++it) {
      EXPECT_LE((*it)[1].str().size(), 9u) << "nanoseconds below one second";
    }
    return std::regex_replace(masked, ns, R"("clock":C,"ns":N})");
  }

  Sandbox box;
  std::optional<Receiver> receiver;
  long long before = 0;
  long long after = 0;
};

TEST_F(Monitor, RulesGiveTheirRequestsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // positions 2 and on
    std::vector<Request> requests;
  };
  const Case cases[] = {
      {"NoRuleFires", {"node-a", "42", "StoragePool1", "abc", "xyz"}, {}},
      {"TestsAreCaseSensitive", {"node-a", "42", "storagepool0", "abc", "managementcluster"}, {}},
      {"Rule1",
       {"node-a", "42", "StoragePool01", "abc", "xyz"},
       {{{"fusioncube.StoragePool01", "42"}}}},
      {"Rule1Anywhere",
       {"n", "7", "my-StoragePool0-x", "abc", "xyz"},
       {{{"fusioncube.my-StoragePool0-x", "7"}}}},
      {"Rule2",
       {"node-a", "42", "pool", "abc", "ManagementCluster1"},
       {{{"fusioncube.ManagementCluster1.memory", "42"}}}},
      {"Rule3InTableOrderWithoutPosition10",
       {"node-a", "mem", "nin", "10", "cpu", "dout", "nout", "din", "ten", "perct"},
       {{{"fusioncube.10.cpu", "cpu"},
         {"fusioncube.10.memory", "mem"},
         {"fusioncube.10.net.in", "nin"},
         {"fusioncube.10.net.out", "nout"},
         {"fusioncube.10.disk.in", "din"},
         {"fusioncube.10.disk.out", "dout"},
         {"fusioncube.10.disk.perct", "perct"}}}},
      {"AllThree",
       {"node-a", "42", "StoragePool0", "pool0", "ManagementCluster", "7", "8", "9", "10", "11"},
       {{{"fusioncube.StoragePool0", "42"}},
        {{"fusioncube.ManagementCluster.memory", "42"}},
        {{"fusioncube.pool0.cpu", "ManagementCluster"},
         {"fusioncube.pool0.memory", "42"},
         {"fusioncube.pool0.net.in", "StoragePool0"},
         {"fusioncube.pool0.net.out", "8"},
         {"fusioncube.pool0.disk.in", "9"},
         {"fusioncube.pool0.disk.out", "7"},
         {"fusioncube.pool0.disk.perct", "11"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver& server = serve();
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> connections = server.Finish();
    ASSERT_EQ(connections.size(), c.requests.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
      EXPECT_EQ(body(connections[i]), bodyOf(c.args[0], c.requests[i])) << "request " << i;
    }
    const std::vector<std::string> entries = Entries(box.LogLines());
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.starts_with("DEBUG "); }),
              2 * static_cast<long>(c.requests.size()));
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.starts_with("ERROR "); }),
              0);
  }
}

TEST_F(Monitor, LogsArgumentsRulesAndTheValuesSent) {
  Receiver& server = serve();
  const RunResult result = run(
      {"node-a", "42", "StoragePool0", "pool0", "ManagementCluster", "7", "8", "9", "10", "11"});
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> connections = server.Finish();
  ASSERT_EQ(connections.size(), 3u);
  // The clocks the entries show are the ones sent.
  std::vector<std::string> sent;
  for (const std::string& bytes : connections) {
    std::vector<long long> clocks;
    body(bytes, &clocks);
    clocks.pop_back();  // the request's own
    for (long long c : clocks) sent.push_back(std::to_string(c));
  }
  ASSERT_EQ(sent.size(), 9u);
  const std::vector<std::string> lines = box.LogLines();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_THAT(MaskTime(lines[i]),
                MatchesRegex(R"(\[(INFO|DEBUG)\]\[monitor\.cpp:[0-9]+\]<time>.*)"));
  }
  auto s = [&](int i) { return sent[static_cast<std::size_t>(i)]; };
  EXPECT_THAT(Entries(lines),
              ElementsAreArray(std::vector<std::string>{
                  "INFO [monitor]",
                  "INFO [参数2： node-a]",
                  "INFO [参数3： 42]",
                  "INFO [参数4： StoragePool0]",
                  "INFO [参数5： pool0]",
                  "INFO [参数6： ManagementCluster]",
                  "DEBUG [node-a fusioncube.StoragePool0 42]",
                  "DEBUG [zabbix sender data: [{node-a fusioncube.StoragePool0 42 " + s(0) + "}]]",
                  "DEBUG [node-a fusioncube.ManagementCluster 42]",
                  "DEBUG [zabbix sender data: [{node-a fusioncube.ManagementCluster.memory 42 " +
                      s(1) + "}]]",
                  "DEBUG [node-a fusioncube.pool0 42]",
                  "DEBUG [zabbix sender data: [{node-a fusioncube.pool0.cpu ManagementCluster " +
                      s(2) + "} {node-a fusioncube.pool0.memory 42 " + s(3) +
                      "} {node-a fusioncube.pool0.net.in StoragePool0 " + s(4) +
                      "} {node-a fusioncube.pool0.net.out 8 " + s(5) +
                      "} {node-a fusioncube.pool0.disk.in 9 " + s(6) +
                      "} {node-a fusioncube.pool0.disk.out 7 " + s(7) +
                      "} {node-a fusioncube.pool0.disk.perct 11 " + s(8) + "}]]",
              }));
}

TEST_F(Monitor, ValuesAreEscapedOnTheWireAndShownAsPassedInTheLog) {
  Receiver& server = serve();
  const std::string value = "<1&2>\t\"q\"\\\x01\x7f\xff\u2028é";
  const RunResult result = run({"node\na", value, "StoragePool01", "abc", "xyz"});
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> connections = server.Finish();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(
      body(connections[0]),
      R"({"request":"sender data","data":[{"host":"node\na","key":"fusioncube.StoragePool01",)"
      R"("value":"\u003c1\u00262\u003e\t\"q\"\\\u0001)"
      "\x7f"
      R"(\ufffd\u2028)"
      "é"
      R"(","clock":C,"ns":N}],"clock":C})");
  EXPECT_THAT(box.ReadFile("log/" + Sandbox::LogFileName()),
              ::testing::HasSubstr("[node\na fusioncube.StoragePool01 " + value + "]\n"));
}

TEST_F(Monitor, HostTextsThatReachTheServer) {
  struct Case {
    std::string host;  // absent from app.ini when empty
    bool ipv6;         // the receiver listens on ::1
  };
  const Case cases[] = {{"", false}, {"localhost", false}, {"[127.0.0.1]", false}, {"[::1]", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.ipv6 && !Receiver::IPv6Available()) continue;
    Receiver server(Receiver::Mode::kReply, SuccessReply(), c.ipv6);
    std::map<std::string, std::string> keys = {{"Port", std::to_string(server.Port())}};
    if (!c.host.empty()) keys["Host"] = c.host;
    box.WriteSettings(keys);
    const RunResult result = run({"node-a", "42", "StoragePool01", "abc", "xyz"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(server.Finish().size(), 1u);
    const std::vector<std::string> entries = Entries(box.LogLines());
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                             [](const std::string& e) { return e.starts_with("ERROR "); }));
  }
}

// Arguments that fire rules 1 and 2.
const std::vector<std::string> kTwoRules = {"node-a", "42", "StoragePool01", "abc",
                                            "ManagementCluster"};

std::vector<std::string> errorsOf(const std::vector<std::string>& entries) {
  std::vector<std::string> errors;
  for (const std::string& e : entries) {
    if (e.starts_with("ERROR ")) errors.push_back(e);
  }
  return errors;
}

TEST_F(Monitor, RejectedOrUnreadableRepliesAreLogged) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  // A refusal names the keys of the request, since the server does not say
  // which it refused; each rule's request has its own.
  const std::string causes =
      " (the server does not say which it refused; usually no such host or item, a sender "
      "not in the item's Allowed hosts, an item the server has not loaded yet, or the host is "
      "monitored by a proxy: set Host to that proxy)";
  const Case cases[] = {
      {"ItemsFailed",
       ZabbixReply(R"({"response":"success","info":"processed: 0; failed: 1; total: 1; )"
                   R"(seconds spent: 0.000031"})"),
       "zabbix reply: items failed: processed: 0; failed: 1; total: 1; seconds spent: 0.000031"},
      {"RequestFailed", ZabbixReply(R"({"response":"failed","info":"bad request"})"),
       R"(zabbix reply: response "failed": bad request)"},
      // The server's text cannot start a line of its own in the log.
      {"ForgedLine",
       ZabbixReply(R"({"response":"success","info":"failed: 1\n[INFO][monitor.cpp:9]2024/01/05 )"
                   R"(10:11:12 [forged]"})"),
       R"(zabbix reply: items failed: failed: 1\n[INFO][monitor.cpp:9]2024/01/05 10:11:12 [forged])"},
      {"Empty", "", "zabbix reply: empty"},
      {"NotZabbix", "HTTP/1.0 400 Bad Request\r\n\r\n", "zabbix reply: no ZBXD header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver& server = serve(Receiver::Mode::kReply, c.reply);
    const RunResult result = run(kTwoRules);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(server.Finish().size(), 2u);
    const std::vector<std::string> entries = Entries(box.LogLines());
    const bool refused = c.error.find("items failed") != std::string::npos;
    const std::string rule1 = refused ? R"(; keys sent: "fusioncube.StoragePool01")" + causes : "";
    const std::string rule2 =
        refused ? R"(; keys sent: "fusioncube.ManagementCluster.memory")" + causes : "";
    EXPECT_THAT(errorsOf(entries), ElementsAreArray(std::vector<std::string>{
                                       "ERROR [发送失败: " + c.error + rule1 + "]",
                                       "ERROR [发送失败: " + c.error + rule2 + "]"}));
    ASSERT_EQ(entries.size(), 12u);
    EXPECT_TRUE(entries[8].starts_with("ERROR ")) << "rule 1's failure right after its entries";
  }
}

TEST_F(Monitor, UnusableAddressesAreLogged) {
  const std::string refused = std::to_string(ClosedPort());
  struct Case {
    std::string host;
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1", refused, "dial tcp 127.0.0.1:" + refused + ": connect: connection refused"},
      {"::1", "10051", "dial tcp: address ::1:10051: too many colons in address"},
      {"127.0.0.1", "-1", "dial tcp: address -1: invalid port"},
      {"127.0.0.1", "65536", "dial tcp: address 65536: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    box.WriteSettings({{"Host", c.host}, {"Port", c.port}});
    const RunResult result = run(kTwoRules);
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(errorsOf(Entries(box.LogLines())),
                ElementsAreArray(
                    {"ERROR [发送失败: " + c.error + "]", "ERROR [发送失败: " + c.error + "]"}));
  }
}

// A node of a cluster that takes the connection, reads the request and
// resets it has stored nothing: the request goes on to the next node.
TEST_F(Monitor, AClusterNodeThatTakesTheRequestAndResetsPassesItOn) {
  Receiver resetting(Receiver::Mode::kReset);
  Receiver active;
  box.WriteSettings({{"Host", "`127.0.0.1:" + std::to_string(resetting.Port()) +
                                  ";127.0.0.1:" + std::to_string(active.Port()) + "`"}});
  const RunResult result = run(kTwoRules);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(errorsOf(Entries(box.LogLines())), ElementsAreArray<std::string>({}));
  const auto reset = resetting.Finish();
  const auto stored = active.Finish();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(reset, stored) << "the same requests, byte for byte";
}

// A named pipe in place of the key file is refused at once with the key and
// its path, as the trap file's is: opening it would wait for a writer.
TEST_F(Monitor, AKeyFileThatIsANamedPipeIsRefusedAtOnce) {
  Receiver& server = serve();
  const Fifo fifo(box.Path("k.psk"));
  box.WriteSettings({{"Host", "127.0.0.1"},
                     {"Port", std::to_string(server.Port())},
                     {"TLSConnect", "psk"},
                     {"TLSPSKIdentity", "node"},
                     {"TLSPSKFile", box.Path("k.psk").string()}});
  const auto start = SteadyClock::now();
  const RunResult result = run(kTwoRules);
  EXPECT_LT(SteadyClock::now() - start, Fifo::kPrompt);
  EXPECT_EQ(result.status, 0);
  const std::string error =
      "ERROR [发送失败: TLSPSKFile: " + box.Path("k.psk").string() + " is not a regular file]";
  EXPECT_THAT(errorsOf(Entries(box.LogLines())), ElementsAreArray({error, error}));
  EXPECT_THAT(server.Finish(), ElementsAreArray<std::string>({}));  // nothing connected
}

// A damaged libgnutls.so.30 first in the library path crashes the run in
// the system's loader, which no code of the run can catch: the run's values
// were kept before the load, so a later run delivers them, and the exit
// status tells of the crash as the system does.
TEST_F(Monitor, ACrashWhileGnuTLSIsLoadedLosesNoValue) {
  const std::string real = "/usr/lib/x86_64-linux-gnu/libgnutls.so.30";
  if (!std::filesystem::exists(real)) GTEST_SKIP() << "no " << real;
  std::string head(65536, '\0');
  {
    std::ifstream in(real, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
  }
  box.WriteFile("lib/libgnutls.so.30", head);  // its segments end past the file's end
  box.WriteFile("k.psk", std::string(64, 'a') + "\n");
  std::filesystem::permissions(
      box.Path("k.psk"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Receiver& server = serve();
  const std::string spool = box.Path("spool").string();
  const std::map<std::string, std::string> keys = {
      {"Host", "127.0.0.1"},      {"Port", std::to_string(server.Port())},
      {"SpoolPath", spool},       {"TLSConnect", "psk"},
      {"TLSPSKIdentity", "node"}, {"TLSPSKFile", box.Path("k.psk").string()}};
  box.WriteSettings(keys);
  box.WriteFile("log/" + Sandbox::LogFileName(), "");
  RunOptions options;
  options.env["LD_LIBRARY_PATH"] = box.Path("lib").string();
  // AddressSanitizer would report the signal and exit on its own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":handle_sigbus=0";
  std::vector<std::string> args = kTwoRules;
  args.insert(args.begin(), "monitor");
  const RunResult crashed = box.Run(args, options);
  EXPECT_EQ(crashed.status, 128 + SIGBUS) << crashed.err;
  EXPECT_THAT(server.Finish(), ElementsAreArray<std::string>({}));
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(spool)) {
    if (entry.path().extension() == ".req") kept.push_back(entry.path().string());
  }
  ASSERT_EQ(kept.size(), 1u) << "the run's values, kept before the load";

  // A later run, its library mended (here: in the clear), delivers them.
  Receiver mended;
  std::map<std::string, std::string> clear = {
      {"Host", "127.0.0.1"}, {"Port", std::to_string(mended.Port())}, {"SpoolPath", spool}};
  box.WriteSettings(clear);
  EXPECT_EQ(box.Run({"flush"}).status, 0);
  const auto got = mended.Finish();
  ASSERT_EQ(got.size(), 1u);
  for (const char* key : {"fusioncube.StoragePool01", "fusioncube.ManagementCluster.memory"}) {
    EXPECT_NE(got[0].find(std::string("\"key\":\"") + key + "\""), std::string::npos) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(kept[0]));
}

// How long one run with one stalled request may take: the request's bound of
// 10 s and a generous allowance for starting and ending the run. The bound
// of each step (connecting, writing, reading a reply that never comes or
// drips) is the sender's, tested with short bounds there; how a run's
// requests meet it is tested over a fake clock (delivery_test.cpp,
// check_test.cpp). This one run proves the real 10 s end to end, at the
// one step no unit test reaches: a name server that never answers.
constexpr auto kBoundLow = std::chrono::milliseconds(9500);
constexpr auto kBoundHigh = std::chrono::milliseconds(16000);

// Runs in the child before kestrin starts: a mount and network namespace of its
// own, in which host names are looked up only with the name server on
// 127.0.0.1, a UDP socket that the run itself holds and that never answers.
bool silentNameServer(const char* resolvConf, const char* nsswitchConf) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount(resolvConf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return false;
  if (::mount(nsswitchConf, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) return false;
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::memcpy(lo.ifr_name, "lo", 3);
  if (::ioctl(control, SIOCGIFFLAGS, &lo) != 0) return false;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) return false;
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);  // inherited by the run
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Whether this process may make the namespaces that silentNameServer needs.
bool namespacesAvailable() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(MonitorBound, NameServerThatNeverAnswers) {
  if (!RunningAsRoot() || !namespacesAvailable()) {
    GTEST_SKIP() << "needs root and mount and network namespaces";
  }
  Sandbox box;
  // Without the bound the resolver would wait 30 s for each of three tries.
  box.WriteFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
  box.WriteFile("nsswitch.conf", "passwd: files\ngroup: files\nhosts: dns\n");
  box.WriteSettings({{"Host", "zabbix.kestrin.test"}, {"Port", "10051"}});
  const std::string resolvConf = box.Path("resolv.conf").string();
  const std::string nsswitchConf = box.Path("nsswitch.conf").string();
  const auto start = SteadyClock::now();
  const RunResult result = box.Run(
      {"monitor", "node-a", "42", "StoragePool01", "abc", "xyz"},
      {.in_child = [&] { return silentNameServer(resolvConf.c_str(), nsswitchConf.c_str()); }});
  const auto took = SteadyClock::now() - start;
  ASSERT_NE(result.status, 125) << "the namespace could not be set up";
  EXPECT_EQ(result.status, 0);
  EXPECT_GE(took, kBoundLow);
  EXPECT_LT(took, kBoundHigh);
  EXPECT_THAT(errorsOf(Entries(box.LogLines())),
              ElementsAreArray(std::vector<std::string>{
                  "ERROR [发送失败: dial tcp: lookup zabbix.kestrin.test: request timed out after "
                  "10s while resolving the name]"}));
}

TEST_F(Monitor, TooFewArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> entries;  // after "INFO [monitor]"
    std::size_t requests;
  };
  const Case cases[] = {
      {"NoArguments",
       {},
       {"ERROR [参数缺失: monitor needs positions 2 to 6, the last given is 1]"},
       0},
      {"UpToPosition4",
       {"node-a", "42", "StoragePool01"},
       {"INFO [参数2： node-a]", "INFO [参数3： 42]", "INFO [参数4： StoragePool01]",
        "ERROR [参数缺失: monitor needs positions 2 to 6, the last given is 4]"},
       0},
      {"UpToPosition5",
       {"node-a", "42", "StoragePool01", "10"},
       {"INFO [参数2： node-a]", "INFO [参数3： 42]", "INFO [参数4： StoragePool01]",
        "INFO [参数5： 10]",
        "ERROR [参数缺失: monitor needs positions 2 to 6, the last given is 5]"},
       0},
      {"Rule3WithoutItsPositions",
       {"node-a", "42", "StoragePool01", "10", "ManagementCluster"},
       {"INFO [参数2： node-a]", "INFO [参数3： 42]", "INFO [参数4： StoragePool01]",
        "INFO [参数5： 10]", "INFO [参数6： ManagementCluster]",
        "DEBUG [node-a fusioncube.StoragePool01 42]", "DEBUG [zabbix sender data: *]",
        "DEBUG [node-a fusioncube.ManagementCluster 42]", "DEBUG [zabbix sender data: *]",
        "DEBUG [node-a fusioncube.10 42]",
        "ERROR [参数缺失: rule 3 needs positions 7, 8, 9 and 11, the last given is 6]"},
       2},
      {"Rule3WithoutPosition11",
       {"node-a", "42", "x", "10", "y", "7", "8", "9", "10"},
       {"INFO [参数2： node-a]", "INFO [参数3： 42]", "INFO [参数4： x]", "INFO [参数5： 10]",
        "INFO [参数6： y]", "DEBUG [node-a fusioncube.10 42]",
        "ERROR [参数缺失: rule 3 needs positions 7, 8, 9 and 11, the last given is 10]"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver& server = serve();
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(server.Finish().size(), c.requests);
    std::vector<std::string> entries = Entries(box.LogLines());
    for (std::string& e : entries) {
      if (e.starts_with("DEBUG [zabbix sender data: ")) e = "DEBUG [zabbix sender data: *]";
    }
    std::vector<std::string> expected = {"INFO [monitor]"};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    EXPECT_THAT(entries, ElementsAreArray(expected));
  }
}

}  // namespace
}  // namespace kestrin::testing
