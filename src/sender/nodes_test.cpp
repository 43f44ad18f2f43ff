#include "sender/nodes.h"

#include <gtest/gtest.h>

namespace kestrin::sender {
namespace {

struct NodesCase {
  std::string host;
  std::vector<std::string> addresses;
};

class Nodes : public ::testing::TestWithParam<NodesCase> {};

TEST_P(Nodes, AddressTexts) {
  EXPECT_EQ(NodeAddresses(GetParam().host, 10051), GetParam().addresses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Nodes,
    ::testing::Values(
        // One host is taken as written, whatever it holds.
        NodesCase{"zbx", {"zbx:10051"}}, NodesCase{"", {":10051"}},
        NodesCase{"[::1]", {"[::1]:10051"}}, NodesCase{"::1", {"::1:10051"}},
        NodesCase{"a:10052", {"a:10052:10051"}}, NodesCase{" zbx ", {" zbx :10051"}},
        // A list, in its order.
        NodesCase{"a;b:10052;[::1]:10053", {"a:10051", "b:10052", "[::1]:10053"}},
        NodesCase{"a:10052;", {"a:10052"}}, NodesCase{" a ; ;b ;", {"a:10051", "b:10051"}},
        NodesCase{"[::1];::1;[fe80::1%eth0]:7", {"[::1]:10051", "[::1]:10051", "[fe80::1%eth0]:7"}},
        NodesCase{"10.0.0.1;10.0.0.2:", {"10.0.0.1:10051", "10.0.0.2:"}},
        // Malformed nodes are passed on for Resolve to name what is wrong.
        NodesCase{"[::1;a", {"[::1", "a:10051"}}, NodesCase{"[::1]x;a", {"[::1]x", "a:10051"}},
        NodesCase{";", {":10051"}}));

}  // namespace
}  // namespace kestrin::sender
