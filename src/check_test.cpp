// The check mode's probe of the server over a fake environment: each node
// is asked within the run's bound by the run's clock, and what a node that
// never answers comes to is told with its remedy. The rest of the report,
// which needs real files, users and servers, is tested through the built
// binary (tests/check_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands.h"
#include "env/fake_env.h"
#include "sender/frame.h"

namespace kestrin {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kTrapperFix =
    "fix       point Port (or the node's own :port in Host) at the trapper of the Zabbix server "
    "or proxy: ListenPort in zabbix_server.conf (zabbix_proxy.conf for a proxy), 10051 by "
    "default; 10050 is the Zabbix agent's port\n";

class CheckServer : public ::testing::Test {
 protected:
  CheckServer() {
    char name[] = "/tmp/kestrin-check-XXXXXX";
    base_ = ::mkdtemp(name);
    settings_.LogSavePath = base_;
    settings_.TrapFile = base_ + "/traps";
    // A trap file that is missing is waited for a moment, as one being
    // rotated would be.
    std::ofstream(settings_.TrapFile).flush();
    settings_.Host = "127.0.0.1";
    settings_.Port = 10051;
  }
  ~CheckServer() override { std::filesystem::remove_all(base_); }
  CheckServer(const CheckServer&) = delete;
  CheckServer& operator=(const CheckServer&) = delete;

  struct Ran {
    int status;
    std::string out;
  };
  // Runs the check mode in `env` with the request bound `bound`.
  Ran run(testing::FakeEnv& env, milliseconds bound = sender::Limits{}.Request) const {
    logging::Log log(env.Time());
    sender::Limits limits;
    limits.Request = bound;
    const Context context{settings_, source_, log, env, limits};
    ::testing::internal::CaptureStdout();
    const int status = Check(context, {"kestrin", "check"});
    return {status, ::testing::internal::GetCapturedStdout()};
  }

  std::string base_;
  setting::App settings_;
  setting::Source source_;
};

// A node that never takes the connection holds the check for the bound, and
// no longer; each node of a cluster has a bound of its own.
TEST_F(CheckServer, ANodeThatNeverAcceptsIsCutAtTheRunsBound) {
  const struct {
    const char* name;
    std::string host;
    milliseconds bound;
    milliseconds took;
    std::string says;
  } cases[] = {
      {"the built-in bound", "127.0.0.1", sender::Limits{}.Request, milliseconds(10000),
       "problem   server 127.0.0.1:10051: dial tcp 127.0.0.1:10051: request timed out after 10s "
       "while connecting\n"},
      {"a bound the run sets", "127.0.0.1", milliseconds(250), milliseconds(250),
       "problem   server 127.0.0.1:10051: dial tcp 127.0.0.1:10051: request timed out after "
       "250ms while connecting\n"},
      {"two nodes, a bound each", "127.0.0.1;127.0.0.1:10052", sender::Limits{}.Request,
       milliseconds(20000),
       "problem   server 127.0.0.1:10052: dial tcp 127.0.0.1:10052: request timed out after 10s "
       "while connecting\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeEnv env;
    env.Stalls("127.0.0.1:10051");
    env.Stalls("127.0.0.1:10052");
    settings_.Host = c.host;
    const Ran ran = run(env, c.bound);
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.out, HasSubstr(c.says));
    EXPECT_EQ(env.Passed(), c.took);
    // Not reached is no wrong port.
    EXPECT_THAT(ran.out, Not(HasSubstr(kTrapperFix)));
  }
}

// A peer that takes the connection and never answers is most likely not a
// trapper: a problem, with the trapper's port as the remedy, after the
// bound; the other node of a cluster that answers makes it a note.
TEST_F(CheckServer, APeerThatNeverAnswersIsNoTrapper) {
  const std::string silent =
      "server 127.0.0.1:10051 (127.0.0.1:10051) accepted a connection but did not answer as a "
      "Zabbix trapper: read tcp 127.0.0.1:10051: request timed out after 10s while reading the "
      "reply (0 bytes received)";
  {
    testing::FakeEnv env;
    env.Silent("127.0.0.1:10051");
    const Ran ran = run(env);
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.out, HasSubstr("problem   " + silent + "\n" + std::string(kTrapperFix)));
    EXPECT_EQ(env.Passed(), milliseconds(10000));
  }
  {
    testing::FakeEnv env;
    env.Silent("127.0.0.1:10051");
    env.Node("127.0.0.1:10052")
        .Reads.emplace_back(sender::FrameBody(
            R"({"response":"success","info":"processed: 0; failed: 0; total: 0"})"));
    settings_.Host = "127.0.0.1;127.0.0.1:10052";
    const Ran ran = run(env);
    EXPECT_THAT(ran.out, HasSubstr("note      " + silent + " (another node answered)\n"));
    EXPECT_THAT(ran.out, HasSubstr("ok        server 127.0.0.1:10052 (127.0.0.1:10052) answered "
                                   "as a Zabbix trapper within 10 seconds; no value was sent\n"));
    EXPECT_THAT(ran.out, Not(HasSubstr(kTrapperFix)));
  }
}

}  // namespace
}  // namespace kestrin
