#include "sender/nodes.h"

#include "util/utf8.h"

namespace kestrin::sender {
namespace {

// A node of a list as an address text. What is no valid node is passed on as
// written, so that resolving it reports what is wrong with it.
std::string nodeAddress(std::string_view node, const std::string& port) {
  std::string text(node);  // not const: returned as it is, it moves
  if (node.front() == '[') {
    const std::size_t close = node.find(']');
    if (close != std::string_view::npos && close + 1 == node.size()) return text + ":" + port;
    return text;
  }
  const std::size_t colon = node.find(':');
  if (colon == std::string_view::npos) return text + ":" + port;
  if (node.find(':', colon + 1) == std::string_view::npos) return text;
  return "[" + text + "]:" + port;  // an IPv6 literal without a port
}

}  // namespace

std::vector<std::string> NodeAddresses(std::string_view host, std::int64_t port) {
  const std::string portText = std::to_string(port);
  if (host.find(';') == std::string_view::npos) return {std::string(host) + ":" + portText};
  std::vector<std::string> out;
  while (!host.empty()) {
    const std::size_t semicolon = host.find(';');
    const std::string_view node = utf8::TrimFunc(host.substr(0, semicolon), utf8::IsBlank);
    if (!node.empty()) out.push_back(nodeAddress(node, portText));
    if (semicolon == std::string_view::npos) break;
    host.remove_prefix(semicolon + 1);
  }
  if (out.empty()) out.push_back(":" + portText);
  return out;
}

}  // namespace kestrin::sender
