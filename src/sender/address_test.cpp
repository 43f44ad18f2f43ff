/*
 * Table-driven tests of the three public steps of address handling. The first table checks how
 * SplitHostPort divides texts and the full text of each error. The second checks PickAddress's
 * family preference over hand-built endpoints, mapped addresses included. The third runs Resolve
 * from text to the chosen address or its error. Each PrintTo names a case by its address or name
 * instead of a dump of its bytes.
 */
#include "sender/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <cstring>
#include <ostream>

namespace kestrin::sender {
namespace {

struct SplitCase {
  std::string address;
  std::string host;  // with port, when the split succeeds
  std::string port;
  std::string error;  // the end of the error's text, when it fails
};

// Test names show the case, not a dump of its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.address; }

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SplitsAtTheLastColon) {
  const SplitCase& c = GetParam();
  const auto split = SplitHostPort(c.address);
  // An empty expected error marks a case that must succeed.
  if (c.error.empty()) {
    ASSERT_TRUE(split.has_value()) << split.error().Message();
    EXPECT_EQ(split->Host, c.host);
    EXPECT_EQ(split->Port, c.port);
  } else {
    // On an unexpected success, the host that was split out is shown.
    ASSERT_FALSE(split.has_value()) << split->Host;
    // The whole message is compared, so the "dial tcp: address" prefix and the quoted address are
    // checked as well.
    EXPECT_EQ(split.error().Message(), "dial tcp: address " + c.address + ": " + c.error);
  }
}

// Port text is not judged here: "host:" and "host:-1" both split, and Resolve decides later.
// "[]:7" gives an empty host, and the zone in "[fe80::1%eth0]" is kept as written.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitHostPortTest,
    ::testing::Values(SplitCase{"zabbix.example:10051", "zabbix.example", "10051", ""},
                      SplitCase{"192.0.2.1:0", "192.0.2.1", "0", ""},
                      SplitCase{":10051", "", "10051", ""}, SplitCase{"host:", "host", "", ""},
                      SplitCase{"host:-1", "host", "-1", ""},
                      SplitCase{"[::1]:10051", "::1", "10051", ""},
                      SplitCase{"[fe80::1%eth0]:7", "fe80::1%eth0", "7", ""},
                      SplitCase{"[]:7", "", "7", ""},
                      SplitCase{"host", "", "", "missing port in address"},
                      SplitCase{"::1:10051", "", "", "too many colons in address"},
                      SplitCase{"[::1]", "", "", "missing port in address"},
                      SplitCase{"[::1]10051", "", "", "missing port in address"},
                      SplitCase{"[::1]:1:2", "", "", "too many colons in address"},
                      SplitCase{"[::1:10051", "", "", "missing ']' in address"},
                      SplitCase{"a[b:1", "", "", "unexpected '[' in address"},
                      SplitCase{"[a[b]:1", "", "", "unexpected '[' in address"},
                      SplitCase{"a]b:1", "", "", "unexpected ']' in address"},
                      SplitCase{"[a]:1]", "", "", "unexpected ']' in address"}));

// Builds an endpoint with port 0; only its family and address matter to PickAddress.
Endpoint v4(const char* text) {
  Endpoint e;
  auto& in = *reinterpret_cast<sockaddr_in*>(&e.Addr);
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &in.sin_addr);
  e.Length = sizeof in;
  return e;
}

Endpoint v6(const char* text) {
  Endpoint e;
  auto& in6 = *reinterpret_cast<sockaddr_in6*>(&e.Addr);
  in6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text, &in6.sin6_addr);
  e.Length = sizeof in6;
  return e;
}

struct PickCase {
  const char* name;
  std::vector<Endpoint> candidates;
  bool preferNotIPv4;
  std::size_t expected;
};

// Test names show the case, not a dump of its bytes.
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class PickAddressTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickAddressTest, PrefersTheAskedFamily) {
  EXPECT_EQ(PickAddress(GetParam().candidates, GetParam().preferNotIPv4), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PickAddressTest,
    ::testing::Values(
        PickCase{"FirstIPv4AfterIPv6", {v6("::1"), v4("192.0.2.1"), v4("192.0.2.2")}, false, 1},
        PickCase{"NoIPv4GivesTheFirst", {v6("2001:db8::1"), v6("::1")}, false, 0},
        PickCase{"BracketsPreferNotIPv4", {v4("192.0.2.1"), v6("::1"), v6("2001:db8::1")}, true, 1},
        PickCase{"BracketsWithOnlyIPv4GivesTheFirst", {v4("192.0.2.1"), v4("192.0.2.2")}, true, 0},
        PickCase{"MappedCountsAsIPv4", {v6("::ffff:192.0.2.1"), v6("::1")}, false, 0},
        PickCase{"MappedIsSkippedForBrackets", {v6("::ffff:192.0.2.1"), v6("::1")}, true, 1}),
    [](const auto& param) { return std::string(param.param.name); });

struct ResolveCase {
  std::string address;
  std::string resolved;  // EndpointText of the result, or the end of the error's text
  bool ok;
};

// Test names show the case, not a dump of its bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.address; }

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, GivesOneAddressOrAnError) {
  const ResolveCase& c = GetParam();
  // Every address here except localhost is numeric, so only that one case waits on a lookup within
  // the 10 seconds.
  const auto endpoint = Resolve(c.address, Deadline::After(std::chrono::seconds(10)));
  if (c.ok) {
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Message();
    EXPECT_EQ(EndpointText(*endpoint), c.resolved);
  } else {
    ASSERT_FALSE(endpoint.has_value()) << EndpointText(*endpoint);
    // The expected text for a failure leaves out only the "dial tcp: " prefix.
    EXPECT_EQ(endpoint.error().Message(), "dial tcp: " + c.resolved);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTest,
    ::testing::Values(ResolveCase{"127.0.0.1:10051", "127.0.0.1:10051", true},
                      ResolveCase{":10051", "127.0.0.1:10051", true},
                      ResolveCase{"127.0.0.1:0", "127.0.0.1:0", true},
                      ResolveCase{"127.0.0.1:65535", "127.0.0.1:65535", true},
                      ResolveCase{"[::1]:7", "[::1]:7", true},
                      ResolveCase{"[::ffff:127.0.0.1]:7", "127.0.0.1:7", true},
                      ResolveCase{"localhost:7", "127.0.0.1:7", true},
                      ResolveCase{"127.0.0.1:65536", "address 65536: invalid port", false},
                      ResolveCase{"127.0.0.1:-1", "address -1: invalid port", false},
                      ResolveCase{"::1:7", "address ::1:7: too many colons in address", false}));

}  // namespace
}  // namespace kestrin::sender
