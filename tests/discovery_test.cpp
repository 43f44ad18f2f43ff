// The monitor mode with discovery on, through the built binary: the
// requests a local receiver gets, and the registry they leave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "receiver.h"
#include "sandbox.h"

namespace kestrin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Item = std::pair<std::string, std::string>;  // key, value as it is written in JSON
using Request = std::vector<Item>;

std::string bodyOf(const std::string& host, const Request& items) {
  std::string body = R"({"request":"sender data","data":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ",";
    body += R"({"host":")" + host + R"(","key":")" + items[i].first + R"(","value":")" +
            items[i].second + R"(","clock":C,"ns":N})";
  }
  return body + R"(],"clock":C})";
}

// The JSON of one connection's bytes, clocks as "C" and nanoseconds as "N".
std::string masked(const std::string& bytes) {
  if (bytes.size() < 13) return bytes;
  static const std::regex clock(R"("clock":-?[0-9]+)");
  static const std::regex ns(R"("ns":[0-9]+)");
  return std::regex_replace(std::regex_replace(bytes.substr(13), clock, R"("clock":C)"), ns,
                            R"("ns":N)");
}

std::vector<std::string> bodies(const std::vector<std::string>& connections) {
  std::vector<std::string> out;
  for (const std::string& bytes : connections) out.push_back(masked(bytes));
  return out;
}

std::vector<std::string> errors(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [](const std::string& e) { return e.starts_with("ERROR "); });
  return out;
}

// Positions 2 to 11: every rule fires; the node's name needs quotes in a key.
const std::vector<std::string> kAll = {
    "fc-01", "42", "StoragePool01", "CNA,10", "ManagementCluster1", "7", "8", "9", "10", "11"};

const Request kNodeValues = {{R"(fusioncube.node.cpu[\"CNA,10\"])", "ManagementCluster1"},
                             {R"(fusioncube.node.memory[\"CNA,10\"])", "42"},
                             {R"(fusioncube.node.net.in[\"CNA,10\"])", "StoragePool01"},
                             {R"(fusioncube.node.net.out[\"CNA,10\"])", "8"},
                             {R"(fusioncube.node.disk.in[\"CNA,10\"])", "9"},
                             {R"(fusioncube.node.disk.out[\"CNA,10\"])", "7"},
                             {R"(fusioncube.node.disk.perct[\"CNA,10\"])", "11"}};

// JSON's escapes of a string's text undone (those the sender writes).
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

// A model of the Zabbix trapper as discovery meets it: it takes a
// discovery value only when it knows the host (a host saved less than a
// configuration sync ago it does not), and a value only for a name one of
// the lists it took held. Names must be bare in its keys.
class Trapper {
 public:
  struct Seen {
    std::vector<std::string> lists;   // the discovery values, in order: "rule: name name"
    std::vector<std::string> stored;  // "key=value" of the values it took
    int requests = 0;
  };

  std::function<std::string(const std::string&)> Respond() {
    return [this](const std::string& bytes) { return answer(bytes); };
  }
  void KnowsHost(bool knows) {
    std::lock_guard lock(mutex_);
    knows_ = knows;
  }
  // Forgets every name, as a server whose side was rebuilt.
  void Forget() {
    std::lock_guard lock(mutex_);
    told_.clear();
  }
  Seen Got() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string answer(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    ++seen_.requests;
    static const std::regex item(
        R"re(\{"host":"(?:[^"\\]|\\.)*","key":"((?:[^"\\]|\\.)*)","value":"((?:[^"\\]|\\.)*)")re");
    static const std::regex row(R"re(":"((?:[^"\\]|\\.)*)"\})re");
    int processed = 0;
    int failed = 0;
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), item);
         it != std::sregex_iterator(); ++it) {
      const std::string key = unescaped((*it)[1].str());
      const std::string value = unescaped((*it)[2].str());
      if (key.ends_with(".discovery")) {
        if (!knows_) {
          ++failed;
          continue;
        }
        ++processed;
        std::string list = key.substr(11, key.size() - 21) + ":";
        for (auto r = std::sregex_iterator(value.begin(), value.end(), row);
             r != std::sregex_iterator(); ++r) {
          told_.insert(unescaped((*r)[1].str()));
          list += " " + unescaped((*r)[1].str());
        }
        seen_.lists.push_back(list);
        continue;
      }
      const std::size_t open = key.find('[');
      if (open != std::string::npos &&
          told_.contains(key.substr(open + 1, key.size() - open - 2))) {
        ++processed;
        seen_.stored.push_back(key + "=" + value);
      } else {
        ++failed;
      }
    }
    return ZabbixReply(R"({"response":"success","info":"processed: )" + std::to_string(processed) +
                       "; failed: " + std::to_string(failed) +
                       "; total: " + std::to_string(processed + failed) + R"("})");
  }

  std::mutex mutex_;
  bool knows_ = true;
  std::set<std::string> told_;
  Seen seen_;
};

class Discovery : public ::testing::Test {
 protected:
  void serve(std::map<std::string, std::string> keys) {
    receiver.emplace();
    keys.try_emplace("Host", "127.0.0.1");
    keys.try_emplace("Port", std::to_string(receiver->Port()));
    box.WriteSettings(keys);
  }
  std::map<std::string, std::string> on() const {
    return {{"Discovery", "1"}, {"SpoolPath", box.Path("spool").string()}};
  }
  RunResult run(std::vector<std::string> args) {
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    args.insert(args.begin(), "monitor");
    return box.Run(args);
  }

  // Serves the model trapper, discovery on with a wait of two seconds: the
  // registry keeps whole seconds, so a wait of one ends at the next turn of
  // a second, which a run on a loaded machine may well straddle between
  // telling a list and looking at the values that wait for it.
  void model(std::map<std::string, std::string> more = {}) {
    receiver.emplace(trapper.Respond());
    std::map<std::string, std::string> keys = on();
    keys.emplace("DiscoveryWait", "2");
    keys.merge(more);
    keys.try_emplace("Host", "127.0.0.1");
    keys.try_emplace("Port", std::to_string(receiver->Port()));
    box.WriteSettings(keys);
  }
  // A monitor run whose rule 3 alone fires, for node `name`; gives its entries.
  std::vector<std::string> node(const std::string& name, const std::string& v = "1") {
    run({"fc-01", v, "-", name, "-", "7", "8", "9", "10", "11"});
    return Entries(box.LogLines());
  }
  std::vector<std::string> flush() {
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    box.Run({"flush"});
    return Entries(box.LogLines());
  }
  std::size_t kept() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(box.Path("spool"))) {
      n += e.path().extension() == ".req" ? 1 : 0;
    }
    return n;
  }
  std::filesystem::path registry() const { return box.Path("spool/.discovery/h-66632d3031"); }
  static void pastTheWait() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

  Sandbox box;
  std::optional<Receiver> receiver;
  Trapper trapper;
};

std::vector<std::string> with(const std::vector<std::string>& entries, const std::string& part) {
  std::vector<std::string> out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [&](const std::string& e) { return e.find(part) != std::string::npos; });
  return out;
}

const std::vector<std::string> kNode01Stored = {
    "fusioncube.node.cpu[node01]=-",        "fusioncube.node.memory[node01]=1",
    "fusioncube.node.net.in[node01]=-",     "fusioncube.node.net.out[node01]=8",
    "fusioncube.node.disk.in[node01]=9",    "fusioncube.node.disk.out[node01]=7",
    "fusioncube.node.disk.perct[node01]=11"};

// A host saved a moment ago: the server refuses its list, and would refuse
// the values. They wait, kept; the next run offers the list again, and
// once the server took it they go, every one once.
TEST_F(Discovery, ARefusedListLeavesItsNamesUntoldAndItsValuesWaitForIt) {
  trapper.KnowsHost(false);
  model();
  auto entries = node("node01");
  EXPECT_EQ(trapper.Got().requests, 1) << "the list alone: its values would be refused";
  EXPECT_EQ(kept(), 1u);
  EXPECT_THAT(errors(entries), ElementsAre());
  EXPECT_THAT(with(entries,
                   "INFO [discovery: the server did not take the node list of host "
                   "\"fc-01\" (zabbix reply: items failed: processed: 0; failed: 1"),
              ::testing::SizeIs(1));
  EXPECT_THAT(with(entries,
                   ", not sent, as the server did not take the node list of host "
                   "\"fc-01\"; it goes out again with the next run; keys: "
                   "\"fusioncube.node.cpu[node01]\""),
              ::testing::SizeIs(1));

  trapper.KnowsHost(true);
  entries = node("node01", "2");
  EXPECT_THAT(trapper.Got().lists, ElementsAre("node: node01")) << "offered again";
  EXPECT_EQ(trapper.Got().stored.size(), 7u);
  EXPECT_EQ(kept(), 1u) << "the first run's values wait for the list's items";
  pastTheWait();
  entries = flush();
  EXPECT_THAT(errors(entries), ElementsAre());
  std::vector<std::string> stored = trapper.Got().stored;
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> want = kNode01Stored;  // the first run's, and the second's
  for (const std::string& v : kNode01Stored) {
    want.push_back(v.starts_with("fusioncube.node.memory") ? "fusioncube.node.memory[node01]=2"
                                                           : v);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want) << "every value once";
  EXPECT_EQ(kept(), 0u);
  EXPECT_THAT(trapper.Got().lists, ElementsAre("node: node01")) << "no list without need";
}

// The server's side rebuilt while the registry stays: values of a told name
// are refused, the list goes out again, and the values wait for it. A list
// the server then refuses itself (the template unlinked) drops the values
// after their wait, with an ERROR that says so, and check says where to look.
TEST_F(Discovery, AListTheServerLostGoesOutAgainAndOneItRefusesDropsTheValues) {
  model();
  node("node01");
  ASSERT_EQ(trapper.Got().stored.size(), 7u);
  trapper.Forget();
  pastTheWait();
  auto entries = node("node01", "2");
  EXPECT_THAT(with(entries,
                   "INFO [discovery: the server refused values of names in the node "
                   "list of host \"fc-01\", which it took at "),
              ::testing::SizeIs(1));
  EXPECT_EQ(kept(), 1u);
  EXPECT_THAT(errors(entries), ElementsAre());
  entries = node("node01", "3");
  EXPECT_THAT(trapper.Got().lists, ElementsAre("node: node01", "node: node01"));
  EXPECT_EQ(trapper.Got().stored.size(), 14u);
  pastTheWait();
  flush();
  EXPECT_EQ(trapper.Got().stored.size(), 21u) << "the refused values, once the list was taken";
  EXPECT_EQ(kept(), 0u);

  // Unlinked: the list itself is refused, again after the values' wait.
  trapper.Forget();
  trapper.KnowsHost(false);
  pastTheWait();
  node("node01", "4");                     // refused: the list made untold, the values kept
  const auto fifth = node("node01", "5");  // the list refused: the values kept unsent
  // The fourth run's values had their wait when they were refused: the
  // list refused again, they are dropped. The fifth's wait once more from
  // the first refusal of the list they meet, and are dropped at the next.
  // (On a slow machine the fifth run's own re-sending meets the fourth's.)
  auto dropped = with(errors(fifth), "values dropped: 7");
  box.WriteFile("log/" + Sandbox::LogFileName(), "");
  for (int flushes = 0; flushes < 2; ++flushes) {
    pastTheWait();
    box.Run({"flush"});
  }
  entries = Entries(box.LogLines());
  for (const std::string& e : with(errors(entries), "values dropped: 7")) dropped.push_back(e);
  EXPECT_EQ(kept(), 0u);
  ASSERT_EQ(dropped.size(), 2u) << ::testing::PrintToString(entries);
  for (const std::string& e : dropped) {
    EXPECT_THAT(e, HasSubstr("the server refuses the node list of host \"fc-01\""));
    EXPECT_THAT(e, HasSubstr("link the discovery template to the host"));
  }
  EXPECT_EQ(trapper.Got().stored.size(), 21u);
  const RunResult check = box.Run({"check"});
  EXPECT_THAT(check.out, HasSubstr("problem   today's log so far: the server"));
  EXPECT_THAT(check.out, HasSubstr("values of discovered names"));
  EXPECT_THAT(check.out, HasSubstr("\nfix       the server refuses the list itself: look at the "
                                   "host in the frontend"));
  EXPECT_THAT(check.out, ::testing::Not(HasSubstr("up to a minute after it is made")));
}

// Another run holding the registry's lock for longer than a run waits: the
// new name cannot be noted, so no list goes out and its values are kept,
// to go once a later run told the server of it.
TEST_F(Discovery, ALockHeldPastTheWaitKeepsTheValuesOfNewNames) {
  model();
  node("node01");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(box.Path("spool/.discovery").c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::sleep(10);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto entries = node("node02");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  const auto problems = errors(entries);
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(entries);
  EXPECT_THAT(problems[0],
              HasSubstr("ERROR [discovery registry: " + box.Path("spool/.discovery").string() +
                        ": another run held the lock for 2000 ms"));
  EXPECT_THAT(trapper.Got().lists, ElementsAre("node: node01"));
  EXPECT_EQ(kept(), 1u);
  EXPECT_THAT(box.Run({"check"}).out,
              HasSubstr("problem   today's log so far: 1 run could not use the discovery "
                        "registry"));

  // The lock free, a flush notes the name and tells the server; the values
  // go once the list had its wait.
  flush();
  EXPECT_THAT(trapper.Got().lists, ElementsAre("node: node01", "node: node01 node02"));
  pastTheWait();
  flush();
  EXPECT_EQ(trapper.Got().stored.size(), 14u);
  EXPECT_EQ(kept(), 0u);
}

// A registry directory others may write into, or one in place of a
// registry file: the run says what to do, once, sends no list that could
// lack a name, and keeps its values; mended, the names go out together.
TEST_F(Discovery, ARegistryThatCannotBeUsedKeepsTheValuesUntilItCan) {
  model();
  node("node01");
  namespace fs = std::filesystem;
  fs::permissions(box.Path("spool/.discovery"), fs::perms::group_write, fs::perm_options::add);
  auto entries = node("node02");
  ASSERT_EQ(errors(entries).size(), 1u) << ::testing::PrintToString(entries);
  EXPECT_THAT(errors(entries)[0],
              HasSubstr("/.discovery: writable by its group or by others, not used; let only its "
                        "owner write to it (chmod 0700 "));
  EXPECT_EQ(kept(), 1u);
  fs::permissions(box.Path("spool/.discovery"), fs::perms::group_write, fs::perm_options::remove);

  // A directory in place of the file: reported once, though the run's
  // re-sending meets the host too.
  fs::remove(registry());
  fs::create_directories(registry() / "x");
  entries = node("node03");
  EXPECT_THAT(errors(entries),
              ElementsAre("ERROR [discovery registry: " + registry().string() +
                          " is a directory, which no registry file can replace; remove it "
                          "(rm -r " +
                          registry().string() +
                          "): until then the values of names it cannot vouch for are kept, and "
                          "the next run makes the file anew with them]"));
  entries = node("node01", "2");  // told, but no registry can vouch for it now
  EXPECT_EQ(kept(), 3u);
  EXPECT_THAT(trapper.Got().lists, ElementsAre("node: node01")) << "no list lacking a name";
  const RunResult check = box.Run({"check"});
  EXPECT_THAT(check.out, HasSubstr("problem   discovery registry " + registry().string() +
                                   " is a directory in place of a host's registry file"));
  EXPECT_THAT(check.out, HasSubstr("fix       remove it (rm -r " + registry().string()));

  fs::remove_all(registry());
  flush();
  const auto lists = trapper.Got().lists;
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1], "node: node02 node03 node01") << "every kept name in the first list";
  pastTheWait();
  flush();
  EXPECT_EQ(trapper.Got().stored.size(), 28u);
  EXPECT_EQ(kept(), 0u);
}

// A registry file that is well formed but for a name longer than any key
// holds is no registry: reported, rebuilt, and its name sent nowhere.
TEST_F(Discovery, ARegistryFileWithANameNoKeyHoldsIsRebuilt) {
  model();
  node("node01");
  std::string text = box.ReadFile("spool/.discovery/h-66632d3031");
  std::string hex;
  for (int i = 0; i < 4096; ++i) hex += "41";
  const std::size_t at = text.find("name node ");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "name node 1 " + std::to_string(std::time(nullptr)) + " 1 " + hex + "\n");
  box.WriteFile("spool/.discovery/h-66632d3031", text);
  const auto entries = node("node02");
  ASSERT_EQ(errors(entries).size(), 1u);
  EXPECT_THAT(errors(entries)[0], HasSubstr("rebuilt: " + registry().string()));
  EXPECT_THAT(errors(entries)[0], HasSubstr(": a name longer than an item key can hold"));
  const auto lists = trapper.Got().lists;
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1], "node: node02");
}

TEST_F(Discovery, AFirstRunTellsTheServerOfEachNameBeforeItsValuesAndTheNextDoesNot) {
  serve(on());
  RunResult result = run(kAll);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(
      bodies(receiver->Finish()),
      ElementsAre(
          bodyOf("fc-01", {{"fusioncube.pool.discovery", R"([{\"{#POOL}\":\"StoragePool01\"}])"}}),
          bodyOf("fc-01", {{"fusioncube.pool[StoragePool01]", "42"}}),
          bodyOf("fc-01", {{"fusioncube.cluster.discovery",
                            R"([{\"{#CLUSTER}\":\"ManagementCluster1\"}])"}}),
          bodyOf("fc-01", {{"fusioncube.cluster.memory[ManagementCluster1]", "42"}}),
          bodyOf("fc-01", {{"fusioncube.node.discovery", R"([{\"{#NODE}\":\"CNA,10\"}])"}}),
          bodyOf("fc-01", kNodeValues)));
  EXPECT_THAT(errors(Entries(box.LogLines())), ElementsAre());

  // Known names: their values alone.
  serve(on());
  result = run(kAll);
  EXPECT_THAT(
      bodies(receiver->Finish()),
      ElementsAre(bodyOf("fc-01", {{"fusioncube.pool[StoragePool01]", "42"}}),
                  bodyOf("fc-01", {{"fusioncube.cluster.memory[ManagementCluster1]", "42"}}),
                  bodyOf("fc-01", kNodeValues)));

  // A new node: the whole node list goes out, the other rules' lists do not.
  serve(on());
  std::vector<std::string> other = kAll;
  other[3] = "node07";
  result = run(other);
  const std::vector<std::string> sent = bodies(receiver->Finish());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], bodyOf("fc-01", {{"fusioncube.node.discovery",
                                       R"([{\"{#NODE}\":\"CNA,10\"},{\"{#NODE}\":\"node07\"}])"}}));
  EXPECT_THAT(sent[3], HasSubstr(R"("key":"fusioncube.node.cpu[node07]")"));
  EXPECT_TRUE(box.Exists("spool/.discovery"));
}

TEST_F(Discovery, ANameNoKeyCanHoldIsRefusedAndTheOtherRulesGoOn) {
  serve(on());
  std::vector<std::string> args = kAll;
  args[3] = "x,0\\";  // would need quotes, and ends with a backslash
  EXPECT_EQ(run(args).status, 0);
  const std::vector<std::string> sent = bodies(receiver->Finish());
  ASSERT_EQ(sent.size(), 4u);  // pool and cluster, each with its discovery value
  EXPECT_THAT(sent[3], HasSubstr("fusioncube.cluster.memory"));
  const std::vector<std::string> found = errors(Entries(box.LogLines()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0], HasSubstr(R"(node name "x,0\\" refused, it needs double quotes)"));
  EXPECT_THAT(found[0], HasSubstr("its values are not sent"));
}

// A name that the template's item names cannot hold would have no items:
// refused at once, with the reason; one at the bound goes.
TEST_F(Discovery, ANameTheTemplatesItemNamesCannotHoldIsRefused) {
  const struct {
    std::vector<std::string> args;
    std::string refused;  // the start of the ERROR entry; empty: it goes
  } cases[] = {
      {{"fc-01", "1", "-", std::string(237, 'n') + "0", "-", "7", "8", "9", "10", "11"}, ""},
      {{"fc-01", "1", "-", std::string(238, 'n') + "0", "-", "7", "8", "9", "10", "11"},
       "ERROR [discovery: node name \"" + std::string(238, 'n') +
           "0\" refused, it has 239 characters, and the item name \"Node {#NODE} network out\" "
           "of the discovery template holds at most 238 of them"},
      {{"fc-01", "1", "StoragePool0" + std::string(230, 'p'), "-", "-"}, ""},
      {{"fc-01", "1", "StoragePool0" + std::string(231, 'p'), "-", "-"},
       "ERROR [discovery: pool name \"StoragePool0" + std::string(231, 'p') +
           "\" refused, it has 243 characters, and the item name \"Storage pool {#POOL}\""},
  };
  for (const auto& c : cases) {
    serve(on());
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 0);
    const auto sent = receiver->Finish();
    const auto found = errors(Entries(box.LogLines()));
    if (c.refused.empty()) {
      EXPECT_EQ(sent.size(), 2u) << "the list and the values";
      EXPECT_THAT(found, ElementsAre());
    } else {
      EXPECT_THAT(sent, ElementsAre()) << "nothing the server could store";
      ASSERT_EQ(found.size(), 1u);
      EXPECT_THAT(found[0], ::testing::StartsWith(c.refused));
    }
  }
}

TEST_F(Discovery, WithoutSpoolPathTodaysKeysGoWithAnError) {
  serve({{"Discovery", "1"}});
  EXPECT_EQ(run(kAll).status, 0);
  const std::vector<std::string> sent = bodies(receiver->Finish());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], bodyOf("fc-01", {{"fusioncube.StoragePool01", "42"}}));
  const std::vector<std::string> found = errors(Entries(box.LogLines()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0], HasSubstr("Discovery = 1 needs SpoolPath"));
}

// Discovery off, whatever the other discovery keys say: the requests and the
// log are those of a run without any of the keys, and no registry is made.
TEST_F(Discovery, OffIsTodaysRunByteForByte) {
  const auto runWith = [&](std::map<std::string, std::string> keys) {
    keys.try_emplace("SpoolPath", box.Path("spool").string());
    serve(keys);
    run(kAll);
    // The DEBUG entries show the values' clocks.
    static const std::regex clock(R"(\b[0-9]{10}\})");
    std::vector<std::string> lines;
    for (const std::string& line : box.LogLines()) {
      lines.push_back(std::regex_replace(MaskTime(line), clock, "C}"));
    }
    return std::make_pair(bodies(receiver->Finish()), lines);
  };
  const auto today = runWith({});
  ASSERT_EQ(today.first.size(), 3u);
  EXPECT_EQ(today.first[0], bodyOf("fc-01", {{"fusioncube.StoragePool01", "42"}}));
  for (const std::string off : {"0", "2", "yes"}) {
    EXPECT_EQ(runWith({{"Discovery", off},
                       {"DiscoveryForget", "1"},
                       {"DiscoveryRefresh", "1"},
                       {"DiscoveryWait", "1"},
                       {"DiscoveryRetry", "1"}}),
              today)
        << off;
  }
  EXPECT_FALSE(box.Exists("spool/.discovery"));
}

TEST_F(Discovery, CheckSaysWhetherTheRegistryCanBeUsed) {
  serve({{"Discovery", "1"}});
  RunResult result = box.Run({"check"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("problem   Discovery = 1 needs SpoolPath"));

  serve(on());
  result = box.Run({"check"});
  EXPECT_THAT(result.out, HasSubstr("/.discovery is usable by user "));
  EXPECT_THAT(result.out, HasSubstr("it does not exist yet, the first monitor run makes it"));
  EXPECT_THAT(result.out, HasSubstr("re-sent when refused within 120 s of it (DiscoveryWait)\n"));
  auto retry = on();
  retry.emplace("DiscoveryRetry", "10");
  serve(retry);
  EXPECT_THAT(box.Run({"check"}).out,
              HasSubstr("re-sent when refused within 120 s of it (DiscoveryWait), the first time "
                        "10 s after it (DiscoveryRetry) and again at doubling gaps\n"));
  serve(on());
  run(kAll);
  std::filesystem::permissions(box.Path("spool/.discovery"), std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  result = box.Run({"check"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("/.discovery: writable by its group or by others, not used"));

  // Off, check says nothing of it.
  serve({{"Discovery", "0"}, {"SpoolPath", box.Path("spool").string()}});
  EXPECT_THAT(box.Run({"check"}).out, ::testing::Not(HasSubstr("discovery")));
}

}  // namespace
}  // namespace kestrin::testing
