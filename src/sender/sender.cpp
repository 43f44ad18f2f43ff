#include "sender/sender.h"

#include <vector>

#include "sender/address.h"
#include "sender/nodes.h"
#include "sender/secure.h"
#include "sender/tcp.h"

namespace kestrin::sender {
namespace {

struct Connection {
  Socket Sock;
  std::string Peer;
};

// What a node may spend of the time left when `nodes` nodes, itself
// included, are still to be tried: an equal part, so that a node that does
// not answer leaves the others theirs. The last node has all that is left.
Deadline shareOf(const Deadline& deadline, std::size_t nodes) {
  if (nodes <= 1) return deadline;
  const auto now = Deadline::Clock::now();
  if (deadline.At <= now) return deadline;
  const auto share = (deadline.At - now) / static_cast<long>(nodes);
  return Deadline{now + share, std::chrono::ceil<std::chrono::milliseconds>(share)};
}

// The first node of Host that takes a connection. A node that cannot be
// resolved, refuses or does not answer within its share passes on to the
// next; when none takes it, the failure names each node's, in order (one
// node's alone when Host names one).
std::expected<Connection, Error> connectFirst(std::string_view host, std::int64_t port,
                                              const Deadline& deadline) {
  const std::vector<std::string> nodes = NodeAddresses(host, port);
  std::string failures;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Deadline attempt = shareOf(deadline, nodes.size() - i);
    auto endpoint = Resolve(nodes[i], attempt);
    if (endpoint) {
      std::string peer = EndpointText(*endpoint);
      auto socket = Connect(*endpoint, peer, attempt);
      if (socket) return Connection{std::move(*socket), std::move(peer)};
      if (nodes.size() == 1) return std::unexpected(std::move(socket.error()));
      failures.append(failures.empty() ? "" : "; ").append(socket.error().Message());
    } else {
      if (nodes.size() == 1) return std::unexpected(std::move(endpoint.error()));
      failures.append(failures.empty() ? "" : "; ").append(endpoint.error().Message());
    }
  }
  return std::unexpected(Error(std::move(failures)));
}

}  // namespace

std::expected<std::string, Error> ZabbixSender::Deliver(const SenderRequest& request,
                                                        const Limits& limits, bool* refused) const {
  return Deliver(request, Deadline::After(limits.Request), limits.ReplyCap, refused);
}

std::expected<std::string, Error> ZabbixSender::Deliver(const SenderRequest& request,
                                                        const Deadline& deadline,
                                                        std::size_t replyCap, bool* refused) const {
  // The TLS settings and keys first: nothing is connected, let alone sent in
  // the clear, when they cannot work.
  auto session = PrepareTls(Tls);
  if (!session) {
    if (refused != nullptr) *refused = session.error().Refused;
    return std::unexpected(session.error().Why);
  }
  // Once a node has taken the connection the request stays with it: it may
  // have stored the values even when its reply does not come.
  auto connection = connectFirst(Host, Port, deadline);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const int fd = connection->Sock.Get();
  const std::string& peer = connection->Peer;
  if (*session) {
    auto reply = ExchangeTls(**session, fd, Frame(request), peer, deadline, replyCap);
    if (!reply) {
      if (refused != nullptr) *refused = reply.error().Refused;
      return std::unexpected(reply.error().Why);
    }
    return std::move(*reply);
  }
  if (auto written = SendAll(fd, Frame(request), peer, deadline); !written) {
    return std::unexpected(written.error());
  }
  return ReadReply(fd, peer, deadline, replyCap);
}

std::expected<std::string, Error> Reach(std::string_view address, const Limits& limits,
                                        const tls::Settings& tls) {
  auto session = PrepareTls(tls);
  if (!session) return std::unexpected(session.error().Why);
  const Deadline deadline = Deadline::After(limits.Request);
  const auto endpoint = Resolve(address, deadline);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string peer = EndpointText(*endpoint);
  const auto socket = Connect(*endpoint, peer, deadline);
  if (!socket) return std::unexpected(socket.error());
  if (*session) {
    if (auto shaken = HandshakeOnly(**session, socket->Get(), peer, deadline); !shaken) {
      return std::unexpected(shaken.error().Why);
    }
  }
  return peer;
}

}  // namespace kestrin::sender
