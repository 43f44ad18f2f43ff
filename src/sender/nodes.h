// The nodes a request may go to. Host names one server, as it always has, or
// the nodes of one Zabbix HA cluster separated by ";", each with an optional
// ":port" ("a;b:10052;[::1]:10053"), as Zabbix's own ServerActive does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::sender {

// The address texts ("host:port", for Resolve) of the nodes that `host` names,
// in its order. A host without ";" is one node, "host:port", exactly as
// written. In a list, blanks around a node are dropped and empty nodes
// skipped; a node without its own port takes `port`, and an IPv6 literal gets
// brackets where it has none. An empty list names the local machine, as an
// empty host does.
std::vector<std::string> NodeAddresses(std::string_view host, std::int64_t port);

}  // namespace kestrin::sender
